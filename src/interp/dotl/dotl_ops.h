// The request operations of the dotl track: one per 9P2000.L file
// operation. Each reads its arguments in order (the first failure ends it
// with nothing sent), calls one operation of the client on a file of the
// session's table, and returns a result for the expectation or the errno
// name of the refusal. Only argument problems and unknown file numbers are
// errors that fail the step outright.
//
// Argument texts beyond the shared readers':
//   "arg uid: want int, got %T"        attach
//   "arg mode: want string, got %T"    setattr
//   "arg locktype: unknown %q"         lock
//   "unknown flag %q"                  open flags
//   "data_hex: <decoder's text>"       write, setxattr
//   "arg \"count\": %d out of range"   read, below 0 or above kMaxReadCount
#ifndef CORVIN_INTERP_DOTL_DOTL_OPS_H_
#define CORVIN_INTERP_DOTL_DOTL_OPS_H_

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/value.h"
#include "interp/dotl/dotl_session.h"
#include "p9/types.h"

namespace corvin::dotl {

// The largest "count" a read may ask for: the buffer is allocated before
// anything is sent, so a fixture typo must not exhaust memory.
inline constexpr int64_t kMaxReadCount = 64 * 1024 * 1024;

// The program's dotl table: the requests here and the raw-frame probes of
// raw_probes.h. Each call builds a new table; the
// program builds one at start-up and hands it to its runs.
DotlOpTable DotlOperations();

// "O_RDONLY|O_WRONLY|..." → bits; blanks ignored, empty names skipped;
// "O_CREAT" and "O_TRUNC" add nothing. "unknown flag %q".
Result<p9::OpenFlags> parseOpenFlags(std::string_view text);

// {"type": name, "path": int, "version": int}; the type is named only for
// the single bits dir, append, exclusive and symlink, else "regular".
Object qidToMap(const p9::QID& q);

// The result of "readdir": "dirents" and "dot_entries" ("." and ".."),
// "next_offset" (the last entry's, dot entries included; 0 for none), "done"
// (no entries at all), "count" and "nondot_count", "total_count".
Object readdirToMap(const p9::Dirents& entries);

// Octal text with a leading zero ("0755", "040755"); 0 is "0".
std::string octalMode(uint32_t mode);

// 0 "ok", 1 "blocked", 2 "error", 3 "grace", else "unknown(%d)".
std::string lockStatusName(uint8_t status);

}  // namespace corvin::dotl

#endif  // CORVIN_INTERP_DOTL_DOTL_OPS_H_
