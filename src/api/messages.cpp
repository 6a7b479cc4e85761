/*
 * Fetches a conversation's messages from the agent and reduces them to the few fields the page
 * needs. `lire_messages` sends the request and passes each entry of "data" to `lire_message`,
 * which drops unusable ones and flattens the content to plain text through `contenu_de`. A failed
 * request or undecodable body is an error, whereas an unexpected shape just yields fewer messages.
 * `en_json` is the separate step towards the page.
 */
#include "api/messages.h"
#include "commun/delais.h"

namespace kelo {

namespace {

// A JSON string as it is; an array gives the "text" strings of its objects joined by one
// space; anything else the empty text.
std::string contenu_de(json const& contenu)
{
    if (contenu.is_string())
        return contenu.get<std::string>();
    std::string texte;
    if (!contenu.is_array())
        return texte;
    bool premier = true;
    for (auto const& element : contenu) {
        if (!element.is_object())
            continue;
        auto bout = element.find("text");
        if (bout == element.end() || !bout->is_string())
            continue;
        // The flag, not the emptiness of the text, decides on the space: skipped elements add
        // none, but an empty first text counts, so "" then "b" gives " b".
        if (!premier)
            texte += ' ';
        texte += bout->get_ref<std::string const&>();
        premier = false;
    }
    return texte;
}

}

json en_json(MessageConversation const& message)
{
    json objet = json::object();
    objet["role"] = message.role;
    objet["contenu"] = message.contenu;
    objet["outil"] = message.outil ? json(*message.outil) : json(nullptr);
    objet["horodatage"] = message.horodatage ? json(*message.horodatage) : json(nullptr);
    return objet;
}

std::optional<MessageConversation> lire_message(json const& valeur)
{
    if (!valeur.is_object())
        return std::nullopt;
    auto role = valeur.find("role");
    // The type is tested before the comparison and the later get, which would throw on a role that
    // is not a string.
    if (role == valeur.end() || !role->is_string() || *role == "system")
        return std::nullopt;
    MessageConversation message;
    message.role = role->get<std::string>();
    if (auto outil = valeur.find("tool_name"); outil != valeur.end())
        message.outil = texte_json(*outil);
    if (auto contenu = valeur.find("content"); contenu != valeur.end())
        message.contenu = contenu_de(*contenu);
    // The fields after the role are optional: a missing one leaves its default and the message is
    // kept.
    message.horodatage = champ_nombre(valeur, "timestamp");
    return message;
}

ResultatApi<std::vector<MessageConversation>> lire_messages(ConnexionApi const& connexion, std::string const& session_id)
{
    auto requete = requete_api(connexion, "GET", "/api/sessions/" + encoder_segment(session_id) + "/messages");
    requete.options.total = delais().api_messages;
    requete.options.taille_max_corps = taille_reponse_conversation;
    auto reponse = envoyer_api(requete, connexion);
    if (!reponse)
        return std::unexpected(std::move(reponse).error());
    auto valeur = corps_json(*reponse);
    if (!valeur)
        return std::unexpected(std::move(valeur).error());
    std::vector<MessageConversation> messages;
    if (!valeur->is_object())
        return messages;
    auto donnees = valeur->find("data");
    if (donnees == valeur->end() || !donnees->is_array())
        return messages;
    // Entries are appended in the order received, so dropping one does not reorder the rest.
    for (auto const& element : *donnees)
        if (auto message = lire_message(element))
            messages.push_back(std::move(*message));
    return messages;
}

}
