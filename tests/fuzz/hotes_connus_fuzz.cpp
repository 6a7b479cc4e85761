// A known_hosts file, as the SSH session reads it to judge the server's key.
#include "distant/ssh/session.h"
#include "commun.h"
#include <filesystem>
#include <fstream>
#include <string>
#include <stdlib.h>

namespace {

// A key generated for these runs only; the seeds name it, and a second one, under several hosts.
constexpr std::string_view type_cle = "ssh-ed25519";
constexpr std::string_view cle_serveur = "AAAAC3NzaC1lZDI1NTE5AAAAIKKLvEvAe6fM4vWJAugeZ2gN+NQ5WsO3vNPzDzxbDkZG";

struct Hote {
    std::string_view nom;
    std::uint16_t port;
};
constexpr Hote hotes[] = { { "serveur.exemple", 22 }, { "Serveur.Exemple", 2222 }, { "10.0.0.7", 22 } };

std::filesystem::path& fichier()
{
    static std::filesystem::path valeur;
    return valeur;
}

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char modele[] = "/tmp/kelo-fuzz-hotes-XXXXXX";
    kelo::fuzz::exiger(::mkdtemp(modele) != nullptr, "dossier temporaire");
    fichier() = std::filesystem::path(modele) / "known_hosts";
    std::atexit([] {
        std::error_code ignoree;
        std::filesystem::remove_all(fichier().parent_path(), ignoree);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* donnees, std::size_t taille)
{
    using namespace kelo;
    std::string_view texte = fuzz::texte_de(donnees, taille);
    {
        std::ofstream ecrit(fichier(), std::ios::binary | std::ios::trunc);
        ecrit.write(texte.data(), static_cast<std::streamsize>(texte.size()));
    }
    for (auto [nom, port] : hotes) {
        VerdictCle verdict = verdict_hotes_connus(texte, nom, port, type_cle, cle_serveur);
        // Read line by line from the file, a text far below the bounds gives the same verdict.
        auto du_fichier = verdict_fichier_hotes_connus(fichier(), nom, port, type_cle, cle_serveur);
        fuzz::exiger(du_fichier && *du_fichier == verdict, "le fichier se lit comme son texte");
        // A revocation outweighs whatever else the file says.
        std::string revoque = std::string(texte) + "\n@revoked * " + std::string(type_cle) + " " + std::string(cle_serveur) + "\n";
        fuzz::exiger(verdict_hotes_connus(revoque, nom, port, type_cle, cle_serveur) == VerdictCle::Revoquee,
            "une ligne @revoked de la clé la refuse toujours");
    }
    // The fingerprints typed at pairing against the one seen.
    auto coupure = texte.find('\n');
    std::string_view premiere = texte.substr(0, coupure);
    std::string vue = empreinte_de_base64(premiere);
    if (!vue.empty())
        fuzz::exiger(empreintes_egales(vue, vue), "une empreinte égale la sienne");
    if (coupure != std::string_view::npos)
        (void)empreintes_egales(premiere, texte.substr(coupure + 1));
    return 0;
}
