#!/usr/bin/env python3
"""Reference frames of the animated mark, drawn in the real program's engine and compared with the
PNG files of front/tests/marque/.

Each case creates the page's own mark on a canvas of fixed size, at one device pixel to a CSS pixel
or at the case's `ratio`, with the palette and the embedded UI font fixed, and moves its clock by
hand (frames of 50 ms), so the same frames come out whatever the machine's speed. A frame passes when at most 0.1 % of its
pixels differ by more than 4 steps on a channel and at most 0.005 % by more than 40. A failing
frame is written beside the test (marque_images/<name>.png, with <name>-ecart.png showing where).

    --regenerer writes the reference files from today's drawing instead of comparing.
    --cas a,b draws only the cases of those names.
"""
import base64
import json
import os
import shutil
import struct
import sys
import tempfile
import zlib

ICI = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, ICI)
from essai import Pilote, analyseur, attendre, environnement_jetable, page_prete, sans_ecran, sur_bus_prive  # noqa: E402

REFERENCES = os.path.join(ICI, "..", "..", "front", "tests", "marque")
SEUIL_PETIT, PART_PETIT = 4, 0.001
SEUIL_GRAND, PART_GRAND = 40, 0.00005
FENETRE = {"x": 0, "y": 0, "width": 1240, "height": 800}

with open(os.path.join(ICI, "marque_images.js"), encoding="utf-8") as f:
    DESSIN = f.read()


# ---- PNG, 8-bit RGB, written unfiltered; read with every filter.

