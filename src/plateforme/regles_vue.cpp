/*
 * Answers the window's yes-or-no questions from plain values: which page may post messages, which
 * names are shell commands, which clicked links may be opened and whether the display is surely
 * X11. accueillir_message asks dans_origine about the page before it hands the text to the reader,
 * so text from another origin is not parsed. The injected script posts two of the names
 * commande_shell knows, so both places must change together. No state is kept between calls.
 */
#include "plateforme/vue.h"
#include "plateforme/boucle.h"
#include "plateforme/ouvreur.h"
#include "commun/utf8.h"

namespace kelo::plateforme {

bool dans_origine(std::string_view adresse, std::string_view origine)
{
    // Every address starts with the empty string, so an empty origin has to be refused on its own.
    if (origine.empty() || !adresse.starts_with(origine))
        return false;
    auto suite = adresse.substr(origine.size());
    return suite.empty() || suite.front() == '/' || suite.front() == '?' || suite.front() == '#';
}

CommandeShell commande_shell(std::string_view nom)
{
    struct Nom {
        std::string_view texte;
        CommandeShell commande;
    };
    static constexpr Nom noms[] = {
        { "kelo:glisser", CommandeShell::Glisser },
        { "kelo:basculer_agrandissement", CommandeShell::BasculerAgrandissement },
        { "kelo:focus", CommandeShell::Focus },
    };
    for (auto const& [texte, commande] : noms)
        if (texte == nom)
            return commande;
    return CommandeShell::Aucune;
}

Resultat<MessagePage> accueillir_message(MessageRecu const& recu, std::string_view origine)
{
    if (!dans_origine(recu.adresse_page, origine))
        return echec("message refused: the page is not the application's");
    if (!recu.texte)
        return echec("invalid message: expected a JSON text");
    auto message = lire_message(*recu.texte);
    if (!message)
        return message;
    if (!message->id)
        return echec("invalid message: `id` is missing");
    return message;
}

std::string_view script_regions_glisser()
{
    // The drag starts on the first move with the button held, so a double click still
    // reaches the page as two clicks and toggles maximise instead of starting a drag.
    return R"js((() => {
  const interactif = "a,button,input,select,textarea,[role=button],[contenteditable]";
  // The answers are not awaited; the id only has to be one the page's own calls never use.
  let numero = 0;
  const envoyer = (cmd) => window.webkit.messageHandlers.kelo.postMessage(JSON.stringify({ cmd, args: {}, id: "glisser." + ++numero }));
  const region = (cible) => {
    if (!(cible instanceof Element)) return false;
    const zone = cible.closest("[data-kelo-glisser]");
    if (!zone) return false;
    const bouton = cible.closest(interactif);
    return !bouton || !zone.contains(bouton) || bouton === zone;
  };
  let appui = false;
  window.addEventListener("mousedown", (e) => {
    appui = e.button === 0 && region(e.target);
    if (appui && e.detail === 2) { appui = false; envoyer("kelo:basculer_agrandissement"); }
  }, true);
  window.addEventListener("mousemove", (e) => {
    if (appui && (e.buttons & 1)) { appui = false; envoyer("kelo:glisser"); }
  }, true);
  window.addEventListener("mouseup", () => { appui = false; }, true);
})();)js";
}

bool lien_a_ouvrir(ClicLien const& clic)
{
    if (!clic.geste_utilisateur || clic.bouton != 1 || clic.meta || clic.alt)
        return false;
    // "HTTP:page" gives the scheme "http" but leaves ":page", which lacks "://", so it is refused;
    // mailto and tel take no slashes and pass on the scheme alone.
    auto schema_fin = clic.adresse.find(':');
    if (schema_fin == std::string_view::npos)
        return false;
    auto schema = minuscules_ascii(clic.adresse.substr(0, schema_fin));
    if (schema == "http" || schema == "https")
        return clic.adresse.substr(schema_fin).starts_with("://");
    return schema == "mailto" || schema == "tel";
}

bool affichage_x11_certain(AccesAffichage const& acces)
{
    // GDK tries the backends of GDK_BACKEND in turn; unset or "*", Wayland comes before X11.
    std::string_view liste = acces.gdk_backend;
    // Without a comma find gives npos and substr returns the whole list; "x11,wayland" gives
    // "x11".
    auto premier = liste.substr(0, liste.find(','));
    if (acces.display.empty())
        return false;
    if (premier == "x11")
        return true;
    if (!premier.empty() && premier != "*")
        return false;
    // One sign of Wayland is enough to answer false, which means "not certain" rather than "not
    // X11".
    return acces.wayland_display.empty() && acces.wayland_socket.empty() && !acces.socket_wayland_par_defaut;
}

}
