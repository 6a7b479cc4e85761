// YAML readers on the YAML test suite: for each reader, how many valid inputs it accepts and
// how many invalid ones it refuses. The readers: yaml-cpp and libfyaml (when the build found
// them), libyaml alone, and the program's own reader of config.yaml (libyaml, the core rules
// and the limits), whose values are also compared with the suite's JSON. Every input runs in a child
// process with a time and a memory limit, so that a reader that loops or grows without end
// counts as refusing and the run goes on. With --rapide: the first 40 inputs, nothing judged.
// Usage: bench_yaml [--rapide] SUITE_FOLDER; a missing folder is reported and not measured.
#include "agent/config.h"
#include "commun/fichier.h"
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <optional>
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
    while (waitpid(enfant, &statut, 0) < 0 && errno == EINTR) {
    }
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
    fmt::print("{} : valides acceptés {} / {}, invalides refusés {} / {}", lecteur, bilan.valides_acceptes, bilan.valides,
        bilan.invalides_refuses, bilan.invalides);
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
    fmt::print("{} entrées de la suite YAML ({})\n", suite.size(), dossier.string());

#ifdef KELO_BANC_YAML_CPP
    Bilan yaml_cpp;
    for (auto const& cas : suite)
        compter(yaml_cpp, cas, dans_un_enfant([&] { return lu_par_yaml_cpp(cas.yaml) ? Issue::Accepte : Issue::Refuse; }));
    afficher("yaml-cpp", yaml_cpp, !rapide);
#else
    fmt::print("yaml-cpp : absent de cette construction, non mesuré\n");
#endif

#ifdef KELO_BANC_LIBFYAML
    Bilan libfyaml;
    for (auto const& cas : suite)
        compter(libfyaml, cas, dans_un_enfant([&] { return documents_libfyaml(cas.yaml) ? Issue::Accepte : Issue::Refuse; }));
    afficher(fmt::format("libfyaml {}", fy_library_version()), libfyaml, !rapide);
#else
    fmt::print("libfyaml : absent de cette construction, non mesuré\n");
#endif

    Bilan libyaml;
    std::vector<std::optional<int>> documents;
    for (auto const& cas : suite) {
        documents.push_back(documents_libyaml(cas.yaml));
        compter(libyaml, cas, dans_un_enfant([&] { return documents_libyaml(cas.yaml) ? Issue::Accepte : Issue::Refuse; }));
    }
    afficher(fmt::format("libyaml {}", yaml_get_version_string()), libyaml, !rapide);

    // The program reads one document: the inputs of none or of several are refused by rule
    // and counted apart.
    Bilan programme;
    int plusieurs_documents = 0, plusieurs_acceptes = 0, valeurs_comparees = 0, valeurs_fausses = 0;
    std::vector<std::string> valeurs_fausses_noms;
    for (std::size_t i = 0; i < suite.size(); ++i) {
        CasSuite const& cas = suite[i];
        Issue issue = dans_un_enfant([&] { return lu_par_le_programme(cas); });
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
    afficher("lecteur du programme (un document)", programme, !rapide);
    fmt::print("  valides de zéro ou plusieurs documents : {}, dont {} acceptés (attendu : 0)\n", plusieurs_documents, plusieurs_acceptes);
    fmt::print("  valeurs comparées au JSON de la suite : {}, différentes : {}\n", valeurs_comparees, valeurs_fausses);
    if (!rapide && !valeurs_fausses_noms.empty()) {
        std::string noms;
        for (auto const& nom : valeurs_fausses_noms)
            noms += " " + nom;
        fmt::print("  valeurs différentes :{}\n", noms);
    }
    return 0;
}
