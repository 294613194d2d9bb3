/*
 * Evaluates JsonLogic rules against JSON data with JavaScript's conversion and comparison rules.
 * Apply and ApplyText enter the recursive Eval, which tries custom operators first, then
 * EvalControl for operators that choose what to evaluate, and last the built-in table, whose
 * functions receive evaluated arguments. The helpers in between turn JSON values into numbers,
 * text or truth values, and the operators are thin layers over them. Failures travel back as
 * Result values, and the two entry points turn standard exceptions into failures as well.
 */
#include "jsonlogic/evaluator.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvin::jsonlogic {

namespace {

using json = nlohmann::json;
using Args = std::span<const json>;

// Deeper rules are refused rather than allowed to exhaust the stack.
constexpr int kMaxDepth = 512;

// JavaScript's `undefined`: what an operator sees for an argument the rule did
// not give. It never leaves the evaluator (see Sanitize).
const json& Undefined() {
  // A discarded value has a type of its own, so it stays distinct from null: as a number null is 0
  // but undefined is NaN. Being static, it gives Arg something to return a reference to.
  static const json undefined(json::value_t::discarded);
  return undefined;
}

// Lets an operator read a fixed position without checking the count first. The reference points
// into args, so it must not outlive them.
const json& Arg(Args args, size_t i) { return i < args.size() ? args[i] : Undefined(); }

// Looks at the value itself, not inside lists or objects.
json Sanitize(json v) { return v.is_discarded() ? json(nullptr) : v; }

// ---------------------------------------------------------------------------
// Numbers. JavaScript has only doubles; integers are kept exact here as long
// as every operand is integral and nothing overflows.

struct Num {
  // is_int tells which of i and d holds the value; the other one is zero and must not be read
  // directly. AsDouble reads either, but rounds integers that need more than 53 bits.
  bool is_int = true;
  int64_t i = 0;
  double d = 0;

  static Num Int(int64_t v) { return Num{true, v, 0}; }
  static Num Dbl(double v) { return Num{false, 0, v}; }
  static Num NaN() { return Dbl(std::numeric_limits<double>::quiet_NaN()); }
  double AsDouble() const { return is_int ? static_cast<double>(i) : d; }
  bool IsNaN() const { return !is_int && std::isnan(d); }
  json ToJson() const { return is_int ? json(i) : json(d); }
};

Num FromJsonNumber(const json& v) {
  // This test must come first, because the library also reports unsigned values as integers. A
  // value above the int64 maximum would otherwise be read as a signed one instead of becoming a
  // double.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Num::Int(static_cast<int64_t>(u));
    }
    return Num::Dbl(static_cast<double>(u));
  }
  if (v.is_number_integer()) return Num::Int(v.get<int64_t>());
  return Num::Dbl(v.get<double>());
}

bool IsJsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The result is a view into the caller's text, so that text has to outlive it.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsJsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsJsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Length of the longest unsigned decimal literal at the start of s
// (digits, optional fraction, optional complete exponent); 0 if none.
// *integral is set when the literal has neither fraction nor exponent.
size_t ScanDecimal(std::string_view s, bool* integral) {
  size_t p = 0;
  size_t int_digits = 0, frac_digits = 0;
  while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p, ++int_digits;
  bool dot = false;
  if (p < s.size() && s[p] == '.') {
    // The fraction is scanned with a second index, and p moves only if there is a digit on either
    // side of the dot. So "5." has length 2 and ".5" has length 2, but a lone "." has length 0.
    size_t q = p + 1;
    while (q < s.size() && s[q] >= '0' && s[q] <= '9') ++q, ++frac_digits;
    if (int_digits + frac_digits > 0) {
      dot = true;
      p = q;
    }
  }
  // *integral is left untouched on this path, so callers must test for 0 before they use it.
  if (int_digits + frac_digits == 0) return 0;
  bool exp = false;
  if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
    size_t q = p + 1;
    if (q < s.size() && (s[q] == '+' || s[q] == '-')) ++q;
    size_t exp_digits = 0;
    while (q < s.size() && s[q] >= '0' && s[q] <= '9') ++q, ++exp_digits;
    // An exponent without digits is not part of the literal: "1e+" scans as length 1 and still
    // counts as integral.
    if (exp_digits > 0) {
      exp = true;
      p = q;
    }
  }
  *integral = !dot && !exp;
  return p;
}

// Reads a literal ScanDecimal accepted, with its sign already removed.
Num DecimalValue(std::string_view lit, bool integral, bool negative) {
  // Integers outside the int64 range fall through to the double below. 9223372036854775808 becomes
  // a double, while the same digits with a minus sign still fit as an integer.
  if (integral) {
    // Parse with the sign so that the most negative int64 still fits.
    std::string signed_lit = negative ? "-" + std::string(lit) : std::string(lit);
    int64_t v = 0;
    auto r = std::from_chars(signed_lit.data(), signed_lit.data() + signed_lit.size(), v);
    if (r.ec == std::errc() && r.ptr == signed_lit.data() + signed_lit.size()) {
      return Num::Int(v);
    }
  }
  double d = 0;
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity, underflow as zero, as in JavaScript.
    d = (lit.find_first_of("eE") != std::string_view::npos &&
         lit.find("e-") == std::string_view::npos && lit.find("E-") == std::string_view::npos)
            ? std::numeric_limits<double>::infinity()
            : 0.0;
  }
  return Num::Dbl(negative ? -d : d);
}

