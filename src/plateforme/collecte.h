#pragma once

namespace kelo::plateforme {

// For the memory benchmarks, under automation only: from then on SIGUSR1 makes the program
// collect the JavaScript objects of its web views' processes and give its own freed heap back
// to the system, so that what a benchmark reads next is the memory still in use. Main thread,
// after the window is built.
void collecter_sur_signal();

}
