/*
 * Keeps archived conversations in one JSON file, grouped by the agent source they came from. The
 * file is read and written whole: mettre_a_jour_archive and retirer_archive load it, change one
 * source's list and save it under a shared lock. Reading is all or nothing, so one malformed entry
 * makes the whole archive read as empty. lister_archivees prefers the agent's own list and
 * otherwise checks the stored entries against the agent, correcting the file as it goes.
 */
#include "conversations/archives.h"
#include "commun/fichier.h"
#include "commun/utf8.h"
#include "distant/serveur.h"
#include "etat/etat.h"
#include <mutex>

namespace kelo {

namespace {

// Every load-change-save of archives.json in the process goes through this lock, so two
// conversations archived at once both end up in the file.
std::mutex verrou_archives;

std::filesystem::path chemin_archives(std::filesystem::path const& donnees_app) { return donnees_app / "archives.json"; }

// An absent key or a null gives nothing and is accepted; any other non-text clears `valide`. The
// flag is never set back to true, so one flag can gather the verdict of several fields.
std::optional<std::string> texte_strict(json const& objet, char const* cle, bool& valide)
{
    auto it = objet.find(cle);
    if (it == objet.end())
        return std::nullopt;
    if (it->is_string())
        return it->get<std::string>();
    if (!it->is_null())
        valide = false;
    return std::nullopt;
}

std::optional<double> nombre_strict(json const& objet, char const* cle, bool& valide)
{
    auto it = objet.find(cle);
    if (it == objet.end() || it->is_null())
        return std::nullopt;
    if (it->is_number())
        return it->get<double>();
    valide = false;
    return std::nullopt;
}

// The stored entry as written by en_json; a wrong type anywhere spoils the whole file.
std::optional<Conversation> entree_archive(json const& valeur)
{
    if (!valeur.is_object())
        return std::nullopt;
    auto id = valeur.find("id");
    if (id == valeur.end() || !id->is_string())
        return std::nullopt;
    bool valide = true;
    Conversation c;
    c.id = id->get<std::string>();
    c.titre = texte_strict(valeur, "titre", valide);
    c.apercu = texte_strict(valeur, "apercu", valide);
    c.debut = nombre_strict(valeur, "debut", valide);
    c.derniere = nombre_strict(valeur, "derniere", valide);
    if (auto it = valeur.find("messages"); it != valeur.end() && !it->is_null()) {
        // An unsigned value above INT64_MAX is refused because it would turn negative in the
        // signed field: 9223372036854775808 is one too many. A number with a fraction part, even
        // 3.0, is refused as well.
        if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
            c.messages = it->get<std::int64_t>();
        else
            valide = false;
    }
    c.source = texte_strict(valeur, "source", valide);
    // Each key is paired with the field it fills. An absent key leaves the field's default, but a
    // null is refused here, unlike in the other optional fields.
    for (auto [cle, champ] : { std::pair { "epinglee", &c.epinglee }, std::pair { "archivee", &c.archivee } }) {
        auto it = valeur.find(cle);
        if (it == valeur.end())
            continue;
        if (!it->is_boolean())
            valide = false;
        else
            *champ = it->get<bool>();
    }
    if (!valide)
        return std::nullopt;
    return c;
}

Archive analyser_archives(std::string const& texte)
{
    if (!est_utf8(texte))
        return {};
    auto valeur = analyser_json_strict(texte);
    if (!valeur || !valeur->is_object())
        return {};
    Archive archive;
    for (auto const& [source, liste] : valeur->items()) {
        if (!liste.is_array())
            return {};
        // Created even when the list is empty, so a source without entries survives a load and a
        // save.
        auto& entrees = archive[source];
        for (auto const& element : liste) {
            auto conversation = entree_archive(element);
            if (!conversation)
                return {};
            entrees.push_back(std::move(*conversation));
        }
    }
    return archive;
}

void oublier(std::vector<Conversation>& liste, std::string const& id)
{
    std::erase_if(liste, [&](Conversation const& c) { return c.id == id; });
}

}

std::string libelle_source(std::filesystem::path const& donnees_app)
{
    // The label is worked out from the current settings at each call, so changing the server also
    // changes which stored list is used.
    auto reglage = lire_serveur(donnees_app);
    if (reglage.mode == ModeConnexion::Local)
        return "local";
    return identite_serveur(reglage).value_or("serveur");
}

Archive charger_archives(std::filesystem::path const& donnees_app)
{
    auto texte = lire_fichier_si_present(chemin_archives(donnees_app));
    if (!texte)
        return {};
    return analyser_archives(*texte);
}

std::string texte_archives(Archive const& archive)
{
    json objet = json::object();
    for (auto const& [source, liste] : archive) {
        json tableau = json::array();
        for (auto const& c : liste)
            tableau.push_back(en_json(c));
        objet[source] = std::move(tableau);
    }
    return json_joli(objet);
}

Resultat<void> enregistrer_archives(std::filesystem::path const& donnees_app, Archive const& archive)
{
    // The folder may not exist yet on a first save, and the temporary file goes into it.
    if (auto cree = creer_dossiers(donnees_app); !cree)
        return cree;
    auto cible = chemin_archives(donnees_app);
    auto temporaire = donnees_app / "archives.json.tmp";
    // The new text is written in full beside the target before it replaces it, so a failed write
    // leaves the old archives.json in place. The temporary name is fixed and no lock is taken
    // here: the two callers below hold verrou_archives, which keeps their writes apart.
    if (auto ecrit = ecrire_fichier(temporaire, texte_archives(archive)); !ecrit)
        return ecrit;
    return ecrire_fichier_atomique(temporaire, cible);
}

Resultat<void> mettre_a_jour_archive(std::filesystem::path const& donnees_app, std::string const& source,
    Conversation const& conversation)
{
    // Held from load to save. The mutex is not recursive, so nothing called below may take it
    // again; charger_archives and enregistrer_archives do not.
    std::lock_guard verrou(verrou_archives);
    auto archive = charger_archives(donnees_app);
    auto& liste = archive[source];
    // Removing first avoids a duplicate and moves a conversation archived again to the front: with
    // A, B stored, archiving B gives B, A. One that is no longer archived is simply removed.
    oublier(liste, conversation.id);
    if (conversation.archivee)
        liste.insert(liste.begin(), conversation);
    return enregistrer_archives(donnees_app, archive);
}

Resultat<void> retirer_archive(std::filesystem::path const& donnees_app, std::string const& source, std::string const& id)
{
    std::lock_guard verrou(verrou_archives);
    auto archive = charger_archives(donnees_app);
    // Looked up with find, because operator[] would add an empty list for an unknown source to the
    // file.
    if (auto it = archive.find(source); it != archive.end())
        oublier(it->second, id);
    return enregistrer_archives(donnees_app, archive);
}

Resultat<json> lister_archivees(Etat& etat)
{
    auto connexion = connexion_api(etat);
    if (!connexion)
        return std::unexpected(std::move(connexion).error());
    json tableau = json::array();
    // When the agent can filter, its answer is final and archives.json is not read.
    if (lire_capacites_sessions(*connexion).archivees) {
        auto liste = lire_sessions(*connexion, true);
        if (!liste)
            return std::unexpected(std::move(liste).error().erreur);
        for (auto const& c : *liste)
            tableau.push_back(en_json(c));
        return tableau;
    }
    auto const& donnees = etat.chemins.donnees_app;
    auto source = libelle_source(donnees);
    // A private copy, read without the lock. The corrections made in the loop below reload and
    // rewrite the file themselves, so they do not disturb the list being walked.
    auto archive = charger_archives(donnees);
    auto it = archive.find(source);
    if (it == archive.end())
        return tableau;
    for (auto const& stockee : it->second) {
        // One request to the agent per stored entry, so the time taken grows with the list.
        auto fraiche = lire_session(*connexion, stockee.id);
        // An answer is shown when still archived and dropped from the file otherwise. A failure
        // counts as a deleted conversation only if its message holds the phrase searched for
        // below, so rewording that message in lire_session would keep deleted conversations in the
        // list.
        if (fraiche) {
            if (fraiche->archivee)
                tableau.push_back(en_json(*fraiche));
            else
                (void)mettre_a_jour_archive(donnees, source, *fraiche); // dropped from the list; a failed save changes nothing shown
        } else if (fraiche.error().erreur.message().find("n’existe plus") != std::string::npos) {
            (void)retirer_archive(donnees, source, stockee.id);
        } else {
            // Other failures say nothing about the conversation itself, so the stored copy is
            // shown and stays in the file; an agent that cannot be reached for a moment costs no
            // entry.
            tableau.push_back(en_json(stockee));
        }
    }
    return tableau;
}

}
