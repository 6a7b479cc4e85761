/*
 * Runs the command dispatcher on a small table of test commands, then on the program's real table,
 * and compares the JSON envelopes that come back. A call goes from a name and a JSON object
 * through argument decoding to a body, and its result or failure returns through a responder that
 * accepts one answer. The test bodies count their runs in a shared counter, so a test can tell a
 * refused argument from a body that ran. Later tests cover the step before dispatch: reading the
 * page's raw message, its call id, and keys given twice.
 */
#include "commandes/dispatcheur.h"
#include "commun/incidents.h"
#include "commun/taches.h"
#include "etat/etat.h"
#include "outils/dossier_temporaire.h"
#include "outils/reponses.h"
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <vector>

using namespace kelo;
using kelo::tests::Reponses;

namespace essai {

// Gives the enumeration argument of the format command two accepted texts, "markdown" and "json".
// The match is exact: "Markdown" is refused.
enum class Format { Markdown, Json };

// The row order shows in the refusal text, which lists the choices as "markdown" or "json".
// Reordering or adding a row changes the messages the tests expect.
constexpr ValeurEnumeration<Format> formats[] = { { "markdown", Format::Markdown }, { "json", Format::Json } };
// Takes a Type<Format> tag so that overloads differ by enumeration. The tag's template argument
// lives in essai, so argument-dependent lookup can find this function from code in another
// namespace.
std::span<ValeurEnumeration<Format> const> valeurs_enumeration(Type<Format>) { return formats; }

struct Point {
    int x = 0;
    int y = 0;
};

}

namespace kelo {

// A record with its own rules: an object with two small integers.
Resultat<essai::Point> decoder_valeur(json const& valeur, Type<essai::Point>)
{
    // The order matters: the shape and both keys are checked before valeur["x"] is read, because
    // operator[] on a const JSON object requires the key to exist. A number written 1.0 is a float
    // to the library, so it is refused here.
    if (!valeur.is_object() || !valeur.contains("x") || !valeur.contains("y") || !valeur["x"].is_number_integer() || !valeur["y"].is_number_integer())
        return echec("expected a point {x, y}");
    return essai::Point { valeur["x"].get<int>(), valeur["y"].get<int>() };
}

}

