// Redaction speed: a text of 120 KB through every rule must take at most 10 ms, and the time
// must grow in proportion to the text up to 2 MB, for journals, for texts built to hurt a
// backtracking engine and for texts made of nothing but matches. Prints one line per size;
// exits 1 when a limit is broken. With --rapide: each rule once on 120 KB, no limit judged.
#include "rapports/rapport.h"
#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Horloge = std::chrono::steady_clock;

std::string journal_ordinaire(std::size_t taille)
{
    std::mt19937 alea(7);
    std::vector<std::string> const lignes = {
        "2026-12-15T10:{:02}:{:02}Z INFO passerelle prête sur 127.0.0.1:8642 (pid {})",
        "2026-12-15T10:{:02}:{:02}Z DEBUG lecture de /home/camille/.kelo/config.yaml terminée en {} ms",
        "2026-12-15T10:{:02}:{:02}Z WARN requête lente : Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.{}abcdef",
        "2026-12-15T10:{:02}:{:02}Z ERROR échec OPENAI_API_KEY=sk-proj-{}abcdefghijklmnop invalide",
        "2026-12-15T10:{:02}:{:02}Z INFO message de jean.dupont{}@exemple.fr transmis à l’agent",
        "2026-12-15T10:{:02}:{:02}Z INFO empreinte {}0123456789abcdef0123456789abcdef vérifiée",
        "2026-12-15T10:{:02}:{:02}Z INFO conversation « Réunion d’équipe » ouverte, {} messages, côté serveur",
    };
    std::string texte;
    while (texte.size() < taille) {
        auto const& modele = lignes[alea() % lignes.size()];
        texte += fmt::format(fmt::runtime(modele), alea() % 60, alea() % 60, alea() % 100000);
        texte += '\n';
    }
    texte.resize(taille);
    // Keep the cut on a character boundary.
    while (!texte.empty() && (static_cast<unsigned char>(texte.back()) & 0xC0) == 0x80)
        texte.pop_back();
    if (!texte.empty() && static_cast<unsigned char>(texte.back()) >= 0xC0)
        texte.pop_back();
    return texte;
}

std::string repete(std::string_view motif, std::size_t taille)
{
    std::string texte;
    while (texte.size() + motif.size() <= taille)
        texte += motif;
    return texte;
}

double millisecondes(std::string const& texte, int essais)
{
    std::vector<double> mesures;
    for (int i = 0; i < essais; ++i) {
        auto debut = Horloge::now();
        std::string resultat = kelo::caviarder_texte(texte, "/home/camille");
        auto fin = Horloge::now();
        if (resultat.empty() && !texte.empty()) {
            fmt::print("résultat vide\n");
            return -1;
        }
        mesures.push_back(std::chrono::duration<double, std::milli>(fin - debut).count());
    }
    std::sort(mesures.begin(), mesures.end());
    return mesures[mesures.size() / 2];
}

}

int main(int argc, char** argv)
{
    // Quick mode: each rule once on the smallest text, to show that the benchmark still runs.
    bool const rapide = argc > 1 && std::string_view(argv[1]) == "--rapide";
    kelo::regles_nettoyage(); // compilation is once per process, not part of a call

    struct Cas {
        char const* nom;
        std::function<std::string(std::size_t)> texte;
    };
    std::vector<Cas> const cas = {
        { "journal ordinaire (un secret par ligne)", journal_ordinaire },
        { "un seul mot sans fin", [](std::size_t n) { return std::string(n, 'a'); } },
        { "hexadécimal collé à un mot", [](std::size_t n) { return "g" + repete("0123456789abcdef", n - 1); } },
        { "mots-clés sans séparateur", [](std::size_t n) { return repete("api_key_token_", n); } },
        { "chemins /home/ répétés", [](std::size_t n) { return repete("/home/", n); } },
        { "accents et espaces insécables", [](std::size_t n) { return repete("é\u00A0ß\u202Fà-", n); } },
        { "une adresse e-mail tous les 9 octets", [](std::size_t n) { return repete("a.b@c.de ", n); } },
        { "un jeton tous les 40 octets", [](std::size_t n) { return repete("Bearer abcdefghijklmnopqrstuvwxyz0123 ", n); } },
        { "une clé nommée tous les 12 octets", [](std::size_t n) { return repete("TOKEN=abcd, ", n); } },
    };
    std::vector<std::size_t> const tailles = rapide ? std::vector<std::size_t> { 120'000 }
                                                    : std::vector<std::size_t> { 120'000, 240'000, 500'000, 1'000'000, 2'000'000 };

    bool bon = true;
    for (auto const& [nom, fabrique] : cas) {
        fmt::print("{}\n", nom);
        double par_octet_120k = 0;
        for (std::size_t taille : tailles) {
            std::string texte = fabrique(taille);
            double ms = millisecondes(texte, rapide ? 1 : taille <= 240'000 ? 21 : 5);
            if (ms < 0) {
                bon = false;
                continue;
            }
            if (rapide) {
                fmt::print("  {:>9} octets  {:>8.2f} ms\n", texte.size(), ms);
                continue;
            }
            double ns_par_octet = ms * 1e6 / static_cast<double>(texte.size());
            if (taille == tailles.front())
                par_octet_120k = ns_par_octet;
            double rapport = ns_par_octet / par_octet_120k;
            fmt::print("  {:>9} octets  {:>8.2f} ms  {:>6.2f} ns/octet  ×{:.2f}\n", texte.size(), ms, ns_par_octet, rapport);
            if (taille == tailles.front() && ms > 10.0) {
                fmt::print("  ! plus de 10 ms pour 120 Ko\n");
                bon = false;
            }
            // Linear: the cost per byte may wander, not grow with the size.
            if (rapport > 2.0) {
                fmt::print("  ! le coût par octet croît avec la taille\n");
                bon = false;
            }
        }
    }
    return bon ? 0 : 1;
}
