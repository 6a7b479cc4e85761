#pragma once
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace kelo {

// What a failure is, for the callers that treat some apart whatever its sentences say.
enum class GenreErreur {
    Ordinaire,
    // The user stopped the work (an installation cancelled).
    Annulation,
    // The disk lacks the room the work needs.
    PlaceInsuffisante,
};

// A failure told as a chain of sentences: the outermost is what the page shows,
// the whole chain goes to the journal. Its kind is set where it is made and kept by `contexte`.
class Erreur {
public:
    explicit Erreur(std::string message, GenreErreur genre = GenreErreur::Ordinaire)
        : m_genre(genre)
    {
        m_chaine.push_back(std::move(message));
    }

    // Puts `phrase` in front: it becomes what the user reads, the old sentence its cause.
    [[nodiscard]] Erreur contexte(std::string phrase) &&
    {
        m_chaine.insert(m_chaine.begin(), std::move(phrase));
        return std::move(*this);
    }
    [[nodiscard]] Erreur contexte(std::string phrase) const&
    {
        Erreur copie = *this;
        return std::move(copie).contexte(std::move(phrase));
    }

    std::string const& message() const { return m_chaine.front(); }
    GenreErreur genre() const { return m_genre; }
    std::vector<std::string> const& chaine() const { return m_chaine; }
    // The whole chain on one line, outermost first, causes joined by ": ".
    std::string pour_journal() const;

private:
    std::vector<std::string> m_chaine; // never empty
    GenreErreur m_genre;
};

template<typename T>
using Resultat = std::expected<T, Erreur>;

inline std::unexpected<Erreur> echec(std::string message) { return std::unexpected(Erreur(std::move(message))); }
inline std::unexpected<Erreur> echec(Erreur erreur) { return std::unexpected(std::move(erreur)); }

}