namespace {

// Raised as the first act of each test body. Tests that check it set it back to 0 before the call,
// so 0 afterwards means that the arguments were refused before the body. Atomic because bodies can
// also run through lancer_tache.
std::atomic<int> corps_executes = 0;
// Address of the state that the last run of deux was given, so a test can check that it is the
// very object passed in the context and not another one.
Etat* etat_recu = nullptr;

// The comma operator counts the run first and then yields the value, which keeps these bodies to
// one expression.
Resultat<json> texte(std::string const& t) { return ++corps_executes, json(t); }
// A missing key and an explicit null both arrive as an empty optional and answer null, while an
// empty string stays a value and answers "".
Resultat<json> texte_optionnel(std::optional<std::string> const& t) { return ++corps_executes, t ? json(*t) : json(nullptr); }
Resultat<json> booleen(bool b) { return ++corps_executes, json(b); }
// Answers the text "absent" for an empty optional, so that no value cannot be confused with false.
Resultat<json> booleen_optionnel(std::optional<bool> b) { return ++corps_executes, b ? json(*b) : json("absent"); }
Resultat<json> entier(std::uint64_t n) { return ++corps_executes, json(n); }
// nombre_f32 keeps the short decimal form: 0.7 must come back as 0.7, where a plain widening of
// the float to double would print 0.699999988079071.
Resultat<json> flottant(float f) { return ++corps_executes, nombre_f32(f); }
Resultat<json> valeur(json const& v) { return ++corps_executes, v; }
// Answers "md" and "js" rather than the texts received, so the test proves that the argument
// became an enumerator and was not merely echoed.
Resultat<json> format(essai::Format f) { return ++corps_executes, json(f == essai::Format::Markdown ? "md" : "js"); }
Resultat<json> point(essai::Point p) { return ++corps_executes, json::array({ p.x, p.y }); }
// Mixes the state with two decoded arguments. The row names just "a" and "b"; the Etat& comes from
// the context, and without one the call is answered with an error.
Resultat<json> deux(Etat& etat, std::string const& a, std::uint64_t b)
{
    ++corps_executes;
    etat_recu = &etat;
    return json(a + std::to_string(b));
}
// Builds an error with a cause and an outer sentence on top, to check which of the two the page is
// shown.
Resultat<json> echoue(Etat&) { return ++corps_executes, echec(Erreur("ENOSPC (os error 28)").contexte("Le disque est plein.")); }
Resultat<json> lance()
{
    ++corps_executes;
    json nombre = 5;
    // at() with a text key on a JSON number throws, since a number has no members. It takes no
    // Etat&, so it can be called without a state.
    return nombre.at("cle"); // throws a JSON type error
}
// The explicit length 4 is needed because the first byte is zero: built from the literal alone,
// the string would be empty. The bytes encode to "AAH+/w==", which covers both "+" and "/" as well
// as padding.
Resultat<Octets> octets() { return ++corps_executes, Octets { std::string("\x00\x01\xfe\xff", 4) }; }
// Returns SansReponse, for which the dispatcher must send nothing at all, neither a success nor a
// failure.
Resultat<SansReponse> redemarre() { return ++corps_executes, SansReponse {}; }

using enum Execution;

// Each row binds a body to its name, its way of running and its argument keys. Keys follow the
// order of the body's parameters, leaving out Etat&, and that order also decides which bad
// argument is reported first.
constexpr Commande table_essai[] = {
    ligne<&texte>("texte", Immediate, "t"),
    ligne<&texte_optionnel>("texte_optionnel", Immediate, "t"),
    ligne<&booleen>("booleen", Immediate, "b"),
    ligne<&booleen_optionnel>("booleen_optionnel", Immediate, "b"),
    ligne<&entier>("entier", Immediate, "n"),
    ligne<&flottant>("flottant", Immediate, "f"),
    ligne<&valeur>("valeur", Immediate, "v"),
    ligne<&format>("format", Immediate, "format"),
    ligne<&point>("point", Immediate, "p"),
    ligne<&deux>("deux", Tache, "a", "b"),
    ligne<&echoue>("echoue", Tache),
    ligne<&lance>("lance", Tache),
    ligne<&octets>("octets", Tache),
    ligne<&redemarre>("redemarre", Immediate),
};

struct Appel {
    // Whether the dispatcher knew the name. It says nothing about success: a call with refused
    // arguments is handled too.
    bool traite;
    std::vector<std::string> reponses;
};

// One call, with tasks run where the test says: recorded, then run after the dispatcher returned.
Appel appeler(std::string_view nom, std::string_view arguments, Etat* etat = nullptr)
{
    std::vector<std::function<void()>> taches;
    // The tasks are kept in a local list captured by reference, which holds because they are run
    // and finished before this function returns.
    ContexteCommandes contexte { .etat = etat, .lancer = [&](std::function<void()> t) { taches.push_back(std::move(t)); } };
    Reponses reponses;
    Repondeur repondeur = reponses.repondeur();
    bool traite = gestionnaire_commandes(table_essai, contexte, nom, json::parse(arguments), repondeur);
    // Runs after the dispatcher has returned, so whatever a task needs from the call must have
    // been kept in the task itself.
    for (auto& tache : taches)
        tache();
    if (!traite)
        repondeur.abandonner(); // the shell would answer it; this test looks at the dispatcher alone
    return { traite, reponses.recues };
}

// Builds the expected refusal with the program's own text functions, so the tables spell out just
// the explanation. The surrounding wording is pinned as literal text in the settings test further
// down.
std::string invalide(std::string_view commande, std::string_view cle, std::string_view explication)
{
    return enveloppe_erreur(texte_argument_invalide(commande, cle, explication));
}

}

