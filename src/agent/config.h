#pragma once
#include "commun/json.h"
#include "etat/api_locale.h"
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo {

// The agent's `.env`: one value per key, keys in byte order.
using EnvironnementAgent = std::map<std::string, std::string>;

// Reads `.env` in the agent home. A missing, unreadable or non-UTF-8 file gives an empty map;
// on a key set twice the last line wins. Never fails, caches nothing.
EnvironnementAgent lire_env(std::filesystem::path const& kelo_home);

// The key and value that one `.env` line sets, or none (blank, comment, no '=', a key other
// than ASCII letters, digits and '_'). Quotes are taken off whole, no escape is read.
std::optional<std::pair<std::string, std::string>> analyser_ligne_env(std::string_view ligne);

// The text to write after "=" for `valeur`: unchanged when made of letters, digits and
// "-_./:@+,", else in double quotes with '\' doubled and '"' escaped.
std::string citer_valeur_env(std::string_view valeur);

// The local API settings of the agent home. Never fails: an unreadable `.env` gives the defaults.
ApiLocale lire_api_locale(std::filesystem::path const& kelo_home);

// The API's base address "http://host:port", no trailing slash. "0.0.0.0" and "::" are reached
// as "127.0.0.1"; another IPv6 address is written in brackets so the address parses. Pure.
std::string url_api_locale(ApiLocale const& api);

// A value of the agent's `config.yaml`, scalars resolved by the YAML 1.2 core rules
// (only true/false are booleans; on, off, yes, no stay texts).
struct ValeurYaml {
    enum class Genre { Nul, Booleen, Nombre, Texte, Sequence, Table, Etiquetee };
    Genre genre = Genre::Nul;
    bool booleen = false;
    // Texte: the text; Nombre: its decimal text; Etiquetee: the tag.
    std::string texte;
    // Sequence: the items; Table: the values, beside `cles`; Etiquetee: the one tagged value.
    std::vector<ValeurYaml> elements;
    std::vector<ValeurYaml> cles;
};

// Deepest nesting a converted YAML value may hold.
inline constexpr int profondeur_yaml_max = 512;

// Largest `config.yaml` read, some ten times a large configuration; a file past it is not read
// whole. bench/yaml.sh gives the reader's time and memory on texts of this size.
inline constexpr std::size_t taille_config_max = 256 * 1024;

// Parses one YAML 1.2 document. Syntax error, empty text, several documents, a NUL or bytes
// that are not UTF-8, a value nested deeper than `profondeur_yaml_max`, an alias inside its
// own anchor, aliases that add more than 100 000 nodes to those the text spells, or an octal
// or hexadecimal integer of more than 4096 digits give none. Never ends, hangs or grows
// without bound, whatever the text.
std::optional<ValeurYaml> analyser_yaml(std::string_view texte);

// `config.yaml` of the agent home; null (Genre::Nul) when missing, larger than
// `taille_config_max`, not UTF-8 or not one valid document. Never fails, caches nothing.
ValeurYaml lire_config_agent(std::filesystem::path const& kelo_home);

// `section`.`cle` of the configuration as text: a text trimmed (none when blank), a boolean
// "true"/"false", a number its decimal text; anything else, or a missing step, none. A key
// written twice in a mapping reads as its last value.
std::optional<std::string> texte_config(ValeurYaml const& config, std::string_view section, std::string_view cle);

// The environment variables in which a provider keeps its key, in the order they are tried;
// empty for "auto", "custom" and any unknown identifier (compared exactly).
std::span<std::string_view const> variables_cle_fournisseur(std::string_view fournisseur);

// True for a setting whose value is a secret: `model.api_key` or a provider's key variable.
bool reglage_secret(std::string_view cle);

// The configured model as the status snapshot shows it.
struct ResumeModele {
    std::string fournisseur;
    std::string modele;
    std::optional<std::string> baseUrl;
    bool cleRenseignee = false;

    bool operator==(ResumeModele const&) const = default;
};

// The JSON object of the snapshot: fournisseur, modele, baseUrl, cleRenseignee, in that order.
json en_json(ResumeModele const& resume);

// The model summary of the agent home's `config.yaml` (and `.env` for the key); none when
// no model is configured or the file is unusable. Never fails, caches nothing.
std::optional<ResumeModele> resume_modele(std::filesystem::path const& kelo_home);

// `approvals.mode` of the agent home's `config.yaml`; none when absent. Never fails.
std::optional<std::string> mode_accords(std::filesystem::path const& kelo_home);

}
