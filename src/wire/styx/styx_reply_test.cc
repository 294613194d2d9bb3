/*
 * Exercises the reply parsers with frames built from hex bodies, covering both the decoded fields
 * and the exact error texts. One table drives the failures: Err reduces parsers with different
 * result types to a common function that returns the message, so they can share rows. The
 * remaining tests feed well-formed frames, several with extra bytes at the end, and check the tag
 * and the fields. Type bytes are written as plain numbers instead of the styx constants, so a
 * wrong constant is caught too.
 */
#include "wire/styx/styx_reply.h"

#include <functional>

#include <gtest/gtest.h>

#include "base/byte_order.h"
#include "wire/test_hex.h"

namespace corvin {
namespace {

// A frame of the given type and tag whose size field is right.
Bytes Fr(uint8_t type, uint16_t tag, std::string_view body_hex = "") {
  Bytes body = Hx(body_hex);
  Bytes f;
  // The size counts the 7 header bytes as well as the body, so an empty body gives 7 and a lone
  // qid gives 20.
  AppendU32(&f, static_cast<uint32_t>(7 + body.size()));
  AppendU8(&f, type);
  AppendU16(&f, tag);
  AppendBytes(&f, body);
  return f;
}

Bytes Zeros(size_t n) { return Bytes(n, 0); }

// The first argument is taken by value, so a named frame passed in stays unchanged and can be used
// again for another case.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

using ErrFn = std::function<std::string(std::span<const uint8_t>)>;

// "" when the parser succeeds, else its message.
template <typename F>
ErrFn Err(F parse) {
  // The parser is copied into the closure, so the returned function stays valid after Err returns.
  // An empty string means success, and a table row that wrongly parses therefore fails against its
  // expected text.
  return [parse](std::span<const uint8_t> b) {
    auto r = parse(b);
    return r ? std::string() : r.error().message();
  };
}

// The 13 wire bytes of kQidValue: type 0x80, then version 1 and path 2 in little-endian order. The
// two constants must be changed together.
const char* kQid = "80 01000000 0200000000000000";
const StyxQid kQidValue{0x80, 1, 2};

TEST(StyxReplyTest, Failures) {
  // The smallest stat: 41 fixed bytes plus four empty strings of 2 length bytes, 49 in all, with
  // an inner size of 47.
  const Bytes stat49 = EncodeStyxStat(StyxStat{});
  Bytes stat_short_size = stat49;
  // Lowers the inner size from 47 to 46 and leaves the strings alone, so the fields still parse to
  // 47 bytes and the two disagree.
  stat_short_size[0] = 46;
  // Outer n is 0x3c = 60 but just 49 bytes follow, so the parser stops before it decodes the stat.
  Bytes n60 = Fr(125, 1, "3c00");
  n60 = Cat(n60, stat49);
  // Outer n is 0x32 = 50 and 50 bytes are there, but the stat ends after 49. The spare byte lies
  // inside n, so it is an error and not ignorable trailing data.
  Bytes n50 = Cat(Fr(125, 1, "3200"), Cat(stat49, Zeros(1)));
  // Outer n is 0x28 = 40 and agrees with the frame, which lets the stat decoder be reached with
  // one byte less than its 41-byte fixed part.
  Bytes n40 = Cat(Fr(125, 1, "2800"), Zeros(40));
  // Outer n is 0x31 = 49 and correct, so the failure comes from the inner size and carries the
  // "Rstat.stat" prefix.
  Bytes inner = Cat(Fr(125, 1, "3100"), stat_short_size);

  struct Case { const char* name; ErrFn parse; Bytes in; const char* err; };
  // Apart from the empty Rwstat frame, the "short" inputs are one byte below the minimum, such as
  // 19 for Rattach and 23 for Ropen. The "type" inputs are long enough to pass the length check:
  // the Rattach one has 7 + 13 = 20 bytes. The count rows have the right type, so they get as far
  // as the comparison with the bytes left.
  const Case cases[] = {
      // Length comes first: a short frame is refused before its type is read.
      {"Rattach short", Err(ParseStyxRattach), Zeros(19), "Rattach: frame too short (19, want >= 20)"},
      {"Rattach type", Err(ParseStyxRattach), Fr(107, 1, "0d00" + std::string(22, '0')),
       "Rattach: reply type byte = 107 (Rerror), want 105 (Rattach) or 107 (Rerror, the failure reply)"},
      {"Rauth short", Err(ParseStyxRauth), Zeros(19), "Rauth: frame too short (19)"},
      {"Rauth type", Err(ParseStyxRauth), Fr(105, 1, kQid),
       "Rauth: reply type byte = 105 (Rattach), want 103 (Rauth) or 107 (Rerror, the failure reply)"},
      {"Rflush short", Err(ParseStyxRflush), Zeros(6), "Rflush: frame too short"},
      {"Rflush unknown type", Err(ParseStyxRflush), Fr(106, 1),
       "Rflush: reply type byte = 106 (unknown), want 109 (Rflush) or 107 (Rerror, the failure reply)"},
      {"Rclunk short", Err(ParseStyxRclunk), Hx("070000 00 79 00"), "Rclunk: frame too short"},
      {"Rclunk given Rstat", Err(ParseStyxRclunk), Fr(125, 1),
       "Rclunk: reply type byte = 125 (Rstat), want 121 (Rclunk) or 107 (Rerror, the failure reply)"},
      {"Rremove short", Err(ParseStyxRremove), Zeros(6), "Rremove: frame too short"},
      {"Rremove type", Err(ParseStyxRremove), Fr(0, 1),
       "Rremove: reply type byte = 0 (unknown), want 123 (Rremove) or 107 (Rerror, the failure reply)"},
      {"Rwstat short", Err(ParseStyxRwstat), Zeros(0), "Rwstat: frame too short"},
      {"Rwstat type", Err(ParseStyxRwstat), Fr(126, 1),
       "Rwstat: reply type byte = 126 (Twstat), want 127 (Rwstat) or 107 (Rerror, the failure reply)"},
      {"Ropen short", Err(ParseStyxRopen), Zeros(23), "Ropen: frame too short (23)"},
      {"Ropen type", Err(ParseStyxRopen), Fr(115, 1, std::string(kQid) + "00000000"),
       "Ropen: reply type byte = 115 (Rcreate), want 113 (Ropen) or 107 (Rerror, the failure reply)"},
      {"Rcreate short", Err(ParseStyxRcreate), Zeros(23), "Rcreate: frame too short (23)"},
      {"Rcreate type", Err(ParseStyxRcreate), Fr(113, 1, std::string(kQid) + "00000000"),
       "Rcreate: reply type byte = 113 (Ropen), want 115 (Rcreate) or 107 (Rerror, the failure reply)"},
      {"Rread short", Err(ParseStyxRread), Zeros(10), "Rread: frame too short (10)"},
      {"Rread type", Err(ParseStyxRread), Fr(119, 1, "00000000"),
       "Rread: reply type byte = 119 (Rwrite), want 117 (Rread) or 107 (Rerror, the failure reply)"},
      {"Rread count", Err(ParseStyxRread), Fr(117, 1, "05000000 616263"),
       "Rread: declared count 5, frame has 3 bytes left"},
      {"Rread huge count", Err(ParseStyxRread), Fr(117, 1, "ffffffff"),
       "Rread: declared count 4294967295, frame has 0 bytes left"},
      {"Rwrite short", Err(ParseStyxRwrite), Zeros(10), "Rwrite: frame too short (10)"},
      {"Rwrite type", Err(ParseStyxRwrite), Fr(117, 1, "00000000"),
       "Rwrite: reply type byte = 117 (Rread), want 119 (Rwrite) or 107 (Rerror, the failure reply)"},
      {"Rerror short", Err(ParseStyxRerror), Zeros(8), "Rerror: frame too short (8 bytes; need >= 9)"},
      // Wanting Rerror itself, the reminder about Rerror is left off.
      {"Rerror given Rattach", Err(ParseStyxRerror), Fr(105, 1, kQid),
       "Rerror: reply type byte = 105 (Rattach), want 107 (Rerror)"},
      {"Rerror ename", Err(ParseStyxRerror), Fr(107, 1, "0a00 6162636465"),
       "Rerror: ename truncated (need 5 more bytes)"},
      {"Rerror max ename", Err(ParseStyxRerror), Fr(107, 1, "ffff"),
       "Rerror: ename truncated (need 65535 more bytes)"},
      {"Rstat short", Err(ParseStyxRstat), Zeros(8), "Rstat: frame too short (8)"},
      {"Rstat type", Err(ParseStyxRstat), Fr(127, 1, "0000"),
       "Rstat: reply type byte = 127 (Rwstat), want 125 (Rstat) or 107 (Rerror, the failure reply)"},
      {"Rstat outer n", Err(ParseStyxRstat), n60, "Rstat: outer n=60 but frame has 49 bytes left"},
      {"Rstat trailing byte inside n", Err(ParseStyxRstat), n50,
       "Rstat: outer n=50 but stat parsed 49 bytes"},
      {"Rstat inner short", Err(ParseStyxRstat), n40,
       "Rstat.stat: stat: need >= 41 bytes for the fixed part, have 40"},
      {"Rstat inner size", Err(ParseStyxRstat), inner,
       "Rstat.stat: stat: inner size declared 46, actually parsed 47"},
      {"Rwalk short", Err(ParseStyxRwalk), Zeros(8), "Rwalk: frame too short (8)"},
      {"Rwalk type", Err(ParseStyxRwalk), Fr(107, 1, "0000"),
       "Rwalk: reply type byte = 107 (Rerror), want 111 (Rwalk) or 107 (Rerror, the failure reply)"},
      {"Rwalk count", Err(ParseStyxRwalk), Fr(111, 1, std::string("0200") + kQid),
       "Rwalk: declared 2 qids, frame has 13 bytes after header"},
  };
  // The case name is added to the output because the rows share this one assertion.
  for (const auto& c : cases) EXPECT_EQ(c.parse(c.in), c.err) << c.name;
}

TEST(StyxReplyTest, EmptyRepliesGiveTheTag) {
  struct Case { std::function<Result<uint16_t>(std::span<const uint8_t>)> parse; uint8_t type; };
  // These four share one helper, so the table mainly proves that each is tied to its own type
  // byte.
  const Case cases[] = {{ParseStyxRflush, 109}, {ParseStyxRclunk, 121}, {ParseStyxRremove, 123},
                        {ParseStyxRwstat, 127}};
  for (const auto& c : cases) {
    auto r = c.parse(Fr(c.type, 0x1234));
    ASSERT_TRUE(r) << int(c.type) << ": " << r.error().message();
    EXPECT_EQ(*r, 0x1234);
    // Trailing bytes and a size field that disagrees are not looked at.
    Bytes odd = Cat(Fr(c.type, 7), Zeros(3));
    // Overwrites the size field at offset 0 with 0, although the frame is 10 bytes long.
    PutU32(&odd, 0, 0);
    auto r2 = c.parse(odd);
    ASSERT_TRUE(r2) << int(c.type);
    EXPECT_EQ(*r2, 7);
  }
}

TEST(StyxReplyTest, QidReplies) {
  // The two extra zero bytes after the qid must not disturb the result.
  auto at = ParseStyxRattach(Cat(Fr(105, 3, kQid), Zeros(2)));
  ASSERT_TRUE(at) << at.error().message();
  EXPECT_EQ(at->tag, 3);
  EXPECT_EQ(at->qid, kQidValue);
  auto au = ParseStyxRauth(Fr(103, 4, kQid));
  ASSERT_TRUE(au) << au.error().message();
  EXPECT_EQ(au->tag, 4);
  EXPECT_EQ(au->qid, kQidValue);
  using OpenParser = Result<StyxOpenReply> (*)(std::span<const uint8_t>);
  // Both messages have the same body, so one frame layout serves for the pair and just the type
  // byte changes.
  const std::pair<OpenParser, uint8_t> open_like[] = {{ParseStyxRopen, 113}, {ParseStyxRcreate, 115}};
  for (auto [parse, type] : open_like) {
    // The last four bytes are the iounit: 00 20 00 00 in little-endian order is 0x2000.
    auto r = parse(Fr(type, 5, std::string(kQid) + "00200000"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->tag, 5);
    EXPECT_EQ(r->qid, kQidValue);
    EXPECT_EQ(r->iounit, 0x2000u);
  }
}

TEST(StyxReplyTest, Rwalk) {
  // A walk reply with a count of zero is a success with an empty list, not an error.
  auto none = ParseStyxRwalk(Fr(111, 1, "0000"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->qids.empty());
  // Two qids take 26 bytes after the count; the final ffff lies beyond them and is ignored. The
  // second qid differs from the first in every field, so reading the same one twice would show.
  auto two = ParseStyxRwalk(Fr(111, 2, std::string("0200") + kQid + "00 05000000 0600000000000000 ffff"));
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(two->tag, 2);
  ASSERT_EQ(two->qids.size(), 2u);
  EXPECT_EQ(two->qids[0], kQidValue);
  EXPECT_EQ(two->qids[1], (StyxQid{0, 5, 6}));
}

TEST(StyxReplyTest, RreadRwriteRerror) {
  // A count of 0 succeeds with empty data, which a caller must tell apart from a failed parse.
  auto empty = ParseStyxRread(Fr(117, 1, "00000000"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->data.empty());
  // Six bytes follow the count but it says 3, so the result stops at "abc" and the rest is
  // dropped.
  auto three = ParseStyxRread(Fr(117, 9, "03000000 616263 646566"));
  ASSERT_TRUE(three);
  EXPECT_EQ(three->tag, 9);
  EXPECT_EQ(three->data, (Bytes{'a', 'b', 'c'}));

  // 00 10 00 00 is 0x1000 = 4096.
  auto w = ParseStyxRwrite(Fr(119, 2, "00100000"));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->tag, 2);
  EXPECT_EQ(w->count, 4096u);

  // An empty ename still parses: the result holds a value, and that value is the empty string.
  auto e0 = ParseStyxRerror(Fr(107, 1, "0000"));
  ASSERT_TRUE(e0);
  EXPECT_EQ(*e0, "");
  // The length 3 covers 6e 6f 21, "no!"; the ffff after it is not part of the text.
  auto e = ParseStyxRerror(Fr(107, 1, "0300 6e6f21 ffff"));
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, "no!");
}

TEST(StyxReplyTest, Rstat) {
  StyxStat st;
  st.Name = "file";
  st.Length = 10;
  Bytes wire = EncodeStyxStat(st);
  Bytes n;
  // n is the full encoded length, inner size field included: 49 + 4 letters = 53.
  AppendU16(&n, static_cast<uint16_t>(wire.size()));
  // The four zero bytes lie outside n and are accepted, unlike the spare byte inside n in the
  // failure table.
  Bytes frame = Cat(Cat(Fr(125, 8, HexEncode(n)), wire), Zeros(4));  // trailing bytes after n
  auto r = ParseStyxRstat(frame);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->tag, 8);
  EXPECT_EQ(r->stat, st);
}

// Tries both ends of the named range and the number just past it. 106 sits inside the range but
// has no message, so a lookup must allow for the gap.
TEST(StyxReplyTest, Names) {
  EXPECT_EQ(styxMsgName(100), "Tversion");
  EXPECT_EQ(styxMsgName(106), "unknown");
  EXPECT_EQ(styxMsgName(107), "Rerror");
  EXPECT_EQ(styxMsgName(127), "Rwstat");
  EXPECT_EQ(styxMsgName(128), "unknown");
  EXPECT_EQ(styxMsgName(7), "unknown");
}

}  // namespace
}  // namespace corvin
