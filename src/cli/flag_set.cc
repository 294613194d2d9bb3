/*
 * Binds named options to variables the caller owns and fills them from a command line. The
 * definers register a text form of the default and a setter that captures the variable's address
 * in formal_, so the variables must stay alive and in place for as long as Parse may run. Parse
 * looks names up in that map and runs setters from left to right, stopping at the first error,
 * help request or positional argument. PrintDefaults walks the same map, whose ordering gives the
 * sorted listing.
 */
#include "cli/flag_set.h"

#include <cassert>

#include <fmt/format.h>

#include "base/number_syntax.h"
#include "base/value.h"

namespace corvin {


void FlagSet::Define(std::string name, Flag flag) {
  // The emplace stays outside the assert so that it still runs when NDEBUG removes the check. For
  // a duplicate name the map keeps the first entry and reports false.
  [[maybe_unused]] bool inserted = formal_.emplace(std::move(name), std::move(flag)).second;
  assert(inserted && "option defined twice");
}

void FlagSet::BoolVar(bool* p, std::string name, bool value, std::string usage) {
  *p = value;
  Define(std::move(name), Flag{FlagKind::kBool, std::move(usage), value ? "true" : "false",
                               [p](std::string_view v) -> Status {
                                 // The text is read into a local first, so a bad value returns
                                 // before the bound variable is touched.
                                 auto b = ParseBoolean(v);
                                 if (!b) return Fail(b.error());
                                 *p = *b;
                                 return {};
                               }});
}

void FlagSet::StringVar(std::string* p, std::string name, std::string value, std::string usage) {
  *p = value;
  // The default was copied into *p above; only then may it be moved into the entry.
  Define(std::move(name), Flag{FlagKind::kString, std::move(usage), std::move(value),
                               [p](std::string_view v) -> Status {
                                 *p = std::string(v);
                                 return {};
                               }});
}

void FlagSet::Uint64Var(uint64_t* p, std::string name, uint64_t value, std::string usage) {
  *p = value;
  Define(std::move(name), Flag{FlagKind::kUint, std::move(usage), std::to_string(value),
                               [p](std::string_view v) -> Status {
                                 auto n = ParseUnsigned(v);
                                 if (!n) return Fail(n.error());
                                 *p = *n;
                                 return {};
                               }});
}

void FlagSet::DurationVar(Duration* p, std::string name, Duration value, std::string usage,
                          Duration min) {
  *p = value;
  Define(std::move(name), Flag{FlagKind::kDuration, std::move(usage), FormatDuration(value),
                               [p, min](std::string_view v) -> Status {
                                 auto d = ParseDuration(v);
                                 // The duration reader explains itself at length;
                                 // option errors only ever say "parse error".
                                 if (!d) return Fail("parse error");
                                 // The bound is inclusive: with a minimum of 0s, "0s" passes and
                                 // "-1ns" is refused. The default of Duration::min() refuses
                                 // nothing.
                                 if (*d < min) return Fail("value out of range");
                                 *p = *d;
                                 return {};
                               }});
}

void FlagSet::Var(stringSliceFlag* p, std::string name, std::string usage) {
  // There is no default argument here: the listing's default is whatever text the target holds at
  // definition time.
  Define(std::move(name), Flag{FlagKind::kValue, std::move(usage), p->String(),
                               [p](std::string_view v) -> Status {
                                 p->Set(v);
                                 return {};
                               }});
}

FlagParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  using S = FlagParseResult::Status;
  FlagParseResult r;
  auto fail = [&r](std::string message) {
    r.status = S::kError;
    r.message = std::move(message);
    return r;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // An empty argument or a lone "-" is too short to be an option, so it ends the options and
    // stays in the positionals.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options and is itself dropped
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(s).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(fmt::format("bad flag syntax: {}", s));
    }
    ++i;
    bool hasValue = false;
    // hasValue tells an empty value from a missing one: "--s=" sets an empty string, while a final
    // "-s" is an error.
    std::string_view value;
    // An '=' in first position was rejected above, so the name is never empty.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name = name.substr(0, eq);
    }
    auto it = formal_.find(name);
    if (it == formal_.end()) {
      // Help names are tried only after the lookup fails, so a defined "help" option is handled
      // like any other. Options to the left have already been applied when this returns.
      if (name == "help" || name == "h") {
        r.status = S::kHelp;
        return r;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    const Flag& flag = it->second;
    if (flag.kind == FlagKind::kBool) {
      if (!hasValue) value = "true";
      if (auto st = flag.set(value); !st) {
        return fail(fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name,
                                st.error().message()));
      }
      continue;
    }
    if (!hasValue && i < args.size()) {
      // The next argument is taken whatever it looks like, so "-s -b" sets s to "-b" and never
      // reaches the boolean.
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail(fmt::format("flag needs an argument: -{}", name));
    if (auto st = flag.set(value); !st) {
      return fail(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name,
                              st.error().message()));
    }
  }
  // i is the first unconsumed index. For "-b -- -- x" it is 2, as the first "--" was skipped,
  // which leaves "--" and "x".
  r.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

namespace {

std::string_view KindWord(FlagKind k) {
  switch (k) {
    case FlagKind::kBool: return "";
    case FlagKind::kString: return "string";
    case FlagKind::kUint: return "uint";
    case FlagKind::kDuration: return "duration";
    case FlagKind::kValue: return "value";
  }
  return "";
}

std::string_view ZeroText(FlagKind k) {
  switch (k) {
    case FlagKind::kBool: return "false";
    case FlagKind::kUint: return "0";
    case FlagKind::kDuration: return "0s";
    case FlagKind::kString:
    case FlagKind::kValue: return "";
  }
  return "";
}

}  // namespace

void FlagSet::PrintDefaults(std::ostream& out) const {
  for (const auto& [name, flag] : formal_) {
    std::string b = fmt::format("  -{}", name);
    // Booleans have no kind word, so "  -x" stays at 4 characters and passes the same-line test
    // below.
    if (std::string_view kind = KindWord(flag.kind); !kind.empty()) {
      b += ' ';
      b += kind;
    }
    // A one-letter boolean fits its help on the same line; everything else
    // gets a line of its own, indented so 4- and 8-column tab stops align.
    b += b.size() <= 4 ? "\t" : "\n    \t";
    for (char c : flag.usage) {
      if (c == '\n') b += "\n    \t";
      else b += c;
    }
    // Defaults are compared as text, so ZeroText must match what the definers stored: a uint of 0
    // gives "0" and is hidden, while 8192 is shown.
    if (flag.defValue != ZeroText(flag.kind)) {
      if (flag.kind == FlagKind::kString) b += fmt::format(" (default {})", Quote(flag.defValue));
      else b += fmt::format(" (default {})", flag.defValue);
    }
    out << b << '\n';
  }
}

}  // namespace corvin
