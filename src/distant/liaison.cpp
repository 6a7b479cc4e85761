#include "distant/liaison.h"
#include "agent/passerelle.h"
#include "commun/delais.h"
#include "commun/http.h"
#include "commun/taches.h"
#include "commun/url.h"
#include "commun/utf8.h"
#include "distant/reseau.h"
#include "distant/secrets.h"
#include "etat/annonce.h"
#include "etat/etat.h"
#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <netdb.h>

namespace kelo {

namespace {

std::mutex& mutex_pilote()
{
    static auto* valeur = new std::mutex;
    return *valeur;
}

std::shared_ptr<PiloteSsh>& pilote()
{
    static auto* valeur = new std::shared_ptr<PiloteSsh>;
    return *valeur;
}

std::shared_ptr<PiloteSsh> pilote_courant()
{
    std::lock_guard verrou(mutex_pilote());
    return pilote();
}

// Empties the live link, closing its SSH part; the caller holds the link's lock.
void vider_lien(LienDistant& lien)
{
    if (lien.ssh)
        fermer_lien(*lien.ssh);
    lien = LienDistant {};
}

std::string const texte_http_en_clair
    = "En http, la clé circulerait en clair sur Internet : utilisez https, ou une adresse privée (VPN, Tailscale : 10.x, "
      "172.16–31.x, 192.168.x, 100.64–127.x).";

std::string const texte_adresse_complete = "Indiquez une adresse complète, par exemple http://10.0.0.1:8642.";

std::mutex& mutex_resolution()
{
    static auto* valeur = new std::mutex;
    return *valeur;
}

ResolutionNoms& resolution_de_test()
{
    static auto* valeur = new ResolutionNoms;
    return *valeur;
}

std::optional<std::vector<std::string>> chercher_adresses(std::string const& hote)
{
    addrinfo indices {};
    indices.ai_family = AF_UNSPEC;
    indices.ai_socktype = SOCK_STREAM;
    addrinfo* adresses = nullptr;
    if (getaddrinfo(hote.c_str(), "80", &indices, &adresses) != 0 || !adresses)
        return std::nullopt;
    std::vector<std::string> trouvees;
    for (addrinfo* a = adresses; a; a = a->ai_next) {
        char texte[INET6_ADDRSTRLEN] = {};
        void const* octets = a->ai_family == AF_INET ? static_cast<void const*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                                     : static_cast<void const*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
        inet_ntop(a->ai_family, octets, texte, sizeof texte);
        if (std::find(trouvees.begin(), trouvees.end(), texte) == trouvees.end())
            trouvees.emplace_back(texte);
    }
    freeaddrinfo(adresses);
    return trouvees;
}

// The numeric addresses of `hote` for a stream connection, each once; none when not found, nor
// when the look-up does not end in time.
std::optional<std::vector<std::string>> resoudre_nom(std::string const& hote)
{
    ResolutionNoms chercher;
    {
        std::lock_guard verrou(mutex_resolution());
        chercher = resolution_de_test();
    }
    if (!chercher)
        chercher = chercher_adresses;
    auto trouvees = attendre_au_plus<std::optional<std::vector<std::string>>>([chercher, hote] { return chercher(hote); },
        std::chrono::steady_clock::now() + delais().adresse_directe_resolution);
    return trouvees ? *trouvees : std::nullopt;
}

// The fixed resolutions that send `hote`:`port` to `adresses`: under its name, and under the
// wildcard, so that a spelling the client would read otherwise still never reaches a look-up.
std::vector<std::string> epingler(std::string const& hote, std::uint16_t port, std::vector<std::string> const& adresses)
{
    std::string liste;
    for (auto const& adresse : adresses)
        liste += (liste.empty() ? "" : ",") + hote_pour_url(adresse);
    return { fmt::format("{}:{}:{}", hote, port, liste), fmt::format("*:{}:{}", port, liste) };
}

// Drops an empty query and any fragment: the client sends no fragment, and the paths of the
// API are added after the address. A query that holds something is refused: no path could follow it.
Resultat<std::string> sans_requete_ni_fragment(std::string url, std::size_t debut_autorite)
{
    auto coupe = url.find_first_of("?#", debut_autorite);
    if (coupe == std::string::npos)
        return url;
    if (url[coupe] == '?' && coupe + 1 < url.size() && url[coupe + 1] != '#')
        return echec("L’adresse du service ne peut pas contenir de paramètres après « ? » : indiquez le serveur et, au "
                     "besoin, son chemin, par exemple http://10.0.0.1:8642.");
    url.resize(coupe);
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

// The host as the URL's text writes it: inside brackets, else up to the authority's last ':'.
std::string hote_du_texte(std::string_view apres_schema)
{
    std::string_view autorite = apres_schema.substr(0, apres_schema.find('/'));
    if (autorite.starts_with('[')) {
        autorite.remove_prefix(1);
        return std::string(autorite.substr(0, autorite.find(']')));
    }
    auto deux_points = autorite.rfind(':');
    return std::string(deux_points == std::string_view::npos ? autorite : autorite.substr(0, deux_points));
}

}

void definir_pilote_ssh(std::shared_ptr<PiloteSsh> nouveau)
{
    std::lock_guard verrou(mutex_pilote());
    pilote() = std::move(nouveau);
}

std::unique_lock<std::mutex> verrouiller_connexions()
{
    static auto* mutex = new std::mutex;
    return std::unique_lock(*mutex);
}

Resultat<std::optional<std::string>> verifier_api_serveur(std::string const& url_base, std::string const& cle,
    std::string const& cle_session, std::vector<std::string> const& epinglage)
{
    OptionsHttp options { .connexion = delais().api_serveur_connexion,
        .total = delais().api_serveur_requete,
        .avec_agent_utilisateur = false };
    options.resolutions = epinglage;
    auto sante = envoyer_http({ .url = url_base + "/health" }, options);
    if (!sante && sante.error().genre == GenreEchecHttp::Taille)
        return echec(sante.error().message); // it answers, only too much
    if (!sante) {
        // The translated phrases end with a full stop of their own; the sentence adds one.
        std::string cause = traduire_erreur_reseau(sante.error().message);
        if (cause.ends_with('.'))
            cause.pop_back();
        return echec(fmt::format("L’API de Kelo ne répond pas sur le serveur : {}. Lancez « kelo appairer » sur le "
                                 "serveur, puis réessayez.",
            cause));
    }
    if (sante->statut < 200 || sante->statut > 299)
        return echec(fmt::format("L’API de Kelo sur le serveur répond {} : est-elle bien démarrée (kelo appairer) ?",
            sante->statut));
    json corps = analyser_json(sante->corps).value_or(json(nullptr));

    auto capacites = envoyer_http({ .url = url_base + "/v1/capabilities",
                                      .entetes = { { "Authorization", "Bearer " + cle },
                                          { "X-Kelo-Session-Key", cle_session } } },
        options);
    if (!capacites)
        return echec(capacites.error().message);
    switch (capacites->statut) {
    case 200:
        break;
    case 401:
    case 403:
        return echec("Le serveur refuse la clé de l’API : appairez-le de nouveau (kelo appairer).");
    case 404:
        return echec("Kelo, sur le serveur, est trop ancien pour Kelo Desktop : mettez-le à jour (0.2 ou plus récent).");
    default:
        return echec(fmt::format("L’API de Kelo sur le serveur répond {}.", capacites->statut));
    }
    if (corps.is_object() && corps.contains("version") && corps["version"].is_string())
        return std::optional<std::string>(corps["version"].get<std::string>());
    return std::optional<std::string>();
}

void fermer_lien(LienSsh& lien)
{
    if (lien.tache_tunnel)
        lien.tache_tunnel->declencher();
    if (auto p = pilote_courant())
        p->fermer(lien);
}

void installer_lien(Etat& etat, NouveauLien nouveau)
{
    // Stopped before the link's lock is taken, never while holding it.
    arreter_passerelle_locale(etat.suivi_passerelle, etat.chemins);
    etat.lien_distant.avec([&](LienDistant& lien) {
        vider_lien(lien);
        lien.url = std::move(nouveau.url);
        lien.cle = std::move(nouveau.cle);
        lien.version = std::move(nouveau.version);
        lien.ssh = std::move(nouveau.ssh);
        lien.trousseau = nouveau.trousseau;
        lien.lien_actif = true;
        lien.epinglage = std::move(nouveau.epinglage);
    });
}

bool adresse_privee(std::string_view adresse)
{
    std::string texte(adresse);
    unsigned char o[16];
    if (inet_pton(AF_INET, texte.c_str(), o) == 1)
        return o[0] == 10 || o[0] == 127 || (o[0] == 100 && o[1] >= 64 && o[1] <= 127)
            || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168);
    if (inet_pton(AF_INET6, texte.c_str(), o) == 1) {
        static unsigned char const boucle[16] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
        return std::memcmp(o, boucle, 16) == 0 || o[0] == 0xFC || o[0] == 0xFD;
    }
    return false;
}

Resultat<AdresseDirecte> verifier_adresse_directe(std::string_view saisie)
{
    std::string url(rogner(saisie));
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    auto separateur = url.find("://");
    if (separateur == std::string::npos)
        return echec(texte_adresse_complete);
    std::string schema = url.substr(0, separateur);
    if (schema != "https" && schema != "http")
        return echec(fmt::format("Adresse non prise en charge : {}:// (http ou https).", schema));
    auto coupee = sans_requete_ni_fragment(std::move(url), separateur + 3);
    if (!coupee)
        return std::unexpected(coupee.error());
    url = std::move(*coupee);

    // The host that counts is the one the HTTP client will connect to, read by its own parser;
    // user information in front of the host would let the text and the client disagree.
    auto analysee = analyser_url(url);
    if (!analysee)
        return echec(texte_adresse_complete);
    if (analysee->avec_identifiants)
        return echec("L’adresse ne doit pas contenir d’identifiant ni de mot de passe avant le nom du serveur.");
    // The host as written goes through the same parser, so both sides are compared in the form
    // it gives them (127.1 is 127.0.0.1, [0:0:0:0:0:0:0:1] is ::1).
    std::string const& hote = analysee->hote;
    auto ecrit = analyser_url(schema + "://" + hote_pour_url(hote_du_texte(std::string_view(url).substr(separateur + 3))) + "/");
    if (!ecrit || ecrit->avec_identifiants || ecrit->port_explicite || ecrit->hote != hote)
        return echec(texte_adresse_complete);
    if (schema == "https")
        return AdresseDirecte { .url = url };

    unsigned char tampon[16];
    if (inet_pton(AF_INET, hote.c_str(), tampon) == 1 || inet_pton(AF_INET6, hote.c_str(), tampon) == 1) {
        if (!adresse_privee(hote))
            return echec(texte_http_en_clair);
        return AdresseDirecte { .url = url };
    }
    auto adresses = resoudre_nom(hote);
    if (!adresses || adresses->empty())
        return echec(fmt::format("Adresse introuvable : {}", hote));
    for (auto const& adresse : *adresses)
        if (!adresse_privee(adresse))
            return echec(texte_http_en_clair);
    return AdresseDirecte { .url = url, .epinglage = epingler(hote, analysee->port, *adresses) };
}

void definir_resolution_pour_tests(ResolutionNoms resolution)
{
    std::lock_guard verrou(mutex_resolution());
    resolution_de_test() = std::move(resolution);
}

Resultat<json> connecter_serveur_direct(Etat& etat, std::string const& url_saisie, std::string const& cle_saisie)
{
    for (auto [texte, sujet] : { std::pair { &url_saisie, "L’adresse du service" }, std::pair { &cle_saisie, "La clé de l’API" } })
        if (auto admis = refuser_caractere_nul(*texte, sujet); !admis)
            return std::unexpected(std::move(admis).error());
    auto verrou = verrouiller_connexions();
    auto adresse = verifier_adresse_directe(url_saisie);
    if (!adresse)
        return std::unexpected(adresse.error());
    std::string cle(rogner(cle_saisie));
    if (cle.size() < 16)
        return echec("La clé de l’API est trop courte (16 caractères au moins).");
    auto version = verifier_api_serveur(adresse->url, cle, nom_appareil(), adresse->epinglage);
    if (!version)
        return std::unexpected(version.error());

    Reglage reglage;
    reglage.mode = ModeConnexion::Direct;
    reglage.url = adresse->url;
    reglage.version = *version;
    if (auto ecrit = ecrire_serveur(etat.chemins.donnees_app, reglage); !ecrit)
        return std::unexpected(ecrit.error());
    bool trousseau = enregistrer_secret(nom_secret_api(reglage), cle);
    installer_lien(etat, NouveauLien { .url = adresse->url, .cle = cle, .version = *version, .trousseau = trousseau,
        .epinglage = std::move(adresse->epinglage) });
    return json { { "etape", "connecte" }, { "etat", annoncer_etat(etat) } };
}

Resultat<json> retablir_connexion(Etat& etat)
{
    auto verrou = verrouiller_connexions();
    etat.lien_distant.avec([](LienDistant& lien) { vider_lien(lien); });
    annoncer_etat(etat);

    auto conclure = [&](Resultat<NouveauLien> issue) -> Resultat<json> {
        etat.lien_distant.avec([&](LienDistant& lien) {
            if (issue) {
                lien = LienDistant {};
                lien.url = std::move(issue->url);
                lien.cle = std::move(issue->cle);
                lien.version = std::move(issue->version);
                lien.ssh = std::move(issue->ssh);
                lien.trousseau = true;
                lien.lien_actif = true;
                lien.epinglage = std::move(issue->epinglage);
            } else {
                lien.lien_actif = false;
                lien.derniere_erreur = issue.error().message();
            }
        });
        json instantane = annoncer_etat(etat);
        if (!issue)
            return std::unexpected(issue.error());
        return instantane;
    };

    Reglage reglage = lire_serveur(etat.chemins.donnees_app);
    auto cle = lire_secret(nom_secret_api(reglage));
    if (!cle)
        return conclure(echec("La clé du serveur n’est plus disponible : appairez-le de nouveau (Réglages › Kelo)."));

    switch (reglage.mode) {
    case ModeConnexion::Local:
        return conclure(echec("Kelo tourne sur cet ordinateur."));
    case ModeConnexion::Direct: {
        if (!reglage.url)
            return conclure(echec("Adresse du serveur absente."));
        // Checked and pinned again: the name may resolve elsewhere since the link was saved.
        auto adresse = verifier_adresse_directe(*reglage.url);
        if (!adresse)
            return conclure(std::unexpected(adresse.error()));
        auto version = verifier_api_serveur(adresse->url, *cle, nom_appareil(), adresse->epinglage);
        if (!version)
            return conclure(std::unexpected(version.error()));
        return conclure(NouveauLien { .url = adresse->url, .cle = *cle, .version = *version, .trousseau = true,
            .epinglage = std::move(adresse->epinglage) });
    }
    case ModeConnexion::Ssh: {
        if (!reglage.ssh)
            return conclure(echec("Adresse SSH du serveur absente."));
        if (!reglage.port_api)
            return conclure(echec("Port de l’API du serveur absent."));
        auto p = pilote_courant();
        if (!p)
            return conclure(echec("La connexion SSH n’est pas disponible dans cette version de Kelo Desktop."));
        auto lien_ssh = p->rouvrir(reglage);
        if (!lien_ssh)
            return conclure(std::unexpected(lien_ssh.error()));
        std::string url_base = fmt::format("http://127.0.0.1:{}", lien_ssh->port_local);
        auto version = verifier_api_serveur(url_base, *cle, nom_appareil());
        if (!version) {
            fermer_lien(*lien_ssh);
            return conclure(std::unexpected(version.error()));
        }
        return conclure(NouveauLien {
            .url = url_base, .cle = *cle, .version = *version, .ssh = std::move(*lien_ssh), .trousseau = true });
    }
    }
    return conclure(echec("Kelo tourne sur cet ordinateur."));
}

Resultat<json> reconnecter_serveur(Etat& etat) { return retablir_connexion(etat); }

Resultat<json> utiliser_kelo_local(Etat& etat)
{
    auto verrou = verrouiller_connexions();
    etat.lien_distant.avec([](LienDistant& lien) { vider_lien(lien); });
    Reglage reglage = lire_serveur(etat.chemins.donnees_app);
    if (reglage.mode != ModeConnexion::Local) {
        effacer_secret(nom_secret_api(reglage));
        if (reglage.ssh)
            effacer_secret(nom_secret_mot_de_passe(*reglage.ssh));
    }
    if (auto ecrit = ecrire_serveur(etat.chemins.donnees_app, Reglage {}); !ecrit)
        return std::unexpected(ecrit.error());
    return annoncer_etat(etat);
}

}
