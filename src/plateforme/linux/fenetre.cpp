/*
 * Builds the main GTK window around a web view and links the two. Construction creates the window,
 * then the view, starts loading the page, connects the signals, and only then restores the saved
 * state and shows the result. Signal handlers keep the window state and the last normal geometry
 * in members, which the maximise toggle and the saved state rely on. Requests to close, from the
 * view or the window manager, meet in one method that notifies the owner a single time.
 */
#include "plateforme/fenetre.h"
#include "plateforme/etat_fenetre.h"
#include "plateforme/linux/vue_webkit.h"
#include <algorithm>
#include <gtk/gtk.h>

namespace kelo::plateforme {

namespace {

class FenetreGtk final : public FenetrePrincipale {
public:
    explicit FenetreGtk(OptionsFenetre options)
        : m_options(std::move(options))
    {
    }

    // Kept apart from the constructor because it can fail. It must succeed before any other method
    // is called, since they use the window and the view without checking them.
    Resultat<void> construire()
    {
        m_fenetre = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        if (!m_fenetre)
            return echec("the window cannot be created");
        gtk_window_set_title(m_fenetre, m_options.titre.c_str());
        gtk_window_set_resizable(m_fenetre, m_options.redimensionnable);
        gtk_window_set_decorated(m_fenetre, m_options.decorations);
        // Only the fields named by the flag are read, so the zeros left in the rest of the
        // structure set no limit.
        GdkGeometry limites {};
        limites.min_width = m_options.largeur_min;
        limites.min_height = m_options.hauteur_min;
        gtk_window_set_geometry_hints(m_fenetre, nullptr, &limites, GDK_HINT_MIN_SIZE);
        peindre_fond();

        // These lambdas and the signal handlers below hold a bare `this`: the object must stay
        // alive as long as the view or the window can call them.
        RappelsVue rappels {
            .glisser = [this] { glisser(); },
            .basculer_agrandissement = [this] { basculer_agrandissement(); },
            .focus = [this] { gtk_window_present(m_fenetre); },
            .fermer = [this] { fermer(); },
        };
        m_vue = creer_vue(m_options, std::move(rappels));
        if (!m_vue)
            return echec("the web view cannot be created");
        gtk_container_add(GTK_CONTAINER(m_fenetre), GTK_WIDGET(m_vue));
        // Loading starts as soon as the view has its window, before the rest of the set-up.
        // Loading before that let the automation session miss the page now and then.
        webkit_web_view_load_uri(m_vue, m_options.adresse_page.c_str());

        g_signal_connect(m_fenetre, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEventConfigure*, gpointer soi) -> gboolean {
            // Follows each move and resize, so the last normal geometry is already known when the
            // window becomes maximised.
            static_cast<FenetreGtk*>(soi)->noter_geometrie();
            // FALSE lets GTK go on with its own handling of the event; TRUE would stop it there.
            return FALSE;
        }), this);
        g_signal_connect(m_fenetre, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* evenement, gpointer soi) -> gboolean {
            // This copy is what the other methods consult to tell whether the window is maximised
            // or full-screen.
            static_cast<FenetreGtk*>(soi)->m_etat_gdk = evenement->new_window_state;
            return FALSE;
        }), this);
        g_signal_connect(m_fenetre, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer soi) -> gboolean {
            static_cast<FenetreGtk*>(soi)->fermer();
            // TRUE stops GTK from destroying the window by default; what closing means is left to
            // the owner's callback.
            return TRUE;
        }), this);

        // Done before the window is shown, so that it appears at its restored size, place and
        // state instead of changing before the user's eyes.
        restaurer();
        gtk_widget_show(GTK_WIDGET(m_vue));
        // The view is shown in either case, so a window that starts hidden needs only its own show
        // later, as `ramener` does.
        if (m_visible_au_depart)
            gtk_widget_show(GTK_WIDGET(m_fenetre));
        return {};
    }

    void ramener() override
    {
        // Each step is independent: one that the window manager ignores does not stop the next.
        gtk_window_deiconify(m_fenetre);
        // A window may be hidden without being minimised, or the reverse: deiconify handles the
        // one state, show the other, and present then asks for the focus.
        gtk_widget_show(GTK_WIDGET(m_fenetre));
        gtk_window_present(m_fenetre);
    }

    void emettre(std::string const& nom, std::string const& charge) override
    {
        // The name and the payload travel as arguments and are not pasted into the script, so
        // quotes or line breaks in them cannot alter its code.
        ArgumentsG arguments;
        arguments.inserer_texte("nom", nom);
        arguments.inserer_texte("charge", charge);
        // The typeof test makes an event sent before the page has defined its handler a silent
        // no-op; it is not queued.
        appeler_fonction_page(m_vue, "if (typeof window.__kelo_evenement === 'function') window.__kelo_evenement(nom, charge);",
            arguments.finir());
    }

    Resultat<void> enregistrer_etat() override
    {
        // Refreshes the geometry if the window is in its normal state. If a 900 by 600 window was
        // maximised, the size saved is still 900 by 600, with `agrandie` true.
        noter_geometrie();
        EtatFenetre etat {
            .largeur = m_largeur,
            .hauteur = m_hauteur,
            .x = m_x,
            .y = m_y,
            .agrandie = (m_etat_gdk & GDK_WINDOW_STATE_MAXIMIZED) != 0,
            .visible = gtk_widget_get_visible(GTK_WIDGET(m_fenetre)) != FALSE,
            .decoree = gtk_window_get_decorated(m_fenetre) != FALSE,
            .plein_ecran = (m_etat_gdk & GDK_WINDOW_STATE_FULLSCREEN) != 0,
        };
        return enregistrer_etat_fenetre(m_options.fichier_etat, m_options.libelle, etat);
    }

