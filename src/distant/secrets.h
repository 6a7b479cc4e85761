#pragma once
#include "distant/serveur.h"
#include "plateforme/coffre.h"
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelo {

// The secrets of a server link (API key, SSH password, key pass phrase), kept in the system's
// credential store and, for the life of the process, in memory beside it, so a link keeps
// working when the store refuses a write or cannot be read. None of these reports an error.
// They may block on the store: call them from a task.

// The secret stored under `nom`: the store's when it has one, else the in-memory copy.
std::optional<std::string> lire_secret(std::string_view nom);

// Stores the secret; true when the credential store accepted it. The in-memory copy is kept either way.
bool enregistrer_secret(std::string_view nom, std::string_view secret);

// Removes the secret from the store (a missing entry is fine) and from memory.
void effacer_secret(std::string_view nom);

// "api:{server identity}" ("api:" alone when the connection has no identity): its API key.
std::string nom_secret_api(Reglage const& reglage);

// "ssh-mot-de-passe:{user@host[:port]}": the SSH password of one target.
std::string nom_secret_mot_de_passe(CibleSsh const& cible);

// "ssh-phrase:{path}": the pass phrase of one private-key file.
std::string nom_secret_phrase(std::string_view chemin_cle);

// Replaces the store used by the three operations (tests use a fake); the system's by default.
void definir_coffre_pour_tests(std::unique_ptr<plateforme::Coffre> coffre);

// Forgets the in-memory copies (tests only: the program never forgets them before it ends).
void oublier_secrets_en_memoire_pour_tests();

}
