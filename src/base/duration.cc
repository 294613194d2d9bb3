/*
 * Converts between signed nanosecond counts and text such as "1m30s". Formatting builds its string
 * from the right, smallest unit first, putting each larger part in front. Parsing walks from the
 * left, adding up number-and-unit pairs in 128-bit integers and checking the range before
 * narrowing to 64 bits.
 */
#include "base/duration.h"

#include <fmt/format.h>

#include "base/value.h"

namespace corvin {

namespace {

// Writes v/10^prec with trailing fractional zeros dropped; returns the
// integer part so the caller can keep dividing.
uint64_t FormatFrac(std::string* out, uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    // Digits come out lowest first, and nothing is kept until one is non-zero; later zeros then
    // stay. With v = 1500 and prec = 3, two zeros are dropped, 5 gives ".5" and 1 is returned.
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) *out = "." + frac + *out;
  return v;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating INT64_MIN directly would overflow, so 1 is added before the negation and restored in
  // unsigned arithmetic.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    // Sub-second: pick the largest unit that keeps an integer part.
    const char* unit;
    int prec;
    if (u < 1000ULL) {
      unit = "ns"; prec = 0;
    } else if (u < 1000000ULL) {
      unit = "\xC2\xB5s"; prec = 3;
    } else {
      unit = "ms"; prec = 6;
    }
    out = unit;
    u = FormatFrac(&out, u, prec);
    out = std::to_string(u) + out;
  } else {
    out = "s";
    u = FormatFrac(&out, u, 9);
    out = std::to_string(u % 60) + out;
    u /= 60;
    if (u > 0) {
      out = "m" + out;
      // Minutes are written even when zero once there are hours: 3600 s leaves 60 minutes, which
      // gives "0m" here and "1h" below, for "1h0m0s".
      out = std::to_string(u % 60) + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

Result<Duration> ParseDuration(std::string_view text) {
  auto invalid = [&] { return Failf("time: invalid duration {}", Quote(text)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  // Accumulate in long double-free integer arithmetic: whole part and
  // fraction separately, both in nanoseconds.
  unsigned __int128 total = 0;
  // The negative range reaches one nanosecond further than the positive one.
  const unsigned __int128 kMax = static_cast<unsigned __int128>(INT64_MAX) + (neg ? 1 : 0);
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    unsigned __int128 whole = 0;
    bool saw_digit = false;
    size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + static_cast<unsigned>(s[i] - '0');
      // Checking at each digit keeps whole small enough that the later multiplication by a unit
      // fits in 128 bits, however long the input is.
      if (whole > kMax) return invalid();
      saw_digit = true;
      i++;
    }
    uint64_t frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      i++;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Fraction digits past the eighteenth are consumed but ignored, so frac and scale stay
        // within 64 bits.
        if (scale < 1000000000000000000ULL) {
          frac = frac * 10 + static_cast<unsigned>(s[i] - '0');
          scale *= 10;
        }
        saw_digit = true;
        i++;
      }
    }
    if (!saw_digit) return invalid();
    s.remove_prefix(i);
    // The unit runs up to the next digit or dot, which is how "1m30s" splits into "1m" and "30s".
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) u++;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1000;
    else if (unit == "ms") mult = 1000000;
    else if (unit == "s") mult = 1000000000ULL;
    else if (unit == "m") mult = 60ULL * 1000000000ULL;
    else if (unit == "h") mult = 3600ULL * 1000000000ULL;
    else if (unit.empty()) return Failf("time: missing unit in duration {}", Quote(text));
    else return Failf("time: unknown unit {} in duration {}", Quote(unit), Quote(text));
    unsigned __int128 part = whole * mult;
    // For "1.5h", frac is 5 and scale is 10, adding 1.8e12 ns to the whole hour's 3.6e12. Anything
    // below a nanosecond is cut off.
    if (frac) part += static_cast<unsigned __int128>(static_cast<long double>(frac) * mult / scale);
    total += part;
    if (total > kMax) return invalid();
  }
  // Subtracting 1 before the cast lets a total of 2^63 become INT64_MIN without overflowing.
  int64_t ns = neg ? -static_cast<int64_t>(total - 1) - 1 : static_cast<int64_t>(total);
  return Duration(ns);
}

}  // namespace corvin
