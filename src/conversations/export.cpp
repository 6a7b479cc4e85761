/*
 * Saves one conversation as a JSON or Markdown file and answers the path of that file. For JSON,
 * when the agent announces its own export, its document is fetched whole and written unchanged;
 * otherwise the session and its messages are fetched page by page and the document is built here.
 * Both routes end in ecrire_export, which picks the folder and a free name, so a failed request
 * returns before a file is created. Nothing is kept between calls. The text helpers accept missing
 * or oddly typed members and fall back to defaults, so one malformed message does not stop an
 * export.
 */
#include "conversations/export.h"
#include "api/client.h"
#include "commun/date.h"
#include "commun/delais.h"
#include "commun/fichier.h"
#include "commun/utf8.h"
#include "commun/version.h"
#include "conversations/liste.h"
#include "etat/etat.h"
#include "plateforme/dossiers.h"
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fmt/format.h>
#include <limits>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace kelo {

namespace {

std::string produit() { return fmt::format("Kelo Desktop {}", version_application()); }

// Only the end trimmed: a code block keeps its leading indentation.
std::string_view rogner_fin(std::string_view texte)
{
    // The pointer arithmetic below relies on rogner returning a view into the same buffer. For "
    // a" followed by a line feed it returns "a", whose end lies 3 bytes from the start, so "  a"
    // is kept.
    auto rogne = rogner(texte);
    // Blank text leaves here, so the subtraction does not depend on where an empty view points.
    if (rogne.empty())
        return {};
    return texte.substr(0, static_cast<std::size_t>(rogne.data() + rogne.size() - texte.data()));
}

bool garde_dans_titre(UChar32 c)
{
    // The Unicode property covers letters of other scripts too, so a title in Greek or Japanese
    // keeps its words.
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC))
        return true;
    auto type = u_charType(c);
    if (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER)
        return true;
    // Slash, backslash and colon are absent from this list, which is how titre_sur keeps path
    // separators out of a file name.
    return c == ' ' || c == '-' || c == '_' || c == '.' || c == ',' || c == '\'' || c == 0x2019 || c == '(' || c == ')';
}

std::string suffixe_temps(json const& message)
{
    auto it = message.find("timestamp");
    if (it == message.end() || !it->is_number())
        return {};
    // The separator belongs to the result, so a message without a numeric timestamp leaves no
    // stray dot after the name.
    return " · " + date_lisible(it->get<double>());
}

