// The page's one door to the shell's commands. Both directions carry JSON text:
// the web view's value bridge does not keep the key order of objects.
//
// Each call carries a number. The shell answers a quick command in its reply to the message;
// a command that runs longer gets null there and its envelope later, through
// window.__kelo_reponse(numero, enveloppe), the way events travel.

const enAttente = new Map();
let dernierNumero = 0;

function decoderOctets(base64) {
  const binaire = atob(base64);
  const octets = new Uint8Array(binaire.length);
  for (let i = 0; i < binaire.length; i += 1) octets[i] = binaire.charCodeAt(i);
  return octets;
}

function recevoirReponse(numero, enveloppe) {
  const resoudre = enAttente.get(numero);
  if (!resoudre) return;
  enAttente.delete(numero);
  resoudre(enveloppe);
}

if (typeof window !== 'undefined') window.__kelo_reponse = recevoirReponse;

// Resolves with the command's value (a Uint8Array for binary answers) or rejects
// with the command's error sentence, a bare string.
export async function invoke(nom, args = {}) {
  const gestionnaire = globalThis.window?.webkit?.messageHandlers?.kelo;
  if (!gestionnaire) throw 'Le pont vers Kelo Desktop est absent.';
  dernierNumero += 1;
  const numero = dernierNumero;
  // Registered before posting: the later answer may come before the reply is read.
  const plusTard = new Promise((resoudre) => enAttente.set(numero, resoudre));
  let reponse;
  try {
    reponse = await gestionnaire.postMessage(JSON.stringify({ cmd: nom, args: args ?? {}, id: numero }));
  } catch (erreur) {
    enAttente.delete(numero);
    throw erreur;
  }
  if (typeof reponse === 'string') enAttente.delete(numero);
  else reponse = await plusTard;
  const enveloppe = JSON.parse(reponse);
  if (!enveloppe.ok) throw enveloppe.erreur;
  if (typeof enveloppe.octets === 'string') return decoderOctets(enveloppe.octets);
  return enveloppe.valeur;
}
