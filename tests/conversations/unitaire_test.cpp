// Conversation records, capability flags, the speech body, the export documents and file
// names, and the local archive file, without an agent.
#include "api/voix.h"
#include "commandes/dispatcheur.h"
#include "commun/fichier.h"
#include "conversations/archives.h"
#include "conversations/export.h"
#include "conversations/liste.h"
#include "outils/dossier_temporaire.h"
#include <gtest/gtest.h>
#include <cmath>
#include <set>
#include <thread>

using namespace kelo;
using kelo::tests::DossierTemporaire;
using kelo::tests::ecrire;
using kelo::tests::lire;

namespace {

// Throws on text that is not JSON, so a mistyped case fails its test instead of passing as an
// empty value.
json j(char const* texte) { return json::parse(texte); }

// Repeats a whole string because characters such as "é" take two bytes in UTF-8, which the fill
// constructor of std::string cannot repeat. n therefore counts characters, not bytes, when motif
// is one character.
std::string repete(std::string const& motif, std::size_t n)
{
    std::string texte;
    for (std::size_t i = 0; i < n; ++i)
        texte += motif;
    return texte;
}

}

TEST(Conversation, LectureChampParChamp)
{
    // A null attendu marks a case whose apercu alone is checked, after the loop has parsed the
    // record.
    struct Cas {
        char const* nom;
        std::string entree;
        char const* attendu; // compact JSON form, or "aucune"
    };
    // One hundred characters are two hundred bytes. The expected cut at 80 characters thus tells a
    // limit in characters from one in bytes, which would leave 40.
    std::string const apercu = repete("é", 100);
    // Only a missing or non-text id loses the record; any other field of a foreign type becomes
    // null, or false for a flag. A time may be given as text, but without a leading space. A count
    // must be a JSON integer that fits 64 signed bits: 3.0, "3" and 2^63 become null, while -2^63
    // is kept.
    Cas const cas[] = {
        { "complète", R"({"id":"s-1","title":"Titre","preview":"Bonjour","started_at":1700000000,"last_active":1700000100.5,"message_count":3,"source":"cli","pinned":true,"archived":false,"inconnu":1})",
            R"({"id":"s-1","titre":"Titre","apercu":"Bonjour","debut":1700000000.0,"derniere":1700000100.5,"messages":3,"source":"cli","epinglee":true,"archivee":false})" },
        { "id numérique", R"({"id":7,"title":"x"})", "aucune" },
        { "sans id", R"({"title":"x"})", "aucune" },
        { "pas un objet", R"(["s-1"])", "aucune" },
        { "id seul", R"({"id":"s"})",
            R"({"id":"s","titre":null,"apercu":null,"debut":null,"derniere":null,"messages":null,"source":null,"epinglee":false,"archivee":false})" },
        { "derniere reprend le début", R"({"id":"s","started_at":"1700000000.5"})",
            R"({"id":"s","titre":null,"apercu":null,"debut":1700000000.5,"derniere":1700000000.5,"messages":null,"source":null,"epinglee":false,"archivee":false})" },
        { "début avec une espace", R"({"id":"s","started_at":" 1700000000.5"})",
            R"({"id":"s","titre":null,"apercu":null,"debut":null,"derniere":null,"messages":null,"source":null,"epinglee":false,"archivee":false})" },
        { "types étrangers", R"({"id":"s","title":null,"preview":5,"message_count":3.0,"source":false,"pinned":"true","archived":1})",
            R"({"id":"s","titre":null,"apercu":null,"debut":null,"derniere":null,"messages":null,"source":null,"epinglee":false,"archivee":false})" },
        { "compte en texte", R"({"id":"s","message_count":"3"})",
            R"({"id":"s","titre":null,"apercu":null,"debut":null,"derniere":null,"messages":null,"source":null,"epinglee":false,"archivee":false})" },
        { "compte au-delà de 2^63-1", R"({"id":"s","message_count":9223372036854775808})",
            R"({"id":"s","titre":null,"apercu":null,"debut":null,"derniere":null,"messages":null,"source":null,"epinglee":false,"archivee":false})" },
        { "compte minimal", R"({"id":"s","message_count":-9223372036854775808})",
            R"({"id":"s","titre":null,"apercu":null,"debut":null,"derniere":null,"messages":-9223372036854775808,"source":null,"epinglee":false,"archivee":false})" },
        { "aperçu de 100 caractères", R"({"id":"s","preview":")" + apercu + R"("})",
            nullptr },
    };
    for (auto const& c : cas) {
        SCOPED_TRACE(c.nom);
        auto conversation = vers_conversation(json::parse(c.entree));
        if (c.attendu && std::string(c.attendu) == "aucune") {
            EXPECT_FALSE(conversation);
            continue;
        }
        ASSERT_TRUE(conversation);
        if (c.attendu)
            EXPECT_EQ(json_compact(en_json(*conversation)), c.attendu);
        else
            EXPECT_EQ(conversation->apercu, repete("é", 80));
    }
}