std::string role_de(json const& message)
{
    auto it = message.find("role");
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string texte_rogne(json const& message)
{
    auto it = message.find("content");
    // The copy is made while the temporary string from texte_contenu still exists; keeping the
    // trimmed view instead would leave it dangling.
    return std::string(rogner(texte_contenu(it == message.end() ? nullptr : &*it)));
}

std::string bloc_message(json const& message)
{
    // Same text as the branch for other roles gives when role, time and content are all empty.
    if (!message.is_object())
        return fmt::format("\n****\n\n\n");
    auto role = role_de(message);
    auto temps = suffixe_temps(message);
    if (role == "user")
        return fmt::format("\n**Vous**{}\n\n{}\n", temps, texte_rogne(message));
    if (role == "system")
        return {};
    if (role == "tool") {
        auto nom = message.find("tool_name");
        auto contenu = message.find("content");
        return fmt::format("\nRésultat de `{}`{}\n\n{}\n", nom != message.end() && nom->is_string() ? nom->get<std::string>() : "outil",
            temps, bloc_de_code(texte_contenu(contenu == message.end() ? nullptr : &*contenu)));
    }
    // A role not handled by name is printed as it stands, and a missing one as an empty name, so
    // the message still appears.
    if (role != "assistant")
        return fmt::format("\n**{}**{}\n\n{}\n", role, temps, texte_rogne(message));
    std::string bloc = fmt::format("\n**Kelo**{}\n\n", temps);
    // A message that merely calls tools often has no text; skipping it avoids an empty paragraph
    // before the calls.
    if (auto texte = texte_rogne(message); !texte.empty())
        bloc += texte + "\n";
    auto appels = message.find("tool_calls");
    if (appels != message.end() && appels->is_array()) {
        for (auto const& appel : *appels) {
            json::json_pointer const nom("/function/name"), arguments("/function/arguments");
            std::string nom_outil = "outil";
            if (appel.contains(nom) && appel.at(nom).is_string())
                nom_outil = appel.at(nom).get<std::string>();
            // Arguments may come as a string, kept as it is, or as an object, which becomes
            // compact JSON.
            auto texte = texte_contenu(appel.contains(arguments) ? &appel.at(arguments) : nullptr);
            // The cut to 600 characters comes before the fencing, so it cannot remove the closing
            // fence. Tool results above are not shortened.
            bloc += fmt::format("\n→ Outil `{}`\n\n{}\n", nom_outil, bloc_de_code(premiers_scalaires(utf8_avec_remplacement(texte), 600)));
        }
    }
    return bloc;
}

ResultatApi<ReponseHttp> obtenir(ConnexionApi const& connexion, std::string const& chemin, std::chrono::milliseconds limite,
    std::size_t taille_max)
{
    // The body is left unparsed because callers need the raw bytes, either to write them or to
    // count them. Time and size limits apply to this one request.
    auto requete = requete_api(connexion, "GET", chemin);
    requete.options.total = limite;
    requete.options.taille_max_corps = taille_max;
    return envoyer_api(requete, connexion);
}

Resultat<json> echec_api(EchecApi echec) { return std::unexpected(std::move(echec.erreur)); }

Resultat<json> ecrire_export(std::string_view titre, FormatExport format, std::string_view document)
{
    auto chemin = chemin_export(dossier_exports(), titre, format, document, maintenant_unix());
    if (!chemin)
        return std::unexpected(std::move(chemin).error());
    return json(texte_chemin(*chemin));
}

Resultat<json> export_par_agent(ConnexionApi const& connexion, std::string const& session_id)
{
    // Read for the title of the file name, and before the large request, so a session that cannot
    // be read fails early.
    auto session = lire_session(connexion, session_id);
    if (!session)
        return echec_api(std::move(session).error());
    auto reponse = obtenir(connexion, "/api/sessions/" + encoder_segment(session_id) + "/export", delais().api_export,
        taille_reponse_export);
    if (!reponse)
        return echec_api(std::move(reponse).error());
    // The body is written as received, without being parsed as JSON here; valid UTF-8 is what this
    // function requires of it.
    if (!est_utf8(reponse->corps))
        return echec("L’export de Kelo n’est pas du texte UTF-8.");
    return ecrire_export(session->titre.value_or("Conversation"), FormatExport::Json, reponse->corps);
}

Resultat<json> export_local(ConnexionApi const& connexion, std::string const& session_id, FormatExport format)
{
    auto const segment = encoder_segment(session_id);
    auto reponse = obtenir(connexion, "/api/sessions/" + segment, delais().api_sessions, taille_reponse_liste);
    if (!reponse)
        return echec_api(std::move(reponse).error());
    auto lue = corps_json(*reponse);
    if (!lue)
        return echec_api(std::move(lue).error());
    // A missing "session" is not a failure here: the export goes on with null, the default title
    // and whatever messages can be read.
    json session = lue->is_object() && lue->contains("session") ? (*lue)["session"] : json(nullptr);
    // This title serves the file name; export_markdown reads the heading from the session itself.
    std::string titre = "Conversation";
    if (session.is_object() && session.contains("title") && session["title"].is_string())
        titre = session["title"].get<std::string>();

    std::vector<json> messages;
    // Each page is bounded by its request; the pages together by what the agent's own export may weigh.
    std::size_t recu = 0;
    for (std::uint64_t decalage = 0;; decalage += 500) {
        auto reponse_page = obtenir(connexion,
            fmt::format("/api/sessions/{}/messages?order=oldest&limit=500&include_compacted=true&offset={}", segment, decalage),
            delais().api_export_page, taille_reponse_conversation);
        if (!reponse_page)
            return echec_api(std::move(reponse_page).error());
        // Raw body bytes are added up before parsing, so a conversation over the limit stops with
        // an error and nothing is written.
        recu += reponse_page->corps.size();
        if (recu > taille_reponse_export)
            return echec(fmt::format("Cette conversation dépasse {} : elle est trop grande pour être exportée.",
                taille_lisible(taille_reponse_export)));
        auto page = corps_json(*reponse_page);
        if (!page)
            return echec_api(std::move(page).error());
        // Counts elements of whatever type, since the length of the page decides whether another
        // follows. An answer without a "data" array counts 0 and ends the loop.
        std::size_t lus = 0;
        if (page->is_object() && page->contains("data") && (*page)["data"].is_array()) {
            for (auto& element : (*page)["data"]) {
                messages.push_back(std::move(element));
                ++lus;
            }
        }
        // A short page is the last one: 1200 messages come as 500, 500 and 200, while exactly 1000
        // need a third, empty page. The offset test bounds the loop if full pages keep coming;
        // offsets being multiples of 500, it first holds at 500500, the 1002nd page.
        if (lus < 500 || decalage >= 500001)
            break;
    }
    auto maintenant = maintenant_unix();
    auto document = format == FormatExport::Json ? export_json(session, messages, maintenant) : export_markdown(session, messages, maintenant);
    return ecrire_export(titre, format, document);
}

}

