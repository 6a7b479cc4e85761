#include "etat/annonce.h"
#include <mutex>

namespace kelo {

namespace {

struct Porte {
    std::mutex mutex;
    Annonceur annonceur;
};

Porte& porte()
{
    static auto* valeur = new Porte;
    return *valeur;
}

}

void definir_annonceur(Annonceur annonceur)
{
    std::lock_guard verrou(porte().mutex);
    porte().annonceur = std::move(annonceur);
}

json annoncer_etat(Etat& etat)
{
    Annonceur annonceur;
    {
        // Copied out: building the snapshot takes the state's locks and must not hold this one.
        std::lock_guard verrou(porte().mutex);
        annonceur = porte().annonceur;
    }
    if (!annonceur)
        return json(nullptr);
    return annonceur(etat);
}

}
