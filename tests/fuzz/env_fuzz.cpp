// The agent's .env, read from a file as the program reads it.
#include "agent/config.h"
#include "commun.h"
#include <fstream>
#include <stdlib.h>
#include <unistd.h>

namespace {

std::filesystem::path& dossier()
{
    static std::filesystem::path valeur;
    return valeur;
}

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char modele[] = "/tmp/kelo-fuzz-env-XXXXXX";
    kelo::fuzz::exiger(::mkdtemp(modele) != nullptr, "dossier temporaire");
    dossier() = modele;
    // The folder goes with the process; the file is rewritten for every input.
    std::atexit([] {
        std::error_code ignoree;
        std::filesystem::remove_all(dossier(), ignoree);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* donnees, std::size_t taille)
{
    using namespace kelo;
    std::string_view texte = fuzz::texte_de(donnees, taille);
    {
        std::ofstream fichier(dossier() / ".env", std::ios::binary | std::ios::trunc);
        fichier.write(texte.data(), static_cast<std::streamsize>(texte.size()));
    }
    EnvironnementAgent env = lire_env(dossier());
    for (auto const& [cle, valeur] : env) {
        fuzz::exiger(!cle.empty(), "une clé n'est jamais vide");
        // A value the writer leaves bare reads back the same.
        std::string ecrit = citer_valeur_env(valeur);
        if (ecrit == valeur && !valeur.empty()) {
            auto relu = analyser_ligne_env(cle + "=" + ecrit);
            fuzz::exiger(relu && relu->first == cle && relu->second == valeur, "une valeur simple se relit");
        }
    }
    ApiLocale api = lire_api_locale(dossier());
    (void)url_api_locale(api);
    return 0;
}
