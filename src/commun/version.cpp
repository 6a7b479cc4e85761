#include "commun/version.h"
#include <atomic>
#include <string>

namespace kelo {

namespace {

// A text once published is never freed: a view handed out earlier stays valid after a change.
std::atomic<std::string const*> courante { nullptr };

}

std::string_view version_application()
{
    std::string const* version = courante.load(std::memory_order_acquire);
    return version ? std::string_view(*version) : std::string_view();
}

void definir_version_application(std::string_view version)
{
    courante.store(new std::string(version), std::memory_order_release);
}

}
