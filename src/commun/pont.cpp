/*
 * Reads the page's JSON messages into a command name, arguments and an id, and wraps each outcome
 * in a JSON envelope that goes out at most once. `lire_message` tries the strict reader first; on
 * refusal, a second, lenient pass excuses only keys repeated inside arguments and lists them
 * beside the value. On the way back, a `Repondeur` keeps its state behind a shared pointer, and an
 * atomic flag there decides which answer wins.
 */
#include "commun/pont.h"
#include "commun/base64.h"
#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <optional>
#include <set>

namespace kelo {

struct Repondeur::Interne {
    Envoi envoi;
    std::atomic<bool> repondu = false;
    std::atomic<bool> abandonne = false;

    // Runs when the last owner of the shared state goes. A command that dropped its responder
    // without answering or calling `abandonner` still yields one error envelope.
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
    // Raw bytes may be invalid UTF-8, which `json_compact` would replace with U+FFFD; base64
    // carries them unchanged.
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
    // `exchange` sets the flag and returns its old value in one step, so when two threads answer
    // together only one sees false and sends. The other's envelope is dropped and its call returns
    // false.
    if (m_interne->repondu.exchange(true))
        return false;
    if (m_interne->envoi)
        m_interne->envoi(enveloppe);
    return true;
}

bool Repondeur::reussir(json const& valeur) const { return envoyer(enveloppe_valeur(valeur)); }
bool Repondeur::reussir_octets(std::string_view octets) const { return envoyer(enveloppe_octets(octets)); }
bool Repondeur::echouer(std::string_view phrase) const { return envoyer(enveloppe_erreur(phrase)); }
// Only silences the destructor's error: `envoyer` does not read this flag, so an explicit answer
// still goes out afterwards.
void Repondeur::abandonner() const { m_interne->abandonne = true; }
bool Repondeur::repondu() const { return m_interne->repondu.load(); }

std::string texte_commande_inconnue(std::string_view nom) { return fmt::format("Command {} not found", nom); }

namespace {

// Follows the keys of the message as it is parsed: a key given twice at its top, and the
// first key given twice inside each argument of "args".
struct SuiviDoublons {
    std::vector<std::set<std::string>> objets; // one per open container; arrays hold none
    // Grows and shrinks in step with `objets`, so the same index describes the same container.
    std::vector<bool> sont_objets;
    std::string cle_message;
    std::string argument;
    bool doublon_message = false;
    std::size_t profondeur_max = 0;
    std::vector<DoublonArgument> doublons;

    bool operator()(int, json::parse_event_t evenement, json& valeur)
    {
        using E = json::parse_event_t;
        switch (evenement) {
        case E::object_start:
        case E::array_start:
            objets.emplace_back();
            sont_objets.push_back(evenement == E::object_start);
            profondeur_max = std::max(profondeur_max, objets.size());
            break;
        case E::object_end:
        case E::array_end:
            if (!objets.empty()) {
                objets.pop_back();
                sont_objets.pop_back();
            }
            break;
        case E::key:
            if (!objets.empty())
                noter(valeur.get<std::string>());
            break;
        default:
            break;
        }
        return true;
    }

    // Needs an open container. In {"cmd":"x","args":{"a":{"k":1,"k":2}}}, "args" is read at depth
    // 1 and "a" at depth 2, then the second "k" at depth 3 records argument "a" with "duplicate
    // field `k`".
    void noter(std::string cle)
    {
        bool nouvelle = objets.back().insert(cle).second;
        if (objets.size() == 1) {
            cle_message = std::move(cle);
            doublon_message = doublon_message || !nouvelle;
            return;
        }
        // Past depth 1, index 1 exists and is the container holding the argument names. When
        // "args" is an array there are no such names, so nothing is recorded and the strict
        // refusal stands.
        if (cle_message != "args" || !sont_objets[1])
            return;
        // Deeper keys leave this name alone, so a repeat at any depth is charged to the argument
        // around it. A repeat of the argument's own name is charged to that name.
        if (objets.size() == 2)
            argument = cle;
        if (nouvelle)
            return;
        // One entry per argument: the first repeat met gives the wording.
        for (auto const& doublon : doublons)
            if (doublon.cle == argument)
                return;
        doublons.push_back({ argument, fmt::format("duplicate field `{}`", cle) });
    }
};

bool id_valide(std::string_view id)
{
    constexpr std::size_t longueur_max = 64;
    auto permis = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' || c == ':' || c == '-';
    };
    // Accepts 1 to 64 bytes of ASCII: "a.b-1" passes, while an empty text, a space or an accented
    // letter fails.
    return !id.empty() && id.size() <= longueur_max && std::all_of(id.begin(), id.end(), permis);
}

// The page's messages are a few levels deep; a duplicate-bearing one past this is refused.
constexpr std::size_t profondeur_doublons_max = 64;

// A text that the strict reader refused only for keys given twice inside arguments: its value
// and those arguments. Anything else keeps the strict reader's refusal.
std::optional<std::pair<json, std::vector<DoublonArgument>>> lire_avec_doublons(std::string_view texte)
{
    // Checked on the raw text because the lenient parser skips a byte-order mark, and the value
    // written back below would no longer show it.
    std::size_t debut = texte.find_first_not_of(" \t\r\n");
    if (debut != std::string_view::npos && texte.substr(debut).starts_with("\xEF\xBB\xBF"))
        return std::nullopt;
    SuiviDoublons suivi;
    // `std::ref` lets the parser's callback write into this `suivi`; a copy would keep the
    // findings to itself.
    auto lu = analyser_json_suivi(texte, std::ref(suivi));
    if (!lu || suivi.doublon_message || suivi.doublons.empty() || suivi.profondeur_max > profondeur_doublons_max)
        return std::nullopt;
    json valeur = std::move(*lu);
    // Every other rule of the strict reader still holds for what was read.
    if (!analyser_json_strict(json_compact(valeur)))
        return std::nullopt;
    return std::pair { std::move(valeur), std::move(suivi.doublons) };
}

}

Resultat<MessagePage> lire_message(std::string_view texte)
{
    std::vector<DoublonArgument> doublons;
    auto valeur = analyser_json_strict(texte);
    if (!valeur) {
        // A key given twice inside an argument is that argument's error, answered by its
        // command in its turn; the message itself stands.
        auto lu = lire_avec_doublons(texte);
        // The refusal reported is the strict reader's, whatever stopped the second pass.
        if (!lu)
            return echec(fmt::format("invalid message: {}", valeur.error().message()));
        valeur = std::move(lu->first);
        doublons = std::move(lu->second);
    }
    if (!valeur->is_object())
        return echec("invalid message: expected an object");
    auto cmd = valeur->find("cmd");
    if (cmd == valeur->end() || !cmd->is_string())
        return echec("invalid message: `cmd` must be a string");
    MessagePage message { .cmd = cmd->get<std::string>(), .doublons = std::move(doublons) };
    auto args = valeur->find("args");
    // An absent or null `args` leaves the field as `MessagePage` initialises it; `id` is treated
    // the same way below.
    if (args != valeur->end() && !args->is_null()) {
        if (!args->is_object())
            return echec("invalid message: `args` must be an object");
        message.args = *args;
    }
    auto id = valeur->find("id");
    if (id != valeur->end() && !id->is_null()) {
        if (!id->is_string() || !id_valide(id->get_ref<std::string const&>()))
            return echec("invalid message: `id` must be a short text");
        message.id = id->get<std::string>();
    }
    return message;
}

}
