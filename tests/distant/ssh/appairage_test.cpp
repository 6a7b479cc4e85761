/*
 * Checks the pairing steps that need no network: reading an SSH address, decoding a pairing code,
 * classifying what the remote command printed, and reading the parameters sent by the page. Most
 * tests are tables whose expected side is either a value or the exact sentence of a refusal, and
 * verifier compares both kinds. The functions build on one another: lire_code unwraps a pasted
 * code and classer_sortie_appairage picks one out of the command's output, and both give the same
 * refusals as lire_code_appairage for an unreadable code. The sentences are spelled out here, so a
 * change of wording shows up as a failure.
 */
#include "distant/ssh/appairage.h"
#include <gtest/gtest.h>
#include <ostream>
#include <variant>

using namespace kelo;

namespace kelo {

// GoogleTest finds PrintTo by argument-dependent lookup, which is why both overloads sit in
// namespace kelo and not in the anonymous one below.
void PrintTo(CibleSsh const& c, std::ostream* os) { *os << c.utilisateur << " @ " << c.hote << " port " << c.port; }

// Absent optionals print as null, so a missing version can be told from an empty one in a failure
// message.
void PrintTo(CodeAppairage const& c, std::ostream* os)
{
    *os << json_compact(json { { "cle", c.cle }, { "port", c.port }, { "empreintes", c.empreintes },
        { "version", c.version ? json(*c.version) : json() }, { "nom", c.nom ? json(*c.nom) : json() } });
}

}

namespace {

std::string const adresse_attendue = "Indiquez l’adresse sous la forme utilisateur@serveur (par exemple vous@exemple.fr).";
std::string const illisible = "Le code d’appairage est illisible.";
std::string const sans_cle = "Le code d’appairage ne contient pas de clé valable.";
std::string const sans_port = "Le code d’appairage ne contient pas de port.";
std::string const abime = "Le code d’appairage est incomplet ou abîmé : recopiez-le en entier.";
std::string const absent = "Kelo n’est pas installé sur ce serveur pour cet utilisateur (commande kelo introuvable).";
std::string const ancien
    = "Kelo, sur le serveur, ne connaît pas encore « kelo appairer » : mettez-le à jour (Kelo 0.2.2 ou plus récent).";

// Either the value expected or the sentence of the refusal.
template<typename T>
using Attendu = std::variant<T, std::string>;

// A string in the variant means that a refusal is expected, so T itself cannot be std::string:
// std::get_if by type needs it to appear once. The ASSERT macros return from this function and not
// from the calling test, so a table loop goes on to its next case after a failure.
template<typename T>
void verifier(Resultat<T> const& obtenu, Attendu<T> const& attendu)
{
    if (auto const* phrase = std::get_if<std::string>(&attendu)) {
        ASSERT_FALSE(obtenu) << "accepté à tort";
        EXPECT_EQ(obtenu.error().message(), *phrase);
    } else {
        ASSERT_TRUE(obtenu) << obtenu.error().message();
        EXPECT_EQ(*obtenu, std::get<T>(attendu));
    }
}

// The default of 22 mirrors what an address without a port must give.
CibleSsh cible(std::string utilisateur, std::string hote, std::uint16_t port = 22)
{
    return CibleSsh { .utilisateur = std::move(utilisateur), .hote = std::move(hote), .port = port };
}

}

