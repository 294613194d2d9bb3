/*
 * Pins the exact text of the version report and the counting behind it. Stub loaders stand in for
 * the real corpus: each returns levels built by levelWithVersions or an error, and some also check
 * the arguments passed to them. The report tests write to string streams, so that what goes to
 * `out` and what goes to `err` are compared separately.
 */
#include "cli/version.h"

#include <sstream>

#include <gtest/gtest.h>

namespace corvin {
namespace {

// Makes one level with a test per given version; an empty list makes a level without tests, which
// still counts as a level.
Level levelWithVersions(std::vector<int64_t> versions) {
  Level l;
  for (int64_t v : versions) {
    corvin::Test t;
    t.Name = "t";
    t.Version = v;
    l.Tests.push_back(t);
  }
  return l;
}

TEST(VersionTest, StringPadsTrackAndSemver) {
  struct Case {
    TrackVersion v;
    std::string text;
  };
  // The numbers are Odometer, Tests and Levels in that order, and Tests never shows in the text.
  // "v1.2.0-SLOP" has 11 characters in a column of 13, so two pad spaces and the literal one
  // precede the bracket. "v10.20.30-SLOP" has 14 and keeps just the literal space.
  const std::vector<Case> cases = {
      {{"styx", "v1.2.0", 215, 213, 32}, "styx   v1.2.0-SLOP   (corpus tick 215, 32 levels)"},
      {{"dotl", "v1.1.0", 301, 290, 23}, "dotl   v1.1.0-SLOP   (corpus tick 301, 23 levels)"},
      {{"styx", "v10.20.30", 0, 0, 0}, "styx   v10.20.30-SLOP (corpus tick 0, 0 levels)"},
      {{"longtrack", "v1", 1, 1, 1}, "longtrack v1-SLOP       (corpus tick 1, 1 levels)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.v.String(), c.text);
}

TEST(VersionTest, ResolveCountsTestsLevelsAndTicks) {
  std::vector<Level> levels = {levelWithVersions({1, 0, 3}), levelWithVersions({}),
                               levelWithVersions({-2, 2})};
  LevelLoader load = [&](std::string_view track, bool) -> Result<std::vector<Level>> {
    EXPECT_EQ(track, "dotl");
    return levels;
  };
  auto v = resolveTrackVersion("dotl", false, load);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->Track, "dotl");
  EXPECT_EQ(v->Semver, "v1.1.0");
  EXPECT_EQ(v->Tests, 5);
  EXPECT_EQ(v->Levels, 3);
  // A version below 1 counts as 1: 1 + 1 + 3 + 1 + 2.
  EXPECT_EQ(v->Odometer, 8);
}

TEST(VersionTest, ResolveErrors) {
  bool called = false;
  LevelLoader load = [&](std::string_view, bool) -> Result<std::vector<Level>> {
    called = true;
    return Fail("read levels: boom");
  };
  // The lookup is case-sensitive, so "STYX" is unknown; `called` must stay false because the
  // semver is checked before the levels are loaded.
  auto unknown = resolveTrackVersion("STYX", false, load);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "no semver registered for track \"STYX\"");
  EXPECT_FALSE(called);

  auto broken = resolveTrackVersion("styx", false, load);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "read levels: boom");
}

TEST(VersionTest, ReportListsBothTracks) {
  LevelLoader load = [](std::string_view track, bool extended) -> Result<std::vector<Level>> {
    EXPECT_TRUE(extended);
    // The tick for styx is 1 + 2 = 3. For dotl, version 0 adds 1, and the second, empty level
    // raises only the level count.
    if (track == "styx") return std::vector<Level>{levelWithVersions({1, 2})};
    return std::vector<Level>{levelWithVersions({0}), levelWithVersions({})};
  };
  std::ostringstream out, err;
  EXPECT_EQ(writeVersionReport(out, err, true, load), 0);
  EXPECT_EQ(out.str(),
            "corvin " CORVIN_PROJECT_VERSION "-SLOP\n"
            "  track styx   v1.2.0-SLOP   (corpus tick 3, 1 levels)\n"
            "  track dotl   v1.1.0-SLOP   (corpus tick 1, 2 levels)\n");
  EXPECT_EQ(err.str(), "");
}

TEST(VersionTest, ReportSendsFailingTracksToStandardErrorAndStillSucceeds) {
  LevelLoader load = [](std::string_view track, bool) -> Result<std::vector<Level>> {
    if (track == "styx") return Fail("levels/styx/01_a/01_x.json: bad");
    return std::vector<Level>{levelWithVersions({4})};
  };
  std::ostringstream out, err;
  // The result stays 0 even though styx fails, and the dotl line must still follow.
  EXPECT_EQ(writeVersionReport(out, err, false, load), 0);
  EXPECT_EQ(out.str(),
            "corvin " CORVIN_PROJECT_VERSION "-SLOP\n"
            "  track dotl   v1.1.0-SLOP   (corpus tick 4, 1 levels)\n");
  EXPECT_EQ(err.str(), "  track styx: levels/styx/01_a/01_x.json: bad\n");
}

}  // namespace
}  // namespace corvin
