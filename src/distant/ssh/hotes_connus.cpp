// Fingerprints and the known_hosts lookup: rules over its lines, and the file read line by line.
#include "distant/ssh/session.h"
#include "commun/base64.h"
#include "commun/fichier.h"
#include "commun/utf8.h"
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelo {

namespace {

std::string_view normaliser(std::string_view texte)
{
    texte = rogner(texte);
    while (texte.starts_with("SHA256:"))
        texte.remove_prefix(7);
    while (texte.ends_with('='))
        texte.remove_suffix(1);
    return texte;
}

bool motif_hache_correspond(std::string_view motif, std::string_view nom)
{
    motif.remove_prefix(3);
    auto barre = motif.find('|');
    if (barre == std::string_view::npos)
        return false;
    auto sel = decoder_base64(motif.substr(0, barre));
    auto hache = decoder_base64(motif.substr(barre + 1));
    if (!sel || !hache || hache->size() != 20)
        return false;
    unsigned char calcule[EVP_MAX_MD_SIZE];
    unsigned int longueur = 0;
    HMAC(EVP_sha1(), sel->data(), static_cast<int>(sel->size()), reinterpret_cast<unsigned char const*>(nom.data()),
        nom.size(), calcule, &longueur);
    return longueur == 20 && CRYPTO_memcmp(calcule, hache->data(), 20) == 0;
}

// The key type that opens an SSH key blob (a length-prefixed string); none when malformed.
std::optional<std::string_view> type_de_blob(std::string_view blob)
{
    if (blob.size() < 4)
        return std::nullopt;
    auto const* o = reinterpret_cast<unsigned char const*>(blob.data());
    std::size_t n = (std::size_t(o[0]) << 24) | (std::size_t(o[1]) << 16) | (std::size_t(o[2]) << 8) | o[3];
    if (n == 0 || n > blob.size() - 4)
        return std::nullopt;
    return blob.substr(4, n);
}

bool motif_correspond(std::string_view liste, std::string_view nom)
{
    while (true) {
        auto virgule = liste.find(',');
        std::string_view motif = liste.substr(0, virgule);
        if (motif.starts_with("|1|") ? motif_hache_correspond(motif, nom) : motif == nom)
            return true;
        if (virgule == std::string_view::npos)
            return false;
        liste.remove_prefix(virgule + 1);
    }
}

char bas(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// '*' and '?' as OpenSSH reads them, without case; one backtracking point keeps it linear in practice.
bool glob_correspond(std::string_view motif, std::string_view nom)
{
    std::size_t m = 0, n = 0;
    std::size_t etoile = std::string_view::npos, reprise = 0;
    while (n < nom.size()) {
        if (m < motif.size() && motif[m] == '*') {
            etoile = m++;
            reprise = n;
        } else if (m < motif.size() && (motif[m] == '?' || bas(motif[m]) == bas(nom[n]))) {
            ++m;
            ++n;
        } else if (etoile != std::string_view::npos) {
            m = etoile + 1;
            n = ++reprise;
        } else {
            return false;
        }
    }
    while (m < motif.size() && motif[m] == '*')
        ++m;
    return m == motif.size();
}

// A revocation is read as OpenSSH reads it (wildcards, "!" negation, any case): the user who
// writes "@revoked *" means every host, and a wider match can only refuse more.
bool motif_revoque_correspond(std::string_view liste, std::string_view nom)
{
    bool positif = false;
    while (true) {
        auto virgule = liste.find(',');
        std::string_view motif = liste.substr(0, virgule);
        bool nie = motif.starts_with('!');
        if (nie)
            motif.remove_prefix(1);
        bool correspond = motif.starts_with("|1|") ? motif_hache_correspond(motif, nom) : glob_correspond(motif, nom);
        if (correspond && nie)
            return false;
        positif = positif || correspond;
        if (virgule == std::string_view::npos)
            return positif;
        liste.remove_prefix(virgule + 1);
    }
}

bool blanc(char c) { return c == ' ' || c == '\t'; }

// The next field as OpenSSH cuts it: the blanks before it skipped, up to the next blank.
// `reste` keeps what follows; it is empty when the field ran to the end of the line.
std::string_view champ_suivant(std::string_view& reste)
{
    std::size_t debut = 0;
    while (debut < reste.size() && blanc(reste[debut]))
        ++debut;
    std::size_t fin = debut;
    while (fin < reste.size() && !blanc(reste[fin]))
        ++fin;
    std::string_view champ = reste.substr(debut, fin - debut);
    reste.remove_prefix(fin);
    return champ;
}

// The verdict built line after line, so a file is read in pieces whatever its size.
class LecteurHotesConnus {
public:
    LecteurHotesConnus(std::string_view hote, std::uint16_t port, std::string_view type_cle, std::string_view blob_base64)
        : m_nom(port == 22 ? std::string(hote) : fmt::format("[{}]:{}", hote, port))
        , m_nom_bas(minuscules_ascii(m_nom))
        , m_blob_serveur(decoder_base64(blob_base64))
        , m_type_serveur(m_blob_serveur ? type_de_blob(*m_blob_serveur).value_or(type_cle) : type_cle)
    {
    }

    // No key to compare with: nothing in the file can change the verdict.
    bool sans_objet() const { return !m_blob_serveur; }
    bool revoquee() const { return m_revoquee; }
    // A line read only in part might have revoked the key.
    bool revocation_douteuse() const { return m_douteuse; }

    // One line without its end. `tronquee`: only its start was kept, the rest is unknown, so a
    // field that reaches its end may go on further.
    void lire(std::string_view ligne, bool tronquee)
    {
        std::string_view reste = ligne;
        auto complet = [&] { return !tronquee || !reste.empty(); };
        std::string_view motifs = champ_suivant(reste);
        if (motifs.empty()) {
            // Blanks as far as it was read: what follows could be anything.
            m_douteuse = m_douteuse || tronquee;
            return;
        }
        if (motifs.starts_with('#'))
            return;
        bool marquee = motifs.starts_with('@');
        if (marquee) {
            // Host certificates are not offered, so certificate authorities have nothing to
            // sign; other markers make the line invalid, as they do for OpenSSH.
            if (!complet()) {
                m_douteuse = m_douteuse || std::string_view("@revoked").starts_with(motifs);
                return;
            }
            if (motifs != "@revoked")
                return;
            motifs = champ_suivant(reste);
        }
        if (motifs.empty() || !complet()) {
            coupee(tronquee, marquee);
            return;
        }
        if (!correspond(motifs, marquee))
            return;
        // The key type, which the blob names again; a comment there cuts the line short of its
        // key, which OpenSSH reads as an invalid line.
        if (champ_suivant(reste).starts_with('#'))
            return;
        std::string_view cle = champ_suivant(reste);
        if (cle.empty() || !complet()) {
            coupee(tronquee, marquee);
            return;
        }
        comparer(cle, marquee);
    }

    VerdictCle verdict() const
    {
        if (m_revoquee)
            return VerdictCle::Revoquee;
        if (m_illisible || sans_objet())
            return VerdictCle::Inconnue;
        if (m_changee)
            return VerdictCle::Changee;
        return m_meme ? VerdictCle::Acceptee : VerdictCle::Inconnue;
    }

private:
    // A field missing from a line that was cut: a revocation might name this key, a plain
    // entry only leaves the key unknown. A whole line without it is merely skipped.
    void coupee(bool tronquee, bool marquee)
    {
        if (tronquee)
            (marquee ? m_douteuse : m_illisible) = true;
    }

    bool correspond(std::string_view motifs, bool marquee) const
    {
        if (!marquee)
            return motif_correspond(motifs, m_nom);
        // Hashed patterns are of the name as written, or of its lower case: a second try only
        // when the two differ (the wildcards already ignore case).
        return motif_revoque_correspond(motifs, m_nom) || (m_nom_bas != m_nom && motif_revoque_correspond(motifs, m_nom_bas));
    }

    void comparer(std::string_view cle, bool marquee)
    {
        // An entry that cannot be read leaves the key unknown (the user is asked), unless
        // another line revokes it.
        auto blob = decoder_base64(cle);
        auto type = blob ? type_de_blob(*blob) : std::nullopt;
        if (!type) {
            m_illisible = true;
            return;
        }
        if (marquee)
            m_revoquee = m_revoquee || *blob == *m_blob_serveur;
        else if (*type == m_type_serveur)
            (*blob == *m_blob_serveur ? m_meme : m_changee) = true;
    }

    std::string m_nom;
    std::string m_nom_bas;
    std::optional<std::string> m_blob_serveur;
    std::string m_type_serveur;
    bool m_meme = false;
    bool m_changee = false;
    bool m_illisible = false;
    bool m_revoquee = false;
    bool m_douteuse = false;
};

std::string texte_trop_grand()
{
    return fmt::format("Votre fichier known_hosts dépasse {} Mio : faute de pouvoir le lire en entier", taille_max_hotes_connus >> 20);
}

// Gives `lecteur` each line of `fd` up to the end or a revocation, keeping at most the line
// limit of each; the number of the first line that might revoke the key unread goes to
// `douteuse`. Fails with the start of the refusal's sentence when the file cannot be read whole.
Resultat<void> lire_lignes(int fd, LecteurHotesConnus& lecteur, std::optional<std::size_t>& douteuse)
{
    std::string ligne;
    bool tronquee = false;
    std::size_t numero = 0;
    auto terminer = [&] {
        ++numero;
        if (!tronquee && ligne.ends_with('\r'))
            ligne.pop_back();
        lecteur.lire(ligne, tronquee);
        if (lecteur.revocation_douteuse() && !douteuse)
            douteuse = numero;
        ligne.clear();
        tronquee = false;
    };
    std::uint64_t total = 0;
    char tampon[65536];
    while (!lecteur.revoquee()) {
        ssize_t lu = ::read(fd, tampon, sizeof tampon);
        if (lu < 0 && errno == EINTR)
            continue;
        if (lu < 0)
            return echec(fmt::format("La lecture de votre fichier known_hosts a échoué ({}) : faute de l’avoir lu en entier",
                texte_erreur_os(errno)));
        if (lu == 0) {
            if (!ligne.empty() || tronquee)
                terminer();
            return {};
        }
        total += static_cast<std::uint64_t>(lu);
        if (total > taille_max_hotes_connus)
            return echec(texte_trop_grand());
        std::string_view morceau(tampon, static_cast<std::size_t>(lu));
        while (!morceau.empty()) {
            auto fin = morceau.find('\n');
            std::string_view partie = morceau.substr(0, fin);
            // Only the start of an overlong line is kept; the reader knows it was cut.
            if (!tronquee) {
                std::size_t place = taille_max_ligne_hotes_connus - ligne.size();
                tronquee = partie.size() > place;
                ligne.append(partie.substr(0, place));
            }
            if (fin == std::string_view::npos)
                break;
            morceau.remove_prefix(fin + 1);
            terminer();
        }
    }
    return {};
}

}

std::string empreinte_de_blob(std::string_view blob)
{
    unsigned char condensat[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<unsigned char const*>(blob.data()), blob.size(), condensat);
    std::string texte = encoder_base64(std::string_view(reinterpret_cast<char const*>(condensat), sizeof condensat));
    while (texte.ends_with('='))
        texte.pop_back();
    return "SHA256:" + texte;
}

std::string empreinte_de_base64(std::string_view base64)
{
    auto blob = decoder_base64(base64);
    return blob ? empreinte_de_blob(*blob) : std::string();
}

bool empreintes_egales(std::string_view attendue, std::string_view vue)
{
    auto a = normaliser(attendue);
    return !a.empty() && a == normaliser(vue);
}

VerdictCle verdict_hotes_connus(std::string_view texte, std::string_view hote, std::uint16_t port,
    std::string_view type_cle, std::string_view blob_base64)
{
    LecteurHotesConnus lecteur(hote, port, type_cle, blob_base64);
    if (lecteur.sans_objet())
        return VerdictCle::Inconnue;
    while (!texte.empty() && !lecteur.revoquee()) {
        auto fin = texte.find('\n');
        std::string_view ligne = texte.substr(0, fin);
        texte.remove_prefix(fin == std::string_view::npos ? texte.size() : fin + 1);
        if (ligne.ends_with('\r'))
            ligne.remove_suffix(1);
        lecteur.lire(ligne, false);
    }
    return lecteur.verdict();
}

Resultat<VerdictCle> verdict_fichier_hotes_connus(std::filesystem::path const& chemin, std::string_view hote,
    std::uint16_t port, std::string_view type_cle, std::string_view blob_base64)
{
    LecteurHotesConnus lecteur(hote, port, type_cle, blob_base64);
    if (lecteur.sans_objet())
        return VerdictCle::Inconnue;
    // Not blocking: a named pipe in its place would otherwise hold the connection at open or read.
    int fd = ::open(chemin.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return VerdictCle::Inconnue;
    struct Fermeture {
        int fd;
        ~Fermeture() { ::close(fd); }
    } fermeture { fd };
    struct stat etat {};
    if (::fstat(fd, &etat) != 0 || S_ISDIR(etat.st_mode))
        return VerdictCle::Inconnue;
    std::optional<std::size_t> douteuse;
    Resultat<void> lu = S_ISREG(etat.st_mode) && static_cast<std::uint64_t>(etat.st_size) > taille_max_hotes_connus
        ? Resultat<void>(echec(texte_trop_grand()))
        : lire_lignes(fd, lecteur, douteuse);
    if (!lu || (douteuse && !lecteur.revoquee())) {
        std::string manque = lu ? fmt::format("La ligne {} de votre fichier known_hosts dépasse {} Mio : faute de pouvoir la lire "
                                              "en entier",
                                      *douteuse, taille_max_ligne_hotes_connus >> 20)
                                : lu.error().message();
        return echec(fmt::format("{}, la clé du serveur {} pourrait y être révoquée. Par sécurité, Kelo Desktop refuse de s’y "
                                 "connecter.",
            manque, hote));
    }
    return lecteur.verdict();
}

}
