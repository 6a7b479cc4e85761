#pragma once
#include "commun/erreur.h"
#include "commun/json.h"
#include <filesystem>
#include <string>

namespace kelo {

struct Etat;

// The settings the page owns; the back end stores them as they come, without checking values.
struct Reglages {
    std::string theme = "systeme";
    bool reduireAnimations = false;
    bool garderActif = false;
    bool notifications = true;
    bool parcoursTermine = false;
    std::string voixSource = "kelo";
    float voixVitesse = 1.0f;
    bool voixAuto = false;
    bool majAuto = true;
};

Reglages reglages_par_defaut();

// Decodes the record from its JSON form: an object (missing keys take their defaults, unknown
// keys are dropped) or an array of at most nine values in field order. A wrong type, a null
// or more than nine values fails with an explanation. Duplicate keys are caught by the parser.
Resultat<Reglages> decoder_reglages(json const& valeur);

// The record as a JSON object, its nine keys in field order.
json reglages_en_json(Reglages const& reglages);

// The exact text of reglages.json: two-space indented pretty JSON, no final line break.
std::string texte_fichier_reglages(Reglages const& reglages);

// Reads reglages.json from `dossier`. Never fails: any problem gives the defaults.
Reglages charger_reglages(std::filesystem::path const& dossier);

// Writes the settings file atomically into `dossier` (created first). Fails with the system's own text.
Resultat<void> enregistrer_reglages(std::filesystem::path const& dossier, Reglages const& reglages);

// Commands.
Resultat<json> lire_reglages(Etat& etat);
Resultat<json> ecrire_reglages(Etat& etat, Reglages const& reglages);

}