std::string_view extension_export(FormatExport format) { return format == FormatExport::Json ? "json" : "md"; }

std::string date_lisible(double horodatage)
{
    std::int64_t secondes = 0;
    // Casting a double outside the int64 range is undefined: saturate first.
    constexpr double limite = 9223372036854775808.0; // 2^63
    // The largest int64 has no exact double, so the test is against 2^63 with >=. The lower bound
    // is strict because -2^63 itself fits. Not-a-number fails both comparisons and is caught by
    // the last test, leaving 0.
    if (horodatage >= limite)
        secondes = std::numeric_limits<std::int64_t>::max();
    else if (horodatage < -limite)
        secondes = std::numeric_limits<std::int64_t>::min();
    else if (!std::isnan(horodatage))
        secondes = static_cast<std::int64_t>(std::trunc(horodatage));
    auto iso = date_iso(secondes);
    // The year may take more than four digits (or a sign): count from the end of the text.
    auto t = iso.find('T');
    // For "2023-11-14", 10 characters long, the year takes the first 10 - 6 = 4, the month starts
    // at 10 - 5 = 5 and the day at 10 - 2 = 8.
    auto date = iso.substr(0, t);
    auto annee = date.substr(0, date.size() - 6);
    return fmt::format("{}/{}/{} {} (UTC)", date.substr(date.size() - 2), date.substr(date.size() - 5, 2), annee, iso.substr(t + 1, 5));
}

std::string texte_contenu(json const* valeur)
{
    if (!valeur || valeur->is_null())
        return {};
    if (valeur->is_string())
        return valeur->get<std::string>();
    if (valeur->is_array()) {
        std::string texte;
        // A flag rather than a test for empty text: an empty first part followed by "a" must still
        // give a line feed before "a".
        bool premier = true;
        for (auto const& element : *valeur) {
            if (!element.is_object() || !element.contains("text") || !element["text"].is_string())
                continue;
            if (!premier)
                texte += '\n';
            texte += element["text"].get<std::string>();
            premier = false;
        }
        return texte;
    }
    return json_compact(*valeur);
}

std::string bloc_de_code(std::string_view contenu)
{
    std::string cloture = "```";
    // Grows by one backtick until the fence no longer occurs in the content. A run of four
    // contains both three and four, so the fence ends with five.
    while (contenu.find(cloture) != std::string_view::npos)
        cloture += '`';
    return fmt::format("{}\n{}\n{}", cloture, rogner_fin(contenu), cloture);
}

std::string titre_sur(std::string_view titre_brut)
{
    auto titre = utf8_avec_remplacement(titre_brut);
    std::string garde;
    // U8_NEXT moves i past the whole sequence, so the loop has no increment of its own, and debut
    // to i spans the bytes of one character.
    for (std::int32_t i = 0, n = static_cast<std::int32_t>(titre.size()); i < n;) {
        auto debut = i;
        UChar32 c;
        U8_NEXT(reinterpret_cast<std::uint8_t const*>(titre.data()), i, n, c);
        if (c >= 0 && garde_dans_titre(c))
            garde.append(titre, static_cast<std::size_t>(debut), static_cast<std::size_t>(i - debut));
        else
            garde += '-';
    }
    // Comparing single bytes is enough, since these three are ASCII and cannot occur inside a
    // longer UTF-8 sequence. "../Plan: A?" first becomes "..-Plan- A-", then "Plan- A".
    auto bord = [](char c) { return c == ' ' || c == '-' || c == '.'; };
    std::size_t a = 0, b = garde.size();
    while (a < b && bord(garde[a]))
        ++a;
    while (b > a && bord(garde[b - 1]))
        --b;
    // Trimmed again because the cut at 60 characters may fall just after a space.
    std::string sur(rogner(premiers_scalaires(std::string_view(garde).substr(a, b - a), 60)));
    return sur.empty() ? "Conversation" : sur;
}

