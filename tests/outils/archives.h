#pragma once
#include "outils/dossier_temporaire.h"
#include <string>
#include <vector>

namespace kelo::tests {

// One tar entry as written, byte for byte: the name is stored as given (no normalisation),
// so hostile names reach the reader exactly.
struct EntreeTar {
    std::string nom;
    char type = '0'; // '0' file, '1' hard link, '2' symlink, '3' char, '4' block, '5' folder, '6' fifo
    std::string contenu;
    std::string lien;
    unsigned mode = 0644;
    // How a name too long for the header travels: a GNU long-name entry, or a pax record.
    enum class NomLong { Gnu, Pax } nom_long = NomLong::Gnu;
};

// A tar stream of the entries, with its two zero blocks at the end.
std::string tar(std::vector<EntreeTar> const& entrees);

// The bytes gzip-compressed as one member.
std::string gzip(std::string const& octets);

// A release archive: the entries, tarred and gzipped.
std::string archive(std::vector<EntreeTar> const& entrees);

// SHA-256 in lower-case hexadecimal, computed in one call.
std::string sha256(std::string const& octets);

// A small tmpfs mounted on a fresh folder: a second volume, or a disk that fills up.
// Mounting needs root; `monte` tells whether it worked (the reason is in `raison`).
class VolumeTmpfs {
public:
    explicit VolumeTmpfs(std::string const& taille);
    ~VolumeTmpfs();
    VolumeTmpfs(VolumeTmpfs const&) = delete;
    VolumeTmpfs& operator=(VolumeTmpfs const&) = delete;

    bool monte = false;
    std::string raison;
    DossierTemporaire dossier;
};

}
