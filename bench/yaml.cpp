// YAML readers on the YAML test suite: for each reader, how many valid inputs it accepts and
// how many invalid ones it refuses. The readers: yaml-cpp and libfyaml (when the build found
// them), libyaml alone, and the program's own reader of config.yaml (libyaml, the core rules
// and the limits), whose values are also compared with the suite's JSON. Every input runs in a
// child process with a time and a memory limit, so that a reader that loops, grows without end
// or crashes counts as refusing and the run goes on; the largest child of each reader is given.
// Then, timed: one reading of the suite per reader (the inputs that every reader finishes),
// passes interleaved; the program's reader on a large configuration whose blank lines hold
// spaces or tabs, and on texts of the largest size it reads in costly shapes; and what reading
// a small configuration in a child process would add to each reading. The machine's load is
// printed before and after. With --rapide: the first 40 inputs, small sizes, nothing judged.
// Usage: bench_yaml [--rapide] SUITE_FOLDER; a missing folder is reported and not measured.
#include "agent/config.h"
#include "commun/fichier.h"
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <yaml.h>
#ifdef KELO_BANC_LIBFYAML
#include <libfyaml.h>
#endif
#ifdef KELO_BANC_YAML_CPP
#include <yaml-cpp/yaml.h>
#endif

namespace {

namespace fs = std::filesystem;
using kelo::ValeurYaml;

struct CasSuite {
    std::string nom;
    std::string yaml;
    bool valide = false;
    std::optional<std::string> json_attendu;
};

// What a child tells by its exit status.
enum class Issue { Accepte, Refuse, AccepteValeurFausse, Bloque, Plante };

// The documents of the stream as libyaml reads it, or none on an error.
std::optional<int> documents_libyaml(std::string const& texte)
{
    yaml_parser_t parseur;
    yaml_parser_initialize(&parseur);
    yaml_parser_set_input_string(&parseur, reinterpret_cast<unsigned char const*>(texte.data()), texte.size());
    int documents = 0;
    bool erreur = false;
    for (;;) {
        yaml_event_t evenement;
        if (!yaml_parser_parse(&parseur, &evenement)) {
            erreur = true;
            break;
        }
        documents += evenement.type == YAML_DOCUMENT_START_EVENT;
        bool fin = evenement.type == YAML_STREAM_END_EVENT;
        yaml_event_delete(&evenement);
        if (fin)
            break;
    }
    yaml_parser_delete(&parseur);
    if (erreur)
        return std::nullopt;
    return documents;
}

#ifdef KELO_BANC_LIBFYAML
// The same as libfyaml reads it.
std::optional<int> documents_libfyaml(std::string const& texte)
{
    fy_parse_cfg config {};
    config.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2);
    fy_diag_cfg config_diag;
    fy_diag_cfg_default(&config_diag);
    config_diag.fp = nullptr;
    config_diag.output_fn = [](fy_diag*, void*, char const*, std::size_t) {};
    fy_diag* diag = fy_diag_create(&config_diag);
    config.diag = diag;
    fy_parser* parseur = fy_parser_create(&config);
    fy_parser_set_string(parseur, texte.data(), texte.size());
    int documents = 0;
    while (fy_event* evenement = fy_parser_parse(parseur)) {
        documents += evenement->type == FYET_DOCUMENT_START;
        fy_parser_event_free(parseur, evenement);
    }
    bool erreur = fy_parser_get_stream_error(parseur);
    fy_parser_destroy(parseur);
    fy_diag_destroy(diag);
    if (erreur)
        return std::nullopt;
    return documents;
}

#endif

#ifdef KELO_BANC_YAML_CPP
bool lu_par_yaml_cpp(std::string const& texte)
{
    try {
        YAML::LoadAll(texte);
        return true;
    } catch (YAML::Exception const&) {
        return false;
    }
}
#endif

