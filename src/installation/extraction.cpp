/*
 * Unpacks a gzip-compressed tar archive into a folder, using two threads. One inflates the file
 * into pieces of memory, while the calling thread pulls those pieces through libarchive and writes
 * the entries to disk. A fixed set of buffers circulates between them, from free to filled to lent
 * to the reader and back to free, under one mutex and one condition variable. Each entry name is
 * checked and turned into a relative path before its folder or file is created. Failures on the
 * inflating thread are stored and reach the caller as libarchive read errors.
 */
#include "installation/extraction.h"
#include "commun/incidents.h"
#include "commun/fichier.h"
#include "commun/utf8.h"
#include "installation/controle.h"
#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_set>
#include <vector>
#include <zlib.h>

namespace kelo {

namespace {

constexpr std::size_t taille_lecture = 256 * 1024;
constexpr std::size_t taille_morceau = 1024 * 1024;
// The constructor allocates one piece more than this, because the tar reader keeps one while the
// others are filled or wait. That makes 5 pieces of 1 MiB, so about 5 MiB at most.
constexpr std::size_t morceaux_en_vol = 4;

// Inflates the gzip stream on a thread of its own, so decompression and the writing of files
// overlap as they do when tar pipes through gzip. Pieces travel through a small bounded
// queue: memory stays flat whatever the archive's size.
class Decompresseur {
public:
    // The file is borrowed: it must be positioned at its first byte, stay open and be left alone
    // by other code until the destructor has joined the thread.
    explicit Decompresseur(std::FILE* fichier)
        : m_fichier(fichier)
    {
        for (std::size_t i = 0; i < morceaux_en_vol + 1; ++i)
            m_libres.push_back(std::make_unique<std::vector<unsigned char>>());
        // Started in the body, not in the initialiser list: the mutex, queues and flags are
        // declared after m_fil and must exist before the thread touches them.
        m_fil = std::thread([this] {
            // The reader waits for an end: an exception ends the stream as a failure.
            if (!executer_protege("décompression", [this] { produire(); }))
                finir("gzip: erreur interne");
        });
    }

    // Stops the producer even when the archive was not read to its end. The flag is set under the
    // lock so that a producer about to sleep in prendre_libre cannot miss it. The join is
    // required, since destroying a joinable std::thread ends the process.
    ~Decompresseur()
    {
        {
            std::lock_guard verrou(m_mutex);
            m_arret = true;
        }
        m_condition.notify_all();
        m_fil.join();
    }

    // The next piece of the tar stream; empty at its end. The previous piece stays valid until
    // this call, as the tar reader expects. std::nullopt after a failure (see `erreur`).
    std::optional<std::span<unsigned char const>> suivant()
    {
        std::unique_lock verrou(m_mutex);
        // The reader is done with the piece it was lent, so it goes back to the free list and may
        // wake the producer. After the move m_remis is null, so a piece is never returned twice.
        if (m_remis) {
            m_libres.push_back(std::move(m_remis));
            m_condition.notify_all();
        }
        m_condition.wait(verrou, [this] { return !m_prets.empty() || m_fini; });
        // Filled pieces are served before the end is looked at: data decoded ahead of an error
        // still reaches the reader, and the error shows only once the queue is drained.
        if (m_prets.empty()) {
            if (m_erreur)
                return std::nullopt;
            return std::span<unsigned char const>();
        }
        m_remis = std::move(m_prets.front());
        m_prets.pop_front();
        return std::span<unsigned char const>(m_remis->data(), m_remis->size());
    }

    std::string erreur() const
    {
        std::lock_guard verrou(m_mutex);
        return m_erreur.value_or("");
    }

private:
    // Sets the error and the end flag under one lock, so the reader cannot see the end without its
    // reason. std::nullopt means a normal end.
    void finir(std::optional<std::string> erreur)
    {
        std::lock_guard verrou(m_mutex);
        m_erreur = std::move(erreur);
        m_fini = true;
        m_condition.notify_all();
    }

    // Waits for a free piece, which is what slows the producer down when the disk is slower than
    // inflation. Returns null only when the destructor asked for a stop, and that request wins
    // even if a piece is free.
    std::unique_ptr<std::vector<unsigned char>> prendre_libre()
    {
        std::unique_lock verrou(m_mutex);
        m_condition.wait(verrou, [this] { return !m_libres.empty() || m_arret; });
        if (m_arret)
            return nullptr;
        auto morceau = std::move(m_libres.back());
        m_libres.pop_back();
        return morceau;
    }

