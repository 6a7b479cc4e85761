/*
 * Pins how the server settings are read from and written to serveur.json, and how a target, a
 * server identity and a device name are derived from them. Reading is all or nothing: an unusable
 * document gives the default Reglage, with no error for the caller to handle. Writing has one
 * fixed layout, compared character by character, and its output is read back to prove that both
 * directions agree. The write test also covers folder creation, and a separate one the error given
 * when the system refuses.
 */
#include "distant/serveur.h"
#include "outils/dossier_temporaire.h"
#include <gtest/gtest.h>
#include <filesystem>

using namespace kelo;
using kelo::tests::DossierTemporaire;

namespace {

// Fills each field that the ssh mode uses and leaves url empty. The reading test and the writing
// test share it, so a change here must be carried into both JSON texts.
Reglage reglage_ssh()
{
    Reglage reglage;
    reglage.mode = ModeConnexion::Ssh;
    reglage.ssh = CibleSsh { "alice", "srv.exemple", 2222 };
    reglage.port_api = 8642;
    reglage.version = "1.4.0";
    reglage.empreintes = { "SHA256:abc", "SHA256:def" };
    reglage.nom = "atelier";
    return reglage;
}

}

TEST(LireServeur, FichierAbsentOuInutilisableDonneLeLocal)
{
    struct Cas { char const* nom; char const* contenu; };
    // One bad field discards the whole document, valid parts included: with port 70000, above the
    // 65535 limit, even "mode":"ssh" is lost and the result equals Reglage {}. Mode names are
    // case-sensitive, a duplicate key is refused, and so is anything but blanks after the object.
    Cas const table[] = {
        { "vide", "" },
        { "null", "null" },
        { "tableau", "[]" },
        { "pas du JSON", "mode: ssh" },
        { "texte après l’objet", R"({"mode":"ssh"} x)" },
        { "mode en capitales", R"({"mode":"SSH"})" },
        { "mode Local", R"({"mode":"Local"})" },
        { "mode nul", R"({"mode":null})" },
        { "empreintes nulles", R"({"mode":"ssh","empreintes":null})" },
        { "empreinte non texte", R"({"mode":"ssh","empreintes":[1]})" },
        { "port hors limites", R"({"mode":"ssh","ssh":{"utilisateur":"a","hote":"h","port":70000}})" },
        { "port négatif", R"({"mode":"ssh","ssh":{"utilisateur":"a","hote":"h","port":-1}})" },
        { "port décimal", R"({"mode":"ssh","ssh":{"utilisateur":"a","hote":"h","port":22.5}})" },
        { "ssh sans port", R"({"mode":"ssh","ssh":{"utilisateur":"a","hote":"h"}})" },
        { "ssh non objet", R"({"mode":"ssh","ssh":"a@h"})" },
        { "port_api texte", R"({"mode":"ssh","port_api":"8642"})" },
        { "url nombre", R"({"mode":"direct","url":3})" },
        { "clé en double", R"({"mode":"ssh","mode":"direct"})" },
        { "pas en UTF-8", "{\"mode\":\"direct\",\"nom\":\"\xff\"}" },
        { "marque d’ordre", "\xEF\xBB\xBF{\"mode\":\"ssh\"}" },
    };
    for (auto const& [nom, contenu] : table) {
        SCOPED_TRACE(nom);
        DossierTemporaire dossier;
        tests::ecrire(dossier / "serveur.json", contenu);
        EXPECT_EQ(lire_serveur(dossier.chemin()), Reglage {});
    }
    // A fresh folder, with no serveur.json in it at all.
    DossierTemporaire dossier;
    EXPECT_EQ(lire_serveur(dossier.chemin()), Reglage {});
}

TEST(LireServeur, LitChaqueChampEtIgnoreLesClesInconnues)
{
    DossierTemporaire dossier;
    // Unknown keys are skipped at the top level and inside "ssh" alike, blanks may surround the
    // object, and a null url reads as absent.
    tests::ecrire(dossier / "serveur.json",
        " \n{\"commentaire\": {\"x\": [1, 2]}, \"mode\": \"ssh\", "
        "\"ssh\": {\"utilisateur\": \"alice\", \"hote\": \"srv.exemple\", \"port\": 2222, \"autre\": 1}, "
        "\"port_api\": 8642, \"url\": null, \"version\": \"1.4.0\", "
        "\"empreintes\": [\"SHA256:abc\", \"SHA256:def\"], \"nom\": \"atelier\"}\r\n\t");
    EXPECT_EQ(lire_serveur(dossier.chemin()), reglage_ssh());
}

TEST(LireServeur, ModeSeulSansCible)
{
    DossierTemporaire dossier;
    tests::ecrire(dossier / "serveur.json", R"({"mode":"ssh"})");
    auto reglage = lire_serveur(dossier.chemin());
    EXPECT_EQ(reglage.mode, ModeConnexion::Ssh);
    // The ssh mode is accepted without a target, so code that sees this mode must still check ssh
    // before using it.
    EXPECT_FALSE(reglage.ssh);
    EXPECT_EQ(identite_serveur(reglage), std::nullopt);
}

