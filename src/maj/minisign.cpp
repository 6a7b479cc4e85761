#include "maj/minisign.h"
#include "commun/base64.h"
#include "commun/utf8.h"
#include <cstring>
#include <optional>
#include <sodium.h>
#include <vector>

namespace kelo {

namespace {

bool initialiser_sodium()
{
    static bool const pret = sodium_init() >= 0;
    return pret;
}

std::string_view rogne_blancs(std::string_view texte)
{
    while (!texte.empty() && (texte.front() == ' ' || texte.front() == '\t' || texte.front() == '\n' || texte.front() == '\r'))
        texte.remove_prefix(1);
    while (!texte.empty() && (texte.back() == ' ' || texte.back() == '\t' || texte.back() == '\n' || texte.back() == '\r'))
        texte.remove_suffix(1);
    return texte;
}

// The four lines of a signature file, without their line ends and the comments' prefixes.
struct LignesSignature {
    std::string_view signature;
    std::string_view commentaire_signe;
    std::string_view globale;
};

// The next line of `reste`, which then starts after it. The line feed must come within
// `longueur_max` bytes, itself included, except for the last line, which may end the text. A
// carriage return is taken only just before the line end; no line holds a NUL.
std::optional<std::string_view> prendre_ligne(std::string_view& reste, std::size_t longueur_max, bool derniere = false)
{
    std::size_t fin = reste.find('\n');
    if (fin == std::string_view::npos && !derniere)
        return std::nullopt;
    if (fin != std::string_view::npos && fin + 1 > longueur_max)
        return std::nullopt;
    std::string_view ligne = reste.substr(0, fin);
    reste.remove_prefix(fin == std::string_view::npos ? reste.size() : fin + 1);
    if (ligne.ends_with('\r'))
        ligne.remove_suffix(1);
    if (ligne.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos)
        return std::nullopt;
    return ligne;
}

// Reads the file as minisign does: an untrusted comment line starting "untrusted comment: ", the
// signature, a trusted comment line starting "trusted comment: ", the global signature, nothing
// trimmed, each line within the tool's own buffer, and whatever follows the fourth line ignored.
// Where the tool would cut a line short at a carriage return or a NUL inside it, the file is refused.
std::optional<LignesSignature> lire_lignes_signature(std::string_view fichier)
{
    constexpr std::string_view prefixe_libre = "untrusted comment: ";
    constexpr std::string_view prefixe_signe = "trusted comment: ";
    auto libre = prendre_ligne(fichier, 1023);
    if (!libre || !libre->starts_with(prefixe_libre))
        return std::nullopt;
    auto signature = prendre_ligne(fichier, 102);
    auto signe = prendre_ligne(fichier, 8191);
    if (!signature || !signe || !signe->starts_with(prefixe_signe))
        return std::nullopt;
    auto globale = prendre_ligne(fichier, std::string_view::npos, true);
    if (!globale)
        return std::nullopt;
    return LignesSignature { *signature, signe->substr(prefixe_signe.size()), *globale };
}

}

Resultat<ClePubliqueMinisign> lire_cle_publique_minisign(std::string_view texte)
{
    texte = rogne_blancs(texte);
    std::string fichier(texte);
    // The configuration holds the Base64 of the whole two-line file.
    if (texte.find('\n') == std::string_view::npos && !texte.starts_with("RW")) {
        auto decode = decoder_base64(texte);
        if (!decode)
            return echec("clé publique illisible");
        fichier = *decode;
    }
    std::string_view ligne_cle;
    for (auto ligne : lignes(fichier)) {
        if (ligne.starts_with("untrusted comment:") || rogne_blancs(ligne).empty())
            continue;
        ligne_cle = rogne_blancs(ligne);
        break;
    }
    auto octets = decoder_base64(ligne_cle);
    if (!octets || octets->size() != 42 || (*octets)[0] != 'E' || (*octets)[1] != 'd')
        return echec("clé publique illisible");
    ClePubliqueMinisign cle;
    std::memcpy(cle.identifiant.data(), octets->data() + 2, 8);
    std::memcpy(cle.cle.data(), octets->data() + 10, 32);
    return cle;
}

Resultat<void> verifier_minisign(ClePubliqueMinisign const& cle, std::string_view signature_fichier,
    std::string_view contenu)
{
    if (!initialiser_sodium())
        return echec("libsodium indisponible");
    auto lignes = lire_lignes_signature(signature_fichier);
    if (!lignes)
        return echec("signature illisible");
    auto signature = decoder_base64(lignes->signature);
    auto globale = decoder_base64(lignes->globale);
    if (!signature || signature->size() != 74 || !globale || globale->size() != 64)
        return echec("signature illisible");
    std::string_view algorithme(signature->data(), 2);
    if (algorithme != "Ed" && algorithme != "ED")
        return echec("algorithme de signature inconnu");
    if (std::memcmp(signature->data() + 2, cle.identifiant.data(), 8) != 0)
        return echec("la signature vient d’une autre clé");

    auto const* octets_signature = reinterpret_cast<unsigned char const*>(signature->data() + 10);
    int verdict;
    if (algorithme == "ED") {
        unsigned char condense[crypto_generichash_BYTES_MAX];
        crypto_generichash(condense, sizeof condense, reinterpret_cast<unsigned char const*>(contenu.data()),
            contenu.size(), nullptr, 0);
        verdict = crypto_sign_verify_detached(octets_signature, condense, sizeof condense, cle.cle.data());
    } else {
        verdict = crypto_sign_verify_detached(
            octets_signature, reinterpret_cast<unsigned char const*>(contenu.data()), contenu.size(), cle.cle.data());
    }
    if (verdict != 0)
        return echec("signature invalide");

    std::string message(signature->data() + 10, 64);
    message.append(lignes->commentaire_signe);
    if (crypto_sign_verify_detached(reinterpret_cast<unsigned char const*>(globale->data()),
            reinterpret_cast<unsigned char const*>(message.data()), message.size(), cle.cle.data())
        != 0)
        return echec("signature du commentaire invalide");
    return {};
}

}
