#include "etat/etat.h"
#include "application/reglages.h"
#include "outils/dossier_temporaire.h"
#include <gtest/gtest.h>
#include <thread>

using namespace kelo;
using kelo::tests::DossierTemporaire;

namespace {

std::string const texte_defauts = "{\n"
                                  "  \"theme\": \"systeme\",\n"
                                  "  \"reduireAnimations\": false,\n"
                                  "  \"garderActif\": false,\n"
                                  "  \"notifications\": true,\n"
                                  "  \"parcoursTermine\": false,\n"
                                  "  \"voixSource\": \"kelo\",\n"
                                  "  \"voixVitesse\": 1.0,\n"
                                  "  \"voixAuto\": false,\n"
                                  "  \"majAuto\": true\n"
                                  "}";

}

TEST(Reglages, LectureDuFichier)
{
    struct Cas {
        char const* nom;
        std::optional<std::string> contenu;
        bool garder_actif;
        char const* theme;
        float vitesse;
    };
    Cas const table[] = {
        { "absent", std::nullopt, false, "systeme", 1.0f },
        { "une seule cle", R"({"garderActif":true})", true, "systeme", 1.0f },
        { "entier pour la vitesse", R"({"voixVitesse":1,"theme":"bleu"})", false, "bleu", 1.0f },
        { "cle inconnue ignoree", R"({"garderActif":true,"autre":[1,2]})", true, "systeme", 1.0f },
        { "tableau partiel", R"(["sombre",true,true])", true, "sombre", 1.0f },
        { "vitesse nulle", R"({"garderActif":true,"voixVitesse":null})", false, "systeme", 1.0f },
        { "caractere apres", R"({"garderActif":true}x)", false, "systeme", 1.0f },
        { "marque d'ordre", "\xEF\xBB\xBF{\"garderActif\":true}", false, "systeme", 1.0f },
        { "cle en double", R"({"garderActif":true,"garderActif":true})", false, "systeme", 1.0f },
        { "mauvais type", R"({"garderActif":"oui"})", false, "systeme", 1.0f },
        { "tableau trop long", R"(["a",false,false,false,false,"k",1,false,true,1])", false, "systeme", 1.0f },
        { "hors des flottants", R"({"garderActif":true,"voixVitesse":1e40})", false, "systeme", 1.0f },
        { "pas du json", "garderActif = true", false, "systeme", 1.0f },
        { "caractere nul puis autre texte", std::string("{\"garderActif\":true}\0{\"x\":1}", 28), false, "systeme", 1.0f },
        { "caractere nul a la fin", std::string("{\"garderActif\":true}\0", 21), false, "systeme", 1.0f },
        { "utf-8 invalide", "{\"theme\":\"\xFF\"}", false, "systeme", 1.0f },
        { "blancs autour", " \r\n{\"voixVitesse\":1.6}\n\t", false, "systeme", 1.6f },
        // Nesting past the bound reads as an invalid file, even in a key that is ignored.
        { "imbrication au plus 512", R"({"garderActif":true,"autre":)" + std::string(511, '[') + std::string(511, ']') + "}", true, "systeme", 1.0f },
        { "imbrication de 513", R"({"garderActif":true,"autre":)" + std::string(512, '[') + std::string(512, ']') + "}", false, "systeme", 1.0f },
        { "imbrication de 20000", R"({"garderActif":true,"autre":)" + std::string(20000, '[') + std::string(20000, ']') + "}", false, "systeme", 1.0f },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.nom);
        DossierTemporaire dossier;
        if (cas.contenu)
            kelo::tests::ecrire(dossier / "reglages.json", *cas.contenu);
        Reglages r = charger_reglages(dossier.chemin());
        EXPECT_EQ(r.garderActif, cas.garder_actif);
        EXPECT_EQ(r.theme, cas.theme);
        EXPECT_EQ(r.voixVitesse, cas.vitesse);
    }
}

TEST(Reglages, EcritLeFichierExact)
{
    DossierTemporaire dossier;
    Etat etat(Chemins { .donnees_app = dossier / "donnees" / "app" });
    ASSERT_TRUE(ecrire_reglages(etat, Reglages {}));
    EXPECT_EQ(kelo::tests::lire(dossier / "donnees" / "app" / "reglages.json"), texte_defauts);

    auto decode = decoder_reglages(json::parse(R"({"theme":"bleu","voixVitesse":1.1,"inconnue":3})"));
    ASSERT_TRUE(decode);
    ASSERT_TRUE(ecrire_reglages(etat, *decode));
    std::string texte = kelo::tests::lire(dossier / "donnees" / "app" / "reglages.json");
    EXPECT_NE(texte.find("\"theme\": \"bleu\",\n"), std::string::npos);
    EXPECT_NE(texte.find("\"voixVitesse\": 1.1,\n"), std::string::npos);
    EXPECT_EQ(texte.find("inconnue"), std::string::npos);
    EXPECT_EQ(lire_reglages(etat)->dump(), reglages_en_json(*decode).dump());
}

TEST(Reglages, DecodageDeLArgument)
{
    struct Cas {
        char const* json_texte;
        bool accepte;
    };
    Cas const table[] = {
        { R"({})", true },
        { R"({"theme":"x","voixVitesse":0.7})", true },
        { R"({"theme":null})", false },
        { R"({"voixAuto":1})", false },
        { R"("texte")", false },
        { R"([])", true },
        { R"(["a",1])", false },
    };
    for (auto const& [json_texte, accepte] : table) {
        SCOPED_TRACE(json_texte);
        EXPECT_EQ(decoder_reglages(json::parse(json_texte)).has_value(), accepte);
    }
}

TEST(Reglages, EcrituresParalleles)
{
    DossierTemporaire dossier;
    Etat etat(Chemins { .donnees_app = dossier.chemin() });
    std::vector<std::thread> fils;
    for (int i = 0; i < 8; ++i)
        fils.emplace_back([&etat, i] {
            for (int k = 0; k < 50; ++k) {
                Reglages r;
                r.theme = std::string(static_cast<std::size_t>(1 + (i * 37 + k) % 300), 'a' + static_cast<char>(i));
                ASSERT_TRUE(ecrire_reglages(etat, r));
            }
        });
    for (auto& f : fils)
        f.join();
    auto valeur = analyser_json_strict(kelo::tests::lire(dossier / "reglages.json"));
    ASSERT_TRUE(valeur);
    EXPECT_NE(charger_reglages(dossier.chemin()).theme, "systeme");
}
