// Extraction of an agent-like release archive (about 200 MB unpacked: many Python sources,
// some data, a few large binaries) by our reader and by GNU tar, on the same file, in the
// same run. Prints the figures and fails when ours takes more than 1.2 times tar's.
// Argument: the number of rounds (3), or --rapide: one round on a 4 MB tree, where only a
// failed extraction or two extractions that differ fail.
#include "installation/archive.h"
#include "installation/extraction.h"
#include "installation/telechargement.h"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr char const* version = "9.9.9";

void ecrire(fs::path const& chemin, std::string const& contenu)
{
    fs::create_directories(chemin.parent_path());
    std::ofstream(chemin, std::ios::binary).write(contenu.data(), static_cast<std::streamsize>(contenu.size()));
}

// Text that compresses like source code: words drawn from a small vocabulary, in lines.
std::string source_python(std::mt19937_64& alea, std::size_t taille)
{
    static char const* const mots[] = { "def", "return", "self", "import", "from", "class", "if", "else", "for",
        "in", "not", "None", "True", "False", "async", "await", "with", "as", "try", "except", "raise", "yield",
        "lambda", "value", "result", "config", "request", "response", "session", "message", "data", "items",
        "len(", "str(", "dict(", "list(", "(", ")", ":", "=", "==", "+", ",", "[", "]", "{", "}", "0", "1",
        "\"kelo\"", "'utf-8'", "logger.debug(", "# TODO", "_", "__init__", "kwargs", "args", "path", "os" };
    std::string texte;
    texte.reserve(taille + 64);
    std::size_t colonne = 0;
    while (texte.size() < taille) {
        if (colonne == 0)
            texte.append(4 * (alea() % 4), ' ');
        char const* mot = mots[alea() % std::size(mots)];
        texte += mot;
        colonne += 1;
        if (alea() % 9 == 0 || colonne > 12) {
            texte += '\n';
            colonne = 0;
        } else {
            texte += ' ';
        }
    }
    return texte;
}

// A binary such as a compiled extension: half noise, half structure.
std::string binaire(std::mt19937_64& alea, std::size_t taille)
{
    std::string octets(taille, '\0');
    for (std::size_t i = 0; i < taille; i += 8) {
        std::uint64_t valeur = alea();
        if ((i / 4096) % 2 == 0)
            valeur &= 0x00ff00ff00ff00ffull;
        std::memcpy(octets.data() + i, &valeur, std::min<std::size_t>(8, taille - i));
    }
    return octets;
}

// The sources make up three quarters of `volume` (bytes), the binaries the rest.
std::uint64_t construire_arbre(fs::path const& racine, std::uint64_t volume)
{
    std::mt19937_64 alea(42);
    std::uint64_t total = 0;
    auto ajouter = [&](fs::path const& relatif, std::string const& contenu) {
        ecrire(racine / relatif, contenu);
        total += contenu.size();
    };
    ajouter("pyproject.toml", "[project]\nname = \"kelo\"\nrequires-python = \">=3.12\"\n");
    int numero = 0;
    while (total < volume / 4 * 3) {
        std::size_t taille = 500 + alea() % 20000;
        fs::path relatif = fs::path("src") / fmt::format("paquet{}", numero % 40) / fmt::format("module{}", (numero / 40) % 25)
            / fmt::format("fichier{}.py", numero);
        ajouter(relatif, source_python(alea, taille));
        ++numero;
    }
    std::uint64_t const binaire_type = std::min<std::uint64_t>(2'000'000, volume / 8);
    for (int i = 0; total < volume; ++i)
        ajouter(fs::path("lib") / fmt::format("extension{}.so", i), binaire(alea, binaire_type + alea() % (binaire_type * 3 / 2)));
    return total;
}

// Every file's relative path and size, to check that both extractions agree.
std::map<std::string, std::uintmax_t> inventaire(fs::path const& racine)
{
    std::map<std::string, std::uintmax_t> fichiers;
    for (auto const& entree : fs::recursive_directory_iterator(racine))
        if (entree.is_regular_file())
            fichiers[fs::relative(entree.path(), racine).string()] = entree.file_size();
    return fichiers;
}