    // Needs no wait for room: the number of pieces in circulation already bounds the queue.
    void remettre(std::unique_ptr<std::vector<unsigned char>> morceau)
    {
        std::lock_guard verrou(m_mutex);
        m_prets.push_back(std::move(morceau));
        m_condition.notify_all();
    }

    // Fills one piece per turn of the outer loop. Each way out calls finir, except the stop
    // request, where no reader is waiting any more; a new return without it would leave suivant
    // blocked forever.
    void produire()
    {
        z_stream flux {};
        // 16 + 15: a gzip wrapper only, with its CRC and length checked at each member's end.
        if (inflateInit2(&flux, 16 + MAX_WBITS) != Z_OK) {
            finir("gzip: initialisation impossible");
            return;
        }
        struct Liberer {
            z_stream* flux;
            ~Liberer() { inflateEnd(flux); }
        } liberer { &flux };

        std::vector<unsigned char> entree(taille_lecture);
        bool fin_fichier = false;
        bool membre_fini = false;
        bool termine = false;
        // Reads more input only once zlib has used up the previous block, since next_in points
        // into the same buffer. False means a read error. At the end of the file it returns true
        // with avail_in still 0, so the caller must test that itself.
        auto remplir = [&]() -> bool {
            if (flux.avail_in > 0 || fin_fichier)
                return true;
            std::size_t lu = std::fread(entree.data(), 1, entree.size(), m_fichier);
            if (lu < entree.size()) {
                if (std::ferror(m_fichier))
                    return false;
                fin_fichier = true;
            }
            flux.next_in = entree.data();
            flux.avail_in = static_cast<uInt>(lu);
            return true;
        };
        while (!termine) {
            auto morceau = prendre_libre();
            if (!morceau)
                return;
            morceau->resize(taille_morceau);
            flux.next_out = morceau->data();
            flux.avail_out = static_cast<uInt>(morceau->size());
            while (flux.avail_out > 0) {
                if (!remplir()) {
                    finir(erreur_os().message());
                    return;
                }
                // The end of a member is handled on the next turn, after a refill, because the
                // next member's first byte may lie in a block not yet read.
                if (membre_fini) {
                    // Another member follows only when its magic byte does; anything else
                    // after a complete member is ignored, as gzip itself does.
                    if (flux.avail_in == 0 || flux.next_in[0] != 0x1f) {
                        termine = true;
                        break;
                    }
                    inflateReset(&flux);
                    membre_fini = false;
                }
                // Input ran out inside a member, so the file is cut short, or empty.
                if (flux.avail_in == 0) {
                    finir("gzip: unexpected end of file");
                    return;
                }
                // Z_BUF_ERROR only means that no progress was possible this time; the loop goes on
                // with more input or a new piece.
                int code = inflate(&flux, Z_NO_FLUSH);
                if (code == Z_STREAM_END)
                    membre_fini = true;
                else if (code != Z_OK && code != Z_BUF_ERROR) {
                    finir(fmt::format("gzip: {}", flux.msg ? flux.msg : "invalid compressed data"));
                    return;
                }
            }
            // Keeps only the bytes produced: with 748,576 of 1,048,576 left unused, the piece
            // shrinks to 300,000. An empty piece is not queued, because the reader would take its
            // zero length for the end of the stream.
            morceau->resize(morceau->size() - flux.avail_out);
            if (!morceau->empty())
                remettre(std::move(morceau));
        }
        finir(std::nullopt);
    }

