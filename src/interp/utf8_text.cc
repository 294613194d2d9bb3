/*
 * Decodes UTF-8 characters with full validation, and finds Unicode white space by comparing its
 * encoded bytes directly, without decoding. SplitFields and TrimWhiteSpace both walk forward on
 * WhiteSpaceAt, stepping one byte at a time over anything it does not recognise.
 */
#include "interp/utf8_text.h"

namespace corvin {

// Requires i < s.size(), since the first byte is read before any length check.
size_t DecodeRune(std::string_view s, size_t i, char32_t* r) {
  auto byte = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[i + k]); };
  unsigned c = byte(0);
  *r = 0xFFFD;
  if (c < 0x80) {
    *r = c;
    return 1;
  }
  size_t n;
  char32_t v, min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 1;
  }
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 1;
    v = (v << 6) | (byte(k) & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past the Unicode range: E0 80 AF decodes to
  // 0x2F, below the minimum 0x800 for three bytes.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 1;
  *r = v;
  return n;
}

size_t WhiteSpaceAt(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> unsigned {
    // 0x100 equals no byte value, so a sequence cut off by the end of s matches nothing.
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100;
  };
  unsigned c = at(0);
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
      return 1;
    case 0xC2:  // U+0085 NEL, U+00A0 NO-BREAK SPACE
      return at(1) == 0x85 || at(1) == 0xA0 ? 2 : 0;
    case 0xE1:  // U+1680 OGHAM SPACE MARK
      return at(1) == 0x9A && at(2) == 0x80 ? 3 : 0;
    case 0xE2: {
      unsigned c1 = at(1), c2 = at(2);
      if (c1 == 0x80) {
        // U+2000..U+200A, U+2028, U+2029, U+202F
        if ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) return 3;
      } else if (c1 == 0x81 && c2 == 0x9F) {  // U+205F
        return 3;
      }
      return 0;
    }
    case 0xE3:  // U+3000 IDEOGRAPHIC SPACE
      return at(1) == 0x80 && at(2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

std::vector<std::string> SplitFields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size()) {
      size_t n = WhiteSpaceAt(s, i);
      if (n == 0) break;
      i += n;
    }
    if (i >= s.size()) break;
    // Stepping by single bytes cannot split a character wrongly, because the lead bytes of white
    // space never occur as continuation bytes.
    size_t start = i;
    while (i < s.size() && WhiteSpaceAt(s, i) == 0) ++i;
    out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string_view TrimWhiteSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = WhiteSpaceAt(s, b);
    if (n == 0) break;
    b += n;
  }
  // From the back: find the end of the last non-space character by scanning
  // forward, since multi-byte spaces cannot be recognised backwards cheaply.
  size_t end = b;
  for (size_t i = b; i < s.size();) {
    size_t n = WhiteSpaceAt(s, i);
    if (n == 0) {
      ++i;
      end = i;
    } else {
      i += n;
    }
  }
  return s.substr(b, end - b);
}

}  // namespace corvin
