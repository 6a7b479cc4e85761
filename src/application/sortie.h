#pragma once
#include <exception>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelo {

struct Chemins;
struct Etat;

// The shell's application events that the application looks at; all but the exit are ignored.
enum class EvenementApplication { Sortie, Autre };

// The exit handler, on the event-loop thread. At the exit: asks a running installation to
// stop and waits for it at most `delais().attente_installation_sortie`, looking every
// `pas_installation_sortie`; then, unless the setting `garderActif` is on, ends the gateway
// child that the application started and removes `passerelle.pid`. An adopted or
// scheduled-task gateway is left alone. Only tries locks: a busy step is skipped.
void sur_evenement_application(Etat& etat, EvenementApplication evenement);

// Ends the process at once with `code` after flushing the standard streams. No static
// destructor runs, so none can race the detached tasks that still run.
[[noreturn]] void terminer_processus(int code);

// A fatal error of the program's own, which knows where it was raised. Uncaught, it reaches
// the crash hook with its location.
class Panique : public std::runtime_error {
public:
    Panique(std::string const& message, std::source_location lieu)
        : std::runtime_error(message)
        , m_lieu(lieu)
    {
    }
    std::source_location const& lieu() const { return m_lieu; }

private:
    std::source_location m_lieu;
};

// Raises a Panique where it is called.
[[noreturn]] void paniquer(std::string const& message, std::source_location lieu = std::source_location::current());

// Ends the program on an error it cannot go on from: the message goes to standard error, then
// to std::terminate as a Panique, so that once the crash hook is installed it is filed as a
// report like any other fatal error. Safe to call from a C callback (nothing unwinds out).
[[noreturn]] void fin_fatale(std::string const& message, std::source_location lieu = std::source_location::current());

// Where a fatal error was raised: the source file and the line.
struct LieuErreur {
    std::string fichier;
    unsigned ligne = 0;
};

// What the crash hook reads of a fatal error: its text, when it is one, and its location.
struct ErreurFatale {
    std::optional<std::string> message;
    std::optional<LieuErreur> lieu;
};

// Reads the exception in flight: the text of a std::exception, a std::string or a C string;
// the location of a Panique. No exception, or one of another kind, gives no text.
ErreurFatale lire_erreur_fatale(std::exception_ptr erreur);

// "Kelo Desktop a rencontré une erreur interne : " with the message ("erreur inconnue" when
// none) and " (file:line)" when the location is known. Pure.
std::string texte_plantage(ErreurFatale const& erreur);

// Installs the crash hook over std::terminate, with its own copy of `chemins`: every fatal
// error of any thread is filed as an automatic report when the report pipeline's lock is free
// at once (never when the failing thread holds it), then the previous handler runs. It also
// becomes the receiver of exceptions caught at thread and command boundaries (commun/incidents),
// which are filed the same way without ending the process. Once.
void installer_crochet_panique(Chemins const& chemins);

}