// Expects digits whose 0x, 0o or 0b prefix is already removed. A character outside the base gives
// no value, which StringToNumber turns into NaN: "0b12" stops at the 2.
std::optional<Num> RadixValue(std::string_view digits, int base) {
  if (digits.empty()) return std::nullopt;
  uint64_t u = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
  if (r.ptr != digits.data() + digits.size()) {
    if (r.ec != std::errc::result_out_of_range) return std::nullopt;
    double d = 0;
    for (char c : digits) {
      int v = 0;
      if (std::from_chars(&c, &c + 1, v, base).ec != std::errc()) return std::nullopt;
      d = d * base + v;
    }
    return Num::Dbl(d);
  }
  // Values between the int64 and uint64 maximum are kept as doubles, as in FromJsonNumber.
  if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Num::Int(static_cast<int64_t>(u));
  }
  return Num::Dbl(static_cast<double>(u));
}

// JavaScript's ToNumber applied to a string: the whole trimmed text must be
// a numeric literal; the empty string is 0.
Num StringToNumber(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.empty()) return Num::Int(0);
  // Tested before the sign is removed, so a signed form has no radix: "-0x10" goes on to
  // ScanDecimal, which accepts just the 0, and the result is NaN.
  if (s.size() > 2 && s[0] == '0') {
    char x = s[1];
    int base = (x == 'x' || x == 'X') ? 16 : (x == 'o' || x == 'O') ? 8 : (x == 'b' || x == 'B') ? 2 : 0;
    if (base != 0) return RadixValue(s.substr(2), base).value_or(Num::NaN());
  }
  bool negative = false;
  // s is not empty here, but it can be after the sign is removed. A lone "+" then scans as length
  // 0 and gives NaN.
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "Infinity") {
    double inf = std::numeric_limits<double>::infinity();
    return Num::Dbl(negative ? -inf : inf);
  }
  bool integral = false;
  size_t n = ScanDecimal(s, &integral);
  // The literal must fill the trimmed text. "12px" scans 2 of 4 characters and is NaN here,
  // whereas ParseFloat reads it as 12.
  if (n == 0 || n != s.size()) return Num::NaN();
  return DecimalValue(s, integral, negative);
}

std::string ToJsString(const json& v);

// JavaScript's ToNumber.
Num ToNumber(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return Num::Int(0);
    case json::value_t::boolean:
      return Num::Int(v.get<bool>() ? 1 : 0);
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return FromJsonNumber(v);
    case json::value_t::string:
      return StringToNumber(v.get_ref<const std::string&>());
    case json::value_t::array:
      // A list is converted through its text: [] becomes "" and then 0, [7] becomes 7, and [1,2]
      // becomes "1,2", which is NaN.
      return StringToNumber(ToJsString(v));
    default:  // objects, undefined
      return Num::NaN();
  }
}

// JavaScript's parseFloat: the longest numeric prefix of the value's text.
Num ParseFloat(const json& v) {
  // Numbers skip the trip through text. Everything else is read as text, so true, null and "" are
  // NaN here although ToNumber gives 1, 0 and 0.
  if (v.is_number()) return FromJsonNumber(v);
  // s is a view into this local string, so text must stay alive and unchanged until the end.
  std::string text = ToJsString(v);
  std::string_view s = text;
  while (!s.empty() && IsJsSpace(s.front())) s.remove_prefix(1);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.starts_with("Infinity")) {
    double inf = std::numeric_limits<double>::infinity();
    return Num::Dbl(negative ? -inf : inf);
  }
  bool integral = false;
  size_t n = ScanDecimal(s, &integral);
  if (n == 0) return Num::NaN();
  return DecimalValue(s.substr(0, n), integral, negative);
}

