#include "interp/styx/styx_session.h"

#include <vector>

#include <gtest/gtest.h>

namespace corvin {
namespace {

TEST(StyxSessionTest, TagsWrapToZeroAndSkipNotag) {
  StyxSession s = NewStyxSession(nullptr, nullptr, nullptr);
  EXPECT_EQ(s.NextTag(), 1);
  EXPECT_EQ(s.NextTag(), 2);
  uint16_t last = 2;
  while (last != 0xFFFE) last = s.NextTag();
  EXPECT_EQ(s.NextTag(), 0);  // not 0xFFFF
  EXPECT_EQ(s.NextTag(), 1);
  EXPECT_EQ(s.NextTag(), 2);
}

TEST(StyxSessionTest, FidTable) {
  StyxSession s = NewStyxSession(nullptr, nullptr, nullptr);
  EXPECT_EQ(s.AllocServerFid(), 1u);  // 0 is never allocated

  int64_t a = s.RegisterFid(1);
  int64_t b = s.RegisterFid(2);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(s.AllocServerFid(), 3u);

  s.ReleaseFid(a);  // only server fid 2 is bound now
  EXPECT_EQ(s.AllocServerFid(), 1u);
  EXPECT_EQ(*s.FidByID(b), 2u);
  EXPECT_EQ(s.FidByID(a).error().message(),
            "no styx fid with id 1 (clunked or never registered?)");
  EXPECT_EQ(s.FidByID(99).error().message(),
            "no styx fid with id 99 (clunked or never registered?)");

  // IDs are never reused; server fids are, and an attach on fid 0 does not
  // hide the gap at 1.
  EXPECT_EQ(s.RegisterFid(0), 3);
  EXPECT_EQ(s.AllocServerFid(), 1u);
  EXPECT_EQ(s.RegisterFid(1), 4);
  EXPECT_EQ(s.RegisterFid(5), 5);
  EXPECT_EQ(s.AllocServerFid(), 3u);
  s.ReleaseFid(42);  // unknown IDs are ignored
  EXPECT_EQ(s.Fids().size(), 4u);
}

// The lowest free fid after long runs of bound ones, gaps opened behind
// the search, and fids bound to two IDs at once.
TEST(StyxSessionTest, FidReuseAfterLongRuns) {
  StyxSession s = NewStyxSession(nullptr, nullptr, nullptr);
  std::vector<int64_t> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back(s.RegisterFid(s.AllocServerFid()));
  EXPECT_EQ(s.AllocServerFid(), 1001u);
  s.ReleaseFid(ids[499]);  // server fid 500
  EXPECT_EQ(s.AllocServerFid(), 500u);
  ids[499] = s.RegisterFid(500);
  EXPECT_EQ(s.AllocServerFid(), 1001u);

  const int64_t again = s.RegisterFid(7);  // fid 7 under a second ID
  s.ReleaseFid(ids[6]);
  EXPECT_EQ(s.AllocServerFid(), 1001u);  // still bound through `again`
  s.ReleaseFid(again);
  EXPECT_EQ(s.AllocServerFid(), 7u);
  s.ReleaseFid(again);  // a second release of the same ID changes nothing
  EXPECT_EQ(s.AllocServerFid(), 7u);
  s.ReleaseFid(ids[1]);
  s.ReleaseFid(ids[0]);
  EXPECT_EQ(s.AllocServerFid(), 1u);
}

TEST(StyxSessionTest, LastReply) {
  StyxSession s = NewStyxSession(nullptr, nullptr, nullptr);
  EXPECT_EQ(s.LastReplyType(), 0);
  EXPECT_EQ(s.LastReplyTypeName(), "");
  s.NoteReply(111);
  EXPECT_EQ(s.LastReplyType(), 111);
  EXPECT_EQ(s.LastReplyTypeName(), "Rwalk");
  s.NoteReply(200);
  EXPECT_EQ(s.LastReplyType(), 200);
  EXPECT_EQ(s.LastReplyTypeName(), "");
}

TEST(StyxSessionTest, Dispatch) {
  int calls = 0;
  const StyxOpTable ops = StyxOpTable().With(
      "test_dispatch_probe", [&calls](StyxSession& s, const Object&) -> Result<OpResult> {
        ++calls;
        return OpResult{Value(Object{{"tag", Value(int64_t{s.NextTag()})}}), ""};
      });
  StyxSession s = NewStyxSession(nullptr, nullptr, &ops);
  struct Case {
    const char* op;
    const char* err;
  };
  const std::vector<Case> cases = {
      {"lopen", R"(unknown styx op "lopen")"},  // a dotl name
      {"", R"(unknown styx op "")"},
      {"Tversion", R"(unknown styx op "Tversion")"},
  };
  for (const Case& c : cases) {
    Result<OpResult> r = StyxDispatch(s, c.op, Object{});
    ASSERT_FALSE(r.has_value()) << c.op;
    EXPECT_EQ(r.error().message(), c.err);
  }
  Result<OpResult> a = StyxDispatch(s, "assert", Object{});
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->Result.is_absent());
  EXPECT_EQ(a->ErrName, "");

  Result<OpResult> p = StyxDispatch(s, "test_dispatch_probe", Object{});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(p->Result, Value(Object{{"tag", Value(int64_t{1})}}));

  // A session without a table knows nothing, not even "assert".
  StyxSession bare = NewStyxSession(nullptr, nullptr, nullptr);
  EXPECT_EQ(StyxDispatch(bare, "assert", Object{}).error().message(), R"(unknown styx op "assert")");
}

TEST(StyxSessionTest, TableCopiesLeaveTheOriginalAlone) {
  const StyxOpTable base;
  const StyxOpTable more = base.With("extra", [](StyxSession&, const Object&) -> Result<OpResult> {
    return OpResult{};
  });
  EXPECT_EQ(base.Find("extra"), nullptr);
  EXPECT_NE(more.Find("extra"), nullptr);
  EXPECT_NE(base.Find("assert"), nullptr);
}

}  // namespace
}  // namespace corvin
