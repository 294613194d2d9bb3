// A command-line option parser with the syntax people know from small Unix
// tools written in Go: one or two leading dashes, "=value" or the next
// argument as the value, bare booleans, parsing that stops at the first
// positional argument, and a defaults listing for the help page.
#ifndef CORVIN_CLI_FLAG_SET_H_
#define CORVIN_CLI_FLAG_SET_H_

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "run/options.h"

namespace corvin {


enum class FlagKind { kBool, kString, kUint, kDuration, kValue };

struct FlagParseResult {
  enum class Status {
    kOk,     // options consumed; positional holds the rest
    kHelp,   // -h or --h: the caller prints the usage text and exits 0
    kError,  // message says why; the caller prints it, the usage text, exits 2
  };
  Status status = Status::kOk;
  std::string message;
  std::vector<std::string> positional;
};

class FlagSet {
 public:
  // Each definition stores the default into *p at once, as the value stays
  // in place until the command line overrides it.
  void BoolVar(bool* p, std::string name, bool value, std::string usage);
  void StringVar(std::string* p, std::string name, std::string value, std::string usage);
  void Uint64Var(uint64_t* p, std::string name, uint64_t value, std::string usage);
  // A value below `min` is refused with "value out of range".
  void DurationVar(Duration* p, std::string name, Duration value, std::string usage,
                   Duration min = Duration::min());
  void Var(stringSliceFlag* p, std::string name, std::string usage);

  // `args` excludes the program name.
  FlagParseResult Parse(const std::vector<std::string>& args);

  // Every option sorted by name, two lines each: "  -name kind" and
  // "    \t" + usage + " (default ...)" when the default is not the zero value.
  void PrintDefaults(std::ostream& out) const;

 private:
  struct Flag {
    FlagKind kind;
    std::string usage;
    std::string defValue;  // text form of the default
    std::function<Status(std::string_view)> set;
  };

  void Define(std::string name, Flag flag);

  std::map<std::string, Flag, std::less<>> formal_;
};

}  // namespace corvin

#endif  // CORVIN_CLI_FLAG_SET_H_