def png_ecrire(chemin, w, h, rgb):
    lignes = b"".join(b"\0" + rgb[y * w * 3:(y + 1) * w * 3] for y in range(h))

    def bloc(type_, donnees):
        return struct.pack(">I", len(donnees)) + type_ + donnees + struct.pack(">I", zlib.crc32(type_ + donnees))
    with open(chemin, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + bloc(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
                + bloc(b"IDAT", zlib.compress(lignes, 9)) + bloc(b"IEND", b""))


def png_lire(chemin):
    with open(chemin, "rb") as f:
        donnees = f.read()
    assert donnees[:8] == b"\x89PNG\r\n\x1a\n", f"{chemin} n’est pas un PNG"
    i, idat = 8, b""
    while i < len(donnees):
        n, = struct.unpack(">I", donnees[i:i + 4])
        type_, corps = donnees[i + 4:i + 8], donnees[i + 8:i + 8 + n]
        if type_ == b"IHDR":
            w, h, prof, couleur = struct.unpack(">IIBB", corps[:10])
            assert (prof, couleur) == (8, 2), f"{chemin} : seul le RVB 8 bits est lu"
        elif type_ == b"IDAT":
            idat += corps
        i += 12 + n
    brut, pas = zlib.decompress(idat), w * 3
    sortie, avant = bytearray(), bytearray(pas)
    for y in range(h):
        filtre, ligne = brut[y * (pas + 1)], bytearray(brut[y * (pas + 1) + 1:(y + 1) * (pas + 1)])
        for x in range(pas):
            a = ligne[x - 3] if x >= 3 else 0
            b = avant[x]
            c = avant[x - 3] if x >= 3 else 0
            if filtre == 1:
                ligne[x] = (ligne[x] + a) & 255
            elif filtre == 2:
                ligne[x] = (ligne[x] + b) & 255
            elif filtre == 3:
                ligne[x] = (ligne[x] + (a + b) // 2) & 255
            elif filtre == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                ligne[x] = (ligne[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        sortie += ligne
        avant = ligne
    return w, h, bytes(sortie)


def comparer(attendu, obtenu):
    """Counts of pixels off by more than the small and the large step, and the map of where."""
    petits = grands = 0
    carte = bytearray(len(obtenu))
    for i in range(0, len(obtenu), 3):
        e = max(abs(attendu[i] - obtenu[i]), abs(attendu[i + 1] - obtenu[i + 1]), abs(attendu[i + 2] - obtenu[i + 2]))
        if e > SEUIL_PETIT:
            petits += 1
            carte[i] = 255
            if e > SEUIL_GRAND:
                grands += 1
                carte[i + 1] = 255
    return petits, grands, bytes(carte)


# ---- Cases: nodes, phases and times that show every layer of both variants.

def agent(ident, label, icon, state="idle", caption=""):
    return {"id": ident, "kind": "agent", "label": label, "icon": icon, "state": state, "caption": caption}


COEUR = {"id": "kelo", "kind": "core", "label": "Kelo", "icon": None, "state": "idle", "caption": ""}
ACCUEIL = [COEUR] + [agent(*a) for a in [
    ("terminal", "Terminal", "square-terminal"), ("web", "Web", "globe"), ("fichiers", "Fichiers", "file-text"),
    ("memoire", "Mémoire", "database"), ("planning", "Planning", "calendar-clock"), ("messages", "Messages", "mail")]]
EQUIPE = [("terminal", "Terminal", "square-terminal"), ("web", "Web", "globe"), ("fichiers", "Fichiers", "file-text"),
          ("memoire", "Mémoire", "database"), ("messages", "Messages", "mail")]


def equipe(etats):
    """The team with the given {id: (state, caption)}, the others idle."""
    return [COEUR] + [agent(i, l, ic, *etats.get(i, ("idle", ""))) for i, l, ic in EQUIPE]


TRAVAIL = {"terminal": ("thinking", "lit les journaux du serveur"), "web": ("acting", "cherche la documentation"),
           "fichiers": ("error", "fichier introuvable"), "memoire": ("done", "souvenirs rangés")}
ACCORD = dict(TRAVAIL, web=("waiting", "veut publier la page"))
VALIDE = dict(TRAVAIL, web=("done", "page publiée"))
# A run held by its approval, as the conversation shows it: the busy agent waits, the one before is done.
ATTENTE = {"terminal": ("done", "journaux lus"), "web": ("waiting", "votre accord")}
SEPT = [COEUR] + [agent(f"a{k}", f"Agent {k}", "code", "acting" if k % 2 else "thinking", "travaille") for k in range(7)]


def courir(ms, pas=50):
    return {"courir": ms, "pas": pas}


def bienvenue(captures, pas=50):
    """The welcome's timeline as the journey plays it (the core understanding, then planning while
    the agents come one by one, the newest thinking), then its rest, captured at the given times in
    ms from the opening, with frames `pas` ms apart."""
    etapes = [courir(600, pas), {"noeuds": [COEUR]}, {"phase": "planning"}, courir(300, pas)]
    for i in range(6):
        etapes += [{"noeuds": [COEUR] + [dict(a, state="thinking" if j == i else "idle") for j, a in enumerate(ACCUEIL[1:i + 2])]},
                   courir(420 if i < 5 else 1440, pas)]
    etapes += [{"noeuds": ACCUEIL}, {"phase": "rest"}]
    depuis = 4440
    for nom, ms in captures:
        etapes += [courir(ms - depuis, pas), {"capture": nom}]
        depuis = ms
    return etapes


# Frames as the screen runs them: at rest an agent drifts a fraction of a pixel from one to the next.
IMAGE_ECRAN = 1000 / 60


# The Lentille page after a run: its agents done or failed, the phase "done", every label shown.
APRES = {"terminal": ("done", "journaux lus"), "web": ("done", "page publiée"), "fichiers": ("error", "fichier introuvable"),
         "memoire": ("done", "souvenirs rangés")}


def apres_une_course(captures, pas=50):
    """A run as a conversation shows it (understanding, its team at work, then done or failed and the
    phase "done"), captured at the given times in ms after the change to "done"."""
    etapes = [courir(1000, pas), {"phase": "executing"}, {"noeuds": equipe(TRAVAIL)}, courir(3000, pas),
              {"noeuds": equipe(APRES)}, {"phase": "done"}]
    depuis = 0
    for nom, ms in captures:
        etapes += [courir(ms - depuis, pas), {"capture": nom}]
        depuis = ms
    return etapes


CAS = [
    {"nom": "accueil", "w": 900, "h": 320, "options": {"variant": "hero", "labels": "auto", "inset": {"bottom": 110},
                                                        "reducedMotion": False, "nodes": ACCUEIL, "phase": "rest"},
     # At 14.5 s the ring's glint is at its brightest.
     "etapes": [{"capture": "accueil-0s"}, courir(2000), {"capture": "accueil-2s"}, courir(6000), {"capture": "accueil-8s"},
                courir(6500), {"capture": "accueil-14.5s"}]},
    {"nom": "travail", "w": 560, "h": 300, "options": {"variant": "hero", "labels": "auto", "reducedMotion": False,
                                                       "nodes": equipe({}), "phase": "rest"},
     "etapes": [courir(500), {"phase": "understanding"}, courir(700), {"capture": "hero-comprend"},
                {"phase": "planning"}, courir(900), {"capture": "hero-plan-0.9s"}, courir(1600), {"capture": "hero-plan-2.5s"},
                {"phase": "executing"}, {"noeuds": equipe(TRAVAIL)}, courir(1000), {"capture": "hero-execution"},
                {"noeuds": equipe(ACCORD)}, courir(1200), {"capture": "hero-accord"},
                {"noeuds": equipe(VALIDE)}, courir(600), {"capture": "hero-valide-0.6s"}, courir(1200),
                {"capture": "hero-valide-1.8s"}, {"phase": "done"}, courir(800), {"capture": "hero-fait"}]},
    {"nom": "reduit", "w": 560, "h": 300, "options": {"variant": "hero", "labels": "all", "reducedMotion": True,
                                                      "nodes": equipe(ACCORD), "phase": "executing"},
     "etapes": [courir(1500), {"capture": "reduit-accord"}, {"phase": "understanding"}, courir(1500),
                {"capture": "reduit-comprend"}]},
    # The welcome fills the window; at rest after its timeline, every label shown. At 14.5 s the
    # ring's glint is at its brightest.
    {"nom": "bienvenue", "w": 1240, "h": 800,
     "options": {"variant": "hero", "labels": "all", "inset": {"top": 20, "left": 40, "right": 40, "bottom": 250},
                 "reducedMotion": False, "nodes": [COEUR], "phase": "understanding"},
     "etapes": bienvenue([("bienvenue-7s", 7000), ("bienvenue-14.5s", 14500), ("bienvenue-20s", 20000)])},
    {"nom": "bienvenue-x2", "w": 1240, "h": 800, "ratio": 2,
     "options": {"variant": "hero", "labels": "all", "inset": {"top": 20, "left": 40, "right": 40, "bottom": 250},
                 "reducedMotion": False, "nodes": [COEUR], "phase": "understanding"},
     "etapes": bienvenue([("bienvenue-x2-7s", 7000), ("bienvenue-x2-14.5s", 14500)])},
    {"nom": "bienvenue-60i", "w": 1240, "h": 800,
     "options": {"variant": "hero", "labels": "all", "inset": {"top": 20, "left": 40, "right": 40, "bottom": 250},
                 "reducedMotion": False, "nodes": [COEUR], "phase": "understanding"},
     "etapes": bienvenue([("bienvenue-60i-7s", 7000), ("bienvenue-60i-10s", 10000), ("bienvenue-60i-14.5s", 14500)], IMAGE_ECRAN)},
    {"nom": "bienvenue-x2-60i", "w": 1240, "h": 800, "ratio": 2,
     "options": {"variant": "hero", "labels": "all", "inset": {"top": 20, "left": 40, "right": 40, "bottom": 250},
                 "reducedMotion": False, "nodes": [COEUR], "phase": "understanding"},
     "etapes": bienvenue([("bienvenue-x2-60i-8s", 8000)], IMAGE_ECRAN)},
    {"nom": "accueil-60i", "w": 740, "h": 320, "options": {"variant": "hero", "labels": "auto", "inset": {"bottom": 110},
                                                           "reducedMotion": False, "nodes": ACCUEIL, "phase": "rest"},
     "etapes": [courir(8000, IMAGE_ECRAN), {"capture": "accueil-60i-8s"}, courir(6500, IMAGE_ECRAN), {"capture": "accueil-60i-14.5s"}]},
    # The Lentille page: without a run the core alone; after a run, its team with every label.
    {"nom": "lentille", "w": 940, "h": 460, "options": {"variant": "hero", "labels": "auto", "reducedMotion": False,
                                                        "nodes": [COEUR], "phase": "rest"},
     "etapes": [courir(3000), {"capture": "lentille-3s"}, courir(11500), {"capture": "lentille-14.5s"}]},
    {"nom": "lentille-x2", "w": 940, "h": 460, "ratio": 2,
     "options": {"variant": "hero", "labels": "auto", "reducedMotion": False, "nodes": [COEUR], "phase": "rest"},
     "etapes": [courir(14500), {"capture": "lentille-x2-14.5s"}]},
    {"nom": "lentille-apres", "w": 940, "h": 460,
     "options": {"variant": "hero", "labels": "all", "reducedMotion": False, "nodes": [COEUR], "phase": "understanding"},
     "etapes": [courir(1000), {"phase": "executing"}, {"noeuds": equipe(TRAVAIL)}, courir(3000),
                {"noeuds": equipe(APRES)}, {"phase": "done"}, {"options": {"labels": "auto"}}, courir(6000),
                {"capture": "lentille-apres-6s"}, courir(6000), {"capture": "lentille-apres-12s"}]},
    {"nom": "lentille-apres-x2", "w": 940, "h": 460, "ratio": 2,
     "options": {"variant": "hero", "labels": "all", "reducedMotion": False, "nodes": [COEUR], "phase": "understanding"},
     "etapes": [courir(1000), {"phase": "executing"}, {"noeuds": equipe(TRAVAIL)}, courir(3000),
                {"noeuds": equipe(APRES)}, {"phase": "done"}, {"options": {"labels": "auto"}}, courir(6000),
                {"capture": "lentille-apres-x2-6s"}]},
    # After a run, once "done" has settled: only the core's pulse and its arcs still move. Frames as
    # the screen runs them, so that many frames drawn in part follow each other before a capture.
    {"nom": "conversation-fait-60i", "w": 940, "h": 300,
     "options": {"variant": "hero", "labels": "auto", "reducedMotion": False, "nodes": [COEUR], "phase": "understanding"},
     "etapes": apres_une_course([("conversation-fait-60i-4.5s", 4500), ("conversation-fait-60i-7s", 7000),
                                 ("conversation-fait-60i-10.3s", 10300)], IMAGE_ECRAN)},
    {"nom": "conversation-fait-x2-60i", "w": 940, "h": 300, "ratio": 2,
     "options": {"variant": "hero", "labels": "auto", "reducedMotion": False, "nodes": [COEUR], "phase": "understanding"},
     "etapes": apres_une_course([("conversation-fait-x2-60i-5s", 5000), ("conversation-fait-x2-60i-8.2s", 8200)], IMAGE_ECRAN)},
    {"nom": "lentille-apres-60i", "w": 940, "h": 460,
     "options": {"variant": "hero", "labels": "auto", "reducedMotion": False, "nodes": [COEUR], "phase": "understanding"},
     "etapes": apres_une_course([("lentille-apres-60i-5s", 5000), ("lentille-apres-60i-9.6s", 9600)], IMAGE_ECRAN)},
    {"nom": "barre-fait-60i", "w": 940, "h": 56,
     "options": {"variant": "bar", "labels": "auto", "reducedMotion": False, "nodes": [COEUR], "phase": "understanding"},
     "etapes": apres_une_course([("barre-fait-60i-1s", 1000), ("barre-fait-60i-5s", 5000), ("barre-fait-60i-9.6s", 9600)],
                                IMAGE_ECRAN)},
    {"nom": "barre-fait-x2-60i", "w": 940, "h": 56, "ratio": 2,
     "options": {"variant": "bar", "labels": "auto", "reducedMotion": False, "nodes": [COEUR], "phase": "understanding"},
     "etapes": apres_une_course([("barre-fait-x2-60i-5s", 5000), ("barre-fait-x2-60i-8.2s", 8200)], IMAGE_ECRAN)},
    # A run that waits for an approval, folded: the "Vous" ring turns once every 9 s.
    {"nom": "barre-attente-60i", "w": 940, "h": 56,
     "options": {"variant": "bar", "labels": "auto", "reducedMotion": False, "nodes": equipe({}), "phase": "rest"},
     "etapes": [{"phase": "executing"}, {"noeuds": equipe(ATTENTE)}, courir(3000, IMAGE_ECRAN), {"capture": "barre-attente-60i-3s"},
                courir(4000, IMAGE_ECRAN), {"capture": "barre-attente-60i-7s"}, courir(5500, IMAGE_ECRAN),
                {"capture": "barre-attente-60i-12.5s"}]},
    {"nom": "barre-attente-x2-60i", "w": 940, "h": 56, "ratio": 2,
     "options": {"variant": "bar", "labels": "auto", "reducedMotion": False, "nodes": equipe({}), "phase": "rest"},
     "etapes": [{"phase": "executing"}, {"noeuds": equipe(ATTENTE)}, courir(4000, IMAGE_ECRAN), {"capture": "barre-attente-x2-60i-4s"},
                courir(4200, IMAGE_ECRAN), {"capture": "barre-attente-x2-60i-8.2s"}]},
    {"nom": "barre", "w": 720, "h": 56, "options": {"variant": "bar", "labels": "auto", "reducedMotion": False,
                                                    "nodes": equipe({}), "phase": "rest"},
     "etapes": [{"phase": "executing"}, {"noeuds": equipe(ACCORD)}, courir(1000), {"capture": "barre-accord"},
                {"noeuds": equipe(VALIDE)}, courir(700), {"capture": "barre-valide"}]},
    {"nom": "barre-etroite", "w": 220, "h": 56, "options": {"variant": "bar", "reducedMotion": False, "nodes": SEPT,
                                                            "phase": "executing"},
     "etapes": [courir(800), {"capture": "barre-etroite"}]},
]


def main():
    sur_bus_prive()
    arguments = analyseur(page=False, agent=True)
    arguments.add_argument("--regenerer", action="store_true", help="write the reference frames from today's drawing")
    arguments.add_argument("--strict", action="store_true", help="fail on any pixel off by more than the small step")
    arguments.add_argument("--sortie", default=os.path.join(os.getcwd(), "marque_images"),
                           help="folder for the frames that differ")
    arguments.add_argument("--cas", help="only the cases of these names, comma-separated")
    options = arguments.parse_args()
    cas_choisis = [c for c in CAS if not options.cas or c["nom"] in options.cas.split(",")]
    if not cas_choisis:
        print("aucun cas de ce nom :", options.cas)
        return 1
    if sans_ecran():
        return 1
    with open(os.path.join(REFERENCES, "icones.json"), encoding="utf-8") as f:
        icones = json.load(f)

    racine = tempfile.mkdtemp(prefix="kelo-marque-")
    pilote = Pilote(options.programme, options.pilote, environnement_jetable(racine))
    echecs = []
    try:
        pilote.ouvrir()
        pilote.commande("POST", "/window/rect", FENETRE)
        attendre(lambda: page_prete(pilote), limite=60, quoi="page chargée")
        attendre(lambda: pilote.script("return !!window.KeloGraph"), quoi="KeloGraph")
        pilote.commande("POST", "/timeouts", {"script": 240000})
        for cas in cas_choisis:
            reponse = pilote.requete("POST", f"/session/{pilote.session}/execute/async",
                                     {"script": DESSIN, "args": [cas, icones]}, limite=300)["value"]
            if not isinstance(reponse, dict) or "erreur" in reponse or "captures" not in reponse:
                echecs.append(f"{cas['nom']}: le dessin a échoué : {reponse}")
                continue
            if reponse["images"] == 0 and any("courir" in e for e in cas["etapes"]):
                echecs.append(f"{cas['nom']}: aucune image demandée (document caché : {reponse['cache']})")
            for nom, capture in reponse["captures"].items():
                w, h, rgb = capture["w"], capture["h"], base64.b64decode(capture["rgb"])
                reference = os.path.join(REFERENCES, nom + ".png")
                if options.regenerer:
                    png_ecrire(reference, w, h, rgb)
                    print(f"écrite   {nom} ({w}×{h})", flush=True)
                    continue
                if not os.path.exists(reference):
                    echecs.append(f"{nom}: pas d’image de référence {reference}")
                    continue
                rw, rh, attendu = png_lire(reference)
                if (rw, rh) != (w, h):
                    echecs.append(f"{nom}: taille {w}×{h}, la référence fait {rw}×{rh}")
                    continue
                petits, grands, carte = comparer(attendu, rgb)
                total = w * h
                ok = petits == 0 if options.strict else petits <= PART_PETIT * total and grands <= PART_GRAND * total
                print(f"{'ok     ' if ok else 'ÉCHEC  '} {nom}: {petits} pixels à plus de {SEUIL_PETIT}, "
                      f"{grands} à plus de {SEUIL_GRAND} sur {total}", flush=True)
                if not ok:
                    os.makedirs(options.sortie, exist_ok=True)
                    png_ecrire(os.path.join(options.sortie, nom + ".png"), w, h, rgb)
                    png_ecrire(os.path.join(options.sortie, nom + "-ecart.png"), w, h, carte)
                    echecs.append(f"{nom}: {petits} pixels à plus de {SEUIL_PETIT} (au plus {int(PART_PETIT * total)}), "
                                  f"{grands} à plus de {SEUIL_GRAND} (au plus {int(PART_GRAND * total)}) ; "
                                  f"image obtenue et écarts dans {options.sortie}")
    finally:
        pilote.arreter()
        shutil.rmtree(racine, ignore_errors=True)
    for e in echecs:
        print("ÉCHEC ", e, flush=True)
    return 1 if echecs else 0


if __name__ == "__main__":
    sys.exit(main())
