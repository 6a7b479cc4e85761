import { memo, useRef } from 'react';
import { typographie } from '../texte/typographie.js';
import { adresseSure, analyserEnLigne, decouperSuite, paquetsDe } from './markdown.js';

const Curseur = () => <span className="curseur-ecriture" aria-hidden="true" />;

// The page never navigates: the opener rule of the shell decides. A middle click would ask the
// web view for a window of its own.
const sansNavigation = (e) => e.preventDefault();

function Lien({ adresse, texte, surLien }) {
  if (!adresseSure(adresse)) return typographie(texte);
  return (
    <a
      href={adresse}
      title={adresse}
      onClick={(e) => {
        e.preventDefault();
        surLien?.(adresse);
      }}
      onAuxClick={sansNavigation}
    >
      {/* A bare address is shown as itself: typography would turn its ' into ’. */}
      {texte === adresse ? texte : typographie(texte)}
    </a>
  );
}

// Typography reads the character before a colon, which may end the piece before: "**Note** :"
// keeps its no-break space. Every rule keeps the text's length, so the borrowed character is cut
// off again.
function typographieApres(avant, texte) {
  return avant ? typographie(avant + texte).slice(avant.length) : typographie(texte);
}

// The inline forms of one heading, list item or paragraph line, as elements.
export function rendreEnLigne(texte, surLien) {
  const morceaux = analyserEnLigne(texte);
  return morceaux.map((m, i) => {
    switch (m.type) {
      case 'code': return <code key={i}>{m.texte}</code>;
      case 'gras': return <strong key={i}>{typographie(m.texte)}</strong>;
      case 'italique': return <em key={i}>{typographie(m.texte)}</em>;
      case 'lien': return <Lien key={i} adresse={m.adresse} texte={m.texte} surLien={surLien} />;
      default: return typographieApres(i > 0 ? morceaux[i - 1].texte.slice(-1) : '', m.texte);
    }
  });
}

const EnLigne = memo(function EnLigne({ texte, surLien }) {
  return rendreEnLigne(texte, surLien);
});

// A chunk of a block's lines (see `paquetsDe`) keeps its elements while it does not change, so a
// long paragraph, list or code block that grows draws again its last chunk only. A paragraph or
// code block of more than one chunk puts each chunk in a box of its own: the engine lays out
// again only the box that changed, where one long run of lines is laid out whole at each change.
// The box begins a line as the line break it stands for would.
const LignesParagraphe = memo(function LignesParagraphe({ lignes, enBoite, curseur, surLien }) {
  const elements = lignes.map((ligne, i) => (
    <span key={i}>
      {i > 0 && <br />}
      <EnLigne texte={ligne} surLien={surLien} />
    </span>
  ));
  if (curseur) elements.push(<Curseur key="curseur" />);
  return enBoite ? <span className="lignes">{elements}</span> : elements;
});

const Items = memo(function Items({ items, curseur, surLien }) {
  return items.map((item, i) => (
    <li key={i}>
      <EnLigne texte={item} surLien={surLien} />
      {curseur && i === items.length - 1 && <Curseur />}
    </li>
  ));
});

// The text is that of all the lines joined by line breaks, the last one of a box included.
const LignesCode = memo(function LignesCode({ lignes, enBoite, dernier }) {
  const texte = lignes.join('\n');
  return enBoite ? <span className="lignes">{dernier ? texte : `${texte}\n`}</span> : texte;
});

const Bloc = memo(function Bloc({ bloc, surLien, curseur }) {
  switch (bloc.type) {
    case 'code': {
      const paquets = paquetsDe(bloc);
      const enBoite = paquets.length > 1;
      return (
        <pre>
          <code className={enBoite ? 'en-paquets' : undefined}>
            {paquets.map((lignes, k) => (
              <LignesCode key={k} lignes={lignes} enBoite={enBoite} dernier={k === paquets.length - 1} />
            ))}
          </code>
        </pre>
      );
    }
    case 'h':
      return <h3><EnLigne texte={bloc.texte} surLien={surLien} /></h3>;
    case 'ul':
    case 'ol': {
      const Liste = bloc.type;
      const paquets = paquetsDe(bloc);
      return (
        <Liste>
          {paquets.map((items, k) => (
            <Items key={k} items={items} curseur={curseur && k === paquets.length - 1} surLien={surLien} />
          ))}
        </Liste>
      );
    }
    default: {
      const paquets = paquetsDe(bloc);
      return (
        <p>
          {paquets.map((lignes, k) => (
            <LignesParagraphe
              key={k}
              lignes={lignes}
              enBoite={paquets.length > 1}
              curseur={curseur && k === paquets.length - 1}
              surLien={surLien}
            />
          ))}
        </p>
      );
    }
  }
});

// Blocks go in groups of this many. A group whose blocks no longer change keeps its identity,
// so each redraw of a long streamed answer compares one group per TAILLE_GROUPE blocks and
// redraws only the blocks of the last group.
export const TAILLE_GROUPE = 32;

// A group ends on the same block object only if none of its blocks changed: a text that grew
// keeps its earlier blocks (see `decouperSuite`), any other text gives new ones throughout.
function grouper(precedents, blocs) {
  const groupes = [];
  for (let debut = 0; debut < blocs.length; debut += TAILLE_GROUPE) {
    const fin = Math.min(debut + TAILLE_GROUPE, blocs.length);
    const avant = precedents?.[groupes.length];
    groupes.push(avant && avant.length === fin - debut && avant.at(-1) === blocs[fin - 1] ? avant : blocs.slice(debut, fin));
  }
  return groupes;
}

// The blocks of a text of one group stay its direct children. In a longer text every group is a
// box, the growing last one too: the group that settles is the same element before and after,
// its blocks keep their elements (and a selection in them) instead of being drawn again.
const Groupe = memo(function Groupe({ blocs, surLien, curseur, enBoite }) {
  const elements = blocs.map((bloc, i) => (
    <Bloc key={`${bloc.debut}-${bloc.type}`} bloc={bloc} surLien={surLien} curseur={curseur && i === blocs.length - 1} />
  ));
  return enBoite ? <div className="groupe-texte">{elements}</div> : elements;
});

// Reads only what a text that grew added, and redraws only its last block's last chunk of
// lines, so a long answer streams in steadily.
export function TexteRiche({ texte, surLien, enCours = false }) {
  const cache = useRef(null);
  const source = String(texte ?? '');
  const suite = decouperSuite(cache.current, source);
  suite.groupes = grouper(cache.current?.groupes, suite.blocs);
  cache.current = suite;
  const { blocs, groupes } = suite;
  const dernier = blocs.at(-1);
  const curseurFinal = enCours && dernier && (dernier.type === 'p' || dernier.type === 'ul' || dernier.type === 'ol');
  const dernierGroupe = groupes.length - 1;
  return (
    <div className="texte-riche selectionnable">
      {groupes.map((groupe, i) => (
        <Groupe
          key={i}
          blocs={groupe}
          surLien={surLien}
          curseur={Boolean(curseurFinal) && i === dernierGroupe}
          enBoite={groupes.length > 1}
        />
      ))}
      {enCours && blocs.length === 0 && <Curseur />}
    </div>
  );
}

export function rendreTexteRiche(texte, surLien, enCours = false) {
  return <TexteRiche texte={texte} surLien={surLien} enCours={enCours} />;
}
