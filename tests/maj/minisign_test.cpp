/*
 * Holds verifier_minisign against the minisign tool itself. The tool makes a key pair and signs
 * one content; the signature file is cut into its four lines, which are recombined into many
 * variants. Each variant goes both to verifier_minisign and to `minisign -V`: the first table
 * holds forms on which the two must agree, the second forms that the tool takes and
 * verifier_minisign must refuse. Verification by the tool reads the content last signed, so signer
 * has to run before accepte. Without a usable key pair the test is skipped.
 */
#include "maj/minisign.h"
#include "commun/base64.h"
#include "outils/dossier_temporaire.h"
#include <array>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sodium.h>

using namespace kelo;
using kelo::tests::DossierTemporaire;

namespace {

// A key pair made by the minisign tool without a password. Its secret key also signs trusted
// comments that the tool will not write, and the tool itself says which files it takes.
class Outil {
public:
    Outil()
    {
        // sodium_init gives 1 when the library is already initialised, which is no failure, hence
        // the test for a negative value.
        if (sodium_init() < 0 || !lancer("minisign -G -W -f -p " + chemin("k.pub") + " -s " + chemin("k.key")))
            return;
        std::string secrete = kelo::tests::lire(m_dossier / "k.key");
        // The first line of the key file is a comment; the Base64 lies between the first and the
        // second newline, both left out of the substring.
        auto debut = secrete.find('\n');
        auto octets = decoder_base64(secrete.substr(debut + 1, secrete.find('\n', debut + 1) - debut - 1));
        // Algorithms, salt and limits (54 bytes), then the key id and the 64-byte secret key.
        if (!octets || octets->size() != 158 || octets->compare(2, 2, std::string(2, '\0')) != 0)
            return;
        // Offset 62 is the 54 bytes of header plus the 8 of the key id, and 32 bytes follow the
        // key: 62 + 64 + 32 = 158. The two bytes at offset 2, checked to be zero, mark a key
        // stored without encryption; otherwise the bytes copied here could not sign anything.
        std::memcpy(m_secrete.data(), octets->data() + 62, 64);
        // Filled last: an early return above leaves it empty, and that is what pret() reports.
        m_publique = kelo::tests::lire(m_dossier / "k.pub");
    }

    bool pret() const { return !m_publique.empty(); }
    std::string publique() const { return m_publique; }

    // Replaces the file `paquet`, which accepte later verifies against. An empty result means that
    // the tool failed.
    std::string signer(std::string const& contenu)
    {
        kelo::tests::ecrire(m_dossier / "paquet", contenu);
        if (!lancer("minisign -S -W -s " + chemin("k.key") + " -m " + chemin("paquet") + " -x " + chemin("s.minisig") + " -t essai"))
            return {};
        return kelo::tests::lire(m_dossier / "s.minisig");
    }

    // The global signature line over the signature of `ligne_signature` and `commentaire`.
    std::string globale(std::string const& ligne_signature, std::string const& commentaire) const
    {
        // The line decodes to 74 bytes: 2 of algorithm, 8 of key id, then the 64 signature bytes
        // taken from offset 10. The result is used without a test, so the caller must pass a
        // well-formed signature line.
        auto signature = decoder_base64(ligne_signature);
        std::string message = signature->substr(10, 64) + commentaire;
        std::string sortie(crypto_sign_BYTES, '\0');
        // No length is asked for, since a detached signature has the fixed size crypto_sign_BYTES
        // already given to `sortie`.
        crypto_sign_detached(reinterpret_cast<unsigned char*>(sortie.data()), nullptr,
            reinterpret_cast<unsigned char const*>(message.data()), message.size(), m_secrete.data());
        return encoder_base64(sortie);
    }

    // Whether `minisign -V` takes the signature file for the content last signed.
    bool accepte(std::string const& fichier)
    {
        // Written beside s.minisig rather than over it. The answer is the exit status of the tool
        // alone.
        kelo::tests::ecrire(m_dossier / "v.minisig", fichier);
        return lancer("minisign -V -q -p " + chemin("k.pub") + " -m " + chemin("paquet") + " -x " + chemin("v.minisig"));
    }

private:
    std::string chemin(char const* nom) const { return (m_dossier / nom).string(); }
    // A missing tool makes the shell return a non-zero status, so it is handled like a command
    // that failed, and the test ends up skipped.
    static bool lancer(std::string const& commande) { return std::system((commande + " >/dev/null 2>&1").c_str()) == 0; }

