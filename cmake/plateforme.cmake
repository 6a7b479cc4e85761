# The platform seam: one header per facility under src/plateforme/, the Linux implementations
# in linux/. The window, the web view, the theme and the event loop (GTK and WebKit) make a
# library of their own, kelo_fenetre, that only the program links.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
pkg_check_modules(GTK_WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
# WebKit's own EGL library: the shell reads it once at start (boucle.cpp).
pkg_check_modules(EGL REQUIRED IMPORTED_TARGET egl)

target_sources(kelo_noyau PRIVATE
  src/plateforme/regles_vue.cpp
  src/plateforme/style_chemins.cpp
  src/plateforme/linux/aleatoire.cpp
  src/plateforme/linux/collecte.cpp
  src/plateforme/linux/coffre.cpp
  src/plateforme/linux/disque.cpp
  src/plateforme/linux/dossiers.cpp
  src/plateforme/linux/etat_fenetre.cpp
  src/plateforme/linux/explorateur.cpp
  src/plateforme/linux/fil_principal.cpp
  src/plateforme/linux/instance_unique.cpp
  src/plateforme/linux/notifications.cpp
  src/plateforme/linux/ouvreur.cpp
  src/plateforme/linux/possession_g.cpp
  src/plateforme/linux/processus.cpp
  src/plateforme/linux/reglages_moteur.cpp
  src/plateforme/linux/style_chemins.cpp
  src/plateforme/linux/systeme.cpp
)
target_link_libraries(kelo_noyau PUBLIC PkgConfig::GIO PkgConfig::LIBSECRET PkgConfig::LIBNOTIFY)

add_library(kelo_fenetre STATIC
  src/plateforme/linux/boucle.cpp
  src/plateforme/linux/fenetre.cpp
  src/plateforme/linux/theme.cpp
  src/plateforme/linux/vue.cpp
)
target_link_libraries(kelo_fenetre PUBLIC kelo_noyau PkgConfig::GTK_WEBKIT PRIVATE PkgConfig::EGL)

if(KELO_TESTS)
  # A private keyring on the test's session bus.
  target_sources(kelo_tests_outils PRIVATE tests/outils/trousseau.cpp)
  kelo_suite(plateforme_test tests/plateforme/plateforme_test.cpp)
  # Reads glibc's own allocator: built without the sanitizers, which replace it.
  add_executable(sonde_malloc tests/plateforme/sonde_malloc.cpp)
  target_compile_options(sonde_malloc PRIVATE -fno-sanitize=all)
  target_link_options(sonde_malloc PRIVATE -fno-sanitize=all)
  add_dependencies(plateforme_test sonde_malloc)
  target_compile_definitions(plateforme_test PRIVATE KELO_SONDE_MALLOC="$<TARGET_FILE:sonde_malloc>")
  # Beside the JavaScript engine alone, which claims signals of its own when it starts.
  pkg_check_modules(JSC REQUIRED IMPORTED_TARGET javascriptcoregtk-4.1)
  kelo_suite(collecte_test tests/plateforme/collecte_test.cpp)
  target_link_libraries(collecte_test PRIVATE PkgConfig::JSC)
endif()
