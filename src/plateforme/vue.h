#pragma once
#include "commun/erreur.h"
#include "commun/pont.h"
#include <optional>
#include <string>
#include <string_view>

namespace kelo::plateforme {

// The origin the program serves its page from.
inline constexpr std::string_view origine_page_embarquee = "kelo://localhost";

// True when `adresse` lies in `origine` ("scheme://host[:port]"): same bytes up to the end of
// the origin, then the end, "/", "?" or "#". "kelo://localhost.evil/" is not in "kelo://localhost".
bool dans_origine(std::string_view adresse, std::string_view origine);

// The shell's own commands reachable from the page, besides the application's commands.
enum class CommandeShell { Aucune, Glisser, BasculerAgrandissement, Focus };

// The shell command named `nom` ("kelo:glisser", …), or Aucune.
CommandeShell commande_shell(std::string_view nom);

// A message as the handler receives it, before it is read.
struct MessageRecu {
    // The view's address when the message came; empty when it had none.
    std::string_view adresse_page;
    // The message's text; absent when the page posted another kind of value.
    std::optional<std::string_view> texte;
};

// Reads a message for the handler. Refused when the page is not in `origine`, when no text
// was posted, when the reader refuses the text, or when it names no call (`id`, which every
// command needs, the shell's own included, since any answer may travel after the message).
// Such a refusal is known before the call has an id: only the message's reply can carry it.
Resultat<MessagePage> accueillir_message(MessageRecu const& recu, std::string_view origine);

// The script the shell adds to its page: mouse presses on elements marked data-kelo-glisser
// move the window, a double click toggles maximise. Constant text, no data inside.
std::string_view script_regions_glisser();

}
