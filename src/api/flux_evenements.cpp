/*
 * Turns the raw bytes of an event stream into separate blocks, then each block into an id, a data
 * text and an end mark. Chunks cut at any place go in through `ajouter`; `suivant` is then called
 * until it gives none, since one chunk can complete several blocks. Both work on one buffer with
 * two offsets, where m_examine stays at or after m_debut. `lire_bloc` keeps no state between
 * calls.
 */
#include "api/flux_evenements.h"
#include "commun/utf8.h"
#include <algorithm>

namespace kelo {

namespace {

std::string_view sans_blancs(std::string_view texte)
{
    auto blanc = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!texte.empty() && blanc(texte.front()))
        texte.remove_prefix(1);
    while (!texte.empty() && blanc(texte.back()))
        texte.remove_suffix(1);
    return texte;
}

// Digits only after one optional "+"; none when empty, signed otherwise or too large.
std::optional<std::uint64_t> lire_identifiant(std::string_view texte)
{
    if (texte.starts_with('+'))
        texte.remove_prefix(1);
    if (texte.empty())
        return std::nullopt;
    std::uint64_t valeur = 0;
    for (char c : texte) {
        if (c < '0' || c > '9')
            return std::nullopt;
        auto chiffre = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying, as unsigned arithmetic would wrap silently. At
        // 1844674407370955161 a digit 5 still fits and gives UINT64_MAX, while a digit 6 lowers
        // the limit to 1844674407370955160 and is refused.
        if (valeur > (UINT64_MAX - chiffre) / 10)
            return std::nullopt;
        valeur = valeur * 10 + chiffre;
    }
    return valeur;
}

}

void DecoupeurFlux::ajouter(std::string_view morceau)
{
    // Handed-out bytes are dropped once they are the larger part, so appending stays cheap.
    if (m_debut > 0 && m_debut >= m_tampon.size() / 2) {
        m_tampon.erase(0, m_debut);
        // Both offsets count from the buffer's front, so they move back by the same amount;
        // m_examine is at least m_debut, so this cannot wrap.
        m_examine -= m_debut;
        m_debut = 0;
    }
    m_tampon.append(morceau);
    if (!m_tete_lue)
        retirer_marque();
}

void DecoupeurFlux::retirer_marque()
{
    // Nothing is handed out before this is settled: a part of the mark holds no separator.
    constexpr std::string_view marque = "\xEF\xBB\xBF";
    // An empty buffer or one or two matching bytes leave the question open until the next chunk.
    // Both offsets are still 0 at this stage, so the erase below needs no correction of them.
    if (m_tampon.size() < marque.size() && marque.starts_with(m_tampon))
        return;
    if (m_tampon.starts_with(marque))
        m_tampon.erase(0, marque.size());
    m_tete_lue = true;
}

std::optional<std::string> DecoupeurFlux::suivant()
{
    std::string_view reste(m_tampon);
    std::size_t depart = std::max(m_debut, m_examine);
    std::size_t lf = reste.find("\n\n", depart);
    std::size_t crlf = reste.find("\r\n\r\n", depart);
    if (lf == std::string_view::npos && crlf == std::string_view::npos) {
        // A separator may begin in the last three bytes and end in the next chunk.
        m_examine = std::max(m_debut, m_tampon.size() >= 3 ? m_tampon.size() - 3 : 0);
        return std::nullopt;
    }
    // A separator that was not found is npos, the largest value, so the minimum picks the one that
    // exists. For "id:4\n\n" at the start, fin is 4, the block is "id:4" and m_debut becomes 6.
    std::size_t fin = std::min(lf, crlf);
    std::size_t longueur_separateur = fin == lf ? 2 : 4;
    std::string bloc = m_tampon.substr(m_debut, fin - m_debut);
    m_debut = fin + longueur_separateur;
    m_examine = m_debut;
    return bloc;
}

BlocFlux lire_bloc(std::string_view octets)
{
    std::string texte = utf8_avec_remplacement(octets);
    BlocFlux bloc;
    std::string_view reste(texte);
    for (;;) {
        std::size_t fin = reste.find('\n');
        std::string_view ligne = reste.substr(0, fin);
        if (fin != std::string_view::npos && ligne.ends_with('\r'))
            ligne.remove_suffix(1);
        if (ligne.starts_with(':')) {
            if (sans_blancs(ligne.substr(1)) == "stream closed") {
                bloc.flux_clos = true;
                return bloc;
            }
        } else if (ligne.starts_with("data:")) {
            // At most one space after the colon belongs to the format; further ones are data.
            std::string_view valeur = ligne.substr(5);
            if (valeur.starts_with(' '))
                valeur.remove_prefix(1);
            if (!bloc.donnees.empty())
                bloc.donnees += '\n';
            bloc.donnees += valeur;
        } else if (ligne.starts_with("id:")) {
            bloc.id = lire_identifiant(sans_blancs(ligne.substr(3)));
        }
        if (fin == std::string_view::npos)
            break;
        reste.remove_prefix(fin + 1);
    }
    return bloc;
}

}
