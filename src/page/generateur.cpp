// Build-time tool: checks the application configuration and writes its header, and
// compresses the built page into the embedded asset table.
#include "commun/json.h"
#include "page/actifs.h"
#include "page/configuration.h"
#include <algorithm>
#include <brotli/encode.h>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <iostream>
#include <sstream>

namespace fs = std::filesystem;
using namespace kelo;

namespace {

// An unreadable path gives std::nullopt while an empty file gives an empty string, so callers can
// tell the two apart. Binary mode keeps every byte as stored, which the comparison before writing
// and the compression rely on.
std::optional<std::string> lire(fs::path const& chemin)
{
    std::ifstream flux(chemin, std::ios::binary);
    if (!flux)
        return std::nullopt;
    std::ostringstream contenu;
    contenu << flux.rdbuf();
    return contenu.str();
}

// Writes only when the content changes, so that dependants are not rebuilt for nothing.
bool ecrire_si_change(fs::path const& chemin, std::string const& contenu)
{
    // A missing file reads as std::nullopt, which equals no string, so even empty content is
    // written the first time.
    if (lire(chemin) == contenu)
        return true;
    fs::create_directories(chemin.parent_path());
    auto temporaire = chemin;
    // The temporary file sits beside the target, so the rename stays on one volume and replaces
    // the old file in one step; a build step never reads half a file.
    temporaire += ".tmp";
    {
        std::ofstream flux(temporaire, std::ios::binary | std::ios::trunc);
        flux << contenu;
        if (!flux)
            return false;
    }
    fs::rename(temporaire, chemin);
    return true;
}

// Turns text into C++ literal source. A hex escape swallows every hex digit after it, so the
// literal is closed and reopened after each one: the bytes C3 A9 61 become "\xc3""\xa9""a", where
// \xa9a would be read as a single value.
std::string litteral(std::string_view texte)
{
    std::string sortie = "\"";
    for (unsigned char c : texte) {
        if (c == '"' || c == '\\')
            sortie += '\\', sortie += char(c);
        else if (c < 0x20 || c >= 0x7F)
            sortie += fmt::format("\\x{:02x}\"\"", c);
        else
            sortie += char(c);
    }
    return sortie + "\"";
}

// Returns 2 for wrong usage, 1 for a refused input or failed write, and 0 on success, whether or
// not the header had to change.
int generer_configuration(int argc, char** argv)
{
    if (argc < 4) {
        std::cerr << "usage: generateur configuration <conf.json> <sortie.h> [--cle-publique B64] [--developpement]\n";
        return 2;
    }
    std::optional<std::string> cle_publique;
    bool developpement = false;
    for (int i = 4; i < argc; ++i) {
        std::string_view option = argv[i];
        if (option == "--cle-publique" && i + 1 < argc)
            cle_publique = argv[++i];
        else if (option == "--developpement")
            developpement = true;
    }
    auto texte = lire(argv[2]);
    if (!texte) {
        std::cerr << argv[2] << ": illisible\n";
        return 1;
    }
    auto source = analyser_json_strict(*texte);
    if (!source) {
        std::cerr << argv[2] << ": " << source.error().pour_journal() << "\n";
        return 1;
    }
    // The key from the command line replaces the file's before the analysis, so it passes the same
    // checks; an empty one leaves the file's key in place.
    if (cle_publique && !cle_publique->empty())
        (*source)["miseAJour"]["clePublique"] = *cle_publique;
    // The development server's address exists only in development builds.
    if (!developpement && source->contains("page") && (*source)["page"].is_object())
        (*source)["page"].erase("urlDeveloppement");
    // The analysis runs on the edited JSON, the same value embedded below as texte_json, so the
    // program carries exactly what was checked here.
    auto configuration = analyser_configuration(*source);
    if (!configuration) {
        std::cerr << argv[2] << ": " << configuration.error().pour_journal() << "\n";
        return 1;
    }
    std::string entete = "// Generated from " + std::string(nom_fichier_configuration) + " at build time.\n"
                         "#pragma once\n#include <string_view>\n\nnamespace kelo::configuration_compilee {\n\n";
    entete += "inline constexpr std::string_view texte_json = " + litteral(json_compact(*source)) + ";\n";
    entete += "inline constexpr std::string_view nom_produit = " + litteral(configuration->nom_produit) + ";\n";
    entete += "inline constexpr std::string_view version = " + litteral(configuration->version) + ";\n";
    entete += "inline constexpr std::string_view identifiant = " + litteral(configuration->identifiant) + ";\n";
    entete += fmt::format("inline constexpr bool developpement = {};\n\n}}\n", developpement);
    return ecrire_si_change(argv[3], entete) ? 0 : 1;
}

std::string compresser(std::string const& octets)
{
    std::string sortie(BrotliEncoderMaxCompressedSize(octets.size()) + 64, '\0');
    // Goes in as the buffer's capacity and comes back as the number of bytes written; the resize
    // then drops the unused tail.
    std::size_t taille = sortie.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, octets.size(),
            reinterpret_cast<uint8_t const*>(octets.data()), &taille, reinterpret_cast<uint8_t*>(sortie.data())))
        throw std::runtime_error("brotli");
    sortie.resize(taille);
    return sortie;
}

