// Fixed 9P2000 name tables of the styx track: reply names for the "type_name"
// an expectation sees (StyxReplyName, over the wire layer's one table), and
// the flag letters of Plan 9 mode strings.
#ifndef CORVIN_INTERP_STYX_STYX_NAMES_H_
#define CORVIN_INTERP_STYX_STYX_NAMES_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "wire/styx/msg_names.h"

namespace corvin {

struct ModeLetter {
  char letter;
  uint32_t bit;
};

// The flag letters d, a, l, t, s and the placeholder '-' (no bit).
std::span<const ModeLetter> ModeLetters();
// The bit of one flag letter; nullopt for a character that is not one.
std::optional<uint32_t> ModeLetterBit(char c);

}  // namespace corvin

#endif  // CORVIN_INTERP_STYX_STYX_NAMES_H_
