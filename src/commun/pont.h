#pragma once
#include "commun/erreur.h"
#include "commun/json.h"
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What crosses the bridge between the page and the shell: the page's message, the envelopes of
// the answers and the answering end of a call. The seam, the dispatcher and the subsystems whose
// commands answer bytes or read an enumeration argument share it.
namespace kelo {

// Raw bytes as a command's answer (speech); the page receives {"ok":true,"octets":"<base64>"}.
struct Octets {
    std::string donnees;
};

// The success of a body that never answers: the process ends in its place (a restart).
struct SansReponse { };

// The three envelopes the page reads, as compact JSON text.
std::string enveloppe_valeur(json const& valeur);
std::string enveloppe_octets(std::string_view octets);
std::string enveloppe_erreur(std::string_view phrase);

// The answering end of one call. Copies share one call: the first answer is sent, any later
// one is dropped. When the last copy goes without an answer (and without `abandonner`), the
// call still gets a failure, so no call is ever left pending by mistake. Any thread.
class Repondeur {
public:
    using Envoi = std::function<void(std::string const& enveloppe)>;

    explicit Repondeur(Envoi envoi);

    // Each returns false when the call had already been answered.
    bool reussir(json const& valeur) const;
    bool reussir_octets(std::string_view octets) const;
    bool echouer(std::string_view phrase) const;
    // The call will never be answered: the process ends instead.
    void abandonner() const;
    bool repondu() const;

private:
    struct Interne;
    bool envoyer(std::string const& enveloppe) const;
    std::shared_ptr<Interne> m_interne;
};

// The answer to a name that no command takes.
std::string texte_commande_inconnue(std::string_view nom);

// A key given twice inside one argument of the page's message: that argument's key and the
// explanation of its argument error.
struct DoublonArgument {
    std::string cle;
    std::string explication;
};

// A message of the page: the JSON text {"cmd": name, "args": {…}, "id": n}.
struct MessagePage {
    std::string cmd;
    json args = json::object();
    // The page's name for this call, which an answer given after the message carries back:
    // its page load's token and the call's number. Absent when the page gave none.
    std::optional<std::string> id;
    // The arguments that hold a key given twice, in the order they were met, one entry each.
    std::vector<DoublonArgument> doublons;
};

// Reads a message; "args" may be absent or null (no arguments) but must otherwise be an object;
// "id" may be absent or null but must otherwise be a text of 1 to 64 ASCII letters, digits and
// ". _ : -" (the page's token and number; nothing that needs escaping on its way back).
// A key given twice at the message's top, or anything the strict reader refuses, refuses the
// message; a key given twice inside an argument is only noted in `doublons`.
Resultat<MessagePage> lire_message(std::string_view texte);

// A parameter type, for the overloads that read an argument of that type.
template<typename T>
struct Type { };

// An enumeration decoded from one of its texts; `valeurs_enumeration(Type<E>)` lists them
// (the dispatcher's decoder reads them).
template<typename E>
struct ValeurEnumeration {
    std::string_view texte;
    E valeur;
};

}
