/*
 * Turns a JSON Schema document into a flat list of nodes linked by index, then walks JSON values
 * against that list. Compile visits the document from its root, follows references within it, and
 * refuses what it cannot honour, including reference loops that would never finish. Validate
 * starts at node 0, descends schema and value together, and stops at the first violation, which it
 * reports with the JSON Pointer of the offending place. The compiled nodes own copies of what they
 * need, so the schema document may be destroyed once Compile returns. Both entry points turn
 * standard exceptions into error results.
 */
#include "jsonschema/validator.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "base/value.h"

namespace corvin::jsonschema {
namespace internal {

using json = nlohmann::json;

// One compiled (sub)schema. Children are indices into Program::nodes, which
// lets "$ref" cycles through properties or items exist without ownership loops.
struct Node {
  std::string where;  // "#/properties/steps", for compile-time messages

  // Set for the schemas true and false, which accept or reject any value. Check answers from these
  // two fields alone and skips the rest of the node.
  bool is_bool = false;
  bool bool_value = true;

  // As for the other single child indices below, -1 means the keyword is absent. Zero cannot serve
  // for that, because it is the root node and "$ref": "#" points there.
  int ref = -1;

  std::vector<std::string> types;  // as written, for messages
  // Kept apart from types because "type": [] is accepted at compile time: the list is then empty,
  // yet the keyword is present and no value can satisfy it.
  bool has_types = false;
  // The optional tells an absent "const" from "const": null, where the JSON null is itself the
  // required value.
  std::optional<json> const_value;
  std::optional<json> enum_values;  // an array

  // Held as JSON numbers and not as doubles, so that CompareNumbers can compare large integer
  // limits exactly.
  std::optional<json> minimum, maximum, exclusive_minimum, exclusive_maximum, multiple_of;

  std::optional<uint64_t> min_length, max_length;
  std::string pattern_source;
  std::unique_ptr<const re2::RE2> pattern;

  std::vector<std::string> required;
  // Fixed names are looked up here, while pattern_properties must be tried one by one against each
  // key.
  std::map<std::string, int, std::less<>> properties;
  struct PatternProperty {
    std::string source;
    std::unique_ptr<const re2::RE2> re;
    int schema;
  };
  std::vector<PatternProperty> pattern_properties;
  int additional_properties = -1;

  std::optional<uint64_t> min_items, max_items;
  bool unique_items = false;
  // Entry i applies to array element i; items applies from element prefix_items.size() onwards.
  std::vector<int> prefix_items;
  int items = -1;

