#include "installation/commandes.h"
#include "installation/espace.h"

namespace kelo {

Resultat<json> verifier_espace(Etat& etat) { return en_json(mesurer_espace(etat.chemins.dossier_installation)); }

}
