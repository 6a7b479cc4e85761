/*
 * Wraps the system's file calls so that failures come back as values with the system's wording.
 * The readers share one bounded loop, and a replacement goes through a temporary neighbour and a
 * rename. Per-path locks live in a registry; the writing functions take none themselves, so
 * callers that may overlap lock first.
 */
#include "commun/fichier.h"
#include "commun/utf8.h"
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <unistd.h>

namespace kelo {

std::string texte_erreur_os(int numero)
{
    char tampon[256];
    // The GNU strerror_r returns the text, which may not be the buffer.
    char const* texte = strerror_r(numero, tampon, sizeof tampon);
    return fmt::format("{} (os error {})", texte, numero);
}

// Call it straight after the failure, before anything else can change errno.
Erreur erreur_os() { return Erreur(texte_erreur_os(errno)); }

namespace {

// Reads up to `taille_max` + 1 bytes: one more than the limit tells a file that is too large
// without reading it whole (its size as stat gives it may change while it is read).
Resultat<std::string> lire_jusqua(fs::path const& chemin, std::size_t taille_max)
{
    int fd = ::open(chemin.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return echec(erreur_os());
    std::string contenu;
    char tampon[65536];
    while (contenu.size() <= taille_max) {
        // With 10 bytes allowed and 8 held, 3 are asked for: an eleventh byte ends the loop and
        // shows the excess.
        std::size_t voulu = std::min(sizeof tampon, taille_max - contenu.size() + 1);
        ssize_t lu = ::read(fd, tampon, voulu);
        if (lu < 0) {
            if (errno == EINTR)
                continue;
            // Built before the close, which may overwrite errno.
            Erreur erreur = erreur_os();
            ::close(fd);
            return echec(std::move(erreur));
        }
        if (lu == 0)
            break;
        contenu.append(tampon, static_cast<std::size_t>(lu));
    }
    ::close(fd);
    return contenu;
}

}

Resultat<std::string> lire_fichier(fs::path const& chemin)
{
    // One below the maximum, because the loop may read one byte past its limit and the string must
    // still hold it.
    return lire_jusqua(chemin, std::string().max_size() - 1);
}

std::optional<std::string> lire_fichier_si_present(fs::path const& chemin)
{
    auto contenu = lire_fichier(chemin);
    if (!contenu)
        return std::nullopt;
    return std::move(*contenu);
}

std::optional<std::string> lire_fichier_borne(fs::path const& chemin, std::size_t taille_max)
{
    auto contenu = lire_jusqua(chemin, taille_max);
    if (!contenu || contenu->size() > taille_max)
        return std::nullopt;
    return std::move(*contenu);
}

Resultat<void> ecrire_tout(int fd, std::string_view contenu)
{
    std::size_t ecrit = 0;
    while (ecrit < contenu.size()) {
        ssize_t n = ::write(fd, contenu.data() + ecrit, contenu.size() - ecrit);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return echec(erreur_os());
        }
        ecrit += static_cast<std::size_t>(n);
    }
    return {};
}

Resultat<void> ecrire_fichier(fs::path const& chemin, std::string_view contenu)
{
    int fd = ::open(chemin.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return echec(erreur_os());
    if (auto ecrit = ecrire_tout(fd, contenu); !ecrit) {
        ::close(fd);
        return ecrit;
    }
    // Some file systems report a failed write only at close, so its result counts too.
    if (::close(fd) != 0)
        return echec(erreur_os());
    return {};
}

Resultat<void> ecrire_fichier_atomique(fs::path temporaire, fs::path cible)
{
    // The rename is a single step for readers, who find the old file or the new one; both paths
    // must lie on the same file system.
    if (::rename(temporaire.c_str(), cible.c_str()) != 0)
        return echec(erreur_os());
    return {};
}

fs::path nom_temporaire(fs::path const& cible)
{
    fs::path temporaire = cible;
    temporaire += ".tmp";
    return temporaire;
}

Resultat<void> remplacer_fichier(fs::path const& cible, std::string_view contenu)
{
    // The name is the same at each call, which is why writers of one target must take turns.
    fs::path temporaire = nom_temporaire(cible);
    if (auto ecrit = ecrire_fichier(temporaire, contenu); !ecrit)
        return ecrit;
    return ecrire_fichier_atomique(std::move(temporaire), cible);
}

Resultat<void> creer_dossiers(fs::path const& dossier)
{
    std::error_code code;
    fs::create_directories(dossier, code);
    if (code)
        return echec(texte_erreur_os(code.value()));
    return {};
}

std::unique_lock<std::mutex> verrouiller_fichier(fs::path const& chemin)
{
    // Entries are never erased and each mutex has its own allocation, so the pointer stays valid
    // once the registry is unlocked.
    static std::mutex registre_mutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> registre;
    std::mutex* verrou;
    {
        std::lock_guard garde(registre_mutex);
        std::error_code code;
        // Normalising lets "a/../b" and "b" share a lock. Only the text is compared: a symbolic
        // link and its target have separate locks.
        fs::path absolu = fs::absolute(chemin, code);
        auto& place = registre[(code ? chemin : absolu).lexically_normal().string()];
        if (!place)
            place = std::make_unique<std::mutex>();
        verrou = place.get();
    }
    // Taken once the registry is free, so waiting for one file does not hold up the others. A
    // thread that already holds this lock must not ask again: std::mutex is not recursive.
    return std::unique_lock(*verrou);
}

std::string texte_chemin(fs::path const& chemin) { return utf8_avec_remplacement(chemin.native()); }

void reveiller(int eventfd)
{
    // An eventfd takes its increment as an eight-byte integer.
    std::uint64_t un = 1;
    (void)!write(eventfd, &un, sizeof un);
}

}
