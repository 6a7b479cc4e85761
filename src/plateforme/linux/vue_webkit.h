#pragma once
// Linux only: the web view of the main window, shared by fenetre.cpp and vue.cpp.
#include "plateforme/fenetre.h"
#include "plateforme/linux/possession_g.h"
#include <webkit2/webkit2.h>

namespace kelo::plateforme {

// What the web view asks of its window.
struct RappelsVue {
    std::function<void()> glisser;
    std::function<void()> basculer_agrandissement;
    std::function<void()> focus;
    std::function<void()> fermer;
};

// Builds the web view: its own context with persistent data, the page scheme, the "kelo"
// handler, the navigation, new-view and permission policies and, with automation, the hand-over
// of the view to the automation session. The view is floating (owned by its container).
WebKitWebView* creer_vue(OptionsFenetre const& options, RappelsVue rappels);

// Runs `code`, constant text, as the body of a page function whose parameters are the keys of
// `arguments`: the only way the shell runs script in the page, so data travels as arguments,
// never as code. Main thread; returns at once, the call runs later in the page.
void appeler_fonction_page(WebKitWebView* vue, char const* code, VariantG const& arguments);

}
