/*
 * Turns entries of an arguments object into C++ values through two families of readers. The strict
 * ones return a Result whose error names the key and the kind found; the opt ones have no error
 * channel and put a default in place of anything they can't use. Both send floating numbers
 * through TruncateToInt64(), so the same number reads alike either way. Nothing here keeps state
 * between calls.
 */
#include "interp/args.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "interp/utf8_text.h"

namespace corvin {

int64_t TruncateToInt64(double d) {
  // 2^63 is exactly representable; everything at or above it is out of range.
  constexpr double kLimit = 9223372036854775808.0;
  // The bounds differ because -2^63 fits in int64_t and 2^63 does not. The test has to come before
  // the cast, which is undefined for such values.
  if (std::isnan(d) || d >= kLimit || d < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

namespace {

bool ParseDecimal(std::string_view s, int64_t* out) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    // from_chars takes a minus but no plus, hence the stripping above. Without this check "+-7"
    // would go on as "-7" and parse.
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) return false;
  }
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, 10);
  // Both halves are needed: "4x" parses 4 but stops short of the end, while a 20-digit number is
  // consumed whole and reports out of range.
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

Result<int64_t> intArg(const Object& args, std::string_view key) {
  const Value* v = nullptr;
  if (auto it = args.find(key); it != args.end()) v = &it->second;
  if (v == nullptr) return Failf("missing arg {}", Quote(key));
  switch (v->kind()) {
    case Value::Kind::kInt:
      return v->as_int();
    case Value::Kind::kNumber:
      return TruncateToInt64(v->as_number());
    case Value::Kind::kString: {
      int64_t n = 0;
      // Trimming affects only the parse; the message quotes the string as it was given.
      if (!ParseDecimal(TrimWhiteSpace(v->as_string()), &n)) {
        return Failf("arg {}: non-numeric string {}", Quote(key), Quote(v->as_string()));
      }
      return n;
    }
    default:
      return Failf("arg {}: want int, got {}", Quote(key), KindName(*v));
  }
}

Result<std::string> stringArg(const Object& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end()) return Failf("missing arg {}", Quote(key));
  if (!it->second.is_string()) {
    return Failf("arg {}: want string, got {}", Quote(key), KindName(it->second));
  }
  return it->second.as_string();
}

Result<std::vector<std::string>> stringElements(std::string_view key, const List& l) {
  std::vector<std::string> out;
  out.reserve(l.size());
  for (size_t i = 0; i < l.size(); ++i) {
    if (!l[i].is_string()) {
      return Failf("arg {}[{}]: want string, got {}", Quote(key), i, KindName(l[i]));
    }
    out.push_back(l[i].as_string());
  }
  return out;
}

Result<std::vector<std::string>> stringSliceArg(const Object& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end()) return Failf("missing arg {}", Quote(key));
  if (!it->second.is_list()) {
    return Failf("arg {}: want []string, got {}", Quote(key), KindName(it->second));
  }
  return stringElements(key, it->second.as_list());
}

// Narrower than intArg(): the string "5" yields def here, not 5.
int64_t optIntArg(const Object& args, std::string_view key, int64_t def) {
  auto it = args.find(key);
  if (it == args.end()) return def;
  if (it->second.is_int()) return it->second.as_int();
  if (it->second.is_number()) return TruncateToInt64(it->second.as_number());
  return def;
}

std::string optStringArg(const Object& args, std::string_view key, std::string def) {
  auto it = args.find(key);
  if (it != args.end() && it->second.is_string()) return it->second.as_string();
  return def;
}

bool optBoolArg(const Object& args, std::string_view key) {
  auto it = args.find(key);
  return it != args.end() && it->second.is_bool() && it->second.as_bool();
}

Result<uint32_t> parseMode(std::string_view text) {
  uint32_t mode = 0;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c < '0' || c > '7') {
      char32_t r;
      // Only one-byte digits come before `i`, so it sits at the start of a character and the
      // message can show a whole "é" instead of its first byte.
      DecodeRune(text, i, &r);
      return Failf("mode {}: non-octal digit {}", Quote(text), QuoteRune(r));
    }
    // "755" goes 7, 61, 493, which is 0755.
    mode = mode * 8 + static_cast<uint32_t>(c - '0');
    ++i;
  }
  return mode;
}

}  // namespace corvin
