/*
 * Measures free space, identifies volumes, and moves files or whole trees. A move is first tried
 * as a plain rename; only when source and target lie on different file systems is the tree copied
 * beside the target, renamed into place and then removed from its old location. The copy recurses
 * through directories, recreates symbolic links as links, and stops at the first error, leaving
 * the clean-up of the partial copy to the move.
 */
#include "plateforme/disque.h"
#include "commun/fichier.h"
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace kelo::plateforme {

namespace {

// Closes its descriptor on every way out of a scope. A negative value means there is nothing to
// close.
struct Descripteur {
    int valeur = -1;
    ~Descripteur()
    {
        if (valeur >= 0)
            ::close(valeur);
    }
};

Resultat<void> ecrire_tout(int descripteur, char const* octets, std::size_t taille)
{
    // write may accept only part of the buffer, so the pointer and the remaining size advance by
    // what was really written.
    while (taille > 0) {
        ssize_t ecrit = ::write(descripteur, octets, taille);
        if (ecrit < 0) {
            if (errno == EINTR)
                continue;
            return echec(erreur_os());
        }
        octets += ecrit;
        taille -= static_cast<std::size_t>(ecrit);
    }
    return {};
}

// Our own copy, so a full disk reads as "No space left on device (os error 28)" and not as
// the library's generic input/output error.
Resultat<void> copier_fichier(std::filesystem::path const& source, std::filesystem::path const& cible, struct stat const& infos)
{
    Descripteur entree { ::open(source.c_str(), O_RDONLY | O_CLOEXEC) };
    if (entree.valeur < 0)
        return echec(erreur_os());
    // O_EXCL makes an existing target an error (EEXIST) instead of overwriting it.
    Descripteur sortie { ::open(cible.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, infos.st_mode & 07777) };
    if (sortie.valeur < 0)
        return echec(erreur_os());
    std::vector<char> tampon(1 << 20);
    for (;;) {
        ssize_t lu = ::read(entree.valeur, tampon.data(), tampon.size());
        if (lu < 0) {
            if (errno == EINTR)
                continue;
            return echec(erreur_os());
        }
        if (lu == 0)
            break;
        if (auto ecrit = ecrire_tout(sortie.valeur, tampon.data(), static_cast<std::size_t>(lu)); !ecrit)
            return ecrit;
    }
    // The times are set after the last write, which would otherwise change the modification time
    // again.
    struct timespec temps[2] = { infos.st_atim, infos.st_mtim };
    ::futimens(sortie.valeur, temps);
    // Closed by hand because a delayed write error can surface only here, and the destructor would
    // drop it. The field is set to -1 first so that the descriptor is not closed twice.
    int descripteur = sortie.valeur;
    sortie.valeur = -1;
    if (::close(descripteur) != 0)
        return echec(erreur_os());
    return {};
}

Resultat<void> copier_arbre(std::filesystem::path const& source, std::filesystem::path const& cible)
{
    // lstat does not follow links, so a link is seen as a link and its target is never copied in
    // its place.
    struct stat infos {};
    if (::lstat(source.c_str(), &infos) != 0)
        return echec(erreur_os());
    if (S_ISREG(infos.st_mode))
        return copier_fichier(source, cible, infos);
    if (S_ISLNK(infos.st_mode)) {
        std::vector<char> lien(static_cast<std::size_t>(infos.st_size) + 1);
        ssize_t longueur = ::readlink(source.c_str(), lien.data(), lien.size());
        if (longueur < 0)
            return echec(erreur_os());
        lien[static_cast<std::size_t>(longueur)] = '\0';
        if (::symlink(lien.data(), cible.c_str()) != 0)
            return echec(erreur_os());
        return {};
    }
    // Sockets, pipes and devices cannot be copied by content: one of them anywhere in the tree
    // makes the whole copy fail.
    if (!S_ISDIR(infos.st_mode))
        return echec(texte_erreur_os(ENOTSUP));
    // The owner's rights are added so that entries can be created inside a copy of a read-only
    // directory. A source in mode 0555 is requested as 0755 here and put back to 0555 once it is
    // filled.
    if (::mkdir(cible.c_str(), (infos.st_mode & 07777) | S_IRWXU) != 0)
        return echec(erreur_os());
    std::unique_ptr<DIR, int (*)(DIR*)> dossier(::opendir(source.c_str()), ::closedir);
    if (!dossier)
        return echec(erreur_os());
    for (;;) {
        // readdir returns null both at the end and on failure; only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        struct dirent* entree = ::readdir(dossier.get());
        if (!entree) {
            if (errno != 0)
                return echec(erreur_os());
            break;
        }
        std::string_view nom = entree->d_name;
        if (nom == "." || nom == "..")
            continue;
        if (auto copie = copier_arbre(source / nom, cible / nom); !copie)
            return copie;
    }
    ::chmod(cible.c_str(), infos.st_mode & 07777);
    return {};
}

Erreur erreur_de(std::error_code const& code) { return Erreur(texte_erreur_os(code.value())); }

}

std::optional<std::uint64_t> espace_libre(std::filesystem::path const& chemin)
{
    struct statvfs infos {};
    if (::statvfs(chemin.c_str(), &infos) != 0)
        return std::nullopt;
    // f_bavail leaves out the blocks kept for root, as a user's write would see them.
    std::uint64_t blocs = infos.f_bavail;
    // f_bavail counts blocks of f_frsize bytes; f_bsize serves only when that field is zero. With
    // 1000 blocks of 4096 bytes the result is 4096000, and a product too large for 64 bits is
    // capped at the maximum instead of wrapping.
    std::uint64_t taille = infos.f_frsize != 0 ? infos.f_frsize : infos.f_bsize;
    if (taille != 0 && blocs > std::numeric_limits<std::uint64_t>::max() / taille)
        return std::numeric_limits<std::uint64_t>::max();
    return blocs * taille;
}

std::optional<std::uint64_t> identifiant_volume(std::filesystem::path const& chemin)
{
    struct stat infos {};
    if (::stat(chemin.c_str(), &infos) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(infos.st_dev);
}

Resultat<void> deplacer(std::filesystem::path const& source, std::filesystem::path const& cible)
{
    if (::rename(source.c_str(), cible.c_str()) == 0)
        return {};
    if (errno != EXDEV)
        return echec(erreur_os());

    // Copy under a neighbouring name first, so a target never holds half a tree.
    std::filesystem::path copie = cible;
    // The copy stays in the target's own directory, so that the final rename does not cross file
    // systems: "a/b" is prepared as "a/b.deplacement".
    copie += ".deplacement";
    std::error_code code;
    // Leftovers of an interrupted move would make the copy fail with EEXIST. An error here is not
    // checked, since the copy would then report it.
    std::filesystem::remove_all(copie, code);
    if (auto copiee = copier_arbre(source, copie); !copiee) {
        std::error_code ignore;
        std::filesystem::remove_all(copie, ignore);
        return copiee;
    }
    if (::rename(copie.c_str(), cible.c_str()) != 0) {
        // The error is captured before the clean-up, whose system calls may change errno.
        Erreur erreur = erreur_os();
        std::error_code ignore;
        std::filesystem::remove_all(copie, ignore);
        return echec(std::move(erreur));
    }
    // The source goes only once the target is complete under its final name. An error from here on
    // therefore means that the data has arrived but the old location is not fully removed.
    std::filesystem::remove_all(source, code);
    if (code)
        return echec(erreur_de(code));
    return {};
}

}
