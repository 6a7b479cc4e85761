#pragma once
#include "commun/erreur.h"
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::plateforme {

// An open file of the system, closed when the value goes. Opened close-on-exec, so a child
// only ever receives it through a redirection.
class FichierOuvert {
public:
    FichierOuvert() = default;
    ~FichierOuvert();
    FichierOuvert(FichierOuvert&& autre) noexcept;
    FichierOuvert& operator=(FichierOuvert&& autre) noexcept;
    FichierOuvert(FichierOuvert const&) = delete;
    FichierOuvert& operator=(FichierOuvert const&) = delete;

    // Opens `chemin` for appending, creating it when missing; the system's error text otherwise.
    static Resultat<FichierOuvert> ouvrir_en_ajout(std::filesystem::path const& chemin);
    // Creates or truncates `chemin` for writing, readable and writable by its owner only
    // (also when it existed with other permissions).
    static Resultat<FichierOuvert> creer_prive(std::filesystem::path const& chemin);
    // A second handle on the same open file (same offset and access).
    Resultat<FichierOuvert> dupliquer() const;
    // Writes all of `octets`.
    Resultat<void> ecrire(std::string_view octets);

    bool ouvert() const { return m_descripteur >= 0; }
    int descripteur() const { return m_descripteur; }

private:
    explicit FichierOuvert(int descripteur)
        : m_descripteur(descripteur)
    {
    }
    int m_descripteur = -1;
};

// Where a child's standard output or standard error goes.
enum class GenreSortie { Nulle, Tube, Fichier };
struct SortieEnfant {
    GenreSortie genre = GenreSortie::Nulle;
    FichierOuvert const* fichier = nullptr; // for Fichier; only borrowed during the launch
};

// What becomes of a running child when its `Processus` is dropped.
enum class FinALaLiberation { Tuer, Laisser };

struct OptionsLancement {
    // A path, or a bare name looked up on the application's own PATH.
    std::string programme;
    // The arguments after the program's own name.
    std::vector<std::string> arguments;
    // The child's whole environment, "NOM=valeur" each; nothing is inherited beyond it.
    std::vector<std::string> environnement;
    SortieEnfant sortie;
    SortieEnfant erreur;
    FinALaLiberation fin = FinALaLiberation::Tuer;
};

// What a child wrote and how it ended, once both pipes reached their end and it exited.
struct FinProcessus {
    // The exit status; a death by signal n reads as 128 + n.
    int code = 0;
    std::string sortie;
    std::string erreur;
};

// A child process started in a session of its own, standard input on the null device,
// every signal at its default and no descriptor of ours but its redirections. The handle
// follows that very process: it can be asked about, waited for or ended only while it has
// not been reaped, so a reused process id is never touched. Not shared between threads.
class Processus {
public:
    ~Processus();
    Processus(Processus&& autre) noexcept;
    Processus& operator=(Processus&& autre) noexcept;
    Processus(Processus const&) = delete;
    Processus& operator=(Processus const&) = delete;

    // Starts the child; the error is the system's own text ("No such file or directory (os error 2)").
    static Resultat<Processus> lancer(OptionsLancement const& options);

    std::int64_t pid() const { return m_pid; }

    // The exit status when the child has ended (reaping it), std::nullopt while it runs. Never blocks.
    Resultat<std::optional<int>> essayer_attendre();
    // Waits for the end at most `limite`; std::nullopt when it still runs then.
    Resultat<std::optional<int>> attendre(std::chrono::milliseconds limite);
    // Sends the forced end without waiting; nothing when the child was already reaped.
    Resultat<void> terminer();
    // The forced end, then waits until the child is gone (at most `limite`).
    Resultat<void> tuer(std::chrono::milliseconds limite);
    // Reads both pipes to their end and waits for the exit, all at once, until `echeance`
    // (none: no limit). std::nullopt when the deadline came first; what was read is dropped.
    Resultat<std::optional<FinProcessus>> collecter(std::optional<std::chrono::steady_clock::time_point> echeance);
    // The same, also asking `arreter` at least every `pas`: when it answers true the wait ends
    // at once with std::nullopt, the child left running for the caller to end.
    Resultat<std::optional<FinProcessus>> collecter(std::optional<std::chrono::steady_clock::time_point> echeance,
        std::function<bool()> const& arreter, std::chrono::milliseconds pas);
    // The forced end of the child's whole process group (the child leads its own session, so
    // its helpers die with it), then waits for the child at most `limite`. Nothing once reaped.
    Resultat<void> tuer_groupe(std::chrono::milliseconds limite);

    void definir_fin(FinALaLiberation fin) { m_fin = fin; }
    // True once the exit status was collected.
    bool recolte() const { return m_code.has_value(); }

private:
    Processus() = default;
    void liberer();

    std::int64_t m_pid = -1;
    int m_pidfd = -1;
    int m_tube_sortie = -1;
    int m_tube_erreur = -1;
    std::optional<int> m_code;
    FinALaLiberation m_fin = FinALaLiberation::Tuer;
};

// The application's environment as it stands now, "NOM=valeur" each, without the settings it
// gave itself for its web engine: what a child of the user's should inherit.
std::vector<std::string> environnement_actuel();

// The application's own process id.
std::int64_t pid_courant();

}
