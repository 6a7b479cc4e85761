#pragma once

namespace kelo::plateforme {

// For the memory benchmark, under automation only: from then on SIGUSR1 makes the program give
// its freed heap back to the system, so that what the benchmark reads next is the memory the
// shell still holds. Main thread, once the event loop is set up.
void rendre_memoire_sur_signal();

}
