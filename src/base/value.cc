/*
 * Turns dynamic values into display text and JSON, and JSON into values. JSON passes through an
 * nlohmann tree in both directions: values are converted to a tree before writing, and parsed text
 * becomes a tree before it becomes a value. Display text and JSON share the shortest-digit float
 * code, and quoting and JSON strings share one strict UTF-8 decoder. They differ on bad bytes,
 * which quoting shows as hex escapes and JSON replaces with U+FFFD.
 */
#include "base/value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace corvin {

const Value* Value::Find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& o = as_object();
  // The map's std::less<> comparator allows a search by string_view without building a string. The
  // returned pointer refers into the map, so it lasts only as long as that entry.
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

std::string_view KindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kAbsent: return "<nil>";
    case Value::Kind::kBool: return "bool";
    case Value::Kind::kInt: return "int";
    case Value::Kind::kNumber: return "float64";
    case Value::Kind::kString: return "string";
    case Value::Kind::kList: return "[]interface {}";
    case Value::Kind::kObject: return "map[string]interface {}";
    case Value::Kind::kInt64: return "int64";
  }
  return "<nil>";
}

namespace {

// Shortest round-trip digits and decimal exponent of a finite, non-zero d:
// d = 0.<digits> * 10^(exp+1), i.e. exp is the exponent of the first digit.
void ShortestDigits(double d, std::string* digits, int* exp) {
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back to the same double.
  // 1234.5 becomes 1.2345e+03, so digits is "12345" and exp is 3. The sign is dropped here and
  // callers add it.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  size_t e = s.find('e');
  std::string mant(s.substr(0, e));
  *exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  digits->clear();
  for (char c : mant) {
    if (c != '.') digits->push_back(c);
  }
  while (digits->size() > 1 && digits->back() == '0') digits->pop_back();
}

std::string SpecialFloat(double d) {
  // Expects a non-finite d; a finite one would come out as an infinity.
  if (std::isnan(d)) return "NaN";
  return d > 0 ? "+Inf" : "-Inf";
}

std::string PlainFromDigits(bool neg, const std::string& digits, int exp) {
  std::string out = neg ? "-" : "";
  int n = static_cast<int>(digits.size());
  // Digits "125" become 0.00125 for exp -3, 12500 for exp 4 and 12.5 for exp 1: zeros in front,
  // zeros behind, or a point inside.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (exp + 1 >= n) {
    out += digits;
    out.append(static_cast<size_t>(exp + 1 - n), '0');
  } else {
    out += digits.substr(0, exp + 1);
    out += '.';
    out += digits.substr(exp + 1);
  }
  return out;
}

}  // namespace

std::string FormatFloat(double d) {
  if (!std::isfinite(d)) return SpecialFloat(d);
  // Zero must be settled before ShortestDigits, which expects a non-zero value. The sign of zero
  // is kept here, while FormatFloatPlain drops it.
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  std::string digits;
  int exp;
  ShortestDigits(d, &digits, &exp);
  bool neg = d < 0;
  // 123456 has exp 5 and stays plain, while 1000000 has exp 6 and becomes 1e+06.
  if (exp < -4 || exp >= 6) {
    std::string out = neg ? "-" : "";
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exp < 0 ? "e-" : "e+";
    int a = std::abs(exp);
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  return PlainFromDigits(neg, digits, exp);
}

std::string FormatFloatPlain(double d) {
  if (!std::isfinite(d)) return SpecialFloat(d);
  if (d == 0) return "0";
  std::string digits;
  int exp;
  ShortestDigits(d, &digits, &exp);
  return PlainFromDigits(d < 0, digits, exp);
}

std::string FormatValue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kAbsent: return "<nil>";
    case Value::Kind::kBool: return v.as_bool() ? "true" : "false";
    case Value::Kind::kInt: return std::to_string(v.as_int());
    case Value::Kind::kInt64: return std::to_string(v.as_int64().v);
    case Value::Kind::kNumber: return FormatFloat(v.as_number());
    // Strings go out unquoted even inside lists, so a list holding "a b" and a list holding "a"
    // and "b" both read [a b].
    case Value::Kind::kString: return v.as_string();
    case Value::Kind::kList: {
      std::string out = "[";
      bool first = true;
      for (const Value& e : v.as_list()) {
        if (!first) out += ' ';
        first = false;
        out += FormatValue(e);
      }
      return out + "]";
    }
    case Value::Kind::kObject: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        out += FormatValue(e);
      }
      return out + "]";
    }
  }
  return "";
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t* out) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *out = c;
    return 1;
  }
  size_t n;
  char32_t r, min;
  if ((c & 0xE0) == 0xC0) {
    n = 2; r = c & 0x1F; min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3; r = c & 0x0F; min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4; r = c & 0x07; min = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop reads s[i + k]. A sequence cut off by the end of the text counts as
  // invalid.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 86 92 goes from 0x2 to 0x86 to 0x2192.
    r = (r << 6) | (cc & 0x3F);
  }
  // The minimum refuses overlong forms: C0 AF would decode to 0x2F, which is below 0x80 and
  // belongs in one byte.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *out = r;
  return n;
}

