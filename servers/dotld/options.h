// The command line of dotld.
#ifndef DOTLD_OPTIONS_H_
#define DOTLD_OPTIONS_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "breaks.h"
#include "server_options.h"

namespace corvin::dotld {

// The shared command line, and the breaks from dotld's own table.
struct Options : servers::CommonOptions {
  Breaks breaks;
};

// argv without the program name.
Result<Options> ParseOptions(const std::vector<std::string>& args);

std::string UsageText();

}  // namespace corvin::dotld

#endif  // DOTLD_OPTIONS_H_
