/*
 * Decides what happens to each test of a suite from the command-line filters, skip tags and
 * capabilities. The functions keep no state: callers build the skip and capability sets once and
 * pass them in for each test. A separate check over all levels reports name filters that match
 * nothing.
 */
#include "run/selection.h"

#include <fmt/format.h>

#include "base/value.h"

namespace corvin {

std::string matchAnyTag(const std::vector<std::string>& tags, const std::set<std::string>& skip) {
  for (const std::string& t : tags) {
    // The test's tag order decides, not the set's, so the reported tag is predictable.
    if (skip.contains(t)) return t;
  }
  return "";
}

bool capsSatisfied(const std::vector<std::string>& required, const std::set<std::string>& caps) {
  for (const std::string& r : required) {
    if (!caps.contains(r)) return false;
  }
  return true;
}

int64_t suiteTotals(const std::vector<Level>& levels) {
  int64_t n = 0;
  for (const Level& l : levels) n += static_cast<int64_t>(l.Tests.size());
  return n;
}

std::set<std::string> capSetWithIntrospect(const cliFlags& flags) {
  std::set<std::string> caps = flags.capSet();
  if (flags.introspect) caps.insert("introspect");
  return caps;
}

Selection selectTest(const Test& test, const cliFlags& flags, const std::set<std::string>& skip,
                     const std::set<std::string>& caps) {
  // An empty filter lets every test through; find is case-sensitive.
  if (!flags.test.empty() && test.Name.find(flags.test) == std::string::npos) {
    return {Selection::Kind::kPassOver, ""};
  }
  if (!flags.codename.empty() && test.Codename != flags.codename) {
    return {Selection::Kind::kPassOver, ""};
  }
  // Tags come before capabilities, so a test failing both is reported with its tag.
  if (std::string tag = matchAnyTag(test.Tags, skip); !tag.empty()) {
    return {Selection::Kind::kSkipTag, std::move(tag)};
  }
  if (!capsSatisfied(test.Requires, caps)) return {Selection::Kind::kSkipRequires, ""};
  return {Selection::Kind::kRun, ""};
}

std::string emptySelectionMessage(const std::vector<Level>& levels, const cliFlags& flags) {
  if (flags.test.empty() && flags.codename.empty()) return "";
  for (const Level& l : levels) {
    for (const Test& t : l.Tests) {
      // Must stay in step with the two filters in selectTest. Tags and capabilities are left out
      // on purpose: a match that will merely be skipped still counts as a match.
      const bool name = flags.test.empty() || t.Name.find(flags.test) != std::string::npos;
      const bool code = flags.codename.empty() || t.Codename == flags.codename;
      if (name && code) return "";
    }
  }
  std::string what;
  if (!flags.test.empty()) what = fmt::format("--test {}", Quote(flags.test));
  if (!flags.codename.empty()) {
    if (!what.empty()) what += " and ";
    what += fmt::format("--codename {}", Quote(flags.codename));
  }
  return fmt::format("no test of the {} track matches {}", flags.track, what);
}

}  // namespace corvin
