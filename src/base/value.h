// The dynamic value of fixtures, arguments, results and saved values.
//
// Kinds: absent, boolean, integer (made by the program), number (every number
// read from JSON), string, list, object (sorted keys), and the single "int64"
// kind used for one dotl result. Values are plain data with value semantics.
#ifndef CORVIN_BASE_VALUE_H_
#define CORVIN_BASE_VALUE_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace corvin {

class Value;
using List = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

// The distinct 64-bit integer kind whose %T reads "int64".
struct Int64 {
  int64_t v = 0;
  bool operator==(const Int64&) const = default;
};

class Value {
 public:
  enum class Kind { kAbsent, kBool, kInt, kNumber, kString, kList, kObject, kInt64 };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(int64_t i) : v_(i) {}
  Value(uint32_t u) : v_(static_cast<int64_t>(u)) {}
  // Unsigned 64-bit quantities keep their bit pattern.
  Value(uint64_t u) : v_(static_cast<int64_t>(u)) {}
  Value(double d) : v_(d) {}
  Value(Int64 i) : v_(i) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_absent() const { return kind() == Kind::kAbsent; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_int() const { return kind() == Kind::kInt; }
  bool is_number() const { return kind() == Kind::kNumber; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_list() const { return kind() == Kind::kList; }
  bool is_object() const { return kind() == Kind::kObject; }
  bool is_int64() const { return kind() == Kind::kInt64; }

  bool as_bool() const { return std::get<bool>(v_); }
  int64_t as_int() const { return std::get<int64_t>(v_); }
  double as_number() const { return std::get<double>(v_); }
  Int64 as_int64() const { return std::get<Int64>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const List& as_list() const { return std::get<List>(v_); }
  List& as_list() { return std::get<List>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Object member lookup; nullptr when this is not an object or has no such key.
  const Value* Find(std::string_view key) const;

  bool operator==(const Value& o) const = default;

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, List, Object, Int64> v_;
};

// %T: "<nil>", "bool", "int", "float64", "string", "[]interface {}",
// "map[string]interface {}", "int64".
std::string_view KindName(const Value& v);

// %v: the default text form (see FormatFloat for numbers).
std::string FormatValue(const Value& v);

// Shortest text that reads back exactly; exponent form ("1e+06", "1e-05")
// when the decimal exponent is at least 6 or below -4.
std::string FormatFloat(double d);

// Plain decimal, never exponent form, fewest digits that read back exactly.
std::string FormatFloatPlain(double d);

// %q: double-quoted with backslash escapes.
std::string Quote(std::string_view s);
// %q of a single character: single-quoted.
std::string QuoteRune(char32_t r);

// JSON conversions. Every JSON number becomes a number (double); integers
// and int64 are written as JSON integers.
Value FromJson(const nlohmann::json& j);
nlohmann::json ToJson(const Value& v);
Result<Value> ParseJson(std::string_view text);

// Compact JSON with sorted keys, numbers in the shortest exact form and
// '<', '>', '&', U+2028, U+2029 escaped as \u003c \u003e \u0026 \u2028 \u2029,
// as a web-safe encoder writes them.
std::string MarshalJson(const Value& v);
std::string MarshalJson(const nlohmann::json& j);

}  // namespace corvin

#endif  // CORVIN_BASE_VALUE_H_
