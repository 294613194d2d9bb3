/*
 * Exercises the request decoder, the UTF-8 check and the stat encoder directly on byte arrays,
 * with no connection or tree involved. Good frames come from the builders in testing, and bad ones
 * are made by patching those bytes or by assembling a body by hand. A refusal is judged by a
 * fragment of its error text, so rewording a decoder message can fail a case here.
 */
#include "messages.h"

#include <gtest/gtest.h>

#include "test_client.h"

namespace corvin::styxd {
namespace {

using testing::Body;
using testing::Frame;

TEST(DecodeRequest, ReadsEveryFieldOfWellFormedFrames) {
  auto walk = DecodeRequest(testing::Twalk(3, 1, 2, {"a", "bc"}));
  ASSERT_TRUE(walk.has_value()) << walk.error();
  EXPECT_EQ(walk->type, kTwalk);
  EXPECT_EQ(walk->tag, 3);
  EXPECT_EQ(walk->fid, 1u);
  EXPECT_EQ(walk->newfid, 2u);
  EXPECT_EQ(walk->wnames, (std::vector<std::string>{"a", "bc"}));

  const Bytes write_frame = testing::Twrite(4, 7, 1ull << 40, "xyz");  // the data points into it
  auto write = DecodeRequest(write_frame);
  ASSERT_TRUE(write.has_value()) << write.error();
  // 1 << 40 does not fit in 32 bits, so an offset cut to its low half would come back as 0.
  EXPECT_EQ(write->offset, 1ull << 40);
  EXPECT_EQ(write->count, 3u);
  EXPECT_EQ(std::string(write->data.begin(), write->data.end()), "xyz");

  testing::WstatFields f;
  f.name = "new";
  f.length = 9;
  auto wstat = DecodeRequest(testing::Twstat(5, 8, f));
  ASSERT_TRUE(wstat.has_value()) << wstat.error();
  EXPECT_EQ(wstat->stat.name, "new");
  EXPECT_EQ(wstat->stat.length, 9u);
  // The mode was not set in f and arrives as all ones, which in a wstat means "leave this field
  // alone".
  EXPECT_EQ(wstat->stat.mode, 0xFFFFFFFFu);
}

Bytes WithTrailingByte(Bytes frame) {
  frame.push_back(0);
  // Patches the low byte of the little-endian size[4] alone, so the grown frame must stay under
  // 256 bytes. Tstat goes from 11 to 12.
  frame[0] = static_cast<uint8_t>(frame.size());
  return frame;
}

TEST(DecodeRequest, RefusesMalformedBodies) {
  Bytes bad_utf8 = testing::Tattach(1, 0, "ok");
  // The last two bytes are the length prefix of aname, so the third from the end is the 'k'.
  bad_utf8[bad_utf8.size() - 3] = 0xFF;  // inside "ok"
  Bytes stat_size_lies = testing::Twstat(1, 0, {});
  // size[4], type[1], tag[2], fid[4] and nstat[2] take 13 bytes, which puts the inner size at
  // index 13.
  stat_size_lies[13] ^= 1;  // the inner size[2] no longer matches nstat
  struct Case {
    const char* what;
    Bytes frame;
    const char* detail;  // a piece the refusal must contain
  } cases[] = {
      {"trailing byte after Tstat", WithTrailingByte(testing::Tstat(1, 0)), "1 trailing bytes"},
      {"trailing byte after Tclunk", WithTrailingByte(testing::Tclunk(1, 0)), "trailing"},
      {"string length past the body", Frame(104, 1, Body().U32(0).U32(~0u).U16(50).Raw({'a'})), "overruns the body"},
      {"invalid UTF-8 in uname", bad_utf8, "not valid UTF-8"},
      {"Twrite count past the body", Frame(118, 1, Body().U32(0).U64(0).U32(10).Raw({'a'})), "declares 10 bytes"},
      {"nwname past the body", Frame(110, 1, Body().U32(0).U32(1).U16(0xFFFF)), "wname[0]"},
      {"Tread cut short", Frame(116, 1, Body().U32(0).U64(0)), "Tread.count"},
      {"stat size disagreeing with nstat", stat_size_lies, "stat.size"},
      {"not a request type", Frame(200, 1, Body()), "not a 9P2000 request"},
      {"an R-type sent as a request", Frame(101, 1, Body()), "not a 9P2000 request"},
  };
  for (const Case& c : cases) {
    auto got = DecodeRequest(c.frame);
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_NE(got.error().find(c.detail), std::string::npos) << c.what << ": " << got.error();
  }
}

TEST(Utf8, AcceptsOnlyWellFormedText) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},          {"plain", true},         {"h\xC3\xA9", true},  {"\xF0\x9F\x98\x80", true},
      {"\xFF", false},     {"\xC3", false},         {"\xC0\xAF", false},  // overlong '/'
      {"\xED\xA0\x80", false},                                            // surrogate
      {"\xF4\x90\x80\x80", false},                                        // above U+10FFFF
      {"a\x80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidUtf8(c.text), c.valid) << ::testing::PrintToString(c.text);
}

TEST(EncodeStat, SizeFieldCountsTheBytesAfterIt) {
  Stat st;
  st.name = "f";
  st.uid = "adm";
  Bytes rec = EncodeStat(st);
  // The fixed fields take 41 bytes and the four string length prefixes 8, hence 49. With "f" and
  // "adm" the record is 53 bytes and its size field says 51.
  EXPECT_EQ(rec.size(), 49u + 1 + 3);
  EXPECT_EQ(rec[0] | rec[1] << 8, static_cast<int>(rec.size() - 2));
}

}  // namespace
}  // namespace corvin::styxd
