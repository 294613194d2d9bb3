/*
 * Converts between bytes and hexadecimal text. Both encoders look up the high and low four bits of
 * each byte in one digit table. The decoder maps characters back through a helper that returns -1
 * for a non-digit, and stops at the first bad character.
 */
#include "base/hex.h"

#include <fmt/format.h>

#include "base/value.h"

namespace corvin {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error InvalidByte(char c) {
  // Without the unsigned step, a byte from 0x80 up would sign-extend where char is signed and
  // print a wrong code point.
  auto u = static_cast<unsigned char>(c);
  return Error(fmt::format("encoding/hex: invalid byte: U+{:04X} {}", u, QuoteRune(u)));
}

}  // namespace

std::string HexEncode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string FormatHex(std::span<const uint8_t> data) {
  std::string out;
  out.reserve(data.size() * 3);
  for (size_t i = 0; i < data.size(); i++) {
    if (i) out += ' ';
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  // Takes whole pairs only. For "abc" it stores 0xab and stops with i = 2, the character the
  // odd-length check looks at.
  for (; i + 1 < text.size(); i += 2) {
    int hi = Nibble(text[i]);
    if (hi < 0) return Fail(InvalidByte(text[i]));
    int lo = Nibble(text[i + 1]);
    if (lo < 0) return Fail(InvalidByte(text[i + 1]));
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (text.size() % 2 == 1) {
    // An invalid character wins over the odd length, as the decoder checks
    // characters first.
    if (Nibble(text[i]) < 0) return Fail(InvalidByte(text[i]));
    return Fail("encoding/hex: odd length hex string");
  }
  return out;
}

}  // namespace corvin
