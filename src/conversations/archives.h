#pragma once
#include "commun/erreur.h"
#include "commun/json.h"
#include "conversations/liste.h"
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kelo {

struct Etat;

// Archived conversations kept by the application, per agent source, most recent first.
// std::map keeps the labels in ascending byte order, as archives.json writes them.
using Archive = std::map<std::string, std::vector<Conversation>>;

// "local", the server's identity, or "serveur" when it cannot be formed. Reads serveur.json.
std::string libelle_source(std::filesystem::path const& donnees_app);

// archives.json of the data folder; missing or damaged in any way reads as empty. Never fails.
Archive charger_archives(std::filesystem::path const& donnees_app);

// The exact text of archives.json: two-space indent, no final line feed.
std::string texte_archives(Archive const& archive);

// Writes archives.json through archives.json.tmp and a rename.
Resultat<void> enregistrer_archives(std::filesystem::path const& donnees_app, Archive const& archive);

// Forgets the conversation under `source`, then puts it first when it is archived; saves in
// every case. Load, change and save happen under one process-wide lock, so two changes at
// once never lose one another.
Resultat<void> mettre_a_jour_archive(std::filesystem::path const& donnees_app, std::string const& source,
    Conversation const& conversation);

// Forgets the conversation `id` under `source`; saves in every case. Same lock as above.
Resultat<void> retirer_archive(std::filesystem::path const& donnees_app, std::string const& source,
    std::string const& id);

// Command: the agent's archived list when it can filter, else the stored list checked entry
// by entry against the agent.
Resultat<json> lister_archivees(Etat& etat);

}
