/*
 * Exercises the compile-then-validate path in two ways. The published draft 2020-12 suite files
 * are read from a directory fixed at build time, and for those only the verdict and the presence
 * of a location in the message are checked. Hand-written tables then pin the exact wording, order
 * and location of messages, for faults in instances as well as in schemas. Each table row carries
 * JSON as text that is parsed inside the loop, so adding a case usually means adding one row. The
 * exclusion list is shared by the suite run, which skips the cases it names, and by a separate
 * test that checks those names still exist.
 */
#include "jsonschema/validator.h"

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace corvin::jsonschema {
namespace {

using json = nlohmann::json;

// ---------------------------------------------------------------------------
// The official JSON Schema test suite, draft 2020-12, as installed by
// libtest-json-schema-acceptance-perl.

constexpr std::string_view kSuiteDir = JSONSCHEMA_SUITE_DIR;

// Identifies one skipped case by file and description together. Both are compared exactly, so a
// case reworded in an updated suite runs again and its old entry fails
// EveryExclusionNamesAnExistingCase.
struct Exclusion {
  // Spelled as in kSuiteFiles, extension included, because it is compared with the test parameter
  // and also passed to LoadSuiteFile.
  std::string_view file;
  std::string_view description;  // the test case's "description"
};

// Cases that need what this validator deliberately leaves out. Each is a whole
// case (schema plus its tests); every other case of the files below runs.
constexpr Exclusion kExcluded[] = {
    // Remote reference to the 2020-12 meta-schema (and, for the f-component
    // case, validation of "$id" against it): we resolve nothing outside the
    // document.
    {"defs.json", "validate definition against metaschema"},
    {"ref.json", "remote ref, containing refs itself"},
    {"ref.json", "URN base URI with f-component"},
    // unevaluatedProperties is not supported (a compile error here).
    {"ref.json", "ref creates new scope when adjacent to keywords"},
    {"not.json", "collect annotations inside a 'not', even if collection is disabled"},
    // References resolved against a base URI set by a nested "$id".
    {"ref.json", "Recursive references between schemas"},
    {"ref.json", "refs with relative uris and defs"},
    {"ref.json", "relative refs with absolute uris and defs"},
    {"ref.json", "$id must be resolved against nearest parent, not just immediate parent"},
    {"ref.json", "order of evaluation: $id and $ref"},
    {"ref.json", "URN ref with nested pointer ref"},
    {"ref.json", "ref to if"},
    {"ref.json", "ref to then"},
    {"ref.json", "ref to else"},
    {"ref.json", "ref with absolute-path-reference"},
    // "$anchor" fragments.
    {"ref.json", "order of evaluation: $id and $anchor and $ref"},
    {"ref.json", "URN base URI with URN and anchor ref"},
};

// A linear scan is enough for a table this small. The match is on the whole case, so single tests
// inside a case cannot be excluded.
bool IsExcluded(std::string_view file, std::string_view description) {
  for (const Exclusion& e : kExcluded) {
    if (e.file == file && e.description == description) return true;
  }
  return false;
}

// Each entry becomes one SuiteTest instance, named after the part before the first dot, so those
// parts must stay distinct. Excluding a case from a file not listed here has no effect on what
// runs.
constexpr const char* kSuiteFiles[] = {
    "type.json",         "enum.json",          "const.json",
    "properties.json",   "required.json",      "additionalProperties.json",
    "patternProperties.json", "items.json",    "prefixItems.json",
    "minItems.json",     "maxItems.json",      "uniqueItems.json",
    "minLength.json",    "maxLength.json",     "pattern.json",
    "minimum.json",      "maximum.json",       "exclusiveMinimum.json",
    "exclusiveMaximum.json", "multipleOf.json", "allOf.json",
    "anyOf.json",        "oneOf.json",         "not.json",
    "boolean_schema.json", "defs.json",        "ref.json",
};

// Reads one suite file; fails the calling test with a clear reason.
json LoadSuiteFile(std::string_view name) {
  // An empty directory means the build found no suite. This is reported as a failure rather than a
  // skip, so a machine without the suite cannot show a passing run.
  if (kSuiteDir.empty()) {
    // ADD_FAILURE is used because gtest's fatal assertions need a function returning void.
    // Execution goes on, and the null value returned below fails the is_array() check in the
    // callers.
    ADD_FAILURE() << "the JSON Schema test suite (draft 2020-12) was not found when CMake ran: "
                     "install libtest-json-schema-acceptance-perl (scripts/setup.sh does) and "
                     "re-run cmake";
    return json();
  }
  std::string path = std::string(kSuiteDir) + "/" + std::string(name);
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return json();
  }
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, malformed text gives a discarded value, for which is_array() is false.
  // Broken syntax and a wrong top-level type therefore end in the same failure message below.
  json doc = json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array()) ADD_FAILURE() << path << " is not a JSON array of test cases";
  // Returned even when it is not an array, so callers must test is_array() before iterating.
  return doc;
}

