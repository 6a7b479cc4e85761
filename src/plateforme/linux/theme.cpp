#include "plateforme/theme.h"
#include "plateforme/linux/possession_g.h"
#include <gtk/gtk.h>

namespace kelo::plateforme {

namespace {

constexpr char const* espace_apparence = "org.freedesktop.appearance";
constexpr char const* cle_schema = "color-scheme";

// 1 is "prefer dark"; 0 (no preference) and 2 (prefer light) leave the light theme.
// `valeur` is borrowed; the portal may box the number in one or two variants.
void appliquer(GVariant* valeur)
{
    auto courant = VariantG::prendre(valeur ? g_variant_ref(valeur) : nullptr);
    while (courant && g_variant_is_of_type(courant.get(), G_VARIANT_TYPE_VARIANT))
        courant = VariantG::prendre(g_variant_get_variant(courant.get()));
    if (courant && g_variant_is_of_type(courant.get(), G_VARIANT_TYPE_UINT32))
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", g_variant_get_uint32(courant.get()) == 1, nullptr);
}

void lu(GObject* source, GAsyncResult* resultat, gpointer)
{
    auto reponse = VariantG::prendre(g_dbus_proxy_call_finish(G_DBUS_PROXY(source), resultat, nullptr));
    // No portal, or one without the appearance settings: the toolkit's theme stays. Any
    // service may own the portal's name, so the shape of its answer is checked first.
    if (!reponse || !g_variant_is_of_type(reponse.get(), G_VARIANT_TYPE("(v)")))
        return;
    auto valeur = VariantG::prendre(g_variant_get_child_value(reponse.get(), 0));
    appliquer(valeur.get());
}

void signal_portail(GDBusProxy*, gchar*, gchar* nom_signal, GVariant* parametres, gpointer)
{
    if (g_strcmp0(nom_signal, "SettingChanged") != 0 || !g_variant_is_of_type(parametres, G_VARIANT_TYPE("(ssv)")))
        return;
    char const* espace = nullptr;
    char const* cle = nullptr;
    GVariant* valeur = nullptr;
    g_variant_get(parametres, "(&s&sv)", &espace, &cle, &valeur);
    auto possedee = VariantG::prendre(valeur);
    if (g_strcmp0(espace, espace_apparence) == 0 && g_strcmp0(cle, cle_schema) == 0)
        appliquer(possedee.get());
}

void mandataire_pret(GObject*, GAsyncResult* resultat, gpointer)
{
    GDBusProxy* portail = g_dbus_proxy_new_for_bus_finish(resultat, nullptr);
    if (!portail)
        return;
    // Kept for the life of the process, to hear the changes.
    g_signal_connect(portail, "g-signal", G_CALLBACK(signal_portail), nullptr);
    // The call consumes its floating parameters.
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
