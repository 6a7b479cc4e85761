#pragma once
#include <cstdint>
#include <string>

namespace kelo {

// Unix seconds as a UTC ISO 8601 text with seconds and a final Z ("1970-01-01T00:00:00Z").
// Negative counts give dates before 1970; years past 9999 take more digits. Never fails.
std::string date_iso(std::int64_t secondes);

// The current Unix time in seconds.
std::int64_t maintenant_unix();

// The current Unix time in milliseconds.
std::int64_t maintenant_unix_ms();

}