TEST(Conversation, ResultatDeRecherche)
{
    auto extrait = repete("a", 300);
    // The extract is cut from 300 to 200 characters. Without last_active, derniere takes
    // session_started, hence 12.0.
    auto r = vers_resultat_recherche(json { { "session_id", "s-2" }, { "title", "T" }, { "snippet", extrait }, { "role", "user" }, { "session_started", 12 } });
    ASSERT_TRUE(r);
    EXPECT_EQ(json_compact(en_json(*r)), R"({"sessionId":"s-2","titre":"T","extrait":")" + repete("a", 200) + R"(","role":"user","derniere":12.0})");
    // last_active wins over session_started even when it is given as text. A missing extract
    // becomes an empty string, whereas a missing title stays null.
    auto sans = vers_resultat_recherche(j(R"({"session_id":"s","last_active":"5","session_started":12})"));
    ASSERT_TRUE(sans);
    EXPECT_EQ(json_compact(en_json(*sans)), R"({"sessionId":"s","titre":null,"extrait":"","role":null,"derniere":5.0})");
    // A plain "id" does not replace session_id, so there is no result.
    EXPECT_FALSE(vers_resultat_recherche(j(R"({"id":"s"})")));
}

TEST(Capacites, DrapeauxDesConversations)
{
    struct Cas {
        char const* document;
        char const* attendu;
    };
    // The filters must form an array, and their names must match exactly: "Archived" and "q " do
    // not count, and the number 3 is skipped without spoiling its neighbour. An endpoint counts by
    // the presence of its key, even with null or false as its value. A document that is not an
    // object turns everything off.
    Cas const cas[] = {
        { R"({"features":{"session_list_filters":["archived","q"]}})", R"({"archivees":true,"filtreTexte":true,"recherche":false,"export":false})" },
        { R"({"features":{"session_list_filters":["archived",3]}})", R"({"archivees":true,"filtreTexte":false,"recherche":false,"export":false})" },
        { R"({"features":{"session_list_filters":"archived"}})", R"({"archivees":false,"filtreTexte":false,"recherche":false,"export":false})" },
        { R"({"features":{"session_list_filters":["Archived","q "]}})", R"({"archivees":false,"filtreTexte":false,"recherche":false,"export":false})" },
        { R"({"endpoints":{"session_search":null,"session_export":false}})", R"({"archivees":false,"filtreTexte":false,"recherche":true,"export":true})" },
        { R"([1,2])", R"({"archivees":false,"filtreTexte":false,"recherche":false,"export":false})" },
    };
    for (auto const& c : cas) {
        SCOPED_TRACE(c.document);
        EXPECT_EQ(json_compact(en_json(capacites_sessions(j(c.document)))), c.attendu);
    }
    // Having no document at all gives the same flags as an empty one.
    EXPECT_EQ(json_compact(en_json(capacites_sessions(std::nullopt))), R"({"archivees":false,"filtreTexte":false,"recherche":false,"export":false})");
}

