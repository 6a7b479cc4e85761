#pragma once

namespace kelo {

// The program's start: single instance, configuration, GTK, set-up, then the event loop.
// Returns the process's exit status once the loop has ended (0 for a second launch that
// handed over to the running instance).
int demarrer_application(int argc, char** argv);

}
