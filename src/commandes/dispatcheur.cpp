#include "commandes/dispatcheur.h"
#include "page/base64.h"
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fmt/format.h>

namespace kelo {

struct Repondeur::Interne {
    Envoi envoi;
    std::atomic<bool> repondu = false;
    std::atomic<bool> abandonne = false;

    ~Interne()
    {
        if (!repondu.load() && !abandonne.load() && envoi)
            envoi(enveloppe_erreur("the command ended without an answer"));
    }
};

std::string enveloppe_valeur(json const& valeur)
{
    json enveloppe = json::object();
    enveloppe["ok"] = true;
    enveloppe["valeur"] = valeur;
    return json_compact(enveloppe);
}

std::string enveloppe_octets(std::string_view octets)
{
    json enveloppe = json::object();
    enveloppe["ok"] = true;
    enveloppe["octets"] = encoder_base64(octets);
    return json_compact(enveloppe);
}

std::string enveloppe_erreur(std::string_view phrase)
{
    json enveloppe = json::object();
    enveloppe["ok"] = false;
    enveloppe["erreur"] = std::string(phrase);
    return json_compact(enveloppe);
}

Repondeur::Repondeur(Envoi envoi)
    : m_interne(std::make_shared<Interne>())
{
    m_interne->envoi = std::move(envoi);
}

bool Repondeur::envoyer(std::string const& enveloppe) const
{
    if (m_interne->repondu.exchange(true))
        return false;
    if (m_interne->envoi)
        m_interne->envoi(enveloppe);
    return true;
}

bool Repondeur::reussir(json const& valeur) const { return envoyer(enveloppe_valeur(valeur)); }
bool Repondeur::reussir_octets(std::string_view octets) const { return envoyer(enveloppe_octets(octets)); }
bool Repondeur::echouer(std::string_view phrase) const { return envoyer(enveloppe_erreur(phrase)); }
void Repondeur::abandonner() const { m_interne->abandonne = true; }
bool Repondeur::repondu() const { return m_interne->repondu.load(); }

std::string texte_commande_inconnue(std::string_view nom) { return fmt::format("Command {} not found", nom); }

std::string texte_cle_manquante(std::string_view commande, std::string_view cle)
{
    return texte_argument_invalide(commande, cle, fmt::format("command {} missing required key {}", commande, cle));
}

std::string texte_argument_invalide(std::string_view commande, std::string_view cle, std::string_view explication)
{
    return fmt::format("invalid args `{}` for command `{}`: {}", cle, commande, explication);
}

std::string texte_etat_absent(std::string_view commande)
{
    return fmt::format("command {} needs the application state, which is not registered", commande);
}

namespace {

std::string description(json const& valeur)
{
    switch (valeur.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return fmt::format("the boolean {}", valeur.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
        return "the number " + json_compact(valeur);
    case json::value_t::string:
        return "the string " + json_compact(valeur);
    case json::value_t::array:
        return "an array";
    default:
        return "an object";
    }
}

}

Resultat<std::string> decoder_valeur(json const& valeur, Type<std::string>)
{
    if (!valeur.is_string())
        return echec(fmt::format("expected a string, found {}", description(valeur)));
    return valeur.get<std::string>();
}

Resultat<bool> decoder_valeur(json const& valeur, Type<bool>)
{
    if (!valeur.is_boolean())
        return echec(fmt::format("expected a boolean, found {}", description(valeur)));
    return valeur.get<bool>();
}

Resultat<std::uint64_t> decoder_valeur(json const& valeur, Type<std::uint64_t>)
{
    if (valeur.is_number_unsigned())
        return valeur.get<std::uint64_t>();
    if (valeur.is_number_integer() && valeur.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(valeur.get<std::int64_t>());
    // A whole number written with a fraction or an exponent (2.0, 1e3) is still whole.
    if (valeur.is_number_float()) {
        double nombre = valeur.get<double>();
        if (std::isfinite(nombre) && nombre >= 0 && nombre < 18446744073709551616.0 && std::trunc(nombre) == nombre)
            return static_cast<std::uint64_t>(nombre);
    }
    return echec(fmt::format("expected a non-negative whole number of at most 64 bits, found {}", description(valeur)));
}

Resultat<float> decoder_valeur(json const& valeur, Type<float>)
{
    if (!valeur.is_number())
        return echec(fmt::format("expected a number, found {}", description(valeur)));
    return static_cast<float>(valeur.get<double>());
}

Resultat<json> decoder_valeur(json const& valeur, Type<json>) { return valeur; }

std::string explication_enumeration(json const& valeur, std::span<std::string_view const> textes)
{
    std::string liste;
    for (std::size_t i = 0; i < textes.size(); ++i)
        liste += fmt::format("{}\"{}\"", i == 0 ? "" : i + 1 == textes.size() ? " or " : ", ", textes[i]);
    return fmt::format("expected {}, found {}", liste, description(valeur));
}

void repondre_resultat(Repondeur const& repondeur, Resultat<json> resultat)
{
    if (!resultat) {
        repondeur.echouer(resultat.error().message());
        return;
    }
    repondeur.reussir(*resultat);
}

void repondre_resultat(Repondeur const& repondeur, Resultat<Octets> resultat)
{
    if (!resultat) {
        repondeur.echouer(resultat.error().message());
        return;
    }
    repondeur.reussir_octets(resultat->donnees);
}

void repondre_resultat(Repondeur const& repondeur, Resultat<SansReponse> resultat)
{
    if (!resultat) {
        repondeur.echouer(resultat.error().message());
        return;
    }
    repondeur.abandonner();
}

void executer_en_limite(std::string_view nom, Repondeur const& repondeur, std::function<void()> const& travail)
{
    std::string texte;
    try {
        travail();
        return;
    } catch (std::exception const& erreur) {
        texte = erreur.what();
    } catch (...) {
        texte = "unknown error";
    }
    std::fprintf(stderr, "kelo-desktop: command %.*s failed: %s\n", int(nom.size()), nom.data(), texte.c_str());
    repondeur.echouer(texte);
}

bool gestionnaire_commandes(std::span<Commande const> table, ContexteCommandes const& contexte,
    std::string_view nom, json const& arguments, Repondeur const& repondeur)
{
    Commande const* commande = nullptr;
    for (auto const& ligne : table)
        if (ligne.nom == nom)
            commande = &ligne;
    if (!commande)
        return false;
    if (commande->execution == Execution::Immediate || !contexte.lancer) {
        executer_en_limite(nom, repondeur, [&] { commande->executer(contexte, *commande, arguments, repondeur); });
        return true;
    }
    // The task owns copies of everything it reads: the call outlives this function.
    auto travail = [contexte, commande, arguments, repondeur] {
        executer_en_limite(commande->nom, repondeur, [&] { commande->executer(contexte, *commande, arguments, repondeur); });
    };
    executer_en_limite(nom, repondeur, [&] { contexte.lancer(std::move(travail)); });
    return true;
}

Resultat<MessagePage> lire_message(std::string_view texte)
{
    auto valeur = analyser_json_strict(texte);
    if (!valeur)
        return echec(fmt::format("invalid message: {}", valeur.error().message()));
    if (!valeur->is_object())
        return echec("invalid message: expected an object");
    auto cmd = valeur->find("cmd");
    if (cmd == valeur->end() || !cmd->is_string())
        return echec("invalid message: `cmd` must be a string");
    MessagePage message { .cmd = cmd->get<std::string>() };
    auto args = valeur->find("args");
    if (args != valeur->end() && !args->is_null()) {
        if (!args->is_object())
            return echec("invalid message: `args` must be an object");
        message.args = *args;
    }
    return message;
}

}
