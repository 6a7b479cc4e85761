/*
 * Shows a desktop notification through libnotify. Title and body are first mended to valid UTF-8,
 * then the body is escaped only if the server says it reads markup, so that the text appears
 * literally either way.
 */
#include "plateforme/notifications.h"
#include "commun/utf8.h"
#include <glib.h>
#include <libnotify/notify.h>
#include <mutex>

namespace kelo::plateforme {

namespace {

// Servers that advertise "body-markup" read <b>, <a href> and entities in the body.
bool serveur_lit_le_balisage()
{
    // The caller owns both the list and its strings, hence the full free below.
    GList* capacites = notify_get_server_caps();
    bool balisage = false;
    for (GList* element = capacites; element; element = element->next)
        if (g_strcmp0(static_cast<char const*>(element->data), "body-markup") == 0)
            balisage = true;
    g_list_free_full(capacites, g_free);
    return balisage;
}

}

// With markup on, "a & b" becomes "a &amp; b"; with it off, escaping would show the entity itself
// to the user.
std::string corps_notification(std::string_view corps, bool serveur_balisage)
{
    std::string texte = utf8_avec_remplacement(corps);
    if (!serveur_balisage)
        return texte;
    char* echappe = g_markup_escape_text(texte.data(), static_cast<gssize>(texte.size()));
    std::string resultat(echappe);
    g_free(echappe);
    return resultat;
}

Resultat<void> afficher_notification(std::string_view titre, std::string_view corps)
{
    static std::once_flag initialisation;
    // Calls may come from several threads; the library is initialised once, by the first.
    std::call_once(initialisation, [] { notify_init("Kelo Desktop"); });

    std::string texte_titre = utf8_avec_remplacement(titre);
    std::string texte_corps = corps_notification(corps, serveur_lit_le_balisage());
    NotifyNotification* notification = notify_notification_new(texte_titre.c_str(), texte_corps.c_str(), nullptr);
    GError* erreur = nullptr;
    bool montree = notify_notification_show(notification, &erreur);
    g_object_unref(notification);
    if (!montree) {
        std::string message = erreur && erreur->message ? erreur->message : "notification refusée";
        g_clear_error(&erreur);
        return echec(message);
    }
    return {};
}

}
