/*
 * Flattens an error's chain of sentences into one text for the journal.
 */
#include "commun/erreur.h"

namespace kelo {

std::string Erreur::pour_journal() const
{
    std::string texte;
    for (auto const& phrase : m_chaine) {
        if (!texte.empty())
            texte += ": ";
        texte += phrase;
    }
    return texte;
}

}
