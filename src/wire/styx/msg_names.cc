#include "wire/styx/msg_names.h"

#include <array>

#include <fmt/format.h>

#include "wire/styx/styx_types.h"

namespace corvin {

namespace {

constexpr uint8_t kFirst = styx::kTversion;
// 106 would be Terror, a number 9P2000 keeps free: no such request exists,
// and only the log formatter names it.
constexpr uint8_t kTerror = 106;

constexpr std::array<std::string_view, 28> kNames = {
    "Tversion", "Rversion", "Tauth",  "Rauth",   "Tattach", "Rattach", "Terror",
    "Rerror",   "Tflush",   "Rflush", "Twalk",   "Rwalk",   "Topen",   "Ropen",
    "Tcreate",  "Rcreate",  "Tread",  "Rread",   "Twrite",  "Rwrite",  "Tclunk",
    "Rclunk",   "Tremove",  "Rremove", "Tstat",  "Rstat",   "Twstat",  "Rwstat",
};
static_assert(kFirst + kNames.size() - 1 == styx::kRwstat);

// Empty for a byte without a name.
std::string_view Lookup(int type) {
  if (type < kFirst || type >= kFirst + static_cast<int>(kNames.size())) return {};
  return kNames[static_cast<size_t>(type - kFirst)];
}

}  // namespace

std::string styxMsgTypeName(uint8_t type) {
  if (std::string_view n = Lookup(type); !n.empty()) return std::string(n);
  return fmt::format("Unknown({})", type);
}

std::string_view styxMsgName(uint8_t type) {
  std::string_view n = Lookup(type);
  return n.empty() || type == kTerror ? "unknown" : n;
}

std::string_view StyxReplyName(int type) {
  // Every 9P2000 reply has an odd number, every request an even one.
  if (type % 2 == 0) return {};
  return Lookup(type);
}

}  // namespace corvin