private:
    void peindre_fond()
    {
        GtkCssProvider* css = gtk_css_provider_new();
        char regle[96];
        // A background of 255, 128, 0 gives #ff8000. Two digits per channel keep the rule at 37
        // characters, well within the buffer.
        std::snprintf(regle, sizeof regle, "window { background-color: #%02x%02x%02x; }", m_options.fond_rouge, m_options.fond_vert, m_options.fond_bleu);
        gtk_css_provider_load_from_data(css, regle, -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(m_fenetre)), GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        // The style context holds its own reference to the provider, so ours can go.
        g_object_unref(css);
    }

    void restaurer()
    {
        auto etat = lire_etat_fenetre(m_options.fichier_etat, m_options.libelle);
        // The members are filled even before the window has a real geometry, so a save made while
        // it is still hidden writes these values and not zeros.
        m_largeur = etat ? etat->largeur : m_options.largeur;
        m_hauteur = etat ? etat->hauteur : m_options.hauteur;
        m_x = etat ? etat->x : 0;
        m_y = etat ? etat->y : 0;
        if (!etat) {
            gtk_window_set_default_size(m_fenetre, m_options.largeur, m_options.hauteur);
            if (m_options.centree)
                gtk_window_set_position(m_fenetre, GTK_WIN_POS_CENTER);
            // Without a saved entry the options decide; with one, its own visibility and
            // decoration replace theirs.
            m_visible_au_depart = m_options.visible;
            return;
        }
        // The minimum may have grown since the save: a stored width of 500 with a minimum of 800
        // opens at 800.
        gtk_window_set_default_size(m_fenetre, std::max(etat->largeur, m_options.largeur_min), std::max(etat->hauteur, m_options.hauteur_min));
        gtk_window_move(m_fenetre, etat->x, etat->y);
        gtk_window_set_decorated(m_fenetre, etat->decoree);
        // The normal size and position are set first, so that the window has them to return to
        // when it leaves the maximised or full-screen state.
        if (etat->agrandie)
            gtk_window_maximize(m_fenetre);
        if (etat->plein_ecran)
            gtk_window_fullscreen(m_fenetre);
        m_visible_au_depart = etat->visible;
    }

    // The normal (not maximised, not full-screen) geometry is what a later start restores.
    void noter_geometrie()
    {
        if (m_etat_gdk & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN))
            return;
        // An unrealised window has no geometry of its own yet; reading it would overwrite the
        // restored values.
        if (!gtk_widget_get_realized(GTK_WIDGET(m_fenetre)))
            return;
        gtk_window_get_size(m_fenetre, &m_largeur, &m_hauteur);
        gtk_window_get_position(m_fenetre, &m_x, &m_y);
    }

    // Hands the move over to the window manager. No GDK event is at hand here, so the pointer's
    // position is queried in root coordinates and button 1 is given as the one held down. Without
    // a seat or a pointer nothing happens.
    void glisser()
    {
        GdkDisplay* affichage = gtk_widget_get_display(GTK_WIDGET(m_fenetre));
        GdkSeat* siege = gdk_display_get_default_seat(affichage);
        GdkDevice* pointeur = siege ? gdk_seat_get_pointer(siege) : nullptr;
        if (!pointeur)
            return;
        int x = 0;
        int y = 0;
        gdk_device_get_position(pointeur, nullptr, &x, &y);
        gtk_window_begin_move_drag(m_fenetre, 1, x, y, GDK_CURRENT_TIME);
    }

    void basculer_agrandissement()
    {
        if (m_etat_gdk & GDK_WINDOW_STATE_MAXIMIZED)
            gtk_window_unmaximize(m_fenetre);
        else
            gtk_window_maximize(m_fenetre);
    }

    void fermer()
    {
        if (m_ferme)
            return;
        // Set before the callback runs, so a close request made from inside it returns at once. It
        // is never reset: the owner is told once in the window's life.
        m_ferme = true;
        if (m_options.sur_fermeture)
            m_options.sur_fermeture();
    }

    OptionsFenetre m_options;
    GtkWindow* m_fenetre = nullptr;
    WebKitWebView* m_vue = nullptr;
    GdkWindowState m_etat_gdk = GdkWindowState(0);
    // The last normal geometry: first set by `restaurer`, then updated by `noter_geometrie`, which
    // leaves it alone while the window is maximised or full-screen.
    int m_largeur = 0;
    int m_hauteur = 0;
    int m_x = 0;
    int m_y = 0;
    // Carries the choice made in `restaurer` to the end of `construire`, where the window is shown
    // or left hidden.
    bool m_visible_au_depart = true;
    bool m_ferme = false;
};

}

// The caller receives a window that is fully built or the error, never a half-built object.
Resultat<std::shared_ptr<FenetrePrincipale>> creer_fenetre_principale(OptionsFenetre options)
{
    auto fenetre = std::make_shared<FenetreGtk>(std::move(options));
    if (auto construite = fenetre->construire(); !construite)
        return echec(construite.error());
    return fenetre;
}

}
