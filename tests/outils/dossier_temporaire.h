#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::tests {

// A fresh folder made by mkdtemp, removed with its content when the guard goes.
class DossierTemporaire {
public:
    DossierTemporaire();
    ~DossierTemporaire();
    DossierTemporaire(DossierTemporaire const&) = delete;
    DossierTemporaire& operator=(DossierTemporaire const&) = delete;

    std::filesystem::path const& chemin() const { return m_chemin; }
    std::filesystem::path operator/(std::string const& nom) const { return m_chemin / nom; }

private:
    std::filesystem::path m_chemin;
};

// Sets (or unsets, with std::nullopt) an environment variable for the guard's life.
class VariableTemporaire {
public:
    VariableTemporaire(std::string nom, std::optional<std::string> valeur);
    ~VariableTemporaire();
    VariableTemporaire(VariableTemporaire const&) = delete;
    VariableTemporaire& operator=(VariableTemporaire const&) = delete;

private:
    std::string m_nom;
    std::optional<std::string> m_ancienne;
};

// Makes `version` the application's version for the guard's life, as the start would.
class VersionTemporaire {
public:
    explicit VersionTemporaire(std::string_view version);
    ~VersionTemporaire();
    VersionTemporaire(VersionTemporaire const&) = delete;
    VersionTemporaire& operator=(VersionTemporaire const&) = delete;

private:
    std::string m_ancienne;
};

// Polls `condition` until it holds or `limite` passes; true when it held.
bool attendre_que(std::function<bool()> const& condition,
    std::chrono::milliseconds limite = std::chrono::seconds(10));

// Writes a file (creating its folders), for fixtures.
void ecrire(std::filesystem::path const& chemin, std::string const& contenu);

// Reads a whole file; empty when missing.
std::string lire(std::filesystem::path const& chemin);

// The folder of the test sources and fixtures (KELO_TESTS_DIR, set by CTest).
std::filesystem::path dossier_sources_tests();

}
