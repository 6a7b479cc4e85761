#pragma once
#include "agent/passerelle.h"
#include "commun/erreur.h"
#include "commun/json.h"
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}

namespace kelo {

struct Chemins;
struct Etat;

// One redaction or normalisation rule: a compiled pattern and its replacement template,
// in which "${1}" (or "$1") stands for the pattern's first group and every other character
// is copied. Immutable once built; safe to share between threads.
struct RegleNettoyage {
    std::shared_ptr<re2::RE2 const> motif;
    std::string remplacement;
    int branches = 1; // alternatives of the compiled form, each with the rule's groups
    bool contexte_avant = false; // the compiled form takes the character before the match
    bool contexte_apres = false; // and the one after it
    // The rule alone, without the characters around it, to read the groups of a match once
    // its bounds are known; absent when the replacement uses no group.
    std::shared_ptr<re2::RE2 const> groupes;
};

// Compiles (pattern, replacement) pairs written in the rules' own language: "\w", "\s", "\S"
// and "\b" in their Unicode sense, "(?i)" at the start for the whole pattern. "\b" is allowed
// only at the very start and the very end; the character next to it must be a word character,
// except for a leading class of word characters and ASCII punctuation ("[\w.+-]"). Fails
// with "motif de nettoyage" for a pattern outside that language (a fault of the build).
Resultat<std::vector<RegleNettoyage>> compiler_regles_nettoyage(
    std::vector<std::pair<std::string, std::string>> const& motifs);

// The ten redaction rules, built once on the first call (from any thread) and then shared.
std::vector<RegleNettoyage> const& regles_nettoyage();

// Replaces every match of `regle`, left to right and without overlap. `texte` must be UTF-8.
std::string appliquer_regle(RegleNettoyage const& regle, std::string_view texte);

// Removes secrets and personal data: the profile folder (as written, with '/' and with '\')
// becomes "~", then the ten rules apply in order. Invalid UTF-8 is read with U+FFFD.
// Pure, never fails, callable from any thread.
std::string caviarder_texte(std::string_view texte, std::filesystem::path const& profil);

// The computer as a report describes it.
struct Systeme {
    std::string os;
    std::string version;
    std::string arch;
    std::string detail;
};

// A problem report: the body sent to the report service, a pending file and the page's value.
struct Rapport {
    std::string source;
    bool consentement = false;
    std::string version;
    Systeme systeme;
    std::string etape;
    std::string message;
    std::string journal;
    std::optional<std::string> contact;
    std::optional<bool> automatique;
    std::optional<std::uint32_t> occurrences;
};

// The record's JSON object, keys in declared order, empty optionals left out.
json rapport_en_json(Rapport const& rapport);

// Reads the JSON form: every non-optional key required with its type, null optionals as absent,
// unknown keys ignored. Fails as a whole on any fault.
Resultat<Rapport> lire_rapport(json const& valeur);

// The gateway's status in the words reports use ("arrêtée", "prête", …).
std::string libelle_etat_passerelle(StatutPasserelle statut);

// The log extract a report quotes: last 300 lines of `octets` (UTF-8 with U+FFFD), leading
// line breaks dropped, at most the last 120000 bytes cut on a character start. Not redacted.
std::string extrait_journal(std::string_view octets);

// The system's version line: `brut` decoded with U+FFFD and trimmed, `repli` when empty,
// then redacted and cut to 80 characters. Used for the output of Windows' "ver" and for the
// Linux description alike.
std::string ligne_version_systeme(std::string_view brut, std::string_view repli, std::filesystem::path const& profil);

// Fills a report for `etape` and `message` with the diagnostics of this computer (versions,
// system, the right log). Never fails; reads files and blocks briefly: call it from a task.
Rapport construire_rapport(Chemins const& chemins, std::string_view libelle_passerelle, std::string_view etape,
    std::string_view message);

// Command: the report the page shows before sending; refreshes the gateway's record first.
Resultat<json> preparer_rapport(Etat& etat, std::string const& etape, std::string const& message);

// Command (at once, on the main thread): the text redacted with the user's profile folder.
Resultat<json> nettoyer_texte(Etat& etat, std::string const& texte);

}
