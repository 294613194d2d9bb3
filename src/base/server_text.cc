#include "base/server_text.h"

#include <fmt/format.h>

namespace corvin {

namespace {

// Length of the valid UTF-8 sequence at s[i] (1..4) and its code point; 0
// when the bytes there are not valid UTF-8 (overlong forms, surrogates and
// values above U+10FFFF included); -1 when s ends inside what could still
// become a valid sequence.
int sequenceAt(std::string_view s, size_t i, char32_t* cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  int n;
  char32_t r;
  char32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  for (int k = 1; k < n; ++k) {
    if (i + static_cast<size_t>(k) >= s.size()) return -1;
    const auto cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((cc & 0xC0) != 0x80) return 0;
    r = (r << 6) | (cc & 0x3F);
    // Reject as early as the prefix proves it, so a held tail is always a
    // possible sequence.
    if (k == 1 && n == 3 && ((c == 0xE0 && cc < 0xA0) || (c == 0xED && cc > 0x9F))) return 0;
    if (k == 1 && n == 4 && ((c == 0xF0 && cc < 0x90) || (c == 0xF4 && cc > 0x8F))) return 0;
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *cp = r;
  return n;
}

bool needsEscape(char32_t cp, LineFeeds lf) {
  if (cp == '\t') return false;
  if (cp == '\n') return lf == LineFeeds::kEscape;
  if (cp < 0x20 || cp == 0x7F) return true;
  if (cp >= 0x80 && cp <= 0x9F) return true;
  if (cp >= 0x202A && cp <= 0x202E) return true;
  if (cp >= 0x2066 && cp <= 0x2069) return true;
  return false;
}

void appendEscape(char32_t cp, std::string* out) {
  switch (cp) {
    case '\a': *out += "\\a"; return;
    case '\b': *out += "\\b"; return;
    case '\f': *out += "\\f"; return;
    case '\n': *out += "\\n"; return;
    case '\r': *out += "\\r"; return;
    case '\v': *out += "\\v"; return;
    default: break;
  }
  if (cp < 0x80) {
    *out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
  } else {
    *out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
  }
}

// Escapes s into *out and returns how many bytes it consumed: all of them
// when `final`, otherwise up to an incomplete sequence at the end.
size_t escapeInto(std::string_view s, LineFeeds lf, bool final, std::string* out) {
  size_t i = 0;
  while (i < s.size()) {
    // Runs of plain printable ASCII go across in one piece.
    size_t j = i;
    while (j < s.size()) {
      const auto c = static_cast<unsigned char>(s[j]);
      if (c >= 0x20 && c < 0x7F) {
        ++j;
      } else if (c == '\t' || (c == '\n' && lf == LineFeeds::kKeep)) {
        ++j;
      } else {
        break;
      }
    }
    out->append(s.data() + i, j - i);
    i = j;
    if (i == s.size()) break;
    char32_t cp = 0;
    const int n = sequenceAt(s, i, &cp);
    if (n < 0 && !final) return i;
    if (n <= 0) {
      *out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    if (needsEscape(cp, lf)) {
      appendEscape(cp, out);
    } else {
      out->append(s.data() + i, static_cast<size_t>(n));
    }
    i += static_cast<size_t>(n);
  }
  return s.size();
}

}  // namespace

std::string EscapeServerText(std::string_view text, LineFeeds lf) {
  std::string out;
  out.reserve(text.size());
  escapeInto(text, lf, true, &out);
  return out;
}

void ServerTextStream::Feed(std::string_view piece, std::string* out) {
  if (held_.empty()) {
    const size_t used = escapeInto(piece, lf_, false, out);
    held_.assign(piece.substr(used));
    return;
  }
  std::string joined = std::move(held_);
  joined.append(piece);
  held_.clear();
  const size_t used = escapeInto(joined, lf_, false, out);
  held_.assign(std::string_view(joined).substr(used));
}

void ServerTextStream::Finish(std::string* out) {
  escapeInto(held_, lf_, true, out);
  held_.clear();
}

}  // namespace corvin
