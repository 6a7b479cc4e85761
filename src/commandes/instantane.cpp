/*
 * Gathers what the agent's files, the application's settings and two locked records say into one
 * snapshot, turns it into JSON and sends it to the page as an event. construire_etat does the
 * gathering, and the en_json overloads do the conversion, the outer one calling the others for the
 * nested parts. The emettre functions sit on top: one checks the event name and sends a given
 * snapshot, the others build one first. Each request builds a new snapshot, so a caller that
 * changes something must emit afterwards for the page to learn of it.
 */
#include "commandes/instantane.h"
#include "agent/decouverte.h"
#include "agent/version.h"
#include "application/reglages.h"
#include "commun/fichier.h"
#include "commun/utf8.h"
#include "commun/version.h"
#include "etat/etat.h"
#include "etat/evenements.h"
#include "plateforme/dossiers.h"
#include "rapports/automatiques.h"
#include <clocale>
#include <cwctype>
#include <locale.h>

namespace kelo {

namespace {

// Keeps the key present with an explicit null, so the page can tell "no value" from an empty text.
json texte_ou_nul(std::optional<std::string> const& texte)
{
    return texte ? json(*texte) : json(nullptr);
}

json en_json(ResumePasserelle const& passerelle)
{
    json objet = json::object();
    objet["statut"] = texte_statut(passerelle.statut);
    objet["port"] = passerelle.port;
    objet["gereeParApp"] = passerelle.gereeParApp;
    objet["message"] = texte_ou_nul(passerelle.message);
    return objet;
}

json en_json(ResumeConnexion const& connexion)
{
    json objet = json::object();
    objet["mode"] = texte_mode(connexion.mode);
    objet["libelle"] = texte_ou_nul(connexion.libelle);
    objet["nom"] = texte_ou_nul(connexion.nom);
    objet["versionServeur"] = texte_ou_nul(connexion.versionServeur);
    objet["trousseau"] = connexion.trousseau;
    return objet;
}

// Decodes one scalar of valid UTF-8 at `i`, moving `i` past it.
char32_t scalaire_suivant(std::string_view texte, std::size_t& i)
{
    auto octet = static_cast<unsigned char>(texte[i]);
    // The lead byte gives the number of continuation bytes: below 0x80 none, below 0xE0 one, below
    // 0xF0 two, else three. Nothing checks the bounds here, so the caller must have validated the
    // text first.
    int suite = octet < 0x80 ? 0 : octet < 0xE0 ? 1 : octet < 0xF0 ? 2 : 3;
    // The shift leaves just the payload bits of the lead byte. For "é" (C3 A9), 0xC3 & 0x1F is 3,
    // then (3 << 6) | 0x29 gives U+00E9.
    char32_t valeur = suite == 0 ? octet : octet & (0x3F >> suite);
    ++i;
    for (int n = 0; n < suite; ++n, ++i)
        valeur = (valeur << 6) | (static_cast<unsigned char>(texte[i]) & 0x3F);
    return valeur;
}

bool alphanumerique(char32_t c)
{
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // The C.UTF-8 locale classifies the whole of Unicode, whatever locale the window set.
    static locale_t const locale_utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    // Without that locale, names are limited to ASCII letters and digits rather than judged by an
    // unknown locale.
    if (!locale_utf8)
        return false;
    return iswalnum_l(static_cast<wint_t>(c), locale_utf8) != 0;
}

}

json en_json(InstantaneEtat const& instantane)
{
    json objet = json::object();
    objet["plateforme"] = instantane.plateforme;
    objet["versionApp"] = instantane.versionApp;
    objet["installe"] = instantane.installe;
    objet["installationIncomplete"] = texte_ou_nul(instantane.installationIncomplete);
    objet["versionKelo"] = texte_ou_nul(instantane.versionKelo);
    objet["lanceur"] = texte_ou_nul(instantane.lanceur);
    objet["keloHome"] = instantane.keloHome;
    objet["configure"] = instantane.configure;
    objet["modele"] = instantane.modele ? en_json(*instantane.modele) : json(nullptr);
    objet["modeAccords"] = texte_ou_nul(instantane.modeAccords);
    objet["passerelle"] = en_json(instantane.passerelle);
    objet["premierLancement"] = instantane.premierLancement;
    objet["installationPossible"] = instantane.installationPossible;
    objet["raisonInstallationImpossible"] = texte_ou_nul(instantane.raisonInstallationImpossible);
    objet["rapportsAutomatiques"] =
        instantane.rapportsAutomatiques ? json(*instantane.rapportsAutomatiques) : json(nullptr);
    objet["connexion"] = en_json(instantane.connexion);
    objet["copieAbimee"] = texte_ou_nul(instantane.copieAbimee);
    return objet;
}

InstantaneEtat construire_etat(Etat& etat)
{
    Chemins const& chemins = etat.chemins;
    InstantaneEtat instantane;
    instantane.plateforme = std::string(plateforme::nom_systeme());
    instantane.versionApp = std::string(version_application());

    auto installation = localiser_kelo(chemins);
    std::optional<std::filesystem::path> programme;
    // Three outcomes: installed sets the flag and the launcher, incomplete carries its sentence
    // with `installe` still false, and the remaining case leaves both at their defaults.
    if (installation.genre == InstallationKelo::Genre::Installee && installation.kelo) {
        instantane.installe = true;
        programme = installation.kelo->programme;
    } else if (installation.genre == InstallationKelo::Genre::Incomplete) {
        instantane.installationIncomplete = installation.phrase;
    }

    instantane.modele = resume_modele(chemins.kelo_home);
    ApiLocale api = lire_api_locale(chemins.kelo_home);
    Reglage reglage = lire_serveur(chemins.donnees_app);

    // The record is refreshed before it is copied, under the same lock, so status, message and
    // port belong to one moment.
    etat.suivi_passerelle.avec([&](SuiviPasserelle& suivi) {
        actualiser_passerelle(suivi, chemins.donnees_app);
        instantane.passerelle.statut = suivi.statut;
        instantane.passerelle.message = suivi.message;
        // The port of the recorded API wins; the one read from the agent's home serves while the
        // record has none.
        instantane.passerelle.port = suivi.api_locale ? suivi.api_locale->port : api.port;
        instantane.passerelle.gereeParApp = suivi.enfant.has_value() || suivi.tache_planifiee;
    });

    instantane.connexion.mode = reglage.mode;
    // In a server mode the link's state replaces the status and message just copied from the local
    // record. An active link wins over an old error, and neither of the two reads as starting. The
    // port keeps its local value.
    if (reglage.mode != ModeConnexion::Local) {
        etat.lien_distant.avec([&](LienDistant& lien) {
            auto& passerelle = instantane.passerelle;
            if (lien.lien_actif) {
                passerelle.statut = StatutPasserelle::Prete;
                passerelle.message.reset();
            } else if (lien.derniere_erreur) {
                passerelle.statut = StatutPasserelle::Erreur;
                passerelle.message = lien.derniere_erreur;
            } else {
                passerelle.statut = StatutPasserelle::Demarrage;
                passerelle.message.reset();
            }
            passerelle.gereeParApp = false;
            // Before the link knows a version, the one saved with the server settings is shown.
            instantane.connexion.versionServeur = lien.version ? lien.version : reglage.version;
            // With no address in the link there is no key to speak of, so the flag stays true; it
            // turns false just when an address is present and `trousseau` is false.
            instantane.connexion.trousseau = lien.trousseau || !lien.url;
        });
    }

    instantane.versionKelo = lire_version_active(chemins.dossier_installation);
    if (programme)
        instantane.lanceur = texte_chemin(*programme);
    instantane.keloHome = texte_chemin(chemins.kelo_home);
    instantane.modeAccords = mode_accords(chemins.kelo_home);
    instantane.premierLancement = !charger_reglages(chemins.donnees_app).parcoursTermine;
    if (auto decision = lire_decision(chemins.kelo_home))
        instantane.rapportsAutomatiques = decision->automatique;
    instantane.connexion.libelle = identite_serveur(reglage);
    instantane.connexion.nom = reglage.nom;
    instantane.configure = instantane.modele.has_value();
    return instantane;
}

bool nom_evenement_valide(std::string_view nom)
{
    // This must come before the loop: scalaire_suivant reads continuation bytes without checking
    // that they exist.
    if (!est_utf8(nom))
        return false;
    for (std::size_t i = 0; i < nom.size();) {
        char32_t c = scalaire_suivant(nom, i);
        if (!(alphanumerique(c) || c == '-' || c == '/' || c == ':' || c == '_'))
            return false;
    }
    return true;
}

Resultat<void> emettre_etat(std::string_view nom, InstantaneEtat const& instantane)
{
    // The name is checked before the snapshot is converted, so a refused name sends nothing.
    if (!nom_evenement_valide(nom))
        return echec("nom d’événement invalide");
    emettre_evenement(nom, en_json(instantane));
    return {};
}

void emettre_etat(Etat& etat)
{
    emettre_et_rendre_etat(etat);
}

json emettre_et_rendre_etat(Etat& etat)
{
    InstantaneEtat instantane = construire_etat(etat);
    // Nothing to do about a failed send: the next snapshot carries the same news.
    (void)emettre_etat("kelo://etat", instantane);
    return en_json(instantane);
}

Resultat<json> etat_kelo(Etat& etat)
{
    // Building still refreshes the gateway record, even though no event goes out.
    return en_json(construire_etat(etat));
}

}