// The value as the suite's JSON writes it: tags looked through, keys as their text.
std::optional<nlohmann::json> en_json(ValeurYaml const& v)
{
    switch (v.genre) {
    case ValeurYaml::Genre::Nul:
        return nlohmann::json(nullptr);
    case ValeurYaml::Genre::Booleen:
        return nlohmann::json(v.booleen);
    case ValeurYaml::Genre::Texte:
        return nlohmann::json(v.texte);
    case ValeurYaml::Genre::Nombre: {
        auto nombre = nlohmann::json::parse(v.texte, nullptr, false);
        return nombre.is_discarded() ? nlohmann::json(v.texte) : nombre;
    }
    case ValeurYaml::Genre::Etiquetee:
        return v.elements.empty() ? std::nullopt : en_json(v.elements.front());
    case ValeurYaml::Genre::Sequence: {
        auto liste = nlohmann::json::array();
        for (auto const& element : v.elements) {
            auto j = en_json(element);
            if (!j)
                return std::nullopt;
            liste.push_back(std::move(*j));
        }
        return liste;
    }
    case ValeurYaml::Genre::Table: {
        auto objet = nlohmann::json::object();
        for (std::size_t i = 0; i < v.cles.size(); ++i) {
            auto cle = en_json(v.cles[i]);
            auto valeur = en_json(v.elements[i]);
            if (!cle || !valeur || !(cle->is_string() || cle->is_number()))
                return std::nullopt;
            objet[cle->is_string() ? cle->get<std::string>() : cle->dump()] = std::move(*valeur);
        }
        return objet;
    }
    }
    return std::nullopt;
}

Issue lu_par_le_programme(CasSuite const& cas)
{
    auto valeur = kelo::analyser_yaml(cas.yaml);
    if (!valeur)
        return Issue::Refuse;
    if (!cas.json_attendu)
        return Issue::Accepte;
    auto attendu = nlohmann::json::parse(*cas.json_attendu, nullptr, false);
    auto obtenu = en_json(*valeur);
    return !attendu.is_discarded() && obtenu && *obtenu == attendu ? Issue::Accepte : Issue::AccepteValeurFausse;
}

// The largest resident size a child reached, in KiB, over the children of one reader.
long memoire_max_kio = 0;

// Runs `lire` in a child: two seconds of processor time and 1 GiB of memory at most.
template<typename Lecture>
Issue dans_un_enfant(Lecture lire)
{
    std::fflush(stdout);
    pid_t enfant = fork();
    if (enfant < 0)
        return Issue::Plante;
    if (enfant == 0) {
        rlimit memoire { 1UL << 30, 1UL << 30 };
        setrlimit(RLIMIT_AS, &memoire);
        rlimit processeur { 2, 2 };
        setrlimit(RLIMIT_CPU, &processeur);
        int code = 4;
        try {
            code = static_cast<int>(lire());
        } catch (...) {
            code = static_cast<int>(Issue::Plante);
        }
        _exit(code);
    }
    int statut = 0;
    rusage usage {};
    while (wait4(enfant, &statut, 0, &usage) < 0 && errno == EINTR) {
    }
    memoire_max_kio = std::max(memoire_max_kio, usage.ru_maxrss);
    if (WIFSIGNALED(statut))
        return WTERMSIG(statut) == SIGXCPU || WTERMSIG(statut) == SIGKILL ? Issue::Bloque : Issue::Plante;
    int code = WEXITSTATUS(statut);
    return code <= static_cast<int>(Issue::Plante) ? static_cast<Issue>(code) : Issue::Plante;
}

struct Bilan {
    int valides = 0, valides_acceptes = 0;
    int invalides = 0, invalides_refuses = 0;
    int bloques = 0, plantes = 0;
    std::vector<std::string> valides_refuses_noms, invalides_acceptes_noms;
};

void compter(Bilan& bilan, CasSuite const& cas, Issue issue)
{
    bool accepte = issue == Issue::Accepte || issue == Issue::AccepteValeurFausse;
    bilan.bloques += issue == Issue::Bloque;
    bilan.plantes += issue == Issue::Plante;
    if (cas.valide) {
        ++bilan.valides;
        bilan.valides_acceptes += accepte;
        if (!accepte)
            bilan.valides_refuses_noms.push_back(cas.nom);
    } else {
        ++bilan.invalides;
        bilan.invalides_refuses += !accepte;
        if (accepte)
            bilan.invalides_acceptes_noms.push_back(cas.nom);
    }
}

