#include "distant/ssh/session.h"
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

using namespace kelo;

namespace {

std::string base64(std::string const& octets)
{
    std::string s((octets.size() + 2) / 3 * 4 + 1, '\0');
    s.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(s.data()), reinterpret_cast<unsigned char const*>(octets.data()),
        static_cast<int>(octets.size())));
    return s;
}

// A key blob: the length-prefixed type then some key bytes.
std::string blob(std::string const& type, std::string const& corps)
{
    std::string b { 0, 0, 0, static_cast<char>(type.size()) };
    return b + type + corps;
}

std::string hacher(std::string const& sel, std::string const& nom)
{
    unsigned char h[20];
    unsigned int n = 0;
    HMAC(EVP_sha1(), sel.data(), static_cast<int>(sel.size()), reinterpret_cast<unsigned char const*>(nom.data()), nom.size(), h, &n);
    return "|1|" + base64(sel) + "|" + base64(std::string(reinterpret_cast<char*>(h), n));
}

}

TEST(Empreintes, FormeEtComparaison)
{
    std::string e = empreinte_de_blob("abc");
    ASSERT_EQ(e.size(), 50u);
    EXPECT_TRUE(e.starts_with("SHA256:"));
    EXPECT_EQ(e.find('='), std::string::npos);

    struct Cas { std::string attendue; bool egale; };
    Cas const table[] = {
        { e, true },
        { e + "=", true },
        { e.substr(7), true },
        { "  " + e + " \n", true },
        { "SHA256:SHA256:" + e.substr(7), true },
        { "sha256:" + e.substr(7), false },
        { "", false },
        { "SHA256:", false },
        { e.substr(0, 49), false },
    };
    for (auto const& [attendue, egale] : table) {
        SCOPED_TRACE(attendue);
        EXPECT_EQ(empreintes_egales(attendue, e), egale);
    }
    EXPECT_FALSE(empreintes_egales("", ""));
}

TEST(HotesConnus, Verdicts)
{
    std::string const ed = blob("ssh-ed25519", "AAAA-cle-du-serveur");
    std::string const autre_ed = blob("ssh-ed25519", "BBBB-une-autre-cle");
    std::string const rsa = blob("ssh-rsa", "CCCC-cle-rsa");
    std::string const sel = "0123456789abcdefghij";
    struct Cas { std::string nom; std::string texte; std::uint16_t port; VerdictCle attendu; };
    Cas const table[] = {
        { "nom nu, port 22", "hote ssh-ed25519 " + base64(ed) + "\n", 22, VerdictCle::Acceptee },
        { "nom nu, port 2222", "hote ssh-ed25519 " + base64(ed) + "\n", 2222, VerdictCle::Inconnue },
        { "crochets et port", "[hote]:2222 ssh-ed25519 " + base64(ed) + "\n", 2222, VerdictCle::Acceptee },
        { "liste de motifs", "x,hote,y ssh-ed25519 " + base64(ed), 22, VerdictCle::Acceptee },
        { "haché", hacher(sel, "[hote]:2222") + " ssh-ed25519 " + base64(ed) + "\n", 2222, VerdictCle::Acceptee },
        { "haché d'un autre nom", hacher(sel, "autre") + " ssh-ed25519 " + base64(ed) + "\n", 22, VerdictCle::Inconnue },
        { "casse", "HOTE ssh-ed25519 " + base64(ed) + "\n", 22, VerdictCle::Inconnue },
        { "commentaire", "#hote ssh-ed25519 " + base64(autre_ed) + "\n", 22, VerdictCle::Inconnue },
        { "changée l'emporte", "hote ssh-ed25519 " + base64(ed) + "\nhote ssh-ed25519 " + base64(autre_ed) + "\n", 22, VerdictCle::Changee },
        { "autre type", "hote ssh-rsa " + base64(rsa) + "\n", 22, VerdictCle::Inconnue },
        { "clé illisible", "hote ssh-ed25519 %%%%\n", 22, VerdictCle::Inconnue },
        { "deux champs", "hote ssh-ed25519\n", 22, VerdictCle::Inconnue },
        { "fichier vide", "", 22, VerdictCle::Inconnue },
    };
    for (auto const& [nom, texte, port, attendu] : table) {
        SCOPED_TRACE(nom);
        EXPECT_EQ(verdict_hotes_connus(texte, "hote", port, "ssh-ed25519", base64(ed)), attendu);
    }
}

