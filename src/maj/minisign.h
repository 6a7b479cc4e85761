#pragma once
#include "commun/erreur.h"
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelo {

// A minisign public key: its 8-byte id and its Ed25519 key.
struct ClePubliqueMinisign {
    std::array<unsigned char, 8> identifiant {};
    std::array<unsigned char, 32> cle {};
};

// Reads a public key given as the Base64 of its two-line file (as the configuration holds it),
// or as the file's text itself, or as its bare second line.
Resultat<ClePubliqueMinisign> lire_cle_publique_minisign(std::string_view texte);

// Checks `contenu` against the text of a minisign signature file, read as the minisign tool reads
// it (nothing trimmed, its line lengths): the key id must match, the signature must hold over the
// content ("Ed") or over its BLAKE2b-512 digest ("ED"), and the global signature must hold over
// the signature and the trusted comment. Anything else fails.
Resultat<void> verifier_minisign(ClePubliqueMinisign const& cle, std::string_view signature_fichier,
    std::string_view contenu);

}
