// The conversation commands against the stand-in agent's gateway, through the command bodies
// and, for speech and the export format, through the dispatcher.
#include "agent_factice/passerelle_factice.h"
#include "api/voix.h"
#include "commandes/dispatcheur.h"
#include "commun/date.h"
#include "commun/delais.h"
#include "conversations/archives.h"
#include "conversations/export.h"
#include "conversations/liste.h"
#include "outils/serveur_http.h"
#include "etat/etat.h"
#include <gtest/gtest.h>

using namespace kelo;
using namespace kelo::tests;

namespace {

// Collects six bits per character in valeur and emits a byte as soon as eight are pending. For
// "TWFu" the pending count goes 6, 12 then 4, 10 then 2, 8 then 0, which gives the three bytes
// "Man". Expects the standard alphabet without line breaks.
std::string base64_decode(std::string const& texte)
{
    std::string const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string sortie;
    unsigned valeur = 0;
    int bits = 0;
    for (char c : texte) {
        // Padding ends the data. The two or four bits still pending at that point are filler and
        // are dropped.
        if (c == '=')
            break;
        valeur = (valeur << 6) | static_cast<unsigned>(alphabet.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // valeur is never cleared, so the mask removes the bits of bytes already emitted that
            // still sit above the current one.
            sortie += static_cast<char>((valeur >> bits) & 0xFF);
        }
    }
    return sortie;
}

class Conversations : public ::testing::Test {
protected:
    // delais() hands out a reference to shared settings. Saving and restoring them keeps a test
    // that changes a delay, as VoixReessayeeUneFois does, from slowing or breaking the tests run
    // after it.
    void SetUp() override { m_sauvegarde = delais(); }
    void TearDown() override { delais() = m_sauvegarde; }

    // Wraps valeur under "sessions", so tests write just that part. A test that needs another part
    // as well, such as "executions", has to call m_agent.scenario itself.
    void sessions(json valeur) { m_agent.scenario(json { { "sessions", std::move(valeur) } }); }

    // The requests the conversations part noted, those whose path starts with `debut`.
    std::vector<json> requetes(std::string const& debut) const
    {
        // Entries are copied in the order of the log, so callers can use at(0) for the first match
        // and back() for the latest. The match is by prefix: "/api/sessions" also finds
        // "/api/sessions/search" and "/api/sessions/{id}".
        std::vector<json> trouvees;
        for (auto& appel : m_agent.appels())
            if (appel.contains("sessions") && appel["chemin"].get<std::string>().starts_with(debut))
                trouvees.push_back(appel);
        return trouvees;
    }
    std::size_t lectures_capacites() const
    {
        // Reads the fields through value() with a default, so a noted entry without "http" or
        // "chemin" counts as zero instead of throwing. The comparison adds 0 or 1 to n.
        std::size_t n = 0;
        for (auto& appel : m_agent.appels())
            n += appel.value("http", "") == "GET" && appel.value("chemin", "") == "/v1/capabilities";
        return n;
    }
    static std::vector<std::string> ids(json const& liste, char const* cle = "id")
    {
        // The order of the list is kept, so comparing the result checks the order as well as the
        // members.
        std::vector<std::string> resultat;
        for (auto const& e : liste)
            resultat.push_back(e[cle].get<std::string>());
        return resultat;
    }
    // One call through the program's command table, answered synchronously.
    std::string appeler(std::string_view nom, json const& arguments)
    {
        // The executor runs the task on the spot, so enveloppe is filled before the return. The
        // responder holds it by reference and must not be called later. EXPECT_TRUE is needed here
        // because the ASSERT macros cannot be used in a function that returns a value.
        std::string enveloppe;
        ContexteCommandes contexte { &m_etat, [](std::function<void()> f) { f(); } };
        EXPECT_TRUE(gestionnaire_commandes(table_commandes(), contexte, nom, arguments, Repondeur([&](std::string const& e) { enveloppe = e; })));
        return enveloppe;
    }
    std::filesystem::path const& donnees() const { return m_agent.chemins().donnees_app; }

