/*
 * Keeps a log as one JSON entry per line of journal.jsonl and reads the latest entries back.
 * ajouter_au_journal takes the file's lock, writes the entry, then calls couper only if the file
 * has passed taille_max_journal. The cut and the reader both split text with decouper_lignes,
 * whose views point into the text they were given, so that text must outlive them.
 */
#include "application/journal.h"
#include "commun/fichier.h"
#include "commun/utf8.h"
#include "etat/etat.h"
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kelo {

namespace {

// "a\n\nb\r\n" gives "a", an empty line and "b": blank lines are kept, and a final line break adds
// no extra line.
std::vector<std::string_view> decouper_lignes(std::string_view texte)
{
    std::vector<std::string_view> lignes;
    std::size_t debut = 0;
    while (debut <= texte.size()) {
        std::size_t fin = texte.find('\n', debut);
        if (fin == std::string_view::npos) {
            if (debut < texte.size())
                lignes.push_back(texte.substr(debut));
            break;
        }
        std::string_view ligne = texte.substr(debut, fin - debut);
        if (!ligne.empty() && ligne.back() == '\r')
            ligne.remove_suffix(1);
        lignes.push_back(ligne);
        debut = fin + 1;
    }
    return lignes;
}

// Rewrites the file in place with its last lines; the caller holds the file's lock.
Resultat<void> couper(int fd)
{
    std::string texte;
    if (::lseek(fd, 0, SEEK_SET) < 0)
        return echec(erreur_os());
    char tampon[65536];
    for (;;) {
        ssize_t lu = ::read(fd, tampon, sizeof tampon);
        if (lu < 0) {
            if (errno == EINTR)
                continue;
            return echec(erreur_os());
        }
        if (lu == 0)
            break;
        texte.append(tampon, static_cast<std::size_t>(lu));
    }
    auto lignes = decouper_lignes(texte);
    // With 5003 lines premier is 3 and the three oldest go; with 5000 or fewer it is 0 and the
    // text is kept whole.
    std::size_t premier = lignes.size() > lignes_gardees_journal ? lignes.size() - lignes_gardees_journal : 0;
    std::string garde;
    for (std::size_t i = premier; i < lignes.size(); ++i) {
        garde.append(lignes[i]);
        garde.push_back('\n');
    }
    if (::ftruncate(fd, 0) != 0)
        return echec(erreur_os());
    // ftruncate leaves the offset where the reading ended; writing from there would start the file
    // with a gap of zero bytes.
    if (::lseek(fd, 0, SEEK_SET) < 0)
        return echec(erreur_os());
    return ecrire_tout(fd, garde);
}

}

Resultat<void> ajouter_au_journal(std::filesystem::path const& dossier, json const& entree)
{
    auto chemin = dossier / "journal.jsonl";
    // The cut rewrites the file: no append may land while it runs.
    auto verrou = verrouiller_fichier(chemin);
    if (auto cree = creer_dossiers(dossier); !cree)
        return cree;
    int fd = ::open(chemin.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return echec(erreur_os());
    // Closes the descriptor on each return path. Both guards are declared after the lock, so they
    // close before it is released.
    struct Fermer {
        int fd;
        ~Fermer() { ::close(fd); }
    } fermer { fd };

    // JSON escapes line breaks inside strings, so the compact text stays on one line and the added
    // one ends the entry.
    std::string ligne = json_compact(trier_cles(entree));
    ligne.push_back('\n');
    if (auto ecrit = ecrire_tout(fd, ligne); !ecrit)
        return ecrit;

    struct stat infos {};
    // The entry is already written, so a size that cannot be read still counts as success and only
    // puts off the cut.
    if (::fstat(fd, &infos) != 0)
        return {};
    if (static_cast<std::uintmax_t>(infos.st_size) <= taille_max_journal)
        return {};
    // O_APPEND would put the rewritten text after the old one: reopen without it.
    int fd_coupe = ::open(chemin.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_coupe < 0)
        return echec(erreur_os());
    Fermer fermer_coupe { fd_coupe };
    return couper(fd_coupe);
}

json lire_entrees_journal(std::filesystem::path const& dossier, std::uint64_t limite)
{
    json entrees = json::array();
    auto texte = lire_fichier_si_present(dossier / "journal.jsonl");
    if (!texte || !est_utf8(*texte))
        return entrees;
    std::vector<std::string_view> lignes;
    for (auto ligne : decouper_lignes(*texte))
        if (!rogner(ligne).empty())
            lignes.push_back(ligne);
    std::size_t nombre = static_cast<std::size_t>(std::min<std::uint64_t>(limite, lignes_gardees_journal));
    // Lines are counted before they are parsed, so a bad line uses up a place: a limite of 10 with
    // two bad lines among the last ten returns 8 entries. A limite of 0 returns none.
    std::size_t premier = lignes.size() > nombre ? lignes.size() - nombre : 0;
    for (std::size_t i = premier; i < lignes.size(); ++i) {
        auto valeur = analyser_json(lignes[i]);
        if (valeur)
            entrees.push_back(std::move(*valeur));
    }
    return entrees;
}

Resultat<json> ajouter_journal(Etat& etat, json const& entree)
{
    if (auto ajoute = ajouter_au_journal(etat.chemins.donnees_app, entree); !ajoute)
        return std::unexpected(ajoute.error());
    return json(nullptr);
}

Resultat<json> lire_journal(Etat& etat, std::uint64_t limite)
{
    return lire_entrees_journal(etat.chemins.donnees_app, limite);
}

}
