#pragma once
#include <cstddef>
#include <string>

namespace kelo::plateforme {

// The signal the memory benchmark sends. Not SIGUSR1: the web engine suspends its threads with
// SIGUSR1 in every process that holds it, this one included, and a collection waits for them.
inline constexpr int signal_collecte = 12; // SIGUSR2

// For the memory benchmark, under automation only: from then on signal_collecte makes the program
// give its freed heap back to the system, so that what the benchmark reads next is the memory the
// shell still holds, and write ligne_tas_c() to the standard error. Main thread, once the event
// loop is set up. False, and nothing installed, when something in the process already handles
// that signal.
bool rendre_memoire_sur_signal();

// One C heap arena for every thread, before the program starts any. A worker thread (a command,
// a relay, a request) otherwise gets an arena of its own, and the few blocks each leaves behind
// keep pages of it resident that no trim gives back: the shell then grew a few MB over a hundred
// answers while what it held stayed the same.
void une_seule_arene_c();

// The C heap of every thread (the engine's own allocator is apart): what is allocated, and what
// is free but still held by the process.
struct TasC {
    std::size_t en_usage = 0;
    std::size_t libre = 0;
};
TasC lire_tas_c();

// "kelo-desktop: tas C <en_usage> <libre>" in bytes, the line the benchmark reads.
std::string ligne_tas_c(TasC const& tas);

}
