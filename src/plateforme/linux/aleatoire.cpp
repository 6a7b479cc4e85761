/*
 * Fills a string with bytes from the kernel's random generator, looping until the requested count
 * is reached.
 */
#include "plateforme/aleatoire.h"
#include "commun/fichier.h"
#include <cerrno>
#include <sys/random.h>

namespace kelo::plateforme {

Resultat<std::string> octets_aleatoires(std::size_t nombre)
{
    std::string octets(nombre, '\0');
    std::size_t lus = 0;
    while (lus < nombre) {
        ssize_t n = ::getrandom(octets.data() + lus, nombre - lus, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return echec(erreur_os());
        }
        // getrandom may return fewer bytes than asked, so the next call resumes after them.
        lus += static_cast<std::size_t>(n);
    }
    return octets;
}

}
