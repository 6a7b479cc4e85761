import { memo, useRef } from 'react';
import { typographie } from '../texte/typographie.js';
import { adresseSure, analyserEnLigne, decouperSuite } from './markdown.js';

const Curseur = () => <span className="curseur-ecriture" aria-hidden="true" />;

function Lien({ adresse, texte, surLien }) {
  if (!adresseSure(adresse)) return typographie(texte);
  return (
    <a
      href={adresse}
      title={adresse}
      onClick={(e) => {
        // The page never navigates: the opener rule of the shell decides.
        e.preventDefault();
        surLien?.(adresse);
      }}
    >
      {typographie(texte)}
    </a>
  );
}

export const EnLigne = memo(function EnLigne({ texte, surLien }) {
  return analyserEnLigne(texte).map((m, i) => {
    switch (m.type) {
      case 'code': return <code key={i}>{m.texte}</code>;
      case 'gras': return <strong key={i}>{typographie(m.texte)}</strong>;
      case 'italique': return <em key={i}>{typographie(m.texte)}</em>;
      case 'lien': return <Lien key={i} adresse={m.adresse} texte={m.texte} surLien={surLien} />;
      default: return typographie(m.texte);
    }
  });
});

const Bloc = memo(function Bloc({ bloc, surLien, curseur }) {
  switch (bloc.type) {
    case 'code':
      return <pre><code>{bloc.lignes.join('\n')}</code></pre>;
    case 'h':
      return <h3><EnLigne texte={bloc.texte} surLien={surLien} /></h3>;
    case 'ul':
    case 'ol': {
      const Liste = bloc.type;
      return (
        <Liste>
          {bloc.items.map((item, i) => (
            <li key={i}>
              <EnLigne texte={item} surLien={surLien} />
              {curseur && i === bloc.items.length - 1 && <Curseur />}
            </li>
          ))}
        </Liste>
      );
    }
    default:
      return (
        <p>
          {bloc.lignes.map((ligne, i) => (
            <span key={i}>
              {i > 0 && <br />}
              <EnLigne texte={ligne} surLien={surLien} />
            </span>
          ))}
          {curseur && <Curseur />}
        </p>
      );
  }
});

// Re-splits only the last block of a text that grew, so a long answer streams in steadily.
export function TexteRiche({ texte, surLien, enCours = false }) {
  const cache = useRef(null);
  const source = String(texte ?? '');
  cache.current = decouperSuite(cache.current, source);
  const { blocs } = cache.current;
  const dernier = blocs.at(-1);
  const curseurFinal = enCours && dernier && (dernier.type === 'p' || dernier.type === 'ul' || dernier.type === 'ol');
  return (
    <div className="texte-riche selectionnable">
      {blocs.map((bloc, i) => (
        <Bloc key={`${bloc.debut}-${bloc.type}`} bloc={bloc} surLien={surLien} curseur={curseurFinal && i === blocs.length - 1} />
      ))}
      {enCours && blocs.length === 0 && <Curseur />}
    </div>
  );
}

export function rendreTexteRiche(texte, surLien, enCours = false) {
  return <TexteRiche texte={texte} surLien={surLien} enCours={enCours} />;
}
