#pragma once
#include <string_view>

namespace kelo {

// The application's version, as the snapshot, reports, exports, the user agent and the update
// check state it. The start hands it the compiled configuration's version before anything else
// runs; until then it is empty. Reading never waits and the text stays valid for the whole
// process, so the crash hook may read it too.
std::string_view version_application();

// Sets the version read by `version_application`. The start calls it once, first thing; test
// suites call it to choose their own.
void definir_version_application(std::string_view version);

}
