/*
 * The Linux build answers with the POSIX path style, without any runtime check.
 */
#include "plateforme/style_chemins.h"

namespace kelo {

StyleChemins style_hote() { return StyleChemins::Posix; }

}