// Holds no state of its own; the parameter is a suite file name, which gives every file its own
// pass or fail result.
class SuiteTest : public testing::TestWithParam<const char*> {};

// Compiles each case's schema once and runs all its tests against it. Failures are non-fatal, so
// one run lists every disagreement in the file instead of stopping at the first.
TEST_P(SuiteTest, EveryCaseAgrees) {
  const std::string file = GetParam();
  json cases = LoadSuiteFile(file);
  if (!cases.is_array()) return;  // already failed

  // These count tests, except excluded_cases, which counts whole cases. excluded_tests also feeds
  // the check after the loop: a file whose cases are all excluded has ran at 0 but still proves it
  // was not empty.
  int ran = 0, passed = 0, excluded_cases = 0, excluded_tests = 0;
  for (const json& c : cases) {
    const std::string description = c.value("description", "");
    if (IsExcluded(file, description)) {
      excluded_cases++;
      // The element is const, so operator[] cannot create a missing key: every case must have
      // "tests", and likewise "schema" below.
      excluded_tests += static_cast<int>(c["tests"].size());
      continue;
    }
    auto schema = Compile(c["schema"], "suite.json");
    if (!schema) {
      // The tests of a schema that does not compile count as run but not as passed, so the gap
      // between the two numbers in the summary shows how much was lost.
      ran += static_cast<int>(c["tests"].size());
      ADD_FAILURE() << file << " / " << description << ": compile failed: " << schema.error().message();
      continue;
    }
    for (const json& t : c["tests"]) {
      ran++;
      const bool want = t["valid"].get<bool>();
      Status st = Validate(*schema, t["data"]);
      // Comparing the two booleans catches both directions: a valid instance rejected and an
      // invalid one accepted.
      if (st.has_value() != want) {
        ADD_FAILURE() << file << " / " << description << " / " << t.value("description", "")
                      << ": want " << (want ? "valid" : "invalid") << ", got "
                      << (st ? std::string("valid") : "invalid: " + st.error().message());
        continue;
      }
      // Every rejection names where the violation is.
      if (!st && st.error().message().rfind("at \"", 0) != 0) {
        // rfind with position 0 can match only at the start, which makes the condition a prefix
        // test. The verdict was right here, but the test is still not counted as passed.
        ADD_FAILURE() << file << " / " << description << ": message without location: "
                      << st.error().message();
        continue;
      }
      passed++;
    }
  }
  // defs.json holds a single case, and it is excluded; every other file runs.
  EXPECT_GT(ran + excluded_tests, 0) << file << " has no tests";
  // Printed on success too, so the number of excluded tests stays visible in the log.
  std::cout << "[ suite    ] " << file << ": " << ran << " tests ran, " << passed << " passed; "
            << excluded_cases << " cases (" << excluded_tests << " tests) excluded\n";
  // Recorded properties end up in gtest's XML or JSON report, where tools can read the counts
  // without parsing the printed line.
  RecordProperty("ran", ran);
  RecordProperty("passed", passed);
}

