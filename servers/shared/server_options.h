// The command line both bundled servers share: the address or --stdio,
// the informational flags, and the storage and msize limits. Each server
// keeps its own Options (deriving from CommonOptions), usage text and the
// valued options only it knows (--break with its own table, styxd's
// --relay-*), handed in as a callback.
//
// Syntax: "--name=value" or "--name value"; anything not starting with
// "--" is the address. Error texts, exact:
//   "--NAME: \"TEXT\" is not a number", "--NAME: N is outside MIN..MAX",
//   "--NAME takes no value", "--NAME needs a value", "unknown option --NAME",
//   "more than one address: \"A\" and \"B\"",
//   "give either an address or --stdio, not both",
//   "no address to listen on (host:port, or --stdio)".
#ifndef CORVIN_SERVERS_SHARED_SERVER_OPTIONS_H_
#define CORVIN_SERVERS_SHARED_SERVER_OPTIONS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace corvin::servers {

struct CommonOptions {
  std::string address;  // host:port to listen on, unless stdio
  bool stdio = false;
  bool help = false;
  bool version = false;
  bool list_breaks = false;
  uint32_t max_msize = 1 << 20;
  uint64_t block_size = 4096;
  uint64_t max_blocks = uint64_t{1} << 17;     // 512 MiB of written data at 4 KiB blocks
  uint64_t max_file_size = uint64_t{1} << 40;  // 1 TiB, holes included
};

// A valued option the common set does not know: true when the server took
// it, false when it is unknown to the server too.
using ExtraOption = std::function<Result<bool>(const std::string& name, const std::string& value)>;

// args is argv without the program name; --msize is accepted in
// 4096..max_msize. Fills options, which may carry values set beforehand.
Status ParseCommonOptions(const std::vector<std::string>& args, uint32_t max_msize, CommonOptions& options,
                          const ExtraOption& extra);

// "text" as a decimal number in min..max, for option --name.
Result<uint64_t> ParseOptionNumber(const std::string& name, const std::string& text, uint64_t min, uint64_t max);

}  // namespace corvin::servers

#endif  // CORVIN_SERVERS_SHARED_SERVER_OPTIONS_H_