TEST(Dispatcheur, DecodageParSorteDArgument)
{
    struct Cas {
        char const* commande;
        char const* arguments;
        std::string attendu;
    };
    // Covers missing, null, wrong and extreme values per argument kind. 18446744073709551615 is
    // the largest 64-bit number and passes; one more no longer fits, is parsed as a double and is
    // therefore reported as 1.8446744073709552e+19. 2.0 passes as 2 because it is whole, 1.5 does
    // not. Null is a value for valeur, but a missing key is still an error there. Unknown keys are
    // ignored, and "T" does not stand for "t".
    Cas const table[] = {
        { "texte", R"({"t":"bonjour"})", R"({"ok":true,"valeur":"bonjour"})" },
        { "texte", R"({})", enveloppe_erreur("invalid args `t` for command `texte`: command texte missing required key t") },
        { "texte", R"({"t":null})", invalide("texte", "t", "expected a string, found null") },
        { "texte", R"({"t":3})", invalide("texte", "t", "expected a string, found the number 3") },
        { "texte", R"({"t":"x","autre":[1],"etat":true})", R"({"ok":true,"valeur":"x"})" },
        { "texte", R"({"T":"x"})", enveloppe_erreur(texte_cle_manquante("texte", "t")) },
        { "texte_optionnel", R"({})", R"({"ok":true,"valeur":null})" },
        { "texte_optionnel", R"({"t":null})", R"({"ok":true,"valeur":null})" },
        { "texte_optionnel", R"({"t":""})", R"({"ok":true,"valeur":""})" },
        { "texte_optionnel", R"({"t":false})", invalide("texte_optionnel", "t", "expected a string, found the boolean false") },
        { "booleen", R"({"b":true})", R"({"ok":true,"valeur":true})" },
        { "booleen", R"({"b":"true"})", invalide("booleen", "b", "expected a boolean, found the string \"true\"") },
        { "booleen", R"({"b":0})", invalide("booleen", "b", "expected a boolean, found the number 0") },
        { "booleen", R"({"b":null})", invalide("booleen", "b", "expected a boolean, found null") },
        { "booleen_optionnel", R"({"b":null})", R"({"ok":true,"valeur":"absent"})" },
        { "booleen_optionnel", R"({"b":false})", R"({"ok":true,"valeur":false})" },
        { "entier", R"({"n":0})", R"({"ok":true,"valeur":0})" },
        { "entier", R"({"n":18446744073709551615})", R"({"ok":true,"valeur":18446744073709551615})" },
        { "entier", R"({"n":18446744073709551616})", invalide("entier", "n", "expected a non-negative whole number of at most 64 bits, found the number 1.8446744073709552e+19") },
        { "entier", R"({"n":-1})", invalide("entier", "n", "expected a non-negative whole number of at most 64 bits, found the number -1") },
        { "entier", R"({"n":1.5})", invalide("entier", "n", "expected a non-negative whole number of at most 64 bits, found the number 1.5") },
        { "entier", R"({"n":2.0})", R"({"ok":true,"valeur":2})" },
        { "entier", R"({"n":"5"})", invalide("entier", "n", "expected a non-negative whole number of at most 64 bits, found the string \"5\"") },
        { "flottant", R"({"f":2})", R"({"ok":true,"valeur":2.0})" },
        { "flottant", R"({"f":0.7})", R"({"ok":true,"valeur":0.7})" },
        { "flottant", R"({"f":null})", invalide("flottant", "f", "expected a number, found null") },
        { "flottant", R"({"f":[1]})", invalide("flottant", "f", "expected a number, found an array") },
        { "valeur", R"({"v":null})", R"({"ok":true,"valeur":null})" },
        { "valeur", R"({"v":{"b":1,"a":[true]}})", R"({"ok":true,"valeur":{"b":1,"a":[true]}})" },
        { "valeur", R"({})", enveloppe_erreur(texte_cle_manquante("valeur", "v")) },
        { "format", R"({"format":"json"})", R"({"ok":true,"valeur":"js"})" },
        { "format", R"({"format":"markdown"})", R"({"ok":true,"valeur":"md"})" },
        { "format", R"({"format":"Markdown"})", invalide("format", "format", "expected \"markdown\" or \"json\", found the string \"Markdown\"") },
        { "format", R"({"format":"pdf"})", invalide("format", "format", "expected \"markdown\" or \"json\", found the string \"pdf\"") },
        { "point", R"({"p":{"x":1,"y":2}})", R"({"ok":true,"valeur":[1,2]})" },
        { "point", R"({"p":{"x":1}})", invalide("point", "p", "expected a point {x, y}") },
        { "point", R"({"p":null})", invalide("point", "p", "expected a point {x, y}") },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(std::string(cas.commande) + " " + cas.arguments);
        corps_executes = 0;
        // No state is passed: none of the commands in this table takes an Etat&.
        auto appel = appeler(cas.commande, cas.arguments);
        EXPECT_TRUE(appel.traite);
        // Stops the test here if there is no answer or more than one, since the next check reads
        // element 0.
        ASSERT_EQ(appel.reponses.size(), 1u);
        EXPECT_EQ(appel.reponses[0], cas.attendu);
        // A refused argument never reaches the body.
        EXPECT_EQ(corps_executes.load(), cas.attendu.starts_with(R"({"ok":true)") ? 1 : 0);
    }
}

TEST(Dispatcheur, NomsInconnusNonTraites)
{
    // Names must match exactly, including case and spaces. "etat_kelo" is a name of the real
    // program, yet it is unknown here because lookup is confined to the table given.
    for (char const* nom : { "Texte", "texte ", " texte", "", "etat_kelo", "kelo:glisser" }) {
        SCOPED_TRACE(nom);
        auto appel = appeler(nom, R"({"t":"x"})");
        EXPECT_FALSE(appel.traite);
        EXPECT_TRUE(appel.reponses.empty()); // the responder is left to the shell
    }
    EXPECT_EQ(texte_commande_inconnue("etat_Kelo"), "Command etat_Kelo not found");
}

