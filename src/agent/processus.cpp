/*
 * Builds command lines for the Kelo agent, runs them with a time limit and turns their output into
 * results or French error sentences. A CommandeKelo gathers program, arguments and variables;
 * options_lancement merges these with the current environment, and executer_kelo launches the
 * result and collects both outputs. The gateway's launch uses the same builders but keeps its
 * process instead of waiting for it to end. Settings are written through the agent's own command,
 * with secrets masked before a refusal is reported.
 */
#include "agent/processus.h"
#include "agent/config.h"
#include "agent/decouverte.h"
#include "commun/delais.h"
#include "commun/fichier.h"
#include "commun/utf8.h"
#include "plateforme/dossiers.h"
#include <chrono>
#include <fmt/format.h>
#include <mutex>

namespace kelo {

namespace {

constexpr std::string_view masque = "***";

std::string remplacer_tout(std::string texte, std::string_view motif, std::string_view par)
{
    // An empty pattern is found at each position, so without this test the loop would not end.
    if (motif.empty())
        return texte;
    // The search resumes after the inserted text, so a replacement containing the pattern is not
    // replaced again: "*" by "***" turns "a*b" into "a***b" and stops.
    for (std::size_t pos = texte.find(motif); pos != std::string::npos; pos = texte.find(motif, pos + par.size()))
        texte.replace(pos, motif.size(), par);
    return texte;
}

// The deadline of a limit, none when it cannot be represented.
std::optional<std::chrono::steady_clock::time_point> echeance_de(std::uint64_t limite_secondes)
{
    auto maintenant = std::chrono::steady_clock::now();
    // The seconds left before the clock's largest value. A limit at or beyond that would overflow
    // the addition below, so it means no deadline.
    auto reste = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::time_point::max() - maintenant);
    if (limite_secondes >= static_cast<std::uint64_t>(reste.count()))
        return std::nullopt;
    return maintenant + std::chrono::seconds(static_cast<std::int64_t>(limite_secondes));
}

}

bool extension_est(std::filesystem::path const& chemin, std::string_view extension)
{
    std::string texte = chemin.extension().string();
    // Works only for three-letter extensions given without the dot, since the path's own includes
    // it: "kelo.CMD" has ".CMD", four characters, and matches "cmd". Other lengths give false.
    if (texte.size() != 4 || extension.size() != 3)
        return false;
    return minuscules_ascii(texte.substr(1)) == minuscules_ascii(extension);
}

std::string augmenter_path(std::optional<std::string> const& path, std::string const& dossier_lanceur, StyleChemins style)
{
    std::vector<std::string> entrees;
    if (path)
        entrees = decouper_liste_chemins(*path, style);
    // Added last, so the user's own entries are searched first; when it is already listed, its
    // earlier place is kept.
    entrees.push_back(dossier_lanceur);
    std::vector<std::string> gardees;
    for (auto& entree : entrees) {
        // An empty entry means the current directory in a POSIX search path, so dropping it keeps
        // that directory out of the child's lookups.
        if (entree.empty())
            continue;
        bool deja = false;
        for (auto const& gardee : gardees)
            if (memes_chemins(gardee, entree, style))
                deja = true;
        if (!deja)
            gardees.push_back(std::move(entree));
    }
    return joindre_liste_chemins(gardees, style);
}

std::string const& path_augmente(Chemins const& chemins)
{
    static std::once_flag fait;
    static std::string valeur;
    // Computed once, from the `chemins` of the first caller; later calls get the same text
    // whatever they pass. The returned reference stays valid because the string is static.
    std::call_once(fait, [&] {
        valeur = augmenter_path(plateforme::variable_environnement("PATH"),
            texte_chemin(chemins.dossier_installation / "bin"), style_hote());
    });
    return valeur;
}

