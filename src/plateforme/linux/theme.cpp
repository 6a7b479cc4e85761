#include "plateforme/theme.h"
#include <gtk/gtk.h>

namespace kelo::plateforme {

namespace {

constexpr char const* espace_apparence = "org.freedesktop.appearance";
constexpr char const* cle_schema = "color-scheme";

// 1 is "prefer dark"; 0 (no preference) and 2 (prefer light) leave the light theme.
// `valeur` is borrowed; the portal may box the number in one or two variants.
void appliquer(GVariant* valeur)
{
    GVariant* courant = valeur ? g_variant_ref(valeur) : nullptr;
    while (courant && g_variant_is_of_type(courant, G_VARIANT_TYPE_VARIANT)) {
        GVariant* dedans = g_variant_get_variant(courant);
        g_variant_unref(courant);
        courant = dedans;
    }
    if (courant && g_variant_is_of_type(courant, G_VARIANT_TYPE_UINT32))
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", g_variant_get_uint32(courant) == 1, nullptr);
    if (courant)
        g_variant_unref(courant);
}

void lu(GObject* source, GAsyncResult* resultat, gpointer)
{
    GVariant* reponse = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), resultat, nullptr);
    // No portal, or one without the appearance settings: the toolkit's theme stays.
    if (!reponse)
        return;
    GVariant* valeur = nullptr;
    g_variant_get(reponse, "(v)", &valeur);
    appliquer(valeur);
    g_variant_unref(valeur);
    g_variant_unref(reponse);
}

void signal_portail(GDBusProxy*, gchar*, gchar* nom_signal, GVariant* parametres, gpointer)
{
    if (g_strcmp0(nom_signal, "SettingChanged") != 0)
        return;
    char const* espace = nullptr;
    char const* cle = nullptr;
    GVariant* valeur = nullptr;
    g_variant_get(parametres, "(&s&sv)", &espace, &cle, &valeur);
    if (g_strcmp0(espace, espace_apparence) == 0 && g_strcmp0(cle, cle_schema) == 0)
        appliquer(valeur);
    g_variant_unref(valeur);
}

void mandataire_pret(GObject*, GAsyncResult* resultat, gpointer)
{
    GDBusProxy* portail = g_dbus_proxy_new_for_bus_finish(resultat, nullptr);
    if (!portail)
        return;
    // Kept for the life of the process, to hear the changes.
    g_signal_connect(portail, "g-signal", G_CALLBACK(signal_portail), nullptr);
    g_dbus_proxy_call(portail, "ReadOne", g_variant_new("(ss)", espace_apparence, cle_schema), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, lu, nullptr);
}

}

void suivre_theme_du_bureau()
{
    g_dbus_proxy_new_for_bus(G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, nullptr,
        "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", nullptr,
        mandataire_pret, nullptr);
}

}