TEST(Dispatcheur, ArgumentsDecodesDansLOrdreEtEtatPrete)
{
    Etat etat(Chemins {});
    // Cleared first so that the pointer check below cannot pass on a value left by another test.
    etat_recu = nullptr;
    // The page sends b before a, yet the body must receive them by key: a is "n°" and b is 7,
    // giving "n°7".
    auto appel = appeler("deux", R"({"b":7,"a":"n°"})", &etat);
    ASSERT_EQ(appel.reponses.size(), 1u);
    EXPECT_EQ(appel.reponses[0], R"({"ok":true,"valeur":"n°7"})");
    EXPECT_EQ(etat_recu, &etat);

    // Both keys are wrong: the first in the row's order is the one reported.
    appel = appeler("deux", R"({"a":1,"b":-1})", &etat);
    ASSERT_EQ(appel.reponses.size(), 1u);
    EXPECT_EQ(appel.reponses[0], invalide("deux", "a", "expected a string, found the number 1"));

    // Both arguments are valid here, so the answer can come only from the missing state, and it
    // names the command.
    appel = appeler("deux", R"({"a":"x","b":1})", nullptr);
    ASSERT_EQ(appel.reponses.size(), 1u);
    EXPECT_EQ(appel.reponses[0], enveloppe_erreur(texte_etat_absent("deux")));
}

TEST(Dispatcheur, IssuesDesCorps)
{
    Etat etat(Chemins {});
    struct Cas {
        char const* commande;
        // A list rather than one text, so that an empty list can state that redemarre gives no
        // answer.
        std::vector<std::string> attendu;
    };
    Cas const table[] = {
        // Only the outermost sentence reaches the page, not its cause.
        { "echoue", { R"({"ok":false,"erreur":"Le disque est plein."})" } },
        { "octets", { R"({"ok":true,"octets":"AAH+/w=="})" } },
        { "redemarre", {} },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.commande);
        auto appel = appeler(cas.commande, "{}", &etat);
        EXPECT_EQ(appel.reponses, cas.attendu);
    }
    // A body that throws still answers, once, in French; its raw text goes to the receiver
    // that files the report, never to the page.
    std::vector<std::pair<std::string, std::string>> incidents;
    // The receiver writes into the local incidents list by reference, so it must be removed before
    // that list goes out of scope.
    definir_receveur_incidents([&](std::string_view ou, std::exception_ptr erreur) {
        incidents.emplace_back(std::string(ou), texte_exception(erreur));
    });
    auto appel = appeler("lance", "{}");
    // Removed before the checks, because a failing ASSERT leaves the test at once and would
    // otherwise keep a receiver pointing at a dead list.
    definir_receveur_incidents({});
    EXPECT_EQ(appel.reponses, std::vector<std::string> { enveloppe_erreur(phrase_erreur_interne) });
    ASSERT_EQ(incidents.size(), 1u);
    // The first text tells where the failure arose: the word "commande" followed by the command's
    // name.
    EXPECT_EQ(incidents[0].first, "commande lance");
    // The JSON library's message for this exception contains "type_error"; searching for "type"
    // avoids tying the test to the full wording.
    EXPECT_NE(incidents[0].second.find("type"), std::string::npos) << incidents[0].second;
}

TEST(Dispatcheur, UneTacheRepondApresLeRetour)
{
    std::vector<std::function<void()>> taches;
    ContexteCommandes contexte { .lancer = [&](std::function<void()> t) { taches.push_back(std::move(t)); } };
    Reponses reponses;
    Etat etat(Chemins {});
    contexte.etat = &etat;
    // deux is marked Tache, so the dispatcher returns true once the work is queued: no answer yet
    // and one task waiting. The answer comes when the task is called.
    ASSERT_TRUE(gestionnaire_commandes(table_essai, contexte, "deux", json::parse(R"({"a":"x","b":1})"), reponses.repondeur()));
    EXPECT_EQ(reponses.nombre(), 0u);
    ASSERT_EQ(taches.size(), 1u);
    taches[0]();
    EXPECT_EQ(reponses.nombre(), 1u);

    // An immediate command answers before the dispatcher returns and starts no task.
    taches.clear();
    Reponses immediate;
    ASSERT_TRUE(gestionnaire_commandes(table_essai, contexte, "texte", json::parse(R"({"t":"x"})"), immediate.repondeur()));
    EXPECT_EQ(immediate.nombre(), 1u);
    EXPECT_TRUE(taches.empty());

    // A task that cannot start still answers.
    ContexteCommandes sans_fil { .etat = &etat, .lancer = [](std::function<void()>) { throw std::system_error(EAGAIN, std::generic_category()); } };
    Reponses refus;
    // The launcher throws the kind of error std::thread gives when no thread can be had. The
    // dispatcher must not let it escape: the call still counts as handled and gets one answer.
    ASSERT_TRUE(gestionnaire_commandes(table_essai, sans_fil, "deux", json::parse(R"({"a":"x","b":1})"), refus.repondeur()));
    EXPECT_EQ(refus.nombre(), 1u);
}

