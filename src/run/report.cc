#include "run/report.h"

#include <cmath>

#include <fmt/format.h>

#include "base/server_text.h"
#include "interp/utf8_text.h"

namespace corvin {

namespace {

// The lines of s between line breaks, as they are (an empty s is one empty line).
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(s.substr(start));
      return lines;
    }
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

void writeIndented(std::string& buf, std::string_view text) {
  for (std::string_view line : splitLines(text)) {
    buf += "     ";
    buf += line;
    buf += '\n';
  }
}

std::string joinEntries(const Object& m) {
  std::string s;
  for (const auto& [k, v] : m) {
    if (!s.empty()) s += ", ";
    s += k;
    s += '=';
    s += FormatValue(v);
  }
  return s;
}

// JSON has no form for NaN or the infinities; an expectation holding one
// is shown the way a map is instead of silently as null.
bool encodableAsJson(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNumber: return std::isfinite(v.as_number());
    case Value::Kind::kList:
      for (const Value& e : v.as_list()) {
        if (!encodableAsJson(e)) return false;
      }
      return true;
    case Value::Kind::kObject:
      for (const auto& [k, e] : v.as_object()) {
        if (!encodableAsJson(e)) return false;
      }
      return true;
    default: return true;
  }
}

std::string stepStatus(const StepRun& step, int number, const TestOutcome& outcome) {
  if (!step.Errno.empty()) return "err=" + step.Errno;
  if (number == outcome.FailedStep && step.Result.is_absent()) {
    // With an expectation the operation itself worked and the check failed;
    // without one the operation is what failed.
    return outcome.Expect.empty() ? "FAILED (see Reason below)" : "ok";
  }
  return "ok";
}

}  // namespace

std::string codenameTag(const Test& test) {
  return test.Codename.empty() ? "" : "[" + test.Codename + "] ";
}

void printLevelHeader(std::ostream& out, const Level& level) {
  out << fmt::format("\n Level {}: {}\n", level.Order, level.Name);
}

void printTestPass(std::ostream& out, const Test& test, Duration elapsed, bool verbose) {
  if (verbose) {
    out << fmt::format("   ok  {}{}  ({})\n", codenameTag(test), test.Name,
                       formatTestDuration(elapsed));
  } else {
    out << fmt::format("   ok  {}{}\n", codenameTag(test), test.Name);
  }
}

void printTestSkip(std::ostream& out, const Test& test, const std::vector<std::string>& required) {
  out << fmt::format("  skip  {}{} (requires: {})\n", codenameTag(test), test.Name,
                     fmt::join(required, ", "));
}

void printTestSkipTag(std::ostream& out, const Test& test, std::string_view tag) {
  out << fmt::format("  skip  {}{} (tag: {})\n", codenameTag(test), test.Name, tag);
}

void printTestFail(std::ostream& out, const Level& /*level*/, const Test& test,
                   const TestOutcome& outcome) {
  std::string buf = fmt::format("   FAIL  {}{}\n\n", codenameTag(test), test.Name);

  std::string_view description = TrimWhiteSpace(test.Description);
  if (!description.empty()) {
    buf += "   What this test checks:\n";
    writeIndented(buf, description);
    buf += '\n';
  }

  buf += "   What the test did:\n";
  int number = 0;
  for (const StepRun& step : outcome.Steps) {
    ++number;
    // Arguments carry saved server values (names, qids), results and
    // error names come from the server: each is shown escaped, on its line.
    buf += fmt::format("     Step {}:  {}({})\n              \u2192 {}", number, step.Op,
                       EscapeServerText(renderArgs(step.Args)),
                       EscapeServerText(stepStatus(step, number, outcome)));
    if (!step.Result.is_absent() && step.Errno.empty()) {
      buf += ", ";
      buf += EscapeServerText(renderResult(step.Result));
    }
    buf += '\n';
  }

  // A reason may quote the server (an error text, a child's last standard
  // error lines); its own line breaks stay, everything else is escaped.
  buf += fmt::format("\n   Reason:  {}\n", EscapeServerText(outcome.Reason, LineFeeds::kKeep));
  if (!outcome.Expect.empty()) buf += fmt::format("   Expect:  {}\n", renderExpect(outcome.Expect));

  buf += "\n   Hint:\n";
  writeIndented(buf, TrimWhiteSpace(test.Hint));
  buf += '\n';
  out << buf;
}

