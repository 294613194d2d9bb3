#include "interp/styx/styx_names.h"

#include <array>

namespace corvin {

namespace {

constexpr std::array<ModeLetter, 6> kModeLetters = {{
    {'d', 0x80000000},  // DMDIR
    {'a', 0x40000000},  // DMAPPEND
    {'l', 0x20000000},  // DMEXCL
    {'t', 0x04000000},  // DMTMP
    {'s', 0x02000000},  // DMSYMLINK, a 9P2000.u bit
    {'-', 0},
}};

}  // namespace

std::span<const ModeLetter> ModeLetters() { return kModeLetters; }

std::optional<uint32_t> ModeLetterBit(char c) {
  for (const ModeLetter& m : kModeLetters) {
    if (m.letter == c) return m.bit;
  }
  return std::nullopt;
}

}  // namespace corvin