void afficher(std::string const& lecteur, Bilan const& bilan, bool detail)
{
    fmt::print("{} : valides acceptés {} / {}, invalides refusés {} / {}, mémoire d'un enfant au plus {} Mio", lecteur, bilan.valides_acceptes,
        bilan.valides, bilan.invalides_refuses, bilan.invalides, (memoire_max_kio + 1023) / 1024);
    memoire_max_kio = 0;
    if (bilan.bloques || bilan.plantes)
        fmt::print(" (dont {} bloqués à la limite de temps, {} arrêtés par la mémoire ou un plantage)", bilan.bloques, bilan.plantes);
    fmt::print("\n");
    if (!detail)
        return;
    auto liste = [](std::vector<std::string> const& noms) {
        std::string texte;
        for (auto const& nom : noms)
            texte += (texte.empty() ? "" : " ") + nom;
        return texte.empty() ? std::string("aucun") : texte;
    };
    fmt::print("  valides refusés : {}\n  invalides acceptés : {}\n", liste(bilan.valides_refuses_noms), liste(bilan.invalides_acceptes_noms));
}

// Microseconds that `lire` takes in a child, or none when the child does not finish well; its
// resident size counts in `memoire_max_kio`.
template<typename Lecture>
std::optional<double> duree_dans_un_enfant(Lecture lire)
{
    int tube[2];
    if (pipe(tube) != 0)
        return std::nullopt;
    std::fflush(stdout);
    pid_t enfant = fork();
    if (enfant == 0) {
        close(tube[0]);
        rlimit memoire { 1UL << 30, 1UL << 30 };
        setrlimit(RLIMIT_AS, &memoire);
        rlimit processeur { 60, 60 };
        setrlimit(RLIMIT_CPU, &processeur);
        auto debut = std::chrono::steady_clock::now();
        lire();
        double duree = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - debut).count();
        _exit(write(tube[1], &duree, sizeof duree) == sizeof duree ? 0 : 1);
    }
    close(tube[1]);
    double duree = 0;
    bool lu = enfant > 0 && read(tube[0], &duree, sizeof duree) == sizeof duree;
    close(tube[0]);
    int statut = 0;
    rusage usage {};
    while (enfant > 0 && wait4(enfant, &statut, 0, &usage) < 0 && errno == EINTR) {
    }
    memoire_max_kio = std::max(memoire_max_kio, usage.ru_maxrss);
    if (!lu || !WIFEXITED(statut) || WEXITSTATUS(statut) != 0)
        return std::nullopt;
    return duree;
}

double microsecondes_depuis(std::chrono::steady_clock::time_point debut)
{
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - debut).count();
}

// "median (min – max)" of the measures, in the unit they are given in.
std::string plage(std::vector<double> mesures)
{
    if (mesures.empty())
        return "non mesuré";
    std::sort(mesures.begin(), mesures.end());
    auto nombre = [](double v) { return v >= 100 ? fmt::format("{:.0f}", v) : fmt::format("{:.1f}", v); };
    return fmt::format("{} ({} – {}, {} mesures)", nombre(mesures[mesures.size() / 2]), nombre(mesures.front()), nombre(mesures.back()), mesures.size());
}

void afficher_charge(std::string_view moment)
{
    auto charge = kelo::lire_fichier_si_present("/proc/loadavg").value_or("?");
    std::string_view texte = charge;
    std::size_t fin = 0;
    for (int champs = 0; champs < 3 && fin != std::string_view::npos; ++champs)
        fin = texte.find(' ', fin + (champs > 0));
    fmt::print("charge de la machine {} (1, 5, 15 min) : {}\n", moment, texte.substr(0, fin));
}

// A configuration of some 184 KB, a blank line after every `tous`-th section made of `blanc`;
// with `dans_un_bloc`, each section also holds a literal block whose blank lines are those.
std::string grande_configuration(std::string_view blanc, int tous, bool dans_un_bloc)
{
    std::string yaml = "model:\n  default: gpt-x\n  provider: openrouter\n";
    for (int i = 0; i < 2160; ++i) {
        yaml += fmt::format("section{}:\n  nom: valeur {} assez longue pour peser\n  liste:\n    - a{}\n    - b{}\n", i, i, i, i);
        if (dans_un_bloc && i % tous == tous - 1)
            yaml += fmt::format("  note: |\n    ligne\n{}\n    ligne\n", blanc);
        else if (i % tous == tous - 1)
            yaml += fmt::format("{}\n", blanc);
    }
    return yaml + "approvals:\n  mode: smart\n";
}

