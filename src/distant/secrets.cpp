/*
 * Keeps secrets both in the system's credential store and in a map of this process, and builds the
 * names they are filed under. Writing and erasing touch both; reading prefers the store. One mutex
 * guards the map and the store pointer, but it is released before the store is read or written, so
 * a slow store does not hold up the map.
 */
#include "distant/secrets.h"
#include "etat/etat.h"
#include <map>
#include <mutex>

namespace kelo {

namespace {

struct Secrets {
    std::mutex mutex;
    // `std::less<>` lets `find` take a `string_view` without building a string.
    std::map<std::string, std::string, std::less<>> en_memoire;
    std::shared_ptr<plateforme::Coffre> coffre;
};

Secrets& secrets()
{
    static auto* valeur = new Secrets;
    return *valeur;
}

// Creates the system store on first use, unless a test has set one. It takes the mutex itself, so
// calling it with that mutex held would deadlock.
std::shared_ptr<plateforme::Coffre> coffre()
{
    std::lock_guard verrou(secrets().mutex);
    if (!secrets().coffre)
        secrets().coffre = plateforme::coffre_systeme(identifiant_application);
    return secrets().coffre;
}

}

std::optional<std::string> lire_secret(std::string_view nom)
{
    // The store is asked first; any failure of it falls back to what this process wrote.
    if (auto stocke = coffre()->lire(nom); stocke && *stocke)
        return **stocke;
    // Also reached when the store answers but has no such entry.
    std::lock_guard verrou(secrets().mutex);
    auto trouve = secrets().en_memoire.find(nom);
    if (trouve == secrets().en_memoire.end())
        return std::nullopt;
    return trouve->second;
}

bool enregistrer_secret(std::string_view nom, std::string_view secret)
{
    bool accepte = coffre()->ecrire(nom, secret).has_value();
    std::lock_guard verrou(secrets().mutex);
    secrets().en_memoire.insert_or_assign(std::string(nom), std::string(secret));
    return accepte;
}

void effacer_secret(std::string_view nom)
{
    // A refusal of the store is dropped on purpose: nothing can be done about it from here.
    (void)coffre()->effacer(nom);
    std::lock_guard verrou(secrets().mutex);
    if (auto trouve = secrets().en_memoire.find(nom); trouve != secrets().en_memoire.end())
        secrets().en_memoire.erase(trouve);
}

// Changing the mode, address or SSH target changes this name, so a key is found only with the
// settings it was saved under.
std::string nom_secret_api(Reglage const& reglage) { return "api:" + identite_serveur(reglage).value_or(""); }

std::string nom_secret_mot_de_passe(CibleSsh const& cible) { return "ssh-mot-de-passe:" + afficher_cible(cible); }

std::string nom_secret_phrase(std::string_view chemin_cle) { return "ssh-phrase:" + std::string(chemin_cle); }

void definir_coffre_pour_tests(std::unique_ptr<plateforme::Coffre> nouveau)
{
    std::lock_guard verrou(secrets().mutex);
    secrets().coffre = std::move(nouveau);
}

void oublier_secrets_en_memoire_pour_tests()
{
    std::lock_guard verrou(secrets().mutex);
    secrets().en_memoire.clear();
}

}