CommandeKelo commande_kelo(std::filesystem::path const& programme, Chemins const& chemins,
    std::vector<std::string> arguments, StyleChemins style, std::string path)
{
    CommandeKelo commande;
    commande.programme_kelo = programme;
    // A ".cmd" file is a batch script, which needs the command interpreter: the call becomes
    // cmd.exe /C, the script's path, then the arguments. `programme_kelo` keeps the agent's own
    // path in both cases.
    if (style == StyleChemins::Windows && extension_est(programme, "cmd")) {
        commande.programme = "cmd.exe";
        commande.arguments = { "/C", texte_chemin(programme) };
    } else {
        commande.programme = programme.string();
    }
    for (auto& argument : arguments)
        commande.arguments.push_back(std::move(argument));
    // NO_COLOR and TERM=dumb ask for output without colour codes, which would spoil log searches
    // and messages; the two PYTHON variables make a Python program write UTF-8 whatever the
    // system's locale.
    commande.variables = {
        { "KELO_HOME", texte_chemin(chemins.kelo_home) },
        { "PATH", std::move(path) },
        { "NO_COLOR", "1" },
        { "TERM", "dumb" },
        { "PYTHONIOENCODING", "utf-8" },
        { "PYTHONUTF8", "1" },
        { "KELO_DESKTOP", "1" },
    };
    return commande;
}

CommandeKelo commande_kelo(std::filesystem::path const& programme, Chemins const& chemins, std::vector<std::string> arguments)
{
    return commande_kelo(programme, chemins, std::move(arguments), style_hote(), path_augmente(chemins));
}

void definir_variable(CommandeKelo& commande, std::string nom, std::string valeur)
{
    for (auto& [n, v] : commande.variables)
        if (n == nom) {
            // Replaced in place so that a name appears once; a variable set here overrides the
            // default from commande_kelo.
            v = std::move(valeur);
            return;
        }
    commande.variables.emplace_back(std::move(nom), std::move(valeur));
}

std::vector<std::string> environnement_enfant(CommandeKelo const& commande, std::vector<std::string> herite)
{
    for (auto const& [nom, valeur] : commande.variables) {
        // The "=" is part of the prefix, so PATH does not match an entry for PATHEXT.
        std::string prefixe = nom + "=";
        bool remplacee = false;
        for (auto it = herite.begin(); it != herite.end();) {
            if (!it->starts_with(prefixe)) {
                ++it;
            } else if (!remplacee) {
                *it = prefixe + valeur;
                remplacee = true;
                ++it;
            } else {
                it = herite.erase(it); // a repeated inherited entry would shadow ours for some readers
            }
        }
        if (!remplacee)
            herite.push_back(prefixe + valeur);
    }
    return herite;
}

plateforme::OptionsLancement options_lancement(CommandeKelo const& commande)
{
    plateforme::OptionsLancement options;
    options.programme = commande.programme;
    options.arguments = commande.arguments;
    // The current environment is read at each call and serves as the base; the command's variables
    // win over inherited ones of the same name.
    options.environnement = environnement_enfant(commande, plateforme::environnement_actuel());
    options.fin = commande.fin;
    return options;
}

Erreur erreur_lancement_kelo(std::filesystem::path const& programme, Erreur systeme)
{
    std::string phrase = fmt::format("Impossible de lancer Kelo ({}) : {}", texte_chemin(programme), systeme.message());
    return std::move(systeme).contexte(std::move(phrase));
}

Erreur erreur_delai_kelo(std::uint64_t limite_secondes, std::vector<std::string> const& arguments)
{
    std::vector<std::string> montres = arguments;
    // For { "config", "set", key, value } with a secret key, only the first three are shown, so
    // the value does not end up in the error text.
    if (montres.size() >= 4 && montres[0] == "config" && montres[1] == "set" && reglage_secret(montres[2]))
        montres.resize(3);
    return Erreur(fmt::format("Kelo n’a pas répondu en {} s ({}).", limite_secondes, fmt::join(montres, " ")));
}

