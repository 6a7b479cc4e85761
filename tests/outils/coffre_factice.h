/*
 * Stands in for the platform's credential store with a map in memory. The state lives in a shared
 * block, so a test that keeps its pointer can preload entries, switch refusals on and read the
 * deletion count while the code under test owns the store. Each operation takes the block's mutex
 * before touching it.
 */
#pragma once
#include "plateforme/coffre.h"
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kelo::tests {

// A credential store that keeps entries in memory, counts deletions and refuses on demand.
class CoffreFactice final : public plateforme::Coffre {
public:
    struct Contenu {
        std::mutex mutex;
        std::map<std::string, std::string> entrees;
        bool refuse_ecriture = false;
        bool refuse_lecture = false;
        int effacements = 0;
    };

    explicit CoffreFactice(std::shared_ptr<Contenu> contenu)
        : m_contenu(std::move(contenu))
    {
    }

    Resultat<std::optional<std::string>> lire(std::string_view cle) override
    {
        std::lock_guard verrou(m_contenu->mutex);
        if (m_contenu->refuse_lecture)
            return echec("lecture refusée");
        auto trouve = m_contenu->entrees.find(std::string(cle));
        // An unknown key is a success holding an empty optional, distinct from the error of a
        // refused read.
        if (trouve == m_contenu->entrees.end())
            return std::optional<std::string> {};
        return std::optional<std::string>(trouve->second);
    }

    Resultat<void> ecrire(std::string_view cle, std::string_view secret) override
    {
        std::lock_guard verrou(m_contenu->mutex);
        if (m_contenu->refuse_ecriture)
            return echec("écriture refusée");
        m_contenu->entrees[std::string(cle)] = std::string(secret);
        return {};
    }

    Resultat<void> effacer(std::string_view cle) override
    {
        std::lock_guard verrou(m_contenu->mutex);
        // Counts calls, not removals: deleting an absent key also adds one and succeeds.
        ++m_contenu->effacements;
        m_contenu->entrees.erase(std::string(cle));
        return {};
    }

private:
    std::shared_ptr<Contenu> m_contenu;
};

}
