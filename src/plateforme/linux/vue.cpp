#include "plateforme/linux/vue_webkit.h"
#include "plateforme/fil_principal.h"
#include "plateforme/ouvreur.h"
#include "plateforme/vue.h"
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <fmt/format.h>
#include <libsoup/soup.h>

namespace kelo::plateforme {

namespace {

// Everything the view's callbacks need. Each handler given to the view, its content manager,
// its context or an automation session holds a share, dropped with the handler, so the data
// lives until the last of them is gone: the context's scheme handler may be called while the
// view is being torn down. An answer given later holds only a lease (a weak share).
struct DonneesVue {
    OptionsFenetre options;
    RappelsVue rappels;
    WebKitWebView* vue = nullptr; // null once the view is destroyed
    // Counts the page's loads: a call answered after a new page came is not answered.
    std::uint64_t chargement = 0;
};

using PartDonnees = std::shared_ptr<DonneesVue>;

gpointer nouvelle_part(PartDonnees const& donnees) { return new PartDonnees(donnees); }
void liberer_part(gpointer part) { delete static_cast<PartDonnees*>(part); }
PartDonnees const& part_de(gpointer brutes) { return *static_cast<PartDonnees*>(brutes); }

// Connects `rappel`, whose last parameter receives the share, to `signal` of `instance`.
template<typename Rappel>
void connecter(gpointer instance, char const* signal, Rappel rappel, PartDonnees const& donnees)
{
    g_signal_connect_data(instance, signal, G_CALLBACK(rappel), nouvelle_part(donnees),
        [](gpointer part, GClosure*) { liberer_part(part); }, GConnectFlags(0));
}

void servir_requete(WebKitURISchemeRequest* requete, gpointer donnees_brutes)
{
    auto const& donnees = part_de(donnees_brutes);
    std::string adresse = webkit_uri_scheme_request_get_uri(requete);
    // Only the page's own origin is served: kelo://anything-else gets nothing.
    if (!dans_origine(adresse, origine_page_embarquee)) {
        GError* erreur = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(requete, erreur);
        g_error_free(erreur);
        return;
    }
    char const* chemin = webkit_uri_scheme_request_get_path(requete);
    auto reponse = servir_actif(donnees->options.actifs, chemin ? chemin : "/", donnees->options.csp);
    if (!reponse) {
        GError* erreur = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(requete, erreur);
        g_error_free(erreur);
        return;
    }
    auto taille = static_cast<gint64>(reponse->contenu.size());
    auto* contenu = new std::string(std::move(reponse->contenu));
    GBytes* octets = g_bytes_new_with_free_func(contenu->data(), contenu->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, contenu);
    GInputStream* flux = g_memory_input_stream_new_from_bytes(octets);
    g_bytes_unref(octets);
    WebKitURISchemeResponse* reponse_webkit = webkit_uri_scheme_response_new(flux, taille);
    g_object_unref(flux);
    webkit_uri_scheme_response_set_status(reponse_webkit, 200, "OK");
    webkit_uri_scheme_response_set_content_type(reponse_webkit, reponse->type_contenu.c_str());
    // The headers replace the response's own: the content type goes in them too, or the
    // style sheet would be refused under nosniff.
    SoupMessageHeaders* entetes = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(entetes, "Content-Type", reponse->type_contenu.c_str());
    if (reponse->csp)
        soup_message_headers_append(entetes, "Content-Security-Policy", reponse->csp->c_str());
    soup_message_headers_append(entetes, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(reponse_webkit, entetes); // takes the headers
    webkit_uri_scheme_request_finish_with_response(requete, reponse_webkit);
    g_object_unref(reponse_webkit);
}

// One page call handed to a command. Its answer is built only on the main thread: inside the
// message handler it is the message's reply; once the handler has returned, it is a call of the
// page's window.__kelo_reponse(id, enveloppe). WebKit deserialises page messages into a shared
// JS context that it replaces after 10 s without use: a JS value made later, or a reference on
// that context kept past the handler, can land in a released VM and corrupt the heap.
struct Appel {
    std::weak_ptr<DonneesVue> donnees; // the view may be gone when the answer comes
    JSCContext* contexte = nullptr; // the message's, valid only while the handler runs
    WebKitScriptMessageReply* reponse = nullptr; // the same
    std::string id;
    std::uint64_t chargement = 0; // the page load the call came from
    bool dans_gestionnaire = true;
    bool repondu = false;
};

// The message's own reply: only while its handler runs.
void repondre_au_message(WebKitScriptMessageReply* reponse, JSCValue* valeur)
{
    webkit_script_message_reply_return_value(reponse, valeur);
    g_object_unref(valeur);
}

void repondre_au_message(WebKitScriptMessageReply* reponse, JSCContext* contexte, std::string const& enveloppe)
{
    repondre_au_message(reponse, jsc_value_new_string(contexte, enveloppe.c_str()));
}

void repondre_plus_tard(Appel const& appel, std::string const& enveloppe)
{
    auto donnees = appel.donnees.lock();
    // A call of a page that has since been replaced or of a view that is gone is not answered.
    // An answer already sent when a new page comes names the old page's token in its id, and
    // the new page drops it.
    if (!donnees || !donnees->vue || appel.chargement != donnees->chargement)
        return;
    ArgumentsG arguments;
    arguments.inserer_texte("id", appel.id);
    arguments.inserer_texte("enveloppe", enveloppe);
    appeler_fonction_page(donnees->vue, "if (typeof window.__kelo_reponse === 'function') window.__kelo_reponse(id, enveloppe);",
        arguments.finir());
}

Repondeur repondeur_pour(std::shared_ptr<Appel> appel)
{
    return Repondeur([appel](std::string const& enveloppe) {
        // Through the main thread's queue even from the handler, so an answer never overtakes
        // the events its command sent before it.
        sur_fil_principal([appel, enveloppe] {
            if (appel->dans_gestionnaire) {
                repondre_au_message(appel->reponse, appel->contexte, enveloppe);
                appel->repondu = true;
            } else {
                repondre_plus_tard(*appel, enveloppe);
            }
        });
    });
}

bool commande_permise(std::string_view nom, std::vector<std::string> const& permises)
{
    auto court = nom.substr(nom.find(':') + 1);
    return std::find(permises.begin(), permises.end(), court) != permises.end();
}

// The message, read before any command runs.
Resultat<MessagePage> accueillir(DonneesVue const& donnees, JSCValue* valeur)
{
    char const* adresse = donnees.vue ? webkit_web_view_get_uri(donnees.vue) : nullptr;
    std::string_view adresse_page = adresse ? adresse : "";
    std::optional<std::string> texte;
    // Nothing of another page's message is read.
    if (dans_origine(adresse_page, donnees.options.origine_page) && jsc_value_is_string(valeur)) {
        // Read through the string's own JSON form: as a C string, the text would end at a NUL
        // or at half a UTF-16 pair and lose what follows; in JSON form those are escapes.
        char* forme_json = jsc_value_to_json(valeur, 0);
        auto lu = analyser_json(forme_json ? forme_json : "");
        g_free(forme_json);
        if (lu && lu->is_string())
            texte = std::move(lu->get_ref<std::string&>());
    }
    return accueillir_message({ .adresse_page = adresse_page, .texte = texte }, donnees.options.origine_page);
}

// The shell's own commands: done at once, and they send no events.
Resultat<void> executer_commande_shell(DonneesVue const& donnees, CommandeShell commande, std::string const& nom)
{
    if (!commande_permise(nom, donnees.options.commandes_shell))
        return echec(fmt::format("shell command {} not allowed", nom));
    switch (commande) {
    case CommandeShell::Glisser:
        donnees.rappels.glisser();
        break;
    case CommandeShell::BasculerAgrandissement:
        donnees.rappels.basculer_agrandissement();
        break;
    case CommandeShell::Focus:
        donnees.rappels.focus();
        break;
    case CommandeShell::Aucune:
        break;
    }
    return {};
}

gboolean recevoir_message(WebKitUserContentManager*, JSCValue* valeur, WebKitScriptMessageReply* reponse, gpointer donnees_brutes)
{
    auto const& donnees = part_de(donnees_brutes);
    JSCContext* contexte = jsc_value_get_context(valeur);
    auto message = accueillir(*donnees, valeur);
    // Refused before the call has an id, or a shell command, which no event precedes: answered
    // here, not through the main thread's queue, since a job waiting there would make the answer
    // travel after the handler, where only an id could carry it.
    if (!message) {
        repondre_au_message(reponse, contexte, enveloppe_erreur(message.error().message()));
        return TRUE;
    }
    if (auto commande = commande_shell(message->cmd); commande != CommandeShell::Aucune) {
        auto fait = executer_commande_shell(*donnees, commande, message->cmd);
        repondre_au_message(reponse, contexte, fait ? enveloppe_valeur(nullptr) : enveloppe_erreur(fait.error().message()));
        return TRUE;
    }
    auto appel = std::make_shared<Appel>(Appel {
        .donnees = donnees,
        .contexte = contexte,
        .reponse = reponse,
        .id = *message->id,
        .chargement = donnees->chargement,
    });
    {
        Repondeur repondeur = repondeur_pour(appel);
        if (!donnees->options.sur_commande || !donnees->options.sur_commande(*message, repondeur))
            repondeur.echouer(texte_commande_inconnue(message->cmd));
    }
    // Not answered yet: the page is told so with null, made while the message's context is
    // current, and waits for window.__kelo_reponse. Nothing of the message is kept.
    if (!appel->repondu)
        repondre_au_message(reponse, jsc_value_new_null(contexte));
    appel->dans_gestionnaire = false;
    appel->contexte = nullptr;
    appel->reponse = nullptr;
    return TRUE;
}

void ouvrir_si_lien(WebKitNavigationAction* action)
{
    if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED)
        return;
    char const* adresse = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    guint modificateurs = webkit_navigation_action_get_modifiers(action);
    ClicLien clic {
        .adresse = adresse ? adresse : "",
        .bouton = webkit_navigation_action_get_mouse_button(action),
        .meta = (modificateurs & (GDK_META_MASK | GDK_SUPER_MASK)) != 0,
        .alt = (modificateurs & GDK_MOD1_MASK) != 0,
        .geste_utilisateur = webkit_navigation_action_is_user_gesture(action) != FALSE,
    };
    if (!lien_a_ouvrir(clic))
        return;
    if (auto ouvert = ouvrir_adresse(clic.adresse); !ouvert)
        std::fprintf(stderr, "kelo-desktop: %s\n", ouvert.error().message().c_str());
}

gboolean decider(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer donnees_brutes)
{
    auto const& donnees = part_de(donnees_brutes);
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        char const* adresse = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // The page may call every command: no other page, frame or dropped file may load.
        if (adresse && dans_origine(adresse, donnees->options.origine_page))
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        // No new view ever: a link meant for one goes to the desktop's handler instead.
        ouvrir_si_lien(webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
        webkit_policy_decision_ignore(decision);
        return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
        if (webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision)))
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision); // no downloads
        return TRUE;
    default:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
}