void printStoppedAt(std::ostream& out, const Level& level, int64_t position,
                    int64_t levelTestCount, int64_t passed, int64_t skipped, int64_t levelIndex,
                    int64_t totalTests, int64_t levelCount) {
  std::string buf =
      fmt::format(" Stopped at Level {}, test {}/{}. Fix the above and run corvin again.\n",
                  level.Order, position, levelTestCount);
  buf += fmt::format(" Progress: {}/{} tests passed, {}/{} levels completed", passed, totalTests,
                     levelIndex, levelCount);
  if (skipped > 0) buf += fmt::format(", {} skipped", skipped);
  buf += '\n';
  out << buf;
}

void printIntrospectFailure(std::ostream& out, const Level& level, const Test& test,
                            const std::vector<Failure>& failures) {
  std::string buf = fmt::format("\nFAIL  {}  (introspection)\n", test.Name);
  buf += fmt::format("  level: {}\n", level.Name);
  for (const Failure& f : failures) {
    buf += fmt::format("  [{}] {}\n", f.Code, EscapeServerText(f.Detail, LineFeeds::kKeep));
  }
  buf += fmt::format(
      "  hint: the server's stderr self-declaration does not match its behavior or the "
      "reference. See {}.\n",
      test.Path);
  out << buf;
}

void printSummary(std::ostream& out, int64_t passed, int64_t levelCount, int64_t skipped) {
  std::string skippedText = skipped > 0 ? fmt::format(", {} skipped", skipped) : "";
  out << fmt::format("\n All {} tests passed across {} levels{}.\n", passed, levelCount,
                     skippedText);
}

std::string formatTestDuration(Duration elapsed) {
  using std::chrono::duration;
  if (elapsed < std::chrono::seconds(1)) {
    return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  }
  return fmt::format("{:.2f}s", duration<double>(elapsed).count());
}

namespace {

// An argument as the fixture meant it. JSON numbers arrive as doubles, so an
// offset of 1048576 would otherwise read "1.048576e+06"; strings inside a
// list or map are quoted, or names=[""] and names=[] would look the same.
std::string renderArgValue(const Value& v, bool nested) {
  switch (v.kind()) {
    case Value::Kind::kNumber: {
      const double d = v.as_number();
      // Whole numbers within 2^63 print as the integer they are.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
        return std::to_string(static_cast<int64_t>(d));
      }
      return FormatValue(v);
    }
    case Value::Kind::kString:
      return nested ? Quote(v.as_string()) : v.as_string();
    case Value::Kind::kList: {
      std::string out = "[";
      for (const Value& e : v.as_list()) {
        if (out.size() > 1) out += ' ';
        out += renderArgValue(e, true);
      }
      return out + "]";
    }
    case Value::Kind::kObject: {
      std::string out = "map[";
      for (const auto& [k, e] : v.as_object()) {
        if (out.size() > 4) out += ' ';
        out += k;
        out += ':';
        out += renderArgValue(e, true);
      }
      return out + "]";
    }
    default:
      return FormatValue(v);
  }
}

}  // namespace

std::string renderArgs(const Object& args) {
  std::string s;
  for (const auto& [k, v] : args) {
    if (!s.empty()) s += ", ";
    s += k;
    s += '=';
    s += renderArgValue(v, false);
  }
  return s;
}

std::string renderResult(const Value& result) {
  if (result.is_object()) return renderMap(result.as_object());
  return FormatValue(result);
}

std::string renderExpect(const Object& expect) {
  Value v(expect);
  if (!encodableAsJson(v)) return renderMap(expect);
  return MarshalJson(v);
}

std::string renderMap(const Object& m) { return "{" + joinEntries(m) + "}"; }

}  // namespace corvin