TEST(EcrireServeur, LeReglageParDefautTientEnNeufLignes)
{
    // Absent values are written as null rather than left out, and the empty list stays on one
    // line.
    EXPECT_EQ(texte_serveur(Reglage {}),
        "{\n"
        "  \"mode\": \"local\",\n"
        "  \"ssh\": null,\n"
        "  \"port_api\": null,\n"
        "  \"url\": null,\n"
        "  \"version\": null,\n"
        "  \"empreintes\": [],\n"
        "  \"nom\": null\n"
        "}\n");
}

TEST(EcrireServeur, CibleEtEmpreintesIndenteesEtRelues)
{
    auto reglage = reglage_ssh();
    EXPECT_EQ(texte_serveur(reglage),
        "{\n"
        "  \"mode\": \"ssh\",\n"
        "  \"ssh\": {\n"
        "    \"utilisateur\": \"alice\",\n"
        "    \"hote\": \"srv.exemple\",\n"
        "    \"port\": 2222\n"
        "  },\n"
        "  \"port_api\": 8642,\n"
        "  \"url\": null,\n"
        "  \"version\": \"1.4.0\",\n"
        "  \"empreintes\": [\n"
        "    \"SHA256:abc\",\n"
        "    \"SHA256:def\"\n"
        "  ],\n"
        "  \"nom\": \"atelier\"\n"
        "}\n");

    DossierTemporaire dossier;
    // Neither "a" nor "b" exists yet: ecrire_serveur has to create both levels.
    auto donnees = dossier / "a" / "b";
    ASSERT_TRUE(ecrire_serveur(donnees, reglage));
    EXPECT_EQ(lire_serveur(donnees), reglage);
    // No temporary file may remain next to the final one after a successful write.
    EXPECT_FALSE(std::filesystem::exists(donnees / "serveur.json.tmp"));
}

TEST(EcrireServeur, EchecDuSystemeRendu)
{
    DossierTemporaire dossier;
    tests::ecrire(dossier / "fichier", "x");
    // A file where the folder should be.
    auto resultat = ecrire_serveur(dossier / "fichier" / "donnees", Reglage {});
    ASSERT_FALSE(resultat);
    EXPECT_NE(resultat.error().message().find("os error"), std::string::npos) << resultat.error().message();
}

TEST(AfficherCible, PortEtCrochets)
{
    struct Cas { CibleSsh cible; char const* attendu; };
    // Port 22 is implied and dropped; another value is shown, even 0. A host containing colons
    // needs its brackets, or "fe80::1:2200" could not be split back into host and port.
    Cas const table[] = {
        { { "alice", "srv", 22 }, "alice@srv" },
        { { "alice", "srv", 2222 }, "alice@srv:2222" },
        { { "bob", "fe80::1", 22 }, "bob@[fe80::1]" },
        { { "bob", "fe80::1", 2200 }, "bob@[fe80::1]:2200" },
        { { "root", "10.0.0.2", 0 }, "root@10.0.0.2:0" },
    };
    for (auto const& [cible, attendu] : table) {
        SCOPED_TRACE(attendu);
        EXPECT_EQ(afficher_cible(cible), attendu);
    }
}

TEST(IdentiteServeur, SelonLeMode)
{
    Reglage local;
    local.ssh = CibleSsh { "a", "h", 22 };
    local.url = "https://kelo.exemple";
    // Both copies inherit the ssh target and the url, so the mode alone explains the different
    // identities below.
    Reglage ssh = local;
    ssh.mode = ModeConnexion::Ssh;
    Reglage direct = local;
    direct.mode = ModeConnexion::Direct;
    Reglage direct_sans_url;
    direct_sans_url.mode = ModeConnexion::Direct;

    EXPECT_EQ(identite_serveur(local), std::nullopt);
    EXPECT_EQ(identite_serveur(ssh), "a@h");
    EXPECT_EQ(identite_serveur(direct), "https://kelo.exemple");
    EXPECT_EQ(identite_serveur(direct_sans_url), std::nullopt);
}

TEST(NomAppareil, SuitLaRegle)
{
    struct Cas { std::string nom_ordinateur; std::string attendu; };
    // Letters are lowered, and a character outside the accepted set becomes one dash, counted per
    // character and not per byte: "Été à Noël" gives "-t----no-l". The name is cut at 48
    // characters, so 47 "a" followed by "éé" keep a single dash. An empty name, or bytes that are
    // not UTF-8, fall back to "poste".
    Cas const table[] = {
        { "PC-SALON", "desktop:pc-salon" },
        { "BUREAU_2", "desktop:bureau-2" },
        { "", "desktop:poste" },
        { "poste.local", "desktop:poste.local" },
        { "Été à Noël", "desktop:-t----no-l" },
        { "ÉÈ", "desktop:--" },
        { "\xff\xfe", "desktop:poste" },
        { std::string(60, 'A'), "desktop:" + std::string(48, 'a') },
        { std::string(47, 'a') + "éé", "desktop:" + std::string(47, 'a') + "-" },
    };
    for (auto const& [nom_ordinateur, attendu] : table) {
        SCOPED_TRACE(nom_ordinateur);
        EXPECT_EQ(nom_appareil(nom_ordinateur), attendu);
    }
}

TEST(NomAppareil, LitLeNomDeLOrdinateur)
{
    // With no argument, nom_appareil takes the name from the environment, then applies the same
    // rule: the space becomes a dash.
    tests::VariableTemporaire variable("COMPUTERNAME", "Mon PC");
    EXPECT_EQ(nom_appareil(), "desktop:mon-pc");
}
