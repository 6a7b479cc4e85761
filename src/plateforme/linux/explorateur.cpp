/*
 * Opens folders and points out files in the desktop's file manager, and finds the path of the
 * running program. Paths are first turned into file URIs. Revealing a file asks the file manager
 * over the session bus and, if that fails for whatever reason, opens the parent folder with the
 * default application.
 */
#include "plateforme/explorateur.h"
#include "plateforme/linux/reglages_moteur.h"
#include <gio/gio.h>
#include <string>
#include <system_error>

namespace kelo::plateforme {

namespace {

// "file://" and the path, percent-encoded by GLib; none for a path GLib cannot write.
std::optional<std::string> adresse_fichier(std::filesystem::path const& chemin)
{
    GError* erreur = nullptr;
    char* uri = g_filename_to_uri(chemin.c_str(), nullptr, &erreur);
    g_clear_error(&erreur);
    if (!uri)
        return std::nullopt;
    std::string texte(uri);
    g_free(uri);
    return texte;
}

// Takes ownership of `erreur`: the message is copied before the error is freed. Only the local
// pointer is cleared, so the caller must not use its own again.
std::string message_erreur(GError* erreur, char const* repli)
{
    std::string message = erreur && erreur->message ? erreur->message : repli;
    g_clear_error(&erreur);
    return message;
}

}

Resultat<void> ouvrir_dossier(std::filesystem::path const& dossier)
{
    auto uri = adresse_fichier(dossier);
    if (!uri)
        return echec("invalid folder path");
    GError* erreur = nullptr;
    if (!lancer_application_par_defaut(uri->c_str(), &erreur))
        return echec(message_erreur(erreur, "no application opens folders"));
    return {};
}

Resultat<void> reveler_fichier(std::filesystem::path const& fichier)
{
    auto uri = adresse_fichier(fichier);
    if (!uri)
        return echec("invalid file path");
    GError* erreur = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &erreur);
    if (bus) {
        GVariantBuilder adresses;
        g_variant_builder_init(&adresses, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&adresses, "s", uri->c_str());
        // g_variant_new consumes the builder, and the call consumes the resulting floating
        // variant, so neither is released here. The call blocks the calling thread for at most
        // 5000 ms.
        GVariant* reponse = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1",
            "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
            g_variant_new("(ass)", &adresses, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &erreur);
        // g_bus_get_sync handed over a reference, which is given back whether or not the call
        // succeeded.
        g_object_unref(bus);
        if (reponse) {
            g_variant_unref(reponse);
            return {};
        }
    }
    // No file manager on the bus answers: its folder is the next best thing.
    g_clear_error(&erreur);
    return ouvrir_dossier(fichier.parent_path());
}

std::optional<std::filesystem::path> chemin_executable()
{
    std::error_code erreur;
    // The kernel keeps this link pointing at the running binary and adds " (deleted)" to its text
    // once that file is unlinked, as happens when a new version replaces it.
    auto chemin = std::filesystem::read_symlink("/proc/self/exe", erreur);
    if (erreur)
        return std::nullopt;
    return std::filesystem::path(chemin_sans_marque_supprime(chemin.string()));
}

// "/opt/app (deleted)" becomes "/opt/app"; a path without the suffix is returned unchanged.
std::string chemin_sans_marque_supprime(std::string lien)
{
    constexpr std::string_view marque = " (deleted)";
    if (lien.ends_with(marque))
        lien.resize(lien.size() - marque.size());
    return lien;
}

}
