/*
 * Checks the AI service a user has chosen and saves that choice into the agent's settings. Page
 * JSON becomes a ConfigModele, and both entry points begin by refusing NUL characters and trimming
 * the key. A check picks its request by provider, then turns the reply into an object with ok,
 * message and modeles; a refused key or an unreachable service is such an answer with ok false,
 * while a missing key or address is an error. Saving writes the settings one at a time, stops at
 * the first failure, and only after the last write restarts a ready gateway and announces the
 * state.
 */
#include "agent/modele.h"
#include "agent/config.h"
#include "agent/passerelle.h"
#include "agent/processus.h"
#include "commun/delais.h"
#include "commun/http.h"
#include "commun/url.h"
#include "commun/utf8.h"
#include "etat/annonce.h"
#include "etat/etat.h"
#include <algorithm>
#include <fmt/format.h>

namespace kelo {

namespace {

constexpr std::string_view phrase_adresse_manquante = "Indiquez l’adresse du service.";
constexpr std::string_view phrase_adresse_invalide
    = "L’adresse doit commencer par https:// (ou http:// pour un service local).";
// The agent wants some key for a compatible service, even one that checks none.
constexpr std::string_view cle_factice = "zix-vrapt";

// The key as the checks and the writes use it: trimmed, and nothing when blank.
std::optional<std::string> cle_utile(ConfigModele const& config)
{
    if (!config.cle)
        return std::nullopt;
    std::string_view cle = rogner(*config.cle);
    if (cle.empty())
        return std::nullopt;
    return std::string(cle);
}

std::string sans_barres_finales(std::string_view texte)
{
    while (!texte.empty() && texte.back() == '/')
        texte.remove_suffix(1);
    return std::string(texte);
}

// substr stops at the end of the text, so a text shorter than the prefix compares unequal and
// needs no length check.
bool commence_par(std::string_view texte, std::string_view debut) { return texte.substr(0, debut.size()) == debut; }

bool contient(std::string_view texte, std::string_view morceau) { return texte.find(morceau) != std::string_view::npos; }

// Each request gets its own client with the key checks' limits. A provider's model list
// (OpenRouter's describes every model at length) is allowed more than an ordinary answer.
OptionsHttp client_http_modele()
{
    OptionsHttp options;
    options.connexion = delais().http_modele_connexion;
    options.total = delais().http_modele_total;
    options.avec_agent_utilisateur = true;
    // 16 << 20 is 16,777,216. A body past the limit comes back as a failure of genre Taille, which
    // sans_reponse words differently from a service that cannot be reached.
    options.taille_max_corps = 16u << 20;
    return options;
}

// Redirects are not successes: a 301 that reaches this test is reported as a refusal.
bool statut_reussi(long statut) { return statut >= 200 && statut <= 299; }

// A body that cannot be read as JSON counts as no list.
json corps_json(std::string const& corps)
{
    // The null value returned on a parse failure is not an object, so lire_liste_modeles gives an
    // empty list and an accepted key stays accepted.
    auto valeur = analyser_json(corps);
    return valeur ? std::move(*valeur) : json();
}

json verification(bool ok, std::string message, std::vector<std::string> modeles)
{
    json resultat = json::object();
    resultat["ok"] = ok;
    resultat["message"] = std::move(message);
    // The page finds an array here in both cases, empty on failure.
    resultat["modeles"] = ok ? json(std::move(modeles)) : json::array();
    return resultat;
}

json reussite(std::string_view phrase, std::vector<std::string> modeles)
{
    std::string message(phrase);
    // One model gives "1 modèle disponible.", three give "3 modèles disponibles."; with none the
    // phrase stands alone. The count is taken before the list is moved into the answer.
    if (auto n = modeles.size(); n > 0) {
        char const* s = n == 1 ? "" : "s";
        message = fmt::format("{} {} modèle{} disponible{}.", phrase, n, s, s);
    }
    return verification(true, std::move(message), std::move(modeles));
}

json echec_verification(std::string message) { return verification(false, std::move(message), {}); }

// A request that got no answer: `phrase`, unless the service did answer, only past the size
// limit; "injoignable" would then mislead, and the client's own sentence says it.
json sans_reponse(std::string phrase, EchecHttp const& echec)
{
    return echec_verification(echec.genre == GenreEchecHttp::Taille ? echec.message : std::move(phrase));
}

// One of the three providers whose key is required and whose address is fixed.
struct CheckFournisseur {
    // The name and the two member names are views and must outlive the check; verifier_modele
    // passes literals. The address and headers are built at run time, so the structure owns them.
    std::string_view nom;
    std::string url;
    std::vector<EnteteHttp> entetes;
    std::string_view membre_liste;
    std::string_view membre_id;
    // Applied to the sorted list, when the provider's list needs it.
    std::vector<std::string> (*retenir)(std::vector<std::string> const&) = nullptr;
};

// Strips the "models/" prefix before testing the family: "models/gemini-pro" is kept as
// "gemini-pro", while "models/embedding-001" is dropped. The page therefore receives names without
// the prefix.
std::vector<std::string> modeles_gemini(std::vector<std::string> const& noms)
{
    std::vector<std::string> gardes;
    for (std::string_view nom : noms) {
        while (commence_par(nom, "models/"))
            nom.remove_prefix(std::string_view("models/").size());
        if (commence_par(nom, "gemini"))
            gardes.emplace_back(nom);
    }
    return gardes;
}

// Takes two requests, because a public list would answer whatever the key is. Only the first, sent
// with the key, decides between success and refusal.
json verifier_openrouter(std::string const& cle)
{
    auto const& hotes = hotes_fournisseurs();
    RequeteHttp requete { .url = "https://" + hotes.openrouter + "/api/v1/key" };
    requete.entetes.push_back({ "Authorization", "Bearer " + cle });
    auto reponse = envoyer_http(requete, client_http_modele());
    if (!reponse)
        return sans_reponse(fmt::format("OpenRouter est injoignable : {}", reponse.error().message), reponse.error());
    if (!statut_reussi(reponse->statut))
        return echec_verification(message_statut_fournisseur(reponse->statut, "OpenRouter"));

    // The list is public: it goes without the key, and its failure does not undo the check.
    std::vector<std::string> modeles;
    auto liste = envoyer_http(RequeteHttp { .url = "https://" + hotes.openrouter + "/api/v1/models" },
        client_http_modele());
    // The status is not looked at: a body without a "data" array just yields no models, and the
    // message then carries no count.
    if (liste)
        modeles = lire_liste_modeles(corps_json(liste->corps), "data", "id");
    return reussite("Clé acceptée par OpenRouter.", std::move(modeles));
}

// Here one request does both jobs: the list is asked for with the key, so a success proves the key
// and brings the models.
json verifier_fournisseur(CheckFournisseur const& check)
{
    RequeteHttp requete { .url = check.url, .entetes = check.entetes };
    auto reponse = envoyer_http(requete, client_http_modele());
    if (!reponse)
        return sans_reponse(fmt::format("{} est injoignable : {}", check.nom, reponse.error().message), reponse.error());
    if (!statut_reussi(reponse->statut))
        return echec_verification(message_statut_fournisseur(reponse->statut, check.nom));
    auto modeles = lire_liste_modeles(corps_json(reponse->corps), check.membre_liste, check.membre_id);
    if (check.retenir)
        modeles = check.retenir(modeles);
    return reussite(fmt::format("Clé acceptée par {}.", check.nom), std::move(modeles));
}

// The compatible service's base address, or the answer that refuses it without a request.
struct AdresseService {
    std::string texte;
    bool envoyable = false;
};

Resultat<AdresseService> adresse_service(ConfigModele const& config)
{
    std::string adresse;
    if (config.base_url && !rogner(*config.base_url).empty()) {
        adresse = std::string(rogner(*config.base_url));
    } else {
        auto const& hotes = hotes_fournisseurs();
        if (config.fournisseur == "openai-api")
            adresse = "https://" + hotes.openai + "/v1";
        else if (config.fournisseur == "xai")
            adresse = "https://" + hotes.xai + "/v1";
        else if (config.fournisseur == "deepseek")
            adresse = "https://" + hotes.deepseek + "/v1";
        else
            return echec(std::string(phrase_adresse_manquante));
    }
    adresse = sans_barres_finales(adresse);

    // Plain http is the user's own choice of service (a machine of the local network, a
    // name of their own), so it is sent as written.
    bool envoyable = commence_par(adresse, "https://") || commence_par(adresse, "http://");
    return AdresseService { std::move(adresse), envoyable };
}

// The key is optional, as a local service may need none; without one no Authorization header is
// sent.
json verifier_compatible(ConfigModele const& config, std::optional<std::string> const& cle,
    AdresseService const& adresse)
{
    if (!adresse.envoyable)
        return echec_verification(std::string(phrase_adresse_invalide));
    std::string nom = nom_service(adresse.texte);

    RequeteHttp requete { .url = adresse.texte + "/models" };
    if (cle)
        requete.entetes.push_back({ "Authorization", "Bearer " + *cle });
    auto reponse = envoyer_http(requete, client_http_modele());
    if (!reponse) {
        std::string const& cause = reponse.error().message;
        // For a service on this computer the likely cause is that it is not running, so the
        // sentence says what to start. The client's own message stays in brackets.
        if (contient(adresse.texte, "127.0.0.1") || contient(adresse.texte, "localhost"))
            return sans_reponse(fmt::format(
                "Aucun service ne répond à {}. Lancez Ollama ou LM Studio, puis réessayez. ({})",
                adresse.texte, cause), reponse.error());
        return sans_reponse(fmt::format("{} est injoignable : {}", nom, cause), reponse.error());
    }
    if (!statut_reussi(reponse->statut))
        return echec_verification(message_statut_fournisseur(reponse->statut, nom));

    auto modeles = lire_liste_modeles(corps_json(reponse->corps), "data", "id");
    // The filter follows the chosen provider, not the address: a "custom" service at OpenAI's
    // address keeps its whole list.
    if (config.fournisseur == "openai-api")
        modeles = filtrer_modeles_openai(modeles);
    return reussite(fmt::format("{} répond.", nom), std::move(modeles));
}



}

Resultat<ConfigModele> decoder_config_modele(json const& valeur)
{
    if (!valeur.is_object())
        return echec(fmt::format("invalid type: {}, expected struct ConfigModele", valeur.type_name()));

    ConfigModele config;
    struct Texte {
        char const* nom;
        std::string* requis;
        std::optional<std::string>* facultatif;
    };
    // Each row sets exactly one of the two targets, and that choice is what makes the field
    // required or optional in the loop below. A new field needs only a new row.
    Texte const champs[] = {
        { "fournisseur", &config.fournisseur, nullptr },
        { "modele", &config.modele, nullptr },
        { "baseUrl", nullptr, &config.base_url },
        { "cle", nullptr, &config.cle },
    };
    for (auto const& champ : champs) {
        auto trouve = valeur.find(champ.nom);
        // Null counts as absent for optional fields only. A null `modele` goes on to the type test
        // and gives "invalid type: null for `modele`, expected a string".
        if (trouve == valeur.end() || (champ.facultatif && trouve->is_null())) {
            if (champ.requis)
                return echec(fmt::format("missing field `{}`", champ.nom));
            continue;
        }
        if (!trouve->is_string())
            return echec(fmt::format("invalid type: {} for `{}`, expected a string", trouve->type_name(), champ.nom));
        if (champ.requis)
            *champ.requis = trouve->get<std::string>();
        else
            *champ.facultatif = trouve->get<std::string>();
    }
    return config;
}

namespace {

// What the page typed goes on to the agent's command line: a NUL would cut it there.
Resultat<void> config_sans_nul(ConfigModele const& config)
{
    struct Champ {
        // Owned, not a view: value_or returns a temporary that would be gone before the loop reads
        // it.
        std::string texte;
        std::string_view sujet;
    };
    Champ const champs[] = {
        { config.fournisseur, "Le fournisseur" },
        { config.modele, "Le nom du modèle" },
        { config.base_url.value_or(""), "L’adresse" },
        { config.cle.value_or(""), "La clé" },
    };
    // Stops at the first text refused, so the error names one field, in the order of the table.
    for (auto const& [texte, sujet] : champs)
        if (auto admis = refuser_caractere_nul(texte, sujet); !admis)
            return admis;
    return {};
}

}

HotesFournisseurs const& hotes_fournisseurs()
{
    // Built once, on the first call, and kept until the process ends, so views into its strings,
    // like those in nom_service, stay valid.
    static HotesFournisseurs const hotes;
    return hotes;
}

std::vector<std::string> hotes_api_fournisseurs()
{
    auto const& h = hotes_fournisseurs();
    return { h.openrouter, h.anthropic, h.google, h.openai, h.xai, h.deepseek };
}

Resultat<json> enregistrer_modele(Etat& etat, ConfigModele const& config)
{
    if (auto admise = config_sans_nul(config); !admise)
        return std::unexpected(std::move(admise).error());
    std::string modele(rogner(config.modele));
    // Tested before the first write, so a missing model leaves the agent's settings as they were.
    if (modele.empty())
        return echec("Choisissez un modèle.");
    auto cle = cle_utile(config);

    // The agent may quote the key in any refusal, also of a later setting; only its output is
    // masked, so a short key cannot eat into the program's own sentences.
    auto ecrire = [&](std::string const& reglage, std::string const& valeur) {
        return ecrire_config_kelo(etat.chemins, reglage, valeur,
            cle ? std::optional<std::string_view>(*cle) : std::nullopt);
    };

    if (auto ecrit = ecrire("model.provider", config.fournisseur); !ecrit)
        return std::unexpected(std::move(ecrit).error());
    bool const personnalise = config.fournisseur == "custom";
    if (personnalise) {
        std::string_view adresse = config.base_url ? rogner(*config.base_url) : std::string_view();
        if (adresse.empty())
            return echec(std::string(phrase_adresse_manquante));
        if (auto ecrit = ecrire("model.base_url", sans_barres_finales(adresse)); !ecrit)
            return std::unexpected(std::move(ecrit).error());
        // Written even when the key is blank, so that a key saved earlier for another custom
        // service does not remain and get sent to this one.
        if (auto ecrit = ecrire("model.api_key", cle.value_or(std::string(cle_factice))); !ecrit)
            return std::unexpected(std::move(ecrit).error());
    }
    if (auto ecrit = ecrire("model.default", modele); !ecrit)
        return std::unexpected(std::move(ecrit).error());
    // Other providers read their key from a variable, and the first name listed for the provider
    // is the one written. A blank key writes nothing, and a provider with no listed variable has
    // its key left out without an error.
    if (!personnalise && cle) {
        auto variables = variables_cle_fournisseur(config.fournisseur);
        if (!variables.empty())
            if (auto ecrit = ecrire(std::string(variables.front()), *cle); !ecrit)
                return std::unexpected(std::move(ecrit).error());
    }

    // Only a gateway we saw ready is restarted; one that another program runs is left alone.
    auto statut = etat.suivi_passerelle.avec([](SuiviPasserelle& suivi) { return suivi.statut; });
    // The restart follows the last write, so the new gateway starts with the complete choice. If
    // it does not start, that error is returned although the settings are already saved.
    if (statut == StatutPasserelle::Prete) {
        arreter_passerelle_locale(etat.suivi_passerelle, etat.chemins);
        if (auto demarre = demarrer_passerelle_locale(etat.suivi_passerelle, etat.chemins); !demarre)
            return std::unexpected(std::move(demarre).error());
    }
    annoncer_etat(etat);
    return json(nullptr);
}

// Three providers have a fixed address and need a key, and for them a typed address is ignored.
// Every other name is treated as a compatible service, where the address matters and the key may
// be missing.
Resultat<json> verifier_modele(ConfigModele const& config)
{
    if (auto admise = config_sans_nul(config); !admise)
        return std::unexpected(std::move(admise).error());
    auto cle = cle_utile(config);
    auto const& hotes = hotes_fournisseurs();
    std::string_view const fournisseur = config.fournisseur;

    if (fournisseur == "openrouter") {
        if (!cle)
            return echec("Saisissez votre clé OpenRouter.");
        return verifier_openrouter(*cle);
    }
    if (fournisseur == "anthropic") {
        if (!cle)
            return echec("Saisissez votre clé Anthropic.");
        return verifier_fournisseur({
            .nom = "Anthropic",
            .url = "https://" + hotes.anthropic + "/v1/models?limit=100",
            .entetes = { { "x-api-key", *cle }, { "anthropic-version", "2023-06-01" } },
            .membre_liste = "data",
            .membre_id = "id",
        });
    }
    if (fournisseur == "gemini") {
        if (!cle)
            return echec("Saisissez votre clé Google AI Studio.");
        // Google lists its models under "models" and identifies them by "name", hence the
        // different members and the modeles_gemini step.
        return verifier_fournisseur({
            .nom = "Google",
            .url = "https://" + hotes.google + "/v1beta/models?pageSize=200",
            .entetes = { { "x-goog-api-key", *cle } },
            .membre_liste = "models",
            .membre_id = "name",
            .retenir = modeles_gemini,
        });
    }

    auto adresse = adresse_service(config);
    if (!adresse)
        return std::unexpected(std::move(adresse).error());
    return verifier_compatible(config, cle, *adresse);
}

// Expects a status already known not to be a success. The order of the tests matters: 401, 403,
// 404 and 429 must be caught before the general case up to 499, which also takes redirects, so 302
// gives "a répondu 302". From 500 up, the fault is laid on the service.
std::string message_statut_fournisseur(long statut, std::string_view nom)
{
    if (statut == 401 || statut == 403)
        return fmt::format("{} refuse cette clé ({}). Vérifiez qu’elle est complète et active.", nom, statut);
    if (statut == 404)
        return fmt::format("Adresse introuvable chez {} (404). Vérifiez l’adresse du service.", nom);
    if (statut == 429)
        return fmt::format("{} limite les requêtes pour l’instant (429). Réessayez dans un instant.", nom);
    if (statut <= 499)
        return fmt::format("{} a répondu {}.", nom, statut);
    return fmt::format("{} rencontre un problème ({}). Réessayez plus tard.", nom, statut);
}

std::optional<std::string> texte_champ_json(json const& valeur, std::string_view membre)
{
    if (!valeur.is_object())
        return std::nullopt;
    auto trouve = valeur.find(std::string(membre));
    // A member of another type, as in {"id": 7}, is passed over and not converted.
    if (trouve == valeur.end() || !trouve->is_string())
        return std::nullopt;
    return trouve->get<std::string>();
}

// Elements without a text identifier are skipped and do not spoil the rest: identifiers "b", "a",
// a number and "b" again give "a", "b". A missing or misshapen list gives an empty result, not an
// error.
std::vector<std::string> lire_liste_modeles(json const& valeur, std::string_view membre_liste,
    std::string_view membre_id)
{
    std::vector<std::string> identifiants;
    if (!valeur.is_object())
        return identifiants;
    auto liste = valeur.find(std::string(membre_liste));
    if (liste == valeur.end() || !liste->is_array())
        return identifiants;
    for (auto const& element : *liste)
        if (auto id = texte_champ_json(element, membre_id))
            identifiants.push_back(std::move(*id));
    // std::string orders by unsigned bytes, as the page expects.
    std::stable_sort(identifiants.begin(), identifiants.end());
    // unique only drops equal neighbours, so it relies on the sort just before.
    identifiants.erase(std::unique(identifiants.begin(), identifiants.end()), identifiants.end());
    return identifiants;
}

std::vector<std::string> filtrer_modeles_openai(std::vector<std::string> const& identifiants)
{
    std::vector<std::string> gardes;
    // "chatgpt" needs its own test because it does not begin with "gpt". "gpt-4o" and "o1" stay,
    // "whisper-1" goes.
    for (auto const& id : identifiants)
        if (commence_par(id, "gpt") || commence_par(id, "chatgpt") || commence_par(id, "o"))
            gardes.push_back(id);
    return gardes;
}

std::string nom_service(std::string_view adresse)
{
    auto const& hotes = hotes_fournisseurs();
    struct Nom {
        std::string_view morceau;
        char const* nom;
    };
    Nom const table[] = {
        { hotes.domaine_mistral, "Mistral AI" },
        { hotes.domaine_openai, "OpenAI" },
        { "deepseek", "DeepSeek" },
        { ":11434", "Ollama" },
        { ":1234", "LM Studio" },
    };
    for (auto const& [morceau, nom] : table)
        if (contient(adresse, morceau))
            return nom;
    // Capitalised because callers put the name at the start of a sentence, as in "Le service
    // répond."
    return "Le service";
}

}