    // The order of these members matters: the gateway and the state are both built from m_agent,
    // so it must be declared first, and it is then destroyed after them.
    AgentFactice m_agent;
    PasserelleFactice m_passerelle { m_agent };
    Etat m_etat { m_agent.chemins() };
    Delais m_sauvegarde;
};

// Capabilities of an agent that offers everything the conversations use. The endpoint entries are
// empty objects because their presence is what counts. Tests that leave this out exercise the
// fallbacks: no search, the local archive, the locally built export.
json const capacites_completes = json::parse(R"({"features":{"session_list_filters":["archived","q"]},"endpoints":{"session_search":{},"session_export":{},"audio_speech":{}}})");

}

TEST_F(Conversations, ListeFiltreeEtLue)
{
    // Hidden records are dropped even when pinned, and archived ones are dropped unless pinned.
    // The numeric id 7 makes a record unreadable. "hidden":"true" is text, not a boolean, so that
    // record stays.
    sessions({ { "liste", json::parse(R"([
        {"id":"ordinaire","title":"Une","preview":"p","started_at":10,"message_count":2},
        {"id":"cachee","hidden":true},
        {"id":"cachee-epinglee","hidden":true,"pinned":true},
        {"id":"archivee-epinglee","archived":true,"pinned":true},
        {"id":"archivee","archived":true},
        {"id":7},
        {"id":"cachee-texte","hidden":"true"}
    ])") } });
    auto liste = lister_conversations(m_etat);
    ASSERT_TRUE(liste) << liste.error().message();
    EXPECT_EQ(ids(*liste), (std::vector<std::string> { "ordinaire", "archivee-epinglee", "cachee-texte" }));
    // There is no last_active, so derniere takes the value of started_at. The integer 10 comes out
    // as 10.0 because times are held as floating point. Comparing the text also fixes the order of
    // the keys.
    EXPECT_EQ(json_compact((*liste)[0]), R"({"id":"ordinaire","titre":"Une","apercu":"p","debut":10.0,"derniere":10.0,"messages":2,"source":null,"epinglee":false,"archivee":false})");
    EXPECT_EQ(requetes("/api/sessions").at(0)["chemin"], "/api/sessions?limit=200");

    // A "data" that is not an array reads as an empty list, not as an error.
    sessions({ { "reponse_liste", { { "data", json::object() } } } });
    EXPECT_EQ(lister_conversations(m_etat).value(), json::array());
    sessions({ { "erreurs", { { "GET /api/sessions", { { "statut", 429 } } } } } });
    EXPECT_EQ(lister_conversations(m_etat).error().message(), "Kelo est déjà occupé par plusieurs tâches. Réessayez dans un instant.");
}

TEST_F(Conversations, RechercheSelonLesCapacitesLuesAChaqueFois)
{
    // Trimmed, the query is one character long, which is too short: the answer is empty and not
    // even the capabilities are read.
    EXPECT_EQ(rechercher_conversations(m_etat, "  c  ", std::nullopt).value(), json::array());
    EXPECT_EQ(lectures_capacites(), 0u);

    sessions({ { "recherche", json::parse(R"([{"session_id":"s-1","title":"T","snippet":"…café…","role":"user","last_active":5},{"title":"sans id"}])") } });
    // The scenario holds a result, but the agent does not announce session_search, so the answer
    // is empty and no search request goes out.
    EXPECT_EQ(rechercher_conversations(m_etat, "café", true).value(), json::array());
    EXPECT_TRUE(requetes("/api/sessions/search").empty());

    sessions({ { "capacites", capacites_completes }, { "recherche", json::parse(R"([{"session_id":"s-1","title":"T","snippet":"…café…","role":"user","last_active":5},{"title":"sans id"}])") } });
    // The outer spaces are trimmed before encoding. Inside, "é" becomes its two UTF-8 bytes
    // %C3%A9, the space becomes "+", and "/" and "&" are escaped so that they cannot split the
    // query. The result without a session_id is dropped.
    auto trouves = rechercher_conversations(m_etat, " café crème/& ", true);
    ASSERT_TRUE(trouves) << trouves.error().message();
    EXPECT_EQ(json_compact(*trouves), R"([{"sessionId":"s-1","titre":"T","extrait":"…café…","role":"user","derniere":5.0}])");
    (void)rechercher_conversations(m_etat, "ab", std::nullopt);
    auto faites = requetes("/api/sessions/search");
    ASSERT_EQ(faites.size(), 2u);
    EXPECT_EQ(faites[0]["chemin"], "/api/sessions/search?q=caf%C3%A9+cr%C3%A8me%2F%26&limit=20&archived=include");
    // Leaving out the archived choice means exclude, while true means include.
    EXPECT_EQ(faites[1]["chemin"], "/api/sessions/search?q=ab&limit=20&archived=exclude");
    // The three reads come from the unannounced search and the two that were sent. The
    // one-character query adds none.
    EXPECT_EQ(lectures_capacites(), 3u); // nothing cached
}

TEST_F(Conversations, ModificationsEtArchiveLocale)
{
    // The space and the slash in this id show that it is escaped as one path segment: "a b/c" must
    // become a%20b%2Fc, with %20 and not the "+" used in a query.
    json const depart = json::parse(R"({"id":"a b/c","title":"Avant","started_at":1})");
    sessions({ { "conversations", { { "a b/c", depart } } } });
    // A blank title refuses the whole change, even though a valid pin comes with it. Both refusals
    // are decided before a request is sent.
    EXPECT_EQ(modifier_conversation(m_etat, "a b/c", "   ", true, std::nullopt).error().message(), "Donnez un titre à la conversation.");
    EXPECT_EQ(modifier_conversation(m_etat, "a b/c", std::nullopt, std::nullopt, std::nullopt).error().message(), "Rien à modifier.");
    EXPECT_TRUE(requetes("/api/sessions").empty());

    // The arguments after the id are title, pinned and archived. The title is trimmed before it is
    // sent, and an absent argument leaves its field out of the body, so the agent is not asked to
    // change it.
    auto archivee = modifier_conversation(m_etat, "a b/c", "  Après ", std::nullopt, true);
    ASSERT_TRUE(archivee) << archivee.error().message();
    EXPECT_EQ((*archivee)["titre"], "Après");
    EXPECT_EQ((*archivee)["archivee"], true);
    auto envoi = requetes("/api/sessions").back();
    EXPECT_EQ(envoi["sessions"], "PATCH");
    EXPECT_EQ(envoi["chemin"], "/api/sessions/a%20b%2Fc");
    EXPECT_EQ(envoi["corps"], R"({"archived":true,"title":"Après"})");
    // A successful archiving also writes a copy under "local", which already carries the new
    // title.
    auto archive = charger_archives(donnees());
    ASSERT_EQ(archive["local"].size(), 1u);
    EXPECT_EQ(archive["local"][0].titre, "Après");

    // This changes the pin alone, yet the stored copy must follow, or a listing that falls back on
    // it would show the old value.
    ASSERT_TRUE(modifier_conversation(m_etat, "a b/c", std::nullopt, false, std::nullopt));
    EXPECT_EQ(requetes("/api/sessions").back()["corps"], R"({"pinned":false})");
    EXPECT_EQ(charger_archives(donnees())["local"][0].epinglee, false); // archived copy refreshed

    ASSERT_TRUE(modifier_conversation(m_etat, "a b/c", std::nullopt, std::nullopt, false));
    EXPECT_TRUE(charger_archives(donnees())["local"].empty());

    // An answer without "session": the change is not mirrored.
    sessions({ { "conversations", { { "x", { { "id", "x" } } } } }, { "sans_session", { "x" } } });
    EXPECT_EQ(modifier_conversation(m_etat, "x", std::nullopt, std::nullopt, true).error().message(), "Réponse inattendue de Kelo.");
    EXPECT_TRUE(charger_archives(donnees())["local"].empty());

    // An agent that does not echo "archived": a stale copy goes instead of a new one.
    ASSERT_TRUE(mettre_a_jour_archive(donnees(), "local", vers_conversation(json { { "id", "y" }, { "archived", true } }).value()));
    sessions({ { "conversations", { { "y", { { "id", "y" } } } } }, { "echo_ignore", { "archived" } } });
    // The record answered has no "archived", which reads as false, so the update removes the copy
    // of y although the request asked for true.
    ASSERT_TRUE(modifier_conversation(m_etat, "y", std::nullopt, std::nullopt, true));
    EXPECT_TRUE(charger_archives(donnees())["local"].empty());
}

TEST_F(Conversations, SuppressionEtArchive)
{
    sessions({ { "conversations", { { "s-1", { { "id", "s-1" }, { "archived", true } } } } } });
    ASSERT_TRUE(mettre_a_jour_archive(donnees(), "local", vers_conversation(json { { "id", "s-1" }, { "archived", true } }).value()));
    // This copy exists in the local archive but not at the agent, which makes the next deletion
    // fail.
    ASSERT_TRUE(mettre_a_jour_archive(donnees(), "local", vers_conversation(json { { "id", "inconnue" }, { "archived", true } }).value()));

    // A refused deletion must leave the archive as it was, so both copies are still there.
    EXPECT_EQ(supprimer_conversation(m_etat, "inconnue").error().message(), "Cette conversation n’existe plus dans Kelo.");
    EXPECT_EQ(charger_archives(donnees())["local"].size(), 2u);
    auto fait = supprimer_conversation(m_etat, "s-1");
    ASSERT_TRUE(fait) << fait.error().message();
    EXPECT_EQ(*fait, json(nullptr));
    // The archive goes through its JSON text so that ids() can read it. Just the copy of the
    // deleted conversation is gone.
    EXPECT_EQ(ids(json::parse(texte_archives(charger_archives(donnees())))["local"]), std::vector<std::string> { "inconnue" });
}

TEST_F(Conversations, ArchiveesParLeFiltreDeLAgent)
{
    // The agent's filter is not taken at its word: b lacks the archived flag and is dropped. Being
    // hidden does not matter here, unlike in the ordinary list, so c stays.
    sessions({ { "capacites", capacites_completes },
        { "liste_archivees", json::parse(R"([{"id":"a","archived":true},{"id":"b"},{"id":"c","archived":true,"hidden":true}])") } });
    auto liste = lister_archivees(m_etat);
    ASSERT_TRUE(liste) << liste.error().message();
    EXPECT_EQ(ids(*liste), (std::vector<std::string> { "a", "c" }));
    EXPECT_EQ(requetes("/api/sessions").at(0)["chemin"], "/api/sessions?limit=200&archived=only");
    // When the agent can filter, the listing does not create the local archive file.
    EXPECT_FALSE(std::filesystem::exists(donnees() / "archives.json"));
}

TEST_F(Conversations, ArchiveesDepuisLArchiveLocale)
{
    // No capabilities are set in this test, so the listing goes through the local archive. With no
    // file yet, that is an empty list and not an error.
    EXPECT_EQ(lister_archivees(m_etat).value(), json::array());
    // Each stored copy meets a different answer when the agent is asked about it: supprimee is
    // unknown there, restauree comes back without the archived flag, and toujours is still
    // archived. The first two lose their copy.
    for (auto id : { "supprimee", "restauree", "toujours" })
        ASSERT_TRUE(mettre_a_jour_archive(donnees(), "local", vers_conversation(json { { "id", id }, { "title", "stockée" }, { "archived", true } }).value()));
    // A copy kept under another source must survive, since the listing cleans up the current
    // source alone.
    ASSERT_TRUE(mettre_a_jour_archive(donnees(), "ailleurs", vers_conversation(json { { "id", "autre" }, { "archived", true } }).value()));
    sessions({ { "conversations", json::parse(R"({"toujours":{"id":"toujours","title":"fraîche","archived":true},"restauree":{"id":"restauree"}})") } });

    auto liste = lister_archivees(m_etat);
    ASSERT_TRUE(liste) << liste.error().message();
    ASSERT_EQ(ids(*liste), std::vector<std::string> { "toujours" });
    EXPECT_EQ((*liste)[0]["titre"], "fraîche");
    auto archive = charger_archives(donnees());
    ASSERT_EQ(archive["local"].size(), 1u);
    EXPECT_EQ(archive["local"][0].titre, "stockée"); // the fresh record is answered, not stored
    EXPECT_EQ(archive["ailleurs"].size(), 1u);

    // An agent that cannot be asked: the stored copy is answered.
    sessions({ { "erreurs", { { "GET /api/sessions/{id}", { { "statut", 500 }, { "message", "panne" } } } } } });
    // A 500 does not prove that the conversation is gone, so its copy is neither removed nor
    // hidden from the list.
    auto copie = lister_archivees(m_etat);
    ASSERT_TRUE(copie);
    EXPECT_EQ(json_compact(*copie), json_compact(json::array({ en_json(archive["local"][0]) })));
}

TEST_F(Conversations, ExportsDansLeDossierTelechargements)
{
    // The environment is pointed at a temporary profile so that the export does not write to the
    // real home. The folder is declared first and so outlives the two variables that name it.
    DossierTemporaire profil;
    VariableTemporaire home("HOME", profil.chemin().string());
    VariableTemporaire config("XDG_CONFIG_HOME", (profil / ".config").string());
    // The download folder comes from this file, with $HOME expanded. The test does not create that
    // folder; the export has to.
    ecrire(profil / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n");
    auto const dossier = profil / "Téléchargements";
    // The first ten characters of an ISO date are the day, such as 2023-11-14, which is the form
    // used in the file names.
    auto const jour = date_iso(maintenant_unix()).substr(0, 10);

    // The messages come from the runs part's scenario, beside the conversations part.
    m_agent.scenario(json { { "sessions", { { "conversations", { { "s-1", { { "id", "s-1" }, { "title", "Plan: été?" } } } } } } },
        { "executions", { { "messages", { { "s-1", json::parse(R"([{"role":"system","content":"x"},{"role":"user","content":"Bonjour"}])") } } } } } });

    auto md = exporter_conversation(m_etat, "s-1", FormatExport::Markdown);
    ASSERT_TRUE(md) << md.error().message();
    // The file name carries the cleaned title: the colon becomes a hyphen and the final question
    // mark goes. The heading inside the document keeps the title as it was.
    EXPECT_EQ(std::filesystem::path(md->get<std::string>()), dossier / ("Kelo - Plan- été - " + jour + ".md"));
    auto texte = lire(md->get<std::string>());
    EXPECT_TRUE(texte.starts_with("# Plan: été?\n\n- Conversation de Kelo : `s-1`\n")) << texte;
    // The system message is counted although its text is left out of the Markdown.
    EXPECT_NE(texte.find("- Messages : 2\n"), std::string::npos);
    EXPECT_TRUE(texte.ends_with("\n**Vous**\n\nBonjour\n"));
    EXPECT_EQ(requetes("/api/sessions/s-1/messages").at(0)["chemin"], "/api/sessions/s-1/messages?order=oldest&limit=500&include_compacted=true&offset=0");
    EXPECT_EQ(lectures_capacites(), 0u); // Markdown never asks

    // The agent does not announce an export of its own, so the document is built here from the
    // same messages, and the format mark says so.
    auto local = exporter_conversation(m_etat, "s-1", FormatExport::Json);
    ASSERT_TRUE(local) << local.error().message();
    EXPECT_EQ(std::filesystem::path(local->get<std::string>()).filename(), "Kelo - Plan- été - " + jour + ".json");
    auto document = json::parse(lire(local->get<std::string>()));
    EXPECT_EQ(document["format"], "kelo-desktop.export.v1");
    EXPECT_EQ(document["messages"].size(), 2u);
    EXPECT_EQ(document["session"]["id"], "s-1");

    // The same title on the same day gives the same name, so the second export takes the suffix
    // (2) instead of replacing the first.
    auto second = exporter_conversation(m_etat, "s-1", FormatExport::Json);
    ASSERT_TRUE(second);
    EXPECT_EQ(std::filesystem::path(second->get<std::string>()).filename(), "Kelo - Plan- été - " + jour + " (2).json");
    EXPECT_EQ(lire(local->get<std::string>()), document.dump(2)); // the first one is untouched
}

TEST_F(Conversations, ExportPagineParCinqCents)
{
    DossierTemporaire profil;
    VariableTemporaire home("HOME", profil.chemin().string());
    VariableTemporaire config("XDG_CONFIG_HOME", (profil / ".config").string());
    struct Cas {
        int messages;
        std::vector<std::string> decalages;
    };
    // A full page calls for another request, because nothing else tells that the end is reached.
    // With 499 messages one request is enough; with 500 a second one, at offset 500, finds
    // nothing; 1001 messages are read as 500, 500 and 1.
    Cas const cas[] = { { 499, { "0" } }, { 500, { "0", "500" } }, { 1001, { "0", "500", "1000" } } };
    for (auto const& c : cas) {
        SCOPED_TRACE(c.messages);
        // The request log grows over the whole loop. An id per case keeps the requests of one case
        // apart from those of the others.
        std::string id = "p" + std::to_string(c.messages);
        sessions({ { "conversations", { { id, { { "id", id } } } } }, { "pages", { { id, c.messages } } } });
        auto fait = exporter_conversation(m_etat, id, FormatExport::Json);
        ASSERT_TRUE(fait) << fait.error().message();
        EXPECT_EQ(json::parse(lire(fait->get<std::string>()))["messages"].size(), std::size_t(c.messages));
        std::vector<std::string> decalages;
        for (auto const& r : requetes("/api/sessions/" + id + "/messages")) {
            auto chemin = r["chemin"].get<std::string>();
            // The offset is the last parameter of the query, so the text after the last "=" is its
            // value.
            decalages.push_back(chemin.substr(chemin.rfind('=') + 1));
        }
        EXPECT_EQ(decalages, c.decalages);
        EXPECT_TRUE(std::filesystem::exists(profil / "Downloads")); // no user-dirs.dirs: ~/Downloads
    }
}

TEST_F(Conversations, ExportParLAgent)
{
    DossierTemporaire profil;
    VariableTemporaire home("HOME", profil.chemin().string());
    VariableTemporaire config("XDG_CONFIG_HOME", (profil / ".config").string());
    // The uneven spacing and the line break would be lost if the document were parsed and written
    // again, so equality shows that the agent's bytes are saved as received.
    std::string const octets = "{\"agent\": \"à\",\n  \"n\": [1,2]}";
    sessions({ { "capacites", capacites_completes },
        { "conversations", { { "s-1", { { "id", "s-1" } } }, { "s-2", { { "id", "s-2" }, { "title", "Deux" } } } } },
        // Latin-1 code points of the stand-in's text are its bytes: the UTF-8 of "à" as two of them.
        { "export", { { "s-1", "{\"agent\": \"\xc3\x83\xc2\xa0\",\n  \"n\": [1,2]}" }, { "s-2", "\xc3\xbf\xc3\xbe" } } } });
    auto fait = exporter_conversation(m_etat, "s-1", FormatExport::Json);
    ASSERT_TRUE(fait) << fait.error().message();
    EXPECT_EQ(lire(fait->get<std::string>()), octets);
    // Without a title the name falls back on "Conversation". The first 21 characters stop just
    // before the date.
    EXPECT_EQ(std::filesystem::path(fait->get<std::string>()).filename().string().substr(0, 21), "Kelo - Conversation -");
    EXPECT_TRUE(requetes("/api/sessions/s-1/messages").empty());

    // The text of s-2 stands for the bytes FF FE, which can never occur in UTF-8, so the export is
    // refused.
    EXPECT_EQ(exporter_conversation(m_etat, "s-2", FormatExport::Json).error().message(), "L’export de Kelo n’est pas du texte UTF-8.");
    EXPECT_EQ(exporter_conversation(m_etat, "perdue", FormatExport::Json).error().message(), "Cette conversation n’existe plus dans Kelo.");
}

TEST_F(Conversations, FormatInconnuRefuseSansRequete)
{
    // The format is refused while the arguments are decoded, before the command body runs. That is
    // why no request appears, whatever its path, and the capabilities are not read either.
    auto reponse = json::parse(appeler("exporter_conversation", { { "sessionId", "s-1" }, { "format", "pdf" } }));
    EXPECT_EQ(reponse["ok"], false);
    EXPECT_NE(reponse["erreur"].get<std::string>().find(R"("markdown" or "json")"), std::string::npos) << reponse.dump();
    EXPECT_TRUE(requetes("/").empty());
    EXPECT_EQ(lectures_capacites(), 0u);
}

TEST_F(Conversations, VoixEnOctetsParLePont)
{
    // The length is given because the audio holds zero bytes: built from the literal alone, the
    // string would stop after four characters.
    std::string const audio("ID3\x04\x00\x00\xff\xfb\x90\x00\x01", 11);
    std::string latin1;
    for (unsigned char c : audio) { // the stand-in's text, whose Latin-1 bytes are the audio
        if (c < 0x80)
            latin1 += static_cast<char>(c);
        else {
            // Writes the byte as a two-byte UTF-8 sequence: 0xFF becomes C3 BF and 0x90 becomes C2
            // 90.
            latin1 += static_cast<char>(0xC0 | (c >> 6));
            latin1 += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    sessions({ { "voix", latin1 } });
    auto reponse = json::parse(appeler("synthetiser_voix", { { "texte", "Bonjour" }, { "vitesse", 1.1 } }));
    ASSERT_EQ(reponse["ok"], true) << reponse.dump();
    // The bridge carries bytes as base64 inside the JSON envelope, so decoding must give back the
    // audio exactly, zero bytes included.
    EXPECT_EQ(base64_decode(reponse["octets"].get<std::string>()), audio);
    // The speed is held in single precision. Widened for the JSON, 1.1 shows as 1.100000023841858.
    EXPECT_EQ(requetes("/v1/audio/speech").at(0)["corps"], R"({"input":"Bonjour","response_format":"mp3","speed":1.100000023841858})");

    // A null speed leaves the field out of the body, and an empty text is still sent for the agent
    // to judge.
    auto sans_vitesse = json::parse(appeler("synthetiser_voix", { { "texte", "" }, { "vitesse", nullptr } }));
    EXPECT_EQ(sans_vitesse["ok"], true);
    EXPECT_EQ(requetes("/v1/audio/speech").at(1)["corps"], R"({"input":"","response_format":"mp3"})");

    // 1e300 does not fit a single-precision number, so decoding refuses it and the count of
    // requests stays at two.
    auto hors = json::parse(appeler("synthetiser_voix", { { "texte", "x" }, { "vitesse", 1e300 } }));
    EXPECT_EQ(hors["ok"], false);
    EXPECT_EQ(requetes("/v1/audio/speech").size(), 2u);
}

TEST_F(Conversations, VoixReessayeeUneFois)
{
    // Sets a pause that can be measured against the clock below. TearDown puts the usual value
    // back.
    delais().voix_reprise = std::chrono::milliseconds(300);
    json const echec = { { "statut", 502 }, { "code", "tts_failed" }, { "message", "moteur" } };
    struct Cas {
        char const* nom;
        json erreurs;
        std::size_t requetes;
        char const* erreur; // none: success
    };
    // In an error list, null lets that attempt succeed. Just 502 together with tts_failed is tried
    // again, and once: in "deux fois" the null in third place is never reached. The same status
    // with another code, or another status, ends after one request.
    Cas const cas[] = {
        { "une fois", json::array({ echec, nullptr }), 2, nullptr },
        { "deux fois", json::array({ echec, echec, nullptr }), 2, "La voix de Kelo a échoué : moteur" },
        { "autre code", json::array({ { { "statut", 502 }, { "code", "autre" }, { "message", "m" } } }), 1, "Kelo a répondu 502 : m" },
        { "indisponible", json::array({ { { "statut", 503 }, { "code", "tts_unavailable" }, { "message", "m" } } }), 1, "Voix de Kelo indisponible : m" },
        { "texte refusé", json::array({ { { "statut", 400 }, { "code", "invalid_input" }, { "message", "m" } } }), 1, "Rien à lire à voix haute." },
    };
    for (auto const& c : cas) {
        SCOPED_TRACE(c.nom);
        PasserelleFactice passerelle(m_agent); // fresh counters for the stand-in's error list
        sessions({ { "erreurs", { { "POST /v1/audio/speech", c.erreurs } } } });
        // The log is shared by all the cases, so the requests of this one are counted as a
        // difference.
        auto avant = requetes("/v1/audio/speech").size();
        auto debut = std::chrono::steady_clock::now();
        auto octets = synthetiser_voix(m_etat, "Bonjour", std::nullopt);
        auto duree = std::chrono::steady_clock::now() - debut;
        EXPECT_EQ(requetes("/v1/audio/speech").size() - avant, c.requetes);
        // Two requests must have the pause between them. There is no upper bound, since a busy
        // machine may take longer.
        if (c.requetes == 2)
            EXPECT_GE(duree, std::chrono::milliseconds(300));
        if (c.erreur) {
            ASSERT_FALSE(octets);
            EXPECT_EQ(octets.error().message(), c.erreur);
        } else {
            EXPECT_TRUE(octets) << octets.error().message();
        }
    }
}

TEST_F(Conversations, CapacitesSansDocument)
{
    // A 404 means that the agent has no capabilities document. That reads as everything being off,
    // not as a failure.
    sessions({ { "capacites_statut", 404 } });
    EXPECT_EQ(json_compact(capacites_conversations(m_etat).value()), R"({"archivees":false,"filtreTexte":false,"recherche":false,"export":false})");
    EXPECT_EQ(json_compact(capacites_voix(m_etat).value()), R"({"kelo":false,"fournisseur":null,"disponible":false})");
    sessions({ { "capacites", capacites_completes } });
    EXPECT_EQ(json_compact(capacites_conversations(m_etat).value()), R"({"archivees":true,"filtreTexte":true,"recherche":true,"export":true})");
    EXPECT_EQ(json_compact(capacites_voix(m_etat).value()), R"({"kelo":true,"fournisseur":null,"disponible":true})");
    // With the gateway stopped, the voice capabilities still answer that nothing is available, so
    // an unreachable agent does not become an error here.
    m_passerelle.arreter();
    EXPECT_EQ(json_compact(capacites_voix(m_etat).value()), R"({"kelo":false,"fournisseur":null,"disponible":false})");
}

TEST(ConversationsSansAgent, TexteCourtEtConnexionManquante)
{
    AgentFactice agent;
    Etat etat(agent.chemins()); // no .env: no local API key
    // One character is too short to search for, and this is decided before the connection is
    // looked up, so the missing key goes unnoticed.
    EXPECT_EQ(rechercher_conversations(etat, " x ", std::nullopt).value(), json::array());
    auto texte = "L’API locale de Kelo n’est pas encore configurée : démarrez Kelo depuis l’application.";
    EXPECT_EQ(rechercher_conversations(etat, "xy", std::nullopt).error().message(), texte);
    EXPECT_EQ(lister_conversations(etat).error().message(), texte);
    // The connection is checked before the title: a blank title gives the connection message here
    // and not the one asking for a title.
    EXPECT_EQ(modifier_conversation(etat, "s", "   ", std::nullopt, std::nullopt).error().message(), texte);
    EXPECT_EQ(capacites_voix(etat).error().message(), texte);
}

TEST(ConversationsSansAgent, DesMessagesTropProfondsSontRefusesCommeDuJsonInvalide)
{
    DossierTemporaire profil;
    VariableTemporaire home("HOME", profil.chemin().string());
    VariableTemporaire config("XDG_CONFIG_HOME", (profil / ".config").string());
    // The brackets are balanced, so this is valid JSON and its depth is the sole reason to refuse
    // it.
    std::string const profond = R"({"data":[{"role":"user","content":)" + std::string(20000, '[') + std::string(20000, ']') + "}]}";
    // The handler reads this by reference while it serves a request, so it is declared before the
    // server and outlives it. The exporter lambda sets it before each export.
    std::string corps_messages;
    ServeurHttp serveur([&](RequeteRecue const& requete) {
        ReponsePreparee reponse;
        // An empty capabilities document offers no export, which makes the command fetch the
        // messages itself and so parse the body under test.
        if (requete.cible == "/v1/capabilities")
            reponse.corps = "{}";
        else if (requete.cible == "/api/sessions/s")
            reponse.corps = R"({"session":{"id":"s","title":"t"}})";
        else if (requete.cible.starts_with("/api/sessions/s/messages"))
            reponse.corps = corps_messages;
        else
            reponse.statut = 404;
        return reponse;
    });
    AgentFactice agent;
    agent.env_valide(serveur.port());
    Etat etat(agent.chemins());
    auto exporter = [&](std::string corps) {
        corps_messages = std::move(corps);
        return exporter_conversation(etat, "s", FormatExport::Json);
    };
    auto invalide = exporter("pas du json");
    ASSERT_FALSE(invalide);
    auto refuse = exporter(profond);
    ASSERT_FALSE(refuse);
    // Refused where invalid JSON is, with the bound named after the same words.
    EXPECT_EQ(refuse.error().message(), invalide.error().message() + " : plus de 512 niveaux d’imbrication");
    // A refused export must leave no file behind. The folder may be missing or may exist empty.
    EXPECT_FALSE(std::filesystem::exists(profil / "Downloads") && !std::filesystem::is_empty(profil / "Downloads"));
    // The same nesting within the bound is exported.
    auto lu = exporter(R"({"data":[{"role":"user","content":)" + std::string(500, '[') + std::string(500, ']') + "}]}");
    // The 500 arrays sit inside the outer object, the data array and the message, which makes 503
    // levels, under the bound of 512.
    ASSERT_TRUE(lu) << lu.error().message();
}

