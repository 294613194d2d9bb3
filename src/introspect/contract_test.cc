/*
 * Tests the contract checks on small hand-written dumps and traces. Text lines go through
 * ParseRecord to become records, the function under test runs on them, and its failures are
 * flattened to strings for comparison. Because whole vectors are compared, the tests fix the order
 * and exact wording of failures as well as their number. The projection, subset and probe tests
 * share one made-up suite, so a change to it shifts what they expect.
 */
#include "introspect/contract.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvin::introspect {
namespace {

// Uses EXPECT because gtest's ASSERT macros need a function returning void. A line that does not
// parse fails the test but is left out, so the optional is not read when empty.
std::vector<Record> parse(std::initializer_list<std::string_view> lines) {
  std::vector<Record> out;
  for (std::string_view l : lines) {
    auto r = ParseRecord(l);
    EXPECT_TRUE(r.has_value()) << l;
    if (r) out.push_back(*r);
  }
  return out;
}

// Joins code and detail so that one comparison covers both, and a mismatch prints readable text.
std::vector<std::string> lines(const std::vector<Failure>& fs) {
  std::vector<std::string> out;
  for (const Failure& f : fs) out.push_back(f.Code + ": " + f.Detail);
  return out;
}

TEST(ContractTest, WellFormed) {
  // The repeated READ row checks that declaring the same edge twice with the same target is no
  // conflict.
  EXPECT_TRUE(CheckWellFormed(parse({"9PI table CLEAN LOPEN_READ OPEN_READ",
                                     "9PI table OPEN_READ READ OPEN_READ",
                                     "9PI table OPEN_READ READ OPEN_READ"}))
                  .empty());
  // OPEN_DIR is unreachable here as well, but the conflict on READ ends the check before
  // reachability is looked at, so one failure is expected.
  EXPECT_EQ(lines(CheckWellFormed(parse({"9PI table CLEAN LOPEN_READ OPEN_READ",
                                         "9PI table OPEN_READ READ OPEN_READ",
                                         "9PI table OPEN_READ READ CLEAN",
                                         "9PI table OPEN_DIR READDIR OPEN_DIR"}))),
            std::vector<std::string>{
                "malformed-table: nondeterministic edge OPEN_READ --READ--> {OPEN_READ, CLEAN}"});
  // The message is expected twice because the self-loop names OPEN_DIR as both source and target.
  EXPECT_EQ(lines(CheckWellFormed(parse({"9PI table OPEN_DIR READDIR OPEN_DIR"}))),
            (std::vector<std::string>{
                "malformed-table: state OPEN_DIR appears in the table but is unreachable from CLEAN",
                "malformed-table: state OPEN_DIR appears in the table but is unreachable from CLEAN"}));
  // Reached through another state, not directly from CLEAN.
  EXPECT_TRUE(CheckWellFormed(parse({"9PI table OPEN_READ READ OPEN_READ",
                                     "9PI table CLEAN LOPEN_READ OPEN_READ"}))
                  .empty());
}

// The built-in suite's contributors, with one filtered fixture of each kind.
std::vector<FixtureMeta> suiteLike() {
  std::vector<FixtureMeta> metas;
  // 23_tlcreate_on_regfile is in neither lookup table, so it shows that an unknown fixture adds
  // nothing. The other names each bring a probe or a mandated code.
  for (std::string base : {"05_double_tlopen", "09_tread_on_o_wronly", "11_twrite_on_o_rdonly",
                           "13_tlcreate_on_open_dir", "21_treaddir_on_regfile",
                           "23_tlcreate_on_regfile", "01_frame_size_zero", "25_name_is_dot"}) {
    metas.push_back({"levels/dotl/x/" + base + ".json", base, {}});
  }
  // Without the filter these would add edges such as OPEN_DIR with DIR_MUTATE and the code
  // slash-in-name. The code for 02_frame_size_six is already required through 01_frame_size_zero,
  // so its filtering leaves no mark on the expected sets. Paths may be empty because Project reads
  // only Base and Tags.
  metas.push_back({"", "15_tmkdir_on_open_dir", {"diod"}});
  metas.push_back({"", "08_double_tlopen_odirectory_diod", {"target-diod"}});
  metas.push_back({"", "02_frame_size_six", {"spec-ambiguous"}});
  metas.push_back({"", "27_name_contains_slash", {"diod"}});
  return metas;
}

TEST(ContractTest, ProjectionFiltersTagsAndPrefersLegal) {
  Projection p = Project(suiteLike());
  // Five probes give three edges: fixtures 05, 11 and 21 all start with CLEAN and LOPEN_READ, 09
  // brings LCREATE and 13 brings LOPEN_DIR.
  EXPECT_EQ(p.RequiredLegal, (std::set<Transition>{{"CLEAN", "LCREATE"},
                                                    {"CLEAN", "LOPEN_DIR"},
                                                    {"CLEAN", "LOPEN_READ"}}));
  EXPECT_EQ(p.RequiredIllegal, (std::set<Transition>{{"OPEN_DIR", "LCREATE"},
                                                      {"OPEN_READ", "LOPEN_READ"},
                                                      {"OPEN_READ", "READDIR"},
                                                      {"OPEN_READ", "WRITE"},
                                                      {"OPEN_WRITE", "READ"}}));
  // dot-name comes from 25_name_is_dot and frame-size-underflow from 01_frame_size_zero.
  EXPECT_EQ(p.Mandated, (std::set<std::string>{"dot-name", "frame-size-underflow"}));

  // A probe whose attempt is another fixture's setup is not required illegal.
  Probe odd{{{"CLEAN", "LOPEN_READ"}}, {"CLEAN", "LOPEN_READ"}};
  // ASSERT stops the test here if the lookup is empty, since the next line dereferences the
  // result.
  ASSERT_TRUE(ProbeFor("05_double_tlopen").has_value());
  EXPECT_EQ(ProbeFor("05_double_tlopen")->Setup, odd.Setup);
  EXPECT_FALSE(ProbeFor("01_double_clunk").has_value());
  EXPECT_EQ(MandatedCodeFor("28_offset_at_int64_max"), "frame-size-lies");
  EXPECT_EQ(fixtureBase("levels/dotl/21_fid_fsm/05_double_tlopen.json"), "05_double_tlopen");
}

TEST(ContractTest, SubsetOrderAndTexts) {
  Projection p = Project(suiteLike());
  // Breaks one rule of each kind: OPEN_READ with WRITE is declared though required illegal, CLEAN
  // with LOPEN_DIR is absent, and frame-size-underflow is not announced. The remaining
  // requirements are met, so exactly three failures follow, in the order illegal, legal, codes.
  std::vector<Record> boot = parse({
      "9PI table CLEAN LOPEN_READ OPEN_READ",
      "9PI table CLEAN LCREATE OPEN_WRITE",
      "9PI table OPEN_READ WRITE OPEN_READ",
      "9PI validates dot-name",
  });
  EXPECT_EQ(lines(CheckSubset(p, boot)),
            (std::vector<std::string>{
                "looser-than-reference: declared legal OPEN_READ --WRITE--> but the reference "
                "requires it illegal",
                "stricter-than-required-legal: required-legal edge CLEAN --LOPEN_DIR--> is missing "
                "from the declared table",
                "missing-mandated-decode-code: decoder does not declare the mandated reason "
                "\"frame-size-underflow\" (no '9PI validates frame-size-underflow')"}));
  // A REJECTED target still declares the pair.
  std::vector<Record> rejectedRow = parse({"9PI table OPEN_WRITE READ REJECTED"});
  // Built by hand so that the illegal edge is the sole requirement and the count below can come
  // from nothing else.
  Projection q;
  q.RequiredIllegal = {{"OPEN_WRITE", "READ"}};
  EXPECT_EQ(CheckSubset(q, rejectedRow).size(), 1u);
}

TEST(ContractTest, DeclarationVsObservation) {
  std::vector<Record> boot = parse({"9PI table CLEAN LOPEN_READ OPEN_READ",
                                    "9PI table OPEN_READ READ OPEN_READ",
                                    "9PI validates trailing-bytes"});
  std::vector<Record> window = parse({
      "9PI fid 1 CLEAN LOPEN_READ OPEN_READ",    // declared
      "9PI fid 1 OPEN_READ WRITE REJECTED",      // a refusal is never a contradiction
      "9PI fid 2 CLEAN LOPEN_READ OPEN_WRITE",   // declared pair, other target
      "9PI fid 3 OPEN_READ WRITE OPEN_READ",     // undeclared pair
      "9PI decode reject trailing-bytes tag=1 type=120",
      "9PI decode reject invalid-utf8 tag=7 type=104",
      "9PI table OPEN_READ WRITE OPEN_READ",     // late declarations are not checked here
  });
  // The order is that of the window, so the fid failures come first only because their records do.
  // The trailing-bytes reject is declared at boot and passes.
  EXPECT_EQ(lines(CheckDeclarationVsObservation(boot, window)),
            (std::vector<std::string>{
                "trace-contradicts-table: traced fid 2 CLEAN --LOPEN_READ--> OPEN_WRITE is not a "
                "declared edge",
                "trace-contradicts-table: traced fid 3 OPEN_READ --WRITE--> OPEN_READ is not a "
                "declared edge",
                "undeclared-code-fired: decode reject fired with reason \"invalid-utf8\" (tag=7 "
                "type=104) but it was never in the boot dump"}));
  // A broken table is reported alone.
  std::vector<Record> bad = parse({"9PI table CLEAN LOPEN_READ OPEN_READ",
                                   "9PI table CLEAN LOPEN_READ OPEN_DIR"});
  // The window holds several records that would fail against this table, so a count of one shows
  // that the conflict ended the check before they were read.
  EXPECT_EQ(CheckDeclarationVsObservation(bad, window).size(), 1u);
  // An empty projection requires nothing, so the single failure must come from the table itself.
  EXPECT_EQ(CheckSubset(Projection{}, bad).size(), 1u);
}

TEST(ContractTest, ProbeNeedsAnyRejection) {
  Projection p = Project(suiteLike());
  const std::string want =
      "trace-contradicts-table: required-illegal probe OPEN_READ --WRITE--> produced no '9PI fid "
      "... REJECTED' record in the trace";
  // Holds just the setup step, with no refusal after it, so the WRITE probe counts as not
  // rejected.
  std::vector<Record> accepted = parse({"9PI fid 1 CLEAN LOPEN_READ OPEN_READ"});
  EXPECT_EQ(lines(CheckProbeRejected(p, "11_twrite_on_o_rdonly", accepted)),
            std::vector<std::string>{want});
  // Any REJECTED record satisfies it, whichever fid or event it names.
  std::vector<Record> other = parse({"9PI fid 9 CLEAN READ REJECTED"});
  EXPECT_TRUE(CheckProbeRejected(p, "11_twrite_on_o_rdonly", other).empty());
  // Not a probe, or a probe the projection does not require illegal.
  EXPECT_TRUE(CheckProbeRejected(p, "01_double_clunk", accepted).empty());
  // The fixture has a probe, but suiteLike tags it diod, so OPEN_DIR with DIR_MUTATE never enters
  // the illegal set.
  EXPECT_TRUE(CheckProbeRejected(p, "15_tmkdir_on_open_dir", accepted).empty());
  EXPECT_FALSE(TraceHasRejected(accepted));
}

TEST(ContractTest, DeclaredCodesFired) {
  // dot-name is declared twice to check that repeats collapse into one code.
  std::vector<Record> boot = parse({"9PI validates dot-name", "9PI validates slash-in-name",
                                    "9PI validates dot-name"});
  // The validates lines recur here to show that declaring a code is not firing it: slash-in-name
  // is still reported. The undeclared reason "other" is ignored by this check.
  std::vector<Record> trace = parse({"9PI validates dot-name", "9PI validates slash-in-name",
                                     "9PI decode reject dot-name tag=1 type=72",
                                     "9PI decode reject other tag=1 type=72"});
  EXPECT_EQ(lines(SuiteDeclaredCodesFired(boot, trace)),
            std::vector<std::string>{"declared-code-never-fires: declared '9PI validates "
                                     "slash-in-name' but no level-20 mutation ever triggered it"});
}

TEST(ContractTest, IntrospectableLevels) {
  // The last name has text on both sides of a marker and must still match.
  for (std::string_view yes : {"20_wire_robustness", "21_fid_fsm", "23_introspection",
                               "16_wire_robustness", "17_fid_fsm", "19_introspection",
                               "x_21_fid_fsm_extra"}) {
    EXPECT_TRUE(introspectableLevel(yes)) << yes;
  }
  // 21_fid is only the beginning of a marker, which is not enough; the marker must appear in full.
  for (std::string_view no : {"22_session_fsm", "13_rename", "18_session_fsm", "21_fid"}) {
    EXPECT_FALSE(introspectableLevel(no)) << no;
  }
}

}  // namespace
}  // namespace corvin::introspect
