// The command line of dotld.
#ifndef DOTLD_OPTIONS_H_
#define DOTLD_OPTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "breaks.h"

namespace corvin::dotld {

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
  Breaks breaks;
};

// argv without the program name.
Result<Options> ParseOptions(const std::vector<std::string>& args);

std::string UsageText();

}  // namespace corvin::dotld

#endif  // DOTLD_OPTIONS_H_