// Every byte becomes a \xNN escape followed by a backslash or a quote, so no literal needs
// splitting as in litteral. The compiler joins the lines: 70 bytes give one line of 64 and one of
// 6.
std::string tableau_octets(std::string_view octets)
{
    std::string sortie;
    // Four characters per byte, plus eight per full line of 64 for the indent, quotes and newline,
    // which take seven.
    sortie.reserve(octets.size() * 4 + octets.size() / 32 * 4);
    for (std::size_t i = 0; i < octets.size(); i += 64) {
        sortie += "    \"";
        for (std::size_t j = i; j < std::min(octets.size(), i + 64); ++j)
            sortie += fmt::format("\\x{:02x}", static_cast<unsigned char>(octets[j]));
        sortie += "\"\n";
    }
    // The generated array needs at least one literal as its initialiser.
    if (octets.empty())
        sortie += "    \"\"\n";
    return sortie;
}

int generer_actifs(int argc, char** argv)
{
    if (argc != 4) {
        std::cerr << "usage: generateur actifs <dossier> <sortie.cpp>\n";
        return 2;
    }
    fs::path dossier = argv[2];
    // This also guarantees at least one entry in the generated actifs array, which could not be
    // empty.
    if (!fs::is_regular_file(dossier / "index.html")) {
        std::cerr << dossier << ": index.html absent\n";
        return 1;
    }
    std::vector<std::pair<std::string, fs::path>> fichiers;
    for (auto const& entree : fs::recursive_directory_iterator(dossier))
        if (entree.is_regular_file())
            fichiers.emplace_back("/" + fs::relative(entree.path(), dossier).generic_string(), entree.path());
    // Directory iteration has no fixed order; sorting by served path keeps the output identical
    // between builds, so ecrire_si_change can leave it untouched.
    std::sort(fichiers.begin(), fichiers.end());

    std::string code = "// Generated from the built page at build time.\n#include \"page/actifs.h\"\n\nnamespace kelo {\n\nnamespace {\n\n";
    std::string lignes;
    std::string empreintes;
    for (std::size_t i = 0; i < fichiers.size(); ++i) {
        auto octets = lire(fichiers[i].second);
        if (!octets) {
            std::cerr << fichiers[i].second << ": illisible\n";
            return 1;
        }
        auto compresse = compresser(*octets);
        code += fmt::format("// {} ({} bytes served)\nconstexpr char actif_{}[] =\n{};\n\n", fichiers[i].first, octets->size(), i, tableau_octets(compresse));
        // The index ties this entry to its array. The length comes from sizeof because compressed
        // data may contain zero bytes, and the 1 taken off is the literal's terminating null.
        lignes += fmt::format("    {{ {}, std::string_view(actif_{}, sizeof actif_{} - 1) }},\n", litteral(fichiers[i].first), i, i);
        // Computed from the file's original bytes, not the compressed ones.
        if (fichiers[i].first.ends_with(".js") || fichiers[i].first.ends_with(".mjs"))
            empreintes += "    " + litteral(source_empreinte(*octets)) + ",\n";
    }
    // An array cannot be empty, so a placeholder fills it when there are no scripts. The generated
    // function then returns an empty list instead; a real entry starts with a quote and cannot be
    // mistaken for the placeholder.
    if (empreintes.empty())
        empreintes = "    std::string_view(),\n";
    code += "constexpr ActifEmbarque actifs[] = {\n" + lignes + "};\n\n";
    code += "constexpr std::string_view empreintes[] = {\n" + empreintes + "};\n\n}\n\n";
    code += "TableActifs table_actifs_embarques()\n{\n";
    code += empreintes.starts_with("    std::string_view()") ? "    return { actifs, {} };\n" : "    return { actifs, empreintes };\n";
    code += "}\n\n}\n";
    return ecrire_si_change(argv[3], code) ? 0 : 1;
}

}

int main(int argc, char** argv)
{
    std::string_view commande = argc > 1 ? argv[1] : "";
    // File system errors and the compression failure arrive here as exceptions and become exit
    // code 1, so the build stops with a message.
    try {
        if (commande == "configuration")
            return generer_configuration(argc, argv);
        if (commande == "actifs")
            return generer_actifs(argc, argv);
    } catch (std::exception const& erreur) {
        std::cerr << "generateur: " << erreur.what() << "\n";
        return 1;
    }
    std::cerr << "usage: generateur configuration|actifs ...\n";
    return 2;
}
