#include "application/journal.h"
#include "etat/etat.h"
#include "outils/dossier_temporaire.h"
#include <gtest/gtest.h>
#include <set>
#include <thread>

using namespace kelo;
using kelo::tests::DossierTemporaire;

TEST(Journal, AjouteEnOrdreDeCles)
{
    DossierTemporaire dossier;
    Etat etat(Chemins { .donnees_app = dossier / "app" });
    ASSERT_TRUE(ajouter_journal(etat, json::parse(R"({"t":1,"type":"x","titre":"é"})")));
    ASSERT_TRUE(ajouter_journal(etat, json("texte")));
    ASSERT_TRUE(ajouter_journal(etat, json(42)));
    EXPECT_EQ(kelo::tests::lire(dossier / "app" / "journal.jsonl"), "{\"t\":1,\"titre\":\"é\",\"type\":\"x\"}\n\"texte\"\n42\n");
    auto lu = lire_journal(etat, 1500);
    ASSERT_TRUE(lu);
    EXPECT_EQ(lu->dump(), R"([{"t":1,"titre":"é","type":"x"},"texte",42])");
}

TEST(Journal, LectureEtLimites)
{
    struct Cas {
        char const* nom;
        std::string contenu;
        std::uint64_t limite;
        std::string attendu;
    };
    std::string six_mille;
    for (int i = 0; i < 6000; ++i)
        six_mille += std::to_string(i) + "\n";
    Cas const table[] = {
        { "pas de fichier", "", 10, "[]" },
        { "limite zero", "1\n2\n", 0, "[]" },
        { "blancs non comptes", "1\n\n   \n2\n\t\n", 2, "[1,2]" },
        { "ligne cassee comptee mais absente", "1\n{cass\n3\n", 2, "[3]" },
        { "crlf", "1\r\n2\r\n", 5, "[1,2]" },
        { "sans fin de ligne", "1\n2", 5, "[1,2]" },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.nom);
        DossierTemporaire dossier;
        if (!cas.contenu.empty())
            kelo::tests::ecrire(dossier / "journal.jsonl", cas.contenu);
        EXPECT_EQ(lire_entrees_journal(dossier.chemin(), cas.limite).dump(), cas.attendu);
    }
    DossierTemporaire gros;
    kelo::tests::ecrire(gros / "journal.jsonl", six_mille);
    json entrees = lire_entrees_journal(gros.chemin(), 20000);
    ASSERT_EQ(entrees.size(), 5000u);
    EXPECT_EQ(entrees.front(), 1000);
    EXPECT_EQ(entrees.back(), 5999);
}

TEST(Journal, CoupeAuDelaDeQuatreMillionsOctets)
{
    // Fill so that one more 10-byte line ("123456789\n" as a JSON number) lands exactly on the limit.
    for (std::uintmax_t taille_finale : { taille_max_journal, taille_max_journal + 1 }) {
        SCOPED_TRACE(taille_finale);
        DossierTemporaire dossier;
        std::uintmax_t avant = taille_finale - 10;
        std::string contenu;
        std::size_t lignes = 0;
        // Lines of "\"xx…\"\r\n" (CRLF, rewritten with LF by the cut), then padding to the size.
        while (contenu.size() + 100 < avant) {
            contenu += "\"" + std::string(96, 'a') + "\"\r\n";
            ++lignes;
        }
        contenu += std::string(avant - contenu.size() - 1, ' ') + "\n";
        ++lignes;
        ASSERT_EQ(contenu.size(), avant);
        kelo::tests::ecrire(dossier / "journal.jsonl", contenu);
        ASSERT_TRUE(ajouter_au_journal(dossier.chemin(), json(123456789)));
        std::string apres = kelo::tests::lire(dossier / "journal.jsonl");
        if (taille_finale <= taille_max_journal) {
            EXPECT_EQ(apres.size(), taille_finale);
        } else {
            std::size_t nombre = 0;
            for (char c : apres)
                nombre += c == '\n';
            EXPECT_EQ(nombre, lignes_gardees_journal);
            EXPECT_EQ(apres.find('\r'), std::string::npos);
            EXPECT_TRUE(apres.ends_with("\n123456789\n"));
        }
    }
}

TEST(Journal, AjoutsParallelesSansPerteAvecCoupe)
{
    DossierTemporaire dossier;
    // Start just under the limit so cuts happen while others append.
    std::string base;
    while (base.size() < taille_max_journal - 2000)
        base += "\"" + std::string(200, 'b') + "\"\n";
    kelo::tests::ecrire(dossier / "journal.jsonl", base);
    std::vector<std::thread> fils;
    for (int i = 0; i < 8; ++i)
        fils.emplace_back([&dossier, i] {
            for (int k = 0; k < 40; ++k)
                ASSERT_TRUE(ajouter_au_journal(dossier.chemin(), json { { "fil", i }, { "k", k } }));
        });
    for (auto& f : fils)
        f.join();
    json entrees = lire_entrees_journal(dossier.chemin(), 5000);
    std::set<std::pair<int, int>> vus;
    for (auto const& e : entrees)
        if (e.is_object())
            vus.insert({ e["fil"].get<int>(), e["k"].get<int>() });
    EXPECT_EQ(vus.size(), 8u * 40u);
}
