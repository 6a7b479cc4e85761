/*
 * Builds release archives in memory and offers a small tmpfs to test against. For each entry, the
 * tar writer emits a 512-byte header and then the content padded to whole blocks, with an extra
 * entry ahead of it when the name is longer than 100 bytes. The gzip step compresses a finished
 * stream in one call, and the archive function simply chains the two. The volume guard mounts over
 * its own temporary folder and unmounts before that folder is deleted.
 */
#include "outils/archives.h"
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/mount.h>
#include <openssl/sha.h>
#include <stdexcept>
#include <zlib.h>

namespace kelo::tests {

namespace {

// Takes the lowest three bits each turn, so digits that do not fit are dropped: 0644 in a field of
// 8 becomes "0000644" and the NUL.
void octal(char* champ, std::size_t taille, unsigned long long valeur)
{
    // Digits right-aligned on zeros, then the field's final NUL.
    for (std::size_t i = taille - 1; i-- > 0; valeur >>= 3)
        champ[i] = static_cast<char>('0' + (valeur & 7));
    champ[taille - 1] = '\0';
}

std::string entete(std::string const& nom, char type, std::size_t taille, std::string const& lien, unsigned mode)
{
    char bloc[512] = {};
    std::memcpy(bloc, nom.data(), std::min<std::size_t>(nom.size(), 100));
    octal(bloc + 100, 8, mode);
    octal(bloc + 108, 8, 0);
    octal(bloc + 116, 8, 0);
    octal(bloc + 124, 12, taille);
    octal(bloc + 136, 12, 1700000000);
    bloc[156] = type;
    std::memcpy(bloc + 157, lien.data(), std::min<std::size_t>(lien.size(), 100));
    std::memcpy(bloc + 257, "ustar", 6);
    std::memcpy(bloc + 263, "00", 2);
    // The checksum is summed with its own field read as eight spaces, so this fill must come after
    // all other fields and before the loop.
    std::memset(bloc + 148, ' ', 8);
    unsigned somme = 0;
    for (unsigned char c : bloc)
        somme += c;
    std::snprintf(bloc + 148, 8, "%06o", somme);
    bloc[155] = ' ';
    return std::string(bloc, sizeof bloc);
}

std::string rembourre(std::string contenu)
{
    // The outer modulo keeps a full block from gaining another: 700 bytes get 324 zeros, 512 bytes
    // get none.
    contenu.append((512 - contenu.size() % 512) % 512, '\0');
    return contenu;
}

std::string enregistrement_pax(std::string const& cle, std::string const& valeur)
{
    // The record's length counts its own digits.
    std::string corps = " " + cle + "=" + valeur + "\n";
    std::size_t longueur = corps.size() + 1;
    // A 110-byte path gives a body of 117 bytes; the search starts at 118 and stops at 120, which
    // is 117 plus its own three digits.
    while (std::to_string(longueur).size() + corps.size() != longueur)
        ++longueur;
    return std::to_string(longueur) + corps;
}

}

std::string tar(std::vector<EntreeTar> const& entrees)
{
    std::string flux;
    for (auto const& entree : entrees) {
        std::string nom = entree.nom;
        if (nom.size() > 100) {
            if (entree.nom_long == EntreeTar::NomLong::Gnu) {
                std::string long_nom = nom + '\0';
                flux += entete("././@LongLink", 'L', long_nom.size(), "", 0644);
                flux += rembourre(long_nom);
            } else {
                std::string pax = enregistrement_pax("path", nom);
                flux += entete("PaxHeaders/entree", 'x', pax.size(), "", 0644);
                flux += rembourre(pax);
            }
            // The header holds only the first 100 bytes; the full name is in the entry just
            // written, which must come directly before this one.
            nom = nom.substr(0, 100);
        }
        // Only regular files carry data; for another type the content is ignored and the size
        // field stays 0.
        std::size_t taille = entree.type == '0' ? entree.contenu.size() : 0;
        flux += entete(nom, entree.type, taille, entree.lien, entree.mode);
        if (taille > 0)
            flux += rembourre(entree.contenu);
    }
    flux.append(1024, '\0');
    return flux;
}

std::string gzip(std::string const& octets)
{
    z_stream flux {};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
    if (deflateInit2(&flux, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // The single Z_FINISH call below must end the stream, so the buffer is sized for the worst
    // case first and cut to the real length afterwards.
    std::string sortie(deflateBound(&flux, octets.size()) + 64, '\0');
    flux.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(octets.data()));
    flux.avail_in = static_cast<uInt>(octets.size());
    flux.next_out = reinterpret_cast<Bytef*>(sortie.data());
    flux.avail_out = static_cast<uInt>(sortie.size());
    if (deflate(&flux, Z_FINISH) != Z_STREAM_END)
        throw std::runtime_error("deflate");
    sortie.resize(flux.total_out);
    deflateEnd(&flux);
    return sortie;
}

std::string archive(std::vector<EntreeTar> const& entrees) { return gzip(tar(entrees)); }

std::string sha256(std::string const& octets)
{
    unsigned char resume[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<unsigned char const*>(octets.data()), octets.size(), resume);
    std::string texte;
    char deux[3];
    for (unsigned char c : resume) {
        std::snprintf(deux, sizeof deux, "%02x", c);
        texte += deux;
    }
    return texte;
}

VolumeTmpfs::VolumeTmpfs(std::string const& taille)
{
    monte = ::mount("tmpfs", dossier.chemin().c_str(), "tmpfs", 0, ("size=" + taille).c_str()) == 0;
    if (!monte)
        raison = std::string("mounting a tmpfs needs root: ") + std::strerror(errno);
}

VolumeTmpfs::~VolumeTmpfs()
{
    // This body runs before the member folder is destroyed, so the folder is removed once the
    // mount is detached from it, even if a file there is still open.
    if (monte)
        ::umount2(dossier.chemin().c_str(), MNT_DETACH);
}

}
