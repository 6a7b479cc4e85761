#pragma once
#include <functional>

namespace kelo::plateforme {

// Runs `travail` on the GTK main thread (the thread that runs the default context's loop). Callable from any thread; jobs run in the order
// they were handed over, each after every job handed over before it. Called on the main
// thread with nothing pending, it runs at once.
void sur_fil_principal(std::function<void()> travail);

}