  std::vector<int> all_of, any_of, one_of;
  int not_schema = -1;
};

struct Program {
  // A deque, because CompileAt holds a reference to one node while its children are appended. A
  // vector could reallocate and leave that reference dangling.
  std::deque<Node> nodes;  // nodes[0] is the document root
};

}  // namespace internal

namespace {

using json = nlohmann::json;
using internal::Node;
using internal::Program;

// Escapes one object key for use in a JSON Pointer, so "a/b~c" becomes "a~1b~0c". Each input
// character is handled once; replacing "/" first and "~" afterwards over the whole string would
// escape the new tildes again.
std::string EscapeToken(std::string_view token) {
  std::string out;
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// The replace handler writes a substitute for invalid UTF-8. With the default handler dump would
// throw, and building an error message would itself fail.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Decides by value, not by how the number was written: 2.0 and 1e3 count as integers, 2.5 does
// not.
bool IsIntegral(const json& j) {
  if (j.is_number_integer()) return true;  // also true for unsigned
  if (j.is_number_float()) {
    double d = j.get<double>();
    return std::isfinite(d) && std::trunc(d) == d;
  }
  return false;
}

// -1, 0 or 1. Integers compare exactly; a float against anything goes through
// long double, which holds every int64, uint64 and double exactly on the
// platforms we build for.
int CompareNumbers(const json& a, const json& b) {
  if (a.is_number_float() || b.is_number_float()) {
    auto wide = [](const json& j) -> long double {
      // The unsigned test must come first, since is_number_integer is also true for unsigned
      // values. Reading 18446744073709551615 as int64 would give -1.
      if (j.is_number_unsigned()) return static_cast<long double>(j.get<uint64_t>());
      if (j.is_number_integer()) return static_cast<long double>(j.get<int64_t>());
      return static_cast<long double>(j.get<double>());
    };
    long double x = wide(a), y = wide(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  // Stored integers can be signed or unsigned whatever their value, so signs are settled before
  // any cast. Otherwise -1 cast to uint64 would compare greater than every int64.
  bool a_neg = !a.is_number_unsigned() && a.get<int64_t>() < 0;
  bool b_neg = !b.is_number_unsigned() && b.get<int64_t>() < 0;
  if (a_neg != b_neg) return a_neg ? -1 : 1;
  if (a_neg) {
    int64_t x = a.get<int64_t>(), y = b.get<int64_t>();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  // Both values are now known to be non-negative, so the cast from int64 to uint64 keeps them
  // unchanged.
  uint64_t x = a.is_number_unsigned() ? a.get<uint64_t>() : static_cast<uint64_t>(a.get<int64_t>());
  uint64_t y = b.is_number_unsigned() ? b.get<uint64_t>() : static_cast<uint64_t>(b.get<int64_t>());
  return x < y ? -1 : (x > y ? 1 : 0);
}

// JSON equality: numbers by value (1 == 1.0), objects regardless of key order.
bool JsonEqual(const json& a, const json& b) {
  // Numbers go first because 1 and 1.0 have different storage types and would fail the type test
  // below. CompareNumbers also keeps 9007199254740993 apart from 9007199254740992.0, which the
  // library's own equality would merge by converting to double.
  if (a.is_number() && b.is_number()) return CompareNumbers(a, b) == 0;
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
      if (!JsonEqual(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // With equal sizes, finding each key of a in b proves the key sets are the same, so b needs no
    // second pass.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !JsonEqual(it.value(), *other)) return false;
    }
    return true;
  }
  // Only null, booleans and strings are left for JSON values, and the library compares those
  // exactly. Containers are compared above so that nested numbers also go through CompareNumbers.
  return a == b;
}

// Integers use an exact remainder. If either side is a float, the quotient is tested for closeness
// to a whole number.
bool IsMultipleOf(const json& value, const json& divisor) {
  if (value.is_number_integer() && divisor.is_number_integer()) {
    // The divisor is positive (checked at compile time).
    uint64_t d = divisor.is_number_unsigned() ? divisor.get<uint64_t>()
                                               : static_cast<uint64_t>(divisor.get<int64_t>());
    uint64_t magnitude;
    if (value.is_number_unsigned()) {
      magnitude = value.get<uint64_t>();
    } else {
      int64_t v = value.get<int64_t>();
      // The sign does not affect divisibility, so only the magnitude is used. Subtracting from
      // zero in unsigned arithmetic also works for the smallest int64, whose negation does not fit
      // in int64. For -6 and divisor 4 the magnitude is 6, the remainder 2, and the answer false.
      magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    }
    return magnitude % d == 0;
  }
  double q = value.get<double>() / divisor.get<double>();
  // A huge value over a tiny divisor can overflow to infinity, as 1e308 / 0.001 does; that counts
  // as not a multiple.
  if (!std::isfinite(q)) return false;
  // Binary fractions make 0.0075 / 0.0001 come out as 75.00000000000001;
  // accept a quotient within rounding noise of a whole number.
  double tolerance = std::max(1e-9, std::fabs(q) * 4 * DBL_EPSILON);
  // The fixed 1e-9 governs quotients up to roughly a million. Beyond that the relative term is
  // larger, because neighbouring doubles lie further apart. For 5.5 / 2 the quotient 2.75 is 0.25
  // from the nearest whole number and is refused.
  return std::fabs(q - std::nearbyint(q)) <= tolerance;
}

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. "é" is the
// bytes C3 A9 and counts once, so "héllo" has length 5 although it takes 6 bytes.
uint64_t CodePoints(std::string_view s) {
  uint64_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) n++;
  }
  return n;
}

std::string FormatNumber(const json& j) {
  // Tested before the signed case, which also matches unsigned values and would print those above
  // the int64 range as negative.
  if (j.is_number_unsigned()) return std::to_string(j.get<uint64_t>());
  if (j.is_number_integer()) return std::to_string(j.get<int64_t>());
  return FormatFloat(j.get<double>());
}

// A value as it appears in a message; long values are cut short.
std::string Describe(const json& j) {
  constexpr size_t kMax = 64;
  if (j.is_number()) return FormatNumber(j);
  if (j.is_string()) {
    const std::string& s = j.get_ref<const std::string&>();
    if (s.size() <= kMax) return Quote(s);
    // The cut starts at byte 64, which exists because the string is longer than that, and moves
    // back while it points at a continuation byte. If a two-byte character fills bytes 63 and 64,
    // the cut lands on 63 and the whole character is dropped, not half of it.
    size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut--;
    return Quote(std::string_view(s).substr(0, cut)) + "...";
  }
  std::string text = Dump(j);
  if (text.size() > kMax) text = text.substr(0, kMax) + "...";
  return text;
}

// Names a value's type for messages, going by storage. A float is called "number" even when it is
// whole, so 2.0 satisfies "integer" in HasType but reads "got number" where a string was wanted.
std::string_view InstanceType(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer";
    default: return "number";
  }
}

// Types overlap here: 3 matches both "number" and "integer". An unknown name matches nothing,
// which CompileAt prevents by checking names with IsKnownType.
bool HasType(const json& j, std::string_view type) {
  if (type == "null") return j.is_null();
  if (type == "boolean") return j.is_boolean();
  if (type == "object") return j.is_object();
  if (type == "array") return j.is_array();
  if (type == "string") return j.is_string();
  if (type == "number") return j.is_number();
  if (type == "integer") return IsIntegral(j);
  return false;
}

// Must list the same names as HasType. A name added only here would compile and then reject every
// value.
bool IsKnownType(std::string_view t) {
  return t == "null" || t == "boolean" || t == "object" || t == "array" || t == "string" ||
         t == "number" || t == "integer";
}

// Draft 2020-12 assertions and applicators this validator does not implement.
// "format" is not among them: by default it is an annotation only.
bool IsUnsupportedKeyword(std::string_view key) {
  // Compared only with the keys of a schema object itself. A property that happens to be called
  // "if" sits under "properties" and is not mistaken for the keyword.
  static constexpr std::string_view kUnsupported[] = {
      "contains",          "minContains",      "maxContains",      "minProperties",
      "maxProperties",     "dependentRequired", "dependentSchemas", "propertyNames",
      "if",                "then",             "else",             "unevaluatedItems",
      "unevaluatedProperties", "$dynamicRef",  "$recursiveRef",
  };
  return std::find(std::begin(kUnsupported), std::end(kUnsupported), key) != std::end(kUnsupported);
}

// ECMA-262 escapes RE2 spells differently: \uXXXX (with surrogate pairs) and
// \u{X...} become \x{...}. Everything else passes through for RE2 to accept or
// reject.
Result<std::string> TranslateRegex(std::string_view src) {
  // Reads exactly four hex digits at the given offset, or gives nothing if the text is too short
  // or holds another character.
  auto hex4 = [&](size_t at) -> std::optional<uint32_t> {
    if (at + 4 > src.size()) return std::nullopt;
    uint32_t v = 0;
    for (size_t k = at; k < at + 4; k++) {
      char c = src[k];
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
  };
  std::string out;
  for (size_t i = 0; i < src.size(); i++) {
    // A lone backslash at the very end is copied as it is, leaving RE2 to reject the pattern.
    if (src[i] != '\\' || i + 1 >= src.size()) {
      out += src[i];
      continue;
    }
    char next = src[i + 1];
    if (next != 'u') {
      out += src[i];
      out += next;
      i++;
      continue;
    }
    if (i + 2 < src.size() && src[i + 2] == '{') {
      size_t close = src.find('}', i + 3);
      if (close == std::string_view::npos) return Fail("unterminated \\u{...} escape");
      out += fmt::format("\\x{{{}}}", src.substr(i + 3, close - i - 3));
      i = close;
      continue;
    }
    auto unit = hex4(i + 2);
    if (!unit) return Fail("invalid \\u escape");
    uint32_t cp = *unit;
    // Moves to the last of the four hex digits; the loop's own increment then steps past the
    // escape.
    i += 5;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::optional<uint32_t> low;
      if (i + 2 < src.size() && src[i + 1] == '\\' && src[i + 2] == 'u') low = hex4(i + 3);
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return Fail("unpaired surrogate in \\u escape");
      // Each surrogate carries ten bits. For D83D and DE00 this is 0x10000 + (0x3D << 10) + 0x200
      // = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
      i += 6;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return Fail("unpaired surrogate in \\u escape");
    }
    out += fmt::format("\\x{{{:x}}}", cp);
  }
  return out;
}

// Failures from the translation and from RE2 take the same form, naming the pattern as the schema
// wrote it. Constructs RE2 lacks, such as lookahead and backreferences, are therefore refused when
// the schema is compiled and not during validation.
Result<std::unique_ptr<const re2::RE2>> CompileRegex(const std::string& source) {
  auto translated = TranslateRegex(source);
  if (!translated) {
    return Failf("pattern {} is not supported: {}", Quote(source), translated.error().message());
  }
  re2::RE2::Options options;
  // The error text is returned to the caller, so RE2 need not write it to the log as well.
  options.set_log_errors(false);
  auto re = std::make_unique<const re2::RE2>(*translated, options);
  if (!re->ok()) return Failf("pattern {} is not supported: {}", Quote(source), re->error());
  return re;
}

// Accepts whole floats, so a count written as 3.0 means 3. Negative, fractional and non-numeric
// values give nothing.
std::optional<uint64_t> NonNegativeInteger(const json& j) {
  if (j.is_number_unsigned()) return j.get<uint64_t>();
  if (j.is_number_integer()) {
    int64_t v = j.get<int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<uint64_t>(v);
  }
  if (j.is_number_float()) {
    double d = j.get<double>();
    // The upper bound is 2 to the power 64, the first double too large for uint64; converting it
    // or anything above would be undefined behaviour.
    if (!IsIntegral(j) || d < 0 || d >= 18446744073709551616.0) return std::nullopt;
    return static_cast<uint64_t>(d);
  }
  return std::nullopt;
}

// Decodes a URI fragment, where "%7E" gives 7 * 16 + 14 = 126, the character "~". A percent sign
// without two hex digits after it is an error and is not passed through.
Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    auto digit = [](char c) {
      return (c >= '0' && c <= '9')   ? c - '0'
             : (c >= 'a' && c <= 'f') ? c - 'a' + 10
             : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                      : -1;
    };
    if (i + 2 >= s.size()) return Fail("bad percent escape");
    int hi = digit(s[i + 1]), lo = digit(s[i + 2]);
    if (hi < 0 || lo < 0) return Fail("bad percent escape");
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Builds one Program from one document. The document is held by reference and must outlive the
// Compiler, and Run moves the finished program out, so an instance serves for a single run.
class Compiler {
 public:
  Compiler(const json& document, std::string_view resource_name)
      : document_(document), resource_name_(resource_name) {
    if (document.is_object()) {
      auto id = document.find("$id");
      if (id != document.end() && id->is_string()) {
        root_id_ = id->get<std::string>();
        // An identifier ending in an empty fragment names the same document as one without it.
        // ResolveRef compares only the part before "#", so the stored form must not contain one.
        if (!root_id_.empty() && root_id_.back() == '#') root_id_.pop_back();
      }
    }
  }

  Result<std::shared_ptr<const Program>> Run() {
    // The root is compiled before anything else, which gives it index 0, where Validate starts.
    auto root = CompileAt(document_, "");
    if (!root) return Fail(root.error());
    // Must wait until compilation is finished, because a reference may lead to any node and the
    // links are complete only then.
    if (auto cycle = FindInPlaceCycle(); !cycle.empty()) {
      return Failf("at {}: schema refers back to itself without descending into the instance",
                   Quote(cycle));
    }
    return std::shared_ptr<const Program>(std::make_shared<Program>(std::move(program_)));
  }

 private:
  // `pointer` is the escaped JSON Pointer of `schema` within the document.
  Result<int> CompileAt(const json& schema, const std::string& pointer) {
    // Each location is compiled once, and later references share its node. A reference to an
    // enclosing schema gets the index of a node still being filled in, which is enough to link to
    // it.
    if (auto it = memo_.find(pointer); it != memo_.end()) return it->second;
    std::string where = "#" + pointer;
    if (!schema.is_object() && !schema.is_boolean()) {
      return Failf("at {}: a schema must be an object or a boolean, not {}", Quote(where),
                   InstanceType(schema));
    }
    int index = static_cast<int>(program_.nodes.size());
    // Recorded before any child is compiled. Were it recorded afterwards, a schema whose property
    // refers back to "#" would recurse without end.
    memo_.emplace(pointer, index);
    program_.nodes.emplace_back();
    program_.nodes[index].where = where;
    if (schema.is_boolean()) {
      program_.nodes[index].is_bool = true;
      program_.nodes[index].bool_value = schema.get<bool>();
      return index;
    }
    // Children are appended while this node is filled in; a deque keeps the
    // reference valid across those appends.
    Node& node = program_.nodes[index];
    auto bad = [&](std::string_view keyword, std::string_view what) {
      return Failf("at {}: {} must be {}", Quote(where), Quote(keyword), what);
    };
    // The suffix must already be escaped and spelled as ResolveRef would rebuild it, or the same
    // schema would be compiled twice under two pointers.
    auto child = [&](const json& sub, std::string_view suffix) {
      return CompileAt(sub, pointer + std::string(suffix));
    };
    auto schema_list = [&](std::string_view keyword, const json& list,
                           std::vector<int>* out) -> Status {
      if (!list.is_array() || list.empty()) return bad(keyword, "a non-empty array of schemas");
      for (size_t i = 0; i < list.size(); i++) {
        auto c = child(list[i], fmt::format("/{}/{}", keyword, i));
        if (!c) return Fail(c.error());
        out->push_back(*c);
      }
      return {};
    };
    auto count = [&](std::string_view keyword, const json& v,
                     std::optional<uint64_t>* out) -> Status {
      *out = NonNegativeInteger(v);
      if (!*out) return bad(keyword, "a non-negative integer");
      return {};
    };
    auto number = [&](std::string_view keyword, const json& v, std::optional<json>* out) -> Status {
      if (!v.is_number()) return bad(keyword, "a number");
      *out = v;
      return {};
    };

    // The library's default object keeps its keys sorted, so the first error reported depends on
    // key names and not on the order in the source text.
    for (auto it = schema.begin(); it != schema.end(); ++it) {
      const std::string& key = it.key();
      const json& v = it.value();
      // Branches that use the helper lambdas leave their result here for the check at the end of
      // the loop; the others return their errors directly.
      Status st;
      if (key == "$ref") {
        if (!v.is_string()) return bad(key, "a string");
        // May compile the target on the spot, when it lies further on in the document. Keywords
        // beside "$ref" are still compiled and apply as well.
        auto target = ResolveRef(v.get<std::string>(), where);
        if (!target) return Fail(target.error());
        node.ref = *target;
      } else if (key == "$defs") {
        if (!v.is_object()) return bad(key, "an object of schemas");
        // The indices are not stored, since references find these nodes through memo_. Compiling
        // them all means a mistake in an unused definition is still reported.
        for (auto d = v.begin(); d != v.end(); ++d) {
          auto c = child(d.value(), "/$defs/" + EscapeToken(d.key()));
          if (!c) return Fail(c.error());
        }
      } else if (key == "$schema" || key == "$id" || key == "$comment") {
        if (!v.is_string()) return bad(key, "a string");
      } else if (key == "type") {
        node.has_types = true;
        if (v.is_string()) {
          node.types.push_back(v.get<std::string>());
        } else if (v.is_array()) {
          for (const json& t : v) {
            if (!t.is_string()) return bad(key, "a type name or an array of type names");
            node.types.push_back(t.get<std::string>());
          }
        } else {
          return bad(key, "a type name or an array of type names");
        }
        for (size_t i = 0; i < node.types.size(); i++) {
          if (!IsKnownType(node.types[i])) {
            return Failf("at {}: unknown type {}", Quote(where), Quote(node.types[i]));
          }
          // Compares with the earlier entries only, so ["string", "null", "string"] fails when the
          // third entry meets the first.
          for (size_t k = 0; k < i; k++) {
            if (node.types[k] == node.types[i]) {
              return Failf("at {}: type {} listed twice", Quote(where), Quote(node.types[i]));
            }
          }
        }
      } else if (key == "enum") {
        if (!v.is_array()) return bad(key, "an array");
        // An empty list is accepted here and leaves a schema that no value can satisfy.
        node.enum_values = v;
      } else if (key == "const") {
        node.const_value = v;
      } else if (key == "properties" || key == "patternProperties") {
        if (!v.is_object()) return bad(key, "an object of schemas");
        for (auto p = v.begin(); p != v.end(); ++p) {
          auto c = child(p.value(), "/" + key + "/" + EscapeToken(p.key()));
          if (!c) return Fail(c.error());
          // Only the keys of "patternProperties" are regular expressions; those of "properties"
          // are plain names and must not reach CompileRegex.
          if (key == "properties") {
            node.properties.emplace(p.key(), *c);
            continue;
          }
          auto re = CompileRegex(p.key());
          if (!re) return Fail(re.error().Wrap(fmt::format("at {}", Quote(where))));
          node.pattern_properties.push_back({p.key(), std::move(*re), *c});
        }
      } else if (key == "additionalProperties" || key == "items" || key == "not") {
        if (key == "items" && v.is_array()) {
          return bad(key, "a single schema (\"prefixItems\" lists schemas by position)");
        }
        auto c = child(v, "/" + key);
        if (!c) return Fail(c.error());
        (key == "additionalProperties" ? node.additional_properties
         : key == "items"              ? node.items
                                       : node.not_schema) = *c;
      } else if (key == "required") {
        if (!v.is_array()) return bad(key, "an array of strings");
        for (const json& r : v) {
          if (!r.is_string()) return bad(key, "an array of strings");
          node.required.push_back(r.get<std::string>());
        }
      } else if (key == "prefixItems") {
        st = schema_list(key, v, &node.prefix_items);
      } else if (key == "allOf") {
        st = schema_list(key, v, &node.all_of);
      } else if (key == "anyOf") {
        st = schema_list(key, v, &node.any_of);
      } else if (key == "oneOf") {
        st = schema_list(key, v, &node.one_of);
      } else if (key == "minItems") {
        st = count(key, v, &node.min_items);
      } else if (key == "maxItems") {
        st = count(key, v, &node.max_items);
      } else if (key == "minLength") {
        st = count(key, v, &node.min_length);
      } else if (key == "maxLength") {
        st = count(key, v, &node.max_length);
      } else if (key == "uniqueItems") {
        if (!v.is_boolean()) return bad(key, "a boolean");
        node.unique_items = v.get<bool>();
      } else if (key == "pattern") {
        if (!v.is_string()) return bad(key, "a string");
        node.pattern_source = v.get<std::string>();
        auto re = CompileRegex(node.pattern_source);
        if (!re) return Fail(re.error().Wrap(fmt::format("at {}", Quote(where))));
        node.pattern = std::move(*re);
      } else if (key == "minimum") {
        st = number(key, v, &node.minimum);
      } else if (key == "maximum") {
        st = number(key, v, &node.maximum);
      } else if (key == "exclusiveMinimum") {
        st = number(key, v, &node.exclusive_minimum);
      } else if (key == "exclusiveMaximum") {
        st = number(key, v, &node.exclusive_maximum);
      } else if (key == "multipleOf") {
        st = number(key, v, &node.multiple_of);
        // Tests st first, because reading a non-number as a double would throw. IsMultipleOf
        // divides by this value and relies on it being positive.
        if (st && v.get<double>() <= 0) return bad(key, "greater than 0");
      } else if (IsUnsupportedKeyword(key)) {
        // Ignoring these would silently accept what the schema means to reject.
        return Failf("at {}: keyword {} is not supported", Quote(where), Quote(key));
      }
      // Anything else (title, description, default, format, unknown words)
      // is an annotation or not ours to judge.
      if (!st) return Fail(st.error());
    }
    return index;
  }

  // Finds the location a reference names and returns its node index, compiling it if needed. The
  // pointer is rebuilt from decoded tokens, so different spellings of one location, such as
  // "%24defs" and "$defs", share one entry in memo_.
  Result<int> ResolveRef(const std::string& ref, const std::string& where) {
    auto fail = [&](std::string_view why) {
      return Failf("at {}: $ref {}: {}", Quote(where), Quote(ref), why);
    };
    size_t hash = ref.find('#');
    std::string_view base = std::string_view(ref).substr(0, hash);
    // An empty base means this document. Otherwise it must equal the name given to Compile or the
    // root "$id"; nothing is ever loaded from elsewhere.
    if (!base.empty() && base != resource_name_ && (root_id_.empty() || base != root_id_)) {
      return fail("only references within the same document are supported");
    }
    std::string_view fragment =
        hash == std::string::npos ? std::string_view() : std::string_view(ref).substr(hash + 1);
    auto decoded = PercentDecode(fragment);
    if (!decoded) return fail(decoded.error().message());
    const std::string& text = *decoded;
    // An empty fragment skips the loop below and selects the whole document.
    if (!text.empty() && text[0] != '/') return fail("anchors are not supported");

    const json* at = &document_;
    std::string pointer;
    size_t pos = 0;
    // At the top of each round pos is at a slash. For "/$defs/a" the tokens are "$defs" and "a"; a
    // trailing slash yields one last empty token, which names the empty key.
    while (pos < text.size()) {
      size_t end = text.find('/', pos + 1);
      std::string_view raw = std::string_view(text).substr(pos + 1, end == std::string::npos
                                                                         ? std::string::npos
                                                                         : end - pos - 1);
      pos = end == std::string::npos ? text.size() : end;
      std::string token;
      for (size_t i = 0; i < raw.size(); i++) {
        if (raw[i] != '~') {
          token += raw[i];
        } else if (i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
          token += raw[i + 1] == '0' ? '~' : '/';
          i++;
        } else {
          return fail("bad ~ escape in JSON pointer");
        }
      }
      if (at->is_object()) {
        auto it = at->find(token);
        if (it == at->end()) return fail("no such location in the document");
        at = &*it;
      } else if (at->is_array()) {
        // Nine digits at most keep std::stoul within range, even where unsigned long has 32 bits.
        // Refusing leading zeros leaves one spelling per index, so "01" does not name element 1.
        bool digits = !token.empty() && token.size() <= 9 &&
                      std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                      (token == "0" || token[0] != '0');
        if (!digits || std::stoul(token) >= at->size()) {
          return fail("no such location in the document");
        }
        at = &(*at)[std::stoul(token)];
      } else {
        return fail("no such location in the document");
      }
      pointer += "/" + EscapeToken(token);
    }
    if (!at->is_object() && !at->is_boolean()) return fail("target is not a schema");
    return CompileAt(*at, pointer);
  }

  // A node that reaches itself through $ref/allOf/anyOf/oneOf/not alone would
  // make validation recurse forever; returns its location, or "".
  std::string FindInPlaceCycle() const {
    const auto& nodes = program_.nodes;
    std::vector<int> state(nodes.size(), 0);  // 0 new, 1 on stack, 2 done
    std::string found;
    // Lists the children that are checked against the same value. Those under properties, items
    // and the like are left out: they move one level down, and a finite value ends that recursion.
    auto edges = [&](int i) {
      const Node& n = nodes[i];
      std::vector<int> out(n.all_of.begin(), n.all_of.end());
      out.insert(out.end(), n.any_of.begin(), n.any_of.end());
      out.insert(out.end(), n.one_of.begin(), n.one_of.end());
      if (n.ref >= 0) out.push_back(n.ref);
      if (n.not_schema >= 0) out.push_back(n.not_schema);
      return out;
    };
    // Iterative DFS: schema chains can be long.
    for (size_t start = 0; start < nodes.size() && found.empty(); start++) {
      if (state[start] != 0) continue;
      std::vector<std::pair<int, std::vector<int>>> stack;
      stack.emplace_back(static_cast<int>(start), edges(static_cast<int>(start)));
      state[start] = 1;
      while (!stack.empty() && found.empty()) {
        auto& [node, pending] = stack.back();
        if (pending.empty()) {
          state[node] = 2;
          stack.pop_back();
          continue;
        }
        // Copied out before the emplace_back below, which may reallocate the stack and invalidate
        // node and pending.
        int next = pending.back();
        pending.pop_back();
        // A node still on the stack has been reached from itself. With {"$ref": "#"} node 0 leads
        // straight back to node 0, and "#" is reported. A node in state 2 was fully explored and
        // is merely shared.
        if (state[next] == 1) {
          found = nodes[next].where;
        } else if (state[next] == 0) {
          state[next] = 1;
          stack.emplace_back(next, edges(next));
        }
      }
    }
    return found;
  }

  const json& document_;
  std::string resource_name_;
  std::string root_id_;
  std::map<std::string, int> memo_;  // escaped pointer -> node
  Program program_;
};

// The instance location, kept as a chain on the stack and rendered only when
// a violation is reported.
struct Path {
  // Null for a link directly below the root. Links live in the stack frames of CheckObject and
  // CheckArray, so a pointer to one must not be kept after the check returns.
  const Path* parent;
  // A view of the key inside the instance, so descending a level copies no string.
  std::string_view key;
  size_t index;
  bool is_index;
};

// Collects the links from the innermost outwards and writes them in reverse. Key "steps" followed
// by index 2 gives "/steps/2"; a null path gives the empty pointer, which is the whole instance.
std::string Render(const Path* path) {
  std::vector<const Path*> chain;
  for (const Path* p = path; p != nullptr; p = p->parent) chain.push_back(p);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    out += '/';
    out += (*it)->is_index ? std::to_string((*it)->index) : EscapeToken((*it)->key);
  }
  return out;
}

struct Violation {
  // Already rendered text, since the Path chain it came from is gone once the checks unwind.
  std::string pointer;
  std::string message;
};
using Outcome = std::optional<Violation>;

// Holds only a reference to the compiled nodes, so the Program must outlive it, and checks change
// no state.
class Checker {
 public:
  explicit Checker(const Program& program) : nodes_(program.nodes) {}