TEST(Dispatcheur, ChaqueAppelSimultaneRepondUneFois)
{
    Etat etat(Chemins {});
    // Uses the program's real launcher, unlike the tests above that run tasks by hand.
    ContexteCommandes contexte { .etat = &etat, .lancer = lancer_tache };
    constexpr int nombre = 64;
    // Held by pointer so that each Reponses keeps its address while the vector grows and earlier
    // calls may still be running.
    std::vector<std::unique_ptr<Reponses>> reponses;
    for (int i = 0; i < nombre; ++i) {
        reponses.push_back(std::make_unique<Reponses>());
        // Spreads the 64 calls over the three outcomes by remainder: 22 calls throw, 21 return an
        // error and 21 succeed. Each outcome must answer exactly once.
        char const* nom = i % 3 == 0 ? "lance" : i % 3 == 1 ? "echoue" : "deux";
        // The same arguments serve all three commands, since lance and echoue take no keys and
        // ignore the extra ones.
        ASSERT_TRUE(gestionnaire_commandes(table_essai, contexte, nom, json::parse(R"({"a":"x","b":2})"), reponses.back()->repondeur()));
    }
    // The answers are read after all tasks have ended. The tasks also use etat and the Reponses
    // objects, so those must outlive them.
    ASSERT_TRUE(attendre_fin_taches(std::chrono::seconds(10)));
    for (int i = 0; i < nombre; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reponses[i]->nombre(), 1u);
    }
}

TEST(Repondeur, UneSeuleReponse)
{
    Reponses reponses;
    {
        Repondeur repondeur = reponses.repondeur();
        Repondeur copie = repondeur;
        // Copies share one answer. The first call wins and returns true; later calls on either
        // copy return false and send nothing.
        EXPECT_TRUE(copie.reussir(json::array()));
        EXPECT_FALSE(repondeur.echouer("tard"));
        EXPECT_FALSE(repondeur.reussir_octets("x"));
        EXPECT_TRUE(repondeur.repondu());
    }
    // Read after the block so that both copies are gone: their destruction must not add a second
    // answer.
    EXPECT_EQ(reponses.recues, std::vector<std::string> { R"({"ok":true,"valeur":[]})" });

    // Forgotten: the last copy still answers a failure, once.
    Reponses oubli;
    {
        // Neither copy is used. The failure is sent when the last of the two is destroyed at the
        // end of the block, and the first one to go must stay silent.
        Repondeur repondeur = oubli.repondeur();
        Repondeur copie = repondeur;
    }
    ASSERT_EQ(oubli.recues.size(), 1u);
    EXPECT_TRUE(oubli.recues[0].starts_with(R"({"ok":false,"erreur":)"));

    // Given up on purpose (a restart): nothing at all.
    Reponses abandon;
    // The temporary responder dies at the end of this statement, so this also shows that giving up
    // cancels the failure a forgotten responder would send.
    abandon.repondeur().abandonner();
    EXPECT_TRUE(abandon.recues.empty());
}

TEST(Enveloppes, TexteJsonCompact)
{
    // Keys keep the order they came in, z before a, and accented letters are written as they are
    // rather than as escapes.
    EXPECT_EQ(enveloppe_valeur(json::parse(R"({"z":1,"a":{"y":null,"b":"é"}})")), R"({"ok":true,"valeur":{"z":1,"a":{"y":null,"b":"é"}}})");
    EXPECT_EQ(enveloppe_erreur("Kelo n’est pas installé."), R"({"ok":false,"erreur":"Kelo n’est pas installé."})");
    EXPECT_EQ(enveloppe_octets(""), R"({"ok":true,"octets":""})");
    // Four bytes make one full group and one leftover byte: "abc" gives "YWJj", and "d" gives
    // "ZA==" with its padding.
    EXPECT_EQ(enveloppe_octets("abcd"), R"({"ok":true,"octets":"YWJjZA=="})");
}

