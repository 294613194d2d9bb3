/*
 * Checks the stat, qid and string codecs against hand-written bytes and exact error texts. One
 * sample record with its hex form is used in both directions, so encoder and decoder cannot drift
 * together unnoticed. Failure inputs start from the smallest valid record and are cut, extended or
 * patched at a known offset, so that a chosen check is the one that fails.
 */
#include "wire/styx/styx_stat.h"

#include <gtest/gtest.h>

#include "wire/test_hex.h"

namespace corvin {
namespace {

// The numeric fields hold differing bytes, so a swapped field or byte order changes the result.
// Gid is empty to put a zero-length string between two filled ones.
StyxStat Sample() {
  StyxStat st;
  st.Type = 0x0102;
  st.Dev = 0x03040506;
  st.Qid = {0x80, 0x0708090a, 0x1112131415161718};
  st.Mode = 0x800001ed;
  st.Atime = 0x01020304;
  st.Mtime = 0x05060708;
  st.Length = 0x0000000100000002;
  st.Name = "a";
  st.Uid = "bc";
  st.Gid = "";
  st.Muid = "d";
  return st;
}

// Every field at its offset, little-endian, strings in name/uid/gid/muid order.
const char* kSampleHex =
    "3300 0201 06050403 80 0a090807 1817161514131211 ed010080 04030201 08070605 "
    "0200000001000000 0100 61 0200 6263 0000 0100 64";

TEST(StyxStatTest, EncodeLaysOutEveryField) {
  EXPECT_EQ(EncodeStyxStat(Sample()), Hx(kSampleHex));
}

TEST(StyxStatTest, DecodeRoundTrips) {
  Bytes wire = Hx(kSampleHex);
  wire.push_back(0xee);  // bytes after the record are not its business
  auto r = DecodeStyxStat(wire);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->value, Sample());
  // 49 + 4 letters = 53, which is the declared 0x33 = 51 plus the two size bytes. The added 0xee
  // is not counted.
  EXPECT_EQ(r->consumed, 53u);
}

TEST(StyxStatTest, EmptyStringsGiveTheMinimalRecord) {
  StyxStat st;
  st.Qid.Path = 42;
  Bytes wire = EncodeStyxStat(st);
  ASSERT_EQ(wire.size(), 49u);
  // The size field is little-endian, so 47 is in the first byte and 0 in the second.
  EXPECT_EQ(wire[0], 47);
  EXPECT_EQ(wire[1], 0);
  auto r = DecodeStyxStat(wire);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->value, st);
  EXPECT_EQ(r->consumed, 49u);
}

TEST(StyxStatTest, DecodeErrors) {
  const Bytes empty49 = EncodeStyxStat(StyxStat{});
  // Takes the record by value and overwrites bytes from off onward, leaving empty49 intact for the
  // other rows. The patch must fit within the record.
  auto with = [&](Bytes b, size_t off, std::initializer_list<uint8_t> patch) {
    for (uint8_t v : patch) b[off++] = v;
    return b;
  };
  auto trimmed = [](Bytes b, size_t n) {
    b.resize(n);
    return b;
  };
  auto extended = [](Bytes b, size_t n) {
    b.resize(b.size() + n);
    return b;
  };
  struct Case { const char* name; Bytes in; const char* err; };
  // In the empty record the string lengths sit at offsets 41, 43, 45 and 47. The patch {0, 1} at
  // 41 declares 256 bytes for the name with 49 - 43 = 6 left. Rows that cut the record at 46 or 47
  // also lower the size to 44 or 45; otherwise the size check would fail before the strings are
  // reached.
  const Case cases[] = {
      {"fixed part", trimmed(empty49, 40), "stat: need >= 41 bytes for the fixed part, have 40"},
      {"size beyond range", with(empty49, 0, {100, 0}),
       "stat: inner size 100 exceeds buffer (47 available)"},
      {"size one short", with(empty49, 0, {46, 0}), "stat: inner size declared 46, actually parsed 47"},
      {"size covers trailing bytes", with(extended(empty49, 2), 0, {49, 0}),
       "stat: inner size declared 49, actually parsed 47"},
      {"name too long", with(empty49, 41, {0, 1}),
       "stat.name: string: declared length 256 exceeds buffer (6 remaining)"},
      {"uid too long", with(empty49, 43, {5, 0}),
       "stat.uid: string: declared length 5 exceeds buffer (4 remaining)"},
      {"gid length missing", with(trimmed(empty49, 46), 0, {44, 0}),
       "stat.gid: string: need >= 2 bytes for length"},
      {"muid length missing", with(trimmed(empty49, 47), 0, {45, 0}),
       "stat.muid: string: need >= 2 bytes for length"},
  };
  for (const auto& c : cases) {
    auto r = DecodeStyxStat(c.in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.err) << c.name;
  }
}

TEST(StyxStatTest, StringAndQid) {
  // The ff after "hi" stays unread: consumed is the 2 length bytes plus 2 letters.
  auto s = getStyxString(Hx("0200 6869 ff"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->value, "hi");
  EXPECT_EQ(s->consumed, 4u);
  auto empty = getStyxString(Hx("0000"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->value, "");
  EXPECT_EQ(empty->consumed, 2u);

  struct Case { const char* in; const char* err; };
  const Case string_errors[] = {
      {"", "string: need >= 2 bytes for length"},
      {"03", "string: need >= 2 bytes for length"},
      {"0300 6162", "string: declared length 3 exceeds buffer (2 remaining)"},
      {"ffff", "string: declared length 65535 exceeds buffer (0 remaining)"},
  };
  for (const auto& c : string_errors) {
    auto r = getStyxString(Hx(c.in));
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.err) << c.in;
  }

  // The last path byte is 0x80, so this also shows that the top bit of the 64-bit value survives.
  // The ff lies past the 13 bytes.
  auto q = decodeStyxQid(Hx("40 01000000 0200000000000080 ff"));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->value, (StyxQid{0x40, 1, 0x8000000000000002}));
  EXPECT_EQ(q->consumed, 13u);
  // One path byte is missing, which leaves 12.
  auto short_qid = decodeStyxQid(Hx("40 01000000 02000000000000"));
  ASSERT_FALSE(short_qid);
  EXPECT_EQ(short_qid.error().message(), "qid: need 13 bytes, have 12");
}

}  // namespace
}  // namespace corvin
