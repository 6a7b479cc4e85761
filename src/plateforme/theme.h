#pragma once

namespace kelo::plateforme {

// Follows the desktop's light or dark preference (the desktop portal's
// org.freedesktop.appearance color-scheme), now and whenever it changes, so that the page's
// prefers-color-scheme matches it. Without a portal the toolkit's own theme decides.
// Main thread, after initialiser_interface.
void suivre_theme_du_bureau();

}
