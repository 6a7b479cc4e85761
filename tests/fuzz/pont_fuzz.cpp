// A message the page posts to the shell, read before any command sees it.
#include "commun/pont.h"
#include "commun.h"

// Refused text must carry an error that starts with "invalid message"; accepted text must keep the
// promises checked below. The reply builders at the end run for crashes alone, so their results
// are dropped.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* donnees, std::size_t taille)
{
    using namespace kelo;
    std::string_view texte = fuzz::texte_de(donnees, taille);
    auto message = lire_message(texte);
    if (!message) {
        fuzz::exiger(message.error().message().starts_with("invalid message"), "un refus se dit");
        return 0;
    }
    fuzz::exiger(message->args.is_object(), "les arguments sont un objet");
    if (message->id) {
        std::string_view id = *message->id;
        fuzz::exiger(!id.empty() && id.size() <= 64, "un nom d'appel de 1 à 64 caractères");
        // Quotes, backslashes and control characters fall outside this set, so the id can be put
        // in a reply as it is.
        for (char c : id)
            fuzz::exiger((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                    || std::string_view("._:-").find(c) != std::string_view::npos,
                "un nom d'appel qui revient sans échappement");
    }
    // A repeated key is reported beside args and must still be present in them.
    for (auto const& doublon : message->doublons)
        fuzz::exiger(message->args.contains(doublon.cle), "un doublon nomme un argument du message");
    // What the shell answers about it.
    (void)texte_commande_inconnue(message->cmd);
    (void)enveloppe_valeur(message->args);
    (void)enveloppe_erreur(message->cmd);
    return 0;
}
