// The command table: one row per command the page may call. The body's parameter types
// decide how each argument is decoded; a record argument needs a decoder_valeur overload.
#include "commandes/dispatcheur.h"
#include "journal.h"
#include "reglages.h"

namespace kelo {

Resultat<Reglages> decoder_valeur(json const& valeur, Type<Reglages>) { return decoder_reglages(valeur); }

namespace {

using enum Execution;

constexpr Commande commandes[] = {
    ligne<&lire_reglages>("lire_reglages", Tache),
    ligne<&ecrire_reglages>("ecrire_reglages", Tache, "reglages"),
    ligne<&ajouter_journal>("ajouter_journal", Tache, "entree"),
    ligne<&lire_journal>("lire_journal", Tache, "limite"),
};

}

std::span<Commande const> table_commandes() { return commandes; }

}