// A number as JavaScript's Number.prototype.toString writes it: the fewest
// digits that read back exactly, in plain notation between 1e-7 and 1e21.
std::string JsNumberString(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  // Also catches negative zero, which JavaScript writes without a sign.
  if (d == 0) return "0";
  char buf[64];
  // Without a precision argument to_chars writes the shortest digits that read back to the same
  // double. The code below takes that text apart and lays it out anew: 1234.5 arrives as
  // 1.2345e+03.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  std::string out;
  if (s.front() == '-') {
    out = "-";
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  std::string_view exp_text = s.substr(e + 1);
  bool exp_negative = exp_text.front() == '-';
  // from_chars does not accept a leading plus, so the exponent's sign is removed by hand and
  // applied afterwards.
  if (exp_text.front() == '+' || exp_text.front() == '-') exp_text.remove_prefix(1);
  int exp = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  if (exp_negative) exp = -exp;

  // k is the number of digits. For 1234.5 the digits are 12345, so k is 5 and n is 4, and the
  // point goes after the fourth digit.
  const int k = static_cast<int>(digits.size());
  const int n = exp + 1;  // position of the decimal point relative to the digits
  if (k <= n && n <= 21) {
    // A whole number, padded with zeros: 1.5e10 has digits 15 and n = 11, so nine zeros follow.
    out += digits;
    out.append(n - k, '0');
  } else if (0 < n && n <= 21) {
    // The point falls inside the digits, since k is greater than n here.
    out += digits.substr(0, n);
    out += '.';
    out += digits.substr(n);
  } else if (-6 < n && n <= 0) {
    // Small fractions get -n zeros after the point: 0.00015 has digits 15 and n = -3, which gives
    // three zeros and then 15.
    out += "0.";
    out.append(-n, '0');
    out += digits;
  } else {
    // Exponent form, with n - 1 as the original exponent. 1e21 has n = 22 and becomes 1e+21; 1e-7
    // has n = -6 and becomes 1e-7.
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += (n - 1 < 0) ? '-' : '+';
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

// An int64 has at most 19 digits, so it stays below the point where JavaScript changes to exponent
// form and can be printed directly.
std::string NumString(Num n) { return n.is_int ? std::to_string(n.i) : JsNumberString(n.d); }

// JavaScript's String(v); lists join their elements with commas, writing
// null elements as nothing.
std::string ToJsString(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return NumString(FromJsonNumber(v));
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::array: {
      std::string out;
      bool first = true;
      // Nested lists are joined by the same rule and lose their brackets: [1,[2,3],null] gives
      // "1,2,3," with nothing after the last comma.
      for (const json& e : v) {
        if (!first) out += ',';
        first = false;
        if (!e.is_null()) out += ToJsString(e);
      }
      return out;
    }
    case json::value_t::object:
      return "[object Object]";
    default:
      return "undefined";
  }
}

// ---------------------------------------------------------------------------
// Comparison.

enum class JsType { kUndefined, kNull, kBool, kNumber, kString, kArray, kObject };

// Folds the library's three number types into one, so that 1 and 1.0 have the same type for
// StrictEqual.
JsType TypeOf(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return JsType::kNull;
    case json::value_t::boolean:
      return JsType::kBool;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return JsType::kNumber;
    case json::value_t::string:
      return JsType::kString;
    case json::value_t::array:
      return JsType::kArray;
    case json::value_t::object:
      return JsType::kObject;
    default:
      return JsType::kUndefined;
  }
}

// Two integers are compared exactly, which keeps large neighbours apart that would round to the
// same double. NaN equals nothing, itself included.
bool NumEqual(Num a, Num b) {
  if (a.is_int && b.is_int) return a.i == b.i;
  return a.AsDouble() == b.AsDouble();
}

// Three-way comparison of two numbers, neither NaN.
int NumCompare(Num a, Num b) {
  // NaN would fall through to 0, meaning equal, so Less and MinMax test for it before they call
  // this.
  if (a.is_int && b.is_int) return a.i < b.i ? -1 : (a.i > b.i ? 1 : 0);
  double x = a.AsDouble(), y = b.AsDouble();
  return x < y ? -1 : (x > y ? 1 : 0);
}

// ===. Lists and objects have no identity once they are JSON, so two of them
// are the same when their contents are.
bool StrictEqual(const json& a, const json& b) {
  JsType ta = TypeOf(a), tb = TypeOf(b);
  if (ta != tb) return false;
  switch (ta) {
    case JsType::kUndefined:
    case JsType::kNull:
      return true;
    case JsType::kNumber:
      // Goes through Num because the same number may be stored as signed, unsigned or floating.
      return NumEqual(FromJsonNumber(a), FromJsonNumber(b));
    default:
      return a == b;
  }
}

// JavaScript's ToPrimitive for the JSON types: lists and objects become text.
json ToPrimitive(const json& v) {
  // The text comes from ToJsString, so [1] becomes "1" and an object becomes "[object Object]".
  // Undefined passes through unchanged.
  if (v.is_array() || v.is_object()) return json(ToJsString(v));
  return v;
}

// ==, JavaScript's abstract equality.
bool LooseEqual(const json& a, const json& b) {
  JsType ta = TypeOf(a), tb = TypeOf(b);
  if (ta == tb) return StrictEqual(a, b);
  bool a_nullish = ta == JsType::kNull || ta == JsType::kUndefined;
  bool b_nullish = tb == JsType::kNull || tb == JsType::kUndefined;
  // Must come before the numeric conversions. ToNumber turns null into 0, so without this line
  // null would equal 0 and false.
  if (a_nullish || b_nullish) return a_nullish && b_nullish;
  if (ta == JsType::kNumber && tb == JsType::kString) return NumEqual(FromJsonNumber(a), ToNumber(b));
  if (ta == JsType::kString && tb == JsType::kNumber) return NumEqual(ToNumber(a), FromJsonNumber(b));
  // A boolean is replaced by 0 or 1 and compared again: true == "1" becomes 1 == "1", which holds.
  // The recursion ends because a step removes one boolean and adds none.
  if (ta == JsType::kBool) return LooseEqual(ToNumber(a).ToJson(), b);
  if (tb == JsType::kBool) return LooseEqual(a, ToNumber(b).ToJson());
  bool a_composite = ta == JsType::kArray || ta == JsType::kObject;
  bool b_composite = tb == JsType::kArray || tb == JsType::kObject;
  // Turns the composite side into text and starts over: [1] == 1 becomes "1" == 1, which the
  // number and string case settles.
  if (a_composite && !b_composite) return LooseEqual(ToPrimitive(a), b);
  if (b_composite && !a_composite) return LooseEqual(a, ToPrimitive(b));
  return false;  // a list against an object
}

// a < b (or a <= b) by JavaScript's relational comparison.
bool Less(const json& a, const json& b, bool or_equal) {
  json pa = ToPrimitive(a), pb = ToPrimitive(b);
  // Two strings are compared byte by byte, so "10" is less than "9". If either side is not a
  // string both become numbers, and 10 < "9" is false.
  if (pa.is_string() && pb.is_string()) {
    const auto& x = pa.get_ref<const std::string&>();
    const auto& y = pb.get_ref<const std::string&>();
    return or_equal ? x <= y : x < y;
  }
  Num x = ToNumber(pa), y = ToNumber(pb);
  // With NaN both < and <= are false. A missing argument is undefined and so NaN, which makes such
  // a comparison false too.
  if (x.IsNaN() || y.IsNaN()) return false;
  int c = NumCompare(x, y);
  return or_equal ? c <= 0 : c < 0;
}

// ---------------------------------------------------------------------------
// Text by characters. Positions count code points, which is what JavaScript's
// UTF-16 positions are for every character outside the astral planes.

std::vector<size_t> CharStarts(std::string_view s) {
  // Collects byte offsets, one per character. UTF-8 continuation bytes have the top bits 10 and
  // are skipped, so "aéb" gives 0, 1 and 3.
  std::vector<size_t> starts;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  return starts;
}

// String.prototype.substr(start, length); a missing length runs to the end.
std::string Substr(const std::string& s, double start, std::optional<double> length) {
  std::vector<size_t> starts = CharStarts(s);
  const double size = static_cast<double>(starts.size());
  // A missing or non-numeric start arrives as NaN and means the beginning.
  if (std::isnan(start)) start = 0;
  start = std::trunc(start);
  // A negative start counts from the end and stops at the beginning: for the 9 characters of
  // "jsonlogic", -5 gives 4 and so "logic".
  if (start < 0) start = std::max(size + start, 0.0);
  start = std::min(start, size);
  double len = size - start;
  if (length) {
    double l = std::isnan(*length) ? 0 : std::trunc(*length);
    // start is at most size by now, so the upper bound is not negative, as clamp requires.
    // Infinite lengths are cut to the rest of the text here, before the conversion to size_t.
    len = std::clamp(l, 0.0, size - start);
  }
  // Also guards the lookup below: a positive len means that start is less than size, so starts has
  // an entry for it.
  if (len <= 0) return "";
  size_t from = starts[static_cast<size_t>(start)];
  size_t end_index = static_cast<size_t>(start + len);
  // An end past the last character has no entry in starts, so the byte length takes its place.
  size_t to = end_index < starts.size() ? starts[end_index] : s.size();
  return s.substr(from, to - from);
}

// ---------------------------------------------------------------------------
// Data access.

bool IsCanonicalIndex(std::string_view s, size_t* index) {
  // Accepts plain decimal indexes such as "0" and "12". Leading zeros as in "01", signs, trailing
  // characters and numbers too large for size_t are refused, so a path has one spelling per
  // element.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), *index);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// {"var": [path, default]}: a dotted path into data. A missing step gives
// the default (null when none); a null found at the end of the path is a value.
json VarLookup(const json& data, const json& key, const json& not_found) {
  json fallback = not_found.is_discarded() ? json(nullptr) : not_found;
  // No key, null and "" stand for the whole data. Inside map or filter this is how a rule reaches
  // the element itself.
  if (key.is_discarded() || key.is_null() || (key.is_string() && key.get_ref<const std::string&>().empty())) {
    return data;
  }
  // Number keys become text too, so {"var": 1} reads element 1 of a list.
  std::string path = ToJsString(key);
  // Walks by pointer, so nothing is copied until the final value is returned.
  const json* cur = &data;
  size_t pos = 0;
  while (true) {
    size_t dot = path.find('.', pos);
    std::string_view part = std::string_view(path).substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    // Tested at the start of a step, not after the last one. With data {"a":null}, path "a"
    // returns null even if a default is given, while "a.b" returns the default.
    if (cur->is_null()) return fallback;
    if (cur->is_object()) {
      auto it = cur->find(part);
      if (it == cur->end()) return fallback;
      cur = &*it;
    } else if (cur->is_array()) {
      size_t i = 0;
      if (!IsCanonicalIndex(part, &i) || i >= cur->size()) return fallback;
      cur = &(*cur)[i];
    } else {
      return fallback;
    }
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return *cur;
}

json Missing(const json& data, Args args) {
  Args keys = args;
  // Accepts the keys either as separate arguments or as one list in the first argument, which is
  // what a computed key list produces.
  if (!args.empty() && args[0].is_array()) keys = args[0].get_ref<const json::array_t&>();
  json missing = json::array();
  for (const json& key : keys) {
    json v = VarLookup(data, key, Undefined());
    // A key whose value is null or "" counts as missing, while 0, false and an empty list count as
    // present.
    if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) missing.push_back(key);
  }
  return missing;
}

// ---------------------------------------------------------------------------
// Operators whose arguments are evaluated before the call.

using Builtin = Result<json> (*)(const json& data, Args args);

Result<json> OpEq(const json&, Args a) { return LooseEqual(Arg(a, 0), Arg(a, 1)); }
Result<json> OpNe(const json&, Args a) { return !LooseEqual(Arg(a, 0), Arg(a, 1)); }
Result<json> OpStrictEq(const json&, Args a) { return StrictEqual(Arg(a, 0), Arg(a, 1)); }
Result<json> OpStrictNe(const json&, Args a) { return !StrictEqual(Arg(a, 0), Arg(a, 1)); }

// < and <= take an optional third argument: a between test.
Result<json> OpLt(const json&, Args a) {
  // Both halves must hold: [1, 5, 10] tests 1 < 5 and 5 < 10. Arguments after the third are
  // ignored.
  if (a.size() > 2) return Less(a[0], a[1], false) && Less(a[1], a[2], false);
  return Less(Arg(a, 0), Arg(a, 1), false);
}
Result<json> OpLe(const json&, Args a) {
  if (a.size() > 2) return Less(a[0], a[1], true) && Less(a[1], a[2], true);
  return Less(Arg(a, 0), Arg(a, 1), true);
}
// Swaps the operands instead of negating <=, because a negation would turn a comparison with NaN
// into true.
Result<json> OpGt(const json&, Args a) { return Less(Arg(a, 1), Arg(a, 0), false); }
Result<json> OpGe(const json&, Args a) { return Less(Arg(a, 1), Arg(a, 0), true); }

Result<json> OpNot(const json&, Args a) { return !Truthy(Arg(a, 0)); }
Result<json> OpNotNot(const json&, Args a) { return Truthy(Arg(a, 0)); }

Result<json> OpLog(const json&, Args a) { return Sanitize(Arg(a, 0)); }

Result<json> OpIn(const json&, Args a) {
  const json& needle = Arg(a, 0);
  const json& hay = Arg(a, 1);
  if (hay.is_string()) {
    const auto& s = hay.get_ref<const std::string&>();
    // find reports an empty needle at position 0 of an empty text, so the guard makes "" in ""
    // false. The needle is converted to text first: 1 is found in "a1".
    return !s.empty() && s.find(ToJsString(needle)) != std::string::npos;
  }
  if (hay.is_array()) {
    // List members are matched by type as well, so "1" is not in [1].
    return std::any_of(hay.begin(), hay.end(), [&](const json& e) { return StrictEqual(e, needle); });
  }
  return false;
}

Result<json> OpCat(const json&, Args a) {
  std::string out;
  for (const json& v : a) {
    // Null arguments add nothing, although ToJsString alone would write "null": ["a", null, 1]
    // gives "a1".
    if (!v.is_null()) out += ToJsString(v);
  }
  return out;
}

Result<json> OpSubstr(const json&, Args a) {
  std::string s = ToJsString(Arg(a, 0));
  double start = ToNumber(Arg(a, 1)).AsDouble();
  if (a.size() < 3) return Substr(s, start, std::nullopt);
  double length = ToNumber(a[2]).AsDouble();
  if (length < 0) {
    // A negative length counts back from the end of the text.
    std::string tail = Substr(s, start, std::nullopt);
    // Cuts from the start first, then drops characters from the end. "jsonlogic" with start 1 and
    // length -5 leaves "sonlogic", and 8 - 5 = 3 characters give "son". If more are dropped than
    // exist, Substr returns "".
    return Substr(tail, 0, static_cast<double>(CharStarts(tail).size()) + length);
  }
  return Substr(s, start, length);
}

// The built-in stores the sum in r and reports whether it overflowed, so r is used only when the
// sum is exact. Otherwise the sum is done in doubles: the int64 maximum plus 1 gives a double. Sub
// and Mul work the same way.
Num Add(Num x, Num y) {
  int64_t r = 0;
  if (x.is_int && y.is_int && !__builtin_add_overflow(x.i, y.i, &r)) return Num::Int(r);
  return Num::Dbl(x.AsDouble() + y.AsDouble());
}

Num Sub(Num x, Num y) {
  int64_t r = 0;
  if (x.is_int && y.is_int && !__builtin_sub_overflow(x.i, y.i, &r)) return Num::Int(r);
  return Num::Dbl(x.AsDouble() - y.AsDouble());
}

Num Mul(Num x, Num y) {
  int64_t r = 0;
  if (x.is_int && y.is_int && !__builtin_mul_overflow(x.i, y.i, &r)) return Num::Int(r);
  return Num::Dbl(x.AsDouble() * y.AsDouble());
}

// + reads every argument as parseFloat does; with one argument it is a cast.
Result<json> OpPlus(const json&, Args a) {
  // Starting from the integer 0 keeps integer sums exact and gives 0 without arguments. "2" and 3
  // give the integer 5; one unreadable argument makes the whole sum NaN.
  Num sum = Num::Int(0);
  for (const json& v : a) sum = Add(sum, ParseFloat(v));
  return sum.ToJson();
}

Result<json> OpTimes(const json&, Args a) {
  if (a.empty()) return Fail("*: no arguments");
  // The first argument is the starting value, so a single argument is just converted to a number.
  Num product = ParseFloat(a[0]);
  for (const json& v : a.subspan(1)) product = Mul(product, ParseFloat(v));
  return product.ToJson();
}

Result<json> OpMinus(const json&, Args a) {
  // Uses ToNumber where + and * use ParseFloat, so true counts as 1 here but "12px" is NaN.
  Num x = ToNumber(Arg(a, 0));
  if (a.size() < 2) {
    // The smallest int64 has no positive counterpart, and negating it would overflow, so it is
    // negated as a double instead.
    if (x.is_int && x.i != std::numeric_limits<int64_t>::min()) return Num::Int(-x.i).ToJson();
    return Num::Dbl(-x.AsDouble()).ToJson();
  }
  return Sub(x, ToNumber(a[1])).ToJson();
}

Result<json> OpDivide(const json&, Args a) {
  // Works in doubles even for integers, so 6 / 3 is stored as 2.0. A zero divisor gives infinity
  // or NaN instead of a failure.
  return json(ToNumber(Arg(a, 0)).AsDouble() / ToNumber(Arg(a, 1)).AsDouble());
}

Result<json> OpModulo(const json&, Args a) {
  Num x = ToNumber(Arg(a, 0)), y = ToNumber(Arg(a, 1));
  if (x.is_int && y.is_int) {
    // Integer remainder by zero is undefined behaviour in C++, so JavaScript's NaN is returned by
    // hand.
    if (y.i == 0) return Num::NaN().ToJson();
    // The remainder by -1 is 0 for any integer, but computing it for the smallest int64 would
    // overflow.
    if (y.i == -1) return json(int64_t{0});
    return json(x.i % y.i);  // C++ keeps the dividend's sign, like JavaScript
  }
  return json(std::fmod(x.AsDouble(), y.AsDouble()));
}

// Math.min / Math.max: NaN if any argument is not a number; with no
// arguments the identity (+Infinity for min, -Infinity for max).
Result<json> MinMax(Args a, bool want_max) {
  double inf = std::numeric_limits<double>::infinity();
  Num best = Num::Dbl(want_max ? -inf : inf);
  bool first = true;
  for (const json& v : a) {
    Num n = ToNumber(v);
    if (n.IsNaN()) return Num::NaN().ToJson();
    int c = NumCompare(n, best);
    // The first number replaces the starting infinity. Later ones must be strictly better, so on a
    // tie the earlier one stays: max of 1 and 1.0 is the integer 1.
    if (first || (want_max ? c > 0 : c < 0)) best = n;
    first = false;
  }
  return best.ToJson();
}
Result<json> OpMin(const json&, Args a) { return MinMax(a, false); }
Result<json> OpMax(const json&, Args a) { return MinMax(a, true); }

Result<json> OpMerge(const json&, Args a) {
  json out = json::array();
  for (const json& v : a) {
    if (v.is_array()) {
      // Flattens one level: [1,[2]] and 3 merge to [1,[2],3].
      for (const json& e : v) out.push_back(e);
    } else {
      out.push_back(v);
    }
  }
  return out;
}

Result<json> OpVar(const json& data, Args a) { return VarLookup(data, Arg(a, 0), Arg(a, 1)); }

Result<json> OpMissing(const json& data, Args a) { return Missing(data, a); }

Result<json> OpMissingSome(const json& data, Args a) {
  if (a.size() < 2 || !a[1].is_array()) return Fail("missing_some: want [count, [keys]]");
  // The one-element span holds the key list, which is the single-list form that Missing unpacks.
  json missing = Missing(data, a.subspan(1, 1));
  Num need = ToNumber(a[0]);
  // Keys are counted by position, so a repeated key counts in both sizes. With [1, ["a","b"]] and
  // data {"a":5}, one key is missing, 2 - 1 = 1 is present, and the result is an empty list.
  double present = static_cast<double>(a[1].size()) - static_cast<double>(missing.size());
  // A count that is not a number meets no threshold, so the missing keys are returned.
  if (!need.IsNaN() && present >= need.AsDouble()) return json::array();
  return missing;
}

Result<json> OpLength(const json&, Args a) {
  const json& v = Arg(a, 0);
  // Counts characters by CharStarts, not bytes.
  if (v.is_string()) return json(static_cast<int64_t>(CharStarts(v.get_ref<const std::string&>()).size()));
  if (v.is_array()) return json(static_cast<int64_t>(v.size()));
  return Failf("length: want a string or a list, got {}", v.is_discarded() ? "nothing" : v.type_name());
}

const std::unordered_map<std::string_view, Builtin>& Builtins() {
  // Built on the first call and shared afterwards. The keys are views of string literals, which
  // live as long as the program.
  static const std::unordered_map<std::string_view, Builtin> table = {
      {"==", OpEq},        {"!=", OpNe},         {"===", OpStrictEq}, {"!==", OpStrictNe},
      {"<", OpLt},         {"<=", OpLe},         {">", OpGt},         {">=", OpGe},
      {"!", OpNot},        {"not", OpNot},       {"!!", OpNotNot},    {"log", OpLog},
      {"in", OpIn},        {"cat", OpCat},       {"substr", OpSubstr}, {"+", OpPlus},
      {"-", OpMinus},      {"*", OpTimes},       {"/", OpDivide},     {"%", OpModulo},
      {"min", OpMin},      {"max", OpMax},       {"merge", OpMerge},  {"var", OpVar},
      {"missing", OpMissing}, {"missing_some", OpMissingSome}, {"length", OpLength},
  };
  return table;
}

}  // namespace

bool Truthy(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return false;
    case json::value_t::boolean:
      return v.get<bool>();
    case json::value_t::number_integer:
      return v.get<int64_t>() != 0;
    case json::value_t::number_unsigned:
      return v.get<uint64_t>() != 0;
    case json::value_t::number_float: {
      // NaN is false like 0, as in JavaScript.
      double d = v.get<double>();
      return d != 0 && !std::isnan(d);
    }
    case json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case json::value_t::array:
      // Departs from JavaScript, where an empty list is true. The control operators rely on this:
      // {"if": [[], 1, 2]} takes the 2.
      return !v.empty();
    case json::value_t::object:
      return true;
    default:
      return false;
  }
}

