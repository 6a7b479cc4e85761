#pragma once
#include "commun/json.h"
#include <functional>
#include <string>
#include <string_view>

namespace kelo {

// Receives each event as its name and its payload as JSON text.
using RecepteurEvenements = std::function<void(std::string const& nom, std::string const& charge)>;

// Sends an event ("kelo://etat", "kelo://evenement", …) to the page. Callable from any thread;
// events reach the page in the order of the calls. Without a receiver (before the window
// exists, or in tests that set none) the event is dropped; a failure to deliver is ignored.
void emettre_evenement(std::string_view nom, json const& charge);

// Installs the receiver: the shell's delivery to the web view, or a recorder in tests.
// An empty function removes it.
void definir_recepteur_evenements(RecepteurEvenements recepteur);

}
