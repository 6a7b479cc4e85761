#include "etat/evenements.h"
#include <mutex>

namespace kelo {

namespace {

std::mutex& mutex_recepteur()
{
    static auto* valeur = new std::mutex;
    return *valeur;
}

RecepteurEvenements& recepteur()
{
    static auto* valeur = new RecepteurEvenements;
    return *valeur;
}

}

void emettre_evenement(std::string_view nom, json const& charge)
{
    // The payload is serialised before the lock, the hand-over happens under it so the
    // receiver sees the events in the order of the calls.
    std::string texte = json_compact(charge);
    std::lock_guard verrou(mutex_recepteur());
    if (recepteur())
        recepteur()(std::string(nom), texte);
}

void definir_recepteur_evenements(RecepteurEvenements nouveau)
{
    std::lock_guard verrou(mutex_recepteur());
    recepteur() = std::move(nouveau);
}

}