bool IsPrintable(char32_t r) {
  // A false result makes AppendEscaped write a numeric escape instead of the character itself.
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  // Matches the last two code points of each plane, such as U+FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

void AppendEscaped(std::string* out, char32_t r, char quote) {
  switch (r) {
    case '\a': *out += "\\a"; return;
    case '\b': *out += "\\b"; return;
    case '\f': *out += "\\f"; return;
    case '\n': *out += "\\n"; return;
    case '\r': *out += "\\r"; return;
    case '\t': *out += "\\t"; return;
    case '\v': *out += "\\v"; return;
    case '\\': *out += "\\\\"; return;
  }
  // Only the quote in use is escaped, so a single quote stays bare inside double quotes and the
  // other way round.
  if (r == static_cast<char32_t>(quote)) {
    *out += '\\';
    *out += quote;
    return;
  }
  if (IsPrintable(r)) {
    // Encodes r as UTF-8 again: U+00E9 becomes C3 A9. Four bytes are enough because both callers
    // keep r at or below 0x10FFFF.
    char buf[4];
    size_t n;
    if (r < 0x80) { buf[0] = static_cast<char>(r); n = 1; }
    else if (r < 0x800) { buf[0] = static_cast<char>(0xC0 | (r >> 6)); buf[1] = static_cast<char>(0x80 | (r & 0x3F)); n = 2; }
    else if (r < 0x10000) { buf[0] = static_cast<char>(0xE0 | (r >> 12)); buf[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F)); buf[2] = static_cast<char>(0x80 | (r & 0x3F)); n = 3; }
    else { buf[0] = static_cast<char>(0xF0 | (r >> 18)); buf[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F)); buf[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F)); buf[3] = static_cast<char>(0x80 | (r & 0x3F)); n = 4; }
    out->append(buf, n);
    return;
  }
  if (r < 0x80) {
    *out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
  } else if (r < 0x10000) {
    *out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
  } else {
    *out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeUtf8(s, i, &r);
    // Escapes one bad byte and resumes at the next, so a valid character right after it is still
    // decoded.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i++;
      continue;
    }
    AppendEscaped(&out, r, '"');
    i += n;
  }
  out += '"';
  return out;
}

std::string QuoteRune(char32_t r) {
  std::string out = "'";
  // These values have no valid UTF-8 form, so U+FFFD is shown in their place.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  AppendEscaped(&out, r, '\'');
  out += '\'';
  return out;
}

Value FromJson(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return Value();
    case nlohmann::json::value_t::boolean: return Value(j.get<bool>());
    // Integers share the double case, so those beyond 2^53 are rounded: 9007199254740993 becomes
    // 9007199254740992.
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return Value(j.get<double>());
    case nlohmann::json::value_t::string: return Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      List l;
      l.reserve(j.size());
      for (const auto& e : j) l.push_back(FromJson(e));
      return Value(std::move(l));
    }
    case nlohmann::json::value_t::object: {
      Object o;
      for (auto it = j.begin(); it != j.end(); ++it) o.emplace(it.key(), FromJson(it.value()));
      return Value(std::move(o));
    }
    // Binary and discarded nodes end up here and become absent.
    default: return Value();
  }
}

