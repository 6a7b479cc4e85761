#include "commun/incidents.h"
#include <cstdio>
#include <mutex>

namespace kelo {

namespace {

struct Receveur {
    std::mutex mutex;
    ReceveurIncidents fonction;
};

Receveur& receveur()
{
    // Never destroyed: a detached thread may report while static objects are torn down.
    static Receveur* valeur = new Receveur;
    return *valeur;
}

}

void definir_receveur_incidents(ReceveurIncidents fonction)
{
    std::lock_guard verrou(receveur().mutex);
    receveur().fonction = std::move(fonction);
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
    return "erreur inconnue";
}

void signaler_exception(std::string_view ou, std::exception_ptr erreur)
{
    try {
        std::string texte = texte_exception(erreur);
        std::fprintf(stderr, "kelo-desktop: %.*s failed: %s\n", int(ou.size()), ou.data(), texte.c_str());
        ReceveurIncidents fonction;
        {
            std::lock_guard verrou(receveur().mutex);
            fonction = receveur().fonction;
        }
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