TEST(Capacites, Voix)
{
    struct Cas {
        char const* document;
        char const* attendu;
    };
    // kelo follows the presence of the endpoint. Once it is there, the voice is available unless
    // "available" is the boolean false, so the text "non" changes nothing. Without the endpoint,
    // an "available" of true is not enough, though the provider is still reported. A provider that
    // is not text becomes null.
    Cas const cas[] = {
        { R"({"endpoints":{"audio_speech":"/v1/audio/speech"}})", R"({"kelo":true,"fournisseur":null,"disponible":true})" },
        { R"({"endpoints":{"audio_speech":{}},"features":{"audio_speech":{"provider":"edge","available":false}}})", R"({"kelo":true,"fournisseur":"edge","disponible":false})" },
        { R"({"endpoints":{"audio_speech":{}},"features":{"audio_speech":{"provider":3,"available":"non"}}})", R"({"kelo":true,"fournisseur":null,"disponible":true})" },
        { R"({"features":{"audio_speech":{"provider":"edge","available":true}}})", R"({"kelo":false,"fournisseur":"edge","disponible":false})" },
        { R"({})", R"({"kelo":false,"fournisseur":null,"disponible":false})" },
    };
    for (auto const& c : cas) {
        SCOPED_TRACE(c.document);
        EXPECT_EQ(json_compact(en_json(capacites_voix_de(j(c.document)))), c.attendu);
    }
    EXPECT_EQ(json_compact(en_json(capacites_voix_de(std::nullopt))), R"({"kelo":false,"fournisseur":null,"disponible":false})");
}

TEST(Voix, CorpsDeLaDemande)
{
    struct Cas {
        std::optional<float> vitesse;
        char const* attendu;
    };
    // The speed is rounded to hundredths, then kept between 0.25 and 4: 1.234 becomes 123.4, then
    // 123, then 1.23. The long decimals are single-precision values widened to double. Zero, a
    // negative speed or infinity is not clamped but left out, as if no speed had been given.
    Cas const cas[] = {
        { 1.234f, R"({"input":"Salut","response_format":"mp3","speed":1.2300000190734863})" },
        { 1.1f, R"({"input":"Salut","response_format":"mp3","speed":1.100000023841858})" },
        { 0.1f, R"({"input":"Salut","response_format":"mp3","speed":0.25})" },
        { 5.0f, R"({"input":"Salut","response_format":"mp3","speed":4.0})" },
        // 1.005 times 100 is 100.5 in single precision, rounded up.
        { 1.005f, R"({"input":"Salut","response_format":"mp3","speed":1.0099999904632568})" },
        { 0.0f, R"({"input":"Salut","response_format":"mp3"})" },
        { -1.0f, R"({"input":"Salut","response_format":"mp3"})" },
        { std::numeric_limits<float>::infinity(), R"({"input":"Salut","response_format":"mp3"})" },
        { std::nullopt, R"({"input":"Salut","response_format":"mp3"})" },
    };
    for (auto const& c : cas) {
        SCOPED_TRACE(c.attendu);
        EXPECT_EQ(json_compact(corps_voix("Salut", c.vitesse, "mp3")), c.attendu);
    }
    // The text is cut at 4096 characters, not bytes: each "ü" takes two bytes, so a byte limit
    // would keep half as many.
    auto long_texte = repete("ü", 5000);
    EXPECT_EQ(corps_voix(long_texte, std::nullopt, "mp3")["input"].get<std::string>(), repete("ü", 4096));
}

TEST(Voix, VitesseHorsDesFlottants)
{
    // 1.5 has an exact binary form, so it comes through decoding without rounding.
    EXPECT_FLOAT_EQ(decoder_valeur(j("1.5"), Type<Vitesse> {})->valeur, 1.5f);
    EXPECT_FALSE(decoder_valeur(j("1e300"), Type<Vitesse> {}));
    // Single precision ends near 3.4e38 on both sides of zero, so -1e39 is refused rather than
    // turned into an infinity.
    EXPECT_FALSE(decoder_valeur(j("-1e39"), Type<Vitesse> {}));
    // A number given as text is refused here, unlike the times of a conversation record.
    EXPECT_FALSE(decoder_valeur(j(R"("1.5")"), Type<Vitesse> {}));
}

