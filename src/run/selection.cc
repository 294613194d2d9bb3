#include "run/selection.h"

namespace corvin {

std::string matchAnyTag(const std::vector<std::string>& tags, const std::set<std::string>& skip) {
  for (const std::string& t : tags) {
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
  if (!flags.test.empty() && test.Name.find(flags.test) == std::string::npos) {
    return {Selection::Kind::kPassOver, ""};
  }
  if (!flags.codename.empty() && test.Codename != flags.codename) {
    return {Selection::Kind::kPassOver, ""};
  }
  if (std::string tag = matchAnyTag(test.Tags, skip); !tag.empty()) {
    return {Selection::Kind::kSkipTag, std::move(tag)};
  }
  if (!capsSatisfied(test.Requires, caps)) return {Selection::Kind::kSkipRequires, ""};
  return {Selection::Kind::kRun, ""};
}

}  // namespace corvin