TEST(MessagePage, Lecture)
{
    // 20000 nested arrays, far over the limit of 512 levels. The string is kept in a variable
    // because the table below holds just a pointer to its text.
    std::string const profond = R"({"cmd":"valeur","args":{"v":)" + std::string(20000, '[') + std::string(20000, ']') + "}}";
    struct Cas {
        char const* texte;
        char const* cmd; // nullptr: refused
        char const* args;
    };
    // Arguments that are absent or null are read as an empty object, while an array is refused.
    // The command must be a text, and a key given twice at the top refuses the whole message.
    Cas const table[] = {
        { R"({"cmd":"lire_journal","args":{"limite":3}})", "lire_journal", R"({"limite":3})" },
        { R"({"cmd":"lire_reglages"})", "lire_reglages", "{}" },
        { R"({"cmd":"lire_reglages","args":null})", "lire_reglages", "{}" },
        { R"({"cmd":"x","args":[1]})", nullptr, nullptr },
        { R"({"cmd":7})", nullptr, nullptr },
        { R"({"args":{}})", nullptr, nullptr },
        { R"(["cmd"])", nullptr, nullptr },
        { R"({"cmd":"a","cmd":"b"})", nullptr, nullptr },
        { "pas du json", nullptr, nullptr },
        // Nesting beyond the bound is refused before anything walks it.
        { profond.c_str(), nullptr, nullptr },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.texte);
        auto message = lire_message(cas.texte);
        if (!cas.cmd) {
            EXPECT_FALSE(message);
            continue;
        }
        ASSERT_TRUE(message) << message.error().message();
        EXPECT_EQ(message->cmd, cas.cmd);
        // Compared as parsed JSON, so spacing in the expected text does not matter.
        EXPECT_EQ(message->args, json::parse(cas.args));
    }
    auto refuse = lire_message(profond);
    ASSERT_FALSE(refuse);
    EXPECT_EQ(refuse.error().message(), "invalid message: JSON invalide : plus de 512 niveaux d’imbrication");
}

// The reader that notes keys given twice inside arguments keeps the strict reader's rules.
TEST(MessagePage, UneCleEnDoubleNOuvrePasLaPorteAuNul)
{
    // The zero byte is appended as a single character, because inside the literal it would end the
    // C string and the reader would never see it. The duplicate x is there to bring in the reader
    // that notes duplicates.
    auto nul = lire_message(std::string(R"({"cmd":"deux","args":{"a":"x","b":{"x":1,"x":2}}})") + '\0' + "x");
    ASSERT_FALSE(nul);
    EXPECT_NE(nul.error().message().find("caractère nul"), std::string::npos) << nul.error().message();

    // Half of a surrogate pair has no character of its own. The message is still read, with the
    // half replaced by U+FFFD, whose three UTF-8 bytes are checked below.
    auto demi = lire_message(R"({"cmd":"deux","args":{"a":"\ud83d","b":{"x":1,"x":2}}})");
    ASSERT_TRUE(demi) << demi.error().message();
    EXPECT_EQ(demi->args["a"], "\xEF\xBF\xBD");
    ASSERT_EQ(demi->doublons.size(), 1u);
    // The duplicate is noted under the argument that contains it, b, and not under the repeated
    // inner key x. That lets the dispatcher tie it to one of the command's arguments.
    EXPECT_EQ(demi->doublons[0].cle, "b");
}

TEST(MessagePage, IdDAppel)
{
    // Exactly the longest id accepted. The row that adds one more letter makes 65 and is refused.
    std::string const long_max(64, 'a');
    struct Cas {
        std::string texte;
        bool lu;
        std::optional<std::string> id;
    };
    Cas const table[] = {
        { R"({"cmd":"a","id":"3f0c9a.1"})", true, "3f0c9a.1" },
        { R"({"cmd":"a","args":{},"id":"A-b_c:9"})", true, "A-b_c:9" },
        { R"({"cmd":"a","id":")" + long_max + "\"}", true, long_max },
        { R"({"cmd":"a"})", true, std::nullopt },
        { R"({"cmd":"a","id":null})", true, std::nullopt },
        // A number is no longer an id: the page's numbers restart with each load.
        { R"({"cmd":"a","id":1})", false, std::nullopt },
        { R"({"cmd":"a","id":""})", false, std::nullopt },
        { R"({"cmd":"a","id":")" + long_max + "a\"}", false, std::nullopt },
        // It travels back as a text argument: nothing in it to escape or to mend.
        { R"({"cmd":"a","id":"a b"})", false, std::nullopt },
        { R"({"cmd":"a","id":"a\u00e9"})", false, std::nullopt },
        { R"({"cmd":"a","id":"a\u0000"})", false, std::nullopt },
        { R"({"cmd":"a","id":["a"]})", false, std::nullopt },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.texte);
        auto message = lire_message(cas.texte);
        // Must stop the test on a mismatch, since the branches below read either the message or
        // its error.
        ASSERT_EQ(message.has_value(), cas.lu);
        if (message)
            EXPECT_EQ(message->id, cas.id);
        else
            EXPECT_EQ(message.error().message(), "invalid message: `id` must be a short text");
    }
}

