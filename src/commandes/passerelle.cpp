/*
 * Carries out the page's commands on the gateway: start, restart, stop, and the change of approval
 * mode. Each first asks where the agent runs, since in a server mode starting and restarting
 * become a reconnection while the other two are refused. Local commands act on the shared gateway
 * record, then send a fresh snapshot.
 */
#include "agent/passerelle.h"
#include "agent/processus.h"
#include "commandes/instantane.h"
#include "distant/liaison.h"
#include "distant/serveur.h"
#include "etat/etat.h"
#include <fmt/format.h>

namespace kelo {

namespace {

constexpr char const* evenement_etat = "kelo://etat";

// The settings are read at each command, so a change of mode counts from the next one.
bool sur_un_serveur(Etat& etat) { return lire_serveur(etat.chemins.donnees_app).mode != ModeConnexion::Local; }

// Sends a fresh snapshot and answers it, or the start's own sentence when it failed.
Resultat<json> conclure_demarrage(Etat& etat, Resultat<void> demarre)
{
    // The snapshot goes out before the result is examined, so a failed start also replaces the
    // "starting" status on the page.
    json instantane = emettre_et_rendre_etat(etat);
    if (!demarre)
        return std::unexpected(std::move(demarre).error());
    return instantane;
}

}

Resultat<json> demarrer_passerelle(Etat& etat)
{
    if (sur_un_serveur(etat))
        return retablir_connexion(etat);
    // The page shows the start at once; the rest of the snapshot is as it stands.
    InstantaneEtat annonce = construire_etat(etat);
    // Just this copy is changed; the shared record gets its status from the start itself.
    annonce.passerelle.statut = StatutPasserelle::Demarrage;
    (void)emettre_etat(evenement_etat, annonce);
    return conclure_demarrage(etat, demarrer_passerelle_locale(etat.suivi_passerelle, etat.chemins));
}

Resultat<json> redemarrer_passerelle(Etat& etat)
{
    if (sur_un_serveur(etat))
        return retablir_connexion(etat);
    arreter_passerelle_locale(etat.suivi_passerelle, etat.chemins);
    return conclure_demarrage(etat, demarrer_passerelle_locale(etat.suivi_passerelle, etat.chemins));
}

Resultat<json> arreter_passerelle(Etat& etat)
{
    if (sur_un_serveur(etat))
        return echec("Kelo tourne sur votre serveur : il s’arrête et se redémarre là-bas.");
    arreter_passerelle_locale(etat.suivi_passerelle, etat.chemins);
    return emettre_et_rendre_etat(etat);
}

Resultat<json> ecrire_mode_accords(Etat& etat, std::string const& mode)
{
    if (mode != "manual" && mode != "smart" && mode != "off")
        return echec(fmt::format("Mode d’accord inconnu : {}", mode));
    if (sur_un_serveur(etat))
        return echec("Kelo tourne sur votre serveur : son mode d’accord se règle là-bas (kelo config set approvals.mode).");
    // When the write fails, no snapshot is sent.
    if (auto ecrit = ecrire_config_kelo(etat.chemins, "approvals.mode", mode); !ecrit)
        return std::unexpected(std::move(ecrit).error());
    emettre_etat(etat);
    return json(nullptr);
}

}
