/*
 * Checks how a server's key is judged against an OpenSSH known_hosts file, and also how
 * fingerprints are compared and how obstacles are written as JSON. Small helpers build key blobs
 * and plain or hashed host names. Tables then pair a file's text with the verdict expected for the
 * host "hote". The rows go to verdict_hotes_connus, which takes the text, or to
 * verdict_fichier_hotes_connus, which takes a path and can return an error instead of a verdict.
 * Two tests also run ssh-keygen on the same file, so they need that program. Tests that need files
 * each make their own temporary folder.
 */
#include "distant/ssh/session.h"
#include "outils/dossier_temporaire.h"
#include "sshd_factice/sshd.h"
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

using namespace kelo;
using namespace kelo::tests;

namespace {

// Gives one unbroken line of base64, as a known_hosts field needs, since EVP_EncodeBlock adds no
// line breaks.
std::string base64(std::string const& octets)
{
    // Four characters for each group of three bytes begun, plus one for the NUL that
    // EVP_EncodeBlock writes at the end. Its return value leaves that NUL out, so the resize drops
    // it: 20 bytes need 22 / 3 * 4 + 1 = 29 places and end as 28 characters.
    std::string s((octets.size() + 2) / 3 * 4 + 1, '\0');
    s.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(s.data()), reinterpret_cast<unsigned char const*>(octets.data()),
        static_cast<int>(octets.size())));
    return s;
}

// A key blob: the length-prefixed type then some key bytes.
std::string blob(std::string const& type, std::string const& corps)
{
    // The length is a four-byte big-endian number of which only the last byte is filled, so a type
    // must stay under 256 characters. "ssh-ed25519" gives 0, 0, 0, 11.
    std::string b { 0, 0, 0, static_cast<char>(type.size()) };
    return b + type + corps;
}

// Builds the hashed form of a host name, "|1|salt|digest", where the digest is an HMAC-SHA1 of the
// name keyed with the salt. The name must be exactly the one looked up, brackets and port
// included: hashing "hote" would not match a search for "[hote]:2222".
std::string hacher(std::string const& sel, std::string const& nom)
{
    // A SHA-1 digest is 20 bytes long; HMAC writes the length it used into n.
    unsigned char h[20];
    unsigned int n = 0;
    HMAC(EVP_sha1(), sel.data(), static_cast<int>(sel.size()), reinterpret_cast<unsigned char const*>(nom.data()), nom.size(), h, &n);
    return "|1|" + base64(sel) + "|" + base64(std::string(reinterpret_cast<char*>(h), n));
}

// How OpenSSH reads the file for `nom` (ssh-keygen -F, which matches patterns and markers
// without reading the keys): a revocation, a certificate authority, a plain entry, or nothing.
enum class LectureOpenSsh { Revocation, Autorite, Entree, Rien };

LectureOpenSsh lecture_openssh(std::filesystem::path const& fichier, std::string const& nom)
{
    // Declared outside the try block because the searches below need the output once the command
    // has succeeded.
    std::string sortie;
    try {
        sortie = executer({ "ssh-keygen", "-F", nom, "-f", fichier.string() });
    } catch (std::runtime_error const&) {
        return LectureOpenSsh::Rien; // nothing found ends it with status 1
    }
    // The order of the searches matters: a file may hold both a plain entry and a marked one for
    // the same host, and ssh-keygen then prints a "# Host hote found: line N" heading for each.
    // The marked line has to win, so the plain heading is looked for last, and a revocation comes
    // before an authority.
    if (sortie.find(" REVOKED\n") != std::string::npos)
        return LectureOpenSsh::Revocation;
    if (sortie.find(" CA\n") != std::string::npos)
        return LectureOpenSsh::Autorite;
    return sortie.find("# Host " + nom + " found: line ") != std::string::npos ? LectureOpenSsh::Entree : LectureOpenSsh::Rien;
}

// The number 2 is part of the expected text, so in LignesTropLongues the rows that expect a
// refusal put the short accepting line first and the overlong one second.
std::string const refus_ligne = "La ligne 2 de votre fichier known_hosts dépasse 1 Mio : faute de pouvoir la lire en entier, "
                                "la clé du serveur hote pourrait y être révoquée. Par sécurité, Kelo Desktop refuse de s’y "
                                "connecter.";

}

