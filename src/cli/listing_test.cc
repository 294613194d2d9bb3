/*
 * Checks the level listing and the aligned level table by writing them to string streams and
 * comparing the full text. The loaders passed to listAll are small lambdas, so no test here
 * depends on the built-in fixtures. Between them they return fixed levels, record their arguments
 * or fail, which covers the exit status and which of the two streams gets the output.
 */
#include "cli/listing.h"

#include <sstream>

#include <gtest/gtest.h>

namespace corvin {
namespace {

// The type is written corvin::Test because inside a TEST body plain Test would name the googletest
// base class.
corvin::Test makeTest(std::string name, std::string codename, std::vector<std::string> tags = {}) {
  corvin::Test t;
  t.Name = std::move(name);
  t.Codename = std::move(codename);
  t.Tags = std::move(tags);
  return t;
}

// The levels are captured by value, so the loader stays usable after the caller's vector is gone.
// It ignores the track and the extended flag.
LevelLoader fixedLoader(std::vector<Level> levels) {
  return [levels](std::string_view, bool) -> Result<std::vector<Level>> { return levels; };
}

TEST(ListingTest, RenderListLine) {
  struct Case {
    size_t index;
    corvin::Test test;
    std::string line;
  };
  // The printed number is the index plus one, so 9 shows as 10. An empty codename drops the
  // brackets along with their space.
  const std::vector<Case> cases = {
      {0, makeTest("version negotiation succeeds", "wad"),
       "  1. [wad] version negotiation succeeds\n"},
      {9, makeTest("no codename", ""), "  10. no codename\n"},
      {2, makeTest("tagged", "fox", {"verbose-required", "slow"}),
       "  3. [fox] tagged (tags: verbose-required,slow)\n"},
      {0, makeTest("level tag only", "", {"verbose-required"}),
       "  1. level tag only (tags: verbose-required)\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    renderListLine(out, c.index, c.test);
    EXPECT_EQ(out.str(), c.line);
  }
}

TEST(ListingTest, ListAllPrintsEveryLevelAndTestInLoadOrder) {
  std::vector<Level> levels(3);
  levels[0].Order = 1;
  levels[0].Name = "Handshake";
  levels[0].Tests = {makeTest("version negotiation succeeds", "wad"),
                     makeTest("msize is clamped", "", {"verbose-required"})};
  levels[1].Order = 2;
  levels[1].Name = "Empty";
  // Order jumps from 2 to 105 to show that the heading prints the level's own number, not its
  // position. Test numbers restart at 1 in each level.
  levels[2].Order = 105;
  levels[2].Name = "Extra";
  levels[2].Tests = {makeTest("late", "zed")};
  std::ostringstream out, err;
  EXPECT_EQ(listAll(out, err, false, "styx", fixedLoader(levels)), 0);
  EXPECT_EQ(out.str(),
            "Level 1: Handshake\n"
            "  1. [wad] version negotiation succeeds\n"
            "  2. msize is clamped (tags: verbose-required)\n"
            "\n"
            "Level 2: Empty\n"
            "\n"
            "Level 105: Extra\n"
            "  1. [zed] late\n"
            "\n");
  EXPECT_EQ(err.str(), "");
}

TEST(ListingTest, ListAllPassesTrackAndExtendedToTheLoader) {
  // A string rather than a view, so the recorded track doesn't depend on the argument's lifetime.
  std::string seenTrack;
  bool seenExtended = false;
  LevelLoader spy = [&](std::string_view track, bool extended) -> Result<std::vector<Level>> {
    seenTrack = track;
    seenExtended = extended;
    return std::vector<Level>{};
  };
  std::ostringstream out, err;
  EXPECT_EQ(listAll(out, err, true, "dotl", spy), 0);
  EXPECT_EQ(seenTrack, "dotl");
  EXPECT_TRUE(seenExtended);
  EXPECT_EQ(out.str(), "");
}

TEST(ListingTest, ListAllLoadFailureGoesToStandardError) {
  LevelLoader broken = [](std::string_view, bool) -> Result<std::vector<Level>> {
    return Fail("levels/styx/01_x/level.json: missing property \"name\"");
  };
  std::ostringstream out, err;
  EXPECT_EQ(listAll(out, err, false, "styx", broken), 2);
  // The load result is checked before anything is printed, so a failure leaves no partial listing
  // behind.
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "startup: levels/styx/01_x/level.json: missing property \"name\"\n");
}

TEST(ListingTest, WriteLevelsAlignsDashesOverTwentySixRows) {
  // Row 1 is padded to the widest "<n>. <name>" text, so every dash lines up.
  std::vector<std::string> names, descriptions;
  for (int i = 1; i <= 26; ++i) {
    names.push_back(i == 22 ? "Longest Name Here" : "L" + std::to_string(i));
    descriptions.push_back("d" + std::to_string(i));
  }
  // Rows hold views into the strings above, so they are built only once both vectors have stopped
  // growing. A reallocation could move a short string's characters and leave its view dangling.
  std::vector<LevelRow> rows;
  for (int i = 1; i <= 26; ++i) rows.push_back({i, names[i - 1], descriptions[i - 1]});
  std::ostringstream out;
  writeLevels(out, rows);
  std::string expected;
  for (int i = 1; i <= 26; ++i) {
    std::string head = std::to_string(i) + ". " + names[i - 1];
    // The widest head is "22. Longest Name Here" with 21 characters.
    expected += "  " + head + std::string(21 - head.size(), ' ') + " — d" + std::to_string(i) + "\n";
  }
  EXPECT_EQ(out.str(), expected);
  // "1. L1" has 5 characters, so it gets 16 of padding plus the separator's own leading space, 17
  // in all.
  EXPECT_NE(out.str().find("  1. L1" + std::string(17, ' ') + "— d1\n"), std::string::npos);
  EXPECT_NE(out.str().find("  22. Longest Name Here — d22\n"), std::string::npos);
}

TEST(ListingTest, WriteLevelsCountsCharactersNotBytes) {
  std::ostringstream out;
  // "1. Café" takes 7 columns but 8 bytes in UTF-8. Counting bytes would widen the column by one
  // and shift the dashes.
  writeLevels(out, {{1, "Café", "x"}, {2, "Cafe", "y"}, {3, "A", "z"}});
  EXPECT_EQ(out.str(),
            "  1. Café — x\n"
            "  2. Cafe — y\n"
            "  3. A    — z\n");
}

}  // namespace
}  // namespace corvin