TEST(Voix, ErreurReconnueParStatutEtCode)
{
    // The failure carries the message for the user together with the agent's status and code. Both
    // must match, because the status alone does not tell a failed engine from other errors.
    EchecApi avec { Erreur("La voix de Kelo a échoué : x"), ErreurKelo { 502, "tts_failed", "x", "La voix de Kelo a échoué : x" } };
    EXPECT_TRUE(est_erreur_kelo(avec, 502, "tts_failed"));
    EXPECT_FALSE(est_erreur_kelo(avec, 503, "tts_failed"));
    EXPECT_FALSE(est_erreur_kelo(avec, 502, "tts_unavailable"));
    // An answer without a code never matches, even when its status does.
    EchecApi sans_code { Erreur("e"), ErreurKelo { 502, std::nullopt, "x", "e" } };
    EXPECT_FALSE(est_erreur_kelo(sans_code, 502, "tts_failed"));
    // A transport failure has no answer from the agent behind it, so there are no details to
    // compare.
    EXPECT_FALSE(est_erreur_kelo(EchecApi { Erreur("transport"), std::nullopt }, 502, "tts_failed"));
}

TEST(Export, Morceaux)
{
    EXPECT_EQ(date_lisible(1700000000), "14/11/2023 22:13 (UTC)");
    // The fraction and the seconds are dropped, not rounded: the moment is 22:13:20 and shows as
    // 22:13.
    EXPECT_EQ(date_lisible(1700000000.9), "14/11/2023 22:13 (UTC)");
    // Truncation goes towards zero, so -0.5 becomes 0. Rounding down would give the last minute of
    // 1969.
    EXPECT_EQ(date_lisible(-0.5), "01/01/1970 00:00 (UTC)");
    // Beyond the 64-bit range: saturated, not undefined.
    EXPECT_EQ(date_lisible(1e300), "04/12/292277026596 15:30 (UTC)");
    // This is 2^63, the first value past the largest signed 64-bit integer. It must be caught
    // before the conversion and gives the same date as 1e300.
    EXPECT_EQ(date_lisible(9223372036854775808.0), "04/12/292277026596 15:30 (UTC)");
    // NaN compares false with everything, so range checks alone would let it through. It is read
    // as zero.
    EXPECT_EQ(date_lisible(std::nan("")), "01/01/1970 00:00 (UTC)");
    // At the other end, the test asks merely that no exception escapes and leaves the text open.
    EXPECT_NO_THROW(date_lisible(-1e300));

    struct Cas {
        char const* contenu;
        char const* texte;
    };
    // A string is taken as it is and null gives nothing. From an array, the "text" parts are
    // joined by line breaks and the other entries are skipped. Anything else is written as compact
    // JSON with its keys in the order received.
    Cas const contenus[] = {
        { "null", "" },
        { R"("a\nb")", "a\nb" },
        { R"([{"text":"a"},{"image":1},{"text":"b"},3])", "a\nb" },
        { R"({"b":1,"a":[true]})", R"({"b":1,"a":[true]})" },
        { "42", "42" },
        { "false", "false" },
    };
    for (auto const& c : contenus) {
        SCOPED_TRACE(c.contenu);
        // Needs a name because texte_contenu takes a pointer, so that an absent content can be
        // passed as nullptr, as below.
        auto valeur = j(c.contenu);
        EXPECT_EQ(texte_contenu(&valeur), c.texte);
    }
    EXPECT_EQ(texte_contenu(nullptr), "");

    // The trailing line breaks go, but the leading spaces stay, since they may be indentation.
    EXPECT_EQ(bloc_de_code("  x = 1\n\n"), "```\n  x = 1\n```");
    // The fence must be longer than the longest run of backticks inside, or the content would
    // close it: five inside give six outside. It is never shorter than three, as the next case
    // shows.
    EXPECT_EQ(bloc_de_code("a ````` b"), "``````\na ````` b\n``````");
    EXPECT_EQ(bloc_de_code("``"), "```\n``\n```");
    EXPECT_EQ(bloc_de_code(""), "```\n\n```");
}

