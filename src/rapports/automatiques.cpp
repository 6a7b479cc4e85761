/*
 * Turns errors into report files and posts them to the reports service, as long as the decision in
 * rapports.json allows it. An error is reduced to a signature, looked up in a registry to hold
 * back repeats, then written to a waiting folder; a detached thread posts the waiting files and
 * removes those that got a final answer. Both sides read, change and rewrite the registry file
 * under verrou_rapports, which traiter_erreur_automatique expects its caller to hold.
 * envoyer_rapport is a separate path: it posts one report at once and consults neither the
 * decision nor the registry.
 */
#include "rapports/automatiques.h"
#include "commun/incidents.h"
#include "commun/date.h"
#include "commun/delais.h"
#include "commun/fichier.h"
#include "commun/http.h"
#include "commun/taches.h"
#include "commun/url.h"
#include "commun/utf8.h"
#include "etat/annonce.h"
#include "etat/etat.h"
#include "plateforme/dossiers.h"
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <algorithm>
#include <limits>

namespace kelo {

namespace {

namespace fs = std::filesystem;

// All durations are in seconds: six hours between two reports of one signature, one hour for the
// sending quota, seven days before a signature is forgotten.
constexpr std::uint64_t six_heures = 21600;
constexpr std::uint64_t une_heure = 3600;
constexpr std::uint64_t sept_jours = 604800;
constexpr std::size_t envois_par_heure = 10;

std::uint64_t maintenant()
{
    // A clock before 1970 gives a negative time, which the cast would turn into a huge one; it
    // counts as 0 instead.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, maintenant_unix()));
}

// t − e as the signed difference, so a time in the future counts as recent.
std::int64_t ecart(std::uint64_t t, std::uint64_t e) { return static_cast<std::int64_t>(t - e); }

fs::path dossier_en_attente(Chemins const& chemins) { return chemins.donnees_app / "rapports-en-attente"; }

void supprimer_dossier(fs::path const& dossier)
{
    std::error_code ignore; // a folder that cannot be removed now is swept at the next pass
    fs::remove_all(dossier, ignore);
}

std::optional<std::uint64_t> entier_non_signe(json const& valeur, std::uint64_t maximum)
{
    // Accepts both of the JSON library's integer kinds when the value is not negative; a number
    // written as 3.0 is a float and is refused.
    if (valeur.is_number_unsigned() || (valeur.is_number_integer() && valeur.get<std::int64_t>() >= 0)) {
        auto n = valeur.get<std::uint64_t>();
        if (n <= maximum)
            return n;
    }
    return std::nullopt;
}

std::string premiers(std::string_view texte, std::size_t n)
{
    // Invalid bytes are replaced before the cut, and the cut counts characters rather than bytes,
    // so no sequence is split.
    std::string valide = est_utf8(texte) ? std::string(texte) : utf8_avec_remplacement(texte);
    return std::string(premiers_scalaires(valide, n));
}

std::string hexa_sha256(std::string_view octets)
{
    unsigned char empreinte[EVP_MAX_MD_SIZE];
    unsigned int longueur = 0;
    EVP_Digest(octets.data(), octets.size(), empreinte, &longueur, EVP_sha256(), nullptr);
    std::string hexa;
    for (unsigned int i = 0; i < longueur; ++i)
        hexa += fmt::format("{:02x}", empreinte[i]);
    return hexa;
}

void ajouter_utf8(std::string& sortie, char32_t c)
{
    // Four bytes is the longest UTF-8 sequence. The macro checks nothing, so `c` must be a valid
    // code point; signature_erreur replaces decoding errors with U+FFFD beforehand.
    char tampon[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(tampon, n, static_cast<UChar32>(c));
    sortie.append(tampon, static_cast<std::size_t>(n));
}

// Full lower-casing of one character: the simple mapping, and the one unconditional
// expansion of the Unicode tables (İ gives i and a combining dot).
void minuscules(char32_t c, std::vector<char32_t>& sortie)
{
    // The caller reuses one buffer for all characters, so the previous result must go first.
    sortie.clear();
    if (c == 0x0130) {
        sortie = { U'i', 0x0307 };
        return;
    }
    sortie.push_back(static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
}

}

json decision_en_json(Decision const& decision)
{
    return json { { "automatique", decision.automatique }, { "decide_le", decision.decide_le },
        { "source", decision.source } };
}

std::optional<Decision> lire_decision(fs::path const& dossier)
{
    auto octets = lire_fichier_si_present(dossier / "rapports.json");
    if (!octets || !est_utf8(*octets))
        return std::nullopt;
    auto valeur = analyser_json_strict(*octets);
    if (!valeur || !valeur->is_object())
        return std::nullopt;
    auto automatique = valeur->find("automatique");
    auto decide_le = valeur->find("decide_le");
    auto source = valeur->find("source");
    // All three fields must be there with the right type; a partly valid file counts as no
    // decision at all.
    if (automatique == valeur->end() || !automatique->is_boolean() || decide_le == valeur->end()
        || !decide_le->is_string() || source == valeur->end() || !source->is_string())
        return std::nullopt;
    return Decision { automatique->get<bool>(), decide_le->get<std::string>(), source->get<std::string>() };
}

bool rapports_automatiques_permis(fs::path const& kelo_home)
{
    auto decision = lire_decision(kelo_home);
    // Without a readable decision the answer is no, so nothing is reported until the user has
    // accepted.
    return decision && decision->automatique;
}

Resultat<void> rapport_auto::remplacer_fichier(fs::path const& chemin, std::string_view contenu)
{
    if (chemin.has_parent_path()) {
        auto dossiers = creer_dossiers(chemin.parent_path());
        if (!dossiers)
            return dossiers;
    }
    // The text is written to a neighbour first ("rapports.json" goes through "rapports.tmp"), so a
    // failed write leaves the target as it was. The "tmp" extension also keeps an unfinished
    // report out of filtrer_fichiers_json, which takes only ".json".
    fs::path temporaire = chemin;
    temporaire.replace_extension("tmp");
    auto verrou = verrouiller_fichier(chemin);
    auto ecrit = ecrire_fichier(temporaire, contenu);
    if (!ecrit)
        return ecrit;
    return ecrire_fichier_atomique(temporaire, chemin);
}

std::vector<RegleNettoyage> const& regles_signature()
{
    static std::vector<RegleNettoyage> const regles = [] {
        // These rules erase what varies between two runs of the same error: "kelo.aB3dE9" becomes
        // "kelo.<x>" and "deadbeef" becomes "<hex>". They run in this order, each on the result of
        // the one before, and changing one changes the signatures already stored in the registry.
        auto compilees = compiler_regles_nettoyage({
            { R"((?:/private)?/var/folders/[^/\s]+/[^/\s]+/[A-Za-z0-9]/)", "<tmp>/" },
            { R"(([A-Za-z0-9_-])\.[A-Za-z0-9]{6,}\b)", "$1.<x>" },
            { R"(\b[0-9A-Fa-f]{8,}\b)", "<hex>" },
        });
        // When the throw leaves the initialiser, the static stays uninitialised and the next call
        // compiles the rules again.
        if (!compilees)
            throw std::logic_error(compilees.error().pour_journal());
        return std::move(*compilees);
    }();
    return regles;
}

std::string signature_erreur(std::string_view etape, std::string_view message)
{
    // "Port 8080  busy" and "Port 91 busy" both normalise to "port # busy" and so share a
    // signature. The step is not normalised, so the same text at another step counts as another
    // error.
    std::string texte = est_utf8(message) ? std::string(message) : utf8_avec_remplacement(message);
    for (RegleNettoyage const& regle : regles_signature())
        texte = appliquer_regle(regle, texte);

    constexpr std::size_t longueur_max = 300;
    std::string normalise;
    std::size_t longueur = 0;
    char32_t dernier = 0;
    std::vector<char32_t> bas;
    bool plein = false;
    // U8_NEXT moves `i` past the character it reads, which is why the loop has no increment of its
    // own.
    for (int32_t i = 0; i < static_cast<int32_t>(texte.size()) && !plein;) {
        UChar32 c;
        U8_NEXT(texte.data(), i, static_cast<int32_t>(texte.size()), c);
        minuscules(static_cast<char32_t>(c < 0 ? 0xFFFD : c), bas);
        for (char32_t b : bas) {
            // The limit counts characters kept after collapsing, so a long run of digits uses up
            // one place. `plein` is needed to leave the outer loop as well.
            if (longueur >= longueur_max) {
                plein = true;
                break;
            }
            char32_t ajout = b;
            bool repli = true; // digits and blanks collapse into one mark; other characters never do
            if (b >= U'0' && b <= U'9')
                ajout = U'#';
            else if (u_hasBinaryProperty(static_cast<UChar32>(b), UCHAR_WHITE_SPACE))
                ajout = U' ';
            else
                repli = false;
            // `dernier` is the last character written, whatever its source: "#12" gives "#",
            // because the digits fold into the literal sign, while "12#" gives "##".
            if (repli && dernier == ajout)
                continue;
            ajouter_utf8(normalise, ajout);
            dernier = ajout;
            ++longueur;
        }
    }
    std::string rogne(rogner(normalise));
    // Sixteen hex digits keep 64 bits of the hash, short enough to serve as registry key and as
    // part of the file name.
    return hexa_sha256(fmt::format("{}|{}", etape, rogne)).substr(0, 16);
}

// A damaged file gives an empty registry, not the entries read so far. A missing "signatures" or
// "envois" is no damage and just stays empty.
rapport_auto::Etat lire_registre_rapports(fs::path const& donnees_app)
{
    auto octets = lire_fichier_si_present(donnees_app / "rapports-automatiques.json");
    if (!octets || !est_utf8(*octets))
        return {};
    auto valeur = analyser_json_strict(*octets);
    if (!valeur || !valeur->is_object())
        return {};
    rapport_auto::Etat registre;
    if (auto signatures = valeur->find("signatures"); signatures != valeur->end()) {
        if (!signatures->is_object())
            return {};
        for (auto const& [signature, trace] : signatures->items()) {
            if (!trace.is_object() || !trace.contains("dernier") || !trace.contains("repetitions"))
                return {};
            auto dernier = entier_non_signe(trace["dernier"], std::numeric_limits<std::uint64_t>::max());
            // The 32-bit bound makes the cast below lossless.
            auto repetitions = entier_non_signe(trace["repetitions"], std::numeric_limits<std::uint32_t>::max());
            if (!dernier || !repetitions)
                return {};
            registre.signatures[signature] = { *dernier, static_cast<std::uint32_t>(*repetitions) };
        }
    }
    if (auto envois = valeur->find("envois"); envois != valeur->end()) {
        if (!envois->is_array())
            return {};
        for (auto const& e : *envois) {
            auto t = entier_non_signe(e, std::numeric_limits<std::uint64_t>::max());
            if (!t)
                return {};
            registre.envois.push_back(*t);
        }
    }
    return registre;
}

void ecrire_registre_rapports(fs::path const& donnees_app, rapport_auto::Etat& registre, std::uint64_t t)
{
    // Prunes the caller's registry as well as the file. An entry exactly one hour old goes; one
    // dated after `t` has a negative age and stays.
    std::erase_if(registre.envois, [&](std::uint64_t e) { return ecart(t, e) >= static_cast<std::int64_t>(une_heure); });
    std::erase_if(registre.signatures,
        [&](auto const& entree) { return ecart(t, entree.second.dernier) >= static_cast<std::int64_t>(sept_jours); });

    json signatures = json::object();
    for (auto const& [signature, trace] : registre.signatures)
        signatures[signature] = json { { "dernier", trace.dernier }, { "repetitions", trace.repetitions } };
    json valeur = { { "signatures", signatures }, { "envois", registre.envois } };
    // A store that cannot be written only costs some de-duplication.
    (void)rapport_auto::remplacer_fichier(donnees_app / "rapports-automatiques.json", json_joli(valeur));
}

std::string texte_rapport_automatique(std::string_view message, std::uint32_t n)
{
    std::string valide = est_utf8(message) ? std::string(message) : utf8_avec_remplacement(message);
    std::string texte = fmt::format("Rapport automatique : {}", rogner(valide));
    if (n > 1)
        texte += fmt::format(" (survenu {} fois depuis le rapport précédent)", n);
    return texte;
}

void VerrouRapports::lock()
{
    m_mutex.lock();
    // The owner is stored only once the mutex is held, so a thread finds its own id here only
    // while it is the holder.
    m_proprietaire.store(std::this_thread::get_id());
}

void VerrouRapports::unlock()
{
    // Cleared before the mutex is released: afterwards another thread could already have stored
    // its id, and this line would wipe it out.
    m_proprietaire.store(std::thread::id {});
    m_mutex.unlock();
}

bool VerrouRapports::try_lock()
{
    // Re-taking a std::mutex from its owner is undefined; the crash hook may be that owner.
    if (tenu_par_ce_fil() || !m_mutex.try_lock())
        return false;
    m_proprietaire.store(std::this_thread::get_id());
    return true;
}

// Other threads may change the value at any moment, but only this thread can store its own id, so
// the answer holds for the caller.
bool VerrouRapports::tenu_par_ce_fil() const { return m_proprietaire.load() == std::this_thread::get_id(); }

VerrouRapports& verrou_rapports()
{
    // Never destroyed: the crash hook and detached tasks may use it while statics are torn down.
    static VerrouRapports* verrou = new VerrouRapports;
    return *verrou;
}

Reveil& reveil_rapports()
{
    // Not deleted either, since the detached sender may still be waiting on it while the process
    // exits.
    static Reveil* reveil = new Reveil;
    return *reveil;
}

// The caller must hold verrou_rapports, as the registry is read and rewritten here. True means
// that a new report file is waiting; a missing permission, a repeat and a failed write all give
// false.
bool traiter_erreur_automatique(Chemins const& chemins, std::string_view etape, std::string_view libelle_passerelle,
    std::string_view message, std::uint64_t t)
{
    if (!rapports_automatiques_permis(chemins.kelo_home))
        return false;

    std::string signature = signature_erreur(etape, message);
    rapport_auto::Etat registre = lire_registre_rapports(chemins.donnees_app);
    rapport_auto::Trace& trace = registre.signatures[signature];
    // Counts this occurrence plus those held back since the last report. A first error at t=1000
    // gives n=1 and a report; at t=5000 it is only 4000 s old, so it is stored as one repetition;
    // at t=30000 the gap is 29000 s, and a report leaves with n=2.
    std::uint32_t n = trace.repetitions + 1;

    // A zero `dernier` marks a signature not reported yet. Held-back repeats do not move
    // `dernier`, so a constant error still gets a new report every six hours.
    if (trace.dernier != 0 && ecart(t, trace.dernier) < static_cast<std::int64_t>(six_heures)) {
        trace.repetitions = n;
        ecrire_registre_rapports(chemins.donnees_app, registre, t);
        return false;
    }

    trace.dernier = t;
    trace.repetitions = 0;
    Rapport rapport = construire_rapport(chemins, libelle_passerelle, etape, texte_rapport_automatique(message, n));
    rapport.consentement = true;
    rapport.automatique = true;
    rapport.occurrences = n;

    // The time comes first so that passe_envoi, which sorts by name, sends the oldest report
    // first; the signature keeps two different errors of the same second apart.
    fs::path fichier = dossier_en_attente(chemins) / fmt::format("{}-{}.json", t, signature);
    bool ecrit = rapport_auto::remplacer_fichier(fichier, json_compact(rapport_en_json(rapport))).has_value();
    ecrire_registre_rapports(chemins.donnees_app, registre, t);
    return ecrit;
}

bool rapporter_erreur(Chemins const& chemins, std::string_view etape, std::string_view libelle_passerelle,
    std::string_view message)
{
    std::lock_guard verrou(verrou_rapports());
    bool ecrit = traiter_erreur_automatique(chemins, etape, libelle_passerelle, message, maintenant());
    // Only a new file is worth waking the sender for.
    if (ecrit)
        reveil_rapports().sonner();
    return ecrit;
}

bool rapporter_plantage(Chemins const& chemins, std::string_view texte)
{
    // A crash hook must not wait: the lock may belong to the crashing thread itself, which would
    // never release it. The report is given up instead.
    if (!verrou_rapports().try_lock())
        return false;
    // try_lock has already taken the lock; adopt_lock makes the guard only release it.
    std::lock_guard verrou(verrou_rapports(), std::adopt_lock);
    bool ecrit = traiter_erreur_automatique(chemins, "plantage", "inconnu", texte, maintenant());
    if (ecrit)
        reveil_rapports().sonner();
    return ecrit;
}

Resultat<json> signaler_erreur_interface(Etat& etat, std::string const& message, std::optional<std::string> const& pile)
{
    std::string libelle
        = etat.suivi_passerelle.avec([](SuiviPasserelle& suivi) { return libelle_etat_passerelle(suivi.statut); });
    // The stack goes after the message, and signature_erreur looks at no more than 300 characters.
    // A long message therefore decides the signature alone, while with a short one the top of the
    // stack takes part.
    std::string texte = fmt::format("Erreur de l’interface : {}", premiers(message, 300));
    if (pile) {
        std::string valide = premiers(*pile, 3000);
        if (!rogner(*pile).empty())
            texte += "\n" + valide;
    }
    // The page gets true when a new report was written, and false for a repeat or when reports are
    // not allowed.
    return json(rapporter_erreur(etat.chemins, "interface", libelle, texte));
}

Resultat<json> decider_rapports_automatiques(Etat& etat, bool automatique)
{
    Decision decision { .automatique = automatique, .decide_le = date_iso(static_cast<std::int64_t>(maintenant())),
        .source = "kelo-desktop" };
    // The decision is saved before anything acts on it; if that fails, the waiting reports stay
    // and no new state is announced.
    auto ecrit
        = rapport_auto::remplacer_fichier(etat.chemins.kelo_home / "rapports.json", json_joli(decision_en_json(decision)) + "\n");
    if (!ecrit)
        return echec(ecrit.error().message());
    // A refusal also drops the reports already waiting, while an acceptance wakes the sender.
    if (!automatique)
        supprimer_dossier(dossier_en_attente(etat.chemins));
    else
        reveil_rapports().sonner();
    annoncer_etat(etat);
    return decision_en_json(decision);
}

namespace {

bool envoi_coupe()
{
    auto valeur = plateforme::variable_environnement("KELO_RAPPORTS");
    if (!valeur)
        return false;
    // Blanks and case do not count, so " OFF " cuts sending; an unset variable or another word
    // leaves it on.
    std::string mot = minuscules_ascii(rogner(*valeur));
    return mot == "0" || mot == "no" || mot == "non" || mot == "off" || mot == "false";
}

}

std::string point_envoi_rapports()
{
    // The variable is honoured only for a local HTTP address; with another value reports still go
    // to the normal service.
    if (auto adresse = plateforme::variable_environnement("KELO_DESKTOP_RAPPORTS_URL"); adresse && adresse_http_locale(*adresse)) {
        std::string_view sans_barre = *adresse;
        while (sans_barre.ends_with('/'))
            sans_barre.remove_suffix(1);
        return std::string(sans_barre);
    }
    return std::string(url_service_rapports);
}

ResultatEnvoi poster_rapport(Rapport const& rapport)
{
    std::string point = point_envoi_rapports();
    // The switch does not apply to a local address. The answer is a Rejete, so passe_envoi deletes
    // the waiting file rather than keeping it for later.
    if (envoi_coupe() && !adresse_http_locale(point))
        return Rejete { "Envoi des rapports coupé (KELO_RAPPORTS=0)." };

    RequeteHttp requete {
        .methode = "POST",
        .url = point,
        .entetes = { { "Content-Type", "application/json" } },
        .corps = json_compact(rapport_en_json(rapport)),
    };
    OptionsHttp options;
    options.connexion = delais().http_rapport_connexion;
    options.total = delais().http_rapport_total;
    auto reponse = envoyer_http(requete, options);
    if (!reponse && reponse.error().genre == GenreEchecHttp::Taille)
        return Reessayer { fmt::format("{} Réessayez plus tard.", reponse.error().message) }; // it answered, too much
    if (!reponse)
        return Reessayer { fmt::format("Le site de Kelo est injoignable : {}. Réessayez plus tard.", reponse.error().message) };

    // A body that is not JSON becomes null, so the is_object tests below fail and the status alone
    // decides.
    json corps = analyser_json(reponse->corps).value_or(json(nullptr));
    long statut = reponse->statut;
    if (statut == 200 || statut == 201) {
        if (corps.is_object() && corps.contains("id") && corps["id"].is_string())
            return Envoye { corps["id"].get<std::string>() };
        // Success without a reference is not tried again, since the service answered that it
        // accepted the post.
        return Rejete { "Réponse inattendue du site (pas de référence)." };
    }
    if (statut == 413)
        return Rejete { "Le rapport est trop gros. Raccourcissez la description." };
    // The choice between Reessayer and Rejete decides what happens to a waiting file: passe_envoi
    // keeps it for the first and deletes it for the second. Hence 429 and the 5xx statuses, which
    // may pass with time, are retried, and the remaining refusals are final.
    if (statut == 429)
        return Reessayer { "Trop de rapports envoyés à la suite. Réessayez dans quelques minutes." };
    if (statut >= 500 && statut <= 599)
        return Reessayer { fmt::format("Le site de Kelo est indisponible ({}). Réessayez plus tard.", statut) };
    std::string erreur = "erreur inconnue";
    if (corps.is_object() && corps.contains("erreur") && corps["erreur"].is_string())
        erreur = corps["erreur"].get<std::string>();
    return Rejete { fmt::format("Le site a refusé le rapport ({}) : {}", statut, erreur) };
}

Resultat<json> envoyer_rapport(Etat& etat, Rapport const& recu)
{
    Rapport rapport = recu;
    // caviarder_texte sees the whole message before the cut to 4000 characters; cutting first
    // could split a piece of text it would have matched.
    rapport.message = premiers(caviarder_texte(rapport.message, etat.chemins.profil), 4000);
    rapport.journal = caviarder_texte(rapport.journal, etat.chemins.profil);
    // Either part is enough: a report may hold only a log, but not two blank texts.
    if (rogner(rapport.message).empty() && rogner(rapport.journal).empty())
        return echec("Décrivez le problème en quelques mots.");
    if (rapport.source != "install.sh")
        rapport.source = "kelo-desktop";
    rapport.consentement = true;
    if (rapport.contact) {
        // Trimmed before the cut so that blanks do not use up the 200 characters; a blank contact
        // is removed rather than sent as an empty string.
        std::string contact = premiers(rogner(*rapport.contact), 200);
        if (contact.empty())
            rapport.contact.reset();
        else
            rapport.contact = std::move(contact);
    }

    ResultatEnvoi resultat = poster_rapport(rapport);
    if (auto* envoye = std::get_if<Envoye>(&resultat))
        return json { { "id", envoye->reference } };
    if (auto* reessayer = std::get_if<Reessayer>(&resultat))
        return echec(reessayer->texte);
    // The two other outcomes have returned by now. A new alternative in ResultatEnvoi would make
    // std::get throw here.
    return echec(std::get<Rejete>(resultat).texte);
}

std::vector<fs::path> filtrer_fichiers_json(fs::path const& dossier)
{
    std::vector<fs::path> fichiers;
    std::error_code erreur;
    fs::directory_iterator it(dossier, erreur);
    // A folder that does not exist yet is a normal case and gives an empty list.
    if (erreur)
        return fichiers;
    // increment takes the error code so that a failed read ends the walk instead of throwing; the
    // paths found so far are kept. Directory order is unspecified, which is why passe_envoi sorts.
    for (fs::directory_iterator fin; it != fin; it.increment(erreur)) {
        if (erreur)
            break;
        fs::path const& chemin = it->path();
        if (chemin.extension() == ".json")
            fichiers.push_back(chemin);
    }
    return fichiers;
}

BilanPasse passe_envoi(Chemins const& chemins, std::uint64_t t)
{
    // Two passes never overlap: the loop's and, in tests, a direct call.
    static std::mutex* passes = new std::mutex;
    std::lock_guard une_passe(*passes);

    BilanPasse bilan;
    fs::path dossier = dossier_en_attente(chemins);
    if (!rapports_automatiques_permis(chemins.kelo_home)) {
        supprimer_dossier(dossier);
        bilan.dossier_supprime = true;
        return bilan;
    }

    std::vector<fs::path> fichiers = filtrer_fichiers_json(dossier);
    std::sort(fichiers.begin(), fichiers.end());
    for (fs::path const& fichier : fichiers) {
        // Counted afresh for each file, so the sends of this very pass are included: after ten at
        // the same `t`, the eleventh file stops the pass. The lock covers only the reading and is
        // free during the post, so a slow network does not hold up rapporter_erreur.
        std::size_t recents = 0;
        {
            std::lock_guard verrou(verrou_rapports());
            for (std::uint64_t e : lire_registre_rapports(chemins.donnees_app).envois)
                if (ecart(t, e) < static_cast<std::int64_t>(une_heure))
                    ++recents;
        }
        if (recents >= envois_par_heure) {
            bilan.limite_atteinte = true;
            return bilan;
        }
        // The user may have refused during the previous post, so the decision is read again before
        // each send; the next pass removes the folder.
        if (!rapports_automatiques_permis(chemins.kelo_home))
            return bilan;

        std::error_code ignore; // a file that cannot be deleted is tried again later
        auto octets = lire_fichier(fichier);
        std::optional<Rapport> rapport;
        if (octets && est_utf8(*octets))
            if (auto valeur = analyser_json_strict(*octets))
                if (auto lu = lire_rapport(*valeur))
                    rapport = std::move(*lu);
        // An unreadable file, bad UTF-8, bad JSON and JSON that is no report all end here; a kept
        // file would come back at every pass.
        if (!rapport) {
            fs::remove(fichier, ignore);
            ++bilan.supprimes;
            continue;
        }

        ResultatEnvoi resultat = poster_rapport(*rapport);
        // The file stays and the whole pass ends, since the next files go to the same service and
        // would likely meet the same obstacle.
        if (std::holds_alternative<Reessayer>(resultat)) {
            bilan.reessai = true;
            return bilan;
        }
        fs::remove(fichier, ignore);
        if (std::holds_alternative<Rejete>(resultat)) {
            ++bilan.supprimes;
            continue;
        }
        std::lock_guard verrou(verrou_rapports());
        // The registry is read again under the lock because rapporter_erreur may have changed it
        // during the post; writing back an older copy would lose those changes.
        rapport_auto::Etat registre = lire_registre_rapports(chemins.donnees_app);
        registre.envois.push_back(t);
        ecrire_registre_rapports(chemins.donnees_app, registre, t);
        ++bilan.envoyes;
    }
    return bilan;
}

void envoyer_rapports_en_attente(Chemins chemins, Signal const* arret)
{
    // The first wait can be cut short by `arret`, and then no pass runs. A null `arret` means the
    // loop has no end.
    if (!dormir_sauf_annulation(delais().attente_expediteur_rapports, arret))
        return;
    while (!(arret && arret->declenche())) {
        passe_envoi(chemins, maintenant());
        // `arret` is not passed to this wait, so a stop is noticed only when it returns.
        reveil_rapports().attendre(delais().periode_expediteur_rapports);
    }
}

void demarrer_expediteur(Chemins chemins)
{
    // A plain detached thread, not a counted task: it never ends, and the exit handler's wait
    // for running tasks must not wait for it.
    std::thread([chemins = std::move(chemins)]() mutable {
        // The thread outlives the caller, so it owns its copy of `chemins`. An exception leaving a
        // thread's function would end the process through std::terminate, hence the run inside
        // executer_protege.
        executer_protege("envoi des rapports", [&] { envoyer_rapports_en_attente(std::move(chemins)); });
    }).detach();
}

}
