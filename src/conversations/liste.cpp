/*
 * Carries the page's conversation commands to the agent: listing, searching, reading, changing and
 * deleting. Answers pass through the vers_ functions, which turn the agent's JSON into structs and
 * tolerate missing members, then through en_json, which gives the page its own key names. An
 * unreadable entry in a list is skipped, whereas an unreadable single session is an error. Changes
 * and deletions go to the agent first and touch the local archive only once it has accepted them.
 * Nothing is cached here, so the commands that need the agent's capabilities ask for them again.
 */
#include "conversations/liste.h"
#include "api/messages.h"
#include "commun/delais.h"
#include "commun/utf8.h"
#include "conversations/archives.h"
#include "etat/etat.h"
#include <fmt/format.h>
#include <limits>

namespace kelo {

namespace {

// An absent value becomes an explicit null, so the page finds the same keys whatever the agent
// left out.
json ou_nul(std::optional<std::string> const& texte) { return texte ? json(*texte) : json(nullptr); }
json ou_nul(std::optional<double> const& nombre) { return nombre ? json(*nombre) : json(nullptr); }

std::optional<std::string> texte_de(json const& objet, char const* cle)
{
    // A missing key and a value that texte_json does not accept as text give the same empty
    // result, so callers need not tell them apart.
    auto it = objet.find(cle);
    if (it == objet.end())
        return std::nullopt;
    return texte_json(*it);
}

std::optional<std::string> texte_coupe(json const& objet, char const* cle, std::size_t longueur)
{
    auto texte = texte_de(objet, cle);
    // Bad UTF-8 is replaced before the cut, which counts characters rather than bytes: 80 times
    // "é" is kept whole although it takes 160 bytes. The copy is needed because the repaired
    // string is a temporary.
    if (texte)
        texte = std::string(premiers_scalaires(utf8_avec_remplacement(*texte), longueur));
    return texte;
}

bool booleen_de(json const& objet, char const* cle)
{
    auto it = objet.find(cle);
    // Only a JSON true counts; 1, "true" and a missing key read as false.
    return it != objet.end() && it->is_boolean() && it->get<bool>();
}

// A JSON integer that fits a signed 64-bit value; floats, strings and larger integers give none.
std::optional<std::int64_t> entier_de(json const& objet, char const* cle)
{
    auto it = objet.find(cle);
    if (it == objet.end())
        return std::nullopt;
    // This test must come first, because is_number_integer also holds for unsigned values.
    // 9223372036854775808, one above the signed maximum, would otherwise be converted to a
    // negative count.
    if (it->is_number_unsigned()) {
        auto valeur = it->get<std::uint64_t>();
        if (valeur > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(valeur);
    }
    if (it->is_number_integer())
        return it->get<std::int64_t>();
    return std::nullopt;
}

// The members of "data" when the answer is an object holding an array there, else nothing.
json const& donnees_de(json const& reponse)
{
    // Static so that a reference to it can be returned. In the other case the reference points
    // into the answer itself, which must therefore outlive it; callers keep the answer in a local
    // variable while they loop.
    static json const vide = json::array();
    if (!reponse.is_object())
        return vide;
    auto it = reponse.find("data");
    if (it == reponse.end() || !it->is_array())
        return vide;
    return *it;
}

ResultatApi<json> obtenir_json(ConnexionApi const& connexion, std::string_view methode, std::string const& chemin,
    std::chrono::milliseconds limite)
{
    auto requete = requete_api(connexion, methode, chemin);
    requete.options.total = limite;
    // The size limit is the same for single sessions, lists and searches; the time limit is the
    // caller's.
    requete.options.taille_max_corps = taille_reponse_liste;
    auto reponse = envoyer_api(requete, connexion);
    if (!reponse)
        return std::unexpected(std::move(reponse).error());
    // A body that cannot be parsed fails through the same type as a failed request, so callers
    // have one error path.
    return corps_json(*reponse);
}

// An HTML form query value: letters, digits and "*-._" kept, a space as "+", the rest escaped.
std::string encoder_formulaire(std::string_view texte)
{
    std::string sortie;
    // Read as unsigned, bytes above 127 give two hexadecimal digits: "é" becomes "%C3%A9". "a b&c"
    // becomes "a+b%26c", so the ampersand cannot start another parameter.
    for (unsigned char c : texte) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' || c == '.' || c == '_')
            sortie += static_cast<char>(c);
        else if (c == ' ')
            sortie += '+';
        else
            sortie += fmt::format("%{:02X}", c);
    }
    return sortie;
}

// Commands answer with a plain error, so the optional second member of EchecApi is dropped at this
// point.
Resultat<json> echec_api(EchecApi echec) { return std::unexpected(std::move(echec.erreur)); }

}

json en_json(Conversation const& c)
{
    json objet = json::object();
    objet["id"] = c.id;
    objet["titre"] = ou_nul(c.titre);
    objet["apercu"] = ou_nul(c.apercu);
    objet["debut"] = ou_nul(c.debut);
    objet["derniere"] = ou_nul(c.derniere);
    // Written out because ou_nul would accept the count as a double, and 12 would reach the page
    // as 12.0.
    objet["messages"] = c.messages ? json(*c.messages) : json(nullptr);
    objet["source"] = ou_nul(c.source);
    objet["epinglee"] = c.epinglee;
    objet["archivee"] = c.archivee;
    return objet;
}

json en_json(ResultatRecherche const& r)
{
    json objet = json::object();
    objet["sessionId"] = r.session_id;
    objet["titre"] = ou_nul(r.titre);
    objet["extrait"] = r.extrait;
    objet["role"] = ou_nul(r.role);
    objet["derniere"] = ou_nul(r.derniere);
    return objet;
}

json en_json(CapacitesSessions const& c)
{
    json objet = json::object();
    objet["archivees"] = c.archivees;
    objet["filtreTexte"] = c.filtre_texte;
    objet["recherche"] = c.recherche;
    objet["export"] = c.export_;
    return objet;
}

std::optional<Conversation> vers_conversation(json const& valeur)
{
    if (!valeur.is_object())
        return std::nullopt;
    // A list may hold values of other types, so this is checked before the members are read. Only
    // the id is required; the other members fall back to none or false.
    auto id = texte_de(valeur, "id");
    if (!id)
        return std::nullopt;
    Conversation c;
    c.id = std::move(*id);
    c.titre = texte_de(valeur, "title");
    c.apercu = texte_coupe(valeur, "preview", 80);
    c.debut = champ_nombre(valeur, "started_at");
    c.derniere = champ_nombre(valeur, "last_active");
    // A conversation without recorded activity takes its start time, so it still has a date unless
    // both are missing.
    if (!c.derniere)
        c.derniere = c.debut;
    c.messages = entier_de(valeur, "message_count");
    c.source = texte_de(valeur, "source");
    c.epinglee = booleen_de(valeur, "pinned");
    c.archivee = booleen_de(valeur, "archived");
    return c;
}

std::optional<ResultatRecherche> vers_resultat_recherche(json const& valeur)
{
    if (!valeur.is_object())
        return std::nullopt;
    auto id = texte_de(valeur, "session_id");
    if (!id)
        return std::nullopt;
    ResultatRecherche r;
    r.session_id = std::move(*id);
    r.titre = texte_de(valeur, "title");
    // The snippet is a plain string in the struct, so a missing one becomes empty text rather than
    // null.
    r.extrait = texte_coupe(valeur, "snippet", 200).value_or("");
    r.role = texte_de(valeur, "role");
    r.derniere = champ_nombre(valeur, "last_active");
    // Same fallback as for a conversation, but search hits name the start time differently.
    if (!r.derniere)
        r.derniere = champ_nombre(valeur, "session_started");
    return r;
}

CapacitesSessions capacites_sessions(std::optional<json> const& document)
{
    CapacitesSessions c;
    if (!document)
        return c;
    json::json_pointer const pointeur("/features/session_list_filters");
    if (document->contains(pointeur) && document->at(pointeur).is_array()) {
        auto const& filtres = document->at(pointeur);
        // Earlier matches are carried along with ||, so the order of the filters does not matter
        // and a later unknown one does not reset a flag. Elements that are not strings simply
        // compare unequal.
        for (auto const& filtre : filtres) {
            c.archivees = c.archivees || filtre == "archived";
            c.filtre_texte = c.filtre_texte || filtre == "q";
        }
    }
    // The presence of the endpoint's key is what counts; its value is not looked at.
    c.recherche = document->contains(json::json_pointer("/endpoints/session_search"));
    c.export_ = document->contains(json::json_pointer("/endpoints/session_export"));
    return c;
}

CapacitesSessions lire_capacites_sessions(ConnexionApi const& connexion) { return capacites_sessions(lire_capacites(connexion)); }

ResultatApi<std::vector<Conversation>> lire_sessions(ConnexionApi const& connexion, bool archivees_seules)
{
    // One request of at most 200 entries is made, and the filter below runs on its answer, so the
    // result may be shorter than the agent's list.
    auto reponse = obtenir_json(connexion, "GET", archivees_seules ? "/api/sessions?limit=200&archived=only" : "/api/sessions?limit=200",
        delais().api_sessions);
    if (!reponse)
        return std::unexpected(std::move(reponse).error());
    std::vector<Conversation> liste;
    for (auto const& element : donnees_de(*reponse)) {
        // The object test protects the call to value, which throws on other types. Only a JSON
        // true hides an entry, and the archived list does not apply this rule.
        if (!archivees_seules && element.is_object() && element.value("hidden", json()) == true)
            continue;
        auto conversation = vers_conversation(element);
        if (!conversation)
            continue;
        // For the ordinary list, an archived entry passes only when pinned. For the archived list
        // the flag must be set, which also drops ordinary entries should the agent disregard the
        // query parameter.
        if (conversation->archivee == archivees_seules || (!archivees_seules && conversation->epinglee))
            liste.push_back(std::move(*conversation));
    }
    return liste;
}

ResultatApi<Conversation> lire_session(ConnexionApi const& connexion, std::string const& session_id)
{
    auto reponse = obtenir_json(connexion, "GET", "/api/sessions/" + encoder_segment(session_id), delais().api_sessions);
    if (!reponse)
        return std::unexpected(std::move(reponse).error());
    std::optional<Conversation> conversation;
    if (reponse->is_object() && reponse->contains("session"))
        conversation = vers_conversation((*reponse)["session"]);
    // Unlike in a list, there is nothing to fall back on here, so a missing session or one without
    // an id becomes an error.
    if (!conversation)
        return std::unexpected(EchecApi { Erreur("Réponse inattendue de Kelo."), std::nullopt });
    return std::move(*conversation);
}

Resultat<json> lister_conversations(Etat& etat)
{
    auto connexion = connexion_api(etat);
    if (!connexion)
        return std::unexpected(std::move(connexion).error());
    auto liste = lire_sessions(*connexion, false);
    if (!liste)
        return echec_api(std::move(liste).error());
    // Starts as an array, so that an empty list reaches the page as [] and not as null.
    json tableau = json::array();
    for (auto const& c : *liste)
        tableau.push_back(en_json(c));
    return tableau;
}

Resultat<json> rechercher_conversations(Etat& etat, std::string texte, std::optional<bool> archivees)
{
    std::string cherche(rogner(texte));
    // Counted in characters, so a lone "é" is too short despite its two bytes. This comes before
    // the connection: a short text gives an empty list even when no connection can be had.
    if (nombre_scalaires(cherche) < 2)
        return json::array();
    auto connexion = connexion_api(etat);
    if (!connexion)
        return std::unexpected(std::move(connexion).error());
    // An agent without search gives an empty list too, not an error.
    if (!lire_capacites_sessions(*connexion).recherche)
        return json::array();
    // An absent choice excludes archived conversations; "include" adds them to the ordinary hits.
    auto chemin = fmt::format("/api/sessions/search?q={}&limit=20&archived={}", encoder_formulaire(cherche),
        archivees.value_or(false) ? "include" : "exclude");
    auto reponse = obtenir_json(*connexion, "GET", chemin, delais().api_sessions);
    if (!reponse)
        return echec_api(std::move(reponse).error());
    json tableau = json::array();
    for (auto const& element : donnees_de(*reponse))
        if (auto resultat = vers_resultat_recherche(element))
            tableau.push_back(en_json(*resultat));
    return tableau;
}

Resultat<json> capacites_conversations(Etat& etat)
{
    auto connexion = connexion_api(etat);
    if (!connexion)
        return std::unexpected(std::move(connexion).error());
    // An unreadable capability document still succeeds, with every flag false; a missing
    // connection is what fails.
    return en_json(lire_capacites_sessions(*connexion));
}

Resultat<json> lire_conversation(Etat& etat, std::string session_id)
{
    auto connexion = connexion_api(etat);
    if (!connexion)
        return std::unexpected(std::move(connexion).error());
    auto messages = lire_messages(*connexion, session_id);
    if (!messages)
        return echec_api(std::move(messages).error());
    json tableau = json::array();
    for (auto const& m : *messages)
        tableau.push_back(en_json(m));
    return tableau;
}

Resultat<json> modifier_conversation(Etat& etat, std::string session_id, std::optional<std::string> titre,
    std::optional<bool> epinglee, std::optional<bool> archivee)
{
    auto connexion = connexion_api(etat);
    if (!connexion)
        return std::unexpected(std::move(connexion).error());
    // Built in ascending key order, as every request body.
    json corps = json::object();
    // Members not given stay out of the body, while an explicit false is sent, which is how a
    // conversation is unarchived or unpinned.
    if (archivee)
        corps["archived"] = *archivee;
    if (epinglee)
        corps["pinned"] = *epinglee;
    if (titre) {
        std::string rogne(rogner(*titre));
        // A blank title rejects the whole change before a request is sent, even when a pin or
        // archive change came with it.
        if (rogne.empty())
            return echec("Donnez un titre à la conversation.");
        corps["title"] = rogne;
    }
    if (corps.empty())
        return echec("Rien à modifier.");
    auto requete = requete_api(*connexion, "PATCH", "/api/sessions/" + encoder_segment(session_id));
    requete.options.total = delais().api_sessions;
    avec_corps_json(requete, corps);
    auto reponse = envoyer_api(requete, *connexion);
    if (!reponse)
        return echec_api(std::move(reponse).error());
    auto valeur = corps_json(*reponse);
    if (!valeur)
        return echec_api(std::move(valeur).error());
    std::optional<Conversation> conversation;
    if (valeur->is_object() && valeur->contains("session"))
        conversation = vers_conversation((*valeur)["session"]);
    // The agent has already accepted the change here; the error concerns its answer, and the local
    // archive is left as it was.
    if (!conversation)
        return echec("Réponse inattendue de Kelo.");
    // Runs when the archive flag was part of the request, in either direction, and also when an
    // archived conversation was merely renamed or pinned, so its local entry follows. Renaming an
    // ordinary conversation does not touch the archive.
    if (archivee || conversation->archivee) {
        auto const& donnees = etat.chemins.donnees_app;
        (void)mettre_a_jour_archive(donnees, libelle_source(donnees), *conversation); // the agent's change stands anyway
    }
    return en_json(*conversation);
}

Resultat<json> supprimer_conversation(Etat& etat, std::string session_id)
{
    auto connexion = connexion_api(etat);
    if (!connexion)
        return std::unexpected(std::move(connexion).error());
    auto requete = requete_api(*connexion, "DELETE", "/api/sessions/" + encoder_segment(session_id));
    requete.options.total = delais().api_sessions;
    auto reponse = envoyer_api(requete, *connexion);
    if (!reponse)
        return echec_api(std::move(reponse).error());
    // Reached only after the agent has accepted the deletion; a refused one returns above and
    // keeps the local entry.
    auto const& donnees = etat.chemins.donnees_app;
    (void)retirer_archive(donnees, libelle_source(donnees), session_id); // the deletion stands anyway
    // Null stands for success with nothing to report; the body of the agent's answer is not read.
    return json(nullptr);
}

}
