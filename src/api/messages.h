#pragma once
#include "api/client.h"
#include "commun/json.h"
#include <optional>
#include <string>
#include <vector>

namespace kelo {

// One message of a conversation as the page receives it, keys in this order.
struct MessageConversation {
    std::string role;
    std::string contenu;
    std::optional<std::string> outil;
    std::optional<double> horodatage; // Unix seconds

    bool operator==(MessageConversation const&) const = default;
};

// {"role", "contenu", "outil", "horodatage"}, absent values as null.
json en_json(MessageConversation const& message);

// One entry of the agent's message list; none for a "system" message or one without a
// text "role". Never fails on a malformed entry.
std::optional<MessageConversation> lire_message(json const& valeur);

// GET /api/sessions/{id}/messages with the agent's default order and count. A malformed
// answer gives an empty list or drops entries; only the request and the JSON decoding fail.
ResultatApi<std::vector<MessageConversation>> lire_messages(ConnexionApi const& connexion, std::string const& session_id);

}
