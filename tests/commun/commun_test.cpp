/*
 * Checks the shared helpers against fixed expectations: dates, UTF-8, JSON reading, files, paths,
 * URLs, the HTTP client and background tasks. Most tests walk a table of inputs and expected
 * results, with a trace naming the failing row. The HTTP tests start a local server whose handler
 * prepares the reply, send a real request to it, then compare the outcome with what the server
 * recorded. The application version, the incident receiver and the count of running tasks belong
 * to the whole process, so a test that changes one puts it back or waits for its tasks before it
 * ends.
 */
#include "commun/date.h"
#include "commun/fichier.h"
#include "commun/http.h"
#include "commun/incidents.h"
#include "commun/json.h"
#include "commun/pont.h"
#include "commun/taches.h"
#include "commun/url.h"
#include "commun/utf8.h"
#include "commun/version.h"
#include "etat/etat.h"
#include "outils/dossier_temporaire.h"
#include "outils/serveur_http.h"
#include <atomic>
#include <gtest/gtest.h>
#include <limits>
#include <mutex>
#include <sys/stat.h>
#include <thread>

using namespace kelo;
using kelo::tests::DossierTemporaire;

// Times before 1970 need a division that rounds down. For -1, truncation gives day 0 and second
// -1, while rounding down gives day -1 and second 86399, which prints as 23:59:59 on 31 December
// 1969. In the same way -86401 falls on day -2, not day -1.
TEST(DateIso, SuitLeCalendrierCivil)
{
    struct Cas {
        std::int64_t secondes;
        char const* attendu;
    };
    // The rows pick the calendar's exceptions: 2000 is a leap year because 400 divides it, 2100 is
    // not, so 1 March 2100 directly follows 28 February. Years are padded to four digits and
    // simply grow wider past 9999, without a plus sign.
    Cas const table[] = {
        { 0, "1970-01-01T00:00:00Z" },
        { 1700000000, "2023-11-14T22:13:20Z" },
        { 951782400, "2000-02-29T00:00:00Z" },
        { -1, "1969-12-31T23:59:59Z" },
        { -86400, "1969-12-31T00:00:00Z" },
        { -86401, "1969-12-30T23:59:59Z" },
        { 253402300799, "9999-12-31T23:59:59Z" },
        { 253402300800, "10000-01-01T00:00:00Z" },
        { -62135596800, "0001-01-01T00:00:00Z" },
        { 4107542400, "2100-03-01T00:00:00Z" },
        // The two ends of the range: no step may overflow on the way.
        { std::numeric_limits<std::int64_t>::min(), "-292277022657-01-27T08:29:52Z" },
        { std::numeric_limits<std::int64_t>::max(), "292277026596-12-04T15:30:07Z" },
    };
    for (auto const& [secondes, attendu] : table) {
        SCOPED_TRACE(secondes);
        EXPECT_EQ(date_iso(secondes), attendu);
    }
}

// Replacement follows maximal subparts: a valid beginning that is cut short gives one U+FFFD,
// while bytes that cannot belong together give one each. F4 accepts only 80 to 8F as its next
// byte, so F4 90 80 80 gives four marks, whereas the unfinished F0 9F 98 gives one.
TEST(Utf8, ValideEtRemplace)
{
    struct Cas {
        std::string octets;
        bool valide;
        std::string remplace;
    };
    std::string const fffd = "\xEF\xBF\xBD";
    Cas const table[] = {
        { "abc", true, "abc" },
        { "é€😀", true, "é€😀" },
        { "\xC0\xAF", false, fffd + fffd },               // overlong: each byte invalid
        { "\xED\xA0\x80", false, fffd + fffd + fffd },    // surrogate
        { "\xE2\x82", false, fffd },                      // truncated: one maximal subpart
        { "a\xF4\x90\x80\x80z", false, "a" + fffd + fffd + fffd + fffd + "z" }, // above U+10FFFF
        { "\xF0\x9F\x98", false, fffd },
        { "\xFF", false, fffd },
    };
    for (auto const& [octets, valide, remplace] : table) {
        SCOPED_TRACE(octets);
        EXPECT_EQ(est_utf8(octets), valide);
        EXPECT_EQ(utf8_avec_remplacement(octets), remplace);
    }
}

