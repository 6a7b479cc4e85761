#include "application/sortie.h"
#include "api/execution.h"
#include "application/reglages.h"
#include "commun/incidents.h"
#include "commun/delais.h"
#include "etat/etat.h"
#include "rapports/automatiques.h"
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace kelo {

namespace {

void arreter_installation(Etat& etat)
{
    auto& controle = *etat.controle_installation;
    auto annulation = controle.essayer_avec([](ControleInstallation& c) { return std::exchange(c.annulation, nullptr); });
    if (!annulation || !*annulation)
        return;
    (*annulation)->declencher();
    auto echeance = std::chrono::steady_clock::now() + delais().attente_installation_sortie;
    while (std::chrono::steady_clock::now() < echeance) {
        auto en_cours = controle.essayer_avec([](ControleInstallation& c) { return c.en_cours; });
        if (en_cours && !*en_cours)
            return;
        std::this_thread::sleep_for(delais().pas_installation_sortie);
    }
}

void laisser_ou_terminer_passerelle(Etat& etat)
{
    bool garder_actif = charger_reglages(etat.chemins.donnees_app).garderActif;
    auto enfant = etat.suivi_passerelle.essayer_avec(
        [](SuiviPasserelle& suivi) { return std::exchange(suivi.enfant, std::nullopt); });
    if (!enfant || !*enfant)
        return;
    plateforme::Processus& processus = **enfant;
    // Dropping the handle must not wait for the child: it is ended, or kept, here.
    processus.definir_fin(plateforme::FinALaLiberation::Laisser);
    if (garder_actif)
        return;
    if (!processus.recolte())
        (void)processus.terminer(); // a child that has just ended is no error
    std::error_code ignore;
    std::filesystem::remove(etat.chemins.donnees_app / "passerelle.pid", ignore);
}

// The hook's state, set once before the hook can run and never changed afterwards.
struct Crochet {
    Chemins chemins;
    std::terminate_handler precedent = nullptr;
};
Crochet* crochet = nullptr;

[[noreturn]] void crochet_panique()
{
    if (crochet) {
        std::string texte = texte_plantage(lire_erreur_fatale(std::current_exception()));
        try {
            (void)rapporter_plantage(crochet->chemins, texte);
        } catch (...) {
            // A report that fails to be filed must not hide the error itself.
        }
    }
    if (crochet && crochet->precedent)
        crochet->precedent();
    std::abort();
}

}

void sur_evenement_application(Etat& etat, EvenementApplication evenement)
{
    if (evenement != EvenementApplication::Sortie)
        return;
    // Relays stop emitting first: the page and its window are about to go.
    arreter_relais();
    arreter_installation(etat);
    laisser_ou_terminer_passerelle(etat);
}

void terminer_processus(int code)
{
    std::fflush(nullptr);
    ::_exit(code);
}

void paniquer(std::string const& message, std::source_location lieu)
{
    throw Panique(message, lieu);
}

void fin_fatale(std::string const& message, std::source_location lieu)
{
    std::fprintf(stderr, "kelo-desktop: %s\n", message.c_str());
    std::fflush(stderr);
    try {
        throw Panique(message, lieu);
    } catch (...) {
        // Inside the handler the Panique is the exception in flight that the hook reads.
        std::terminate();
    }
}

ErreurFatale lire_erreur_fatale(std::exception_ptr erreur)
{
    ErreurFatale fatale;
    if (!erreur)
        return fatale;
    try {
        std::rethrow_exception(erreur);
    } catch (Panique const& panique) {
        fatale.message = panique.what();
        fatale.lieu = LieuErreur { panique.lieu().file_name(), panique.lieu().line() };
    } catch (std::exception const& exception) {
        fatale.message = exception.what();
    } catch (std::string const& texte) {
        fatale.message = texte;
    } catch (char const* texte) {
        if (texte)
            fatale.message = texte;
    } catch (...) {
    }
    return fatale;
}

std::string texte_plantage(ErreurFatale const& erreur)
{
    std::string lieu = erreur.lieu ? fmt::format(" ({}:{})", erreur.lieu->fichier, erreur.lieu->ligne) : std::string();
    return fmt::format("Kelo Desktop a rencontré une erreur interne : {}{}", erreur.message.value_or("erreur inconnue"), lieu);
}

void installer_crochet_panique(Chemins const& chemins)
{
    if (crochet)
        return;
    crochet = new Crochet { chemins, nullptr };
    crochet->precedent = std::set_terminate(crochet_panique);
    // An exception caught at a task's or a command's boundary is filed like a fatal error,
    // though only what threw ends.
    definir_receveur_incidents([](std::string_view, std::exception_ptr erreur) {
        (void)rapporter_plantage(crochet->chemins, texte_plantage(lire_erreur_fatale(erreur)));
    });
}

}
