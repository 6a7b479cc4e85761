// How the agent's tools are named and grouped on screen.

// Absent gives an empty text; white space is folded; a long text ends with "…".
export function resumer(valeur, limite = 90) {
  const texte = (valeur == null ? '' : String(valeur)).replace(/\s+/g, ' ').trim();
  const caracteres = [...texte];
  if (caracteres.length <= limite) return texte;
  return caracteres.slice(0, limite - 1).join('') + '…';
}

const FAMILLES = [
  { debut: ['terminal', 'process', 'execute_code', 'shell', 'bash', 'run_command'], id: 'terminal', label: 'Terminal', icon: 'square-terminal' },
  { debut: ['web_', 'browser', 'search_web', 'fetch', 'http', 'url'], id: 'web', label: 'Web', icon: 'globe' },
  { contient: ['file', 'patch', 'read', 'write', 'edit', 'search_files', 'list_dir', 'glob', 'grep'], id: 'fichiers', label: 'Fichiers', icon: 'file-text' },
  { contient: ['memory', 'session_search', 'recall', 'todo'], id: 'memoire', label: 'Mémoire', icon: 'database' },
  { contient: ['skill'], id: 'competences', label: 'Compétences', icon: 'book-open' },
  { contient: ['cron', 'schedule', 'reminder'], id: 'planning', label: 'Planning', icon: 'calendar-clock' },
  { contient: ['send_message', 'email', 'mail', 'messag', 'notify'], id: 'messages', label: 'Messages', icon: 'mail' },
  { contient: ['image', 'vision', 'screenshot', 'tts', 'audio', 'voice'], id: 'medias', label: 'Médias', icon: 'image' },
  { contient: ['computer', 'desktop', 'mouse', 'keyboard'], id: 'ordinateur', label: 'Ordinateur', icon: 'monitor' },
];
const AUTRES = { id: 'outils', label: 'Outils', icon: 'wrench' };

export function familleOutil(nom) {
  const n = String(nom ?? '').toLowerCase();
  const famille = FAMILLES.find(
    (f) => f.debut?.some((m) => n.startsWith(m)) || f.contient?.some((m) => n.includes(m)),
  );
  const { id, label, icon } = famille ?? AUTRES;
  return { id, label, icon };
}

const LIBELLES = {
  terminal: 'Terminal',
  process: 'Processus',
  execute_code: 'Exécution de code',
  web_search: 'Recherche web',
  web_extract: 'Lecture d’une page web',
  read_file: 'Lecture d’un fichier',
  write_file: 'Écriture d’un fichier',
  patch: 'Modification d’un fichier',
  search_files: 'Recherche de fichiers',
  memory: 'Mémoire',
  browser_navigate: 'Navigateur',
  session_search: 'Recherche dans les conversations',
  delegate_task: 'Délégation',
  todo: 'Liste de tâches',
  skill_view: 'Compétence',
  skills_list: 'Compétences',
  cronjob: 'Tâche planifiée',
  send_message: 'Envoi d’un message',
  vision_analyze: 'Analyse d’image',
  image_generate: 'Création d’image',
  text_to_speech: 'Synthèse vocale',
  clarify: 'Question',
};

export function libelleOutil(nom) {
  const n = String(nom ?? '').toLowerCase();
  if (Object.hasOwn(LIBELLES, n)) return LIBELLES[n];
  if (n.startsWith('browser_')) return 'Navigateur';
  if (n.startsWith('mcp_')) return `Extension ${n.slice(4).replaceAll('_', ' ')}`;
  const texte = n.replaceAll('_', ' ');
  return texte.charAt(0).toUpperCase() + texte.slice(1);
}
