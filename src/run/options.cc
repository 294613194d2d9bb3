/*
 * Turns option text into the forms the run drivers use. Both set getters pass their raw string to
 * one splitter, so caps and skip follow the same rules, and each call parses the string again.
 */
#include "run/options.h"

#include <cctype>

namespace corvin {

const std::string_view kProgramVersion = CORVIN_VERSION;

std::string stringSliceFlag::String() const {
  std::string s;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) s += ',';
    s += values[i];
  }
  return s;
}

bool IsTrack(std::string_view name) { return name == kTrackStyx || name == kTrackDotl; }

namespace {

// For " a, ,b,a" the result is {a, b}: the blank item is dropped and the set folds the repeated
// one.
std::set<std::string> splitList(std::string_view s) {
  std::set<std::string> out;
  // The cast matters because isspace is undefined for negative values other than EOF, which a
  // plain char can hold.
  auto isBlank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (true) {
    size_t comma = s.find(',');
    std::string_view item = s.substr(0, comma);
    while (!item.empty() && isBlank(item.front())) item.remove_prefix(1);
    while (!item.empty() && isBlank(item.back())) item.remove_suffix(1);
    if (!item.empty()) out.emplace(item);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

std::set<std::string> cliFlags::capSet() const { return splitList(caps); }
std::set<std::string> cliFlags::skipSet() const { return splitList(skip); }

}  // namespace corvin
