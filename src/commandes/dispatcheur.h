#pragma once
#include "commun/erreur.h"
#include "commun/json.h"
#include "commun/pont.h"
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelo {

struct Etat;

// Where a command runs: at once on the event-loop thread, or as a detached task of its own.
enum class Execution { Immediate, Tache };

// What the dispatcher lends to commands, and how it starts tasks.
struct ContexteCommandes {
    // The one application state; a command that takes it fails its call while it is absent.
    Etat* etat = nullptr;
    // Starts a task; lancer_tache in the program, a recorder or a plain call in tests.
    std::function<void(std::function<void()>)> lancer;
};

// One row of the command table.
struct Commande {
    static constexpr std::size_t cles_max = 8;
    std::string_view nom;
    Execution execution;
    // The page's argument keys, in the order of the body's parameters.
    std::array<std::string_view, cles_max> cles;
    // Decodes the arguments, runs the body and answers; called on the thread the row asks for.
    void (*executer)(ContexteCommandes const& contexte, Commande const& commande, json const& arguments,
        std::span<DoublonArgument const> doublons, Repondeur const& repondeur);
};

// The program's command table, one row per existing command.
std::span<Commande const> table_commandes();

// The shell's texts for its own failures (the unknown name's is the bridge's, in commun/pont.h).
std::string texte_cle_manquante(std::string_view commande, std::string_view cle);
std::string texte_argument_invalide(std::string_view commande, std::string_view cle, std::string_view explication);

// Handles one call: false, leaving `repondeur` untouched, for a name outside `table` (exact
// bytes). Otherwise the call is answered exactly once: before returning for an immediate
// command, later from its task for the others. An argument listed in `doublons` is refused
// with its argument error when its turn comes. Called on the event-loop thread.
bool gestionnaire_commandes(std::span<Commande const> table, ContexteCommandes const& contexte,
    std::string_view nom, json const& arguments, Repondeur const& repondeur,
    std::span<DoublonArgument const> doublons = {});

// Argument decoding by parameter type. A decoder receives a present value (null included)
// and explains a refusal in one sentence.
Resultat<std::string> decoder_valeur(json const& valeur, Type<std::string>);
Resultat<bool> decoder_valeur(json const& valeur, Type<bool>);
Resultat<std::uint64_t> decoder_valeur(json const& valeur, Type<std::uint64_t>);
Resultat<float> decoder_valeur(json const& valeur, Type<float>);
// Any JSON value, null included.
Resultat<json> decoder_valeur(json const& valeur, Type<json>);

// An enumeration argument: one of the texts that its `valeurs_enumeration` lists.
std::string explication_enumeration(json const& valeur, std::span<std::string_view const> textes);

template<typename E>
    requires std::is_enum_v<E>
Resultat<E> decoder_valeur(json const& valeur, Type<E>)
{
    auto const& valeurs = valeurs_enumeration(Type<E> {});
    std::vector<std::string_view> textes;
    for (auto const& [texte, v] : valeurs) {
        if (valeur.is_string() && valeur.get_ref<std::string const&>() == texte)
            return v;
        textes.push_back(texte);
    }
    return echec(explication_enumeration(valeur, textes));
}

template<typename T>
struct ArgumentOptionnel : std::false_type { };
template<typename T>
struct ArgumentOptionnel<std::optional<T>> : std::true_type { };

// Decodes the argument `cle` as a parameter of type T: absent or null is "not given" for an
// optional, absent is the missing-key error otherwise.
template<typename T>
Resultat<T> decoder_argument(std::string_view commande, json const& arguments, std::string_view cle)
{
    auto it = arguments.find(cle);
    bool present = it != arguments.end();
    if constexpr (ArgumentOptionnel<T>::value) {
        if (!present || it->is_null())
            return T {};
        auto valeur = decoder_valeur(*it, Type<typename T::value_type> {});
        if (!valeur)
            return echec(texte_argument_invalide(commande, cle, valeur.error().message()));
        return T { std::move(*valeur) };
    } else {
        if (!present)
            return echec(texte_cle_manquante(commande, cle));
        auto valeur = decoder_valeur(*it, Type<T> {});
        if (!valeur)
            return echec(texte_argument_invalide(commande, cle, valeur.error().message()));
        return valeur;
    }
}

// Sends a body's outcome; an error answers its outermost sentence only.
void repondre_resultat(Repondeur const& repondeur, Resultat<json> resultat);
void repondre_resultat(Repondeur const& repondeur, Resultat<Octets> resultat);
void repondre_resultat(Repondeur const& repondeur, Resultat<SansReponse> resultat);

// The one boundary around a body: whatever escapes it still answers the call.
void executer_en_limite(std::string_view nom, Repondeur const& repondeur, std::function<void()> const& travail);

template<typename F>
struct SignatureCorps;
template<typename R, typename... A>
struct SignatureCorps<Resultat<R> (*)(Etat&, A...)> {
    static constexpr bool prend_etat = true;
    using Arguments = std::tuple<std::remove_cvref_t<A>...>;
};
template<typename R, typename... A>
struct SignatureCorps<Resultat<R> (*)(A...)> {
    static constexpr bool prend_etat = false;
    using Arguments = std::tuple<std::remove_cvref_t<A>...>;
};

std::string texte_etat_absent(std::string_view commande);

// The argument error of `cle` when it holds a key given twice, else nothing.
std::optional<std::string> erreur_doublon(std::string_view commande, std::string_view cle,
    std::span<DoublonArgument const> doublons);

// Decodes the arguments in the order of the row's keys, then runs `corps` and answers.
template<auto corps>
void executer_corps(ContexteCommandes const& contexte, Commande const& commande, json const& arguments,
    std::span<DoublonArgument const> doublons, Repondeur const& repondeur)
{
    using Signature = SignatureCorps<decltype(corps)>;
    using Arguments = typename Signature::Arguments;
    constexpr std::size_t nombre = std::tuple_size_v<Arguments>;
    if constexpr (Signature::prend_etat) {
        if (!contexte.etat) {
            repondeur.echouer(texte_etat_absent(commande.nom));
            return;
        }
    }
    Arguments valeurs;
    std::optional<Erreur> erreur;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        // Stops at the first argument that fails, as `&&` short-circuits.
        (void)(([&] {
            if (auto doublon = erreur_doublon(commande.nom, commande.cles[I], doublons)) {
                erreur = Erreur(std::move(*doublon));
                return false;
            }
            auto valeur = decoder_argument<std::tuple_element_t<I, Arguments>>(commande.nom, arguments, commande.cles[I]);
            if (!valeur) {
                erreur = std::move(valeur).error();
                return false;
            }
            std::get<I>(valeurs) = std::move(*valeur);
            return true;
        }())
            && ...);
    }(std::make_index_sequence<nombre> {});
    if (erreur) {
        repondeur.echouer(erreur->message());
        return;
    }
    if constexpr (Signature::prend_etat)
        repondre_resultat(repondeur, std::apply([&](auto&... a) { return corps(*contexte.etat, a...); }, valeurs));
    else
        repondre_resultat(repondeur, std::apply([&](auto&... a) { return corps(a...); }, valeurs));
}

// A row of the table: `ligne<&corps>("nom", Execution::Tache, "cle1", "cle2")`. The body's
// parameter types decide how each key is decoded.
template<auto corps, typename... Cles>
constexpr Commande ligne(std::string_view nom, Execution execution, Cles... cles)
{
    static_assert(std::tuple_size_v<typename SignatureCorps<decltype(corps)>::Arguments> == sizeof...(Cles),
        "one key per argument of the body");
    static_assert(sizeof...(Cles) <= Commande::cles_max);
    return Commande { nom, execution, { std::string_view(cles)... }, &executer_corps<corps> };
}

}