Resultat<SortieCommande> executer_kelo(std::filesystem::path const& programme, Chemins const& chemins,
    std::vector<std::string> const& arguments, std::uint64_t limite_secondes)
{
    CommandeKelo commande = commande_kelo(programme, chemins, arguments);
    definir_variable(commande, "KELO_NO_UPDATE_CHECK", "1");
    plateforme::OptionsLancement options = options_lancement(commande);
    options.sortie.genre = plateforme::GenreSortie::Tube;
    options.erreur.genre = plateforme::GenreSortie::Tube;

    auto processus = plateforme::Processus::lancer(options);
    if (!processus)
        return std::unexpected(erreur_lancement_kelo(programme, std::move(processus).error()));
    // Two levels of result: an error when collecting itself failed, and an empty value when the
    // deadline passed first.
    auto fin = processus->collecter(echeance_de(limite_secondes));
    if (!fin)
        return std::unexpected(std::move(fin).error());
    if (!*fin) {
        // Dropping the handle ends the child (its mark is Tuer) and reaps it.
        return std::unexpected(erreur_delai_kelo(limite_secondes, arguments));
    }
    // A non-zero exit code is not an error here: it comes back with `succes` false, so callers
    // must test that as well. Output that is not valid UTF-8 is repaired, not refused.
    return SortieCommande {
        .succes = (*fin)->code == 0,
        .sortie_standard = utf8_avec_remplacement((*fin)->sortie),
        .sortie_erreur = utf8_avec_remplacement((*fin)->erreur),
    };
}

std::string resumer_sortie(SortieCommande const& sortie)
{
    // The error output is preferred, and the standard one is used when it holds nothing but
    // blanks.
    std::string_view texte = rogner(sortie.sortie_erreur).empty() ? sortie.sortie_standard : sortie.sortie_erreur;
    std::vector<std::string_view> lignes;
    while (!texte.empty()) {
        std::size_t fin = texte.find('\n');
        std::string_view ligne = texte.substr(0, fin);
        // Removes the carriage return of a Windows line ending, which would otherwise stay inside
        // the joined sentence.
        if (fin != std::string_view::npos && !ligne.empty() && ligne.back() == '\r')
            ligne.remove_suffix(1);
        if (!rogner(ligne).empty())
            lignes.push_back(ligne);
        if (fin == std::string_view::npos)
            break;
        texte.remove_prefix(fin + 1);
    }
    // Keeps the last four: from lines a to f, the summary is "c · d · e · f".
    if (lignes.size() > 4)
        lignes.erase(lignes.begin(), lignes.end() - 4);
    std::string resume = fmt::format("{}", fmt::join(lignes, " · "));
    return std::string(premiers_scalaires(resume, 400));
}

Resultat<void> ecrire_config_kelo(Chemins const& chemins, std::string const& cle, std::string const& valeur,
    std::optional<std::string_view> secret)
{
    auto kelo = exiger_kelo(chemins);
    if (!kelo)
        return std::unexpected(std::move(kelo).error());
    auto sortie = executer_kelo(kelo->programme, chemins, { "config", "set", cle, valeur },
        static_cast<std::uint64_t>(delais().kelo_config.count()));
    if (!sortie)
        return std::unexpected(std::move(sortie).error());
    if (sortie->succes)
        return {};
    // The agent may echo what it refused; a key must not reach the page or the journal.
    std::vector<std::string_view> masques;
    // These views point to the caller's strings and not to the output, so rewriting the output
    // below does not invalidate them.
    if (reglage_secret(cle))
        masques.push_back(valeur);
    if (secret)
        masques.push_back(*secret);
    // Masking has to come before resumer_sortie: its cut at 400 characters could split a secret,
    // and the remaining part would no longer match.
    for (auto motif : masques) {
        sortie->sortie_standard = remplacer_tout(std::move(sortie->sortie_standard), motif, masque);
        sortie->sortie_erreur = remplacer_tout(std::move(sortie->sortie_erreur), motif, masque);
    }
    std::string resume = resumer_sortie(*sortie);
    return echec(fmt::format("Kelo a refusé le réglage {} : {}", cle, resume));
}

}
