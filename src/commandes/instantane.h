#pragma once
#include "agent/config.h"
#include "agent/passerelle.h"
#include "commun/erreur.h"
#include "commun/json.h"
#include "distant/serveur.h"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelo {

struct Etat;

// The gateway part of the snapshot: the local gateway, or the server link in a server mode.
struct ResumePasserelle {
    StatutPasserelle statut = StatutPasserelle::Arretee;
    std::uint16_t port = 0;
    bool gereeParApp = false;
    std::optional<std::string> message;
};

// Where the agent runs, as the snapshot shows it.
struct ResumeConnexion {
    ModeConnexion mode = ModeConnexion::Local;
    std::optional<std::string> libelle;
    std::optional<std::string> nom;
    std::optional<std::string> versionServeur;
    bool trousseau = true;
};

// The status of the whole system as the page reads it, fields in the order of its JSON keys.
struct InstantaneEtat {
    std::string plateforme;
    std::string versionApp;
    bool installe = false;
    std::optional<std::string> installationIncomplete;
    std::optional<std::string> versionKelo;
    std::optional<std::string> lanceur;
    std::string keloHome;
    bool configure = false;
    std::optional<ResumeModele> modele;
    std::optional<std::string> modeAccords;
    ResumePasserelle passerelle;
    bool premierLancement = true;
    bool installationPossible = true;
    std::optional<std::string> raisonInstallationImpossible;
    std::optional<bool> rapportsAutomatiques;
    ResumeConnexion connexion;
    std::optional<std::string> copieAbimee;
};

// The snapshot as a JSON object: its 17 keys in order, null for every absent value.
json en_json(InstantaneEtat const& instantane);

// Builds a fresh snapshot from `etat` and the agent's and the application's files, read anew.
// Takes the gateway record's lock, then the link's, never both; refreshes the gateway record
// (a child that ended becomes "erreur"). Never fails; blocks on short file reads: call it from a task.
InstantaneEtat construire_etat(Etat& etat);

// True when every character of `nom` is a letter or a digit (Unicode sense), '-', '/', ':' or '_'.
bool nom_evenement_valide(std::string_view nom);

// Sends the snapshot as compact JSON under `nom`. Fails on an invalid name; callers drop the failure.
Resultat<void> emettre_etat(std::string_view nom, InstantaneEtat const& instantane);

// Builds a snapshot and sends it as "kelo://etat". Never fails; call it from a task.
void emettre_etat(Etat& etat);

// The same, answering the JSON that was sent, for commands that reply with what they sent.
json emettre_et_rendre_etat(Etat& etat);

// Command: the current snapshot; sends nothing.
Resultat<json> etat_kelo(Etat& etat);

}
