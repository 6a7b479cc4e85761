// The self-update's settings come from the configuration compiled into this build.
#include "commun/version.h"
#include "configuration_compilee.h"
#include "etat/etat.h"
#include "maj/mise_a_jour.h"
#include "page/configuration.h"
#include "plateforme/explorateur.h"

namespace kelo {

ReglagesMaj reglages_maj_application()
{
    // Read once, at the first check: after an installation the running file is gone.
    static std::filesystem::path const executable = plateforme::chemin_executable().value_or("/proc/self/exe");
    ReglagesMaj reglages;
    reglages.version_actuelle = std::string(version_application());
    reglages.plateforme = plateforme_maj();
    reglages.executable = executable;
    auto source = analyser_json(configuration_compilee::texte_json);
    if (source) {
        if (auto configuration = analyser_configuration(*source)) {
            reglages.flux = configuration->flux_mise_a_jour;
            reglages.cle_publique = configuration->cle_publique_mise_a_jour;
        }
    }
    return reglages;
}

Resultat<json> verifier_maj_app(Etat& etat) { return chercher_mise_a_jour_app(etat, reglages_maj_application()); }

Resultat<json> installer_maj_app(Etat& etat) { return installer_maj_app_selon(etat, reglages_maj_application()); }

}
