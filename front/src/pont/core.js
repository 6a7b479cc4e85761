// The page's one door to the shell's commands. Both directions carry JSON text:
// the web view's value bridge does not keep the key order of objects.

function decoderOctets(base64) {
  const binaire = atob(base64);
  const octets = new Uint8Array(binaire.length);
  for (let i = 0; i < binaire.length; i += 1) octets[i] = binaire.charCodeAt(i);
  return octets;
}

// Resolves with the command's value (a Uint8Array for binary answers) or rejects
// with the command's error sentence, a bare string.
export async function invoke(nom, args = {}) {
  const gestionnaire = globalThis.window?.webkit?.messageHandlers?.kelo;
  if (!gestionnaire) throw 'Le pont vers Kelo Desktop est absent.';
  const reponse = await gestionnaire.postMessage(JSON.stringify({ cmd: nom, args: args ?? {} }));
  const enveloppe = JSON.parse(reponse);
  if (!enveloppe.ok) throw enveloppe.erreur;
  if (typeof enveloppe.octets === 'string') return decoderOctets(enveloppe.octets);
  return enveloppe.valeur;
}
