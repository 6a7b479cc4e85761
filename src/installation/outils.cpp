/*
 * Puts uv in place for an installation, looks for the system's bash and git, and builds the paths
 * and arguments that the Windows side needs. preparer_uv leads the uv work: it keeps a program
 * that already reports the pinned version, or else chooses the asset, downloads it, verifies it,
 * unpacks it and moves it into place, stopping at the first error. The runs of uv and tar share
 * one runner with a time limit, so a child that hangs cannot hold the installation for good. The
 * Windows helpers only compute strings from their arguments, which lets them run on any host.
 */
#include "installation/outils.h"
#include "commun/delais.h"
#include "commun/fichier.h"
#include "commun/utf8.h"
#include "installation/archive.h"
#include "installation/controle.h"
#include "installation/telechargement.h"
#include "plateforme/disque.h"
#include "plateforme/dossiers.h"
#include "plateforme/processus.h"
#include "plateforme/systeme.h"
#include <fmt/format.h>
#include <system_error>

namespace kelo {

namespace {

// How a bounded child run ended.
struct FinOutil {
    // When this is set, `fin` is only default-made, so callers test it before they read an exit
    // code or an output.
    bool delai_depasse = false;
    plateforme::FinProcessus fin;
};

// Runs a program with the application's environment, its input closed, under `limite`;
// a child still running at the limit is ended and waited for.
Resultat<FinOutil> executer_borne(std::string programme, std::vector<std::string> arguments,
    plateforme::GenreSortie sorties, std::chrono::milliseconds limite)
{
    plateforme::OptionsLancement options;
    options.programme = std::move(programme);
    options.arguments = std::move(arguments);
    options.environnement = plateforme::environnement_actuel();
    options.sortie.genre = sorties;
    options.erreur.genre = sorties;
    auto processus = plateforme::Processus::lancer(options);
    if (!processus)
        return std::unexpected(std::move(processus).error());
    auto fin = processus->collecter(std::chrono::steady_clock::now() + limite);
    if (!fin)
        return std::unexpected(std::move(fin).error());
    // Two levels of failure: the outer one is an error while collecting, the inner empty value
    // means the limit came before the child ended.
    if (!*fin) {
        // The end is asked for at once; a child that will not even die is left to the drop.
        (void)processus->tuer(delais().fin_enfant);
        return FinOutil { .delai_depasse = true };
    }
    return FinOutil { .fin = std::move(**fin) };
}

bool existe(std::filesystem::path const& chemin)
{
    std::error_code code;
    return std::filesystem::exists(chemin, code);
}

void supprimer_tout(std::filesystem::path const& chemin)
{
    std::error_code ignore;
    std::filesystem::remove_all(chemin, ignore);
}

// Works on plain strings because std::filesystem would use the separator of the host, not the one
// of Windows. "C:\Windows" with "System32" and "tar.exe" gives "C:\Windows\System32\tar.exe"; a
// base such as "D:\" gets no second separator, and an empty base gets none before the first part.
std::string joindre_windows(std::string_view base, std::initializer_list<std::string_view> parties)
{
    std::string resultat(base);
    for (auto partie : parties) {
        if (!resultat.empty() && resultat.back() != '\\' && resultat.back() != '/')
            resultat += '\\';
        resultat += partie;
    }
    return resultat;
}

std::optional<std::filesystem::path> chercher_programme(std::optional<std::string> const& path, std::string_view nom)
{
    if (!path)
        return std::nullopt;
    for (auto const& entree : decouper_liste_chemins(*path, StyleChemins::Posix)) {
        // An empty entry means the current folder, which an installer should not trust.
        if (entree.empty())
            continue;
        std::filesystem::path candidat = std::filesystem::path(entree) / nom;
        // With an error code the call does not throw, so a PATH entry that is missing or closed to
        // us is passed over and the search goes on.
        std::error_code code;
        auto etat = std::filesystem::status(candidat, code);
        if (!code && std::filesystem::is_regular_file(etat)
            && (etat.permissions() & std::filesystem::perms::others_exec) != std::filesystem::perms::none)
            return candidat;
    }
    return std::nullopt;
}

}

ReglagesOutils const& reglages_outils()
{
    // Built on the first call and kept until the program ends, so the reference stays valid for
    // callers that hold it.
    static ReglagesOutils const valeur;
    return valeur;
}

Resultat<AssetUv> asset_uv(ReglagesOutils const& reglages, StyleChemins style, std::string_view machine)
{
    FichierEpingle const* fichier = nullptr;
    // The Windows test comes first, so `machine` is not looked at there. With the default
    // settings, Linux on "x86_64" gives the file "uv-x86_64-unknown-linux-gnu.tar.gz", whose
    // program sits at "uv-x86_64-unknown-linux-gnu/uv".
    if (style == StyleChemins::Windows)
        fichier = &reglages.uv_windows;
    else if (machine == "x86_64")
        fichier = &reglages.uv_linux_x86_64;
    else if (machine == "aarch64")
        fichier = &reglages.uv_linux_aarch64;
    else
        return echec(fmt::format("Kelo ne peut pas s’installer sur cet ordinateur : son processeur ({}) n’est pas pris "
                                 "en charge, seuls x86_64 et aarch64 le sont.",
            machine));
    bool windows = style == StyleChemins::Windows;
    return AssetUv {
        .fichier = *fichier,
        .url = fmt::format("{}/astral-sh/uv/releases/download/{}/uv-{}{}", reglages.hote_code, reglages.version_uv,
            fichier->cible, windows ? ".zip" : ".tar.gz"),
        .nom_local = windows ? "uv.zip" : "uv.tar.gz",
        .dans_archive = windows ? std::filesystem::path("uv.exe") : std::filesystem::path("uv-" + fichier->cible) / "uv",
    };
}

std::string url_git(ReglagesOutils const& reglages) { return reglages.hote_code + reglages.chemin_git; }

std::string_view nom_programme_uv(StyleChemins style) { return style == StyleChemins::Windows ? "uv.exe" : "uv"; }

std::string machine_courante() { return plateforme::decrire_systeme().arch; }

std::filesystem::path chemin_uv(std::filesystem::path const& dossier_installation, StyleChemins style)
{
    return dossier_installation / "outils" / nom_programme_uv(style);
}

// The version is searched for anywhere in the captured output, so the words around it do not
// matter. A program that cannot be launched or does not answer in time counts as absent, which
// makes preparer_uv fetch it again instead of failing.
bool uv_present(std::filesystem::path const& programme, std::string_view version, std::chrono::milliseconds limite)
{
    if (!existe(programme))
        return false;
    auto fin = executer_borne(programme.string(), { "--version" }, plateforme::GenreSortie::Tube, limite);
    return fin && !fin->delai_depasse && fin->fin.sortie.find(version) != std::string::npos;
}

Resultat<std::filesystem::path> preparer_uv(OptionsOutils const& options)
{
    StyleChemins style = style_hote();
    std::filesystem::path outils = options.dossier_installation / "outils";
    if (auto cree = creer_dossiers(outils); !cree)
        return std::unexpected(std::move(cree).error());
    std::filesystem::path programme = chemin_uv(options.dossier_installation, style);
    // Tested before the asset is chosen: a uv that already suits needs neither a download nor a
    // supported `machine` value.
    if (uv_present(programme, options.reglages.version_uv, delais().outil_version))
        return programme;

    auto asset = asset_uv(options.reglages, style, options.machine);
    if (!asset)
        return std::unexpected(std::move(asset).error());
    std::filesystem::path archive = options.dossier_tmp / asset->nom_local;
    auto telecharge = telecharger_fichier(asset->url, archive, options.annulation);
    if (!telecharge)
        return std::unexpected(std::move(telecharge).error());
    // Must stay ahead of the extraction, so that tar is not given bytes that differ from the
    // pinned file.
    auto verifiee = verifier_archive(archive, asset->fichier.empreinte,
        "Empreinte de uv incorrecte : téléchargement corrompu ou altéré.", asset->fichier.taille);
    if (!verifiee) {
        // A refused archive does not stay in the temporary folder, where a later step could take
        // it for a good one.
        supprimer_tout(archive);
        return std::unexpected(std::move(verifiee).error());
    }

    std::filesystem::path dossier = options.dossier_tmp / "uv";
    // An extraction left by an earlier run could still hold a uv and satisfy the file test below,
    // even if this archive had none.
    supprimer_tout(dossier);
    if (auto cree = creer_dossiers(dossier); !cree)
        return std::unexpected(std::move(cree).error());
    std::string absent = fmt::format("Archive uv inattendue ({} absent).", nom_programme_uv(style));
    // Both outputs are discarded, so tar's own message is lost: a non-zero exit is reported with
    // the same text as an archive without the program.
    auto tar = executer_borne(options.tar.string(), { "-xzf", archive.string(), "-C", dossier.string() },
        plateforme::GenreSortie::Nulle, delais().extraction_outil);
    if (!tar)
        return std::unexpected(std::move(tar).error().contexte("extraction de uv (tar)"));
    if (tar->delai_depasse)
        return echec("Extraction de uv trop longue.");
    if (tar->fin.code != 0)
        return echec(absent);

    std::filesystem::path extrait = dossier / asset->dans_archive;
    std::error_code code;
    // A zero exit from tar only says that it unpacked something; the program must also be where
    // the asset places it.
    if (!std::filesystem::is_regular_file(extrait, code))
        return echec(absent);
    // Copied beside the target then renamed, so a uv that is running keeps its own file.
    std::filesystem::path provisoire = programme;
    // The suffix is added to the whole name ("uv.tmp", "uv.exe.tmp"). Staying in the same folder
    // keeps the move within one file system.
    provisoire += ".tmp";
    // Overwriting is allowed because an interrupted run may have left its temporary copy behind.
    std::filesystem::copy_file(extrait, provisoire, std::filesystem::copy_options::overwrite_existing, code);
    if (code)
        return echec(texte_erreur_os(code.value()));
    if (auto place = plateforme::deplacer(provisoire, programme); !place)
        return std::unexpected(std::move(place).error());
    return programme;
}

OutilsSysteme chercher_outils_systeme(std::optional<std::string> const& path)
{
    return OutilsSysteme { .bash = chercher_programme(path, "bash"), .git = chercher_programme(path, "git") };
}

std::vector<std::string> lignes_outils_systeme(OutilsSysteme const& outils)
{
    std::vector<std::string> lignes;
    if (outils.bash)
        lignes.push_back(fmt::format("✓ Bash présent : {}", texte_chemin(*outils.bash)));
    else
        lignes.push_back("! Bash introuvable : le terminal de Kelo en a besoin (paquet « bash » de votre système).");
    if (outils.git)
        lignes.push_back(fmt::format("✓ Git présent : {}", texte_chemin(*outils.git)));
    else
        lignes.push_back("! Git introuvable : Kelo fonctionnera sans ; installez le paquet « git » de votre système pour s’en servir.");
    return lignes;
}

void preparer_git_systeme(std::optional<std::string> const& path)
{
    // The temporary vector lives until the loop ends, so each line can be moved out of it.
    for (auto& ligne : lignes_outils_systeme(chercher_outils_systeme(path)))
        signaler_etape(EtapeInstallation::Outils, StatutEtape::Info, std::move(ligne));
}

std::string dossier_systeme(std::optional<std::string> const& system_root)
{
    if (system_root && est_utf8(*system_root))
        return *system_root;
    return "C:\\Windows";
}

std::string chemin_tar_windows(std::optional<std::string> const& system_root)
{
    return joindre_windows(dossier_systeme(system_root), { "System32", "tar.exe" });
}

std::vector<std::string> candidats_git_bash(std::optional<std::string> const& program_files,
    std::optional<std::string> const& donnees_locales)
{
    std::string programmes = program_files && est_utf8(*program_files) ? *program_files : "C:\\Program Files";
    std::string locales = donnees_locales.value_or("");
    // The list has these three entries whether or not the files exist; testing them is up to the
    // caller.
    return {
        joindre_windows(programmes, { "Git", "bin", "bash.exe" }),
        joindre_windows(locales, { "Programs", "Git", "bin", "bash.exe" }),
        joindre_windows(locales, { "kelo", "git", "bin", "bash.exe" }),
    };
}

std::vector<std::string> arguments_extracteur_git(std::string_view dossier)
{
    // "-y" makes the 7-Zip extractor answer yes to its own questions, so it does not wait for a
    // user.
    return { fmt::format("-o{}", dossier), "-y" };
}

std::vector<std::string> arguments_ajout_path(std::string_view dossier)
{
    // PowerShell ends a single-quoted string at any of its five single quotes, the typographic
    // ones too (a French folder name may hold ’), and reads each one doubled as itself.
    static constexpr std::string_view guillemets[] = { "'", "\u2018", "\u2019", "\u201a", "\u201b" };
    std::string cite;
    // Walks the bytes and tests for a quote at each position. In "D:\l’atelier" the ’ is written
    // twice and `i` then jumps over its whole UTF-8 sequence; moving by one byte would copy its
    // remaining bytes a third time. Other characters go through byte by byte, unchanged.
    for (std::size_t i = 0; i < dossier.size();) {
        std::string_view trouve;
        for (auto g : guillemets)
            if (dossier.substr(i).starts_with(g))
                trouve = g;
        if (trouve.empty()) {
            cite += dossier[i++];
            continue;
        }
        cite += trouve;
        cite += trouve;
        i += trouve.size();
    }
    // Doubled braces are fmt's way to write one brace; only '{}' takes the folder. The script
    // changes the Path of the user, not of the machine. It drops closing semicolons before
    // joining: "C:\a;" and "D:\k" give "C:\a;D:\k". PowerShell's -contains ignores case, so a
    // folder already listed in other capitals is not added again.
    std::string script = fmt::format(
        "$d = '{}'; "
        "$p = [Environment]::GetEnvironmentVariable('Path', 'User'); "
        "if ($null -eq $p) {{ $p = '' }}; "
        "if (-not (($p -split ';') -contains $d)) {{ "
        "if ($p -eq '') {{ $n = $d }} else {{ $n = $p.TrimEnd(';') + ';' + $d }}; "
        "[Environment]::SetEnvironmentVariable('Path', $n, 'User') }}",
        cite);
    // -NoProfile keeps the user's own PowerShell start-up scripts from running first, and
    // -NonInteractive turns a prompt into an error instead of an endless wait.
    return { "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", std::move(script) };
}

}
