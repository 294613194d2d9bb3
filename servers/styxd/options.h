// The command line of styxd.
#ifndef STYXD_OPTIONS_H_
#define STYXD_OPTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "breaks.h"

namespace corvin::styxd {

struct Options {
  std::string address;  // host:port to listen on, unless stdio
  bool stdio = false;
  bool help = false;
  bool version = false;
  bool list_breaks = false;
  uint32_t max_msize = 1 << 20;
  uint64_t block_size = 4096;
  uint64_t max_blocks = uint64_t{1} << 17;        // 512 MiB of written data at 4 KiB blocks
  uint64_t max_file_size = uint64_t{1} << 40;     // 1 TiB, holes included
  std::string relay_uri;
  std::string relay_token;
  Breaks breaks;
};

// argv without the program name; env_lookup gives the environment's value
// of a name, or null.
Result<Options> ParseOptions(const std::vector<std::string>& args, const char* (*env_lookup)(const char*));

std::string UsageText();

}  // namespace corvin::styxd

#endif  // STYXD_OPTIONS_H_