    std::FILE* m_fichier;
    std::thread m_fil;
    // Guards every member below it; mutable so that the const erreur() can lock it.
    mutable std::mutex m_mutex;
    // Shared by both directions, a free piece for the producer and a filled one for the reader,
    // hence notify_all everywhere.
    std::condition_variable m_condition;
    std::vector<std::unique_ptr<std::vector<unsigned char>>> m_libres;
    std::deque<std::unique_ptr<std::vector<unsigned char>>> m_prets;
    // The piece the tar reader is using now, kept here so that its memory outlives the return of
    // suivant.
    std::unique_ptr<std::vector<unsigned char>> m_remis;
    std::optional<std::string> m_erreur;
    bool m_fini = false;
    bool m_arret = false;
};

// libarchive's read callback: a positive count is data, 0 is the end and -1 a failure. The error
// text is copied into the reader, where erreur_lecteur finds it, and goes through "%s" so that a
// percent sign in it is not read as a format.
la_ssize_t lire_morceau(struct archive* lecteur, void* contexte, void const** tampon)
{
    auto& decompresseur = *static_cast<Decompresseur*>(contexte);
    auto morceau = decompresseur.suivant();
    if (!morceau) {
        archive_set_error(lecteur, -1, "%s", decompresseur.erreur().c_str());
        return -1;
    }
    *tampon = morceau->data();
    return static_cast<la_ssize_t>(morceau->size());
}

struct FermerLecteur {
    void operator()(struct archive* lecteur) const { archive_read_free(lecteur); }
};

// libarchive may have no text for a failure, hence the fallback.
Erreur erreur_lecteur(struct archive* lecteur)
{
    char const* texte = archive_error_string(lecteur);
    return Erreur(texte ? texte : "archive illisible");
}

struct FermerFichier {
    void operator()(std::FILE* fichier) const { std::fclose(fichier); }
};

// Writes one plain file's content as the tar reader hands it over, block by block.
Resultat<void> ecrire_contenu(struct archive* lecteur, struct archive_entry* entree, std::filesystem::path const& cible,
    Signal const* annulation)
{
    // Mode "w" empties an existing file, so a name that occurs twice in the archive ends with its
    // last content. The "e" keeps the descriptor from being inherited by programs started
    // meanwhile.
    std::unique_ptr<std::FILE, FermerFichier> fichier(std::fopen(cible.c_str(), "wbe"));
    if (!fichier)
        return echec(erreur_os());
    // The blocks are already large: stdio's own buffer would only add a copy.
    std::setvbuf(fichier.get(), nullptr, _IONBF, 0);
    for (;;) {
        // One large file must not hold a cancelled installation for long.
        if (annulation && annulation->declenche())
            return echec(erreur_annulation());
        void const* bloc = nullptr;
        std::size_t taille = 0;
        la_int64_t decalage = 0;
        // The offset is required by the call but not used: blocks are written one after the other,
        // and the caller keeps sparse entries away from here.
        int code = archive_read_data_block(lecteur, &bloc, &taille, &decalage);
        if (code == ARCHIVE_EOF)
            break;
        // Codes below ARCHIVE_WARN are real failures; a mere warning still comes with usable data.
        if (code < ARCHIVE_WARN)
            return echec(erreur_lecteur(lecteur));
        if (taille > 0 && std::fwrite(bloc, 1, taille, fichier.get()) != taille)
            return echec(erreur_os());
    }
    // Released first so that the result of the close can be checked without closing twice. Closing
    // also comes before the time is set, so no later write can change it.
    if (std::fclose(fichier.release()) != 0)
        return echec(erreur_os());

    std::error_code code;
    // Mode 0755 is applied, 0644 is left alone, and the 0777 mask turns 04755 into 0755, dropping
    // the set-user-ID bit.
    auto mode = archive_entry_perm(entree);
    // A new file already has the usual mode; only programs and scripts need their bits.
    if ((mode & 0111) != 0)
        std::filesystem::permissions(cible, static_cast<std::filesystem::perms>(mode & 0777), code);
    if (archive_entry_mtime_is_set(entree)) {
        auto quand = std::chrono::sys_seconds(std::chrono::seconds(archive_entry_mtime(entree)));
        std::filesystem::last_write_time(cible, std::chrono::file_clock::from_sys(quand), code);
    }
    // Attributes that cannot be applied are not worth failing the installation for.
    return {};
}

std::string nom_brut(struct archive_entry* entree)
{
    // The UTF-8 form when the header gave one (pax), else the bytes as stored.
    if (char const* utf8 = archive_entry_pathname_utf8(entree))
        return utf8;
    if (char const* brut = archive_entry_pathname(entree))
        return brut;
    // An empty name does not pass placer_entree, so such an entry stops the extraction.
    return {};
}

}

// For version 1.2.0, "kelo-1.2.0/bin/x" gives "bin/x", "kelo-1.2.0" gives no path, and "autre/x"
// is an error.
Resultat<PlaceEntree> placer_entree(std::string_view nom_brut, std::string_view version)
{
    std::string nom = utf8_avec_remplacement(nom_brut);
    // Done before the checks, so that "..\x" is split and refused like "../x".
    std::replace(nom.begin(), nom.end(), '\\', '/');
    std::string prefixe = fmt::format("kelo-{}/", version);

    if (!nom.starts_with(prefixe)) {
        // The top folder may be stored without its final slash and then lacks the full prefix.
        // Both sides lose their slashes before they are compared.
        std::string_view sans_barres = nom;
        while (sans_barres.ends_with('/'))
            sans_barres.remove_suffix(1);
        std::string_view prefixe_nu = prefixe;
        while (prefixe_nu.ends_with('/'))
            prefixe_nu.remove_suffix(1);
        if (sans_barres == prefixe_nu)
            return PlaceEntree {};
        return echec(fmt::format("Contenu d’archive inattendu : {}", nom));
    }
    std::string_view reste = std::string_view(nom).substr(prefixe.size());
    if (reste.empty())
        return PlaceEntree {};

    bool refuse = false;
    // Compares whole segments, so "..a" passes. For "a/..", the first turn sees "a", the second
    // starts at 2 and sees "..", and the third would start at 5, past the size of 4.
    for (std::size_t debut = 0; debut <= reste.size();) {
        std::size_t fin = reste.find('/', debut);
        if (fin == std::string_view::npos)
            fin = reste.size();
        if (reste.substr(debut, fin - debut) == "..")
            refuse = true;
        debut = fin + 1;
    }
    // A leading slash, as left by "kelo-1.2.0//x", would make the path absolute, and joining it to
    // the target would discard the target.
    if (refuse || reste.starts_with('/') || reste.find(':') != std::string_view::npos)
        return echec(fmt::format("Chemin refusé dans l’archive : {}", nom));
    return PlaceEntree { .reste = std::string(reste), .fichier_projet = reste == "pyproject.toml" };
}

Resultat<void> extraire_archive(ArchiveVerifiee const& archive, std::filesystem::path const& cible, std::string_view version,
    Signal const* annulation)
{
    // Must come before the decompressor is built, since its thread starts reading at once.
    if (std::fseek(archive.fichier(), 0, SEEK_SET) != 0)
        return echec(erreur_os());
    std::unique_ptr<struct archive, FermerLecteur> lecteur(archive_read_new());
    if (!lecteur)
        return echec("archive: initialisation impossible");
    // Only tar is enabled, with no compression filter: what libarchive receives is already
    // inflated.
    archive_read_support_format_tar(lecteur.get());
    // The declared order matters: the decompressor must outlive the reader that pulls from it.
    Decompresseur decompresseur(archive.fichier());
    if (archive_read_open(lecteur.get(), &decompresseur, nullptr, lire_morceau, nullptr) != ARCHIVE_OK)
        return echec(erreur_lecteur(lecteur.get()));
    // Locals are destroyed in reverse order: the reader is closed first, then the decompressor
    // joins its thread, and last the reader is freed.
    struct Fermer {
        struct archive* lecteur;
        ~Fermer() { archive_read_close(lecteur); }
    } fermer { lecteur.get() };

    bool projet_vu = false;
    std::unordered_set<std::string> dossiers_faits;
    // Remembers folders already made, so a thousand files in one folder cost a single
    // creer_dossiers call. Only successes are remembered, and callers pass normalised paths so
    // that equal folders share a key.
    auto creer = [&dossiers_faits](std::filesystem::path const& dossier) -> Resultat<void> {
        if (dossiers_faits.contains(dossier.native()))
            return {};
        if (auto cree = creer_dossiers(dossier); !cree)
            return cree;
        dossiers_faits.insert(dossier.native());
        return {};
    };

    for (;;) {
        if (annulation && annulation->declenche())
            return echec(erreur_annulation());
        struct archive_entry* entree = nullptr;
        int code = archive_read_next_header(lecteur.get(), &entree);
        if (code == ARCHIVE_EOF)
            break;
        if (code < ARCHIVE_WARN)
            return echec(erreur_lecteur(lecteur.get()));

        auto place = placer_entree(nom_brut(entree), version);
        if (!place)
            return std::unexpected(std::move(place).error());
        if (!place->reste)
            continue;
        if (place->fichier_projet)
            projet_vu = true;

        std::filesystem::path chemin = cible / *place->reste;
        // A hard link can carry the type of a regular file, so the type alone would not exclude
        // it.
        bool lien = archive_entry_hardlink(entree) != nullptr || archive_entry_symlink(entree) != nullptr;
        auto genre = archive_entry_filetype(entree);
        if (!lien && genre == AE_IFDIR) {
            if (auto cree = creer(chemin.lexically_normal()); !cree)
                return cree;
        } else if (!lien && genre == AE_IFREG && archive_entry_sparse_count(entree) == 0) {
            // An archive may list a file before its folder, or never list the folder.
            if (auto cree = creer(chemin.parent_path().lexically_normal()); !cree)
                return cree;
            if (auto ecrit = ecrire_contenu(lecteur.get(), entree, chemin, annulation); !ecrit)
                return ecrit;
        }
        // Links, devices, fifos and sparse files are passed over: their content is skipped
        // by the reader at the next header.
    }
    // Can only be judged once all entries have been read, as the project file may come anywhere in
    // the archive.
    if (!projet_vu)
        return echec("Archive incomplète : pyproject.toml absent.");
    return {};
}

}
