#pragma once
#include "outils/dossier_temporaire.h"
#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kelo::tests {

// OpenSSH's sshd on a free 127.0.0.1 port, with a host key made for the test, a config of
// its own and its own process group; stopped by its pid when the value goes.
class SshdFactice {
public:
    struct Options {
        std::vector<std::string> autres; // extra config lines
    };
    explicit SshdFactice(Options options = {});
    ~SshdFactice();
    SshdFactice(SshdFactice const&) = delete;
    SshdFactice& operator=(SshdFactice const&) = delete;

    bool pret() const { return m_pid > 0; }
    std::uint16_t port() const { return m_port; }
    // "SHA256:..." of the host key, as ssh-keygen -lf prints it.
    std::string const& empreinte() const { return m_empreinte; }
    std::filesystem::path cle_publique_hote() const { return m_dossier / "hote_ed25519.pub"; }
    // Adds a public key to the accepted ones.
    void autoriser(std::filesystem::path const& cle_publique) const;
    std::filesystem::path const& dossier() const { return m_dossier.chemin(); }
    // Ends the server (existing sessions go with its group).
    void arreter();

private:
    DossierTemporaire m_dossier;
    std::uint16_t m_port = 0;
    pid_t m_pid = -1;
    std::string m_empreinte;
};

// True when something accepts a TCP connection on 127.0.0.1:`port` now.
bool accepte_connexion(std::uint16_t port);

// Runs a program, waits for it, gives its standard output; throws when it fails.
std::string executer(std::vector<std::string> const& argv);

// A key pair made by ssh-keygen at `chemin` (type ed25519, rsa…), with `phrase` ("" for none).
void creer_cle(std::filesystem::path const& chemin, std::string const& type, std::string const& phrase);

// An ssh-agent listening on `prise`, in its own process group; its pid (stop it with kill).
pid_t lancer_agent_ssh(std::filesystem::path const& prise);

// The account made by .ci/run for password tests, and its password; absent when not made.
bool compte_essai_present();
inline constexpr char const* compte_essai = "kelo-essai";
// Its password is drawn anew by the test command at each run and handed over in
// KELO_ESSAI_MOT_DE_PASSE; empty when absent.
std::string mot_de_passe_essai();

}
