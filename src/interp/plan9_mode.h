// Plan 9 mode strings ("drwxr-xr-x", "a-rw-r--r--") for permission
// arguments and for the "mode_str" of a stat result.
#ifndef CORVIN_INTERP_PLAN9_MODE_H_
#define CORVIN_INTERP_PLAN9_MODE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvin {

// Zero or more flag letters (d a l t s -) followed by exactly nine
// permission characters rwxrwxrwx, each its letter or '-'.
// "mode string %q: want at least 9 chars",
// "mode string %q: unknown flag char %q",
// "mode string %q: position %d want %q or '-', got %q".
Result<uint32_t> parsePlan9Mode(std::string_view text);

// One prefix for the strongest flag ("d", "a-", "l-", "t-", or "-") and the
// nine permission characters. DMSYMLINK has no prefix of its own and is not
// shown; the text always parses back to the permission bits and the flag.
std::string formatPlan9Mode(uint32_t mode);

}  // namespace corvin

#endif  // CORVIN_INTERP_PLAN9_MODE_H_