TEST(AdresseSsh, LectureEtRefus)
{
    struct Cas {
        std::string adresse;
        Attendu<CibleSsh> attendu;
    };
    Cas const table[] = {
        { "ssh://vous@serveur", cible("vous", "serveur") },
        { "  vous@serveur \n", cible("vous", "serveur") },
        { "ssh://ssh://vous@serveur:2200", cible("vous", "serveur", 2200) },
        { "Vous@Serveur.Exemple.FR", cible("Vous", "Serveur.Exemple.FR") },
        { "vous@[fe80::1]:2222", cible("vous", "fe80::1", 2222) },
        { "vous@[fe80::1]/reste", cible("vous", "fe80::1") },
        { "vous@fe80::1", cible("vous", "fe80::1") },
        { "vous@fe80::1:2222", cible("vous", "fe80::1:2222") },
        { "vous@[fe80::1", std::string("Adresse IPv6 mal fermée : [fe80::1") },
        { "vous@hote:", std::string("Port SSH invalide : ") },
        { "vous@[::1]:", std::string("Port SSH invalide : ") },
        { "vous@hote:+2200", cible("vous", "hote", 2200) },
        { "vous@hote:0", cible("vous", "hote", 0) },
        { "vous@hote:65535", cible("vous", "hote", 65535) },
        { "vous@hote:70000", std::string("Port SSH invalide : 70000") },
        { "vous@hote:99999999999999999999", std::string("Port SSH invalide : 99999999999999999999") },
        { "vous@hote:++22", std::string("Port SSH invalide : ++22") },
        { "vous@hote:22a", std::string("Port SSH invalide : 22a") },
        { "vous@hote:-22", std::string("Port SSH invalide : -22") },
        { "a@b@hote", cible("a@b", "hote") },
        { "@hote", std::string("Adresse SSH incomplète : @hote") },
        { " vous@ ", std::string("Adresse SSH incomplète :  vous@ ") },
        { "vous@[]:22", std::string("Adresse SSH incomplète : vous@[]:22") },
        { "vous@ho te", std::string("Adresse SSH incomplète : vous@ho te") },
        { "vous@ho\u00A0te", std::string("Adresse SSH incomplète : vous@ho\u00A0te") },
        { "serveur", adresse_attendue },
        { "", adresse_attendue },
        { "ssh://", adresse_attendue },
    };
    for (auto const& [adresse, attendu] : table) {
        SCOPED_TRACE(adresse);
        verifier(lire_adresse_ssh(adresse), attendu);
    }
}

TEST(CodeAppairage, FormesDuCodeColle)
{
    // {"cle":"0123456789abcdef0123","port":8642,"empreintes":["SHA256:abc"],"version":"0.4.2",
    //  "nom":"Mon serveur ~ été ??"}: its URL-safe Base64 holds both '-' and '_'.
    std::string const url_safe = "eyJjbGUiOiIwMTIzNDU2Nzg5YWJjZGVmMDEyMyIsInBvcnQiOjg2NDIsImVtcHJlaW50ZXMiOlsiU0hBMjU2OmFiYyJdLC"
                                 "J2ZXJzaW9uIjoiMC40LjIiLCJub20iOiJNb24gc2VydmV1ciB-IMOpdMOpID8_In0";
    std::string const standard = "eyJjbGUiOiIwMTIzNDU2Nzg5YWJjZGVmMDEyMyIsInBvcnQiOjg2NDIsImVtcHJlaW50ZXMiOlsiU0hBMjU2OmFiYyJdLC"
                                 "J2ZXJzaW9uIjoiMC40LjIiLCJub20iOiJNb24gc2VydmV1ciB+IMOpdMOpID8/In0=";
    // Both the code as copied and its cut-up form must decode to this same value.
    CodeAppairage const complet { .cle = "0123456789abcdef0123", .port = 8642, .empreintes = { "SHA256:abc" },
        .version = "0.4.2", .nom = "Mon serveur ~ été ??" };
    // Imitates a code pasted from a terminal: line breaks and blanks fall inside the Base64 text,
    // and the end carries "==" where one "=" would complete the last group. Blanks and surplus
    // padding must both be ignored.
    std::string coupe = "  kelo-appairage:" + url_safe.substr(0, 40) + "\r\n" + url_safe.substr(40, 30) + " \t"
        + url_safe.substr(70) + "==\n";
    struct Cas {
        char const* nom;
        std::string code;
        Attendu<CodeAppairage> attendu;
    };
    // Damage and unreadability are separate refusals. Forty-one characters cannot be Base64, since
    // 41 = 4 × 10 + 1 and a single character holds less than a byte. "QR" and "QQ" each carry one
    // byte plus four spare bits: "QR" leaves a non-zero bit there and counts as damaged, while
    // "QQ" decodes but is no JSON. Bare JSON is accepted without the prefix, but its blanks are
    // removed first, even inside strings: "mon serveur" becomes "monserveur" and the port "86 42"
    // becomes 8642.
    Cas const table[] = {
        { "tel quel", "kelo-appairage:" + url_safe, complet },
        { "coupé en lignes et bourré", coupe, complet },
        { "alphabet standard", "kelo-appairage:" + standard, abime },
        { "préfixe en capitales", "Kelo-appairage:" + url_safe, std::string("Ce n’est pas un code d’appairage de Kelo (il commence par « kelo-appairage: »).") },
        { "longueur impossible", "kelo-appairage:" + url_safe.substr(0, 41), abime },
        { "bits restants", "kelo-appairage:QR", abime },
        { "un octet qui n’est pas du JSON", "kelo-appairage:QQ", illisible },
        { "vide", "kelo-appairage:", illisible },
        { "texte qui n’est pas du JSON", "kelo-appairage:cGFzIGR1IGpzb24=", illisible },
        // {"cle":"0123456789abcde\xff","port":1}: the stray byte becomes U+FFFD.
        { "UTF-8 invalide", "kelo-appairage:eyJjbGUiOiIwMTIzNDU2Nzg5YWJjZGX_IiwicG9ydCI6MX0=",
            CodeAppairage { .cle = "0123456789abcde\uFFFD", .port = 1 } },
        { "JSON nu sans ses blancs", "{ \"cle\": \"0123456789abcdef\",\n \"port\": 8642, \"nom\": \"mon serveur\" }",
            CodeAppairage { .cle = "0123456789abcdef", .port = 8642, .nom = "monserveur" } },
        { "JSON nu, port coupé par une espace", R"({"cle":"0123456789abcdef","port":"86 42"})",
            CodeAppairage { .cle = "0123456789abcdef", .port = 8642 } },
    };
    for (auto const& [nom, code, attendu] : table) {
        SCOPED_TRACE(nom);
        verifier(lire_code(code), attendu);
    }
}

