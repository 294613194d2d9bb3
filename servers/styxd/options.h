// The command line of styxd.
#ifndef STYXD_OPTIONS_H_
#define STYXD_OPTIONS_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "breaks.h"
#include "server_options.h"

namespace corvin::styxd {

// The shared command line, and what only styxd takes.
struct Options : servers::CommonOptions {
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
