#pragma once
#include "commun/erreur.h"
#include <filesystem>
#include <optional>
#include <string>

namespace kelo::plateforme {

// Opens a folder in the desktop's file manager without waiting for it. Fails with the
// system's own text (no handler, a folder that vanished).
Resultat<void> ouvrir_dossier(std::filesystem::path const& dossier);

// Shows a file selected in its folder through the file manager's ShowItems call, or opens
// its folder when no file manager answers that call. Blocks briefly on the session bus.
Resultat<void> reveler_fichier(std::filesystem::path const& fichier);

// The path of the running program's executable, read now. None when the system cannot tell.
// Once the file was replaced (an update), this is still the path where the program lives.
std::optional<std::filesystem::path> chemin_executable();

// The kernel's link text of a running program whose file was removed or replaced ends in
// " (deleted)"; the path without that mark.
std::string chemin_sans_marque_supprime(std::string lien);

}
