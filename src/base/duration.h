// Durations as signed nanosecond counts, written and read the way people
// type them on a command line: "5s", "500ms", "1m30s", "1.5h".
#ifndef CORVIN_BASE_DURATION_H_
#define CORVIN_BASE_DURATION_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvin {

using Duration = std::chrono::nanoseconds;

// "5s", "1m30s", "1h0m0s", "1.5ms", "0s".
std::string FormatDuration(Duration d);

// One or more decimal numbers (optionally with a fraction), each with a unit
// (ns, us, µs, μs, ms, s, m, h), an optional leading sign; "0" alone is
// allowed. Errors read `time: invalid duration "x"`.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace corvin

#endif  // CORVIN_BASE_DURATION_H_
