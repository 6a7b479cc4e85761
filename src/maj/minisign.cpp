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
    auto tout = lignes(signature_fichier);
    // untrusted comment, signature, trusted comment, global signature.
    if (tout.size() < 4 || !tout[0].starts_with("untrusted comment:") || !tout[2].starts_with("trusted comment: "))
        return echec("signature illisible");
    auto signature = decoder_base64(rogne_blancs(tout[1]));
    auto globale = decoder_base64(rogne_blancs(tout[3]));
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

    std::string_view commentaire = tout[2].substr(std::string_view("trusted comment: ").size());
    std::string message(signature->data() + 10, 64);
    message.append(commentaire);
    if (crypto_sign_verify_detached(reinterpret_cast<unsigned char const*>(globale->data()),
            reinterpret_cast<unsigned char const*>(message.data()), message.size(), cle.cle.data())
        != 0)
        return echec("signature du commentaire invalide");
    return {};
}

}
