/*
 * Checks substitution and the pointer walk beneath it, comparing results and exact error texts.
 * The string cases run as a table against the object Saved() builds, each through the public
 * Interpolate call. A second test nests references in lists and objects to follow the recursion
 * and the way an error climbs out of it. The last calls Resolve directly on its own small roots,
 * where no braces or blank trimming come into play.
 */
#include "interp/interpolate.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvin {
namespace {

// The keys are picked for the walk's edge cases: "" is reached by "{{/}}", while "a/b" and "m~n"
// can be named only through escapes or a plain "~" that starts no escape. The absent value, the
// string and the integer serve as places where a walk cannot go deeper.
Object Saved() {
  return Object{
      {"root", Value(int64_t{1})},
      {"walk", Value(Object{{"fid", Value(int64_t{3})},
                            {"qids", Value(List{Value("q0"), Value("q1")})}})},
      {"name", Value("x")},
      {"", Value("empty-key")},
      {"a/b", Value(int64_t{5})},
      {"m~n", Value(int64_t{6})},
      {"nil", Value()},
      {"f", Value(1.5)},
      {"big", Value(1e6)},
      {"ok", Value(true)},
      {"list", Value(List{Value(1.0), Value("a")})},
  };
}

TEST(InterpolateTest, Strings) {
  struct Case {
    std::string in;
    Value want;
    std::string err;  // empty: success
  };
  // An empty err marks a case that must succeed; in failing cases want is not looked at. "{{ root
  // }}" comes back unchanged because both patterns need a slash at the start of the pointer, so it
  // is not a reference at all and raises no error.
  const std::vector<Case> cases = {
      // Whole-string references keep the referenced value's kind.
      {"{{/root}}", Value(int64_t{1}), ""},
      {"{{/walk/fid}}", Value(int64_t{3}), ""},
      {"{{/walk/qids}}", Value(List{Value("q0"), Value("q1")}), ""},
      {"{{/f}}", Value(1.5), ""},
      {"{{/nil}}", Value(), ""},
      {"{{/}}", Value("empty-key"), ""},
      {"{{/a~1b}}", Value(int64_t{5}), ""},
      {"{{/m~0n}}", Value(int64_t{6}), ""},
      {"{{/walk/qids/1}}", Value("q1"), ""},
      // Blanks inside the braces are dropped on both sides.
      {"{{ /walk/fid }}", Value(int64_t{3}), ""},
      {"{{\t/root\n}}", Value(int64_t{1}), ""},
      {"{{/walk/fid   }}", Value(int64_t{3}), ""},
      // Embedded references become text.
      {"fid={{/root}}", Value("fid=1"), ""},
      {"{{/name}}-{{ /walk/fid }}!", Value("x-3!"), ""},
      {"{{/f}} {{/big}} {{/ok}} {{/nil}}", Value("1.5 1e+06 true <nil>"), ""},
      {"[{{/list}}] {{/walk}}", Value("[[1 a]] map[fid:3 qids:[q0 q1]]"), ""},
      {"{{/root}}{{/root}}", Value("11"), ""},
      // No well-formed reference: unchanged.
      {"plain", Value("plain"), ""},
      {"{{ root }}", Value("{{ root }}"), ""},
      {"{{/root", Value("{{/root"), ""},
      {"{{}}", Value("{{}}"), ""},
      {"a {{ b", Value("a {{ b"), ""},
      // Failing references.
      {"{{/never}}", Value(), R"(pointer "/never": no key "never")"},
      {"id {{/never}}", Value(), R"(pointer "/never": no key "never")"},
      {"{{/walk/qids/2}}", Value(), R"(pointer "/walk/qids/2": bad index "2" (len=2))"},
      {"{{/walk/qids/x}}", Value(), R"(pointer "/walk/qids/x": bad index "x" (len=2))"},
      {"{{/walk/qids/-1}}", Value(), R"(pointer "/walk/qids/-1": bad index "-1" (len=2))"},
      {"{{/root/fid}}", Value(), R"(pointer "/root/fid": cannot descend into int at "fid")"},
      {"{{/nil/x}}", Value(), R"(pointer "/nil/x": cannot descend into <nil> at "x")"},
      {"{{/name/0}}", Value(), R"(pointer "/name/0": cannot descend into string at "0")"},
      // Every reference is tried; the last failure is the one reported.
      {"{{/a1}} {{/root}} {{/a2}}", Value(), R"(pointer "/a2": no key "a2")"},
  };
  const Object saved = Saved();
  for (const Case& c : cases) {
    Result<Value> got = Interpolate(Value(c.in), saved);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in << " gave " << FormatValue(*got);
      // The kind is checked on its own as well, because a lone reference has to keep it:
      // "{{/root}}" must give an integer, not the text "1".
      EXPECT_EQ(got->kind(), c.want.kind()) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      // The whole message is compared, so the quoted pointer, the token and the list length are
      // all fixed by the table.
      EXPECT_EQ(got.error().message(), c.err) << c.in;
    }
  }
}

