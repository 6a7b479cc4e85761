#pragma once
#include "commun/erreur.h"
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

// True when `texte` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool est_utf8(std::string_view texte);

// Decodes leniently: each maximal invalid subpart becomes one U+FFFD, as the Unicode standard advises.
std::string utf8_avec_remplacement(std::string_view octets);

// Removes leading and trailing characters of the Unicode White_Space property.
// `texte` must be valid UTF-8; invalid bytes are kept as they are.
std::string_view rogner(std::string_view texte);

// The number of scalar values (code points) in valid UTF-8.
std::size_t nombre_scalaires(std::string_view texte);

// The first `n` scalar values of `texte` (all of it when shorter); never cuts inside a character.
std::string_view premiers_scalaires(std::string_view texte, std::size_t n);

// Fails with "{sujet} ne peut pas contenir de caractère nul." when `texte` holds U+0000: it
// would be cut where it meets a C string (an argument, a path, a header), silently.
Resultat<void> refuser_caractere_nul(std::string_view texte, std::string_view sujet);

// Lower-cases ASCII letters only.
std::string minuscules_ascii(std::string_view texte);

// What becomes of a "\r" that ends the text (no "\n" after it): dropped like the others, or kept,
// for a file whose lines are written back byte for byte.
enum class FinDeTexte { RetirerRetour, GarderRetour };

// The lines of `texte`, cut at "\n", each without a final "\r"; none for an empty text, and no
// empty last line after a final "\n".
std::vector<std::string_view> lignes(std::string_view texte, FinDeTexte fin_de_texte = FinDeTexte::RetirerRetour);

}