TEST(CodeAppairage, ClesDuJson)
{
    // Sixteen characters is the shortest key accepted in these tables; the fifteen-character one
    // below is refused.
    std::string const cle = R"("cle":"0123456789abcdef")";
    // The port is spliced in as raw JSON, so a textual port has to bring its own quotes. A number
    // must be an integer from 1 to 65535: 8642.0 and 1e3 are refused for their notation, despite
    // their whole values. A text may start with "+" but may not contain blanks.
    auto avec_port = [&](std::string port) { return "{" + cle + ",\"port\":" + port + "}"; };
    CodeAppairage const simple { .cle = "0123456789abcdef", .port = 8642 };
    struct Cas {
        std::string texte;
        Attendu<CodeAppairage> attendu;
    };
    // French and English key names are tried in turn, and the first value of the right type
    // decides. A textual "cle" that is too short is therefore refused even when "api_key" would
    // do, while the number 5 or a null is passed over. For fingerprints, the first array found is
    // used, even an empty one, which hides "fingerprints"; the single "fingerprint" is then added
    // at the end. Non-text items in the array are dropped, and so is a version that is not text.
    Cas const table[] = {
        { R"({"key":"0123456789abcdef","port":"8642","fingerprints":["SHA256:a",3,"SHA256:b"],"fingerprint":"SHA256:c"})",
            CodeAppairage { .cle = "0123456789abcdef", .port = 8642, .empreintes = { "SHA256:a", "SHA256:b", "SHA256:c" } } },
        { R"({"cle":"0123456789abcde","api_key":"0123456789abcdef0123","port":1})", sans_cle },
        { R"({"cle":5,"key":null,"api_key":"0123456789abcdef","port":1})", CodeAppairage { .cle = "0123456789abcdef", .port = 1 } },
        { R"({"port":1})", sans_cle },
        { "[1,2]", sans_cle },
        { R"("0123456789abcdef")", sans_cle },
        { "{pas du json", illisible },
        { avec_port("1") + " x", illisible },
        { "", illisible },
        { "  " + avec_port("8642") + "\n", simple },
        { avec_port("\"+8642\""), simple },
        { avec_port("65535"), CodeAppairage { .cle = "0123456789abcdef", .port = 65535 } },
        { avec_port("0"), sans_port },
        { avec_port("-1"), sans_port },
        { avec_port("1.5"), sans_port },
        { avec_port("8642.0"), sans_port },
        { avec_port("1e3"), sans_port },
        { avec_port("65536"), sans_port },
        { avec_port("\"-8642\""), sans_port },
        { avec_port("\"\""), sans_port },
        { avec_port("\"8 642\""), sans_port },
        { avec_port("\"0\""), sans_port },
        { avec_port("true"), sans_port },
        { "{" + cle + "}", sans_port },
        { "{" + cle + R"(,"port":1,"empreintes":"SHA256:x","fingerprints":["SHA256:y"],"empreinte":2,"fingerprint":"SHA256:z"})",
            CodeAppairage { .cle = "0123456789abcdef", .port = 1, .empreintes = { "SHA256:y", "SHA256:z" } } },
        { "{" + cle + R"(,"port":1,"empreintes":[],"fingerprints":["SHA256:y"]})", CodeAppairage { .cle = "0123456789abcdef", .port = 1 } },
        { "{" + cle + R"(,"port":1,"version":4,"nom":null,"name":"mon serveur"})",
            CodeAppairage { .cle = "0123456789abcdef", .port = 1, .nom = "mon serveur" } },
    };
    // The JSON text names the case, as there is no separate label.
    for (auto const& [texte, attendu] : table) {
        SCOPED_TRACE(texte);
        verifier(lire_code_appairage(texte), attendu);
    }
}