TEST(InterpolateTest, ContainersAndOtherKinds) {
  const Object saved = Saved();
  // The first key looks like a reference on purpose, and the numbers, the boolean and the absent
  // value must come through as they went in.
  Value in(Object{{"{{/root}}", Value("{{/root}}")},
                  {"names", Value(List{Value("{{/name}}"), Value(2.0), Value("n{{/root}}")})},
                  {"n", Value(7.0)},
                  {"b", Value(false)},
                  {"z", Value()}});
  Value want(Object{{"{{/root}}", Value(int64_t{1})},  // keys are never interpolated
                    {"names", Value(List{Value("x"), Value(2.0), Value("n1")})},
                    {"n", Value(7.0)},
                    {"b", Value(false)},
                    {"z", Value()}});
  Result<Value> got = Interpolate(in, saved);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, want);

  // The failing reference sits two lists deep, yet its message must arrive with nothing added by
  // the levels above.
  Result<Value> bad = Interpolate(Value(List{Value("ok"), Value(List{Value("{{/gone}}")})}), saved);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), R"(pointer "/gone": no key "gone")");

  // InterpolateArgs is called directly here, as the step loop does, and the lone reference must
  // yield the integer 3.
  Result<Object> args = InterpolateArgs(Object{{"fid", Value("{{/walk/fid}}")}}, saved);
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(args->at("fid"), Value(int64_t{3}));
}

TEST(ResolveTest, PointerWalk) {
  Value root(Object{{"a", Value(List{Value(10.0), Value(Object{{"b", Value("deep")}})})},
                    {"~", Value("tilde")}});
  EXPECT_EQ(*Resolve(root, ""), root);
  // "a" selects the list, "1" its second element, which is an object, and "b" the string inside
  // that.
  EXPECT_EQ(*Resolve(root, "/a/1/b"), Value("deep"));
  EXPECT_EQ(*Resolve(root, "/a/+1/b"), Value("deep"));  // a sign is allowed on an index
  EXPECT_EQ(*Resolve(root, "/~0"), Value("tilde"));
  EXPECT_EQ(Resolve(root, "a").error().message(), R"(pointer "a": must start with '/')");
  // The trailing slash adds an empty last token, which a list refuses as an index.
  EXPECT_EQ(Resolve(root, "/a/").error().message(), R"(pointer "/a/": bad index "" (len=2))");
  EXPECT_EQ(Resolve(root, "/a/0/x").error().message(),
            R"(pointer "/a/0/x": cannot descend into float64 at "x")");
  EXPECT_EQ(Resolve(Value(), "/x").error().message(),
            R"(pointer "/x": cannot descend into <nil> at "x")");
  // "~01" is "~1" once unescaped, not "/".
  Value odd(Object{{"~1", Value(1.0)}, {"/", Value(2.0)}});
  // Both keys exist, so unescaping in the wrong order would find 2.0 here instead of failing, and
  // the comparison would show it.
  EXPECT_EQ(*Resolve(odd, "/~01"), Value(1.0));
  EXPECT_EQ(*Resolve(odd, "/~1"), Value(2.0));
}

}  // namespace
}  // namespace corvin
