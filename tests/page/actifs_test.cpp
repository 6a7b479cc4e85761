/*
 * Tests how a request path becomes an embedded page file, from key lookup and decompression to
 * content type and content security policy. The first three tests use small hand-written tables,
 * so every expected value can be read next to its input. The last one takes the table compiled
 * into the program and compares it with the built page folder on disk, then checks that the entry
 * document's policy carries the digests of the scripts.
 */
#include "outils/dossier_temporaire.h"
#include "page/actifs.h"
#include <brotli/encode.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>

using namespace kelo;

namespace {

std::string compresser(std::string const& octets)
{
    // The buffer starts at the largest size brotli may need. The encoder reads taille as the
    // capacity and writes the real length back into it, and the resize then cuts the rest off.
    std::string sortie(BrotliEncoderMaxCompressedSize(octets.size()) + 16, '\0');
    std::size_t taille = sortie.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, octets.size(),
        reinterpret_cast<uint8_t const*>(octets.data()), &taille, reinterpret_cast<uint8_t*>(sortie.data())));
    sortie.resize(taille);
    return sortie;
}

// A small table of its own, built the way the build tool builds the real one.
struct TablePetite {
    std::vector<std::string> compresses;
    std::vector<ActifEmbarque> actifs;
    std::vector<std::string_view> empreintes { "'sha256-un'", "'sha256-deux'" };

    TablePetite()
    {
        std::pair<char const*, std::string> fichiers[] = {
            { "/index.html", "<!DOCTYPE html><title>Kelo</title>" },
            { "/assets/app.js", "console.log(1)" },
            { "/aide.html", "aide" },
            { "/docs/index.html", "docs" },
            { "/vide.css", "" },
            { "/casse", "pas du brotli" },
        };
        // With room reserved for all six entries, push_back never moves the strings already
        // stored, so entries that refer to their bytes stay valid. Without it a reallocation would
        // move them, short strings included, as their bytes sit inside the string object.
        compresses.reserve(std::size(fichiers));
        for (auto const& [cle, contenu] : fichiers) {
            // The bytes of "/casse" go in uncompressed so that decompressing them fails.
            // "/vide.css" does go through the encoder: an empty file still has a non-empty brotli
            // stream, which makes it a valid file and not a failure.
            compresses.push_back(std::string_view(cle) == "/casse" ? contenu : compresser(contenu));
            actifs.push_back({ cle, compresses.back() });
        }
    }
    // The table is a view over the vectors of this object, which must outlive it.
    TableActifs table() const { return { actifs, empreintes }; }
};

}

TEST(Actifs, ResolutionDesChemins)
{
    TablePetite petite;
    struct Cas {
        char const* chemin;
        char const* cle;
        char const* contenu;
    };
    // The rows cover an exact key, a query string that is dropped, "/aide" completed to
    // "/aide.html" and "/docs" completed to "/docs/index.html". A path that matches nothing gets
    // "/index.html", and so does one that differs only in case.
    Cas const table[] = {
        { "/", "/index.html", "<!DOCTYPE html><title>Kelo</title>" },
        { "/index.html", "/index.html", "<!DOCTYPE html><title>Kelo</title>" },
        { "/assets/app.js", "/assets/app.js", "console.log(1)" },
        { "/assets/app.js?v=2", "/assets/app.js", "console.log(1)" },
        { "/aide", "/aide.html", "aide" },
        { "/docs", "/docs/index.html", "docs" },
        { "/docs/", "/docs/index.html", "docs" },
        { "/vide.css", "/vide.css", "" },
        { "/inconnu/page", "/index.html", "<!DOCTYPE html><title>Kelo</title>" },
        { "/ASSETS/APP.JS", "/index.html", "<!DOCTYPE html><title>Kelo</title>" },
        { "/../index.html", "/index.html", "<!DOCTYPE html><title>Kelo</title>" },
        // Stored bytes that do not decompress are no file: the entry document stands in.
        { "/casse", "/index.html", "<!DOCTYPE html><title>Kelo</title>" },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.chemin);
        auto reponse = servir_actif(petite.table(), cas.chemin, "script-src 'self'");
        // Stops the test before the dereferences below if no file came back.
        ASSERT_TRUE(reponse);
        EXPECT_EQ(reponse->cle, cas.cle);
        EXPECT_EQ(reponse->contenu, cas.contenu);
        // A policy accompanies HTML documents only, and it is the key found that decides: "/aide"
        // has one although the path has no extension.
        EXPECT_EQ(reponse->csp.has_value(), std::string_view(cas.cle).ends_with(".html"));
    }
    auto html = servir_actif(petite.table(), "/", "default-src 'self'; script-src 'self'");
    ASSERT_TRUE(html && html->csp);
    // Both digests are appended to script-src in table order, each after one space, and
    // default-src is left alone.
    EXPECT_EQ(*html->csp, "default-src 'self'; script-src 'self' 'sha256-un' 'sha256-deux'");
    EXPECT_EQ(html->type_contenu, "text/html");

    // lire_actif takes an exact key: without the leading slash there is no match, and no entry
    // document stands in.
    EXPECT_EQ(lire_actif(petite.table(), "/assets/app.js"), "console.log(1)");
    EXPECT_EQ(lire_actif(petite.table(), "assets/app.js"), std::nullopt);
    // subspan(1) drops the first entry, "/index.html", so an unknown path has nothing to fall back
    // on and the result is empty.
    TableActifs sans_entree { std::span(petite.actifs).subspan(1), {} };
    EXPECT_FALSE(servir_actif(sans_entree, "/nulle-part", ""));
}

