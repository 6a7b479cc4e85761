// The page's one door to the shell's commands. Both directions carry JSON text:
// the web view's value bridge does not keep the key order of objects.
//
// Each call carries an id, this load's token and a number. The shell answers a quick command
// in its reply to the message; a command that runs longer gets null there and its envelope
// later, through window.__kelo_reponse(id, enveloppe), the way events travel.

const enAttente = new Map();
let dernierNumero = 0;

// The numbers start again at 1 with each load of the page: an answer already on its way when
// a new page came names the old token, and resolves none of the new page's calls.
function creerJeton() {
  const octets = new Uint8Array(12);
  globalThis.crypto.getRandomValues(octets);
  return Array.from(octets, (octet) => octet.toString(16).padStart(2, '0')).join('');
}

const jeton = creerJeton();

function decoderOctets(base64) {
  const binaire = atob(base64);
  const octets = new Uint8Array(binaire.length);
  for (let i = 0; i < binaire.length; i += 1) octets[i] = binaire.charCodeAt(i);
  return octets;
}

function recevoirReponse(id, enveloppe) {
  const resoudre = enAttente.get(id);
  if (!resoudre) return;
  enAttente.delete(id);
  resoudre(enveloppe);
}

if (typeof window !== 'undefined') window.__kelo_reponse = recevoirReponse;

// Resolves with the command's value (a Uint8Array for binary answers) or rejects
// with the command's error sentence, a bare string.
export async function invoke(nom, args = {}) {
  const gestionnaire = globalThis.window?.webkit?.messageHandlers?.kelo;
  if (!gestionnaire) throw 'Le pont vers Kelo Desktop est absent.';
  dernierNumero += 1;
  const id = `${jeton}.${dernierNumero}`;
  // Registered before posting: the later answer may come before the reply is read.
  const plusTard = new Promise((resoudre) => enAttente.set(id, resoudre));
  let reponse;
  try {
    reponse = await gestionnaire.postMessage(JSON.stringify({ cmd: nom, args: args ?? {}, id }));
  } catch (erreur) {
    enAttente.delete(id);
    throw erreur;
  }
  if (typeof reponse === 'string') enAttente.delete(id);
  else reponse = await plusTard;
  const enveloppe = JSON.parse(reponse);
  if (!enveloppe.ok) throw enveloppe.erreur;
  if (typeof enveloppe.octets === 'string') return decoderOctets(enveloppe.octets);
  return enveloppe.valeur;
}
