/*
 * Brings a local gateway process to the point where it answers both a health check and a key check
 * over HTTP, and takes it down again. A start settles the API settings first, rewriting `.env`
 * when they cannot be used as they stand, then tries in order the child already held, a gateway
 * already answering on the port, the scheduled task, and last a new child. The shared record is
 * changed under its own lock, while a separate mutex covers a whole start or stop. Long waits run
 * outside the record's lock, so the status can be read meanwhile. When a child ends, the tail of
 * its log becomes the record's message.
 */
#include "agent/passerelle.h"
#include "agent/decouverte.h"
#include "agent/processus.h"
#include "commun/date.h"
#include "commun/delais.h"
#include "commun/fichier.h"
#include "commun/http.h"
#include "commun/utf8.h"
#include "etat/etat.h"
#include "plateforme/aleatoire.h"
#include <cctype>
#include <clocale>
#include <cwctype>
#include <fmt/format.h>
#include <locale.h>
#include <mutex>
#include <system_error>
#include <thread>

namespace kelo {

namespace {

// Must stay the start of the banner that lancer_enfant writes: expliquer_arret searches for it to
// find where the latest launch begins in the log.
constexpr std::string_view debut_banniere = "=== Kelo Desktop";
constexpr std::string_view message_sans_reponse
    = "La passerelle ne répond pas. Consultez les journaux techniques (Réglages › Vos données).";
// The position of a key here is also the index of its value and of its "written" flag in
// reecrire_env, so the order must change in all of them together.
constexpr char const* cles_api[] = { "API_SERVER_ENABLED", "API_SERVER_HOST", "API_SERVER_KEY", "API_SERVER_PORT" };

// Starts and stops run one at a time, so a second start cannot replace (and orphan) the child
// of a first one still waiting, nor a stop race a launch.
std::mutex& verrou_cycle()
{
    // Not recursive: a function holding it must not call demarrer_passerelle_locale or
    // arreter_passerelle_locale, or it would block on itself.
    static std::mutex verrou;
    return verrou;
}

std::filesystem::path chemin_journal(std::filesystem::path const& donnees_app) { return donnees_app / "passerelle.log"; }
std::filesystem::path chemin_pid(std::filesystem::path const& donnees_app) { return donnees_app / "passerelle.pid"; }

// Unicode lower case, one scalar at a time, from the C.UTF-8 locale's tables.
std::string minuscules(std::string_view texte)
{
    // Made once and kept for the life of the process. Where the system has no such locale it is
    // null, and then only ASCII letters are lowered and other bytes are copied as they are.
    static locale_t const locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    std::string resultat;
    resultat.reserve(texte.size());
    std::size_t i = 0;
    while (i < texte.size()) {
        auto octet = static_cast<unsigned char>(texte[i]);
        // The length comes from the lead byte alone (0xC3 gives 2, 0xE2 gives 3), and continuation
        // bytes are not checked, so the text must already be valid UTF-8; expliquer_arret sees to
        // that before calling.
        std::size_t longueur = octet < 0x80 ? 1 : octet < 0xE0 ? 2 : octet < 0xF0 ? 3 : 4;
        // The bounds test also covers a sequence cut off by the end of the text: its bytes are
        // copied one by one instead of being read past the end.
        if (octet < 0x80 || locale == static_cast<locale_t>(0) || i + longueur > texte.size()) {
            resultat += octet < 0x80 ? static_cast<char>(std::tolower(octet)) : texte[i];
            ++i;
            continue;
        }
        // Keeps the lead byte's payload bits, then adds six per continuation byte. "É" is C3 89:
        // 0x03, then (0x03 << 6) | 0x09 = 0xC9. Its lower case 0xE9 is written back below as C3
        // A9.
        char32_t point = octet & (longueur == 2 ? 0x1F : longueur == 3 ? 0x0F : 0x07);
        for (std::size_t k = 1; k < longueur; ++k)
            point = (point << 6) | (static_cast<unsigned char>(texte[i + k]) & 0x3F);
        auto bas = static_cast<char32_t>(towlower_l(static_cast<wint_t>(point), locale));
        // The number of bytes written depends on the lowered character, which may need a different
        // length than the original one.
        if (bas < 0x80) {
            resultat += static_cast<char>(bas);
        } else if (bas < 0x800) {
            resultat += static_cast<char>(0xC0 | (bas >> 6));
            resultat += static_cast<char>(0x80 | (bas & 0x3F));
        } else if (bas < 0x10000) {
            resultat += static_cast<char>(0xE0 | (bas >> 12));
            resultat += static_cast<char>(0x80 | ((bas >> 6) & 0x3F));
            resultat += static_cast<char>(0x80 | (bas & 0x3F));
        } else {
            resultat += static_cast<char>(0xF0 | (bas >> 18));
            resultat += static_cast<char>(0x80 | ((bas >> 12) & 0x3F));
            resultat += static_cast<char>(0x80 | ((bas >> 6) & 0x3F));
            resultat += static_cast<char>(0x80 | (bas & 0x3F));
        }
        // Advances by the length read, not by the length written.
        i += longueur;
    }
    return resultat;
}

bool contient(std::string_view texte, std::string_view motif) { return texte.find(motif) != std::string_view::npos; }

OptionsHttp options_sonde(std::chrono::milliseconds total)
{
    // Both probes share the connection limit; only the total differs between them.
    OptionsHttp options;
    options.connexion = delais().sonde_connexion;
    options.total = total;
    options.avec_agent_utilisateur = false;
    return options;
}

std::string hexadecimal(std::string_view octets)
{
    std::string texte;
    // Read as unsigned so that a byte from 0x80 up gives two digits and not a negative number; the
    // zero padding turns 0x0A into "0a".
    for (unsigned char octet : octets)
        texte += fmt::format("{:02x}", octet);
    return texte;
}

// The written form of a value that reads back as the same value. The usual quoting escapes
// '\\' and '"', which the reader does not undo, so a kept key holding them would change.
std::string valeur_fidele(std::string const& valeur)
{
    // The usual form is kept only if the file's own reader gives the same value back from it. The
    // key "K" is there just to make a complete line for that reader.
    std::string cite = citer_valeur_env(valeur);
    auto relue = analyser_ligne_env("K=" + cite);
    if (relue && relue->second == valeur)
        return cite;
    if (valeur.find('\'') == std::string::npos)
        return "'" + valeur + "'";
    return "\"" + valeur + "\"";
}

// Tells whether a child is held, not whether it still runs: an ended one counts until
// actualiser_passerelle drops it, so call that first under the same lock.
bool vivant(SuiviPasserelle const& suivi) { return suivi.enfant.has_value(); }

void fixer(Protege<SuiviPasserelle>& suivi, StatutPasserelle statut, std::optional<std::string> message = std::nullopt)
{
    // Without a message the previous one is cleared, so a gateway that became ready does not keep
    // the text of an earlier error.
    suivi.avec([&](SuiviPasserelle& s) {
        s.statut = statut;
        s.message = std::move(message);
    });
}

// A child still held when a start goes past the first probe runs without accepting our key:
// it goes before the scheduled task or a new child takes the port, so the record never holds
// a child that is not the gateway in use (its death would read as the gateway's).
void ecarter_ancien_enfant(Protege<SuiviPasserelle>& suivi)
{
    // The child is taken out under the lock but killed after it is released, because the kill can
    // last up to its limit and would hold up readers of the record.
    std::optional<plateforme::Processus> ancien = suivi.avec([](SuiviPasserelle& s) { return std::exchange(s.enfant, std::nullopt); });
    if (ancien)
        (void)ancien->tuer(delais().fin_enfant_apres_force);
}

// Restarts the agent's scheduled task and waits for it; true when it became ready.
Resultat<bool> relancer_tache_planifiee(Protege<SuiviPasserelle>& suivi, Chemins const& chemins,
    KeloInstalle const& kelo, ApiLocale const& api)
{
    ecarter_ancien_enfant(suivi);
    auto sortie = executer_kelo(kelo.programme, chemins, { "gateway", "restart" },
        static_cast<std::uint64_t>(delais().kelo_redemarrage_passerelle.count()));
    if (!sortie)
        return std::unexpected(std::move(sortie).error());
    // False is not an error here: demarrer_passerelle_locale then goes on to launch a child
    // itself. The wait is unsupervised because the task's process is not a child held in the
    // record.
    if (!sortie->succes || !attendre_passerelle(delais().attente_tache_planifiee, api, std::nullopt))
        return false;
    // The mark is what later makes arreter_passerelle_locale stop the gateway through the command
    // line, as there is no handle to act on.
    suivi.avec([](SuiviPasserelle& s) {
        s.tache_planifiee = true;
        s.statut = StatutPasserelle::Prete;
        s.message.reset();
    });
    return true;
}

// Launches "gateway run" with its output appended to passerelle.log and waits for it.
Resultat<void> lancer_enfant(Protege<SuiviPasserelle>& suivi, Chemins const& chemins, KeloInstalle const& kelo,
    ApiLocale const& api)
{
    std::filesystem::path journal = chemin_journal(chemins.donnees_app);
    (void)creer_dossiers(journal.parent_path()); // a failure shows as the open's error below
    // Opened for appending, so the output of earlier launches stays in the log; the banner below
    // separates one launch from the next.
    auto fichier = plateforme::FichierOuvert::ouvrir_en_ajout(journal);
    if (!fichier)
        return std::unexpected(std::move(fichier).error());
    // A banner that cannot be written only makes the next diagnosis read further back.
    (void)fichier->ecrire(fmt::format("\n=== Kelo Desktop : démarrage de la passerelle ({}) ===\n", std::max<std::int64_t>(0, maintenant_unix())));
    // Standard output and standard error each get their own handle on the same log.
    auto second = fichier->dupliquer();
    if (!second)
        return std::unexpected(std::move(second).error());

    CommandeKelo commande = commande_kelo(kelo.programme, chemins, { "gateway", "run" });
    definir_variable(commande, "KELO_NO_UPDATE_CHECK", "1");
    // This child is meant to outlive its handle, so letting go of the handle is not a way to stop
    // it; ecarter_ancien_enfant and arreter_passerelle_locale end it explicitly.
    commande.fin = plateforme::FinALaLiberation::Laisser;
    plateforme::OptionsLancement options = options_lancement(commande);
    // The options hold pointers to these two local files, which must therefore stay in place until
    // the launch below has returned.
    options.sortie = { plateforme::GenreSortie::Fichier, &*fichier };
    options.erreur = { plateforme::GenreSortie::Fichier, &*second };

    // Placed after the steps on the log, so a failure there leaves the old child alone, and before
    // the launch, so the new child finds the port free.
    ecarter_ancien_enfant(suivi);

    auto enfant = plateforme::Processus::lancer(options);
    if (!enfant)
        return std::unexpected(erreur_lancement_passerelle(std::move(enfant).error()));
    (void)ecrire_fichier(chemin_pid(chemins.donnees_app), std::to_string(enfant->pid())); // nothing reads it back
    // The child must be in the record before the wait begins: the supervision looks for it there
    // and would otherwise report it gone after the first failed probe.
    suivi.avec([&](SuiviPasserelle& s) {
        s.enfant = std::move(*enfant);
        s.tache_planifiee = false;
    });

    if (attendre_passerelle(delais().attente_passerelle, api, Supervision { suivi, chemins })) {
        fixer(suivi, StatutPasserelle::Prete);
        return {};
    }
    // The wait fails either because time ran out or because the child ended. The status was set to
    // Demarrage before this launch, so finding Erreur after one more look means the child's end
    // has been explained, and that message is kept. After a timeout the child stays held, and a
    // later start can still find it ready.
    std::string message = suivi.avec([&](SuiviPasserelle& s) {
        actualiser_passerelle(s, chemins.donnees_app);
        if (s.statut != StatutPasserelle::Erreur) {
            s.statut = StatutPasserelle::Erreur;
            s.message = std::string(message_sans_reponse);
        }
        return s.message.value_or(std::string(message_sans_reponse));
    });
    return echec(std::move(message));
}

}

std::string_view texte_statut(StatutPasserelle statut)
{
    // With no default case a compiler can point out an enumerator added without a word here; the
    // return after the switch covers a value outside the enumeration.
    switch (statut) {
    case StatutPasserelle::Arretee:
        return "arretee";
    case StatutPasserelle::Demarrage:
        return "demarrage";
    case StatutPasserelle::Prete:
        return "prete";
    case StatutPasserelle::Erreur:
        return "erreur";
    case StatutPasserelle::Externe:
        return "externe";
    }
    return "arretee";
}

std::optional<std::string> extrait_ligne(std::optional<std::string_view> ligne)
{
    if (!ligne)
        return std::nullopt;
    return std::string(premiers_scalaires(rogner(*ligne), 240));
}

std::string expliquer_arret(std::string_view journal, int code)
{
    // A log that is not valid UTF-8 counts as empty, which leaves only the exit code to explain
    // the end.
    std::string_view texte = est_utf8(journal) ? journal : std::string_view();
    // The log gathers several launches, so the last banner is searched for: an error from an
    // earlier run must not explain this one. Without a banner the whole text is used.
    if (std::size_t banniere = texte.rfind(debut_banniere); banniere != std::string_view::npos)
        texte.remove_prefix(banniere);
    std::vector<std::string_view> toutes = lignes(texte, FinDeTexte::GarderRetour);
    std::vector<std::string_view> prises;
    // Walks backwards and keeps up to 80 lines that are not blank, so the front of `prises` is the
    // last line of the log; the second loop reverses them into reading order.
    for (auto it = toutes.rbegin(); it != toutes.rend() && prises.size() < 80; ++it)
        if (!rogner(*it).empty())
            prises.push_back(*it);
    std::optional<std::string_view> derniere;
    if (!prises.empty())
        derniere = prises.front();
    std::string fin;
    for (auto it = prises.rbegin(); it != prises.rend(); ++it) {
        if (!fin.empty())
            fin += '\n';
        fin += *it;
    }
    // From here on patterns must be written in lower case, as "api_server_key" is below.
    // `derniere` still views the original text, so the line shown keeps its capitals.
    fin = minuscules(fin);

    // The texts are tested before the exit code and the first match wins: a log naming both a
    // running gateway and a port in use is explained by the gateway.
    if (contient(fin, "already serves") || contient(fin, "already running") || contient(fin, "--replace") || contient(fin, "supervised"))
        return "Une autre passerelle Kelo tourne déjà pour ce dossier, sans l’API locale. Redémarrez-la (kelo gateway "
               "restart, ou arrêtez-la avec kelo gateway stop), puis réessayez.";
    // The two words of the second form may stand apart, so "Port 9000 is in use" matches although
    // it lacks the full phrase.
    if (contient(fin, "address already in use") || (contient(fin, "port") && contient(fin, "in use")))
        return "Le port de l’API locale est déjà pris par un autre programme.";
    if (contient(fin, "api_server_key"))
        return "La clé de l’API locale a été refusée par Kelo.";
    if (code == 78)
        return "Kelo refuse de démarrer à cause de sa configuration (voir les journaux techniques).";
    // With code 1 and a last line "boom" this gives "La passerelle s’est arrêtée (code 1). boom";
    // an empty log leaves nothing after the code.
    return fmt::format("La passerelle s’est arrêtée (code {}). {}", code, extrait_ligne(derniere).value_or(""));
}

void actualiser_passerelle(SuiviPasserelle& suivi, std::filesystem::path const& donnees_app)
{
    if (!suivi.enfant)
        return;
    auto code = suivi.enfant->essayer_attendre();
    // A question that fails counts as a process still running.
    if (!code || !*code)
        return;
    int sortie = **code;
    // Dropped as soon as the end is known, so vivant turns false and the supervised wait stops.
    suivi.enfant.reset();
    // A log that is absent or cannot be read becomes an empty text, so the record still gets a
    // message built from the exit code.
    std::string journal = lire_fichier_si_present(chemin_journal(donnees_app)).value_or("");
    suivi.statut = StatutPasserelle::Erreur;
    suivi.message = expliquer_arret(journal, sortie);
}

bool sonder_sante(ApiLocale const& api)
{
    RequeteHttp requete;
    requete.url = url_api_locale(api) + "/health";
    auto reponse = envoyer_http(requete, options_sonde(delais().sonde_sante));
    if (!reponse || reponse->statut < 200 || reponse->statut > 299)
        return false;
    // A 2xx alone is not enough, since another program on the port could give one too; the body
    // must also be the expected JSON object.
    auto corps = analyser_json(reponse->corps);
    if (!corps || !corps->is_object())
        return false;
    auto statut = corps->find("status");
    // The type is tested before the read because get<std::string> throws on another type:
    // {"status":1} gives false here.
    return statut != corps->end() && statut->is_string() && statut->get<std::string>() == "ok";
}

bool sonder_capacites(ApiLocale const& api)
{
    if (!api.cle)
        return false;
    RequeteHttp requete;
    requete.url = url_api_locale(api) + "/v1/capabilities";
    requete.entetes.push_back({ "Authorization", "Bearer " + *api.cle });
    auto reponse = envoyer_http(requete, options_sonde(delais().sonde_capacites));
    // A refused key and a failed connection both give false. To tell them apart,
    // demarrer_passerelle_locale asks sonder_sante first.
    return reponse && reponse->statut >= 200 && reponse->statut <= 299;
}

bool attendre_passerelle(std::chrono::milliseconds limite, ApiLocale const& api, std::optional<Supervision> supervision)
{
    auto debut = std::chrono::steady_clock::now();
    for (;;) {
        // Checked only at the top of each round, so a probe or a pause under way can run past the
        // limit, and a limit of zero returns false without probing. The steady clock is unaffected
        // by changes to the system time.
        if (std::chrono::steady_clock::now() - debut >= limite)
            return false;
        // The health check goes first, so the key is sent only after something has answered as a
        // healthy gateway.
        if (sonder_sante(api) && sonder_capacites(api))
            return true;
        if (supervision) {
            // Refreshing and testing happen under one lock; without the refresh an ended child
            // would still count as present until the limit.
            bool present = supervision->suivi.avec([&](SuiviPasserelle& s) {
                actualiser_passerelle(s, supervision->chemins.donnees_app);
                return vivant(s);
            });
            if (!present)
                return false;
        }
        std::this_thread::sleep_for(delais().pas_attente_passerelle);
    }
}

bool api_locale_utilisable(ApiLocale const& api)
{
    return api.active && api.cle && (api.hote == "127.0.0.1" || api.hote == "localhost" || api.hote == "::1");
}

std::string reecrire_env(std::string_view ancien, ApiLocale const& api)
{
    std::string const valeurs[] = { "true", "127.0.0.1", api.cle.value_or(""), std::to_string(api.port) };
    bool ecrites[4] = {};
    std::string texte;
    auto ecrire_ligne = [&](std::size_t i) {
        texte += fmt::format("{}={}\n", cles_api[i], valeur_fidele(valeurs[i]));
        ecrites[i] = true;
    };
    for (std::string_view ligne : lignes(ancien, FinDeTexte::GarderRetour)) {
        std::optional<std::size_t> indice;
        if (auto paire = analyser_ligne_env(ligne))
            for (std::size_t i = 0; i < 4; ++i)
                if (paire->first == cles_api[i])
                    indice = i;
        // A line that sets none of the four keys is copied as it stands, which keeps the user's
        // comments and other variables.
        if (!indice) {
            texte += ligne;
            texte += '\n';
        } else if (!ecrites[*indice]) {
            // With old lines setting API_SERVER_PORT, X and API_SERVER_PORT again, the port is
            // written at the first place, X follows, the last line goes, and the three missing
            // keys are added at the end.
            ecrire_ligne(*indice);
        }
        // A later line for the same key is dropped: the reader keeps the last one, so a
        // leftover "API_SERVER_HOST=0.0.0.0" would open the API to the network again.
    }
    for (std::size_t i = 0; i < 4; ++i)
        if (!ecrites[i])
            ecrire_ligne(i);
    return texte;
}

Resultat<ApiLocale> activer_api_locale(std::filesystem::path const& kelo_home)
{
    ApiLocale api = lire_api_locale(kelo_home);
    // An existing key is kept, so clients already using it go on working after the rewrite.
    if (!api.cle) {
        auto octets = plateforme::octets_aleatoires(32);
        if (!octets)
            return std::unexpected(std::move(octets).error().contexte("génération de la clé de l’API locale"));
        api.cle = hexadecimal(*octets);
    }
    if (auto r = creer_dossiers(kelo_home); !r)
        return std::unexpected(std::move(r).error().contexte(fmt::format("création de {}", texte_chemin(kelo_home))));

    std::filesystem::path env = kelo_home / ".env";
    std::string ancien;
    std::error_code erreur;
    if (std::filesystem::exists(env, erreur)) {
        auto contenu = lire_fichier(env);
        // Rewriting a file we cannot read as text would lose its other lines.
        if (!contenu)
            return std::unexpected(std::move(contenu).error().contexte("lecture du .env"));
        if (!est_utf8(*contenu))
            return echec(Erreur("le fichier n’est pas du texte UTF-8").contexte("lecture du .env"));
        ancien = std::move(*contenu);
    }
    std::string nouveau = reecrire_env(ancien, api);

    // In the same folder as `.env`, so the replacement stays within one file system, and named
    // after the process so that two running instances do not write the same file.
    std::filesystem::path temporaire = kelo_home / fmt::format(".env.kelo-desktop.{}", plateforme::pid_courant());
    auto fichier = plateforme::FichierOuvert::creer_prive(temporaire);
    if (!fichier)
        return std::unexpected(std::move(fichier).error().contexte("écriture du .env"));
    if (auto r = fichier->ecrire(nouveau); !r)
        return std::unexpected(std::move(r).error().contexte("écriture du .env"));
    *fichier = plateforme::FichierOuvert();
    // The handle was released just above, so the content is closed before it takes the place of
    // `.env`.
    if (auto r = ecrire_fichier_atomique(temporaire, env); !r)
        return std::unexpected(std::move(r).error().contexte("remplacement du .env"));
    // Read back instead of returning `api`, so the caller works with the values the file now
    // gives, such as the fixed host.
    return lire_api_locale(kelo_home);
}

bool service_passerelle_installe(std::filesystem::path const& kelo_home)
{
    std::error_code erreur;
    // The error_code form does not throw: a folder that is missing or cannot be opened counts as
    // no service.
    std::filesystem::directory_iterator entrees(kelo_home / "gateway-service", erreur);
    if (erreur)
        return false;
    for (auto it = entrees; it != std::filesystem::directory_iterator(); it.increment(erreur)) {
        if (erreur)
            return false;
        if (extension_est(it->path(), "vbs"))
            return true;
    }
    return false;
}

Erreur erreur_lancement_passerelle(Erreur systeme)
{
    // The system's text is copied into the sentence before the error is moved from on the next
    // line.
    std::string phrase = fmt::format("Impossible de lancer la passerelle : {}", systeme.message());
    return std::move(systeme).contexte(std::move(phrase));
}

Resultat<void> demarrer_passerelle_locale(Protege<SuiviPasserelle>& suivi, Chemins const& chemins)
{
    std::lock_guard cycle(verrou_cycle());
    auto kelo = exiger_kelo(chemins);
    if (!kelo)
        return std::unexpected(std::move(kelo).error());

    ApiLocale api = lire_api_locale(chemins.kelo_home);
    // After a rewrite, a gateway already running was started under the former settings, so the two
    // shortcuts that would adopt it are skipped.
    bool reecrit = false;
    if (!api_locale_utilisable(api)) {
        auto nouvelle = activer_api_locale(chemins.kelo_home);
        if (!nouvelle)
            return std::unexpected(std::move(nouvelle).error());
        api = std::move(*nouvelle);
        reecrit = true;
    }

    // An ended child is dropped before the probe, so only one still held can be accepted.
    // Otherwise the status becomes Demarrage, which lancer_enfant relies on to recognise an error
    // set during its own wait.
    bool pret = suivi.avec([&](SuiviPasserelle& s) {
        s.api_locale = api;
        actualiser_passerelle(s, chemins.donnees_app);
        // The one probe made under the lock, bounded by its own limits.
        bool accepte = s.enfant && !reecrit && sonder_capacites(api);
        s.statut = accepte ? StatutPasserelle::Prete : StatutPasserelle::Demarrage;
        s.message.reset();
        return accepte;
    });
    if (pret)
        return {};

    if (!reecrit && sonder_sante(api)) {
        if (sonder_capacites(api)) {
            suivi.avec([](SuiviPasserelle& s) {
                // A child that failed the probe above may have become ready since, hence Prete
                // when one is held; Externe marks a gateway started elsewhere.
                s.statut = s.enfant ? StatutPasserelle::Prete : StatutPasserelle::Externe;
                s.message.reset();
            });
            return {};
        }
        // Something healthy holds the port but refuses the key, so a new child could not listen
        // there; the start ends with an error instead.
        std::string refus = fmt::format("Un autre programme répond sur le port {} sans accepter la clé de Kelo Desktop.", api.port);
        fixer(suivi, StatutPasserelle::Erreur, refus);
        return echec(std::move(refus));
    }

    if (service_passerelle_installe(chemins.kelo_home)) {
        auto prete = relancer_tache_planifiee(suivi, chemins, *kelo, api);
        if (!prete)
            return std::unexpected(std::move(prete).error());
        // When the task did not become ready, control falls through to launching a child.
        if (*prete)
            return {};
    }
    return lancer_enfant(suivi, chemins, *kelo, api);
}

void arreter_passerelle_locale(Protege<SuiviPasserelle>& suivi, Chemins const& chemins)
{
    std::lock_guard cycle(verrou_cycle());
    // Child and mark are taken in one locked step, so the waits below run without the lock and no
    // reader sees a child that is being stopped.
    auto [enfant, tache] = suivi.avec([](SuiviPasserelle& s) {
        return std::pair(std::exchange(s.enfant, std::nullopt), s.tache_planifiee);
    });

    if (enfant) {
        auto kelo = trouver_kelo(chemins);
        // Without the agent's program no polite stop can be asked for, so the child goes straight
        // to the forced end.
        bool forcer = !kelo;
        if (kelo) {
            // Every outcome of the agent's own stop is passed over: the wait below decides.
            (void)executer_kelo(kelo->programme, chemins, { "gateway", "stop" },
                static_cast<std::uint64_t>(delais().kelo_arret_passerelle.count()));
            auto fin = enfant->attendre(delais().fin_enfant_apres_arret);
            // Force is used only when the wait worked and found the child still running. A child
            // that ended in time, or a wait that itself failed, is not killed.
            forcer = fin && !*fin;
        }
        if (forcer)
            (void)enfant->tuer(delais().fin_enfant_apres_force);
        std::error_code ignoree;
        std::filesystem::remove(chemin_pid(chemins.donnees_app), ignoree);
        enfant.reset();
    } else if (tache) {
        if (auto kelo = trouver_kelo(chemins))
            (void)executer_kelo(kelo->programme, chemins, { "gateway", "stop" },
                static_cast<std::uint64_t>(delais().kelo_arret_tache_planifiee.count()));
    }

    // Set last, so the record says "arretee" only once the attempts to stop are over.
    suivi.avec([](SuiviPasserelle& s) {
        s.statut = StatutPasserelle::Arretee;
        s.message.reset();
        s.tache_planifiee = false;
    });
}

}