  // Tests a value against one node and returns nothing when it is valid. The node's own assertions
  // run before "$ref" and the combining keywords, so a plain mistake is reported directly and not
  // through them.
  Outcome Check(int index, const json& v, const Path* path) const {
    const Node& n = nodes_[index];
    auto fail = [&](std::string message) { return Violation{Render(path), std::move(message)}; };
    if (n.is_bool) {
      if (!n.bool_value) return fail("no value is allowed here");
      return std::nullopt;
    }

    if (n.has_types &&
        std::none_of(n.types.begin(), n.types.end(), [&](const std::string& t) { return HasType(v, t); })) {
      std::string want = n.types.empty() ? "no type at all" : fmt::format("{}", fmt::join(n.types, " or "));
      return fail(fmt::format("expected {}, got {}", want, InstanceType(v)));
    }
    if (n.const_value && !JsonEqual(v, *n.const_value)) {
      return fail(fmt::format("{} is not the constant {}", Describe(v), Describe(*n.const_value)));
    }
    if (n.enum_values) {
      const json& list = *n.enum_values;
      if (std::none_of(list.begin(), list.end(), [&](const json& e) { return JsonEqual(v, e); })) {
        // Long lists are summarised by their length to keep the message readable.
        if (list.size() > 10) {
          return fail(fmt::format("{} is not one of the {} allowed values", Describe(v), list.size()));
        }
        std::vector<std::string> names;
        for (const json& e : list) names.push_back(Describe(e));
        return fail(fmt::format("{} is not one of [{}]", Describe(v), fmt::join(names, ", ")));
      }
    }

    // Keywords for one type do not constrain the others: {"minimum": 5} alone accepts the string
    // "abc". The string, object and array blocks below work the same way.
    if (v.is_number()) {
      if (n.minimum && CompareNumbers(v, *n.minimum) < 0) {
        return fail(fmt::format("{} is less than the minimum {}", FormatNumber(v), FormatNumber(*n.minimum)));
      }
      if (n.exclusive_minimum && CompareNumbers(v, *n.exclusive_minimum) <= 0) {
        return fail(fmt::format("{} is not greater than the exclusive minimum {}", FormatNumber(v),
                                FormatNumber(*n.exclusive_minimum)));
      }
      if (n.maximum && CompareNumbers(v, *n.maximum) > 0) {
        return fail(fmt::format("{} is greater than the maximum {}", FormatNumber(v), FormatNumber(*n.maximum)));
      }
      if (n.exclusive_maximum && CompareNumbers(v, *n.exclusive_maximum) >= 0) {
        return fail(fmt::format("{} is not less than the exclusive maximum {}", FormatNumber(v),
                                FormatNumber(*n.exclusive_maximum)));
      }
      if (n.multiple_of && !IsMultipleOf(v, *n.multiple_of)) {
        return fail(fmt::format("{} is not a multiple of {}", FormatNumber(v), FormatNumber(*n.multiple_of)));
      }
    }

    if (v.is_string()) {
      const std::string& s = v.get_ref<const std::string&>();
      // The count needs a pass over the whole string, so it is made only if a limit exists.
      if (n.min_length || n.max_length) {
        uint64_t len = CodePoints(s);
        if (n.min_length && len < *n.min_length) {
          return fail(fmt::format("{} has {} characters, want at least {}", Describe(v), len, *n.min_length));
        }
        if (n.max_length && len > *n.max_length) {
          return fail(fmt::format("{} has {} characters, want at most {}", Describe(v), len, *n.max_length));
        }
      }
      // A pattern may match anywhere in the string, as JSON Schema defines it: "b" accepts "abc"
      // unless the schema anchors it.
      if (n.pattern && !re2::RE2::PartialMatch(s, *n.pattern)) {
        return fail(fmt::format("{} does not match pattern {}", Describe(v), Quote(n.pattern_source)));
      }
    }

    if (v.is_object()) {
      if (auto o = CheckObject(n, v, path)) return o;
    }
    if (v.is_array()) {
      if (auto o = CheckArray(n, v, path)) return o;
    }

    // Same value and same path, since a reference does not descend. FindInPlaceCycle has already
    // ensured that such steps come to an end.
    if (n.ref >= 0) {
      if (auto o = Check(n.ref, v, path)) return o;
    }
    for (int s : n.all_of) {
      if (auto o = Check(s, v, path)) return o;
    }
    // Check returns nothing on success, so the negation reads as "matches". The violations from
    // the branches are dropped, and the message gives only their number.
    if (!n.any_of.empty() &&
        std::none_of(n.any_of.begin(), n.any_of.end(), [&](int s) { return !Check(s, v, path); })) {
      return fail(fmt::format("matches none of the {} schemas in anyOf", n.any_of.size()));
    }
    if (!n.one_of.empty()) {
      std::vector<size_t> matched;
      // Stops at the second match, which already decides the result and supplies the two positions
      // for the message.
      for (size_t i = 0; i < n.one_of.size() && matched.size() < 2; i++) {
        if (!Check(n.one_of[i], v, path)) matched.push_back(i);
      }
      if (matched.empty()) {
        return fail(fmt::format("matches none of the {} schemas in oneOf", n.one_of.size()));
      }
      if (matched.size() > 1) {
        return fail(fmt::format("matches both schema {} and schema {} in oneOf, want exactly one",
                                matched[0], matched[1]));
      }
    }
    if (n.not_schema >= 0 && !Check(n.not_schema, v, path)) {
      return fail("matches the schema in \"not\"");
    }
    return std::nullopt;
  }