TEST(SortieAppairage, Classement)
{
    std::string const ligne_json = R"({"cle":"0123456789abcdef","port":8642,"nom":"mon serveur"})";
    CodeAppairage const lu { .cle = "0123456789abcdef", .port = 8642, .nom = "mon serveur" };
    std::string longue;
    // Each "é" takes two bytes in UTF-8, so 250 of them make 500 bytes. The expected message keeps
    // 200 characters, that is 400 bytes, hence substr(0, 400) below; a limit counted in bytes
    // would stop after 100 letters.
    for (int i = 0; i < 250; ++i)
        longue += "é";
    struct Cas {
        char const* nom;
        SortieDistante sortie;
        Attendu<CodeAppairage> attendu;
    };
    // The order of the checks matters. Exit code 127 means that kelo is absent even if a valid
    // code was printed, and "NOT FOUND" means the same with exit code 0, whatever its letter case.
    // Other failures quote the first line of the error output that is not blank, without its
    // carriage return. On success, a line starting with a brace is picked out of the standard
    // output, so greetings or brackets around it do no harm, and blanks inside its strings
    // survive.
    Cas const table[] = {
        { "code 127", { "", "sh: 1: exec: /home/vous/.local/bin/kelo: not found\n", 127 }, absent },
        { "127 malgré un code imprimé", { ligne_json + "\n", "", 127 }, absent },
        { "not found avec le code 0", { "Error: API key NOT FOUND\n", "", 0 }, absent },
        { "no such file", { "", "sh: /home/vous/.local/bin/kelo: No such file or directory\n", 2 }, absent },
        { "introuvable", { "", "kelo : commande introuvable\n", 1 }, absent },
        { "invalid choice", { "", "usage: kelo [-h]\nkelo: error: argument commande: invalid choice: 'apparier'\n", 2 }, ancien },
        { "appairer inconnu", { "", "Unknown command: Appairer\n", 1 }, ancien },
        { "autre échec", { "", "\n   \r\nTraceback (most recent call last):\r\n  File \"x\"\n", 1 },
            std::string("« kelo appairer » a échoué sur le serveur (code 1) : Traceback (most recent call last):") },
        { "ligne coupée à 200 caractères", { "", longue + "\n", 3 },
            "« kelo appairer » a échoué sur le serveur (code 3) : " + longue.substr(0, 400) },
        { "sans erreurs écrites", { "", "", 255 }, std::string("« kelo appairer » a échoué sur le serveur (code 255) : ") },
        { "ligne JSON après d’autres", { "Démarrage de l’API…\n  " + ligne_json + "\r\nprêt\n", "avertissement\n", 0 }, lu },
        { "sortie sans ligne en accolade", { "prêt\n", "", 0 }, illisible },
        { "sortie vide", { "", "", 0 }, illisible },
        { "JSON sur plusieurs lignes", { "[\n" + ligne_json + "\n]\n", "", 0 }, lu },
        { "clé trop courte", { R"({"cle":"court","port":8642})", "", 0 }, sans_cle },
    };
    for (auto const& [nom, sortie, attendu] : table) {
        SCOPED_TRACE(nom);
        verifier(classer_sortie_appairage(sortie), attendu);
    }
}

