/*
 * Carries out a whole Linux installation: it fetches the agent's archive, prepares uv, builds a
 * Python environment in a folder for that version, tries the result and only then makes it the
 * active version. installer_linux holds the order, and the helpers above it each do one stage,
 * returning an error that ends the sequence or sending progress lines. State passes between stages
 * through files in the install folder: current.txt names the active version and precedente.txt the
 * one before, which the final removal of old versions reads. Work that comes after the switch,
 * such as restarting the gateway, reports trouble as a progress line and does not undo the
 * installation.
 */
#include "installation/sequence.h"
#include "agent/decouverte.h"
#include "agent/passerelle.h"
#include "agent/processus.h"
#include "agent/version.h"
#include "commun/delais.h"
#include "commun/fichier.h"
#include "commun/utf8.h"
#include "installation/archive.h"
#include "installation/controle.h"
#include "installation/extraction.h"
#include "installation/lanceur.h"
#include "installation/path.h"
#include "installation/telechargement.h"
#include "plateforme/dossiers.h"
#include "plateforme/processus.h"
#include <fmt/format.h>
#include <system_error>

namespace kelo {

namespace {

namespace fs = std::filesystem;

// At most one of the two flags is set. `fin` holds a real exit code and outputs only when both are
// false, so callers test the flags first.
struct FinEnfant {
    bool annule = false;
    bool delai_depasse = false;
    plateforme::FinProcessus fin;
};

// Runs a child with its outputs captured under `limite`; with a signal, its firing ends the
// child's whole process group at once. A launch failure is wrapped in `contexte` when given.
Resultat<FinEnfant> executer_enfant(fs::path const& programme, std::vector<std::string> arguments,
    std::vector<std::string> environnement, plateforme::GenreSortie sorties, Signal const* annulation,
    std::chrono::milliseconds limite, std::optional<std::string> contexte = std::nullopt)
{
    plateforme::OptionsLancement options;
    options.programme = programme.string();
    options.arguments = std::move(arguments);
    options.environnement = std::move(environnement);
    options.sortie.genre = sorties;
    options.erreur.genre = sorties;
    auto processus = plateforme::Processus::lancer(options);
    if (!processus) {
        if (contexte)
            return std::unexpected(std::move(processus).error().contexte(std::move(*contexte)));
        return std::unexpected(std::move(processus).error());
    }
    // Without a signal this is always false, and only the time limit can cut the run short.
    auto arreter = [annulation] { return annulation != nullptr && annulation->declenche(); };
    auto fin = processus->collecter(std::chrono::steady_clock::now() + limite, arreter, delais().pas_annulation);
    if (!fin || !*fin) {
        // The end is asked for at once; a group that will not even die is left to the drop.
        (void)processus->tuer_groupe(delais().fin_enfant);
        if (!fin)
            return std::unexpected(std::move(fin).error());
        // An empty result does not tell the limit from the signal, so the signal is asked again.
        // One that fires while the group is being ended therefore counts as a cancellation, not as
        // a timeout.
        bool annule = arreter();
        return FinEnfant { .annule = annule, .delai_depasse = !annule };
    }
    return FinEnfant { .fin = std::move(**fin) };
}

// Inherited entries are dropped when their name is in `retirees` or is about to be set, so the
// child does not get two values for one name. From "PATH=/a" and "KELO_HOME=/x", setting KELO_HOME
// to "/y" gives "PATH=/a" and "KELO_HOME=/y". Names are compared exactly, capitals included.
std::vector<std::string> avec_variables(std::vector<std::string> herite,
    std::vector<std::pair<std::string, std::string>> const& variables, std::vector<std::string_view> retirees = {})
{
    std::vector<std::string> resultat;
    for (auto& entree : herite) {
        // An entry without "=" is taken whole as its name, because find then gives npos.
        std::string_view nom = std::string_view(entree).substr(0, entree.find('='));
        bool garde = true;
        for (auto retiree : retirees)
            garde = garde && nom != retiree;
        for (auto const& [cle, valeur] : variables)
            garde = garde && nom != cle;
        if (garde)
            resultat.push_back(std::move(entree));
    }
    for (auto const& [cle, valeur] : variables)
        resultat.push_back(cle + "=" + valeur);
    return resultat;
}

void supprimer_tout(fs::path const& chemin)
{
    std::error_code ignore;
    fs::remove_all(chemin, ignore);
}

bool present(fs::path const& chemin)
{
    std::error_code code;
    // Looks at the entry itself, so a link whose target is gone counts as present and gets removed
    // before the version is unpacked.
    auto etat = fs::symlink_status(chemin, code);
    return !code && etat.type() != fs::file_type::not_found;
}

Resultat<std::string> choisir_version(std::optional<std::string> const& demandee, Signal const* annulation)
{
    std::string version;
    if (demandee) {
        version = *demandee;
    } else {
        auto publiee = lire_derniere_version(annulation);
        if (!publiee)
            return std::unexpected(std::move(publiee).error());
        version = std::move(*publiee);
    }
    // Applies to a requested version as well as a published one, and must come before the number
    // is used to form file and folder names.
    if (!version_valide(version))
        return echec(fmt::format("Numéro de version invalide : {}", version));
    return version;
}

// At most two runs of uv: with the optional modules, then without them.
Resultat<void> installer_dependances(OptionsSequence const& options, fs::path const& uv, fs::path const& dossier_v,
    std::string const& python)
{
    // Holds the last line of text of the latest failed run; after two failures the message thus
    // quotes the run without the optional modules.
    std::string detail;
    for (bool avec_optionnels : { true, false }) {
        // Each run starts without an environment, so the second does not inherit what a failed
        // first one left half installed.
        supprimer_tout(dossier_v / "venv");
        auto fin = executer_enfant(uv, arguments_uv_sync(dossier_v, python, avec_optionnels),
            environnement_uv(plateforme::environnement_actuel(), options.chemins.dossier_installation, dossier_v),
            plateforme::GenreSortie::Tube, options.annulation, delais().uv_sync, "lancement de uv");
        // A launch failure, a cancellation or a timeout ends the function at once. Only a uv that
        // ran to its end with a non-zero code leads to the second run.
        if (!fin)
            return std::unexpected(std::move(fin).error());
        if (fin->annule)
            return std::unexpected(erreur_annulation());
        if (fin->delai_depasse)
            return echec(fmt::format("uv n’a pas terminé en {} s.",
                std::chrono::duration_cast<std::chrono::seconds>(delais().uv_sync).count()));
        std::string erreur = utf8_avec_remplacement(fin->fin.erreur);
        // The last eight lines of uv's error output are shown after a success too, not only after
        // a failure.
        for (auto& ligne : dernieres_lignes(erreur, 8))
            signaler_etape(EtapeInstallation::Dependances, StatutEtape::Info, std::move(ligne));
        if (fin->fin.code == 0) {
            if (!avec_optionnels)
                signaler_etape(EtapeInstallation::Dependances, StatutEtape::Info,
                    "! Modules optionnels non installés : Kelo les installera à la demande.");
            return {};
        }
        detail = derniere_ligne_non_vide(erreur);
        if (avec_optionnels)
            signaler_etape(EtapeInstallation::Dependances, StatutEtape::Info,
                "! Échec avec les modules optionnels : nouvel essai avec l’installation de base.");
    }
    return echec(fmt::format("L’installation des dépendances Python a échoué. {}", detail));
}

// The new version's "--version" with a throwaway agent home; gives the line to show.
Resultat<std::string> verifier_demarrage(fs::path const& programme, fs::path const& dossier_tmp)
{
    fs::path controle = dossier_tmp / "kelo-home-controle";
    // The home is placed in the temporary folder so that this trial run does not write in the
    // user's own. It takes no signal: the wait is bounded by its time limit alone.
    auto fin = executer_enfant(programme, { "--version" },
        avec_variables(plateforme::environnement_actuel(),
            { { "KELO_HOME", controle.string() }, { "KELO_NO_UPDATE_CHECK", "1" }, { "PYTHONUTF8", "1" } }),
        plateforme::GenreSortie::Tube, nullptr, delais().controle_kelo);
    // Comes before the result is examined, so the throwaway home is removed on the error paths as
    // well.
    supprimer_tout(controle);
    if (!fin)
        return std::unexpected(std::move(fin).error());
    // Worked out in every case but used only for the failure message. After a timeout no output
    // was kept, so the delay is given in its place.
    std::string cause = fin->delai_depasse
        ? fmt::format("pas de réponse en {} s", std::chrono::duration_cast<std::chrono::seconds>(delais().controle_kelo).count())
        : sans_fin_de_ligne(utf8_avec_remplacement(fin->fin.erreur));
    if (fin->delai_depasse || fin->fin.code != 0)
        return echec(fmt::format("Kelo est installé mais ne démarre pas (kelo --version a échoué) : {}", cause));
    std::string sortie = utf8_avec_remplacement(fin->fin.sortie);
    // Without a newline, find gives npos and substr keeps the whole output.
    std::string premiere = sortie.substr(0, sortie.find('\n'));
    if (!premiere.empty() && premiere.back() == '\r')
        premiere.pop_back();
    return premiere.empty() ? std::string("kelo") : premiere;
}

Resultat<void> basculer_version(fs::path const& dossier_installation, std::string const& version)
{
    // Must be read before current.txt is replaced; afterwards it would give the new version and
    // the former one would be forgotten.
    auto precedente = lire_version_active(dossier_installation);
    fs::path temporaire = dossier_installation / "current.txt.tmp";
    // The text is written to a side file first, so a failure here leaves current.txt as it was.
    if (auto ecrit = ecrire_fichier(temporaire, version); !ecrit)
        return ecrit;
    if (auto place = ecrire_fichier_atomique(temporaire, dossier_installation / "current.txt"); !place)
        return place;
    // Reinstalling the active version leaves the mark alone. With 1.2 active and 1.1 marked,
    // installing 1.2 again keeps 1.1; writing 1.2 there would make the removal below delete 1.1.
    if (precedente && *precedente != version)
        (void)ecrire_fichier(dossier_installation / "precedente.txt", *precedente); // a lost mark only widens the clean-up
    return {};
}

// Keeps two folders at most, the given version and the one named in precedente.txt, and removes
// everything else under "versions". Run it after basculer_version, which updates that mark.
void nettoyer_versions(fs::path const& dossier_installation, std::string const& version)
{
    // A missing mark gives an empty text, which equals no folder name, so only `version` is kept.
    std::string precedente(rogner(lire_fichier_si_present(dossier_installation / "precedente.txt").value_or("")));
    std::error_code code;
    fs::directory_iterator entrees(dossier_installation / "versions", code);
    if (code)
        return;
    // The names are gathered first and removed afterwards, so the folder does not change while it
    // is being walked.
    std::vector<fs::path> a_retirer;
    for (auto it = entrees; it != fs::directory_iterator(); it.increment(code)) {
        if (code)
            break;
        std::string nom = texte_chemin(it->path().filename());
        if (nom != version && nom != precedente)
            a_retirer.push_back(it->path());
    }
    for (auto const& chemin : a_retirer)
        supprimer_tout(chemin);
}

// The agent's own task script, rewritten by the new version, then the gateway restarted by it.
void relancer_service_passerelle(Chemins const& chemins, fs::path const& dossier_v, std::string const& version)
{
    fs::path venv = dossier_v / "venv" / "bin";
    // Uses the Python of the new version's environment, so the script is written by the code just
    // installed and not by the version being replaced.
    auto script = executer_enfant(venv / "python",
        { "-c", "from kelo_cli.gateway_windows import _write_task_script as w; w()" },
        avec_variables(plateforme::environnement_actuel(),
            { { "KELO_HOME", chemins.kelo_home.string() }, { "PYTHONUTF8", "1" } }),
        plateforme::GenreSortie::Nulle, nullptr, delais().controle_kelo);
    // All three must hold: the child was launched, ended in time and returned zero. Otherwise no
    // restart is tried, since it would rely on a script that may not have been renewed.
    bool script_ecrit = script && !script->delai_depasse && script->fin.code == 0;
    bool redemarree = false;
    if (script_ecrit) {
        auto relance = executer_kelo(venv / "kelo", chemins, { "gateway", "restart" },
            static_cast<std::uint64_t>(delais().kelo_redemarrage_passerelle.count()));
        redemarree = relance && relance->succes;
    }
    // Both outcomes are plain progress lines. When the restart fails, the user is told which
    // commands to run and the installation still counts as done.
    if (redemarree)
        signaler_etape(EtapeInstallation::Commande, StatutEtape::Info,
            fmt::format("✓ Passerelle redémarrée sur la version {}", version));
    else
        signaler_etape(EtapeInstallation::Commande, StatutEtape::Info,
            "! Passerelle non redémarrée : lancez « kelo gateway install » puis « kelo gateway restart ».");
}

}

ReglagesInstallation& reglages_installation()
{
    // One object for the whole program, given as a writable reference: a change made through it is
    // seen by later callers. No lock guards such changes here.
    static ReglagesInstallation valeur;
    return valeur;
}

// Searches the raw text of pyproject.toml for the marker, with either kind of quote, and does not
// parse it. The spacing must match exactly; a missing file or no match gives "3.12".
std::string version_python(fs::path const& dossier_version)
{
    auto texte = lire_fichier_si_present(dossier_version / "pyproject.toml").value_or("");
    if (texte.find("python_version >= '3.14'") != std::string::npos
        || texte.find("python_version >= \"3.14\"") != std::string::npos)
        return "3.14";
    return "3.12";
}

// Returns the last line only, not the whole text without its end: "a\nb\n" gives "b". An empty
// text gives an empty string.
std::string sans_fin_de_ligne(std::string_view texte)
{
    auto lignes = dernieres_lignes(texte, 1);
    return lignes.empty() ? std::string() : lignes.front();
}

// Splits the text at newlines, drops a "\r" before each, and keeps the last `n` lines. A final
// newline does not open another line: "a\nb\n" gives "a" and "b", while "a\n\n" gives "a" and an
// empty line.
std::vector<std::string> dernieres_lignes(std::string_view texte, std::size_t n)
{
    std::vector<std::string> lignes;
    while (!texte.empty()) {
        std::size_t fin = texte.find('\n');
        std::string_view ligne = texte.substr(0, fin);
        if (ligne.ends_with('\r'))
            ligne.remove_suffix(1);
        lignes.emplace_back(ligne);
        texte = fin == std::string_view::npos ? std::string_view() : texte.substr(fin + 1);
    }
    // With 10 lines and `n` at 8 the first 2 go. The test is needed because stepping back by more
    // than the size would pass the start of the vector.
    if (lignes.size() > n)
        lignes.erase(lignes.begin(), lignes.end() - static_cast<std::ptrdiff_t>(n));
    return lignes;
}

std::string derniere_ligne_non_vide(std::string_view texte)
{
    // -1 becomes the largest std::size_t, which means no limit on the number of lines.
    auto lignes = dernieres_lignes(texte, static_cast<std::size_t>(-1));
    for (auto it = lignes.rbegin(); it != lignes.rend(); ++it)
        if (!rogner(*it).empty())
            return *it;
    return {};
}

std::vector<std::string> arguments_uv_sync(fs::path const& dossier_version, std::string_view python, bool avec_optionnels)
{
    // "--frozen" makes uv use the lock file as it stands without updating it, so the dependencies
    // are those locked in the unpacked version.
    std::vector<std::string> arguments { "sync", "--project", dossier_version.string(), "--no-dev", "--frozen",
        "--compile-bytecode", "--python", std::string(python) };
    if (avec_optionnels) {
        arguments.emplace_back("--extra");
        arguments.emplace_back("all");
    }
    return arguments;
}

std::vector<std::string> environnement_uv(std::vector<std::string> herite, fs::path const& dossier_installation,
    fs::path const& dossier_version)
{
    // uv is kept to Pythons it manages itself, stored beside the version folders so that several
    // versions can share them, and the environment goes to the "venv" that the rest of the
    // sequence expects. The three removed variables could otherwise bring in a Python environment
    // active in the user's shell.
    return avec_variables(std::move(herite),
        {
            { "UV_NO_CONFIG", "1" },
            { "UV_PYTHON_DOWNLOADS", "automatic" },
            { "UV_PYTHON_INSTALL_DIR", (dossier_installation / "python").string() },
            { "UV_PYTHON_PREFERENCE", "only-managed" },
            { "UV_PROJECT_ENVIRONMENT", (dossier_version / "venv").string() },
            { "UV_NO_PROGRESS", "1" },
        },
        { "VIRTUAL_ENV", "PYTHONHOME", "PYTHONPATH" });
}

std::string texte_marque_installation(std::string_view version, std::string_view source)
{
    return fmt::format("version={}\nsource={}\ninstalle_par=kelo-desktop\n", version, source);
}

// The order matters: current.txt is not touched until the new version has been unpacked, given its
// dependencies and answered "--version". An error before that point returns without switching
// versions.
Resultat<void> installer_linux(OptionsSequence const& options)
{
    Chemins const& chemins = options.chemins;
    fs::path const& racine = chemins.dossier_installation;
    fs::path tmp = racine / "tmp";
    // A processor without a published uv could only fail after the agent's download.
    if (auto asset = asset_uv(options.reglages.outils, style_hote(), options.reglages.machine); !asset)
        return std::unexpected(std::move(asset).error());
    for (auto const& dossier : { tmp, racine / "bin", racine / "versions" })
        if (auto cree = creer_dossiers(dossier); !cree)
            return std::unexpected(std::move(cree).error().contexte(fmt::format("création de {}", texte_chemin(dossier))));
    signaler_etape(EtapeInstallation::Preparation, StatutEtape::Faite, fmt::format("Dossier : {}", texte_chemin(racine)));
    signaler_etape(EtapeInstallation::Telechargement, StatutEtape::EnCours);

    auto version = choisir_version(options.version, options.annulation);
    if (!version)
        return std::unexpected(std::move(version).error());
    auto archive = recuperer_archive_agent(*version, tmp, options.annulation);
    if (!archive)
        return std::unexpected(std::move(archive).error());
    signaler_etape(EtapeInstallation::Telechargement, StatutEtape::Faite,
        fmt::format("✓ Archive {} téléchargée, empreinte SHA-256 vérifiée", nom_archive_agent(*version)));
    signaler_etape(EtapeInstallation::Outils, StatutEtape::EnCours);

    auto uv = preparer_uv(OptionsOutils { .dossier_installation = racine, .dossier_tmp = tmp,
        .annulation = options.annulation, .reglages = options.reglages.outils, .machine = options.reglages.machine,
        .tar = options.reglages.tar });
    if (!uv)
        return std::unexpected(std::move(uv).error());
    preparer_git_systeme(plateforme::variable_environnement("PATH"));
    signaler_etape(EtapeInstallation::Outils, StatutEtape::Faite, fmt::format("✓ uv {}", options.reglages.outils.version_uv));
    signaler_etape(EtapeInstallation::Dependances, StatutEtape::EnCours,
        "Python et composants de Kelo (une à trois minutes la première fois)…");

    fs::path dossier_v = dossier_version(racine, *version);
    // Files from an earlier attempt at the same version would mix with the new ones. Unlike
    // supprimer_tout, a failed removal stops the installation here.
    if (present(dossier_v)) {
        std::error_code code;
        fs::remove_all(dossier_v, code);
        if (code)
            return std::unexpected(
                Erreur(texte_erreur_os(code.value())).contexte(fmt::format("nettoyage de {}", texte_chemin(dossier_v))));
    }
    if (auto cree = creer_dossiers(dossier_v); !cree)
        return std::unexpected(std::move(cree).error());
    if (auto extrait = extraire_archive(*archive, dossier_v, *version, options.annulation); !extrait)
        return std::unexpected(std::move(extrait).error());
    (void)ecrire_fichier(dossier_v / ".install_method", "kelo-installeur\n"); // only a hint for the agent
    if (auto dependances = installer_dependances(options, *uv, dossier_v, version_python(dossier_v)); !dependances)
        return dependances;

    fs::path programme = dossier_v / "venv" / "bin" / "kelo";
    std::error_code code;
    // A zero exit from uv does not prove that the environment holds the command, so the file
    // itself is looked for before it is run.
    if (!fs::is_regular_file(programme, code))
        return echec("La commande kelo n’a pas été créée dans l’environnement Python.");
    auto demarre = verifier_demarrage(programme, tmp);
    if (!demarre)
        return std::unexpected(std::move(demarre).error());
    signaler_etape(EtapeInstallation::Dependances, StatutEtape::Faite, fmt::format("✓ Environnement Python prêt ({})", *demarre));
    signaler_etape(EtapeInstallation::Commande, StatutEtape::EnCours);

    // Written only after the trial start, so the mark stands for a version that has run once, and
    // before the switch, so an active version already carries it.
    if (auto marque = ecrire_fichier(dossier_v / ".kelo-installation", texte_marque_installation(*version, url_archive_agent(*version)));
        !marque)
        return marque;
    if (auto bascule = basculer_version(racine, *version); !bascule)
        return bascule;
    if (auto lanceur = ecrire_lanceur(chemins.chemin_lanceur, texte_chemin(racine)); !lanceur)
        return lanceur;
    (void)rendre_lanceur_accessible(chemins.profil, chemins.chemin_lanceur, plateforme::variable_environnement("PATH"));
    // Has to follow the switch: it relies on the precedente.txt that basculer_version has just
    // brought up to date.
    nettoyer_versions(racine, *version);
    supprimer_tout(archive->chemin());
    signaler_etape(EtapeInstallation::Commande, StatutEtape::Faite,
        fmt::format("✓ Commande installée : {}", texte_chemin(chemins.chemin_lanceur)));

    // Left for last, when the new version is active and the launcher written, and done only if the
    // gateway service is installed.
    if (service_passerelle_installe(chemins.kelo_home))
        relancer_service_passerelle(chemins, dossier_v, *version);
    return {};
}

}
