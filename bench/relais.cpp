// The run event relay against the stand-in agent's gateway: events written by the stand-in,
// read from its event stream, relayed to an event receiver standing in for the page's
// listener. Two runs: one as fast as the stand-in writes (throughput, none lost, in order),
// one paced (latency from the stand-in's write to the receiver, median and 99th percentile).
// Prints the figures; fails below 2000 events/s, with a lost or reordered event, or above
// 2 ms of latency. Arguments: the stand-in agent's folder, then --rapide for a few hundred
// events where only a lost or reordered event fails.
#include "api/execution.h"
#include "commun/http.h"
#include "commun/json.h"
#include "etat/evenements.h"
#include "plateforme/processus.h"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace kelo;

namespace {

constexpr char const* cle = "0123456789abcdef0123456789abcdef";

struct Recu {
    double quand; // Unix seconds, the clock the stand-in's time.time() reads
    std::string charge;
};

std::mutex mutex_recus;
std::vector<Recu> recus;

double maintenant()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void ecrire(fs::path const& chemin, std::string const& contenu) { std::ofstream(chemin) << contenu; }

std::uint16_t port_libre()
{
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in adresse {};
    adresse.sin_family = AF_INET;
    adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t longueur = sizeof adresse;
    ::bind(s, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&adresse), &longueur);
    ::close(s);
    return ntohs(adresse.sin_port);
}

struct Mesure {
    std::size_t attendus = 0;
    std::size_t recus = 0;
    bool dans_l_ordre = true;
    double duree = 0; // first event to terminal, seconds
    std::vector<double> latences_ms;
};

Mesure mesurer(ConnexionApi const& connexion, fs::path const& home, int nombre, std::optional<int> cadence)
{
    json evenements = json::array();
    for (int i = 0; i < nombre; ++i)
        evenements.push_back({ { "event", "message.delta" }, { "delta", std::to_string(i) } });
    json executions = { { "evenements", evenements }, { "terminal", { { "event", "run.completed" } } }, { "horodatage", true } };
    if (cadence)
        executions["cadence"] = *cadence;
    ecrire(home / "factice-scenario.json", json { { "executions", executions } }.dump());

    {
        std::lock_guard verrou(mutex_recus);
        recus.clear();
        recus.reserve(static_cast<std::size_t>(nombre) + 1);
    }
    auto lancee = lancer_tache_agent(connexion, std::nullopt, "Mesure");
    if (!lancee) {
        fmt::print(stderr, "envoi refusé : {}\n", lancee.error().message());
        std::exit(2);
    }
    // The relay is a detached task; the run ends with its terminal event.
    auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        {
            std::lock_guard verrou(mutex_recus);
            if (!recus.empty() && recus.back().charge.find("\"run.completed\"") != std::string::npos)
                break;
        }
        if (std::chrono::steady_clock::now() > limite) {
            fmt::print(stderr, "pas de fin de tâche en 120 s\n");
            std::exit(2);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    Mesure mesure;
    mesure.attendus = static_cast<std::size_t>(nombre);
    std::lock_guard verrou(mutex_recus);
    int suivant = 0;
    for (auto const& recu : recus) {
        json valeur = json::parse(recu.charge);
        if (valeur["event"] != "message.delta")
            continue;
        ++mesure.recus;
        if (valeur["delta"] != std::to_string(suivant++))
            mesure.dans_l_ordre = false;
        mesure.latences_ms.push_back((recu.quand - valeur["t_envoi"].get<double>()) * 1000.0);
    }
    mesure.duree = recus.back().quand - recus.front().quand;
    std::sort(mesure.latences_ms.begin(), mesure.latences_ms.end());
    return mesure;
}

double centile(std::vector<double> const& triees, double p)
{
    if (triees.empty())
        return 0;
    auto rang = static_cast<std::size_t>(p * static_cast<double>(triees.size() - 1) + 0.5);
    return triees[std::min(rang, triees.size() - 1)];
}

}