TEST(SortieAppairage, LigneDeCommandeEnvoyee)
{
    // The login shell (-l) loads the user's profile, which may put kelo on the PATH; if it does
    // not, the command falls back to ~/.local/bin. The single quotes leave $HOME to be expanded by
    // the inner shell, on the server.
    EXPECT_STREQ(commande_appairage,
        R"(sh -lc 'if command -v kelo >/dev/null 2>&1; then exec kelo appairer --json; else exec "$HOME/.local/bin/kelo" appairer --json; fi')");
}

TEST(ParamsServeur, LectureDesParametres)
{
    auto lu = lire_params_serveur(json::parse(R"({"adresse":" vous@hote ","code":"  ","motDePasse":" secret ","phrase":null,)"
                                              R"("clePhrase":"/home/vous/.ssh/id_ed25519","empreinteConfirmee":"\tSHA256:x\n","autre":5})"));
    ASSERT_TRUE(lu) << lu.error().message();
    // The address alone comes back untrimmed; lire_adresse_ssh removes the blanks later. The other
    // texts are trimmed at this stage, and one made of blanks, such as the code here, counts as
    // absent.
    EXPECT_EQ(lu->adresse, " vous@hote ");
    EXPECT_EQ(lu->code, std::nullopt);
    EXPECT_EQ(lu->mot_de_passe, "secret");
    EXPECT_EQ(lu->phrase, std::nullopt);
    EXPECT_EQ(lu->cle_phrase, "/home/vous/.ssh/id_ed25519");
    EXPECT_EQ(lu->empreinte_confirmee, "SHA256:x");

    auto seule = lire_params_serveur(json::parse(R"({"adresse":"vous@hote","code":"\u00A0kelo-appairage:x\u3000"})"));
    ASSERT_TRUE(seule) << seule.error().message();
    // Trimming also covers the no-break space and the ideographic space, which a paste can bring
    // along.
    EXPECT_EQ(seule->code, "kelo-appairage:x");
    EXPECT_FALSE(seule->mot_de_passe || seule->phrase || seule->cle_phrase || seule->empreinte_confirmee);

    struct Cas {
        char const* params;
        char const* phrase;
    };
    // A null address is reported as missing, like an absent one, while a value of another type
    // gets the sentence that names its key.
    Cas const refus[] = {
        { "{}", "L’adresse SSH du serveur manque." },
        { R"({"adresse":null})", "L’adresse SSH du serveur manque." },
        { R"({"adresse":3})", "« adresse » doit être un texte." },
        { R"({"adresse":"vous@hote","code":5})", "« code » doit être un texte." },
        { R"({"adresse":"vous@hote","empreinteConfirmee":["SHA256:x"]})", "« empreinteConfirmee » doit être un texte." },
        { "[]", "Les paramètres de connexion doivent former un objet." },
        { "null", "Les paramètres de connexion doivent former un objet." },
    };
    for (auto const& [params, phrase] : refus) {
        SCOPED_TRACE(params);
        auto resultat = lire_params_serveur(json::parse(params));
        ASSERT_FALSE(resultat);
        EXPECT_EQ(resultat.error().message(), phrase);
    }
}
