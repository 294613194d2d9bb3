// Naming a failed request for a fixture's expectation: the symbolic Linux
// errno name ("ENOENT") that dotl steps expose as "error".
#ifndef CORVIN_INTERP_ERROR_NAMES_H_
#define CORVIN_INTERP_ERROR_NAMES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/linux_errno.h"

namespace corvin {

// The symbolic name of a Linux errno from the fixed 27-entry table
// ("EPERM" ... "EDQUOT"); empty when the number has no entry.
std::string_view ErrnoName(uint32_t number);

// The errno in err's chain, searched from err itself through each wrapped
// cause.
std::optional<Errno> errAs(const Error& err);

// The error name of an operation: "" without an error, the table name of the
// errno in its chain, "E<number>" for an errno outside the table, and "EIO"
// when the chain carries no errno at all (a broken connection).
std::string werrno(const Error* err);
inline std::string werrno(const Error& err) { return werrno(&err); }

}  // namespace corvin

#endif  // CORVIN_INTERP_ERROR_NAMES_H_