nlohmann::json ToJson(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kAbsent: return nullptr;
    case Value::Kind::kBool: return v.as_bool();
    case Value::Kind::kInt: return v.as_int();
    // Written like a plain integer, so the int64 kind cannot be told apart in the tree.
    case Value::Kind::kInt64: return v.as_int64().v;
    case Value::Kind::kNumber: return v.as_number();
    case Value::Kind::kString: return v.as_string();
    case Value::Kind::kList: {
      // A default json is null, so the explicit array makes an empty list come out as [].
      nlohmann::json a = nlohmann::json::array();
      for (const Value& e : v.as_list()) a.push_back(ToJson(e));
      return a;
    }
    case Value::Kind::kObject: {
      nlohmann::json o = nlohmann::json::object();
      for (const auto& [k, e] : v.as_object()) o[k] = ToJson(e);
      return o;
    }
  }
  return nullptr;
}

Result<Value> ParseJson(std::string_view text) {
  // With exceptions off, bad syntax yields a discarded value. It must be caught here, as FromJson
  // would turn it into an absent value.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail("invalid JSON");
  return FromJson(j);
}

namespace {

void AppendJsonString(std::string* out, std::string_view s) {
  *out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': *out += "\\\""; break;
        case '\\': *out += "\\\\"; break;
        case '\n': *out += "\\n"; break;
        case '\r': *out += "\\r"; break;
        case '\t': *out += "\\t"; break;
        case '<': *out += "\\u003c"; break;
        case '>': *out += "\\u003e"; break;
        case '&': *out += "\\u0026"; break;
        default:
          if (c < 0x20) *out += fmt::format("\\u{:04x}", c);
          else *out += static_cast<char>(c);
      }
      i++;
      continue;
    }
    char32_t r;
    size_t n = DecodeUtf8(s, i, &r);
    // Replaces byte by byte, so a cut sequence E2 86 gives two replacement characters.
    if (n == 0) {
      *out += "\\ufffd";
      i++;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      *out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out->append(s.substr(i, n));
    }
    i += n;
  }
  *out += '"';
}

// Numbers as a web encoder writes float64: plain decimal between 1e-6 and
// 1e21, otherwise exponent form with a two-digit minimum exponent dropped.
std::string JsonNumber(double d) {
  if (!std::isfinite(d)) return "null";
  double a = std::fabs(d);
  // Zero is excluded because it would otherwise count as below 1e-6 and reach ShortestDigits.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string digits;
    int exp;
    ShortestDigits(d, &digits, &exp);
    std::string out = d < 0 ? "-" : "";
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exp < 0 ? "e-" : "e+";
    // No padding, unlike FormatFloat: 1e-7 is written 1e-7 here and 1e-07 there.
    out += std::to_string(std::abs(exp));
    return out;
  }
  return FormatFloatPlain(d);
}

void AppendJson(std::string* out, const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: *out += "null"; break;
    case nlohmann::json::value_t::boolean: *out += j.get<bool>() ? "true" : "false"; break;
    // Integer nodes skip the double path, so 9007199254740993 keeps all its digits.
    case nlohmann::json::value_t::number_integer: *out += std::to_string(j.get<int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: *out += std::to_string(j.get<uint64_t>()); break;
    case nlohmann::json::value_t::number_float: *out += JsonNumber(j.get<double>()); break;
    case nlohmann::json::value_t::string: AppendJsonString(out, j.get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::array: {
      *out += '[';
      bool first = true;
      for (const auto& e : j) {
        if (!first) *out += ',';
        first = false;
        AppendJson(out, e);
      }
      *out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      // nlohmann's default object type is a sorted std::map.
      *out += '{';
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) *out += ',';
        first = false;
        AppendJsonString(out, it.key());
        *out += ':';
        AppendJson(out, it.value());
      }
      *out += '}';
      break;
    }
    default: *out += "null";
  }
}

}  // namespace

std::string MarshalJson(const nlohmann::json& j) {
  std::string out;
  AppendJson(&out, j);
  return out;
}

// Both overloads end in the same writer. A number holding 3.0 and an integer 3 both come out as 3.
std::string MarshalJson(const Value& v) { return MarshalJson(ToJson(v)); }

}  // namespace corvin