// A "@revoked" line refuses the key it names whatever the other lines say; other markers
// ("@cert-authority") are skipped, never read as a plain line without its marker.
TEST(HotesConnus, Marqueurs)
{
    std::string const ed = base64(blob("ssh-ed25519", "AAAA-cle-du-serveur"));
    std::string const autre_ed = base64(blob("ssh-ed25519", "BBBB-une-autre-cle"));
    std::string const sel = "0123456789abcdefghij";
    std::string const en_clair = "hote ssh-ed25519 " + ed + "\n";
    struct Cas { std::string nom; std::string texte; std::uint16_t port; VerdictCle attendu; };
    Cas const table[] = {
        { "révoquée après la ligne qui l’accepte", en_clair + "@revoked hote ssh-ed25519 " + ed + "\n", 22, VerdictCle::Revoquee },
        { "révoquée avant la ligne qui l’accepte", "@revoked hote ssh-ed25519 " + ed + "\n" + en_clair, 22, VerdictCle::Revoquee },
        { "révoquée seule", "@revoked hote ssh-ed25519 " + ed + "\n", 22, VerdictCle::Revoquee },
        { "révoquée hachée", "@revoked " + hacher(sel, "[hote]:2222") + " ssh-ed25519 " + ed + "\n", 2222, VerdictCle::Revoquee },
        { "révoquée après une ligne illisible", "hote ssh-ed25519 %%%%\n@revoked hote ssh-ed25519 " + ed + "\n", 22, VerdictCle::Revoquee },
        { "révoquée après une autre clé", "hote ssh-ed25519 " + autre_ed + "\n@revoked hote ssh-ed25519 " + ed + "\n", 22, VerdictCle::Revoquee },
        { "révoquée pour tout hôte", "@revoked * ssh-ed25519 " + ed + "\n", 2222, VerdictCle::Revoquee },
        { "révoquée par motif", "@revoked h?t*,x ssh-ed25519 " + ed + "\n", 22, VerdictCle::Revoquee },
        { "révoquée en capitales", "@revoked HOTE ssh-ed25519 " + ed + "\n", 22, VerdictCle::Revoquee },
        { "révocation niée pour cet hôte", en_clair + "@revoked *,!hote ssh-ed25519 " + ed + "\n", 22, VerdictCle::Acceptee },
        { "révocation d’une autre clé", en_clair + "@revoked hote ssh-ed25519 " + autre_ed + "\n", 22, VerdictCle::Acceptee },
        { "révocation d’un autre hôte", en_clair + "@revoked autre ssh-ed25519 " + ed + "\n", 22, VerdictCle::Acceptee },
        { "révocation du port 22 seulement", "@revoked hote ssh-ed25519 " + ed + "\n", 2222, VerdictCle::Inconnue },
        { "révocation sans clé", en_clair + "@revoked hote ssh-ed25519\n", 22, VerdictCle::Acceptee },
        { "autorité de certification ignorée", "@cert-authority hote ssh-ed25519 " + autre_ed + "\n", 22, VerdictCle::Inconnue },
        { "autorité puis ligne en clair", "@cert-authority * ssh-ed25519 " + autre_ed + "\n" + en_clair, 22, VerdictCle::Acceptee },
        { "marqueur inconnu ignoré", "@autre hote ssh-ed25519 " + autre_ed + "\n" + en_clair, 22, VerdictCle::Acceptee },
        { "marqueur en commentaire", "#@revoked hote ssh-ed25519 " + ed + "\n" + en_clair, 22, VerdictCle::Acceptee },
    };
    for (auto const& [nom, texte, port, attendu] : table) {
        SCOPED_TRACE(nom);
        EXPECT_EQ(verdict_hotes_connus(texte, "hote", port, "ssh-ed25519", ed), attendu);
    }
}

TEST(Obstacles, FormeJson)
{
    EXPECT_EQ(en_json(Obstacle { .type = Obstacle::Type::EmpreinteAConfirmer, .empreinte = "SHA256:x" }).dump(),
        R"({"type":"empreinte-a-confirmer","empreinte":"SHA256:x"})");
    EXPECT_EQ(en_json(Obstacle { .type = Obstacle::Type::MotDePasse, .refuse = true }).dump(), R"({"type":"mot-de-passe","refuse":true})");
    EXPECT_EQ(en_json(Obstacle { .type = Obstacle::Type::PhraseDePasse, .cle = "/h/.ssh/id_rsa", .refusee = false }).dump(),
        R"({"type":"phrase-de-passe","cle":"/h/.ssh/id_rsa","refusee":false})");
}
