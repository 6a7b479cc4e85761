// Linked (as an object, never dropped by the linker) into the suites whose subsystems announce
// the status: the door is opened before the first test as the application opens it at start,
// with the command layer's snapshot.
#include "commandes/instantane.h"
#include "etat/annonce.h"

namespace {

[[maybe_unused]] bool const porte_ouverte = [] {
    kelo::definir_annonceur([](kelo::Etat& etat) { return kelo::emettre_et_rendre_etat(etat); });
    return true;
}();

}