TEST(Empreintes, FormeEtComparaison)
{
    std::string e = empreinte_de_blob("abc");
    // "SHA256:" takes 7 characters, and the 32-byte digest takes 43 in base64 once its single "="
    // is dropped, which makes 50. This is an ASSERT because the table below cuts the string at
    // positions 7 and 49.
    ASSERT_EQ(e.size(), 50u);
    EXPECT_TRUE(e.starts_with("SHA256:"));
    EXPECT_EQ(e.find('='), std::string::npos);

    struct Cas { std::string attendue; bool egale; };
    // Padding, surrounding blanks and a missing or repeated prefix are forgiven in the expected
    // fingerprint. A prefix in lower case, a prefix alone and a digest one character short are
    // not.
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
    // Two empty strings are equal as text but must not count as a match, or a missing fingerprint
    // would confirm another missing one.
    EXPECT_FALSE(empreintes_egales("", ""));
}

TEST(HotesConnus, Verdicts)
{
    std::string const ed = blob("ssh-ed25519", "AAAA-cle-du-serveur");
    // Same type as the server's key but other bytes, which is what makes a verdict Changee. The
    // RSA key below has another type, so it says nothing about the key offered and leaves it
    // Inconnue.
    std::string const autre_ed = blob("ssh-ed25519", "BBBB-une-autre-cle");
    std::string const rsa = blob("ssh-rsa", "CCCC-cle-rsa");
    std::string const sel = "0123456789abcdefghij";
    struct Cas { std::string nom; std::string texte; std::uint16_t port; VerdictCle attendu; };
    // On port 22 the name looked up is "hote", on another port "[hote]:2222", which is why a bare
    // name does not accept the key on 2222. A different key of the same type outweighs a line that
    // accepts, even when the accepting line comes first. The row for a list of patterns also has
    // no final newline, so the last line must be read without one.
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
    // Already in base64 here, unlike in Verdicts, so the rows and the call below use it as it
    // stands.
    std::string const ed = base64(blob("ssh-ed25519", "AAAA-cle-du-serveur"));
    std::string const autre_ed = base64(blob("ssh-ed25519", "BBBB-une-autre-cle"));
    std::string const sel = "0123456789abcdefghij";
    // Put in the rows that expect Acceptee, this line shows that the marked line had no effect.
    // Without it, an ignored marker would give Inconnue.
    std::string const en_clair = "hote ssh-ed25519 " + ed + "\n";
    struct Cas { std::string nom; std::string texte; std::uint16_t port; VerdictCle attendu; };
    // A revocation matches more widely than a plain line: "HOTE" revokes the key for "hote", while
    // Verdicts shows that a plain "HOTE" line does not accept it. "*" also covers "[hote]:2222",
    // but a bare "hote" stays limited to port 22. In "*,!hote" the negated pattern wins over the
    // star, so the key stays accepted.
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

// Lines are cut as OpenSSH cuts them: leading blanks skipped, fields at runs of spaces and
// tabs, a marker being the first field. Each file is read by ssh-keygen as well, and by the
// file reader, so the three readings are seen side by side.
TEST(HotesConnus, BlancsCommeOpenSsh)
{
    std::string const ed = base64(blob("ssh-ed25519", "AAAA-cle-du-serveur"));
    std::string const autre_ed = base64(blob("ssh-ed25519", "BBBB-une-autre-cle"));
    // Twenty bytes, the length of a SHA-1 digest, which OpenSSH requires of the salt in a hashed
    // name. Here ssh-keygen reads the hashed rows too, so another length would make it miss them.
    std::string const sel = "0123456789abcdefghij";
    // The plain line that accepts the key: a revocation that is not read lets the key in.
    std::string const en_clair = "hote ssh-ed25519 " + ed + "\n";
    using L = LectureOpenSsh;
    // The two expectations answer different questions. ssh-keygen is given only the host name, so
    // it cannot tell a good key from a changed one: the row with another key is Changee for one
    // and Entree for the other.
    struct Cas { std::string nom; std::string texte; VerdictCle attendu; LectureOpenSsh openssh; };
    // In the row with a doubled marker, the second "@revoked" stands where the host names belong,
    // so the line names no host that matches and revokes nothing.
    Cas const table[] = {
        { "révoquée, tabulations", en_clair + "@revoked\thote\tssh-ed25519\t" + ed + "\n", VerdictCle::Revoquee, L::Revocation },
        { "révoquée, deux espaces", en_clair + "@revoked  hote  ssh-ed25519  " + ed + "\n", VerdictCle::Revoquee, L::Revocation },
        { "révoquée, indentée d’espaces", en_clair + "   @revoked hote ssh-ed25519 " + ed + "\n", VerdictCle::Revoquee, L::Revocation },
        { "révoquée, indentée d’une tabulation", "\t@revoked hote ssh-ed25519 " + ed + "\n" + en_clair, VerdictCle::Revoquee, L::Revocation },
        { "révoquée, blancs mêlés et commentaire", en_clair + " \t@revoked \t hote\t \tssh-ed25519 \t" + ed + " \t# vieille clé\n",
            VerdictCle::Revoquee, L::Revocation },
        { "révoquée, tabulations et CRLF", en_clair + "@revoked\thote\tssh-ed25519\t" + ed + "\r\n", VerdictCle::Revoquee, L::Revocation },
        { "révoquée hachée, tabulations", en_clair + "@revoked\t" + hacher(sel, "hote") + "\tssh-ed25519\t" + ed + "\n",
            VerdictCle::Revoquee, L::Revocation },
        // OpenSSH ends a marker at the line's first space, wherever it is, so it reads
        // "@revoked<tab>hote" as an unknown marker and drops the line: the user meant a
        // revocation, and refusing is the safe reading of it.
        { "révoquée, tabulation puis espaces", en_clair + "@revoked\thote ssh-ed25519 " + ed + "\n", VerdictCle::Revoquee, L::Entree },
        { "révocation d’un autre hôte, tabulations", en_clair + "@revoked\tautre\tssh-ed25519\t" + ed + "\n", VerdictCle::Acceptee, L::Entree },
        { "révocation en commentaire indenté", en_clair + "  \t#@revoked hote ssh-ed25519 " + ed + "\n", VerdictCle::Acceptee, L::Entree },
        { "marqueur en double", en_clair + "@revoked @revoked hote ssh-ed25519 " + ed + "\n", VerdictCle::Acceptee, L::Entree },
        { "marqueur inconnu, tabulations", "@revokedx\thote\tssh-ed25519\t" + ed + "\n" + en_clair, VerdictCle::Acceptee, L::Entree },
        { "commentaire avant la clé", en_clair + "@revoked hote #ssh-ed25519 " + ed + "\n", VerdictCle::Acceptee, L::Entree },
        { "autorité de certification indentée", "\t@cert-authority\thote\tssh-ed25519\t" + autre_ed + "\n", VerdictCle::Inconnue, L::Autorite },
        { "en clair, tabulations", "hote\tssh-ed25519\t" + ed + "\n", VerdictCle::Acceptee, L::Entree },
        { "en clair, indentée, espaces et commentaire", "  hote   ssh-ed25519   " + ed + "   mon serveur\n", VerdictCle::Acceptee, L::Entree },
        { "en clair hachée, tabulations", hacher(sel, "hote") + "\tssh-ed25519\t" + ed + "\n", VerdictCle::Acceptee, L::Entree },
        { "autre clé, tabulations", en_clair + "hote\tssh-ed25519\t" + autre_ed + "\n", VerdictCle::Changee, L::Entree },
        { "autre clé en commentaire indenté", "  # hote ssh-ed25519 " + autre_ed + "\n" + en_clair, VerdictCle::Acceptee, L::Entree },
        { "lignes blanches", " \t \n\n" + en_clair + "\t\n", VerdictCle::Acceptee, L::Entree },
        { "blancs seuls", " \t \n\t\n", VerdictCle::Inconnue, L::Rien },
    };
    DossierTemporaire dossier;
    auto const fichier = dossier / "known_hosts";
    for (auto const& [nom, texte, attendu, openssh] : table) {
        SCOPED_TRACE(nom);
        EXPECT_EQ(verdict_hotes_connus(texte, "hote", 22, "ssh-ed25519", ed), attendu);
        // Written before both file readings, so that ssh-keygen and the file reader see the same
        // bytes that the text reader was given just above.
        ecrire(fichier, texte);
        EXPECT_EQ(lecture_openssh(fichier, "hote"), openssh);
        auto lu = verdict_fichier_hotes_connus(fichier, "hote", 22, "ssh-ed25519", ed);
        // An ASSERT inside the loop ends the whole test, so the rows after a failed reading are
        // not run. It has to come before the verdict is dereferenced.
        ASSERT_TRUE(lu) << lu.error().message();
        EXPECT_EQ(*lu, attendu);
    }
}

// Far past the size that once made the file read as absent, a revocation still refuses the key
// that the lines before it accept; the revocation straddles two of the reader's pieces.
TEST(HotesConnus, RevocationAuDelaDe16Mio)
{
    std::string const ed = base64(blob("ssh-ed25519", "AAAA-cle-du-serveur"));
    std::string const autre_ed = base64(blob("ssh-ed25519", "BBBB-une-autre-cle"));
    std::string const revocation = "@revoked\thote\tssh-ed25519\t" + ed + "\n";
    // Ten bytes before the 17 MiB mark, at 17825792 - 10 = 17825782. The mark then falls inside
    // the host name: "@revoked", the tab and "h" lie before it, and "ote" after it.
    std::size_t const debut_revocation = (std::size_t { 17 } << 20) - 10;
    std::string texte = "hote ssh-ed25519 " + ed + "\n";
    texte.reserve(debut_revocation + revocation.size());
    // Stops with at most 100 bytes left to fill. A filler line is about 80 bytes long, so the last
    // one cannot run past the start planned for the revocation, and some 20 bytes or more remain
    // for the comment line that follows.
    for (std::size_t i = 0; texte.size() + 100 < debut_revocation; ++i)
        texte += "serveur-" + std::to_string(i) + ".exemple ssh-ed25519 " + autre_ed + "\n";
    // Fills the gap to the exact byte. The 3 stands for "# " and the newline; the subtraction is
    // unsigned, so it relies on the loop having left at least that much room.
    texte += "# " + std::string(debut_revocation - texte.size() - 3, '-') + "\n";
    ASSERT_EQ(texte.size(), debut_revocation);

    DossierTemporaire dossier;
    auto const fichier = dossier / "known_hosts";
    ecrire(fichier, texte);
    // The same file without its last line is accepted, so the Revoquee verdict further down can
    // come only from the revocation added at the end.
    auto sans = verdict_fichier_hotes_connus(fichier, "hote", 22, "ssh-ed25519", ed);
    ASSERT_TRUE(sans) << sans.error().message();
    EXPECT_EQ(*sans, VerdictCle::Acceptee);

    ecrire(fichier, texte + revocation);
    EXPECT_EQ(lecture_openssh(fichier, "hote"), LectureOpenSsh::Revocation);
    auto avec = verdict_fichier_hotes_connus(fichier, "hote", 22, "ssh-ed25519", ed);
    ASSERT_TRUE(avec) << avec.error().message();
    EXPECT_EQ(*avec, VerdictCle::Revoquee);
}

// A line longer than the reader keeps is read from its start: it is skipped when that start
// shows it cannot revoke the key (a comment, another host, the key itself already read), and
// the connection is refused when it might.
TEST(HotesConnus, LignesTropLongues)
{
    std::string const ed = base64(blob("ssh-ed25519", "AAAA-cle-du-serveur"));
    std::string const en_clair = "hote ssh-ed25519 " + ed + "\n";
    std::string const revocation = "@revoked hote ssh-ed25519 " + ed + "\n";
    std::size_t const borne = taille_max_ligne_hotes_connus;
    // As long as the limit by itself, so a line that holds it and anything more is over the limit.
    std::string const long_ = std::string(borne, 'x');
    // "a,a,...,hote": the pattern that names the host comes after the part that is kept.
    auto motifs = [](std::size_t taille) {
        std::string m;
        // Stops when only one or two "b" are needed to reach the size asked for. For 20, seven
        // "a," make 14, then one "b" and ",hote" make 20; for 21 there are two "b". The size must
        // be at least 5, because the subtraction below is unsigned.
        while (m.size() + 7 < taille)
            m += "a,";
        return m + std::string(taille - m.size() - 5, 'b') + ",hote";
    };
    // What falls past the limit depends on what comes before this text. After "@revoked " it is
    // shifted by nine bytes, which pushes ",hote" out. At the start of a plain line the names just
    // fit, and it is the key that is cut off.
    std::string const trop_de_motifs = motifs(borne);
    // The largest line kept whole: a revocation of exactly the limit.
    std::string const a_la_borne = "@revoked " + motifs(borne - 9 - 13 - ed.size()) + " ssh-ed25519 " + ed;
    // Nine bytes for "@revoked " and thirteen for " ssh-ed25519 " with its two spaces; the
    // patterns take what the key leaves. The newline is not counted, so the line is kept whole
    // with or without it.
    ASSERT_EQ(a_la_borne.size(), borne);
    // An empty attendu stands for a refusal: the reader must return an error, not a verdict.
    struct Cas { std::string nom; std::string texte; std::optional<VerdictCle> attendu; };
    // With borne - 4 spaces in front, only four bytes of the marker are kept. "@rev" may begin
    // "@revoked", so the connection is refused, whereas "@cer" cannot, so the line is skipped. A
    // line that cannot be judged must not end the reading: when a readable revocation follows it,
    // the verdict is Revoquee and not the refusal. An overlong plain entry gives Inconnue even
    // though the next line accepts the key.
    Cas const table[] = {
        { "commentaire, puis révocation", en_clair + "#" + long_ + "\n" + revocation, VerdictCle::Revoquee },
        { "commentaire seul", "#" + long_ + "\n" + en_clair, VerdictCle::Acceptee },
        { "révocation lue avant la coupure", en_clair + "@revoked hote ssh-ed25519 " + ed + " " + long_ + "\n", VerdictCle::Revoquee },
        { "révocation d’un autre hôte", en_clair + "@revoked autre ssh-ed25519 " + ed + " " + long_ + "\n", VerdictCle::Acceptee },
        { "autorité de certification", en_clair + "@cert-authority " + trop_de_motifs + " ssh-ed25519 " + ed + "\n", VerdictCle::Acceptee },
        { "révocation à la limite exacte", en_clair + a_la_borne + "\n", VerdictCle::Revoquee },
        { "révocation à la limite, dernière ligne sans fin", en_clair + a_la_borne, VerdictCle::Revoquee },
        { "motifs de révocation trop longs", en_clair + "@revoked " + trop_de_motifs + " ssh-ed25519 " + ed + "\n", std::nullopt },
        { "révocation après trop de blancs", en_clair + std::string(borne, ' ') + revocation, std::nullopt },
        { "marqueur coupé qui peut être une révocation", en_clair + std::string(borne - 4, ' ') + revocation, std::nullopt },
        { "marqueur coupé d’une autorité", en_clair + std::string(borne - 4, ' ') + "@cert-authority hote ssh-ed25519 " + ed + "\n",
            VerdictCle::Acceptee },
        { "révocation coupée avant sa clé", en_clair + "@revoked hote ssh-ed25519 " + std::string(borne, 'A') + "\n", std::nullopt },
        { "révocation illisible, puis lisible", en_clair + "@revoked " + trop_de_motifs + " ssh-ed25519 " + ed + "\n" + revocation,
            VerdictCle::Revoquee },
        // An entry that cannot be read leaves the key unknown, as a key that does not decode does.
        { "entrée en clair trop longue", trop_de_motifs + " ssh-ed25519 " + ed + "\n" + en_clair, VerdictCle::Inconnue },
    };
    DossierTemporaire dossier;
    auto const fichier = dossier / "known_hosts";
    for (auto const& [nom, texte, attendu] : table) {
        SCOPED_TRACE(nom);
        ecrire(fichier, texte);
        auto lu = verdict_fichier_hotes_connus(fichier, "hote", 22, "ssh-ed25519", ed);
        if (attendu) {
            ASSERT_TRUE(lu) << lu.error().message();
            EXPECT_EQ(*lu, *attendu);
        } else {
            ASSERT_FALSE(lu);
            // The whole message is compared, so a change to its wording or to the way lines are
            // counted fails here.
            EXPECT_EQ(lu.error().message(), refus_ligne);
        }
    }
}

TEST(HotesConnus, FichiersParticuliers)
{
    std::string const ed = base64(blob("ssh-ed25519", "AAAA-cle-du-serveur"));
    DossierTemporaire dossier;
    auto verdict = [&](std::string const& nom) { return verdict_fichier_hotes_connus(dossier / nom, "hote", 22, "ssh-ed25519", ed); };
    // A missing file, a directory and a link to /dev/null hold no entries. They leave the key
    // unknown and are not reported as errors.
    EXPECT_EQ(verdict("absent"), VerdictCle::Inconnue);
    std::filesystem::create_directory(dossier / "dossier");
    EXPECT_EQ(verdict("dossier"), VerdictCle::Inconnue);
    std::filesystem::create_symlink("/dev/null", dossier / "nul");
    EXPECT_EQ(verdict("nul"), VerdictCle::Inconnue);

    // A named pipe neither holds the check at its opening nor, with a writer that sends
    // nothing, at its reading.
    ASSERT_EQ(mkfifo((dossier / "tube").c_str(), 0600), 0);
    // With no writer, a read on the pipe meets the end of the file at once, so it counts as an
    // empty file. A plain blocking open would wait here for a writer that never comes.
    EXPECT_EQ(verdict("tube"), VerdictCle::Inconnue);
    // On Linux, O_RDWR opens a pipe without waiting for the other end, where O_WRONLY would block
    // until a reader came. While this descriptor is open the pipe has a writer, so being empty no
    // longer means being at its end, and the result changes from Inconnue to an error.
    int ecrivain = open((dossier / "tube").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(ecrivain, 0);
    auto bloque = verdict("tube");
    // Closed before the checks, because a failing ASSERT leaves the test at once and would keep
    // the descriptor open.
    close(ecrivain);
    ASSERT_FALSE(bloque);
    // Only the start of the message is compared; the cause given in brackets is left free.
    EXPECT_TRUE(bloque.error().message().starts_with("La lecture de votre fichier known_hosts a échoué (")) << bloque.error().message();

    // Past the whole file's limit (a sparse file, so nothing is written), without reading it.
    int fd = open((dossier / "immense").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Sets the size to one byte past the limit. The cast is there because ftruncate takes a signed
    // off_t.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(taille_max_hotes_connus + 1)), 0);
    close(fd);
    auto immense = verdict("immense");
    ASSERT_FALSE(immense);
    EXPECT_EQ(immense.error().message(), "Votre fichier known_hosts dépasse 256 Mio : faute de pouvoir le lire en entier, la clé du "
                                         "serveur hote pourrait y être révoquée. Par sécurité, Kelo Desktop refuse de s’y connecter.");

    // A key that does not decode leaves nothing to compare with.
    ecrire(dossier / "known_hosts", "hote ssh-ed25519 " + ed + "\n");
    // The file does hold a key of the same type for this host, so treating the undecodable key as
    // merely different would give Changee. The answer must be Inconnue.
    EXPECT_EQ(verdict_fichier_hotes_connus(dossier / "known_hosts", "hote", 22, "ssh-ed25519", "%%%"), VerdictCle::Inconnue);
}

TEST(Obstacles, FormeJson)
{
    // The text is compared character by character, so the order of the fields counts, with "type"
    // first. Fields that belong to other types of obstacle must be absent.
    EXPECT_EQ(en_json(Obstacle { .type = Obstacle::Type::EmpreinteAConfirmer, .empreinte = "SHA256:x" }).dump(),
        R"({"type":"empreinte-a-confirmer","empreinte":"SHA256:x"})");
    // A password uses the field "refuse" and a passphrase "refusee"; they are two separate members
    // with their own JSON names. The passphrase case also shows that a false value is written out
    // and not dropped.
    EXPECT_EQ(en_json(Obstacle { .type = Obstacle::Type::MotDePasse, .refuse = true }).dump(), R"({"type":"mot-de-passe","refuse":true})");
    EXPECT_EQ(en_json(Obstacle { .type = Obstacle::Type::PhraseDePasse, .cle = "/h/.ssh/id_rsa", .refusee = false }).dump(),
        R"({"type":"phrase-de-passe","cle":"/h/.ssh/id_rsa","refusee":false})");
}
