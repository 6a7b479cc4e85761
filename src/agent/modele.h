#pragma once
#include "commun/erreur.h"
#include "commun/json.h"
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

struct Etat;

// The user's choice of AI service as the page sends it. `fournisseur` is compared exactly,
// never trimmed; the other texts are trimmed where they are used.
struct ConfigModele {
    std::string fournisseur;
    std::string modele;
    std::optional<std::string> base_url; // "baseUrl"
    std::optional<std::string> cle;
};

// Decodes the page's JSON object: `fournisseur` and `modele` required texts, `baseUrl` and `cle`
// texts or null (or absent); other keys ignored. The error's sentence is the decoder's
// explanation for the dispatcher's argument error. A key given twice is refused by the
// dispatcher's strict parser before this runs.
Resultat<ConfigModele> decoder_config_modele(json const& valeur);

// The public addresses of the providers the key check talks to, in one place.
struct HotesFournisseurs {
    std::string openrouter = "openrouter.ai";
    std::string anthropic = "api.anthropic.com";
    std::string google = "generativelanguage.googleapis.com";
    std::string openai = "api.openai.com";
    std::string xai = "api.x.ai";
    std::string deepseek = "api.deepseek.com";
    // Domains that name the service in the compatible check's sentences.
    std::string domaine_mistral = "mistral.ai";
    std::string domaine_openai = "openai.com";
};

// The table the checks use. Constant for the process.
HotesFournisseurs const& hotes_fournisseurs();

// Every API host of the table (not the naming domains), for callers that must cover them all.
std::vector<std::string> hotes_api_fournisseurs();

// Saves the choice into the agent installed on this computer, one "config set" run per
// setting, restarts a ready gateway and sends the status snapshot. Answers null, or the
// first failing step's sentence (settings written before it stay written). Blocks: run it
// from a task.
Resultat<json> enregistrer_modele(Etat& etat, ConfigModele const& config);

// Asks the provider whether it accepts the key (or, for a compatible service, whether
// something answers at its address). Answers {"ok", "message", "modeles"}; fails only for a
// missing key or address. Touches no shared state; blocks on the network: run it from a task.
Resultat<json> verifier_modele(ConfigModele const& config);

// The sentence for a status that is not a success, naming the service.
std::string message_statut_fournisseur(long statut, std::string_view nom_service);

// The identifiers found in `valeur[membre_liste][*][membre_id]`, sorted by bytes, each once.
std::vector<std::string> lire_liste_modeles(json const& valeur, std::string_view membre_liste,
    std::string_view membre_id);

// The member's text when `valeur` is an object whose member is a string, else nothing.
std::optional<std::string> texte_champ_json(json const& valeur, std::string_view membre);

// Keeps, in order, OpenAI's chat models (identifiers beginning with "gpt", "chatgpt" or "o").
std::vector<std::string> filtrer_modeles_openai(std::vector<std::string> const& identifiants);

// The name of a compatible service as its sentences say it, from its base address.
std::string nom_service(std::string_view adresse);

}