 private:
  // Looks only at the node itself. A reference to a false schema is not recognised here and fails
  // later in Check, with that function's general message.
  bool IsFalse(int index) const { return nodes_[index].is_bool && !nodes_[index].bool_value; }

  bool MatchesAnyPattern(const Node& n, const std::string& key) const {
    return std::any_of(n.pattern_properties.begin(), n.pattern_properties.end(),
                       [&](const Node::PatternProperty& p) { return re2::RE2::PartialMatch(key, *p.re); });
  }

  Outcome CheckObject(const Node& n, const json& v, const Path* path) const {
    auto fail = [&](std::string message) { return Violation{Render(path), std::move(message)}; };
    for (const std::string& r : n.required) {
      if (!v.contains(r)) return fail(fmt::format("missing required property {}", Quote(r)));
    }
    // Stray keys first: they usually explain whatever else looks wrong.
    if (n.additional_properties >= 0 && IsFalse(n.additional_properties)) {
      for (auto it = v.begin(); it != v.end(); ++it) {
        // The same test of a key against names and patterns as in the main loop below, run here in
        // advance over all keys.
        if (!n.properties.contains(it.key()) && !MatchesAnyPattern(n, it.key())) {
          return fail(fmt::format("additional property {} not allowed", Quote(it.key())));
        }
      }
    }
    if (n.properties.empty() && n.pattern_properties.empty() && n.additional_properties < 0) {
      return std::nullopt;
    }
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      // Lives for one iteration and is passed down by address; the nested Check calls finish
      // before it goes away.
      Path child{path, key, 0, false};
      bool known = false;
      if (auto p = n.properties.find(key); p != n.properties.end()) {
        known = true;
        // Reported at the object and names the key. Going through Check would point at the child
        // and say only that no value is allowed.
        if (IsFalse(p->second)) return fail(fmt::format("property {} not allowed", Quote(key)));
        if (auto o = Check(p->second, it.value(), &child)) return o;
      }
      // No early exit: a key must satisfy its own schema and that of every pattern it matches.
      // With property "ab" and patterns "^a" and "b$", the value of "ab" is checked three times.
      for (const auto& pp : n.pattern_properties) {
        if (!re2::RE2::PartialMatch(key, *pp.re)) continue;
        known = true;
        if (IsFalse(pp.schema)) return fail(fmt::format("property {} not allowed", Quote(key)));
        if (auto o = Check(pp.schema, it.value(), &child)) return o;
      }
      // Applies only to keys that neither a name nor a pattern has claimed.
      if (!known && n.additional_properties >= 0) {
        if (auto o = Check(n.additional_properties, it.value(), &child)) return o;
      }
    }
    return std::nullopt;
  }

