/*
 * Converts the settings record to and from JSON and keeps it in reglages.json. Decoding goes
 * through pour_chaque_champ, which hands each field and its key to a callback, and the field's C++
 * type then picks the lire_champ overload that checks the value. Loading turns a failure at any
 * stage into the defaults, while saving and direct decoding report theirs. No copy is held in
 * memory here: each read command goes back to the file.
 */
#include "application/reglages.h"
#include "commun/fichier.h"
#include "commun/utf8.h"
#include "etat/etat.h"
#include <fmt/format.h>
#include <cmath>

namespace kelo {

namespace {

char const* nom_type(json const& v)
{
    switch (v.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return "a boolean";
    case json::value_t::string:
        return "a string";
    case json::value_t::array:
        return "an array";
    case json::value_t::object:
        return "an object";
    default:
        return "a number";
    }
}

Resultat<void> lire_champ(json const& v, std::string& champ, char const* cle)
{
    if (!v.is_string())
        return echec(fmt::format("invalid type for `{}`: {}, expected a string", cle, nom_type(v)));
    champ = v.get<std::string>();
    return {};
}

Resultat<void> lire_champ(json const& v, bool& champ, char const* cle)
{
    if (!v.is_boolean())
        return echec(fmt::format("invalid type for `{}`: {}, expected a boolean", cle, nom_type(v)));
    champ = v.get<bool>();
    return {};
}

// The JSON value may be an integer or a fraction. 1e38 fits, but 1e39 is finite as a double and
// infinite as a float, so both forms are tested.
Resultat<void> lire_champ(json const& v, float& champ, char const* cle)
{
    if (!v.is_number())
        return echec(fmt::format("invalid type for `{}`: {}, expected f32", cle, nom_type(v)));
    double d = v.get<double>();
    float f = static_cast<float>(d);
    // A number beyond the float range would be stored as infinity, which JSON cannot carry.
    if (!std::isfinite(d) || !std::isfinite(f))
        return echec(fmt::format("invalid value for `{}`: {}, expected f32", cle, v.dump()));
    champ = f;
    return {};
}

// Visits the nine fields in their order with their JSON keys.
template<typename F>
Resultat<void> pour_chaque_champ(Reglages& r, F&& f)
{
    Resultat<void> resultat;
    // The generic parameter keeps each field's own type, which overload resolution in the callback
    // relies on. After the first error the callback is no longer called, so that error is the one
    // returned.
    auto etape = [&](auto& champ, char const* cle) {
        if (resultat)
            resultat = f(champ, cle);
    };
    // This order is also the array form's layout: the third element is garderActif. Inserting or
    // moving a line changes what existing arrays mean.
    etape(r.theme, "theme");
    etape(r.reduireAnimations, "reduireAnimations");
    etape(r.garderActif, "garderActif");
    etape(r.notifications, "notifications");
    etape(r.parcoursTermine, "parcoursTermine");
    etape(r.voixSource, "voixSource");
    etape(r.voixVitesse, "voixVitesse");
    etape(r.voixAuto, "voixAuto");
    etape(r.majAuto, "majAuto");
    return resultat;
}

}

Reglages reglages_par_defaut() { return Reglages {}; }

Resultat<Reglages> decoder_reglages(json const& valeur)
{
    Reglages r;
    if (valeur.is_object()) {
        auto resultat = pour_chaque_champ(r, [&](auto& champ, char const* cle) -> Resultat<void> {
            // An absent key leaves the member's initial value in place. A key present with null
            // goes on to lire_champ and is refused.
            auto trouve = valeur.find(cle);
            if (trouve == valeur.end())
                return {};
            return lire_champ(*trouve, champ, cle);
        });
        if (!resultat)
            return std::unexpected(resultat.error());
        return r;
    }
    if (valeur.is_array()) {
        // The bound must equal the number of fields visited by pour_chaque_champ, otherwise extra
        // values would be ignored or valid ones refused.
        if (valeur.size() > 9)
            return echec("invalid length, expected at most 9 elements");
        // Shared by the successive callback calls, i advances once per value read. An array of two
        // values sets theme and reduireAnimations, and the other seven fields keep their defaults.
        std::size_t i = 0;
        auto resultat = pour_chaque_champ(r, [&](auto& champ, char const* cle) -> Resultat<void> {
            if (i >= valeur.size())
                return {};
            return lire_champ(valeur[i++], champ, cle);
        });
        if (!resultat)
            return std::unexpected(resultat.error());
        return r;
    }
    return echec(fmt::format("invalid type: {}, expected struct Reglages", nom_type(valeur)));
}

json reglages_en_json(Reglages const& r)
{
    // The keys must match those in pour_chaque_champ: decoding drops an unknown key without an
    // error, so a misspelt one would make its setting return to the default at the next load.
    return json {
        { "theme", r.theme },
        { "reduireAnimations", r.reduireAnimations },
        { "garderActif", r.garderActif },
        { "notifications", r.notifications },
        { "parcoursTermine", r.parcoursTermine },
        { "voixSource", r.voixSource },
        { "voixVitesse", nombre_f32(r.voixVitesse) },
        { "voixAuto", r.voixAuto },
        { "majAuto", r.majAuto },
    };
}

std::string texte_fichier_reglages(Reglages const& reglages) { return json_joli(reglages_en_json(reglages)); }

Reglages charger_reglages(std::filesystem::path const& dossier)
{
    auto texte = lire_fichier_si_present(dossier / "reglages.json");
    if (!texte || !est_utf8(*texte))
        return reglages_par_defaut();
    auto valeur = analyser_json_strict(*texte);
    if (!valeur)
        return reglages_par_defaut();
    // The record is taken whole or not at all: one field of the wrong type discards the valid ones
    // too.
    auto reglages = decoder_reglages(*valeur);
    if (!reglages)
        return reglages_par_defaut();
    return *reglages;
}

Resultat<void> enregistrer_reglages(std::filesystem::path const& dossier, Reglages const& reglages)
{
    auto cible = dossier / "reglages.json";
    // Two writes share the temporary name; they take turns.
    auto verrou = verrouiller_fichier(cible);
    if (auto cree = creer_dossiers(dossier); !cree)
        return cree;
    return remplacer_fichier(cible, texte_fichier_reglages(reglages));
}

Resultat<json> lire_reglages(Etat& etat) { return reglages_en_json(charger_reglages(etat.chemins.donnees_app)); }

// Writes all nine fields of the record it receives, without merging them with what the file held.
// Success answers null.
Resultat<json> ecrire_reglages(Etat& etat, Reglages const& reglages)
{
    if (auto ecrit = enregistrer_reglages(etat.chemins.donnees_app, reglages); !ecrit)
        return std::unexpected(ecrit.error());
    return json(nullptr);
}

}