Evaluator::Evaluator() = default;

// Registering a name again replaces the earlier operator. Eval looks here first, so a custom name
// also takes precedence over a built-in or control operator.
void Evaluator::AddOperator(std::string name, Operator op) { custom_[std::move(name)] = std::move(op); }

Result<json> Evaluator::Apply(const json& rule, const json& data) const {
  try {
    return Eval(rule, data, 0);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

Result<std::string> Evaluator::ApplyText(std::string_view rule_text, std::string_view data_text) const {
  try {
    json rule, data;
    try {
      // Each parse has its own handler so that the error says which of the two texts was
      // malformed.
      rule = json::parse(rule_text);
    } catch (const json::exception& e) {
      return Failf("parse rule: {}", e.what());
    }
    try {
      data = json::parse(data_text);
    } catch (const json::exception& e) {
      return Failf("parse data: {}", e.what());
    }
    auto result = Eval(rule, data, 0);
    if (!result) return std::unexpected(result.error());
    // The replace handler writes a substitute character for invalid UTF-8, where the library's
    // default would throw.
    return result->dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

Result<json> Evaluator::Eval(const json& rule, const json& data, int depth) const {
  // The depth starts at 0 and grows by one per nested evaluation, so level 512 is still evaluated
  // and 513 is refused. Recursive calls have to pass depth + 1 for this limit to work.
  if (depth > kMaxDepth) return Fail("rule nested too deeply");
  if (rule.is_array()) {
    json out = json::array();
    // Elements are evaluated in order, and the first failure ends the whole list.
    for (const json& r : rule) {
      auto v = Eval(r, data, depth + 1);
      if (!v) return v;
      out.push_back(std::move(*v));
    }
    return out;
  }
  // Only an object with exactly one key is a rule; anything else is a value.
  if (!rule.is_object() || rule.size() != 1) return rule;
  const std::string& name = rule.begin().key();
  const json& raw = rule.begin().value();

  if (auto it = custom_.find(name); it != custom_.end()) {
    // The operand is evaluated as a whole: a list arrives as a list of values, and a single
    // operand arrives bare, not wrapped in a list.
    auto args = Eval(raw, data, depth + 1);
    if (!args) return args;
    try {
      auto r = it->second(*args);
      if (!r) return r;
      return Sanitize(std::move(*r));
    } catch (const std::exception& e) {
      // Caught here and not in Apply so that the message can carry the operator's name.
      return Failf("{}: {}", name, e.what());
    }
  }

  // A single operand is viewed as a list of one without copying, so {"var": "a"} and {"var":
  // ["a"]} are the same call.
  Args operands = raw.is_array() ? Args(raw.get_ref<const json::array_t&>()) : Args(&raw, 1);
  bool handled = false;
  // Gets the operands unevaluated and must run before the loop below, or both branches of an "if"
  // would be evaluated.
  auto control = EvalControl(name, operands, data, depth, &handled);
  if (handled) return control;

  auto builtin = Builtins().find(name);
  // The name is checked before the operands are evaluated, so an unknown operator fails first.
  if (builtin == Builtins().end()) return Failf("unrecognized operation {}", name);
  std::vector<json> args;
  args.reserve(operands.size());
  for (const json& o : operands) {
    auto v = Eval(o, data, depth + 1);
    if (!v) return v;
    args.push_back(std::move(*v));
  }
  auto r = builtin->second(data, args);
  if (!r) return r;
  return Sanitize(std::move(*r));
}

// The operators that decide which of their operands to evaluate, and against
// what data.
Result<json> Evaluator::EvalControl(std::string_view name, Args ops, const json& data, int depth,
                                    bool* handled) const {
  *handled = true;
  const int next = depth + 1;
  if (name == "if" || name == "?:") {
    size_t i = 0;
    // Operands are pairs of condition and result with an optional last one as the default. For [c,
    // x, y] with c false, i becomes 2, and the single operand left is y.
    for (; i + 1 < ops.size(); i += 2) {
      auto cond = Eval(ops[i], data, next);
      if (!cond) return cond;
      if (Truthy(*cond)) return Eval(ops[i + 1], data, next);
    }
    if (i + 1 == ops.size()) return Eval(ops[i], data, next);
    return json(nullptr);
  }
  if (name == "and" || name == "or") {
    // Both return the operand that decided the outcome, not a boolean.
    const bool stop_when = name == "or";
    // What an "and" or "or" without operands returns.
    json current = nullptr;
    for (const json& op : ops) {
      auto v = Eval(op, data, next);
      if (!v) return v;
      current = std::move(*v);
      // "or" stops at the first true operand and "and" at the first false one: and of 1, 0, 5
      // returns 0, or of 0, "", 3 returns 3. If nothing stops the loop, the last operand is the
      // result.
      if (Truthy(current) == stop_when) break;
    }
    return current;
  }
  const bool iterates = name == "map" || name == "filter" || name == "reduce" || name == "all" ||
                        name == "some" || name == "none";
  if (!iterates) {
    *handled = false;
    // A placeholder that Eval ignores, since handled is false.
    return json(nullptr);
  }
  if (ops.size() < 2) return Failf("{}: want a list and a rule", name);
  auto list = Eval(ops[0], data, next);
  if (!list) return list;
  // Kept unevaluated, because it has to run once per element with different data.
  const json& logic = ops[1];

  if (name == "reduce") {
    json acc = nullptr;
    if (ops.size() > 2) {
      auto initial = Eval(ops[2], data, next);
      if (!initial) return initial;
      acc = std::move(*initial);
    }
    // Anything but a list leaves the starting value as the result, or null if none was given.
    if (!list->is_array()) return acc;
    for (const json& item : *list) {
      // The scope replaces the data, so the rule sees just these two names and not the outer data.
      // acc is moved out here and refilled below. Adding current to accumulator over [1,2,3] from
      // 0 gives 1, 3 and then 6.
      json scope = {{"current", item}, {"accumulator", std::move(acc)}};
      auto v = Eval(logic, scope, next);
      if (!v) return v;
      acc = std::move(*v);
    }
    return acc;
  }
  if (name == "map" || name == "filter") {
    json out = json::array();
    if (!list->is_array()) return out;
    for (const json& item : *list) {
      // The element itself is the data for the rule, so {"var": ""} is the element and the outer
      // data is out of reach.
      auto v = Eval(logic, item, next);
      if (!v) return v;
      if (name == "map") {
        out.push_back(std::move(*v));
      } else if (Truthy(*v)) {
        // Keeps the element, not the value the rule gave for it.
        out.push_back(item);
      }
    }
    return out;
  }
  // all: every element passes, and there is at least one. some / none: at
  // least one passes / none does (an empty list or a non-list has none).
  const bool all = name == "all";
  if (!list->is_array() || list->empty()) return json(name == "none");
  for (const json& item : *list) {
    auto v = Eval(logic, item, next);
    if (!v) return v;
    bool pass = Truthy(*v);
    // The first element that settles the answer ends the loop, so the rule does not run on the
    // rest.
    if (all && !pass) return json(false);
    if (!all && pass) return json(name == "some");
  }
  // Reached when no element settled the answer: true for all and none, false for some.
  return json(all || name == "none");
}

}  // namespace corvin::jsonlogic
