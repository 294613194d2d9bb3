/*
 * Drives an Overlay by hand in the driver's place: text written to its sink stands for the child's
 * standard error, testStarting opens a window, testPassed returns that window's failures and
 * runFinished prints those of the whole run. The fixture's two streams keep passed-through lines
 * apart from the overlay's own report, so both can be compared exactly. Order matters: records
 * emitted before testStarting fall outside the test's window, though the table they declare still
 * applies.
 */
#include "introspect/overlay.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace corvin::introspect {
namespace {

constexpr std::string_view kNote =
    "  introspect: server emitted no 9PI records — skipping introspection overlay (set "
    "9PTEST_INTROSPECT=1 / implement the contract).\n";

// The directory name serves as both Name and DirName, and the path keeps its dotl prefix even
// where the styx test uses these levels.
Level level(std::string dir, std::vector<std::string> bases) {
  Level l;
  l.Name = dir;
  l.Order = 1;
  l.DirName = dir;
  for (const std::string& b : bases) {
    corvin::Test t;
    t.Name = b;
    t.Path = "levels/dotl/" + dir + "/" + b + ".json";
    l.Tests.push_back(t);
  }
  return l;
}

void emit(Overlay& o, std::string_view s) {
  o.stderrSink()->Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// READ is the one event declared out of OPEN_READ, so a WRITE there is undeclared. Two decoder
// codes let a test fire one and leave the other unfired.
constexpr std::string_view kGoodBoot =
    "9PI table CLEAN LOPEN_READ OPEN_READ\n"
    "9PI table CLEAN LOPEN_DIR OPEN_DIR\n"
    "9PI table CLEAN LCREATE OPEN_WRITE\n"
    "9PI table OPEN_READ READ OPEN_READ\n"
    "9PI validates trailing-bytes\n"
    "9PI validates dot-name\n";

struct Fixture {
  std::vector<Level> levels{level("13_rename", {"01_within_dir"}),
                            level("21_fid_fsm", {"01_double_clunk", "11_twrite_on_o_rdonly"}),
                            level("20_wire_robustness", {"06_trailing_bytes_after_tclunk"})};
  std::ostringstream echo;
  std::ostringstream out;
};

TEST(OverlayTest, NoRecordsNoteOnceAndNothingAtTheEnd) {
  Fixture f;
  Overlay o("dotl", f.levels, OstreamWriter(f.echo));
  emit(o, "plain diagnostics\n");
  o.testStarting();
  EXPECT_TRUE(o.testPassed(f.out, f.levels[0], f.levels[0].Tests[0]).empty());
  EXPECT_EQ(f.out.str(), "");  // not a checked level
  // Two checked tests pass without records, so a note written per test instead of per run would
  // show up twice.
  for (const corvin::Test& t : f.levels[1].Tests) {
    o.testStarting();
    EXPECT_TRUE(o.testPassed(f.out, f.levels[1], t).empty());
  }
  EXPECT_EQ(f.out.str(), kNote);
  EXPECT_FALSE(o.runFinished(f.out));
  EXPECT_EQ(f.out.str(), kNote);
  EXPECT_EQ(f.echo.str(), "plain diagnostics\n");
}

TEST(OverlayTest, DotlWindowsAndEndOfRun) {
  Fixture f;
  Overlay o("dotl", f.levels, OstreamWriter(f.echo));
  emit(o, kGoodBoot);

  // A contradiction outside the checked levels goes unnoticed.
  o.testStarting();
  // The boot table sends LOPEN_READ to OPEN_READ, so this record would be a contradiction in a
  // checked level.
  emit(o, "9PI fid 1 CLEAN LOPEN_READ OPEN_DIR\n");
  EXPECT_TRUE(o.testPassed(f.out, f.levels[0], f.levels[0].Tests[0]).empty());

  // ... and does not leak into the next test's window.
  o.testStarting();
  // The reject record makes trailing-bytes count as fired, which leaves dot-name as the sole code
  // reported at the end.
  emit(o, "9PI fid 1 CLEAN LOPEN_READ OPEN_READ\n9PI decode reject trailing-bytes tag=1 type=120\n");
  EXPECT_TRUE(o.testPassed(f.out, f.levels[1], f.levels[1].Tests[0]).empty());

  // The write-on-read probe: accepted without a REJECTED record.
  o.testStarting();
  emit(o, "9PI fid 2 CLEAN LOPEN_READ OPEN_READ\n9PI fid 2 OPEN_READ WRITE OPEN_READ\n");
  std::vector<Failure> got = o.testPassed(f.out, f.levels[1], f.levels[1].Tests[1]);
  // One write gives two failures: the edge is undeclared, and the required probe left no REJECTED
  // record. The comparison also fixes their order.
  EXPECT_EQ(got, (std::vector<Failure>{
                     {"trace-contradicts-table",
                      "traced fid 2 OPEN_READ --WRITE--> OPEN_READ is not a declared edge"},
                     {"trace-contradicts-table",
                      "required-illegal probe OPEN_READ --WRITE--> produced no '9PI fid ... "
                      "REJECTED' record in the trace"}}));
  EXPECT_TRUE(o.runFinished(f.out));
  EXPECT_EQ(f.out.str(),
            "  introspect: declared-code-never-fires — declared '9PI validates dot-name' but no "
            "level-20 mutation ever triggered it\n");
  EXPECT_EQ(f.echo.str(), "");
}

TEST(OverlayTest, NondeterministicTableListedOncePerCheck) {
  Fixture f;
  Overlay o("dotl", f.levels, OstreamWriter(f.echo));
  emit(o, kGoodBoot);
  // Gives the pair OPEN_READ and READ a second target beside the one in the boot text.
  emit(o, "9PI table OPEN_READ READ CLEAN\n");
  o.testStarting();
  std::vector<Failure> got = o.testPassed(f.out, f.levels[1], f.levels[1].Tests[0]);
  const Failure want{"malformed-table", "nondeterministic edge OPEN_READ --READ--> {OPEN_READ, CLEAN}"};
  // The whole vector is compared, so equal failures from separate checks must not be merged.
  EXPECT_EQ(got, (std::vector<Failure>{want, want, want}));
}

TEST(OverlayTest, ProjectionFromAllLoadedLevels) {
  Fixture f;
  Overlay o("dotl", f.levels, nullptr);
  EXPECT_EQ(o.projection().RequiredIllegal, (std::set<Transition>{{"OPEN_READ", "WRITE"}}));
  EXPECT_EQ(o.projection().Mandated, std::set<std::string>{"trailing-bytes"});
}

TEST(OverlayTest, StyxOnlyChecksCodesAtTheEnd) {
  Fixture f;
  Overlay o("styx", f.levels, OstreamWriter(f.echo));
  EXPECT_FALSE(o.runFinished(f.out));
  emit(o, "9PI table OPEN_DIR READDIR OPEN_DIR\n9PI validates dot-name\n");
  o.testStarting();
  // This edge is not in the declared table, yet the pass below returns no failures: the styx track
  // does not check windows.
  emit(o, "9PI fid 1 CLEAN READ OPEN_WRITE\n");
  EXPECT_TRUE(o.testPassed(f.out, f.levels[2], f.levels[2].Tests[0]).empty());
  EXPECT_TRUE(o.runFinished(f.out));
  EXPECT_EQ(f.out.str(),
            "  introspect: declared-code-never-fires — declared '9PI validates dot-name' but no "
            "level-20 mutation ever triggered it\n");
}

TEST(OverlayTest, InstalledOnlyForStdioUnderTheFlag) {
  auto target = [](std::string scheme) {
    Target t;
    t.Scheme = scheme;
    return t;
  };
  EXPECT_TRUE(wantsOverlay(true, target("stdio")));
  EXPECT_FALSE(wantsOverlay(false, target("stdio")));
  EXPECT_FALSE(wantsOverlay(true, target("tcp")));
  EXPECT_FALSE(wantsOverlay(true, target("ws")));
}

}  // namespace
}  // namespace corvin::introspect
