/*
 * Turns a caught exception into text, writes it to standard error and passes it to one
 * process-wide receiver. `executer_protege` is the wrapper for work that must not throw: it hands
 * what it catches to `signaler_exception`, which ends normally even when the receiver throws.
 */
#include "commun/incidents.h"
#include "commun/protege.h"
#include <cstdio>

namespace kelo {

namespace {

Protege<ReceveurIncidents>& receveur()
{
    // Never destroyed: a detached thread may report while static objects are torn down.
    static auto* valeur = new Protege<ReceveurIncidents>;
    return *valeur;
}

}

void definir_receveur_incidents(ReceveurIncidents fonction)
{
    receveur().avec([&](ReceveurIncidents& actuel) { actuel = std::move(fonction); });
}

std::string texte_exception(std::exception_ptr erreur)
{
    try {
        if (erreur)
            std::rethrow_exception(erreur);
    } catch (std::exception const& exception) {
        return exception.what();
    } catch (std::string const& texte) {
        return texte;
    } catch (char const* texte) {
        if (texte)
            return texte;
    } catch (...) {
    }
    // Reached for a null pointer, a thrown null `char const*` and a thrown type none of the
    // handlers above names.
    return "erreur inconnue";
}

void signaler_exception(std::string_view ou, std::exception_ptr erreur)
{
    try {
        std::string texte = texte_exception(erreur);
        // The precision bounds the print, since a `string_view` need not end with a NUL.
        std::fprintf(stderr, "kelo-desktop: %.*s failed: %s\n", int(ou.size()), ou.data(), texte.c_str());
        // Empty until a receiver is set; the line on standard error is then the only trace.
        ReceveurIncidents fonction = receveur().copie();
        if (fonction)
            fonction(ou, erreur);
    } catch (...) {
        // Reporting must never be what ends the thread.
    }
}

bool executer_protege(std::string_view ou, std::function<void()> const& travail)
{
    try {
        travail();
        return true;
    } catch (...) {
        signaler_exception(ou, std::current_exception());
        return false;
    }
}

}
