/*
 * Routes a call from the page to the matching row of a command table and sees that its outcome
 * reaches the Repondeur. gestionnaire_commandes finds the row and runs its executer at once or
 * through contexte.lancer. For rows built with ligne, that function checks each key with
 * erreur_doublon, decodes it with the decoder_valeur overload for the parameter's type, runs the
 * body and passes the result to repondre_resultat. executer_en_limite surrounds both ways of
 * running, so an exception becomes a failure answer.
 */
#include "commandes/dispatcheur.h"
#include "commun/incidents.h"
#include <atomic>
#include <cmath>
#include <fmt/format.h>

namespace kelo {

// The explanation is itself a full sentence, so a missing key "id" of command "lire" reads:
// invalid args `id` for command `lire`: command lire missing required key id.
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

// Scalars are shown with their value, strings in JSON quotes; arrays and objects are named by kind
// only, so their contents stay out of the message.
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
    // A non-negative number can still be held as signed, for instance when the JSON value was
    // built from a C++ int. A negative one falls through to the refusal.
    if (valeur.is_number_integer() && valeur.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(valeur.get<std::int64_t>());
    // A whole number written with a fraction or an exponent (2.0, 1e3) is still whole.
    if (valeur.is_number_float()) {
        double nombre = valeur.get<double>();
        // The bound is 2^64, which a double holds exactly; it is excluded because converting it to
        // 64 bits would be undefined. 2.5 fails the trunc test, and the finite test rejects
        // infinities and NaN.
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
    // Three texts give "a", "b" or "c". The first position is tested before the last, so a single
    // text gets no separator.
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

// Success carries no value to send, so it ends in abandonner; a failure still answers with its
// message.
void repondre_resultat(Repondeur const& repondeur, Resultat<SansReponse> resultat)
{
    if (!resultat) {
        repondeur.echouer(resultat.error().message());
        return;
    }
    repondeur.abandonner();
}

// The raw text of an escaped exception goes to the log and the report, never to the page.
void executer_en_limite(std::string_view nom, Repondeur const& repondeur, std::function<void()> const& travail)
{
    if (!executer_protege(fmt::format("commande {}", nom), travail))
        repondeur.echouer(phrase_erreur_interne);
}

// Asked only about the keys of the command's row, so a duplicate of a key that no parameter uses
// does not fail the call.
std::optional<std::string> erreur_doublon(std::string_view commande, std::string_view cle,
    std::span<DoublonArgument const> doublons)
{
    for (auto const& doublon : doublons)
        if (doublon.cle == cle)
            return texte_argument_invalide(commande, cle, doublon.explication);
    return std::nullopt;
}

bool gestionnaire_commandes(std::span<Commande const> table, ContexteCommandes const& contexte,
    std::string_view nom, json const& arguments, Repondeur const& repondeur, std::span<DoublonArgument const> doublons)
{
    Commande const* commande = nullptr;
    // The loop does not stop at a match: if two rows had the same name, the later one would be
    // used.
    for (auto const& ligne : table)
        if (ligne.nom == nom)
            commande = &ligne;
    if (!commande)
        return false;
    // Without a lancer, a Tache command also runs here, before the function returns.
    if (commande->execution == Execution::Immediate || !contexte.lancer) {
        executer_en_limite(nom, repondeur, [&] { commande->executer(contexte, *commande, arguments, doublons, repondeur); });
        return true;
    }
    // The task owns copies of everything it reads: the call outlives this function.
    auto travail = [contexte, commande, arguments, repondeur,
                       doublons = std::vector<DoublonArgument>(doublons.begin(), doublons.end())] {
        // Uses the row's name because the view nom is not captured and may be gone by now. The row
        // and the Etat are reached through pointers, so both must outlive the task.
        executer_en_limite(commande->nom, repondeur,
            [&] { commande->executer(contexte, *commande, arguments, doublons, repondeur); });
    };
    // This outer guard covers starting the task: if lancer throws, the call is still answered. The
    // guard inside travail covers the body, which may run after this one has returned.
    executer_en_limite(nom, repondeur, [&] { contexte.lancer(std::move(travail)); });
    return true;
}

}
