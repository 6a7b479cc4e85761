#pragma once
#include "api/client.h"
#include "commun/erreur.h"
#include "commun/json.h"
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelo {

struct Etat;

// The summary of one conversation of the agent; its JSON form has these nine keys in order.
struct Conversation {
    std::string id;
    std::optional<std::string> titre;
    std::optional<std::string> apercu; // the first 80 characters of the agent's preview
    std::optional<double> debut;       // Unix seconds
    std::optional<double> derniere;
    std::optional<std::int64_t> messages;
    std::optional<std::string> source;
    bool epinglee = false;
    bool archivee = false;

    bool operator==(Conversation const&) const = default;
};

// One search hit as the page receives it.
struct ResultatRecherche {
    std::string session_id;
    std::optional<std::string> titre;
    std::string extrait; // the first 200 characters of the snippet, never null
    std::optional<std::string> role;
    std::optional<double> derniere;

    bool operator==(ResultatRecherche const&) const = default;
};

// The conversation features the agent announces; all false when its document cannot be had.
struct CapacitesSessions {
    bool archivees = false;
    bool filtre_texte = false;
    bool recherche = false;
    bool export_ = false;
};

// {"id", "titre", "apercu", "debut", "derniere", "messages", "source", "epinglee", "archivee"}.
json en_json(Conversation const& conversation);
// {"sessionId", "titre", "extrait", "role", "derniere"}.
json en_json(ResultatRecherche const& resultat);
// {"archivees", "filtreTexte", "recherche", "export"}.
json en_json(CapacitesSessions const& capacites);

// One entry of the agent's list (or its "session" object); none without a string "id".
std::optional<Conversation> vers_conversation(json const& valeur);
// One hit of the agent's search; none without a string "session_id".
std::optional<ResultatRecherche> vers_resultat_recherche(json const& valeur);

// The flags read from the capability document; an absent document gives all false.
CapacitesSessions capacites_sessions(std::optional<json> const& document);
// Reads the capability document afresh and its flags. Never fails; blocks.
CapacitesSessions lire_capacites_sessions(ConnexionApi const& connexion);

// GET /api/sessions?limit=200 (with &archived=only when `archivees_seules`), filtered:
// the ordinary list drops hidden entries and archived ones unless pinned; the archived list
// keeps only entries marked archived. Blocks.
ResultatApi<std::vector<Conversation>> lire_sessions(ConnexionApi const& connexion, bool archivees_seules);

// GET /api/sessions/{id}: its "session" read as a Conversation; "Réponse inattendue de Kelo."
// when it has none. Blocks.
ResultatApi<Conversation> lire_session(ConnexionApi const& connexion, std::string const& session_id);

// Commands (each runs as its own task).
Resultat<json> lister_conversations(Etat& etat);
Resultat<json> rechercher_conversations(Etat& etat, std::string texte, std::optional<bool> archivees);
Resultat<json> capacites_conversations(Etat& etat);
Resultat<json> lire_conversation(Etat& etat, std::string session_id);
Resultat<json> modifier_conversation(Etat& etat, std::string session_id, std::optional<std::string> titre,
    std::optional<bool> epinglee, std::optional<bool> archivee);
Resultat<json> supprimer_conversation(Etat& etat, std::string session_id);

}