int main(int argc, char** argv)
{
    fs::path sources = argc > 1 ? fs::path(argv[1]) : fs::path("tests/agent_factice");
    bool const rapide = argc > 2 && std::string_view(argv[2]) == "--rapide";
    char modele[] = "/tmp/kelo-bench-relais-XXXXXX";
    if (!::mkdtemp(modele))
        return 2;
    fs::path home(modele);
    // The whole stand-in: its command line imports the modules beside it.
    std::error_code erreur;
    fs::copy(sources, home, fs::copy_options::recursive | fs::copy_options::overwrite_existing, erreur);
    if (erreur) {
        fmt::print(stderr, "copie du stand-in : {}\n", erreur.message());
        return 2;
    }
    std::uint16_t port = port_libre();
    ecrire(home / ".env",
        fmt::format("API_SERVER_ENABLED=true\nAPI_SERVER_HOST=127.0.0.1\nAPI_SERVER_KEY={}\nAPI_SERVER_PORT={}\n", cle, port));

    plateforme::OptionsLancement options;
    options.programme = "/usr/bin/python3";
    options.arguments = { (home / "kelo.py").string(), "gateway", "run" };
    options.environnement = { "KELO_HOME=" + home.string(), "PATH=/usr/bin:/bin" };
    auto passerelle = plateforme::Processus::lancer(options);
    if (!passerelle) {
        fmt::print(stderr, "stand-in : {}\n", passerelle.error().message());
        return 2;
    }
    ConnexionApi connexion { fmt::format("http://127.0.0.1:{}", port), cle, std::nullopt, false };
    bool prete = false;
    for (int i = 0; i < 200 && !prete; ++i) {
        auto sante = envoyer_http({ .url = connexion.base_url + "/health" }, { .connexion = std::chrono::milliseconds(200) });
        prete = sante && sante->statut == 200;
        if (!prete)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!prete) {
        fmt::print(stderr, "le stand-in ne répond pas\n");
        return 2;
    }

    definir_recepteur_evenements([](std::string const& nom, std::string const& charge) {
        double quand = maintenant();
        if (nom != "kelo://evenement")
            return;
        std::lock_guard verrou(mutex_recus);
        recus.push_back({ quand, charge });
    });

    Mesure debit = mesurer(connexion, home, rapide ? 500 : 20000, std::nullopt);
    Mesure latence = mesurer(connexion, home, rapide ? 200 : 4000, 1000);
    definir_recepteur_evenements({});
    (void)passerelle->tuer(std::chrono::seconds(5));
    fs::remove_all(home);

    double evenements_par_seconde = debit.duree > 0 ? static_cast<double>(debit.recus) / debit.duree : 0;
    double mediane = centile(latence.latences_ms, 0.5);
    double p99 = centile(latence.latences_ms, 0.99);
    fmt::print("débit : {} événements en {:.3f} s, {:.0f} événements/s, {} perdus, ordre {}\n", debit.recus, debit.duree,
        evenements_par_seconde, debit.attendus - debit.recus, debit.dans_l_ordre ? "gardé" : "ROMPU");
    fmt::print("latence (écriture du stand-in → récepteur, {} événements à 1000/s) : médiane {:.3f} ms, p99 {:.3f} ms, "
               "max {:.3f} ms, {} perdus\n",
        latence.recus, mediane, p99, latence.latences_ms.empty() ? 0.0 : latence.latences_ms.back(),
        latence.attendus - latence.recus);
    bool complet = debit.recus == debit.attendus && debit.dans_l_ordre && latence.recus == latence.attendus
        && latence.dans_l_ordre;
    if (rapide) {
        fmt::print("{}\n", complet ? "mode rapide : tout reçu, dans l’ordre" : "MODE RAPIDE : ÉVÉNEMENTS PERDUS OU DÉSORDONNÉS");
        return complet ? 0 : 1;
    }
    bool reussi = complet && evenements_par_seconde >= 2000 && mediane <= 2.0 && p99 <= 2.0;
    fmt::print("{}\n", reussi ? "objectifs tenus" : "OBJECTIFS NON TENUS");
    return reussi ? 0 : 1;
}
