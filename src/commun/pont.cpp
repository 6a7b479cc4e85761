#include "commun/pont.h"
#include "commun/base64.h"
#include <atomic>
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
