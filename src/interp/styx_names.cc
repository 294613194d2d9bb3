/*
 * Looks up 9P reply names by type number, and mode bits by letter, in two constant tables.
 */
#include "interp/styx_names.h"

#include <array>

namespace corvin {

namespace {

constexpr std::array<std::string_view, 14> kReplyNames = {
    "Rversion", "Rauth",  "Rattach", "Rerror", "Rflush", "Rwalk",  "Ropen",
    "Rcreate",  "Rread",  "Rwrite",  "Rclunk", "Rremove", "Rstat", "Rwstat",
};
constexpr int kFirstReply = 101;  // Rversion; replies are the odd types up to 127.

constexpr std::array<ModeLetter, 6> kModeLetters = {{
    {'d', 0x80000000},  // DMDIR
    {'a', 0x40000000},  // DMAPPEND
    {'l', 0x20000000},  // DMEXCL
    {'t', 0x04000000},  // DMTMP
    {'s', 0x02000000},  // DMSYMLINK, a 9P2000.u bit
    {'-', 0},
}};

}  // namespace

std::string_view StyxReplyName(int type) {
  // Type 117 gives off 16 and index 8, "Rread"; 118 gives an odd off and so an empty name.
  int off = type - kFirstReply;
  if (off < 0 || off % 2 != 0 || off / 2 >= static_cast<int>(kReplyNames.size())) return {};
  return kReplyNames[off / 2];
}

std::span<const ModeLetter> ModeLetters() { return kModeLetters; }

std::optional<uint32_t> ModeLetterBit(char c) {
  for (const ModeLetter& m : kModeLetters) {
    // '-' is found with bit 0, which callers must tell apart from nullopt for an unknown letter.
    if (m.letter == c) return m.bit;
  }
  return std::nullopt;
}

}  // namespace corvin
