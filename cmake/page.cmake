# The page's assets and the window configuration. front/ is built with Vite into dist-front/
# during the build, then every built file is compressed into the embedded asset table. Until
# front/ holds a Vite project (or with KELO_PAGE_ESSAI=ON) the small page under
# tests/fixtures/page stands in for it. The application's configuration is compiled into a
# generated header by the same generator.
find_package(OpenSSL REQUIRED)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

option(KELO_PAGE_ESSAI "Embed the test page instead of building front/" OFF)

add_executable(kelo_generateur
  src/page/generateur.cpp
  src/page/actifs.cpp
  src/page/configuration.cpp
  src/commun/base64.cpp
  src/commun/erreur.cpp
  src/commun/json.cpp
  src/commun/utf8.cpp
)
target_include_directories(kelo_generateur PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(kelo_generateur PRIVATE PkgConfig::BROTLI OpenSSL::Crypto nlohmann_json::nlohmann_json fmt::fmt)

set(KELO_DOSSIER_GENERE ${CMAKE_BINARY_DIR}/genere)
set(KELO_ACTIFS_CPP ${KELO_DOSSIER_GENERE}/actifs_embarques.cpp)

if(NOT KELO_PAGE_ESSAI AND EXISTS ${CMAKE_SOURCE_DIR}/front/package.json AND EXISTS ${CMAKE_SOURCE_DIR}/front/index.html)
  find_program(NPM npm REQUIRED)
  set(KELO_DOSSIER_PAGE ${CMAKE_SOURCE_DIR}/dist-front)
  set(KELO_TEMOIN_PAGE ${KELO_DOSSIER_GENERE}/page.temoin)
  # Vite runs only when a file of front/ (outside node_modules) is newer than the last build;
  # the witness file is touched only then, or when dist-front/ changed under it (another build
  # folder built the page), so the table is regenerated only then.
  add_custom_target(kelo_page_construite ALL
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KELO_DOSSIER_GENERE}
    COMMAND sh -c "set -e; cd '${CMAKE_SOURCE_DIR}/front'; \
      if [ ! -d node_modules ]; then '${NPM}' ci --no-audit --no-fund; fi; \
      if [ ! -f '${KELO_TEMOIN_PAGE}' ] || [ ! -f '${KELO_DOSSIER_PAGE}/index.html' ] || \
         [ -n \"$(find . -path ./node_modules -prune -o -newer '${KELO_TEMOIN_PAGE}' -type f -print | head -n 1)\" ]; then \
        '${NPM}' run build --silent; touch '${KELO_TEMOIN_PAGE}'; \
      elif [ -n \"$(find '${KELO_DOSSIER_PAGE}' -newer '${KELO_TEMOIN_PAGE}' -type f -print | head -n 1)\" ]; then \
        touch '${KELO_TEMOIN_PAGE}'; fi"
    BYPRODUCTS ${KELO_TEMOIN_PAGE}
    COMMENT "Page (front/ → dist-front/)"
    VERBATIM)
  set(KELO_DEPENDANCES_PAGE ${KELO_TEMOIN_PAGE} kelo_page_construite)
else()
  set(KELO_DOSSIER_PAGE ${CMAKE_SOURCE_DIR}/tests/fixtures/page)
  set(KELO_DEPENDANCES_PAGE
    ${KELO_DOSSIER_PAGE}/index.html
    ${KELO_DOSSIER_PAGE}/assets/index-essai.js
    ${KELO_DOSSIER_PAGE}/assets/index-essai.css
    ${KELO_DOSSIER_PAGE}/assets/core-essai.js
    ${KELO_DOSSIER_PAGE}/assets/event-essai.js)
endif()
message(STATUS "Kelo: embedded page from ${KELO_DOSSIER_PAGE}")

add_custom_command(OUTPUT ${KELO_ACTIFS_CPP}
  COMMAND kelo_generateur actifs ${KELO_DOSSIER_PAGE} ${KELO_ACTIFS_CPP}
  DEPENDS kelo_generateur ${KELO_DEPENDANCES_PAGE}
  COMMENT "Embedded page table"
  VERBATIM)

# The generated table alone: the program and the asset tests link it, nothing else does.
add_library(kelo_page STATIC ${KELO_ACTIFS_CPP})
target_include_directories(kelo_page PUBLIC ${CMAKE_SOURCE_DIR}/src)

target_sources(kelo_noyau PRIVATE
  src/page/actifs.cpp
  src/page/configuration.cpp
)
target_link_libraries(kelo_noyau PUBLIC PkgConfig::BROTLI OpenSSL::Crypto)

# The updater's public key: the configuration's own unless the build gives another.
set(KELO_CLE_PUBLIQUE_MAJ "" CACHE STRING "Minisign public key (Base64) replacing the configuration's")
option(KELO_DEVELOPPEMENT "Development build: the window loads the page from the development server" OFF)

set(KELO_CONFIGURATION_H ${CMAKE_BINARY_DIR}/genere/configuration_compilee.h)
set(KELO_OPTIONS_CONFIGURATION)
if(KELO_CLE_PUBLIQUE_MAJ)
  list(APPEND KELO_OPTIONS_CONFIGURATION --cle-publique ${KELO_CLE_PUBLIQUE_MAJ})
endif()
if(KELO_DEVELOPPEMENT)
  list(APPEND KELO_OPTIONS_CONFIGURATION --developpement)
endif()
add_custom_command(OUTPUT ${KELO_CONFIGURATION_H}
  COMMAND kelo_generateur configuration ${CMAKE_SOURCE_DIR}/kelo-desktop.conf.json ${KELO_CONFIGURATION_H} ${KELO_OPTIONS_CONFIGURATION}
  DEPENDS kelo_generateur ${CMAKE_SOURCE_DIR}/kelo-desktop.conf.json
  COMMENT "Application configuration"
  VERBATIM)
add_custom_target(kelo_configuration DEPENDS ${KELO_CONFIGURATION_H})

if(KELO_TESTS)
  kelo_suite(page_configuration_test tests/page/configuration_test.cpp)
  add_dependencies(page_configuration_test kelo_configuration)
  kelo_suite(page_actifs_test tests/page/actifs_test.cpp)
  target_link_libraries(page_actifs_test PRIVATE kelo_page)
  target_compile_definitions(page_actifs_test PRIVATE KELO_DOSSIER_PAGE="${KELO_DOSSIER_PAGE}")
  # Reference frames of the animated mark, drawn in the program's own engine.
  kelo_e2e(marque_images TIMEOUT 900)
endif()