TEST(Actifs, TypesDeContenu)
{
    struct Cas {
        char const* cle;
        char const* type;
    };
    // The last extension of the file name decides, so "fichier.js.map" is not JavaScript. A name
    // that is nothing but ".js" has no extension, and a dot in a folder name does not count.
    Cas const table[] = {
        { "/index.html", "text/html" },
        { "/assets/index-DGksbINC.js", "text/javascript" },
        { "/assets/index-BbRyPTbg.css", "text/css" },
        { "/assets/onest-latin-400-normal-9AYXx_QC.woff2", "font/woff2" },
        { "/assets/police.woff", "font/woff" },
        { "/logo.svg", "image/svg+xml" },
        { "/icone.png", "image/png" },
        { "/donnees.json", "application/json" },
        { "/assets/fichier.js.map", "application/octet-stream" },
        { "/sans-extension", "application/octet-stream" },
        { "/.js", "application/octet-stream" },
        { "/dossier.js/fichier", "application/octet-stream" },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.cle);
        EXPECT_EQ(type_contenu(cas.cle), cas.type);
    }
}

TEST(Actifs, CompositionDeLaCsp)
{
    std::vector<std::string> deux { "'sha256-a'", "'sha256-b'" };
    struct Cas {
        char const* csp;
        std::vector<std::string> sources;
        char const* attendu;
    };
    // The digests go at the end of the script-src directive, before its semicolon, not at the end
    // of the policy. A trailing space in the input must not become a double space, and an empty
    // list changes nothing.
    Cas const table[] = {
        { "default-src 'self'; script-src 'self'; connect-src ipc:", deux, "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'; connect-src ipc:" },
        { "script-src 'self'", deux, "script-src 'self' 'sha256-a' 'sha256-b'" },
        { "script-src 'self' ", deux, "script-src 'self' 'sha256-a' 'sha256-b'" },
        { "script-src 'self'", {}, "script-src 'self'" },
        // script-src-elem is another directive; a policy without script-src stays as it is.
        { "default-src 'self'; script-src-elem 'self'", deux, "default-src 'self'; script-src-elem 'self'" },
        { "default-src 'self'", deux, "default-src 'self'" },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.csp);
        EXPECT_EQ(composer_csp(cas.csp, cas.sources), cas.attendu);
    }
    // The digest of a known text (printf 'alert(1)' | openssl dgst -sha256 -binary | base64).
    EXPECT_EQ(source_empreinte("alert(1)"), "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='");
}

// The table compiled into the program: every built file, byte for byte, and the digests.
TEST(ActifsEmbarques, FichiersEtEmpreintes)
{
    auto table = table_actifs_embarques();
    std::filesystem::path dossier = KELO_DOSSIER_PAGE;
    std::set<std::string> cles;
    for (auto const& actif : table.actifs)
        cles.insert(std::string(actif.cle));
    // The slash put in front and the generic separators give the paths on disk the same form as
    // the table's keys.
    std::set<std::string> fichiers;
    for (auto const& entree : std::filesystem::recursive_directory_iterator(dossier))
        if (entree.is_regular_file())
            fichiers.insert("/" + std::filesystem::relative(entree.path(), dossier).generic_string());
    // Comparing whole sets catches both a built file missing from the table and an entry whose
    // file is gone.
    EXPECT_EQ(cles, fichiers);

    std::set<std::string> empreintes_scripts;
    for (auto const& cle : cles) {
        SCOPED_TRACE(cle);
        auto servi = lire_actif(table, cle);
        ASSERT_TRUE(servi);
        // The leading slash has to go: joining an absolute path to dossier would replace the
        // folder instead of extending it.
        auto source = tests::lire(dossier / cle.substr(1));
        // Compared inside EXPECT_TRUE so that a failure prints two sizes and not two whole files.
        EXPECT_TRUE(*servi == source) << servi->size() << " bytes served, " << source.size() << " in the built file";
        if (cle.ends_with(".js"))
            empreintes_scripts.insert(source_empreinte(*servi));
    }
    // Sets make the comparison independent of the order in which the table lists its digests.
    std::set<std::string> annoncees(table.empreintes_scripts.begin(), table.empreintes_scripts.end());
    EXPECT_EQ(annoncees, empreintes_scripts);
    // Without this floor, two empty sets would pass the comparison above.
    EXPECT_GE(empreintes_scripts.size(), 2u); // the entry script and at least the bridge modules

    auto entree = servir_actif(table, "/", "default-src 'self'; script-src 'self'");
    ASSERT_TRUE(entree && entree->csp);
    EXPECT_EQ(entree->cle, "/index.html");
    for (auto const& empreinte : empreintes_scripts)
        EXPECT_NE(entree->csp->find(empreinte), std::string::npos) << empreinte;
    EXPECT_NE(entree->contenu.find("<div id=\"racine\"></div>"), std::string::npos);
}