// The third argument builds the readable part of each test name, so "boolean_schema.json" gives
// Draft2020_12/SuiteTest.EveryCaseAgrees/boolean_schema.
INSTANTIATE_TEST_SUITE_P(Draft2020_12, SuiteTest, testing::ValuesIn(kSuiteFiles),
                         [](const testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           name = name.substr(0, name.find('.'));
                           for (char& ch : name) {
                             // gtest accepts only letters, digits and underscores in parameter
                             // names. The cast is needed because isalnum is undefined for negative
                             // values other than EOF, which a plain char can hold.
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// A stale exclusion would silently hide nothing today and something tomorrow.
TEST(SuiteExclusionTest, EveryExclusionNamesAnExistingCase) {
  // The file is loaded again for each entry, so ref.json is parsed many times; the list is short
  // enough for this not to matter.
  for (const Exclusion& e : kExcluded) {
    json cases = LoadSuiteFile(e.file);
    // LoadSuiteFile has already recorded the failure, and going on would mostly repeat it for the
    // remaining entries.
    if (!cases.is_array()) return;
    bool found = false;
    for (const json& c : cases) found = found || c.value("description", "") == e.description;
    EXPECT_TRUE(found) << e.file << ": no case named \"" << e.description << "\"";
  }
}

// ---------------------------------------------------------------------------
// Our own messages, on a schema shaped like the fixture schema.

const json& FixtureSchema() {
  // Parsed on the first call and kept until the program ends, so the returned reference stays
  // valid. Expected messages in several tests depend on this text: changing a limit, the enum
  // values or the required list means updating them.
  static const json schema = json::parse(R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "type": "object",
    "additionalProperties": false,
    "required": ["name", "codename", "hint", "steps"],
    "properties": {
      "name": {"type": "string", "minLength": 1},
      "codename": {"type": "string", "pattern": "^[a-z]+$"},
      "v": {"type": "integer", "minimum": 1},
      "hint": {"type": "string", "minLength": 1},
      "tags": {"type": "array", "items": {"type": "string", "minLength": 1}, "uniqueItems": true},
      "steps": {"type": "array", "minItems": 1, "items": {"$ref": "#/$defs/step"}},
      "cleanup": {"type": "array", "items": {"$ref": "#/$defs/step"}}
    },
    "$defs": {
      "step": {
        "type": "object",
        "additionalProperties": false,
        "required": ["op"],
        "properties": {
          "op": {"enum": ["walk", "read", "clunk"]},
          "args": {"type": "object"},
          "save": {"type": "string", "minLength": 1}
        }
      }
    }
  })");
  return schema;
}

// One compiled schema serves all rows, which also shows that a failed validation leaves nothing
// behind that affects the next one.
TEST(ValidatorMessageTest, FirstViolationInWords) {
  auto schema = Compile(FixtureSchema(), "schema/test.json");
  ASSERT_TRUE(schema) << schema.error().message();
  // Three of the four required members, without braces. A row adds "{" in front and continues with
  // a comma and "steps", so that usually only the fault under test remains.
  const std::string base = R"("name": "n", "codename": "abc", "hint": "h")";
  struct Case {
    std::string instance;
    std::string want;  // empty: valid
  };
  // Numbers in a location are zero-based array positions: "fly" sits in the second step, hence
  // "/steps/1/op". The two rows with empty "steps" belong together: alone the array is reported at
  // "/steps", but once "bogus" is added the stray key on the outer object wins.
  const std::vector<Case> cases = {
      {"{" + base + R"(, "steps": [{"op": "walk"}], "v": 2, "tags": ["a"]})", ""},
      {"{" + base + R"(, "steps": [{"op": "walk", "bogus": 1}]})",
       R"(at "/steps/0": additional property "bogus" not allowed)"},
      {"{" + base + R"(, "steps": [{"op": "walk"}], "extra": true})",
       R"(at "": additional property "extra" not allowed)"},
      {R"({"name": "n", "codename": "Abc", "hint": "h", "steps": [{"op": "walk"}]})",
       R"(at "/codename": "Abc" does not match pattern "^[a-z]+$")"},
      {R"({"name": "n", "codename": "abc", "steps": [{"op": "walk"}]})",
       R"(at "": missing required property "hint")"},
      {"{" + base + R"(, "steps": {"op": "walk"}})", R"(at "/steps": expected array, got object)"},
      {"{" + base + R"(, "steps": [{"op": "walk"}], "v": 1.5})", R"(at "/v": expected integer, got number)"},
      {"{" + base + R"(, "steps": [{"op": "walk"}], "v": 0})", R"(at "/v": 0 is less than the minimum 1)"},
      {"{" + base + R"(, "steps": []})", R"(at "/steps": array has 0 items, want at least 1)"},
      {"{" + base + R"(, "steps": [{"op": "walk"}, {"op": "fly"}]})",
       R"(at "/steps/1/op": "fly" is not one of ["walk", "read", "clunk"])"},
      {"{" + base + R"(, "steps": [{"op": "walk"}], "cleanup": [{"op": "read", "save": ""}]})",
       R"(at "/cleanup/0/save": "" has 0 characters, want at least 1)"},
      {"{" + base + R"(, "steps": [{"op": "walk"}], "tags": ["a", "b", "a"]})",
       R"(at "/tags": items 0 and 2 are equal, want unique items)"},
      // A whole number written as 2.0 is an integer.
      {"{" + base + R"(, "steps": [{"op": "walk"}], "v": 2.0})", ""},
      // Missing keys come before stray keys, stray keys before nested faults.
      {R"({"name": "n", "codename": "abc", "steps": [{"op": "walk"}], "bogus": 1})",
       R"(at "": missing required property "hint")"},
      {"{" + base + R"(, "steps": [], "bogus": 1})", R"(at "": additional property "bogus" not allowed)"},
      {"[]", R"(at "": expected object, got array)"},
  };
  for (const Case& c : cases) {
    // Adds the instance text to any failure in this iteration, since the line number alone does
    // not tell which row failed.
    SCOPED_TRACE(c.instance);
    Status st = Validate(*schema, json::parse(c.instance));
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      // Fatal, because error() may be read only when validation failed. It ends the whole test, so
      // later rows do not run.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

// Covers keywords the fixture schema does not use, and message details such as number formatting,
// pointer escaping and the shortening of long values.
TEST(ValidatorMessageTest, OtherKeywords) {
  struct Case {
    std::string schema;
    // JSON text, so a string instance carries its own quotes inside the raw literal.
    std::string instance;
    std::string want;
  };
  // "héé" is 5 bytes in UTF-8 but must be reported as 3 characters. The instance 1.0 is printed as
  // 1. In "/a~1b~0c" the key a/b~c has its slash written as ~1 and its tilde as ~0. The value 3
  // satisfies both "minimum" 1 and "maximum" 5, so oneOf names both schemas. An enum of 11 values
  // is summarised by its count, while the three in the fixture schema are listed. A string of 70
  // letters is cut to 64, with the dots after the closing quote.
  const std::vector<Case> cases = {
      {R"({"type": ["string", "null"]})", "3", R"(at "": expected string or null, got integer)"},
      {R"({"maximum": 3})", "3.5", R"(at "": 3.5 is greater than the maximum 3)"},
      {R"({"exclusiveMinimum": 1})", "1", R"(at "": 1 is not greater than the exclusive minimum 1)"},
      {R"({"exclusiveMaximum": 1})", "1.0", R"(at "": 1 is not less than the exclusive maximum 1)"},
      {R"({"multipleOf": 2})", "7", R"(at "": 7 is not a multiple of 2)"},
      {R"({"maxLength": 2})", R"("héé")", R"(at "": "héé" has 3 characters, want at most 2)"},
      {R"({"maxItems": 1})", "[1, 2]", R"(at "": array has 2 items, want at most 1)"},
      {R"({"const": "x"})", R"("y")", R"(at "": "y" is not the constant "x")"},
      {R"({"enum": [1,2,3,4,5,6,7,8,9,10,11]})", "12", R"(at "": 12 is not one of the 11 allowed values)"},
      {R"({"properties": {"a": false}})", R"({"a": 1})", R"(at "": property "a" not allowed)"},
      {R"({"prefixItems": [true], "items": false})", "[1, 2]", R"(at "": additional item 1 not allowed)"},
      {R"({"items": {"type": "string"}})", R"(["a", 1])", R"(at "/1": expected string, got integer)"},
      {R"({"anyOf": [{"type": "string"}, {"minimum": 3}]})", "1", R"(at "": matches none of the 2 schemas in anyOf)"},
      {R"({"oneOf": [{"minimum": 1}, {"maximum": 5}]})", "3",
       R"(at "": matches both schema 0 and schema 1 in oneOf, want exactly one)"},
      {R"({"not": {"type": "null"}})", "null", R"(at "": matches the schema in "not")"},
      {"false", "1", R"(at "": no value is allowed here)"},
      {R"({"additionalProperties": {"type": "integer"}})", R"({"a/b~c": "x"})",
       R"(at "/a~1b~0c": expected integer, got string)"},
      {R"({"allOf": [{"required": ["x"]}]})", "{}", R"(at "": missing required property "x")"},
      {R"({"type": "string"})", R"(")" + std::string(70, 'a') + R"(")",
       ""},  // valid: long strings only matter in messages
      {R"({"type": "integer"})", R"(")" + std::string(70, 'a') + R"(")", R"(at "": expected integer, got string)"},
      {R"({"const": 1})", R"(")" + std::string(70, 'a') + R"(")",
       R"(at "": ")" + std::string(64, 'a') + R"("... is not the constant 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema + " / " + c.instance);
    auto schema = Compile(json::parse(c.schema), "t.json");
    // Fatal, because the dereference below needs a compiled schema.
    ASSERT_TRUE(schema) << schema.error().message();
    Status st = Validate(*schema, json::parse(c.instance));
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

// Locations here start with "#" and point into the schema, unlike the instance locations in the
// validation messages.
TEST(ValidatorCompileTest, BadSchemasAreErrors) {
  struct Case {
    std::string schema;
    std::string want;  // the whole message
  };
  const std::vector<Case> cases = {
      {R"({"$ref": "#/$defs/missing"})", R"(at "#": $ref "#/$defs/missing": no such location in the document)"},
      {R"({"properties": {"a": {"$ref": "#/$defs/x~2"}}, "$defs": {"x~2": {}}})",
       R"(at "#/properties/a": $ref "#/$defs/x~2": bad ~ escape in JSON pointer)"},
      {R"({"$ref": "other.json#/a"})",
       R"(at "#": $ref "other.json#/a": only references within the same document are supported)"},
      {R"({"$ref": "#foo", "$defs": {"f": {"$anchor": "foo"}}})", R"(at "#": $ref "#foo": anchors are not supported)"},
      {R"({"$ref": "#/required", "required": ["a"]})", R"(at "#": $ref "#/required": target is not a schema)"},
      {R"({"type": "text"})", R"(at "#": unknown type "text")"},
      {R"({"type": 5})", R"(at "#": "type" must be a type name or an array of type names)"},
      {R"({"required": "a"})", R"(at "#": "required" must be an array of strings)"},
      {R"({"minItems": -1})", R"(at "#": "minItems" must be a non-negative integer)"},
      {R"({"maxLength": 1.5})", R"(at "#": "maxLength" must be a non-negative integer)"},
      {R"({"minimum": "1"})", R"(at "#": "minimum" must be a number)"},
      {R"({"multipleOf": 0})", R"(at "#": "multipleOf" must be greater than 0)"},
      {R"({"uniqueItems": 1})", R"(at "#": "uniqueItems" must be a boolean)"},
      {R"({"properties": {"a": 1}})", R"(at "#/properties/a": a schema must be an object or a boolean, not integer)"},
      {R"({"items": [{}, {}]})",
       R"(at "#": "items" must be a single schema ("prefixItems" lists schemas by position))"},
      {R"({"anyOf": []})", R"(at "#": "anyOf" must be a non-empty array of schemas)"},
      {R"js({"$defs": {"bad": {"pattern": "(?=a)"}}})js",
       R"js(at "#/$defs/bad": pattern "(?=a)" is not supported: invalid perl operator: (?=)js"},
      {R"({"patternProperties": {"(a": {}}})",
       R"(at "#": pattern "(a" is not supported: missing ): (a)"},
      {R"({"pattern": "\\uD800"})", R"(at "#": pattern "\\uD800" is not supported: unpaired surrogate in \u escape)"},
      // In-place self reference: validation would never terminate.
      {R"({"$ref": "#"})", R"(at "#": schema refers back to itself without descending into the instance)"},
      {R"({"$defs": {"a": {"anyOf": [{"type": "string"}, {"$ref": "#/$defs/a"}]}}})",
       R"(at "#/$defs/a": schema refers back to itself without descending into the instance)"},
      {"3", R"(at "#": a schema must be an object or a boolean, not integer)"},
      // Known to the draft but not implemented: refused rather than ignored.
      {R"({"properties": {"a": {"minProperties": 1}}})", R"(at "#/properties/a": keyword "minProperties" is not supported)"},
      {R"({"if": {"type": "string"}, "then": {"minLength": 1}})", R"(at "#": keyword "if" is not supported)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    // Every row must be well-formed JSON, since parse throws otherwise; the rows are wrong only as
    // schemas.
    auto schema = Compile(json::parse(c.schema), "t.json");
    ASSERT_FALSE(schema);
    EXPECT_EQ(schema.error().message(), c.want);
  }
}

// Rejected instances matter most here: if a reference were silently dropped, the number 1 would be
// accepted where the target demands a string.
TEST(ValidatorRefTest, ResolvesThroughResourceNameRootIdAndRecursion) {
  struct Case {
    std::string schema;
    std::string instance;
    bool valid;
  };
  // The percent escape %20 is decoded before lookup, so "a%20b" finds the key "a b". In the tree
  // schema "#" refers to the root, but each pass goes through "properties" and "items" first, so
  // recursion ends with the instance's nesting.
  const std::vector<Case> cases = {
      {R"({"$ref": "schema/test.json#/$defs/s", "$defs": {"s": {"type": "string"}}})", R"("x")", true},
      {R"({"$ref": "schema/test.json#/$defs/s", "$defs": {"s": {"type": "string"}}})", "1", false},
      {R"({"$id": "urn:x", "$ref": "urn:x#/$defs/s", "$defs": {"s": {"type": "string"}}})", "1", false},
      {R"({"$defs": {"a b": {"type": "string"}}, "$ref": "#/$defs/a%20b"})", "1", false},
      // A tree: recursion that moves into the instance is fine.
      {R"({"type": "object", "properties": {"kids": {"type": "array", "items": {"$ref": "#"}}},
           "additionalProperties": false})",
       R"({"kids": [{"kids": []}, {"kids": [{"kids": []}]}]})", true},
      {R"({"type": "object", "properties": {"kids": {"type": "array", "items": {"$ref": "#"}}},
           "additionalProperties": false})",
       R"({"kids": [{"kids": []}, {"kids": [{"x": 1}]}]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema + " / " + c.instance);
    // The resource name must equal the prefix used in the first two rows; under another name those
    // references would point outside the document.
    auto schema = Compile(json::parse(c.schema), "schema/test.json");
    ASSERT_TRUE(schema) << schema.error().message();
    Status st = Validate(*schema, json::parse(c.instance));
    EXPECT_EQ(st.has_value(), c.valid) << (st ? "" : st.error().message());
  }
  // The location of a fault deep in the tree.
  auto tree = Compile(json::parse(cases[4].schema), "schema/test.json");
  ASSERT_TRUE(tree);
  // Rows 4 and 5 share the tree schema and are picked by index, so a row inserted before them
  // shifts these numbers. The stray "x" sits in the first child of the second child, hence
  // "/kids/1/kids/0"; the location names the object holding the key, not the key.
  Status st = Validate(*tree, json::parse(cases[5].instance));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"(at "/kids/1/kids/0": additional property "x" not allowed)");
}

TEST(ValidatorPatternTest, EcmaEscapesAndUnanchoredSearch) {
  struct Case {
    std::string pattern;  // as JSON text
    std::string instance;
    bool valid;
  };
  const std::vector<Case> cases = {
      {R"("^\\u00e9t\\u00e9$")", R"("été")", true},
      {R"("^\\u{1F600}$")", R"("😀")", true},
      {R"("^\\uD83D\\uDE00$")", R"("😀")", true},
      {R"("^.$")", R"("😀")", true},  // one code point, not four bytes
      {R"("b")", R"("abc")", true},
      {R"("^b")", R"("abc")", false},
      {R"("^a\\/b$")", R"("a/b")", true},
      {R"("^[a-z]+$")", R"("abc\n")", false},  // $ is the end of the text only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " / " + c.instance);
    // The pattern is pasted in unchanged, so it must bring its own quotes and escapes.
    auto schema = Compile(json::parse(R"({"pattern": )" + c.pattern + "}"), "t.json");
    ASSERT_TRUE(schema) << schema.error().message();
    EXPECT_EQ(Validate(*schema, json::parse(c.instance)).has_value(), c.valid);
  }
}

TEST(ValidatorTest, SchemaIsSharedAndDefaultFails) {
  Schema never;
  Status st = Validate(never, json::object());
  ASSERT_FALSE(st);
  // This message has no "at" prefix, since the failure concerns the Schema object and not a place
  // in the instance.
  EXPECT_EQ(st.error().message(), "schema was never compiled");

  auto compiled = Compile(FixtureSchema(), "schema/test.json");
  ASSERT_TRUE(compiled);
  Schema copy = *compiled;  // copies share the compiled program
  // Replaces the original with a schema that accepts everything. If the copy depended on the
  // original object, the validation below would succeed; it has to keep the first program alive by
  // itself.
  compiled = Compile(json(true), "other.json");
  Status bad = Validate(copy, json::parse(R"({"name": "n"})"));
  ASSERT_FALSE(bad);
  // The instance also lacks "hint" and "steps", but only the first violation is reported.
  EXPECT_EQ(bad.error().message(), R"(at "": missing required property "codename")");
}

}  // namespace
}  // namespace corvin::jsonschema
