/*
 * Gives tests guards that change the machine or process state and put it back on destruction, with
 * small helpers for files and waiting. Each guard saves what it needs in its constructor, so
 * nested guards on the same variable or version unwind correctly in reverse order.
 */
#include "outils/dossier_temporaire.h"
#include "commun/version.h"
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kelo::tests {

DossierTemporaire::DossierTemporaire()
{
    // The template must be a writable string, because mkdtemp replaces the six X in place with the
    // name it chose.
    std::string modele = (std::filesystem::temp_directory_path() / "kelo-test-XXXXXX").string();
    if (!::mkdtemp(modele.data()))
        throw std::runtime_error("mkdtemp");
    m_chemin = modele;
}

DossierTemporaire::~DossierTemporaire()
{
    // Errors go into this code and are ignored, so that cleanup does not throw from a destructor.
    std::error_code code;
    // Folders made read-only by a test must still go.
    std::filesystem::permissions(m_chemin, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, code);
    std::filesystem::remove_all(m_chemin, code);
}

VariableTemporaire::VariableTemporaire(std::string nom, std::optional<std::string> valeur)
    : m_nom(std::move(nom))
{
    // The value is copied before the change, as setenv may invalidate the pointer. An unset
    // variable leaves the optional empty, which differs from a variable set to "".
    if (char const* ancienne = std::getenv(m_nom.c_str()))
        m_ancienne = ancienne;
    if (valeur)
        ::setenv(m_nom.c_str(), valeur->c_str(), 1);
    else
        ::unsetenv(m_nom.c_str());
}

VariableTemporaire::~VariableTemporaire()
{
    if (m_ancienne)
        ::setenv(m_nom.c_str(), m_ancienne->c_str(), 1);
    else
        ::unsetenv(m_nom.c_str());
}

VersionTemporaire::VersionTemporaire(std::string_view version)
    : m_ancienne(version_application())
{
    definir_version_application(version);
}

VersionTemporaire::~VersionTemporaire() { definir_version_application(m_ancienne); }

bool attendre_que(std::function<bool()> const& condition, std::chrono::milliseconds limite)
{
    auto fin = std::chrono::steady_clock::now() + limite;
    for (;;) {
        // Tested before the deadline, so the condition runs at least once even with a limit of
        // zero.
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= fin)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ecrire(std::filesystem::path const& chemin, std::string const& contenu)
{
    if (chemin.has_parent_path())
        std::filesystem::create_directories(chemin.parent_path());
    std::ofstream fichier(chemin, std::ios::binary | std::ios::trunc);
    fichier << contenu;
}

std::string lire(std::filesystem::path const& chemin)
{
    std::ifstream fichier(chemin, std::ios::binary);
    std::stringstream tampon;
    tampon << fichier.rdbuf();
    return tampon.str();
}

std::filesystem::path dossier_sources_tests()
{
    if (char const* dossier = std::getenv("KELO_TESTS_DIR"))
        return dossier;
    // Without the variable, two steps up from this source's path give the tests folder.
    return std::filesystem::path(__FILE__).parent_path().parent_path();
}

}
