// Fingerprints and the known_hosts lookup: pure rules over texts.
#include "distant/ssh/session.h"
#include "commun/base64.h"
#include "commun/utf8.h"
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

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

// The first `n` fields of a line split at single spaces; fewer when the line has fewer.
std::size_t couper_champs(std::string_view ligne, std::string_view (&champs)[4], std::size_t n)
{
    std::size_t lus = 0;
    while (lus < n) {
        auto espace = ligne.find(' ');
        champs[lus++] = ligne.substr(0, espace);
        if (espace == std::string_view::npos)
            break;
        ligne.remove_prefix(espace + 1);
    }
    return lus;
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
    std::string nom = port == 22 ? std::string(hote) : fmt::format("[{}]:{}", hote, port);
    std::string nom_bas = minuscules_ascii(nom);
    auto blob_serveur = decoder_base64(blob_base64);
    if (!blob_serveur)
        return VerdictCle::Inconnue;
    bool meme = false;
    bool changee = false;
    bool illisible = false;
    while (!texte.empty()) {
        auto fin = texte.find('\n');
        std::string_view ligne = texte.substr(0, fin);
        texte.remove_prefix(fin == std::string_view::npos ? texte.size() : fin + 1);
        if (ligne.ends_with('\r'))
            ligne.remove_suffix(1);
        if (ligne.starts_with('#'))
            continue;
        std::string_view champs[4];
        bool revoquee = ligne.starts_with('@');
        if (revoquee) {
            // Host certificates are not offered, so certificate authorities have nothing to sign.
            if (couper_champs(ligne, champs, 4) < 4 || champs[0] != "@revoked")
                continue;
            champs[0] = champs[1];
            champs[2] = champs[3];
            // Hashed patterns are of the name as written, or of its lower case: a second try only
            // when the two differ (the wildcards already ignore case).
            if (!motif_revoque_correspond(champs[0], nom) && (nom_bas == nom || !motif_revoque_correspond(champs[0], nom_bas)))
                continue;
        } else if (couper_champs(ligne, champs, 3) < 3 || !motif_correspond(champs[0], nom)) {
            continue;
        }
        // An entry that cannot be read leaves the key unknown (the user is asked), unless
        // another line revokes it.
        auto blob = decoder_base64(champs[2]);
        auto type = blob ? type_de_blob(*blob) : std::nullopt;
        if (!type) {
            illisible = true;
            continue;
        }
        if (revoquee) {
            if (*blob == *blob_serveur)
                return VerdictCle::Revoquee;
            continue;
        }
        if (*type != type_de_blob(*blob_serveur).value_or(type_cle))
            continue;
        if (*blob == *blob_serveur)
            meme = true;
        else
            changee = true;
    }
    if (illisible)
        return VerdictCle::Inconnue;
    if (changee)
        return VerdictCle::Changee;
    return meme ? VerdictCle::Acceptee : VerdictCle::Inconnue;
}

}
