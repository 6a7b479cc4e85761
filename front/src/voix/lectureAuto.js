// Which runs to read aloud once they end: those that end while the window is open.
export function creerSuiviLecture(tachesAuDebut) {
  const notees = new Set(Object.values(tachesAuDebut ?? {}).filter((t) => t.statut === 'terminee').map((t) => t.runId));
  // Returns the runs that have just completed, each once.
  return (taches) => {
    const nouvelles = [];
    for (const tache of Object.values(taches ?? {})) {
      if (tache.statut !== 'terminee' || notees.has(tache.runId)) continue;
      notees.add(tache.runId);
      nouvelles.push(tache);
    }
    return nouvelles;
  };
}

// The run's last answer element, when it says something.
export function reponseALire(depot, tache) {
  const element = (depot.fils?.[tache.cle] ?? []).find((el) => el.id === tache.keloMsgId);
  if (!element || element.type !== 'kelo' || String(element.texte ?? '').trim() === '') return null;
  return element;
}