  Outcome CheckArray(const Node& n, const json& v, const Path* path) const {
    auto fail = [&](std::string message) { return Violation{Render(path), std::move(message)}; };
    if (n.min_items && v.size() < *n.min_items) {
      return fail(fmt::format("array has {} items, want at least {}", v.size(), *n.min_items));
    }
    if (n.max_items && v.size() > *n.max_items) {
      return fail(fmt::format("array has {} items, want at most {}", v.size(), *n.max_items));
    }
    if (n.unique_items) {
      // Compares pairs, so the work grows with the square of the length. For [1, 2, 1.0] the third
      // item equals the first by value, and items 0 and 2 are reported.
      for (size_t j = 1; j < v.size(); j++) {
        for (size_t i = 0; i < j; i++) {
          if (JsonEqual(v[i], v[j])) {
            return fail(fmt::format("items {} and {} are equal, want unique items", i, j));
          }
        }
      }
    }
    for (size_t i = 0; i < v.size(); i++) {
      int schema;
      if (i < n.prefix_items.size()) {
        schema = n.prefix_items[i];
      } else if (n.items >= 0) {
        schema = n.items;
      } else {
        // Past the prefix with no "items" schema, the remaining elements are unconstrained.
        break;
      }
      if (IsFalse(schema)) {
        // With one prefix schema and "items": false, a second element reads "additional item 1 not
        // allowed". Without a prefix no element is extra, so the word is left out.
        bool extra = i >= n.prefix_items.size() && !n.prefix_items.empty();
        return fail(fmt::format("{}item {} not allowed", extra ? "additional " : "", i));
      }
      Path child{path, {}, i, true};
      if (auto o = Check(schema, v[i], &child)) return o;
    }
    return std::nullopt;
  }

  const std::deque<Node>& nodes_;
};

}  // namespace

// The resource name is the one base, besides the root "$id", by which the document may refer to
// itself.
Result<Schema> Compile(const nlohmann::json& document, std::string_view resource_name) {
  try {
    auto program = Compiler(document, resource_name).Run();
    if (!program) return Fail(program.error());
    return Schema(std::move(*program));
  } catch (const std::exception& e) {
    return Failf("compile schema: {}", e.what());
  }
}

Status Validate(const Schema& schema, const nlohmann::json& instance) {
  // Without a program there is no node 0 to start from, so this is reported before anything is
  // dereferenced.
  if (!schema.program_) return Fail("schema was never compiled");
  try {
    // The null path stands for the root of the instance, so a violation there is reported with an
    // empty pointer.
    Outcome o = Checker(*schema.program_).Check(0, instance, nullptr);
    if (!o) return {};
    return Failf("at {}: {}", Quote(o->pointer), o->message);
  } catch (const std::exception& e) {
    return Failf("validate: {}", e.what());
  }
}

}  // namespace corvin::jsonschema