TEST(Export, TitreSur)
{
    struct Cas {
        std::string titre;
        std::string attendu;
    };
    // Slashes, colons, emoji and control characters become hyphens, while letters of any script
    // stay. Hyphens and dots at the ends are removed, so "../../etc/passwd" leaves no way out of
    // the folder. When nothing is left, the name is "Conversation". The limit is 60 characters: a
    // space left at the end by the cut is trimmed, but a hyphen left there stays.
    Cas const cas[] = {
        { "Plan: été/hiver?", "Plan- été-hiver" },
        { "😀😀", "Conversation" },
        { "   ", "Conversation" },
        { "../../etc/passwd", "etc-passwd" },
        { "..", "Conversation" },
        { "x²·y (l’été), 'ok'_", "x²-y (l’été), 'ok'_" },
        { "Кот — 猫", "Кот - 猫" },
        { repete("a", 100), repete("a", 60) },
        { repete("b", 59) + " c", repete("b", 59) },
        { repete("b", 59) + "-c", repete("b", 59) + "-" },
        { "a\tb\n", "a-b" },
    };
    for (auto const& c : cas) {
        SCOPED_TRACE(c.titre);
        EXPECT_EQ(titre_sur(c.titre), c.attendu);
    }
}

TEST(Export, DocumentMarkdown)
{
    // The document names the program's version, so it is fixed here to keep the expected text
    // stable.
    tests::VersionTemporaire version("4.7.2");
    auto session = j(R"({"id":"s-1","title":"  Idées ","started_at":1700000000})");
    // The messages cover the special cases: a system message, which is counted but not shown; an
    // assistant turn with no text but two calls, the second without name or arguments; a tool
    // result holding backticks; a time given as text, which is ignored; and a message without a
    // role.
    std::vector<json> messages = {
        j(R"({"role":"system","content":"caché"})"),
        j(R"({"role":"user","content":"  Bonjour  ","timestamp":1700000060})"),
        j(R"({"role":"assistant","content":"","tool_calls":[{"function":{"name":"lire","arguments":{"b":1,"a":2}}},{"function":{}}]})"),
        j(R"({"role":"tool","tool_name":"lire","content":"x ````` y\n"})"),
        j(R"({"role":"assistant","content":[{"text":"Voilà"}],"timestamp":"1700000120"})"),
        j(R"({"content":"sans rôle"})"),
    };
    // The title keeps its spaces in the heading, as the separate literals show; the replacement is
    // for a blank one. The unnamed call shows as "outil" with an empty block, and the missing role
    // leaves an empty pair of bold marks.
    std::string attendu = "# " "  Idées " "\n\n"
                          "- Conversation de Kelo : `s-1`\n"
                          "- Commencée le 14/11/2023 22:13 (UTC)\n"
                          "- Exportée le 14/11/2023 22:13 (UTC) par Kelo Desktop 4.7.2\n"
                          "- Messages : 6\n\n---\n"
                          "\n**Vous** · 14/11/2023 22:14 (UTC)\n\nBonjour\n"
                          "\n**Kelo**\n\n"
                          "\n→ Outil `lire`\n\n```\n{\"b\":1,\"a\":2}\n```\n"
                          "\n→ Outil `outil`\n\n```\n\n```\n"
                          "\nRésultat de `lire`\n\n``````\nx ````` y\n``````\n"
                          "\n**Kelo**\n\nVoilà\n"
                          "\n****\n\nsans rôle\n";
    EXPECT_EQ(export_markdown(session, messages, 1700000000), attendu);

    // No id, a started_at given as text, a blank title: only the fixed lines.
    EXPECT_EQ(export_markdown(j(R"({"title":" ","started_at":"1700000000"})"), {}, 1700000000),
        "# Conversation\n\n- Exportée le 14/11/2023 22:13 (UTC) par Kelo Desktop 4.7.2\n- Messages : 0\n\n---\n");

    // The arguments are a string here, so they are written without JSON quotes, and they are cut
    // at 600 characters.
    auto longs = json { { "role", "assistant" }, { "content", "" }, { "tool_calls", json::array({ json { { "function", { { "arguments", repete("é", 1000) } } } } }) } };
    // A null session is accepted and must not stop the messages from being written.
    auto texte = export_markdown(nullptr, { longs }, 0);
    EXPECT_NE(texte.find("```\n" + repete("é", 600) + "\n```"), std::string::npos);
    // Together with the check above, this fixes the cut at exactly 600: a longer run would be
    // found here.
    EXPECT_EQ(texte.find(repete("é", 601)), std::string::npos);
}

TEST(Export, DocumentJson)
{
    tests::VersionTemporaire version("4.7.2");
    // Keys are sorted at each depth, so the nested b and a change places and z comes last, while
    // the messages keep their order. Unlike in the Markdown, the system message is included.
    auto texte = export_json(j(R"({"z":1,"id":"s","sous":{"b":1,"a":2}})"), { j(R"({"role":"system","content":"x"})"), j(R"({"role":"user","content":[]})") }, 1700000000);
    EXPECT_EQ(texte, R"({
  "exporte_le": "2023-11-14T22:13:20Z",
  "exporte_par": "Kelo Desktop 4.7.2",
  "format": "kelo-desktop.export.v1",
  "messages": [
    {
      "content": "x",
      "role": "system"
    },
    {
      "content": [],
      "role": "user"
    }
  ],
  "session": {
    "id": "s",
    "sous": {
      "a": 2,
      "b": 1
    },
    "z": 1
  }
})");
    // An unknown session is written as an explicit null, so the key is always there for a reader.
    EXPECT_NE(export_json(nullptr, {}, 0).find(R"("session": null)"), std::string::npos);
}

TEST(Export, NomsSuccessifsSansRemplacement)
{
    DossierTemporaire dossier;
    // Neither of the two folder levels exists, so the first export has to create both.
    auto const sous = dossier / "Téléchargements" / "profond";
    std::vector<std::string> noms;
    for (int i = 0; i < 3; ++i) {
        // Title, format and time are the same on each turn, so the names collide and a number has
        // to be added, starting from 2.
        auto chemin = chemin_export(sous, "Plan: été?", FormatExport::Markdown, "doc " + std::to_string(i), 1700000000);
        ASSERT_TRUE(chemin) << chemin.error().message();
        noms.push_back(chemin->filename().string());
        // Read back at once, the content shows that the text went to the file whose path was
        // returned.
        EXPECT_EQ(lire(*chemin), "doc " + std::to_string(i));
    }
    EXPECT_EQ(noms, (std::vector<std::string> { "Kelo - Plan- été - 2023-11-14.md", "Kelo - Plan- été - 2023-11-14 (2).md", "Kelo - Plan- été - 2023-11-14 (3).md" }));

    // A folder holding the name counts as taken.
    std::filesystem::create_directories(sous / "Kelo - Conversation - 2023-11-14.json");
    // The name is taken by a folder, which cannot be opened as a file. The search must move on to
    // (2) instead of failing. The empty title gives "Conversation".
    auto chemin = chemin_export(sous, "", FormatExport::Json, "{}", 1700000000);
    ASSERT_TRUE(chemin);
    EXPECT_EQ(chemin->filename().string(), "Kelo - Conversation - 2023-11-14 (2).json");
}

TEST(Export, ExportsSimultanesGardentChacunLeurFichier)
{
    DossierTemporaire dossier;
    constexpr int nombre = 16;
    // Sized before the threads start, so each one writes its own element without a lock and
    // without a reallocation moving the others.
    std::vector<std::string> chemins(nombre);
    std::vector<std::thread> fils;
    for (int i = 0; i < nombre; ++i)
        fils.emplace_back([&, i] {
            // All the threads want the same name at once. Choosing a free name and creating its
            // file must be a single step; a check followed by a write would let two exports take
            // the same path.
            auto chemin = chemin_export(dossier.chemin(), "Même", FormatExport::Json, "export " + std::to_string(i), 1700000000);
            chemins[i] = chemin ? chemin->string() : "";
        });
    for (auto& f : fils)
        f.join();
    // The set merges equal paths, so two exports sharing a file would lower the count. The
    // contents are then checked one by one, which also catches a failed export, stored as an empty
    // path.
    std::set<std::string> distincts(chemins.begin(), chemins.end());
    EXPECT_EQ(distincts.size(), std::size_t(nombre));
    for (int i = 0; i < nombre; ++i)
        EXPECT_EQ(lire(chemins[i]), "export " + std::to_string(i));
}

TEST(Export, DossierImpossible)
{
    DossierTemporaire dossier;
    // A regular file stands where a folder is needed, so creating the path fails whatever the
    // rights of the user running the test.
    ecrire(dossier / "fichier", "x");
    auto chemin = chemin_export(dossier / "fichier" / "sous", "t", FormatExport::Markdown, "x", 0);
    ASSERT_FALSE(chemin);
    EXPECT_FALSE(chemin.error().message().empty());
}

TEST(Export, FormatDecodeOuRefuse)
{
    EXPECT_EQ(decoder_valeur(j(R"("markdown")"), Type<FormatExport> {}), FormatExport::Markdown);
    EXPECT_EQ(decoder_valeur(j(R"("json")"), Type<FormatExport> {}), FormatExport::Json);
    // The match is exact: another case, a file extension, null and a number are all refused, and
    // the message has to name both accepted words.
    for (auto autre : { R"("JSON")", R"("md")", "null", "1" }) {
        SCOPED_TRACE(autre);
        auto refus = decoder_valeur(j(autre), Type<FormatExport> {});
        ASSERT_FALSE(refus);
        EXPECT_NE(refus.error().message().find(R"("markdown" or "json")"), std::string::npos) << refus.error().message();
    }
}

namespace {

// Sets just the fields these tests look at. The others keep their defaults, which appear as null
// or false in the file.
Conversation conversation(std::string id, bool archivee, std::optional<std::string> titre = std::nullopt)
{
    Conversation c;
    c.id = std::move(id);
    c.titre = std::move(titre);
    c.archivee = archivee;
    return c;
}

}

TEST(Archive, ChangementsEtFichier)
{
    DossierTemporaire dossier;
    auto const donnees = dossier / "donnees";
    // Neither the folder nor the file exists yet. Reading gives an empty archive, and the first
    // change below has to create them.
    EXPECT_TRUE(charger_archives(donnees).empty());

    ASSERT_TRUE(mettre_a_jour_archive(donnees, "local", conversation("a", true, "A")));
    ASSERT_TRUE(mettre_a_jour_archive(donnees, "local", conversation("b", true)));
    // The same id under another source is a separate entry, so the later changes to "local" must
    // not touch it.
    ASSERT_TRUE(mettre_a_jour_archive(donnees, "moi@serveur", conversation("a", true)));
    ASSERT_TRUE(mettre_a_jour_archive(donnees, "local", conversation("a", true, "A2")));
    auto archive = charger_archives(donnees);
    ASSERT_EQ(archive["local"].size(), 2u);
    EXPECT_EQ(archive["local"][0].titre, "A2"); // archived again: moved to the front, once
    EXPECT_EQ(archive["local"][1].id, "b");
    EXPECT_EQ(archive["moi@serveur"].size(), 1u);

    // An update with a record that is not archived removes the copy, which is how restoring a
    // conversation reaches the archive.
    ASSERT_TRUE(mettre_a_jour_archive(donnees, "local", conversation("a", false)));
    ASSERT_TRUE(retirer_archive(donnees, "local", "b"));
    // Removing from a source that is not there succeeds and adds no key for it, whereas the update
    // on the next line leaves an empty list under "neuve".
    ASSERT_TRUE(retirer_archive(donnees, "inconnu", "b"));
    ASSERT_TRUE(mettre_a_jour_archive(donnees, "neuve", conversation("z", false)));
    // Emptied sources keep their key, and absent values are written as null instead of being left
    // out. The comparison covers the whole text, so indentation and key order count too.
    EXPECT_EQ(lire(donnees / "archives.json"), R"({
  "local": [],
  "moi@serveur": [
    {
      "id": "a",
      "titre": null,
      "apercu": null,
      "debut": null,
      "derniere": null,
      "messages": null,
      "source": null,
      "epinglee": false,
      "archivee": true
    }
  ],
  "neuve": []
})");
}

TEST(Archive, FichierAbimeLuVide)
{
    DossierTemporaire dossier;
    // The file is taken whole or not at all: in the third text, the count given as a string in
    // "autre" also discards the valid record in "local". This is stricter than reading the agent's
    // records, where such a count becomes null. Text after the end of the document and bytes that
    // are not UTF-8 discard it as well.
    char const* textes[] = {
        "pas du json",
        R"({"local":[{"titre":"sans id"}]})",
        R"({"local":[{"id":"a"}],"autre":[{"id":"b","messages":"3"}]})",
        R"({"local":{"id":"a"}})",
        R"([])",
        R"({"local":[{"id":"a"}]} x)",
        "{\"local\":[{\"id\":\"\xff\"}]}",
    };
    for (auto texte : textes) {
        SCOPED_TRACE(texte);
        ecrire(dossier / "archives.json", texte);
        EXPECT_TRUE(charger_archives(dossier.chemin()).empty());
    }
    // An unknown field does not spoil the file, and fields left out take their defaults.
    ecrire(dossier / "archives.json", R"({"local":[{"id":"a","inconnu":1,"debut":1.5,"messages":4,"archivee":true}]})");
    auto archive = charger_archives(dossier.chemin());
    ASSERT_EQ(archive["local"].size(), 1u);
    EXPECT_EQ(archive["local"][0].debut, 1.5);
    EXPECT_EQ(archive["local"][0].messages, 4);
}

TEST(Archive, ChangementsSimultanesTousGardes)
{
    DossierTemporaire dossier;
    constexpr int nombre = 24;
    std::vector<std::thread> fils;
    // A change reads the whole file, alters it and writes it back. These steps must exclude each
    // other between threads, or a late write would drop what another had just added. The ids
    // differ, so 24 records must remain.
    for (int i = 0; i < nombre; ++i)
        fils.emplace_back([&, i] { (void)mettre_a_jour_archive(dossier.chemin(), "local", conversation("c" + std::to_string(i), true)); });
    for (auto& f : fils)
        f.join();
    EXPECT_EQ(charger_archives(dossier.chemin())["local"].size(), std::size_t(nombre));
}

TEST(Archive, LibelleDeLaSource)
{
    DossierTemporaire dossier;
    // Without a server file the source is the local agent, the key used by the archive tests
    // above.
    EXPECT_EQ(libelle_source(dossier.chemin()), "local");
    // With a server, its address is the label, which keeps the archived copies of different
    // servers apart.
    ecrire(dossier / "serveur.json", R"({"mode":"direct","url":"https://kelo.exemple:8642"})");
    EXPECT_EQ(libelle_source(dossier.chemin()), "https://kelo.exemple:8642");
    // A server file without an address still must not be mixed with the local source, so a fixed
    // label takes its place.
    ecrire(dossier / "serveur.json", R"({"mode":"direct"})");
    EXPECT_EQ(libelle_source(dossier.chemin()), "serveur");
}
