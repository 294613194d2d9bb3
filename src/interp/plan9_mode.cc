/*
 * Converts between mode strings and mode bits. Parsing counts back from the end: the last nine
 * characters are permissions and whatever precedes them is a run of flag letters, OR-ed together.
 * Formatting shows one flag at most, so a mode with several flags does not survive a round trip.
 */
#include "interp/plan9_mode.h"

#include "base/value.h"
#include "interp/styx/styx_names.h"
#include "interp/utf8_text.h"

namespace corvin {

namespace {

constexpr std::string_view kPermLetters = "rwxrwxrwx";

constexpr uint32_t kDMDIR = 0x80000000;
constexpr uint32_t kDMAPPEND = 0x40000000;
constexpr uint32_t kDMEXCL = 0x20000000;
constexpr uint32_t kDMTMP = 0x04000000;

// Position 0 gives 0400 and position 8 gives 1, matching the letters from left to right.
uint32_t permBit(size_t position) { return uint32_t{0400} >> position; }

}  // namespace

Result<uint32_t> parsePlan9Mode(std::string_view text) {
  if (text.size() < 9) return Failf("mode string {}: want at least 9 chars", Quote(text));
  const std::string_view flags = text.substr(0, text.size() - 9);
  const std::string_view perms = text.substr(text.size() - 9);
  uint32_t mode = 0;
  for (size_t i = 0; i < flags.size();) {
    char32_t r;
    // Decoding a full character lets the error quote a multi-byte one whole; only ASCII is
    // narrowed to char for the lookup.
    size_t n = DecodeRune(flags, i, &r);
    std::optional<uint32_t> bit;
    if (r < 0x80) bit = ModeLetterBit(static_cast<char>(r));
    if (!bit) return Failf("mode string {}: unknown flag char {}", Quote(text), QuoteRune(r));
    mode |= *bit;
    i += n;
  }
  for (size_t p = 0; p < 9; ++p) {
    const char c = perms[p];
    if (c == kPermLetters[p]) {
      mode |= permBit(p);
    } else if (c != '-') {
      return Failf("mode string {}: position {} want {} or '-', got {}", Quote(text), p,
                   QuoteRune(static_cast<unsigned char>(kPermLetters[p])),
                   QuoteRune(static_cast<unsigned char>(c)));
    }
  }
  return mode;
}

std::string formatPlan9Mode(uint32_t mode) {
  std::string out;
  // The order of these tests decides which flag is shown: directory and append together print as
  // "d".
  if (mode & kDMDIR) {
    out = "d";
  } else if (mode & kDMAPPEND) {
    out = "a-";
  } else if (mode & kDMEXCL) {
    out = "l-";
  } else if (mode & kDMTMP) {
    out = "t-";
  } else {
    out = "-";
  }
  for (size_t p = 0; p < 9; ++p) out += (mode & permBit(p)) ? kPermLetters[p] : '-';
  return out;
}

}  // namespace corvin
