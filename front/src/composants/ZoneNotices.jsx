import { Icone } from './Icone.jsx';

export function ZoneNotices({ toasts, fermer }) {
  return (
    <div className="toasts" role="status" aria-live="polite">
      {toasts.map((notice) => (
        <div key={notice.numero} className={notice.erreur ? 'toast erreur' : 'toast'}>
          <Icone nom={notice.erreur ? 'circle-alert' : 'circle-check'} taille={18} />
          <span className="texte-toast">{notice.texte}</span>
          {notice.action && (
            <button
              type="button"
              className="action-toast"
              onClick={() => {
                fermer(notice.numero);
                notice.action.faire();
              }}
            >
              {notice.action.libelle}
            </button>
          )}
        </div>
      ))}
    </div>
  );
}