gboolean refuser_permission(WebKitWebView*, WebKitPermissionRequest* requete, gpointer)
{
    webkit_permission_request_deny(requete);
    return TRUE;
}

GtkWidget* refuser_vue(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

WebKitWebView* vue_pour_automatisation(WebKitAutomationSession*, gpointer donnees_brutes)
{
    return part_de(donnees_brutes)->vue;
}

void automatisation_commencee(WebKitWebContext*, WebKitAutomationSession* session, gpointer donnees_brutes)
{
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "kelo-desktop");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    connecter(session, "create-web-view", vue_pour_automatisation, part_de(donnees_brutes));
}

// The engine gives its caches back only past a third of its memory limit, by default the
// machine's memory up to 3 GB, which this one page never reaches: over streamed answers its web
// process kept several MB that a release gives back. A budget near the page's own size has the
// engine release its caches past a settled page's level (50 MB) and collect more eagerly past
// 100 MB; it never ends the process.
WebKitWebContext* nouveau_contexte(WebKitWebsiteDataManager* gestionnaire)
{
    WebKitMemoryPressureSettings* budget = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(budget, 200);
    webkit_memory_pressure_settings_set_conservative_threshold(budget, 0.25);
    webkit_memory_pressure_settings_set_strict_threshold(budget, 0.5);
    webkit_memory_pressure_settings_set_kill_threshold(budget, 0);
    auto* contexte = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT,
        "website-data-manager", gestionnaire, "memory-pressure-settings", budget, nullptr));
    webkit_memory_pressure_settings_free(budget);
    return contexte;
}

