/*
 * Keeps window geometry and flags in a JSON file whose root object holds one entry per window
 * label. Reading is strict: a missing file, a wrong type or a value out of range yields nothing,
 * and the caller falls back on its defaults. Saving rereads the file under a lock and replaces
 * only the entry of the given label.
 */
#include "plateforme/etat_fenetre.h"
#include "commun/fichier.h"
#include "commun/json.h"

namespace kelo::plateforme {

namespace {

// Sizes below this are not a window someone could use: the entry is ignored.
constexpr int taille_minimale = 100;
// 1048576, the largest absolute coordinate and also the largest size accepted; it fits in an int,
// which makes the narrowing in `entier` lossless.
constexpr int limite_coordonnee = 1 << 20;

std::optional<int> entier(json const& objet, char const* cle, int minimum)
{
    auto it = objet.find(cle);
    if (it == objet.end() || !it->is_number_integer())
        return std::nullopt;
    // Read as 64 bits so that the range is checked before narrowing. With a minimum of 100, a
    // width of 99 is refused and 100 is accepted.
    auto valeur = it->get<std::int64_t>();
    if (valeur < minimum || valeur > limite_coordonnee)
        return std::nullopt;
    return static_cast<int>(valeur);
}

std::optional<bool> booleen(json const& objet, char const* cle)
{
    auto it = objet.find(cle);
    if (it == objet.end() || !it->is_boolean())
        return std::nullopt;
    return it->get<bool>();
}

}

std::optional<EtatFenetre> lire_etat_fenetre(std::filesystem::path const& fichier, std::string_view libelle)
{
    auto texte = lire_fichier_si_present(fichier);
    if (!texte)
        return std::nullopt;
    auto racine = analyser_json(*texte);
    if (!racine || !racine->is_object())
        return std::nullopt;
    auto entree = racine->find(libelle);
    if (entree == racine->end() || !entree->is_object())
        return std::nullopt;
    auto largeur = entier(*entree, "largeur", taille_minimale);
    auto hauteur = entier(*entree, "hauteur", taille_minimale);
    // Negative positions are valid: a monitor may lie to the left of the main one or above it.
    auto x = entier(*entree, "x", -limite_coordonnee);
    auto y = entier(*entree, "y", -limite_coordonnee);
    auto agrandie = booleen(*entree, "agrandie");
    auto visible = booleen(*entree, "visible");
    auto decoree = booleen(*entree, "decoree");
    auto plein_ecran = booleen(*entree, "plein_ecran");
    // All or nothing: one bad field discards the entry, so a window is never restored from a mix
    // of saved and default values.
    if (!largeur || !hauteur || !x || !y || !agrandie || !visible || !decoree || !plein_ecran)
        return std::nullopt;
    return EtatFenetre { *largeur, *hauteur, *x, *y, *agrandie, *visible, *decoree, *plein_ecran };
}

Resultat<void> enregistrer_etat_fenetre(std::filesystem::path const& fichier, std::string_view libelle, EtatFenetre const& etat)
{
    // Taken before the read, because another writer slipping in between the read and the
    // replacement would lose its entry.
    auto verrou = verrouiller_fichier(fichier);
    // Stays an empty object when the file is absent or not a JSON object; the save then starts
    // afresh instead of failing.
    json racine = json::object();
    if (auto texte = lire_fichier_si_present(fichier)) {
        auto ancien = analyser_json(*texte);
        if (ancien && ancien->is_object())
            racine = std::move(*ancien);
    }
    json entree = json::object();
    entree["largeur"] = etat.largeur;
    entree["hauteur"] = etat.hauteur;
    entree["x"] = etat.x;
    entree["y"] = etat.y;
    entree["agrandie"] = etat.agrandie;
    entree["visible"] = etat.visible;
    entree["decoree"] = etat.decoree;
    entree["plein_ecran"] = etat.plein_ecran;
    racine[std::string(libelle)] = std::move(entree);
    if (auto cree = creer_dossiers(fichier.parent_path()); !cree)
        return cree;
    return remplacer_fichier(fichier, json_joli(racine));
}

}
