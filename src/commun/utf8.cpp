/*
 * Checks, repairs, trims, counts and cuts UTF-8 text byte by byte. est_utf8,
 * utf8_avec_remplacement and rogner rely on sequence, which recognises one character at a position
 * or measures the broken piece there. The counting and cutting functions look only at lead bytes,
 * so they expect text that is already valid. rogner, premiers_scalaires and lignes return views
 * into the caller's text, which must outlive them.
 */
#include "commun/utf8.h"
#include <array>
#include <cstdint>
#include <fmt/format.h>

namespace kelo {

namespace {

// Length of the well-formed sequence starting at `i`, or 0 with `invalide` set to the
// length of the maximal invalid subpart there (at least 1).
std::size_t sequence(std::string_view s, std::size_t i, std::size_t& invalide)
{
    auto octet = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    std::uint8_t b0 = octet(i);
    invalide = 1;
    if (b0 < 0x80)
        return 1;
    std::size_t longueur;
    // Bounds for the second byte only; later bytes take the full 0x80 to 0xBF. They narrow after
    // four lead bytes: E0 and F0 would otherwise allow overlong forms, ED surrogates, and F4
    // values above U+10FFFF.
    std::uint8_t bas = 0x80, haut = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF)
        longueur = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        longueur = 3;
        if (b0 == 0xE0)
            bas = 0xA0;
        if (b0 == 0xED)
            haut = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        longueur = 4;
        if (b0 == 0xF0)
            bas = 0x90;
        if (b0 == 0xF4)
            haut = 0x8F;
    } else
        return 0;
    for (std::size_t k = 1; k < longueur; ++k) {
        if (i + k >= s.size())
            return 0;
        std::uint8_t b = octet(i + k);
        if (b < (k == 1 ? bas : 0x80) || b > (k == 1 ? haut : 0xBF))
            return 0;
        // Counts the bytes accepted so far, for a failure on the next one. For E2 82 41, the 82
        // fits and sets it to 2, then 41 fails, so the broken piece is two bytes and 41 is read
        // afresh.
        invalide = k + 1;
    }
    return longueur;
}

char32_t decoder_a(std::string_view s, std::size_t i, std::size_t longueur)
{
    auto octet = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    if (longueur == 1)
        return octet(i);
    // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2 82 AC
    // gives 2, then 0x82, then 0x20AC. The length must come from sequence, as nothing is checked
    // here.
    char32_t c = octet(i) & (0xFF >> (longueur + 1));
    for (std::size_t k = 1; k < longueur; ++k)
        c = (c << 6) | (octet(i + k) & 0x3F);
    return c;
}

bool est_blanc_unicode(char32_t c)
{
    static constexpr std::array<char32_t, 25> blancs = { 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000,
        0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F,
        0x3000 };
    for (char32_t b : blancs)
        if (b == c)
            return true;
    return false;
}

}

bool est_utf8(std::string_view texte)
{
    std::size_t invalide = 0;
    for (std::size_t i = 0; i < texte.size();) {
        std::size_t n = sequence(texte, i, invalide);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

std::string utf8_avec_remplacement(std::string_view octets)
{
    std::string sortie;
    sortie.reserve(octets.size());
    std::size_t invalide = 0;
    for (std::size_t i = 0; i < octets.size();) {
        std::size_t n = sequence(octets, i, invalide);
        if (n == 0) {
            // These three bytes are U+FFFD. invalide is at least 1, so the loop moves forward even
            // on broken input.
            sortie += "\xEF\xBF\xBD";
            i += invalide;
        } else {
            sortie.append(octets.substr(i, n));
            i += n;
        }
    }
    return sortie;
}

std::string_view rogner(std::string_view texte)
{
    std::size_t invalide = 0;
    std::size_t debut = 0;
    while (debut < texte.size()) {
        std::size_t n = sequence(texte, debut, invalide);
        if (n == 0 || !est_blanc_unicode(decoder_a(texte, debut, n)))
            break;
        debut += n;
    }
    std::size_t fin = texte.size();
    while (fin > debut) {
        // Step back to the start of the last character.
        std::size_t d = fin - 1;
        // Continuation bytes have the form 10xxxxxx. The walk stops at four bytes, the longest
        // character, and does not pass debut.
        while (d > debut && (static_cast<std::uint8_t>(texte[d]) & 0xC0) == 0x80 && fin - d < 4)
            --d;
        std::size_t n = sequence(texte, d, invalide);
        // The character found must end exactly at fin. With a space followed by a stray 0x80, the
        // walk lands on the space, whose length 1 falls short of fin, so trimming stops and both
        // bytes stay.
        if (n == 0 || d + n != fin || !est_blanc_unicode(decoder_a(texte, d, n)))
            break;
        fin = d;
    }
    return texte.substr(debut, fin - debut);
}

std::size_t nombre_scalaires(std::string_view texte)
{
    std::size_t n = 0;
    // Each character has exactly one byte that is not a continuation byte: "é" is C3 A9 and counts
    // once.
    for (unsigned char c : texte)
        if ((c & 0xC0) != 0x80)
            ++n;
    return n;
}

std::string_view premiers_scalaires(std::string_view texte, std::size_t n)
{
    std::size_t vus = 0;
    for (std::size_t i = 0; i < texte.size(); ++i) {
        if ((static_cast<unsigned char>(texte[i]) & 0xC0) != 0x80) {
            // Tested before counting, so the cut falls where character n + 1 starts. For "éa" and
            // n = 1, the "a" at byte 2 triggers it and the two bytes of "é" are returned; n = 0
            // gives an empty view.
            if (vus == n)
                return texte.substr(0, i);
            ++vus;
        }
    }
    return texte;
}

std::string minuscules_ascii(std::string_view texte)
{
    std::string sortie(texte);
    for (char& c : sortie)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return sortie;
}

std::vector<std::string_view> lignes(std::string_view texte, FinDeTexte fin_de_texte)
{
    std::vector<std::string_view> resultat;
    while (!texte.empty()) {
        auto fin = texte.find('\n');
        std::string_view ligne = texte.substr(0, fin);
        // A "\r" before a "\n" is dropped in both modes; the option only matters for a last line
        // without "\n". "a\r\nb\r" gives "a" and "b", or "a" and "b\r" with GarderRetour.
        bool retirer = fin != std::string_view::npos || fin_de_texte == FinDeTexte::RetirerRetour;
        if (retirer && ligne.ends_with('\r'))
            ligne.remove_suffix(1);
        resultat.push_back(ligne);
        if (fin == std::string_view::npos)
            break;
        texte.remove_prefix(fin + 1);
    }
    return resultat;
}

Resultat<void> refuser_caractere_nul(std::string_view texte, std::string_view sujet)
{
    // The view carries its length, so the search also sees what follows a zero byte.
    if (texte.find('\0') != std::string_view::npos)
        return echec(fmt::format("{} ne peut pas contenir de caractère nul.", sujet));
    return {};
}

}