TEST(Utf8, RognerSuitLesBlancsUnicode)
{
    EXPECT_EQ(rogner("  \t\n abc \r\n"), "abc");
    EXPECT_EQ(rogner("\xC2\xA0\xE2\x80\xAF" "mot\xE3\x80\x80"), "mot"); // no-break spaces, ideographic space
    EXPECT_EQ(rogner("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x"); // zero-width space is not White_Space
    // A text made of blanks alone becomes empty; trimming from both ends must not cross over.
    EXPECT_EQ(rogner(" \xC2\xA0 "), "");
    // Lengths are counted in code points, not bytes: the first two letters here take four bytes,
    // and a cut after two bytes would keep just one letter. Asking for more than the text holds
    // returns it whole.
    EXPECT_EQ(premiers_scalaires("éèà", 2), "éè");
    EXPECT_EQ(premiers_scalaires("ab", 5), "ab");
    EXPECT_EQ(nombre_scalaires("😀é"), 2u);
}

// A newline ends a line rather than opening another, so "a\n" is one line and an empty text has
// none. Whether a last line exists is decided before its carriage return is dropped: in "\r\n\r"
// the final "\r" is a piece of its own and yields a second, empty line.
TEST(Lignes, CoupeeAuxFinsDeLigneSansLeRetourChariot)
{
    using V = std::vector<std::string_view>;
    struct Cas {
        std::string_view texte;
        V attendu;
    };
    for (auto const& [texte, attendu] : std::initializer_list<Cas> {
             { "", V {} },
             { "a", V { "a" } },
             { "a\n", V { "a" } },
             { "\n", V { "" } },
             { "a\r\nb", V { "a", "b" } },
             { "a\n\nb\r", V { "a", "", "b" } },
             { "\r\n\r", V { "", "" } },
         })
        EXPECT_EQ(lignes(texte), attendu) << texte;
    // This mode spares a carriage return only in a last line that no newline ends. The one before
    // a newline is still part of the line ending and goes, as the next check shows.
    EXPECT_EQ(lignes("a\r\nb\r", FinDeTexte::GarderRetour), (std::vector<std::string_view> { "a", "b\r" }));
    EXPECT_EQ(lignes("a\r\n", FinDeTexte::GarderRetour), (std::vector<std::string_view> { "a" }));
}

// Strict reading goes beyond what the nlohmann parser refuses by itself: that parser skips a
// leading byte order mark and accepts a key given twice. Keys have to be compared per object,
// since the same name in two sibling objects is legitimate.
TEST(Json, LectureStricte)
{
    struct Cas {
        std::string texte;
        bool accepte;
    };
    Cas const table[] = {
        { R"({"a":1})", true },
        { " \r\n\t{\"a\":1} \n", true },
        { R"({"a":1,"a":2})", false },
        { R"({"o":{"x":1},"p":{"x":2}})", true }, // same key in two objects is fine
        { R"({"o":{"x":1,"x":1}})", false },
        { R"({"a":1}x)", false },
        { "\xEF\xBB\xBF{}", false },
        { "", false },
    };
    for (auto const& [texte, accepte] : table) {
        SCOPED_TRACE(texte);
        EXPECT_EQ(analyser_json_strict(texte).has_value(), accepte);
    }
}

TEST(Json, ProfondeurBorneeALaLecture)
{
    // Alternates arrays and objects so that both kinds count towards the depth: imbrique(3, "1")
    // gives [{"k":[1]}]. The closing loop runs backwards so that each bracket matches its opener.
    auto imbrique = [](int niveaux, std::string const& milieu) {
        std::string texte;
        for (int i = 0; i < niveaux; ++i)
            texte += i % 2 ? "{\"k\":" : "[";
        texte += milieu;
        for (int i = niveaux - 1; i >= 0; --i)
            texte += i % 2 ? "}" : "]";
        return texte;
    };
    struct Cas {
        std::string nom;
        std::string texte;
        bool accepte;
    };
    // The middle part can add a level of its own: 511 wrappers around an array make exactly 512
    // and pass, 512 around an array make 513 and fail. The string "\\" ends on an escaped
    // backslash, so the quote after it does close the string and the brackets that follow count
    // again.
    Cas const table[] = {
        { "512 niveaux", imbrique(512, "1"), true },
        { "513 niveaux", imbrique(513, "1"), false },
        // Brackets inside strings, escaped quotes included, are not nesting.
        { "crochets dans une chaine", imbrique(511, R"(["[[[{{{\"[[[", "\\"])"), true },
        { "chaine puis vrai niveau", imbrique(512, R"(["\\"])"), false },
        { "20000 niveaux", std::string(20000, '[') + std::string(20000, ']'), false },
        { "20000 niveaux ouverts", std::string(20000, '{'), false },
    };
    for (auto const& [nom, texte, accepte] : table) {
        SCOPED_TRACE(nom);
        // Both readers share the limit and its message. The row of opening braces is not valid
        // JSON either, yet it must report the depth, so nesting has to be measured before a syntax
        // error can be raised.
        for (auto analyser : { &analyser_json, &analyser_json_strict }) {
            auto valeur = analyser(texte);
            EXPECT_EQ(valeur.has_value(), accepte);
            // Sorting and writing run here at the greatest accepted depth. Sorting moves keys
            // without adding or removing any, so the two texts must have the same length.
            if (valeur)
                EXPECT_EQ(json_compact(trier_cles(*valeur)).size(), json_compact(*valeur).size());
            else
                EXPECT_EQ(valeur.error().message(), "JSON invalide : plus de 512 niveaux d’imbrication");
        }
    }
}

TEST(Json, CaractereNulRefuse)
{
    using namespace std::string_literals;
    // The parser would take the text before a NUL as the whole text.
    std::string const table[] = {
        "{\"a\":1}\0{\"x\":1}"s,
        "123\0"s,
        "\0"s,
        "{\"a\":1}\0"s,
        "[1,\0 2]"s,
        "\"a\0b\""s,
        " \0 {\"a\":1}"s,
    };
    for (auto const& texte : table) {
        // Dumping the text as a JSON string shows the NUL as an escape; passed as a C string, the
        // trace would stop at it.
        SCOPED_TRACE(json(texte).dump());
        for (auto analyser : { &analyser_json, &analyser_json_strict }) {
            auto valeur = analyser(texte);
            ASSERT_FALSE(valeur) << json_compact(*valeur);
            EXPECT_EQ(valeur.error().message(), "JSON invalide : caractère nul");
        }
        // The reader with a callback applies the same refusal as the two others.
        EXPECT_FALSE(analyser_json_suivi(texte, nullptr));
    }
}

// JSON may carry half of a surrogate pair as an escape, which has no UTF-8 form and which the
// nlohmann parser refuses. The readers accept it as U+FFFD, so that one broken character does not
// cost the whole text.
TEST(Json, DemiCaractereLuCommeRemplacement)
{
    std::string const remplacement = "\xEF\xBF\xBD";
    struct Cas {
        std::string texte;
        std::string attendu; // the string read, or empty when the text is refused
    };
    Cas const table[] = {
        { R"(["\ud83d"])", remplacement },
        { R"(["\uDE00"])", remplacement },
        { R"(["a\ud83db"])", "a" + remplacement + "b" },
        { R"(["\ud83d\ude00"])", "\xF0\x9F\x98\x80" },
        { R"(["\uD83D\uDE00"])", "\xF0\x9F\x98\x80" },
        { R"(["\ude00\ud83d"])", remplacement + remplacement },
        { R"(["\ud83d\ud83d\ude00"])", remplacement + "\xF0\x9F\x98\x80" },
        { R"(["\ud83d\u0041"])", remplacement + "A" },
        { R"(["\ud83d\n"])", remplacement + "\n" },
        // An escaped backslash before "u" is no escape of a code unit.
        { R"(["\\ud83d"])", "\\ud83d" },
        { R"(["\\\ud83d"])", "\\" + remplacement },
        { R"(["\ud83d\\ude00"])", remplacement + "\\ude00" },
        // Outside strings nothing is rewritten, and a broken escape stays refused.
        { R"(["\ud83"])", "" },
        { R"(["\u"])", "" },
        { R"(["\ud83d)", "" },
    };
    for (auto const& [texte, attendu] : table) {
        SCOPED_TRACE(texte);
        for (auto analyser : { &analyser_json, &analyser_json_strict }) {
            auto valeur = analyser(texte);
            if (attendu.empty()) {
                EXPECT_FALSE(valeur);
                continue;
            }
            ASSERT_TRUE(valeur) << valeur.error().message();
            EXPECT_EQ(valeur->at(0).get<std::string>(), attendu);
        }
    }
    // A key is a string too, and the rest of the text is read as it is.
    auto objet = analyser_json_strict(R"({"\ud83d":"\ud83d","b":[1,"\ude00x"]})");
    ASSERT_TRUE(objet) << objet.error().message();
    // The number, the second key and the letter after the replaced half must come through
    // unchanged, which shows that replacement touches the escapes alone.
    EXPECT_EQ(json_compact(*objet), "{\"" + remplacement + "\":\"" + remplacement + "\",\"b\":[1,\"" + remplacement + "x\"]}");
    // Two keys that read the same once replaced are a key given twice.
    EXPECT_FALSE(analyser_json_strict(R"({"\ud83d":1,"\ud83e":2})"));
    std::vector<std::string> cles;
    // The callback gets each event as the parser goes, and returning true keeps the value. The
    // keys collected must already hold the replacement, so the rewriting has to come before the
    // parser reports anything.
    auto suivi = analyser_json_suivi(R"({"\ud83d":1,"b":{"c":2}})", [&](int, json::parse_event_t evenement, json& valeur) {
        if (evenement == json::parse_event_t::key)
            cles.push_back(valeur.get<std::string>());
        return true;
    });
    ASSERT_TRUE(suivi) << suivi.error().message();
    EXPECT_EQ(cles, (std::vector<std::string> { remplacement, "b", "c" }));
}

TEST(Json, MessageDeLaPageAvecNulOuDemiCaractere)
{
    // The page's message goes through the same reader: nothing after a NUL is left unseen.
    auto nul = lire_message(std::string(R"({"cmd":"lire_reglages"})") + '\0' + R"({"x":1})");
    // The text before the NUL is a complete, valid command, so a reader that stopped there would
    // accept the message and silently drop the rest.
    ASSERT_FALSE(nul);
    EXPECT_NE(nul.error().message().find("caractère nul"), std::string::npos) << nul.error().message();
    // Half an emoji in a text the page sent (JSON.stringify escapes it) keeps the message.
    auto demi = lire_message(R"({"cmd":"nettoyer_texte","args":{"texte":"a\ud83db"}})");
    ASSERT_TRUE(demi) << demi.error().message();
    // The literal is split because a hexadecimal escape takes as many digits as it can: written
    // together, "b" would be read as part of \xBD.
    EXPECT_EQ(demi->args.at("texte"), "a\xEF\xBF\xBD" "b");
}

// Covers the writing side: key order, invalid bytes, short decimals and indentation.
TEST(Json, OrdreDesClesEtUtf8Invalide)
{
    json entree = json::parse(R"({"t":1,"type":"x","titre":{"z":1,"a":2}})");
    // Keys sort by their characters, at each level: "t" comes first as a prefix of the others,
    // then "titre" before "type" because "i" precedes "y". The inner object is sorted too.
    EXPECT_EQ(json_compact(trier_cles(entree)), R"({"t":1,"titre":{"a":2,"z":1},"type":"x"})");
    // By default the nlohmann writer throws on invalid UTF-8. Here the bad byte becomes U+FFFD and
    // writing goes on.
    EXPECT_EQ(json_compact(json("a\xFF" "b")), "\"a\xEF\xBF\xBD" "b\"");
    // Widened to a double, 1.1f is about 1.10000002384, and those digits would show up in the
    // output. The helper must yield the double nearest to the float's short decimal form instead,
    // while 1.0 keeps its fraction.
    EXPECT_EQ(json_compact(nombre_f32(1.1f)), "1.1");
    EXPECT_EQ(json_compact(nombre_f32(1.0f)), "1.0");
    EXPECT_EQ(json_compact(nombre_f32(0.7f)), "0.7");
    EXPECT_EQ(json_joli(json { { "a", 1 }, { "b", json::array() } }), "{\n  \"a\": 1,\n  \"b\": []\n}");
}

// The new content goes to a neighbour named after the target plus ".tmp", which is then renamed
// over it. A reader of the target therefore finds the old content or the new one, not a
// half-written file.
TEST(FichierAtomique, RemplaceOuLaisseLeTemporaire)
{
    DossierTemporaire dossier;
    auto cible = dossier / "reglages.json";
    ASSERT_TRUE(remplacer_fichier(cible, "un"));
    EXPECT_EQ(kelo::tests::lire(cible), "un");
    EXPECT_FALSE(std::filesystem::exists(dossier / "reglages.json.tmp"));
    // The second write meets an existing target, which the rename has to replace.
    ASSERT_TRUE(remplacer_fichier(cible, "deux"));
    EXPECT_EQ(kelo::tests::lire(cible), "deux");

    // A rename onto a folder fails: the temporary file stays, the target is untouched.
    std::filesystem::create_directories(dossier / "bloque" / "x");
    auto echoue = remplacer_fichier(dossier / "bloque", "trois");
    ASSERT_FALSE(echoue);
    EXPECT_NE(echoue.error().message().find("(os error "), std::string::npos);
    // The failure came at the rename, after the content was written in full, so the temporary file
    // still holds what was to be saved.
    EXPECT_EQ(kelo::tests::lire(dossier / "bloque.tmp"), "trois");
}

// The limit is inclusive, and a file past it is refused whole rather than cut: 70000 bytes pass
// with a limit of 70000 and give nothing with 69999.
TEST(FichierBorne, RefuseCeQuiPasseLaLimite)
{
    DossierTemporaire dossier;
    auto fichier = dossier / "config.yaml";
    // Past the read buffer, so that the limit falls inside a later read.
    std::string const contenu(70000, 'a');
    kelo::tests::ecrire(fichier, contenu);
    EXPECT_EQ(lire_fichier_borne(fichier, contenu.size()), contenu);
    EXPECT_EQ(lire_fichier_borne(fichier, contenu.size() + 1), contenu);
    EXPECT_EQ(lire_fichier_borne(fichier, contenu.size() - 1), std::nullopt);
    EXPECT_EQ(lire_fichier_borne(fichier, 0), std::nullopt);
    kelo::tests::ecrire(fichier, "");
    // An empty file is a success with empty content, even at limit 0, and callers must tell it
    // from the missing value. That missing value also stands for an absent file and for a folder,
    // so it does not say which failure occurred.
    EXPECT_EQ(lire_fichier_borne(fichier, 0), "");
    EXPECT_EQ(lire_fichier_borne(dossier / "absent", 10), std::nullopt);
    EXPECT_EQ(lire_fichier_borne(dossier.chemin(), 10), std::nullopt);
}

TEST(TexteErreurOs, DonneLeNumero)
{
    // 28 and 2 are ENOSPC and ENOENT on Linux. The number stays in the text so that the error can
    // be identified whatever the wording.
    EXPECT_EQ(texte_erreur_os(28), "No space left on device (os error 28)");
    EXPECT_EQ(texte_erreur_os(2), "No such file or directory (os error 2)");
}

TEST(Chemins, SuiventLesReglesDeRepli)
{
    SourcesChemins completes { .profil = "/home/u", .donnees_locales = "/home/u/.local/share",
        .donnees_itinerantes = "/home/u/.config", .kelo_home = std::nullopt, .temporaire = "/tmp" };
    Chemins c = calculer_chemins(completes);
    EXPECT_EQ(c.profil, "/home/u");
    EXPECT_EQ(c.kelo_home, "/home/u/.local/share/kelo");
    EXPECT_EQ(c.dossier_installation, "/home/u/.local/share/Programs/Kelo");
    EXPECT_EQ(c.chemin_lanceur, "/home/u/.local/share/Programs/Kelo/bin/kelo");
    EXPECT_EQ(c.donnees_app, std::filesystem::path("/home/u/.config") / identifiant_application);

    // An empty override counts as no override and falls back to the local data folder. A relative
    // one, in the next case, is kept exactly as given and not made absolute.
    auto vide = completes;
    vide.kelo_home = "";
    EXPECT_EQ(calculer_chemins(vide).kelo_home, "/home/u/.local/share/kelo");
    auto relatif = completes;
    relatif.kelo_home = "ailleurs/kelo";
    EXPECT_EQ(calculer_chemins(relatif).kelo_home, "ailleurs/kelo");

    // With nothing but a temporary folder known, each path still gets a value: the profile becomes
    // the current folder, the installation hangs below it, and the application data goes under the
    // temporary folder.
    SourcesChemins rien { .temporaire = "/var/tmp" };
    Chemins r = calculer_chemins(rien);
    EXPECT_EQ(r.profil, ".");
    EXPECT_EQ(r.dossier_installation, "./AppData/Local/Programs/Kelo");
    EXPECT_EQ(r.donnees_app, "/var/tmp/kelo-desktop");
}

TEST(Url, LitLHoteCommeLeClient)
{
    struct Cas {
        char const* texte;
        bool valide;
        char const* hote;
        std::uint16_t port;
        bool identifiants;
    };
    Cas const table[] = {
        { "http://127.0.0.1:8642/v1", true, "127.0.0.1", 8642, false },
        { "https://Exemple.ORG", true, "exemple.org", 443, false },
        { "http://[::1]:9/", true, "::1", 9, false },
        { "http://192.168.1.1:80@public.example/", true, "public.example", 80, true },
        { "ftp://x.org", false, "", 0, false },
        { "pas une adresse", false, "", 0, false },
    };
    for (auto const& [texte, valide, hote, port, identifiants] : table) {
        SCOPED_TRACE(texte);
        auto url = analyser_url(texte);
        ASSERT_EQ(url.has_value(), valide);
        if (!url)
            continue;
        EXPECT_EQ(url->hote, hote);
        EXPECT_EQ(url->port, port);
        EXPECT_EQ(url->avec_identifiants, identifiants);
    }
}

TEST(Url, AdressesDeBoucleLocale)
{
    struct Cas {
        char const* hote;
        bool boucle;
    };
    Cas const table[] = {
        { "localhost", true },
        { "127.0.0.1", true },
        { "127.9.9.9", true },
        { "::1", true },
        { "::ffff:127.0.0.1", true },
        { "10.2.3.4", false },
        { "172.16.0.1", false },
        { "172.32.0.1", false },
        { "192.168.1.1", false },
        { "169.254.1.1", false },
        { "fd00::1", false },
        { "fe80::1", false },
        { "8.8.8.8", false },
        { "localhost.example.org", false },
        { "2001:db8::1", false },
    };
    for (auto const& [hote, boucle] : table) {
        SCOPED_TRACE(hote);
        EXPECT_EQ(hote_boucle_locale(hote), boucle);
    }
}

TEST(Url, HttpSeulementVersCetOrdinateur)
{
    struct Cas {
        char const* adresse;
        bool locale;
    };
    Cas const table[] = {
        { "http://127.0.0.1:8123/x", true },
        { "http://127.0.0.2", true },
        { "http://localhost", true },
        { "http://LOCALHOST:80/", true },
        { "http://[::1]:9000/", true },
        { "http://localhost.evil.example", false },
        { "http://127.0.0.1.evil.example", false },
        { "http://localhost@evil.example", false },
        { "http://127.0.0.1:80@evil.example/", false },
        { "http://evil.example/?r=http://127.0.0.1", false },
        { "http://10.0.0.2", false },
        { "https://127.0.0.1", false },
        { "HTTP://127.0.0.1", false },
        { "http:127.0.0.1", false },
        { "", false },
    };
    for (auto const& [adresse, locale] : table) {
        SCOPED_TRACE(adresse);
        EXPECT_EQ(adresse_http_locale(adresse), locale);
    }
}

// The version is handed out as a view, so the text behind it must outlive its replacement.
TEST(VersionApplication, SeChangeSansInvaliderCeQuiAEteLu)
{
    std::string avant(version_application());
    std::string_view lue;
    {
        // Each of these objects puts the previous version back when destroyed. They nest, and
        // leaving the block undoes them in reverse order, ending on the version saved before it.
        kelo::tests::VersionTemporaire version("1.2.3");
        lue = version_application();
        kelo::tests::VersionTemporaire autre("2.0.0");
        EXPECT_EQ(version_application(), "2.0.0");
    }
    // A task may still hold what it read before a change.
    EXPECT_EQ(lue, "1.2.3");
    EXPECT_EQ(version_application(), avant);
}

TEST(ClientHttp, EnvoieLAgentUtilisateurUneFois)
{
    kelo::tests::VersionTemporaire version("4.7.2");
    kelo::tests::ServeurHttp serveur([](auto const&) { return kelo::tests::ReponsePreparee { .statut = 200, .corps = "ok" }; });
    auto reponse = envoyer_http({ .url = serveur.url() + "/x" }, {});
    ASSERT_TRUE(reponse) << reponse.error().message;
    EXPECT_EQ(reponse->statut, 200);
    EXPECT_EQ(reponse->corps, "ok");
    auto recues = serveur.requetes();
    ASSERT_EQ(recues.size(), 1u);
    // The count guards against the header being sent twice, once by the client's own setting and
    // once in the header list.
    EXPECT_EQ(recues[0].entetes.count("user-agent"), 1u);
    EXPECT_EQ(recues[0].entete("user-agent"), "kelo-desktop/4.7.2");

    auto sans = envoyer_http({ .url = serveur.url() + "/y" }, { .avec_agent_utilisateur = false });
    ASSERT_TRUE(sans);
    EXPECT_EQ(serveur.requetes()[1].entetes.count("user-agent"), 0u);

    // The version is read at each request, not kept from the first one.
    {
        kelo::tests::VersionTemporaire autre("10.0.1");
        ASSERT_TRUE(envoyer_http({ .url = serveur.url() + "/z" }, {}));
    }
    // The block above has ended, so the version is 4.7.2 again and this request must carry it.
    ASSERT_TRUE(envoyer_http({ .url = serveur.url() + "/w" }, {}));
    recues = serveur.requetes();
    ASSERT_EQ(recues.size(), 4u);
    EXPECT_EQ(recues[2].entete("user-agent"), "kelo-desktop/10.0.1");
    EXPECT_EQ(recues[3].entete("user-agent"), "kelo-desktop/4.7.2");
}

TEST(ClientHttp, MotLesEchecs)
{
    // A port nobody listens on: bind one, learn it, close it.
    std::uint16_t port;
    {
        kelo::tests::ServeurHttp serveur([](auto const&) { return kelo::tests::ReponsePreparee {}; });
        port = serveur.port();
    }
    auto refuse = envoyer_http({ .url = "http://127.0.0.1:" + std::to_string(port) + "/" }, {});
    ASSERT_FALSE(refuse);
    EXPECT_EQ(refuse.error().genre, GenreEchecHttp::Connexion);
    // 111 is ECONNREFUSED on Linux; the system's cause is passed on instead of a general failure
    // text.
    EXPECT_EQ(refuse.error().message, "Connection refused (os error 111)");

    // A line break in a header value would start a second header on the wire. The error kind is
    // the request's own and not a connection failure, so the check comes before any attempt to
    // reach the port.
    auto entete = envoyer_http({ .url = "http://127.0.0.1:1/", .entetes = { { "X-A", "b\r\nX-B: c" } } }, {});
    ASSERT_FALSE(entete);
    EXPECT_EQ(entete.error().genre, GenreEchecHttp::Requete);

    kelo::tests::ServeurHttp lent([](auto const&) {
        return kelo::tests::ReponsePreparee { .morceaux = { "a" }, .avant_envoi = [] { std::this_thread::sleep_for(std::chrono::milliseconds(600)); } };
    });
    // The server waits 600 ms before it sends, three times the total allowed here, so the time
    // limit must end the request first.
    auto delai = envoyer_http({ .url = lent.url() }, { .total = std::chrono::milliseconds(200) });
    ASSERT_FALSE(delai);
    EXPECT_EQ(delai.error().genre, GenreEchecHttp::Delai);
}

TEST(ClientHttp, SuitLeFluxEtSArreteSurAnnulation)
{
    kelo::tests::ServeurHttp serveur([](auto const&) {
        return kelo::tests::ReponsePreparee { .morceaux = { "un", "deux", "trois" }, .sans_longueur = true };
    });
    std::string recu;
    long statut_vu = 0;
    // Returning true from either callback lets the transfer go on. Once a data callback is given,
    // the pieces go to it and the reply's own body stays empty, so the content is not held twice.
    auto reponse = envoyer_http({ .url = serveur.url(),
                                    .sur_entetes = [&](long statut, auto const&) { statut_vu = statut; return true; },
                                    .sur_donnees = [&](std::string_view m) { recu += m; return true; } },
        {});
    ASSERT_TRUE(reponse);
    EXPECT_EQ(statut_vu, 200);
    EXPECT_EQ(recu, "undeuxtrois");
    EXPECT_TRUE(reponse->corps.empty());

    Signal annulation;
    // The signal is set before the request begins, so the client must notice a cancellation that
    // already happened and not just one that arrives during the transfer.
    annulation.declencher();
    auto annule = envoyer_http({ .url = serveur.url() }, { .annulation = &annulation });
    ASSERT_FALSE(annule);
    EXPECT_EQ(annule.error().genre, GenreEchecHttp::Annulation);
}

// A host given a fixed resolution is reached at that address, never looked up: "localhost"
// would lead to 127.0.0.1, where the decoy listens on the same port.
TEST(ClientHttp, ResolutionsFixeesSansRecherche)
{
    auto repondre = [](char const* qui) {
        return [qui](kelo::tests::RequeteRecue const&) { return kelo::tests::ReponsePreparee { .statut = 200, .corps = qui }; };
    };
    // Two servers share one port on different loopback addresses, and each answers with its own
    // name, so the body received tells which address was contacted.
    auto paire = kelo::tests::paire_sur_un_port(repondre("vise"), repondre("leurre"));
    std::string const port = std::to_string(paire.port());
    struct Cas {
        char const* nom;
        std::string url;
        std::vector<std::string> resolutions;
        std::string atteint;
    };
    // Entries read host:port:addresses, the form libcurl uses for fixed resolutions. "*" stands
    // for any host on that port, and several addresses are separated by commas. The last row fixes
    // nothing and reaches the decoy, which proves that the other rows owe their result to the
    // entry.
    Cas const table[] = {
        { "par son nom", "http://localhost:" + port + "/x", { "localhost:" + port + ":127.0.0.2" }, "vise" },
        { "par le joker, nom en capitales", "http://LocalHost:" + port + "/x", { "*:" + port + ":127.0.0.2" }, "vise" },
        { "plusieurs adresses", "http://localhost:" + port + "/x", { "localhost:" + port + ":127.0.0.2,[::1]" }, "vise" },
        { "sans résolution fixée", "http://localhost:" + port + "/x", {}, "leurre" },
    };
    for (auto const& [nom, url, resolutions, atteint] : table) {
        SCOPED_TRACE(nom);
        auto reponse = envoyer_http({ .url = url }, { .resolutions = resolutions });
        ASSERT_TRUE(reponse) << reponse.error().message;
        EXPECT_EQ(reponse->corps, atteint);
    }
}

TEST(ClientHttp, GardeLeCorpsJusquASaLimiteEtRienAuDela)
{
    struct Cas {
        char const* nom;
        kelo::tests::ReponsePreparee reponse;
        bool garde;
    };
    std::string const mille(1000, 'a');
    // The limit is inclusive and applies to the running total: 600 + 401 bytes come in pieces that
    // each fit under 1000 but add up to 1001. With no length announced, the excess can be seen
    // only as the data arrives.
    Cas const table[] = {
        { "exactement la limite", { .corps = mille }, true },
        { "un octet de trop", { .corps = mille + "b" }, false },
        { "par morceaux sans longueur", { .morceaux = { mille.substr(0, 600), mille.substr(0, 401) } }, false },
        { "par morceaux jusqu'à la limite", { .morceaux = { mille.substr(0, 600), mille.substr(0, 400) } }, true },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.nom);
        kelo::tests::ServeurHttp serveur([&](auto const&) { return cas.reponse; });
        auto reponse = envoyer_http({ .url = serveur.url() }, { .taille_max_corps = 1000 });
        if (cas.garde) {
            ASSERT_TRUE(reponse) << reponse.error().message;
            EXPECT_EQ(reponse->corps.size(), 1000u);
            continue;
        }
        ASSERT_FALSE(reponse);
        EXPECT_EQ(reponse.error().genre, GenreEchecHttp::Taille);
        EXPECT_EQ(reponse.error().message, "La réponse dépasse 1000 octets : la requête a été arrêtée.");
    }
    // A body handed over piece by piece is the reader's to bound.
    kelo::tests::ServeurHttp serveur([&](auto const&) { return kelo::tests::ReponsePreparee { .corps = mille + mille }; });
    std::size_t lus = 0;
    // The callback counts and returns true, and all 2000 bytes pass despite the limit of 1000: the
    // limit protects the body kept in memory, and here none is kept.
    auto flux = envoyer_http({ .url = serveur.url(), .sur_donnees = [&](std::string_view m) { return lus += m.size(), true; } },
        { .taille_max_corps = 1000 });
    ASSERT_TRUE(flux) << flux.error().message;
    EXPECT_EQ(lus, 2000u);
}

TEST(ClientHttp, UnCorpsSansFinSArreteVite)
{
    // The server sends as fast as loopback goes, forever: without a limit the client would
    // keep gigabytes within seconds.
    std::atomic<std::uint64_t> envoyes = 0;
    std::string const bloc(64u << 10, 'x');
    kelo::tests::ServeurHttp serveur([&](auto const&) {
        return kelo::tests::ReponsePreparee { .suite = [&]() -> std::optional<std::string> {
            envoyes += bloc.size();
            return bloc;
        } };
    });
    // Only a guard: the size limit must end the request long before.
    auto reponse = envoyer_http({ .url = serveur.url() }, { .total = std::chrono::seconds(60) });
    // No size option was given, so the default limit of 4 Mo has to apply by itself.
    ASSERT_FALSE(reponse);
    EXPECT_EQ(reponse.error().genre, GenreEchecHttp::Taille);
    EXPECT_EQ(reponse.error().message, "La réponse dépasse 4 Mo : la requête a été arrêtée.");
    // What the server got out is the limit plus what the two socket buffers held.
    EXPECT_LT(envoyes.load(), taille_corps_json + (32u << 20));
}

// The body limit does not cover headers, which have a bound of their own: 300 values of 1000 bytes
// exceed 256 ko (262144 bytes) before names are even counted.
TEST(ClientHttp, DesEntetesSansMesureArretent)
{
    std::vector<std::pair<std::string, std::string>> entetes;
    for (int i = 0; i < 300; ++i)
        entetes.emplace_back("X-Remplissage-" + std::to_string(i), std::string(1000, 'e'));
    // The handler holds the header list by reference, so shortening the list further down changes
    // what this same server replies next.
    kelo::tests::ServeurHttp serveur([&](auto const&) { return kelo::tests::ReponsePreparee { .entetes = entetes, .corps = "ok" }; });
    auto reponse = envoyer_http({ .url = serveur.url() }, {});
    ASSERT_FALSE(reponse);
    EXPECT_EQ(reponse.error().genre, GenreEchecHttp::Taille);
    EXPECT_EQ(reponse.error().message, "Les en-têtes de la réponse dépassent 256 ko : la requête a été arrêtée.");

    entetes.resize(100); // 100 kB of headers still pass
    auto assez = envoyer_http({ .url = serveur.url() }, {});
    ASSERT_TRUE(assez) << assez.error().message;
    EXPECT_EQ(assez->entete("X-Remplissage-99"), std::string(1000, 'e'));
}

TEST(ClientHttp, UnFiletDeDonneesSArreteSousLePlancher)
{
    // One byte every 50 ms: the silence limit starts again at each, the rate floor does not.
    kelo::tests::ServeurHttp serveur([](auto const&) {
        return kelo::tests::ReponsePreparee { .suite = []() -> std::optional<std::string> { return "x"; },
            .pas = std::chrono::milliseconds(50) };
    });
    OptionsHttp options { .total = std::chrono::seconds(60), .silence = std::chrono::seconds(1) };
    // One byte every 50 ms is about 20 bytes per second, well under the 1024 required over one
    // second, although no gap comes near the silence limit.
    options.debit_minimal = OptionsHttp::DebitMinimal { 1024, std::chrono::seconds(1) };
    auto debut = std::chrono::steady_clock::now();
    auto reponse = envoyer_http({ .url = serveur.url() }, options);
    ASSERT_FALSE(reponse);
    EXPECT_EQ(reponse.error().genre, GenreEchecHttp::Delai);
    EXPECT_EQ(reponse.error().message, "Le transfert est trop lent (moins de 1 ko par seconde pendant 1 s) : il a été arrêté.");
    // Ending well before the 60 s total shows that the rate floor stopped the transfer, since both
    // limits report the same kind of error.
    EXPECT_LT(std::chrono::steady_clock::now() - debut, std::chrono::seconds(30));

    // The silence limit alone still ends a body that stops coming, in its own words.
    kelo::tests::ServeurHttp muet([](auto const&) {
        return kelo::tests::ReponsePreparee { .morceaux = { "a" }, .suite = []() -> std::optional<std::string> { return "b"; },
            .pas = std::chrono::seconds(30) };
    });
    // After "a" the next byte is 30 s away, so 300 ms of silence ends the request. No rate floor
    // is set here, which leaves the silence limit to act alone.
    auto silence = envoyer_http({ .url = muet.url() }, { .total = std::chrono::seconds(60), .silence = std::chrono::milliseconds(300) });
    ASSERT_FALSE(silence);
    EXPECT_EQ(silence.error().genre, GenreEchecHttp::Delai);
    EXPECT_EQ(silence.error().message, "Rien n’a été reçu pendant 300 ms : la requête a été arrêtée.");
}

TEST(TailleLisible, EnUnitesEntieres)
{
    struct Cas {
        std::uint64_t octets;
        char const* attendu;
    };
    // A larger unit is used only when it divides the size exactly, so no figure is rounded: 1536
    // ko is not shown as 1.5 Mo, and one byte over 4 Mo falls back to bytes. Zero takes the
    // singular, as French requires.
    Cas const table[] = {
        { 0, "0 octet" }, { 1, "1 octet" }, { 1000, "1000 octets" }, { 1024, "1 ko" },
        { 256u << 10, "256 ko" }, { 4u << 20, "4 Mo" }, { (4u << 20) + 1, "4194305 octets" }, { 1536u << 10, "1536 ko" },
    };
    for (auto const& [octets, attendu] : table) {
        SCOPED_TRACE(octets);
        EXPECT_EQ(taille_lisible(octets), attendu);
    }
}

TEST(Taches, ComptentEtSignalent)
{
    // The task shares ownership of the signal, which therefore lives as long as the task does even
    // if the test leaves early.
    auto signal = std::make_shared<Signal>();
    lancer_tache([signal] { signal->attendre(); });
    // The task is still blocked, so the wait must give up after 50 ms and say so. This relies on
    // the task count being process-wide, as does the wait after the signal.
    EXPECT_FALSE(attendre_fin_taches(std::chrono::milliseconds(50)));
    signal->declencher();
    EXPECT_TRUE(attendre_fin_taches(std::chrono::seconds(5)));
    // The signal is already set, so the sleep is cut short and returns false instead of lasting 5
    // s.
    EXPECT_FALSE(dormir_sauf_annulation(std::chrono::seconds(5), signal.get()));
}

TEST(Taches, UneExceptionNArreteQueSaTache)
{
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> incidents;
    // Tasks report from their own threads, possibly at the same moment, hence the lock around the
    // list.
    definir_receveur_incidents([&](std::string_view ou, std::exception_ptr erreur) {
        std::lock_guard verrou(mutex);
        incidents.emplace_back(std::string(ou), texte_exception(erreur));
    });
    auto voisine = std::make_shared<Signal>();
    auto voisine_finie = std::make_shared<Signal>();
    lancer_tache([voisine, voisine_finie] {
        voisine->attendre();
        voisine_finie->declencher();
    });
    lancer_tache([] { throw std::runtime_error("boum"); });
    // A thrown value that is not a std::exception has no message, so it must come out as the
    // generic text rather than escape the handler and end the process.
    lancer_tache([] { throw 42; });
    EXPECT_TRUE(tests::attendre_que([&] {
        std::lock_guard verrou(mutex);
        return incidents.size() == 2;
    }));
    // The process and the other task go on; the count stays right.
    voisine->declencher();
    EXPECT_TRUE(voisine_finie->attendre(std::chrono::seconds(10)));
    EXPECT_TRUE(attendre_fin_taches(std::chrono::seconds(10)));
    // A task that throws must still be taken off the count; otherwise every later wait for the
    // tasks to finish would time out.
    EXPECT_EQ(taches_en_cours(), 0u);
    // The receiver refers to the local mutex and list, so it has to be removed before they go out
    // of scope.
    definir_receveur_incidents({});
    // The two failing tasks run in no fixed order, so the reports are sorted before comparison.
    std::sort(incidents.begin(), incidents.end());
    using Paire = std::pair<std::string, std::string>;
    EXPECT_EQ(incidents, (std::vector<Paire> { { "tâche", "boum" }, { "tâche", "erreur inconnue" } }));
}

TEST(Taches, AttenteBorneeDUnTravailSansLimiteAElle)
{
    using Horloge = std::chrono::steady_clock;
    auto const loin = [] { return Horloge::now() + std::chrono::seconds(60); };
    EXPECT_EQ(attendre_au_plus<int>([] { return 7; }, loin()), 7);

    // Past the limit nothing is given; the thread ends later on its own, uncounted.
    auto libere = std::make_shared<Signal>();
    auto fini = std::make_shared<Signal>();
    auto avant = taches_en_cours();
    auto tard = attendre_au_plus<std::string>([libere, fini] {
        libere->attendre();
        // The destructor runs after the returned string has been built, so the signal means that
        // the late result was really produced and had nobody left to receive it.
        struct Fin {
            std::shared_ptr<Signal> signal;
            ~Fin() { signal->declencher(); }
        } fin { fini };
        return std::string(4096, 'x');
    }, Horloge::now() + std::chrono::milliseconds(50));
    EXPECT_FALSE(tard);
    EXPECT_EQ(taches_en_cours(), avant);
    libere->declencher();
    EXPECT_TRUE(fini->attendre(std::chrono::seconds(10)));

    // An exception ends the wait at once, reported as any task's.
    std::mutex mutex;
    std::vector<std::string> lieux;
    definir_receveur_incidents([&](std::string_view ou, std::exception_ptr) {
        std::lock_guard verrou(mutex);
        lieux.emplace_back(ou);
    });
    // The limit is kept in a variable so that the check after the call can prove the wait ended
    // before it, and not because of it.
    auto limite = loin();
    EXPECT_FALSE(attendre_au_plus<int>([]() -> int { throw std::runtime_error("boum"); }, limite));
    EXPECT_LT(Horloge::now(), limite);
    definir_receveur_incidents({});
    // The list is read right after the call, so the report must be made before the wait is
    // released. The place differs from an ordinary task's, which tells bounded work apart in the
    // incidents.
    EXPECT_EQ(lieux, std::vector<std::string> { "travail borné" });
}

TEST(CaractereNul, RefuseAvantDePasserLaLimiteDUneChaineC)
{
    EXPECT_TRUE(refuser_caractere_nul("abcd", "Le nom du modèle"));
    // The explicit length keeps the NUL and what follows; built from the bare literal, the string
    // would stop at "ab" and have nothing to refuse.
    auto refuse = refuser_caractere_nul(std::string("ab\0cd", 5), "Le nom du modèle");
    ASSERT_FALSE(refuse);
    EXPECT_EQ(refuse.error().message(), "Le nom du modèle ne peut pas contenir de caractère nul.");

    // The HTTP client sends nothing that a NUL would cut.
    std::atomic<int> recues = 0;
    kelo::tests::ServeurHttp serveur([&](auto const&) { return ++recues, kelo::tests::ReponsePreparee {}; });
    std::string const nul("\0", 1);
    // One request for each place where a NUL can slip in: the URL, the method, a header's value
    // and a header's name. A C library would read each only up to the NUL and send something other
    // than what was asked.
    RequeteHttp const requetes[] = {
        { .url = serveur.url() + nul + "x" },
        { .methode = "GET" + nul + "X", .url = serveur.url() },
        { .url = serveur.url(), .entetes = { { "X-A", "b" + nul + "c" } } },
        { .url = serveur.url(), .entetes = { { "X-A" + nul, "b" } } },
    };
    for (auto const& requete : requetes) {
        auto envoi = envoyer_http(requete, {});
        ASSERT_FALSE(envoi);
        EXPECT_EQ(envoi.error().genre, GenreEchecHttp::Requete);
    }
    EXPECT_EQ(recues.load(), 0);
    // The same server does receive an ordinary request, so the zero just checked comes from the
    // refusals and not from a server that was out of reach.
    EXPECT_TRUE(envoyer_http({ .url = serveur.url() }, {}));
    EXPECT_EQ(recues.load(), 1);
}

