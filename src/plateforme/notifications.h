#pragma once
#include "commun/erreur.h"
#include <string>
#include <string_view>

namespace kelo::plateforme {

// Shows one desktop notification with a title and a body, nothing else set. The body is shown
// as plain text even by a notification server that reads markup. Blocks on the session bus:
// call it from a task. Fails with the notification service's own error text.
Resultat<void> afficher_notification(std::string_view titre, std::string_view corps);

// The body as sent: escaped as markup when the server reads markup, as it is otherwise. Pure.
std::string corps_notification(std::string_view corps, bool serveur_balisage);

}
