// A JSON Schema (draft 2020-12) validator for the fixture schemas: compile a
// schema document once, then validate any number of documents against it and
// get the first violation back in words, with its JSON Pointer location.
//
// Supported keywords: type (with "integer" meaning a number whose fractional
// part is zero), enum, const, properties, required, additionalProperties,
// patternProperties, prefixItems, items, minItems, maxItems, uniqueItems,
// minLength, maxLength (both in Unicode code points), pattern, minimum,
// maximum, exclusiveMinimum, exclusiveMaximum, multipleOf, $ref, $defs,
// allOf, anyOf, oneOf, not, and the boolean schemas true and false.
// $schema, $id, title, description and $comment are annotations, and so is
// "format" (the draft's default). Draft keywords that assert or apply but are
// not implemented here (contains, min/maxProperties, dependentRequired,
// dependentSchemas, propertyNames, if/then/else, unevaluated*, $dynamicRef)
// are compile errors rather than silently ignored. Any other keyword is
// ignored, as the draft prescribes for unknown keywords.
//
// Limits, each a compile error rather than a silent misreading:
//  - "$ref" resolves only inside the document: "#", "#/json/pointer" (with
//    ~0, ~1 and percent escapes), optionally prefixed by the resource name or
//    by the root "$id". Remote references, "$anchor" fragments and base URIs
//    changed by nested "$id"s are not supported.
//  - A "$ref"/allOf/anyOf/oneOf/not chain that leads back to itself without
//    moving into the instance would recurse forever and is rejected.
//  - "pattern" and "patternProperties" are ECMA-262 regexes run through RE2
//    (unanchored search, UTF-8). \uXXXX and \u{X...} escapes are translated;
//    look-around, back-references and other constructs RE2 lacks fail to
//    compile. Known differences that do not fail: RE2's \s lacks \v and the
//    Unicode spaces, and its "." matches \r, U+2028 and U+2029.
#ifndef CORVIN_JSONSCHEMA_VALIDATOR_H_
#define CORVIN_JSONSCHEMA_VALIDATOR_H_

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace corvin::jsonschema {

namespace internal {
struct Program;
}  // namespace internal

// A compiled schema: immutable, cheap to copy (shared), safe to use from any
// number of threads at once. A default-constructed Schema was never compiled
// and fails every validation.
class Schema {
 public:
  Schema() = default;

 private:
  explicit Schema(std::shared_ptr<const internal::Program> program)
      : program_(std::move(program)) {}

  std::shared_ptr<const internal::Program> program_;

  friend Result<Schema> Compile(const nlohmann::json& document, std::string_view resource_name);
  friend Status Validate(const Schema& schema, const nlohmann::json& instance);
};

// Compiles `document`, registered under `resource_name` (e.g.
// "schema/test.json"). A malformed schema (a keyword of the wrong type, a
// "$ref" to nowhere, an unsupported regex) is an error naming the schema
// location, e.g.  at "#/properties/v": "minimum" must be a number.
Result<Schema> Compile(const nlohmann::json& document, std::string_view resource_name);

// Success, or an error describing the first violation found, e.g.
//   at "/steps/0": additional property "bogus" not allowed
//   at "/codename": "Abc" does not match pattern "^[a-z]+$"
//   at "": missing required property "hint"
// Within an object, missing required properties come first, then properties
// no schema admits, then the values of the properties in key order.
Status Validate(const Schema& schema, const nlohmann::json& instance);

}  // namespace corvin::jsonschema

#endif  // CORVIN_JSONSCHEMA_VALIDATOR_H_
