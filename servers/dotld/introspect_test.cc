/*
 * Checks the introspection records as exact text and the fid machine as data. Each introspector
 * under test gets a sink that appends lines to a local vector, so the expected strings include the
 * newline added before the sink is called. One test pins the whole boot dump, one checks the table
 * for duplicate and forbidden pairs, and the last turns on Break flags one at a time and compares
 * the altered records with the expected ones.
 */
#include "introspect.h"

#include <set>

#include <gtest/gtest.h>

namespace corvin::dotld {
namespace {

// The sink gets a view of a temporary line, so emplace_back copies it into a string that outlives
// the call.
std::vector<std::string> Dump(const Breaks& breaks) {
  std::vector<std::string> lines;
  Introspector in([&](std::string_view l) { lines.emplace_back(l); }, breaks);
  in.BootDump();
  return lines;
}

// Compares whole vectors, so order and count matter: 18 machine rows come first, then 14 decoder
// codes. A new row or code needs its line here, at the position its table gives it.
TEST(Introspector, BootDumpDeclaresTheMachineAndEveryCode) {
  const std::vector<std::string> want = {
      "9PI table CLEAN LOPEN_READ OPEN_READ\n",   "9PI table CLEAN LOPEN_WRITE OPEN_WRITE\n",
      "9PI table CLEAN LOPEN_RDWR OPEN_RDWR\n",   "9PI table CLEAN LOPEN_DIR OPEN_DIR\n",
      "9PI table CLEAN LCREATE OPEN_WRITE\n",     "9PI table CLEAN LCREATE_READ OPEN_READ\n",
      "9PI table CLEAN LCREATE_RDWR OPEN_RDWR\n", "9PI table CLEAN XATTRWALK XATTR_READ\n",
      "9PI table CLEAN XATTRCREATE XATTR_WRITE\n", "9PI table CLEAN DIR_MUTATE CLEAN\n",
      "9PI table CLEAN WALK_FROM CLEAN\n",        "9PI table OPEN_READ READ OPEN_READ\n",
      "9PI table OPEN_WRITE WRITE OPEN_WRITE\n",  "9PI table OPEN_RDWR READ OPEN_RDWR\n",
      "9PI table OPEN_RDWR WRITE OPEN_RDWR\n",    "9PI table OPEN_DIR READDIR OPEN_DIR\n",
      "9PI table XATTR_READ READ XATTR_READ\n",   "9PI table XATTR_WRITE WRITE XATTR_WRITE\n",
      "9PI validates frame-size-underflow\n",     "9PI validates frame-size-over-cap\n",
      "9PI validates frame-size-lies\n",          "9PI validates trailing-bytes\n",
      "9PI validates invalid-utf8\n",             "9PI validates oversize-count-alloc\n",
      "9PI validates nwname-over-16\n",           "9PI validates length-prefix-lies\n",
      "9PI validates embedded-nul\n",             "9PI validates dot-name\n",
      "9PI validates dotdot-name\n",              "9PI validates slash-in-name\n",
      "9PI validates notag-misuse\n",             "9PI validates nofid-misuse\n",
  };
  EXPECT_EQ(Dump(Breaks()), want);
}

TEST(Introspector, MachineIsDeterministicAndKeepsTheReferenceIllegalPairsOut) {
  // insert reports false in second when the pair is already present, so two rows with the same
  // state and event fail here even if they lead to the same state.
  std::set<std::pair<FidState, FidEvent>> seen;
  for (const Edge& e : FidMachine()) EXPECT_TRUE(seen.insert({e.from, e.event}).second) << EventName(e.event);
  // A sample of the refused pairs, not the full set. It covers opening a fid twice, reading or
  // writing against the open mode, and using an open directory fid to create or mutate.
  const std::pair<FidState, FidEvent> illegal[] = {
      {FidState::kOpenRead, FidEvent::kLopenRead}, {FidState::kOpenRead, FidEvent::kWrite},
      {FidState::kOpenRead, FidEvent::kReaddir},   {FidState::kOpenWrite, FidEvent::kRead},
      {FidState::kOpenDir, FidEvent::kLcreate},    {FidState::kOpenDir, FidEvent::kLopenDir},
      {FidState::kOpenDir, FidEvent::kDirMutate},
  };
  for (auto [state, event] : illegal) {
    EXPECT_EQ(NextState(state, event), nullptr) << StateName(state) << " " << EventName(event);
  }
}

TEST(Introspector, ContractBreaksAndSilence) {
  struct Case {
    Break b;
    std::string extra;
  } cases[] = {
      {Break::kDeclaresWriteOnRead, "9PI table OPEN_READ WRITE OPEN_READ\n"},
      {Break::kNondeterministicTable, "9PI table OPEN_READ READ CLEAN\n"},
      {Break::kDeclaresUnusedCode, "9PI validates never-fires\n"},
  };
  for (const Case& k : cases) {
    Breaks b;
    b.Add(k.b);
    auto lines = Dump(b);
    // Only the presence of the extra line is checked, because the normal dump is still printed
    // around it.
    EXPECT_NE(std::find(lines.begin(), lines.end(), k.extra), lines.end()) << k.extra;
  }
  Breaks quiet;
  quiet.Add(Break::kNoBootDump);
  EXPECT_TRUE(Dump(quiet).empty());

  // The renamed code shows up when a frame is rejected, not in the dump, so this part calls
  // DecodeRejected directly.
  Breaks undeclared;
  undeclared.Add(Break::kUndeclaredDecodeCode);
  std::vector<std::string> lines;
  Introspector in([&](std::string_view l) { lines.emplace_back(l); }, undeclared);
  in.DecodeRejected(DecodeCode::kInvalidUtf8, 3, 72);
  EXPECT_EQ(lines, std::vector<std::string>{"9PI decode reject bad-utf8 tag=3 type=72\n"});

  Breaks untraced;
  untraced.Add(Break::kUntracedRejection);
  lines.clear();
  Introspector silent([&](std::string_view l) { lines.emplace_back(l); }, untraced);
  // The refused write must leave no line while the accepted read after it leaves one, which shows
  // that the flag hides rejections alone.
  silent.Fid(4, FidState::kOpenRead, FidEvent::kWrite, nullptr);
  const FidState open = FidState::kOpenRead;
  silent.Fid(4, FidState::kOpenRead, FidEvent::kRead, &open);
  EXPECT_EQ(lines, std::vector<std::string>{"9PI fid 4 OPEN_READ READ OPEN_READ\n"});

  Breaks mistraced;
  mistraced.Add(Break::kMistracedRead);
  lines.clear();
  Introspector wrong([&](std::string_view l) { lines.emplace_back(l); }, mistraced);
  // Fid 5 is reported as going to CLEAN although open was passed in. Fid 6 reads from OPEN_RDWR,
  // which the flag does not touch, so its record stays true.
  wrong.Fid(5, FidState::kOpenRead, FidEvent::kRead, &open);
  const FidState rdwr = FidState::kOpenRdwr;
  wrong.Fid(6, FidState::kOpenRdwr, FidEvent::kRead, &rdwr);
  EXPECT_EQ(lines, (std::vector<std::string>{"9PI fid 5 OPEN_READ READ CLEAN\n",
                                             "9PI fid 6 OPEN_RDWR READ OPEN_RDWR\n"}));

  Introspector off;
  off.BootDump();  // no sink: writing anything would crash
  off.DecodeRejected(DecodeCode::kDotName, 1, 72);
  EXPECT_FALSE(off.enabled());
}

}  // namespace
}  // namespace corvin::dotld
