#pragma once
#include <string>

namespace kelo {

// The application update found by the last update check (completed by the self-update module).
struct MajEnAttente {
    std::string version;
};

}