// One message of the page, read and dispatched as the shell does, tasks run at once.
std::vector<std::string> message_de_la_page(std::span<Commande const> table, std::string_view texte, Etat* etat = nullptr)
{
    auto message = lire_message(texte);
    // A message that cannot be read never reaches the dispatcher, so its error is wrapped here
    // into the single answer.
    if (!message)
        return { enveloppe_erreur(message.error().message()) };
    // Runs each task inside the launcher call, so the answers are complete when the dispatcher
    // returns.
    ContexteCommandes contexte { .etat = etat, .lancer = [](std::function<void()> t) { t(); } };
    Reponses reponses;
    // The duplicates found while reading are passed along, since the parsed arguments no longer
    // show that a key was given twice.
    EXPECT_TRUE(gestionnaire_commandes(table, contexte, message->cmd, message->args, reponses.repondeur(), message->doublons));
    return reponses.recues;
}

TEST(MessagePage, UneCleEnDoubleDansUnArgumentEstSonErreur)
{
    Etat etat { Chemins {} };
    struct Cas {
        char const* texte;
        std::string attendu;
        int corps; // bodies run
    };
    // Argument b expects a number but holds an object in several rows; the duplicate is still what
    // gets reported, ahead of the wrong type. That is true at any depth shown, and a itself given
    // twice is reported on a. A leading byte order mark or text after the closing brace makes the
    // whole message invalid, even when a duplicate is present too.
    Cas const table[] = {
        // The argument order decides which error is answered.
        { R"({"cmd":"deux","args":{"b":{"x":1,"x":2}}})", enveloppe_erreur(texte_cle_manquante("deux", "a")), 0 },
        { R"({"cmd":"deux","args":{"a":5,"b":{"x":1,"x":2}}})",
            invalide("deux", "a", "expected a string, found the number 5"), 0 },
        { R"({"cmd":"deux","args":{"a":"x","b":{"x":1,"x":2}}})",
            invalide("deux", "b", "duplicate field `x`"), 0 },
        { R"({"cmd":"deux","args":{"a":"x","b":[{"y":[{"z":1,"z":1}]}]}})",
            invalide("deux", "b", "duplicate field `z`"), 0 },
        { R"({"cmd":"deux","args":{"a":"x","a":"y","b":2}})", invalide("deux", "a", "duplicate field `a`"), 0 },
        { R"({"cmd":"point","args":{"p":{"x":1,"y":2,"y":3}}})", invalide("point", "p", "duplicate field `y`"), 0 },
        // A key the command does not take is ignored, duplicates inside it too.
        { R"({"cmd":"deux","args":{"a":"x","b":2,"autre":{"k":1,"k":2}}})", enveloppe_valeur("x2"), 1 },
        // At the message's top the message itself is refused.
        { R"({"cmd":"deux","cmd":"deux","args":{"a":"x","b":2}})", enveloppe_erreur("invalid message: clé JSON en double"), 0 },
        { R"({"cmd":"deux","args":{"a":"x","b":2},"args":{"a":"x","b":2}})",
            enveloppe_erreur("invalid message: clé JSON en double"), 0 },
        { "\xEF\xBB\xBF" R"({"cmd":"deux","args":{"a":"x","b":{"x":1,"x":2}}})", enveloppe_erreur("invalid message: JSON invalide"), 0 },
        { R"({"cmd":"deux","args":{"a":"x","b":{"x":1,"x":2}}} x)", enveloppe_erreur("invalid message: JSON invalide"), 0 },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.texte);
        corps_executes = 0;
        auto recues = message_de_la_page(table_essai, cas.texte, &etat);
        ASSERT_EQ(recues.size(), 1u);
        EXPECT_EQ(recues[0], cas.attendu);
        // Tells a refusal from a run: 1 for the row whose duplicate sits in an ignored key, 0 for
        // the others.
        EXPECT_EQ(corps_executes, cas.corps);
    }
}

TEST(MessagePage, ReglagesAvecUneCleEnDoubleNeSontPasEcrits)
{
    // Declared before etat so that it is destroyed after it, and the folder object lasts as long
    // as the state that uses its path.
    kelo::tests::DossierTemporaire dossier;
    Chemins chemins;
    chemins.donnees_app = dossier / "donnees";
    Etat etat(chemins);
    // Goes through the real table: theme is given twice with different values, and neither may be
    // chosen silently.
    auto recues = message_de_la_page(table_commandes(),
        R"({"cmd":"ecrire_reglages","args":{"reglages":{"theme":"clair","notifications":false,"theme":"sombre"}}})", &etat);
    ASSERT_EQ(recues.size(), 1u);
    EXPECT_EQ(recues[0],
        R"({"ok":false,"erreur":"invalid args `reglages` for command `ecrire_reglages`: duplicate field `theme`"})");
    // The refusal must come before the body, so no settings file may appear on disk.
    EXPECT_FALSE(std::filesystem::exists(chemins.donnees_app / "reglages.json"));

    recues = message_de_la_page(table_commandes(),
        R"({"cmd":"enregistrer_modele","args":{"config":{"fournisseur":"custom","modele":"m","modele":"n"}}})", &etat);
    ASSERT_EQ(recues.size(), 1u);
    EXPECT_EQ(recues[0],
        R"({"ok":false,"erreur":"invalid args `config` for command `enregistrer_modele`: duplicate field `modele`"})");
}

