#include "etat/annonce.h"
#include "commun/protege.h"

namespace kelo {

namespace {

Protege<Annonceur>& porte()
{
    static auto* valeur = new Protege<Annonceur>;
    return *valeur;
}

}

void definir_annonceur(Annonceur annonceur)
{
    porte().avec([&](Annonceur& actuel) { actuel = std::move(annonceur); });
}

json annoncer_etat(Etat& etat)
{
    // Copied out: building the snapshot takes the state's locks and must not hold this one.
    Annonceur annonceur = porte().copie();
    if (!annonceur)
        return json(nullptr);
    return annonceur(etat);
}

}
