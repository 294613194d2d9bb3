/*
 * Pins down the selection helpers one by one, then the order in which selectTest applies its
 * rules. The ordering cases share one test that breaks several rules at once, so the result shows
 * which rule was reached first.
 */
#include "run/selection.h"

#include <gtest/gtest.h>

namespace corvin {
namespace {

// Leaves out "lock" and "introspect"; the missing-capability cases below depend on that.
const std::string kDefaultCaps = "permissions,xattr_writable,rename_cycle_detect";

TEST(MatchAnyTag, FirstOfTheTestsOwnTagsInTheSet) {
  std::set<std::string> skip = {"lenient-nlink", "diod"};
  EXPECT_EQ(matchAnyTag({"diod", "lenient-nlink"}, skip), "diod");
  // "slow" is not in the set, and "lenient-nlink" precedes "diod" in the test's list, so it wins
  // although the set sorts "diod" first.
  EXPECT_EQ(matchAnyTag({"slow", "lenient-nlink", "diod"}, skip), "lenient-nlink");
  EXPECT_EQ(matchAnyTag({"slow"}, skip), "");
  EXPECT_EQ(matchAnyTag({}, skip), "");
  EXPECT_EQ(matchAnyTag({"diod"}, {}), "");
}

TEST(CapsSatisfied, EveryRequirementPresent) {
  cliFlags f;
  f.caps = kDefaultCaps;
  std::set<std::string> caps = f.capSet();
  EXPECT_TRUE(capsSatisfied({}, caps));
  EXPECT_TRUE(capsSatisfied({"permissions", "xattr_writable"}, caps));
  EXPECT_FALSE(capsSatisfied({"permissions", "lock"}, caps));
  EXPECT_FALSE(capsSatisfied({"introspect"}, caps));
}

TEST(CapSetWithIntrospect, AddsIntrospectOnlyWhenAsked) {
  cliFlags f;
  // The stray spaces and the blank entry between the commas must vanish in capSet(), leaving two
  // names.
  f.caps = " permissions ,, lock";
  EXPECT_EQ(capSetWithIntrospect(f), (std::set<std::string>{"lock", "permissions"}));
  f.introspect = true;
  EXPECT_EQ(capSetWithIntrospect(f), (std::set<std::string>{"introspect", "lock", "permissions"}));
}

TEST(SuiteTotals, CountsEveryTestOfEveryLevel) {
  // Level 1 stays empty and must add nothing: 2 + 0 + 5 = 7.
  std::vector<Level> levels(3);
  levels[0].Tests.resize(2);
  levels[2].Tests.resize(5);
  EXPECT_EQ(suiteTotals(levels), 7);
  EXPECT_EQ(suiteTotals({}), 0);
}

TEST(SelectTest, RulesApplyInOrder) {
  // Qualified because inside a TEST body plain Test would name the gtest base class.
  corvin::Test t;
  t.Name = "walk to Dot-Dot";
  t.Codename = "wdd";
  t.Tags = {"diod", "lenient-nlink"};
  t.Requires = {"permissions", "lock"};

  struct Case {
    std::string label;
    std::string test, codename, skip;
    Selection::Kind want;
    std::string wantTag;
  };
  // Each row gives label, name filter, codename filter, skip list, expected kind and expected tag.
  // The first skips on "diod" because the test lists it first, though the skip list does not. The
  // last skips only "other", which the test does not carry, so the check reaches the missing
  // "lock".
  const std::vector<Case> cases = {
      {"substring matches, tag wins over requires", "Dot", "", "lenient-nlink,diod",
       Selection::Kind::kSkipTag, "diod"},
      {"substring is case-sensitive", "dot", "", "diod", Selection::Kind::kPassOver, ""},
      {"codename must be exact", "", "wd", "", Selection::Kind::kPassOver, ""},
      {"name filter before tags", "nothing", "", "diod", Selection::Kind::kPassOver, ""},
      {"codename filter before tags", "", "abc", "diod", Selection::Kind::kPassOver, ""},
      {"missing capability", "", "wdd", "other", Selection::Kind::kSkipRequires, ""},
  };
  for (const Case& c : cases) {
    cliFlags f;
    f.caps = kDefaultCaps;
    f.test = c.test;
    f.codename = c.codename;
    f.skip = c.skip;
    Selection s = selectTest(t, f, f.skipSet(), capSetWithIntrospect(f));
    EXPECT_EQ(s.kind, c.want) << c.label;
    EXPECT_EQ(s.tag, c.wantTag) << c.label;
  }

  cliFlags f;
  // With "lock" added and no filters or skip tags, nothing is left to stop the same test.
  f.caps = kDefaultCaps + ",lock";
  EXPECT_EQ(selectTest(t, f, f.skipSet(), f.capSet()).kind, Selection::Kind::kRun);

  corvin::Test needsIntrospect;
  needsIntrospect.Requires = {"introspect"};
  cliFlags g;
  // Only the introspect flag changes between the two checks, so it alone turns the skip into a
  // run.
  EXPECT_EQ(selectTest(needsIntrospect, g, {}, capSetWithIntrospect(g)).kind,
            Selection::Kind::kSkipRequires);
  g.introspect = true;
  EXPECT_EQ(selectTest(needsIntrospect, g, {}, capSetWithIntrospect(g)).kind,
            Selection::Kind::kRun);
}

}  // namespace
}  // namespace corvin