void fermer_vue(WebKitWebView*, gpointer donnees_brutes)
{
    auto const& donnees = part_de(donnees_brutes);
    if (donnees->rappels.fermer)
        donnees->rappels.fermer();
}

}

void appeler_fonction_page(WebKitWebView* vue, char const* code, VariantG const& arguments)
{
    // The engine reads the arguments during the call and does not consume them: the holder
    // keeps the one reference and frees it.
    webkit_web_view_call_async_javascript_function(vue, code, -1, arguments.get(), nullptr, nullptr, nullptr, nullptr, nullptr);
}

WebKitWebView* creer_vue(OptionsFenetre const& options, RappelsVue rappels)
{
    auto donnees = std::make_shared<DonneesVue>(DonneesVue { options, std::move(rappels) });
    auto donnees_vue = options.dossier_donnees_vue.string();
    auto cache = (options.dossier_donnees_vue / "cache").string();
    WebKitWebsiteDataManager* gestionnaire = webkit_website_data_manager_new(
        "base-data-directory", donnees_vue.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* contexte = nouveau_contexte(gestionnaire);
    g_object_unref(gestionnaire);
    webkit_web_context_set_cache_model(contexte, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    WebKitSecurityManager* securite = webkit_web_context_get_security_manager(contexte);
    webkit_security_manager_register_uri_scheme_as_secure(securite, "kelo");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(securite, "kelo");
    webkit_web_context_register_uri_scheme(contexte, "kelo", servir_requete, nouvelle_part(donnees), liberer_part);

    if (options.automatisation) {
        webkit_web_context_set_automation_allowed(contexte, TRUE);
        connecter(contexte, "automation-started", automatisation_commencee, donnees);
    }

    WebKitUserContentManager* contenu = webkit_user_content_manager_new();
    connecter(contenu, "script-message-with-reply-received::kelo", recevoir_message, donnees);
    webkit_user_content_manager_register_script_message_handler_with_reply(contenu, "kelo", nullptr);
    std::string script(script_regions_glisser());
    WebKitUserScript* glisser = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(contenu, glisser);
    webkit_user_script_unref(glisser);

    WebKitSettings* reglages = webkit_settings_new_with_settings(
        "javascript-can-open-windows-automatically", FALSE,
        "enable-developer-extras", FALSE,
        "enable-back-forward-navigation-gestures", FALSE,
        "allow-file-access-from-file-urls", FALSE,
        "allow-universal-access-from-file-urls", FALSE,
        "enable-media-stream", FALSE,
        "enable-webrtc", FALSE,
        nullptr);
    // The page is a plain interface: software rendering paints it sooner and keeps the web
    // process about 100 MB smaller than the GL compositor (measured with bench/demarrage).
    webkit_settings_set_hardware_acceleration_policy(reglages, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    auto* vue = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW,
        "web-context", contexte,
        "user-content-manager", contenu,
        "settings", reglages,
        "is-controlled-by-automation", options.automatisation ? TRUE : FALSE,
        nullptr));
    g_object_unref(reglages);
    g_object_unref(contenu);
    g_object_unref(contexte); // the view keeps it
    donnees->vue = vue;

    GdkRGBA fond { options.fond_rouge / 255.0, options.fond_vert / 255.0, options.fond_bleu / 255.0, 1.0 };
    webkit_web_view_set_background_color(vue, &fond);
    connecter(vue, "decide-policy", decider, donnees);
    g_signal_connect(vue, "permission-request", G_CALLBACK(refuser_permission), nullptr);
    g_signal_connect(vue, "create", G_CALLBACK(refuser_vue), nullptr);
    if (options.automatisation)
        connecter(vue, "close", fermer_vue, donnees);
    connecter(vue, "load-changed", +[](WebKitWebView*, WebKitLoadEvent evenement, gpointer brutes) {
        if (evenement == WEBKIT_LOAD_COMMITTED)
            ++part_de(brutes)->chargement;
    }, donnees);
    connecter(vue, "destroy", +[](GtkWidget*, gpointer brutes) { part_de(brutes)->vue = nullptr; }, donnees);
    return vue;
}

}