    DossierTemporaire m_dossier;
    std::string m_publique;
    std::array<unsigned char, 64> m_secrete {};
};

// Lines come back without their '\n'. The text needs at least four of them, as a file written by
// the tool has.
std::array<std::string, 4> quatre_lignes(std::string const& fichier)
{
    std::array<std::string, 4> lignes;
    std::size_t debut = 0;
    for (auto& ligne : lignes) {
        auto fin = fichier.find('\n', debut);
        ligne = fichier.substr(debut, fin - debut);
        debut = fin + 1;
    }
    return lignes;
}

// `fin` follows the last line too: { "a", "b" } with "\r\n" gives "a\r\nb\r\n". A file without a
// final newline therefore has to be put together by hand.
std::string joindre(std::initializer_list<std::string> lignes, std::string const& fin = "\n")
{
    std::string texte;
    for (auto const& ligne : lignes)
        texte += ligne + fin;
    return texte;
}

}

TEST(Minisign, LeFichierLuCommeLOutilLeLit)
{
    Outil outil;
    if (!outil.pret())
        GTEST_SKIP() << "minisign missing";
    std::string const contenu = "un programme\n";
    std::string const original = outil.signer(contenu);
    ASSERT_FALSE(original.empty());
    // The reader expects the whole .pub file, comment line included, wrapped once more in Base64.
    auto cle = lire_cle_publique_minisign(encoder_base64(outil.publique()));
    ASSERT_TRUE(cle) << cle.error().message();
    auto const lignes = quatre_lignes(original);
    // The four names follow the order of the file: untrusted comment, signature, trusted comment,
    // global signature.
    std::string const& u = lignes[0];
    std::string const& s = lignes[1];
    std::string const& t = lignes[2];
    std::string const& g = lignes[3];
    // 74 bytes encode to 100 characters ending in one '=', and 64 bytes to 88 ending in two. The
    // cut at 99 and the calls of bits_de_fin below rely on this padding.
    ASSERT_EQ(s.size(), 100u);
    ASSERT_EQ(g.size(), 88u);
    std::string const libre = "untrusted comment: ";
    std::string const signe = "trusted comment: ";
    // A trusted comment of its own, with its global signature.
    auto commente = [&](std::string const& commentaire, std::string const& fin = "\n") {
        // The signature covers the comment without its prefix or line ending, so a refusal comes
        // from the length or the bytes of the comment, not from a global signature that no longer
        // fits.
        return joindre({ u, s, signe + commentaire, outil.globale(s, commentaire) }, fin);
    };

    struct Cas {
        std::string nom;
        std::string fichier;
        bool accepte;
    };
    // Sizes for the untrusted comment count the 19-byte prefix (19 + 1003 = 1022); those for the
    // trusted one do not count its 17 bytes (8173 + 17 = 8190). A carriage return uses up one byte
    // of the limit, so 1021 and 8172 are the longest with CRLF. Strings holding a NUL are built
    // with an explicit length, because a bare literal would end at it.
    Cas const table[] = {
        { "tel que signé", original, true },
        { "fins de ligne CRLF", joindre({ u, s, t, g }, "\r\n"), true },
        { "CRLF sur la seule signature", joindre({ u, s + "\r", t, g }), true },
        { "sans fin de ligne finale", u + "\n" + s + "\n" + t + "\n" + g, true },
        { "lignes après la quatrième", original + std::string("autre chose\n\0\n", 14), true },
        { "commentaire libre vide", joindre({ libre, s, t, g }), true },
        { "commentaire libre de 1022 octets", joindre({ libre + std::string(1003, 'u'), s, t, g }), true },
        { "commentaire libre de 1021 octets et CRLF", joindre({ libre + std::string(1002, 'u'), s, t, g }, "\r\n"), true },
        { "commentaire signé vide", commente(""), true },
        { "commentaire signé de 8173 octets", commente(std::string(8173, 'x')), true },
        { "commentaire signé de 8172 octets et CRLF", commente(std::string(8172, 'x'), "\r\n"), true },
        { "commentaire signé avec tabulation et octets non UTF-8", commente("a\tb\xFF"), true },

        { "deux-points sans espace", joindre({ "untrusted comment:" + u.substr(libre.size()), s, t, g }), false },
        { "préfixe seul sans espace", joindre({ "untrusted comment:", s, t, g }), false },
        { "majuscule au commentaire libre", joindre({ "U" + u.substr(1), s, t, g }), false },
        { "espace avant le commentaire libre", joindre({ " " + u, s, t, g }), false },
        { "ligne vide en tête", "\n" + original, false },
        { "marque d’ordre en tête", "\xEF\xBB\xBF" + original, false },
        { "espace avant la signature", joindre({ u, " " + s, t, g }), false },
        { "espace après la signature", joindre({ u, s + " ", t, g }), false },
        { "tabulation avant la signature", joindre({ u, "\t" + s, t, g }), false },
        { "tabulation après la signature", joindre({ u, s + "\t", t, g }), false },
        { "espace avant la signature globale", joindre({ u, s, t, " " + g }), false },
        { "espace après la signature globale", joindre({ u, s, t, g + " " }), false },
        { "tabulation après la signature globale", joindre({ u, s, t, g + "\t" }), false },
        { "signature sans remplissage", joindre({ u, s.substr(0, 99), t, g }), false },
        { "signature coupée en deux lignes", joindre({ u, s.substr(0, 50), s.substr(50), t, g }), false },
        { "deux-points sans espace au commentaire signé", joindre({ u, s, "trusted comment:" + t.substr(signe.size()), g }), false },
        { "espace avant le commentaire signé", joindre({ u, s, " " + t, g }), false },
        { "commentaire signé changé", joindre({ u, s, t + " ", g }), false },
        { "ligne vide avant la signature globale", joindre({ u, s, t, "", g }), false },
        { "signature globale vide", joindre({ u, s, t, "" }), false },
        { "trois lignes", joindre({ u, s, t }), false },
        { "fins de ligne CR seules", joindre({ u, s, t, g }, "\r"), false },
        { "fins de ligne LF CR", joindre({ u, s, t, g }, "\n\r"), false },
        { "commentaire libre de 1023 octets", joindre({ libre + std::string(1004, 'u'), s, t, g }), false },
        { "commentaire libre de 1022 octets et CRLF", joindre({ libre + std::string(1003, 'u'), s, t, g }, "\r\n"), false },
        { "commentaire signé de 8174 octets", commente(std::string(8174, 'x')), false },
        { "commentaire signé de 8173 octets et CRLF", commente(std::string(8173, 'x'), "\r\n"), false },
        { "NUL dans le commentaire libre", joindre({ u + std::string(1, '\0') + "x", s, t, g }), false },
        { "NUL dans la signature", joindre({ u, s + std::string(1, '\0') + "xyz", t, g }), false },
        { "NUL dans le commentaire signé", commente(std::string("ab\0cd", 5)), false },
        { "CR dans la signature", joindre({ u, s + "\rxyz", t, g }), false },
    };
    for (auto const& [nom, fichier, accepte] : table) {
        SCOPED_TRACE(nom);
        auto verdict = verifier_minisign(*cle, fichier, contenu);
        EXPECT_EQ(verdict.has_value(), accepte) << (verdict ? "" : verdict.error().message());
        // The same expectation is put to the tool, so a wrong entry in the table fails here
        // instead of passing as a rule of minisign.
        EXPECT_EQ(outil.accepte(fichier), accepte);
    }

    // Forms that no signer writes and that the tool takes by reading a line only up to a
    // carriage return or a NUL inside it, or by decoding Base64 leniently: refused here.
    // The last character before the padding, with the lowest of its bits, which no byte uses, set.
    auto bits_de_fin = [](std::string ligne, std::size_t remplissage) {
        std::string_view const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        char& c = ligne[ligne.size() - 1 - remplissage];
        // Flips the lowest bit of the index, 'A' (0) becoming 'B' (1). That bit is zero in a
        // canonical encoding, so the flip sets it and the decoded bytes stay the same.
        c = alphabet[alphabet.find(c) ^ 1];
        return ligne;
    };
    struct Ecart {
        std::string nom;
        std::string fichier;
    };
    Ecart const ecarts[] = {
        { "CR dans le commentaire signé, signé jusqu’à lui", joindre({ u, s, t + "\rx", g }) },
        { "CR dans le commentaire libre", joindre({ u + "\rx", s, t, g }) },
        { "CR puis texte après la signature globale", joindre({ u, s, t, g + "\rxyz" }) },
        { "NUL puis texte après la signature globale", joindre({ u, s, t, g + std::string(1, '\0') + "xyz" }) },
        { "bits de fin de la signature non nuls", joindre({ u, bits_de_fin(s, 1), t, g }) },
        { "bits de fin de la signature globale non nuls", joindre({ u, s, t, bits_de_fin(g, 2) }) },
    };
    for (auto const& [nom, fichier] : ecarts) {
        SCOPED_TRACE(nom);
        EXPECT_FALSE(verifier_minisign(*cle, fichier, contenu));
        // Checking the tool as well keeps the list honest: an entry that it refuses is no longer a
        // difference and fails.
        EXPECT_TRUE(outil.accepte(fichier));
    }
}