TEST(TableCommandes, CommandesExistantes)
{
    kelo::tests::DossierTemporaire dossier;
    Chemins chemins;
    chemins.donnees_app = dossier.chemin();
    Etat etat(chemins);
    // No launcher is set. Most of the commands called below are marked Tache, yet their answer is
    // expected right after the call, so the dispatcher must then run the work itself before
    // returning.
    ContexteCommandes contexte { .etat = &etat };
    struct Cas {
        char const* nom;
        char const* arguments;
        std::string attendu; // a prefix of the envelope
    };
    // The rows share one state and depend on their order: the settings first read as "systeme",
    // the refused writes change nothing, then "sombre" is written and the last row reads it back.
    Cas const table[] = {
        { "lire_journal", R"({"limite":10})", R"({"ok":true,"valeur":[])" },
        { "lire_journal", R"({"limite":-1})", enveloppe_erreur(texte_argument_invalide("lire_journal", "limite", "expected a non-negative whole number of at most 64 bits, found the number -1")) },
        { "lire_journal", R"({"limite":1.5})", R"({"ok":false,"erreur":"invalid args `limite` for command `lire_journal`: )" },
        { "lire_reglages", "{}", R"({"ok":true,"valeur":{"theme":"systeme",)" },
        { "ecrire_reglages", "{}", enveloppe_erreur(texte_cle_manquante("ecrire_reglages", "reglages")) },
        { "ecrire_reglages", R"({"reglages":null})", R"({"ok":false,"erreur":"invalid args `reglages` for command `ecrire_reglages`: )" },
        { "ajouter_journal", "{}", enveloppe_erreur(texte_cle_manquante("ajouter_journal", "entree")) },
        { "ecrire_reglages", R"({"reglages":{"theme":"sombre"}})", R"({"ok":true,"valeur":null})" },
        { "lire_reglages", "{}", R"({"ok":true,"valeur":{"theme":"sombre",)" },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(std::string(cas.nom) + " " + cas.arguments);
        Reponses reponses;
        ASSERT_TRUE(gestionnaire_commandes(table_commandes(), contexte, cas.nom, json::parse(cas.arguments), reponses.repondeur()));
        ASSERT_EQ(reponses.recues.size(), 1u);
        EXPECT_TRUE(reponses.recues[0].starts_with(cas.attendu)) << reponses.recues[0];
    }
    // Only the program's commands, each once; the four short ones run at once.
    std::set<std::string_view> const noms_programme = { "etat_kelo", "lire_reglages", "ecrire_reglages",
        "ajouter_journal", "lire_journal", "ouvrir", "notifier", "nettoyer_texte", "redemarrer_app",
        "demarrer_passerelle", "arreter_passerelle", "redemarrer_passerelle", "ecrire_mode_accords",
        "enregistrer_modele", "verifier_modele", "envoyer_message", "repondre_accord", "arreter_tache",
        "lister_conversations", "lire_conversation", "rechercher_conversations", "modifier_conversation",
        "supprimer_conversation", "lister_archivees", "capacites_conversations", "exporter_conversation",
        "synthetiser_voix", "capacites_voix", "connecter_serveur", "connecter_serveur_direct",
        "reconnecter_serveur", "utiliser_kelo_local", "verifier_espace", "installer_kelo",
        "annuler_installation", "rapport_installeur", "verifier_mise_a_jour", "verifier_maj_app",
        "installer_maj_app", "signaler_erreur_interface", "preparer_rapport", "envoyer_rapport",
        "decider_rapports_automatiques" };
    // A set silently drops a repeated name, so the count catches one listed twice. Adding a
    // command means adding its name above and raising this number.
    ASSERT_EQ(noms_programme.size(), 43u);
    // Commands listed here must be marked Immediate and the rest Tache; a new immediate command
    // has to be added here as well.
    std::set<std::string_view> const immediates = { "verifier_espace", "rapport_installeur", "nettoyer_texte", "redemarrer_app" };
    std::set<std::string_view> vus;
    for (auto const& commande : table_commandes()) {
        SCOPED_TRACE(std::string(commande.nom));
        EXPECT_TRUE(noms_programme.contains(commande.nom));
        // insert() reports false for a name already seen, which catches two rows with the same
        // name in the program's table.
        EXPECT_TRUE(vus.insert(commande.nom).second);
        EXPECT_EQ(commande.execution, immediates.contains(commande.nom) ? Execution::Immediate : Execution::Tache);
    }
}
