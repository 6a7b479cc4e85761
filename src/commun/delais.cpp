/*
 * Holds the one set of limits, built at first use.
 */
#include "commun/delais.h"

namespace kelo {

Delais& delais()
{
    static Delais valeurs;
    return valeurs;
}

}