std::vector<CasSuite> lire_suite(fs::path const& dossier)
{
    std::vector<CasSuite> suite;
    for (auto const& entree : fs::recursive_directory_iterator(dossier)) {
        if (!entree.is_regular_file() || entree.path().filename() != "in.yaml")
            continue;
        fs::path cas = entree.path().parent_path();
        CasSuite lu;
        lu.nom = fs::relative(cas, dossier).generic_string();
        lu.yaml = kelo::lire_fichier_si_present(entree.path()).value_or("");
        lu.valide = !fs::exists(cas / "error");
        lu.json_attendu = kelo::lire_fichier_si_present(cas / "in.json");
        suite.push_back(std::move(lu));
    }
    std::sort(suite.begin(), suite.end(), [](CasSuite const& a, CasSuite const& b) { return a.nom < b.nom; });
    return suite;
}

}

int main(int argc, char** argv)
{
    bool const rapide = argc > 1 && std::string_view(argv[1]) == "--rapide";
    if (argc != (rapide ? 3 : 2)) {
        fmt::print(stderr, "usage : bench_yaml [--rapide] DOSSIER_DE_LA_SUITE\n");
        return 2;
    }
    fs::path const dossier = argv[rapide ? 2 : 1];
    std::error_code erreur;
    if (!fs::is_directory(dossier, erreur)) {
        fmt::print("Suite YAML absente ({}) : rien à mesurer.\n", dossier.string());
        return 0;
    }
    std::vector<CasSuite> suite = lire_suite(dossier);
    if (rapide && suite.size() > 40)
        suite.resize(40);
    afficher_charge("au début");
    rusage soi {};
    getrusage(RUSAGE_SELF, &soi);
    fmt::print("{} entrées de la suite YAML ({}) ; la mémoire d'un enfant compte les {} Mio du banc qu'il hérite\n", suite.size(),
        dossier.string(), (soi.ru_maxrss + 1023) / 1024);

    // Each reader in turn, every input in a child; what each child gave is kept for the timing.
    struct Lecteur {
        std::string nom;
        std::function<Issue(CasSuite const&)> lire;
        std::vector<Issue> issues;
    };
    std::vector<Lecteur> lecteurs;
    auto accepte_si = [](bool lu) { return lu ? Issue::Accepte : Issue::Refuse; };
#ifdef KELO_BANC_YAML_CPP
    lecteurs.push_back({ "yaml-cpp", [&](CasSuite const& cas) { return accepte_si(lu_par_yaml_cpp(cas.yaml)); }, {} });
#else
    fmt::print("yaml-cpp : absent de cette construction, non mesuré\n");
#endif
#ifdef KELO_BANC_LIBFYAML
    lecteurs.push_back({ fmt::format("libfyaml {}", fy_library_version()), [&](CasSuite const& cas) { return accepte_si(documents_libfyaml(cas.yaml).has_value()); }, {} });
#else
    fmt::print("libfyaml : absent de cette construction, non mesuré\n");
#endif
    lecteurs.push_back({ fmt::format("libyaml {}", yaml_get_version_string()), [&](CasSuite const& cas) { return accepte_si(documents_libyaml(cas.yaml).has_value()); }, {} });
    for (auto& lecteur : lecteurs) {
        Bilan bilan;
        for (auto const& cas : suite) {
            lecteur.issues.push_back(dans_un_enfant([&] { return lecteur.lire(cas); }));
            compter(bilan, cas, lecteur.issues.back());
        }
        afficher(lecteur.nom, bilan, !rapide);
    }

    // The program reads one document: the inputs of none or of several are refused by rule
    // and counted apart.
    std::vector<std::optional<int>> documents;
    for (auto const& cas : suite)
        documents.push_back(documents_libyaml(cas.yaml));
    Bilan programme;
    Lecteur lecteur_programme { "lecteur du programme", [&](CasSuite const& cas) { return accepte_si(kelo::analyser_yaml(cas.yaml).has_value()); }, {} };
    int plusieurs_documents = 0, plusieurs_acceptes = 0, valeurs_comparees = 0, valeurs_fausses = 0;
    std::vector<std::string> valeurs_fausses_noms;
    for (std::size_t i = 0; i < suite.size(); ++i) {
        CasSuite const& cas = suite[i];
        Issue issue = dans_un_enfant([&] { return lu_par_le_programme(cas); });
        lecteur_programme.issues.push_back(issue);
        if (cas.valide && documents[i] && *documents[i] != 1) {
            ++plusieurs_documents;
            plusieurs_acceptes += issue == Issue::Accepte || issue == Issue::AccepteValeurFausse;
            continue;
        }
        compter(programme, cas, issue);
        if (cas.valide && cas.json_attendu && (issue == Issue::Accepte || issue == Issue::AccepteValeurFausse)) {
            ++valeurs_comparees;
            if (issue == Issue::AccepteValeurFausse) {
                ++valeurs_fausses;
                valeurs_fausses_noms.push_back(cas.nom);
            }
        }
    }
    afficher("lecteur du programme (libyaml, un document)", programme, !rapide);
    fmt::print("  valides de zéro ou plusieurs documents : {}, dont {} acceptés (attendu : 0)\n", plusieurs_documents, plusieurs_acceptes);
    fmt::print("  valeurs comparées au JSON de la suite : {}, différentes : {}\n", valeurs_comparees, valeurs_fausses);
    if (!rapide && !valeurs_fausses_noms.empty()) {
        std::string noms;
        for (auto const& nom : valeurs_fausses_noms)
            noms += " " + nom;
        fmt::print("  valeurs différentes :{}\n", noms);
    }
    lecteurs.push_back(std::move(lecteur_programme));

    // The time of one reading of the whole suite, the inputs that every reader finished only,
    // the readers interleaved pass after pass.
    std::vector<CasSuite const*> sures;
    for (std::size_t i = 0; i < suite.size(); ++i)
        if (std::all_of(lecteurs.begin(), lecteurs.end(), [&](Lecteur const& l) { return l.issues[i] != Issue::Bloque && l.issues[i] != Issue::Plante; }))
            sures.push_back(&suite[i]);
    int const passes = rapide ? 1 : 7;
    int const tours = rapide ? 1 : 20;
    std::vector<std::vector<double>> durees(lecteurs.size());
    for (int passe = 0; passe < passes; ++passe)
        for (std::size_t l = 0; l < lecteurs.size(); ++l)
            if (auto duree = duree_dans_un_enfant([&] {
                    for (int tour = 0; tour < tours; ++tour)
                        for (auto const* cas : sures)
                            lecteurs[l].lire(*cas);
                }))
                durees[l].push_back(*duree / tours);
    fmt::print("temps d'une lecture des {} entrées que tous finissent, en µs, médiane (min – max) :\n", sures.size());
    for (std::size_t l = 0; l < lecteurs.size(); ++l)
        fmt::print("  {} : {}\n", lecteurs[l].nom, plage(durees[l]));

    // A large configuration read by the program: its blank lines made of spaces, of a tab
    // between the settings, or of a tab inside literal blocks, interleaved.
    struct Grande {
        std::string nom;
        std::string yaml;
        std::vector<double> ms;
    };
    std::vector<Grande> grandes = {
        { "lignes blanches d'espaces", grande_configuration("  ", 54, false), {} },
        { "40 lignes blanches d'une tabulation", grande_configuration("\t", 54, false), {} },
        { "432 lignes blanches d'une tabulation", grande_configuration("\t", 5, false), {} },
        { "40 lignes d'une tabulation dans des blocs littéraux", grande_configuration("    \t", 54, true), {} },
    };
    for (int passe = 0; passe < (rapide ? 1 : 15); ++passe)
        for (auto& grande : grandes) {
            auto debut = std::chrono::steady_clock::now();
            bool lu = kelo::analyser_yaml(grande.yaml).has_value();
            double ms = microsecondes_depuis(debut) / 1000;
            if (lu)
                grande.ms.push_back(ms);
        }
    fmt::print("configuration de {} Ko lue par le programme, en ms, médiane (min – max) :\n", grandes[0].yaml.size() / 1024);
    for (auto const& grande : grandes)
        fmt::print("  {} ({} octets) : {}\n", grande.nom, grande.yaml.size(), plage(grande.ms));

    // Texts of the largest size read, in shapes that make parsers hold much or work long: the
    // time and the largest memory of a child reading each.
    std::size_t const taille = rapide ? 4096 : kelo::taille_config_max;
    auto repete = [&](std::string_view motif, std::string_view fin = "") {
        std::string texte;
        while (texte.size() + motif.size() + fin.size() <= taille)
            texte += motif;
        return texte + std::string(fin);
    };
    struct Forme {
        std::string nom;
        std::string yaml;
    };
    Forme const formes[] = {
        { "liste en ligne ouverte", "a: [" + repete("x, ") },
        { "crochets ouverts", repete("[") },
        { "tables en ligne imbriquées", repete("{a: ") },
        { "tirets imbriqués", repete("- ") },
        { "une seule longue ligne", "a: " + repete("x") },
        { "longue clé", repete("x", ": 1\n") },
        { "lignes de tabulations", "a:\n  b: c\n" + repete("\t\n", "  d: e\n") },
        { "alias en cascade", [&] {
             std::string yaml = "a0: &a0 [x, x]\n";
             for (int i = 1; yaml.size() < taille - 64; ++i)
                 yaml += fmt::format("a{}: &a{} [*a{}, *a{}]\n", i, i, i - 1, i - 1);
             return yaml;
         }() },
        { "nombres hexadécimaux", repete("- 0x" + std::string(4000, 'f') + "\n") },
    };
    fmt::print("textes de {} octets lus par le programme dans un enfant :\n", taille);
    for (auto const& forme : formes) {
        memoire_max_kio = 0;
        auto duree = duree_dans_un_enfant([&] { kelo::analyser_yaml(forme.yaml); });
        bool lu = kelo::analyser_yaml(forme.yaml).has_value();
        fmt::print("  {} ({} octets) : {}, {}, mémoire au plus {} Mio\n", forme.nom, forme.yaml.size(), lu ? "lu" : "refusé",
            duree ? fmt::format("{:.1f} ms", *duree / 1000) : std::string("l'enfant n'a pas fini"), (memoire_max_kio + 1023) / 1024);
    }

    // What reading in a child process would add to each reading of a small configuration: a
    // fork of this process, and the launch of a program (the least a helper executable costs).
    std::string const petite = "model:\n  default: gpt-x\n  provider: openrouter\n  base_url: http://127.0.0.1:1234/v1\napprovals:\n  mode: smart\n";
    std::vector<double> sur_place, par_fork, par_lancement;
    for (int passe = 0; passe < (rapide ? 2 : 200); ++passe) {
        auto debut = std::chrono::steady_clock::now();
        bool lu = kelo::analyser_yaml(petite).has_value();
        sur_place.push_back(microsecondes_depuis(debut));
        debut = std::chrono::steady_clock::now();
        Issue issue = dans_un_enfant([&] { return accepte_si(kelo::analyser_yaml(petite).has_value()); });
        par_fork.push_back(microsecondes_depuis(debut));
        debut = std::chrono::steady_clock::now();
        pid_t enfant = 0;
        char const* arguments[] = { "/bin/true", nullptr };
        int statut = 0;
        if (posix_spawn(&enfant, "/bin/true", nullptr, nullptr, const_cast<char* const*>(arguments), environ) == 0)
            while (waitpid(enfant, &statut, 0) < 0 && errno == EINTR) {
            }
        par_lancement.push_back(microsecondes_depuis(debut));
        if (!lu || issue != Issue::Accepte)
            fmt::print("la petite configuration n'a pas été lue\n");
    }
    fmt::print("petite configuration ({} octets), en µs par lecture, médiane (min – max) :\n", petite.size());
    fmt::print("  dans le processus : {}\n  dans un enfant (fork, lecture, attente) : {}\n  lancement de /bin/true et attente : {}\n",
        plage(sur_place), plage(par_fork), plage(par_lancement));
    afficher_charge("à la fin");
    return 0;
}
