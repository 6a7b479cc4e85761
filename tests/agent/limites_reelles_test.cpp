// Runs with the product's own limits: a gateway that ignores the polite stop is ended by force
// only after the full wait, and a normal start and stop fit well inside them.
#include "agent/passerelle.h"
#include "agent_factice/agent_factice.h"
#include "commun/delais.h"
#include <csignal>
#include <gtest/gtest.h>

using namespace kelo;
using kelo::tests::AgentFactice;

namespace {

// Kills a child that is still held and drops its handle under one lock, so no other user of the
// tracker sees a half-released child. With no child it changes nothing.
void liberer(Protege<SuiviPasserelle>& suivi)
{
    suivi.avec([](SuiviPasserelle& s) {
        if (s.enfant)
            (void)s.enfant->tuer(std::chrono::seconds(5));
        s.enfant.reset();
    });
}

}

TEST(LimitesReelles, DemarrageEtArretPoli)
{
    AgentFactice agent;
    agent.env_valide(tests::port_libre());
    Protege<SuiviPasserelle> suivi;
    auto demarre = demarrer_passerelle_locale(suivi, agent.chemins());
    ASSERT_TRUE(demarre) << demarre.error().message();
    auto debut = std::chrono::steady_clock::now();
    arreter_passerelle_locale(suivi, agent.chemins());
    // Ending sooner than the wait before force shows that the polite request was enough.
    EXPECT_LT(std::chrono::steady_clock::now() - debut, delais().fin_enfant_apres_arret);
    EXPECT_EQ(suivi.avec([](SuiviPasserelle& s) { return s.statut; }), StatutPasserelle::Arretee);
    liberer(suivi);
}

TEST(LimitesReelles, UnEnfantSourdAttendLesDixSecondes)
{
    AgentFactice agent;
    agent.env_valide(tests::port_libre());
    agent.scenario({ { "ignorer_sigterm", true } });
    Protege<SuiviPasserelle> suivi;
    ASSERT_TRUE(demarrer_passerelle_locale(suivi, agent.chemins()));
    // Read before the stop, because the process is checked by number once the stop has returned.
    auto pid = static_cast<pid_t>(suivi.avec([](SuiviPasserelle& s) { return s.enfant->pid(); }));
    auto debut = std::chrono::steady_clock::now();
    arreter_passerelle_locale(suivi, agent.chemins());
    auto duree = std::chrono::steady_clock::now() - debut;
    // The lower bound proves that the full wait was granted; the upper one leaves 15 seconds for
    // the forced end.
    EXPECT_GE(duree, delais().fin_enfant_apres_arret);
    EXPECT_LT(duree, delais().fin_enfant_apres_arret + std::chrono::seconds(15));
    // Signal 0 only asks whether the process exists. An ended child that nobody has waited for
    // would still answer 0, so this also shows it was reaped.
    EXPECT_NE(::kill(pid, 0), 0);
    liberer(suivi);
}
