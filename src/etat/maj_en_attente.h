#pragma once
#include <string>

namespace kelo {

// The application update found by the last check, kept until the next installation attempt.
struct MajEnAttente {
    std::string version;
    std::string url;       // the package of this platform
    std::string signature; // the text of its minisign signature file
};

}