std::string export_json(json const& session, std::vector<json> const& messages, std::int64_t maintenant)
{
    json document = json::object();
    document["exporte_le"] = date_iso(maintenant);
    document["exporte_par"] = produit();
    document["format"] = "kelo-desktop.export.v1";
    document["messages"] = json(messages);
    document["session"] = session;
    // Sorting covers the nested session and messages too, so the key order does not depend on what
    // the agent sent.
    return json_joli(trier_cles(document));
}

std::string export_markdown(json const& session, std::vector<json> const& messages, std::int64_t maintenant)
{
    std::string titre = "Conversation";
    // A title made of blanks counts as missing, which would otherwise give an empty heading.
    if (session.is_object() && session.contains("title") && session["title"].is_string() && !rogner(session["title"].get_ref<std::string const&>()).empty())
        titre = session["title"].get<std::string>();
    std::string texte = fmt::format("# {}\n\n", titre);
    if (session.is_object() && session.contains("id") && session["id"].is_string())
        texte += fmt::format("- Conversation de Kelo : `{}`\n", session["id"].get<std::string>());
    if (session.is_object() && session.contains("started_at") && session["started_at"].is_number())
        texte += fmt::format("- Commencée le {}\n", date_lisible(session["started_at"].get<double>()));
    // The count covers the whole vector, system messages included, although bloc_message prints
    // nothing for those.
    texte += fmt::format("- Exportée le {} par {}\n- Messages : {}\n\n---\n", date_lisible(static_cast<double>(maintenant)), produit(), messages.size());
    // Blocks start and end with a line feed, which leaves one blank line between two messages.
    for (auto const& message : messages)
        texte += bloc_message(message);
    return texte;
}

std::filesystem::path dossier_exports()
{
    if (auto telechargements = plateforme::dossier_telechargements())
        return *telechargements;
    if (auto profil = plateforme::dossier_profil())
        return *profil;
    return plateforme::dossier_temporaire();
}

Resultat<std::filesystem::path> chemin_export(std::filesystem::path const& dossier, std::string_view titre,
    FormatExport format, std::string_view document, std::int64_t maintenant)
{
    if (auto cree = creer_dossiers(dossier); !cree)
        return std::unexpected(std::move(cree).error());
    // The first ten characters of the ISO text are the date, as in "Kelo - Plan - 2023-11-14.md";
    // a second export that day adds " (2)" before the extension.
    auto souche = fmt::format("Kelo - {} - {}", titre_sur(titre), date_iso(maintenant).substr(0, 10));
    auto extension = extension_export(format);
    for (std::uint64_t numero = 1;; ++numero) {
        auto nom = numero == 1 ? fmt::format("{}.{}", souche, extension) : fmt::format("{} ({}).{}", souche, numero, extension);
        auto chemin = dossier / std::filesystem::u8path(nom);
        // "x": the file is created only when no file or folder holds the name yet.
        std::FILE* fichier = std::fopen(chemin.c_str(), "wbx");
        if (!fichier) {
            // A taken name moves on to the next number. Other errors must leave the loop, since a
            // forbidden folder would refuse every number.
            if (errno == EEXIST)
                continue;
            return std::unexpected(erreur_os());
        }
        bool ecrit = std::fwrite(document.data(), 1, document.size(), fichier) == document.size();
        // Saved before fclose, which may overwrite errno.
        int erreur = ecrit ? 0 : errno;
        // fclose writes out what is still buffered, so a full disk may show up only here. It runs
        // even after a failed write, whose earlier error is then kept.
        if (std::fclose(fichier) != 0 && ecrit) {
            ecrit = false;
            erreur = errno;
        }
        if (!ecrit)
            return std::unexpected(Erreur(texte_erreur_os(erreur)));
        return chemin;
    }
}

Resultat<json> exporter_conversation(Etat& etat, std::string session_id, FormatExport format)
{
    auto connexion = connexion_api(etat);
    if (!connexion)
        return std::unexpected(std::move(connexion).error());
    // The format is tested first, so a Markdown export does not ask for the capabilities. When
    // they cannot be read the flag is false and the local route is taken; a failure of the agent's
    // export is returned without trying that route.
    if (format == FormatExport::Json && lire_capacites_sessions(*connexion).export_)
        return export_par_agent(*connexion, session_id);
    return export_local(*connexion, session_id, format);
}

}
