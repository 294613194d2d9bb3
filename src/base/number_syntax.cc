/*
 * Parses option integers and booleans. The integer parser picks a base from the prefix and then
 * folds in one digit at a time.
 */
#include "base/number_syntax.h"

namespace corvin {

Result<uint64_t> ParseUnsigned(std::string_view s) {
  if (s.empty()) return Fail("parse error");
  unsigned base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 turns an upper-case ASCII letter into lower case, so X, O and B match too.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') { base = 16; s.remove_prefix(2); prefixed = true; }
    else if (p == 'o') { base = 8; s.remove_prefix(2); prefixed = true; }
    else if (p == 'b') { base = 2; s.remove_prefix(2); prefixed = true; }
    else { base = 8; s.remove_prefix(1); prefixed = true; }
  }
  if (s.empty()) return Fail("parse error");
  uint64_t v = 0;
  bool range = false;
  // The base prefix counts as a digit, so "0x_1" is fine but "_1" is not.
  bool last_underscore = !prefixed;
  for (char c : s) {
    if (c == '_') {
      if (!prefixed || last_underscore) return Fail("parse error");
      last_underscore = true;
      continue;
    }
    last_underscore = false;
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    else return Fail("parse error");
    if (d >= base) return Fail("parse error");
    // Tests before multiplying, so v never wraps: at v = 1844674407370955161 in base 10, a next
    // digit of 5 fits and 6 does not. Overflow is only noted here, so a bad character later in the
    // text still gives "parse error".
    if (v > (UINT64_MAX - d) / base) range = true;
    else v = v * base + d;
  }
  if (last_underscore) return Fail("parse error");
  if (range) return Fail("value out of range");
  return v;
}

Result<bool> ParseBoolean(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return Fail("parse error");
}

}  // namespace corvin