double mesurer(auto&& travail)
{
    auto debut = std::chrono::steady_clock::now();
    travail();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - debut).count();
}

int executer(std::string const& commande)
{
    int code = std::system(commande.c_str());
    if (code != 0)
        std::fprintf(stderr, "échec : %s\n", commande.c_str());
    return code;
}

}

int main(int argc, char** argv)
{
    bool const rapide = argc > 1 && std::string_view(argv[1]) == "--rapide";
    int tours = rapide ? 1 : argc > 1 ? std::atoi(argv[1]) : 3;
    std::string modele = (fs::temp_directory_path() / "kelo-bench-XXXXXX").string();
    if (!::mkdtemp(modele.data()))
        return 1;
    fs::path dossier = modele;
    struct Nettoyer {
        fs::path dossier;
        ~Nettoyer() { fs::remove_all(dossier); }
    } nettoyer { dossier };

    std::string top = fmt::format("kelo-{}", version);
    std::uint64_t octets = construire_arbre(dossier / "source" / top, rapide ? 4'000'000 : 200'000'000);
    fs::path archive = dossier / fmt::format("{}.tar.gz", top);
    if (executer(fmt::format("tar -C '{}' -czf '{}' '{}'", (dossier / "source").string(), archive.string(), top)) != 0)
        return 1;
    std::size_t fichiers = 0;
    for (auto const& entree : fs::recursive_directory_iterator(dossier / "source"))
        fichiers += entree.is_regular_file();
    fs::remove_all(dossier / "source");

    auto empreinte = kelo::empreinte_fichier(archive);
    auto verifiee = kelo::verifier_archive(archive, *empreinte, "empreinte");
    if (!verifiee) {
        std::fprintf(stderr, "%s\n", verifiee.error().pour_journal().c_str());
        return 1;
    }

    std::vector<double> nos_temps, temps_tar;
    fs::path cible = dossier / "kelo";
    fs::path cible_tar = dossier / "tar";
    auto nous = [&] {
        fs::create_directories(cible);
        bool reussi = true;
        nos_temps.push_back(mesurer([&] {
            auto resultat = kelo::extraire_archive(*verifiee, cible, version);
            if (!resultat) {
                std::fprintf(stderr, "%s\n", resultat.error().pour_journal().c_str());
                reussi = false;
            }
        }));
        return reussi;
    };
    auto gnu = [&] {
        fs::create_directories(cible_tar);
        int code = 0;
        temps_tar.push_back(mesurer([&] {
            code = executer(fmt::format("tar -xzf '{}' -C '{}' --strip-components=1", archive.string(), cible_tar.string()));
        }));
        return code == 0;
    };
    for (int tour = 0; tour < tours; ++tour) {
        // Each goes first in turn, so neither always pays for the other's write-back.
        bool reussi = tour % 2 == 0 ? nous() && gnu() : gnu() && nous();
        if (!reussi)
            return 1;
        if (tour == 0 && inventaire(cible) != inventaire(cible_tar)) {
            std::fprintf(stderr, "les deux extractions diffèrent\n");
            return 1;
        }
        fs::remove_all(cible);
        fs::remove_all(cible_tar);
        ::sync();
    }

    double notre = *std::min_element(nos_temps.begin(), nos_temps.end());
    double tar = *std::min_element(temps_tar.begin(), temps_tar.end());
    double rapport = notre / tar;
    std::printf("archive : %.1f Mo compressés, %.1f Mo dépliés, %zu fichiers\n", fs::file_size(archive) / 1e6,
        octets / 1e6, fichiers);
    std::printf("extraction (meilleur de %d) : kelo %.3f s, GNU tar %.3f s, rapport %.2f (limite 1.20)\n", tours, notre,
        tar, rapport);
    for (int tour = 0; tour < tours; ++tour)
        std::printf("  tour %d : kelo %.3f s, tar %.3f s\n", tour + 1, nos_temps[tour], temps_tar[tour]);
    return rapide || rapport <= 1.2 ? 0 : 2;
}
