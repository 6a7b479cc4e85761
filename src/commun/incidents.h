#pragma once
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace kelo {

// What the page reads when a command ended on an exception instead of an answer.
inline constexpr std::string_view phrase_erreur_interne
    = "Kelo Desktop a rencontré une erreur interne et n’a pas pu terminer. Réessayez ; si elle se reproduit, signalez un problème.";

// Receives every exception caught at a thread's or a command's boundary, with the name of what
// threw. The crash hook sets it once at set-up to file a report; before that, nothing is filed.
using ReceveurIncidents = std::function<void(std::string_view ou, std::exception_ptr erreur)>;
void definir_receveur_incidents(ReceveurIncidents receveur);

// The raw text of an exception (what() of a std::exception, a text thrown as such), else
// "erreur inconnue". Never throws.
std::string texte_exception(std::exception_ptr erreur);

// Writes the exception's raw text to standard error and hands it to the receiver. Never throws:
// a receiver that throws is passed over.
void signaler_exception(std::string_view ou, std::exception_ptr erreur);

// Runs `travail`; an exception escaping it is reported as above instead of ending the thread
// and the process. True when `travail` returned normally.
bool executer_protege(std::string_view ou, std::function<void()> const& travail);

}
