/*
 * Checks the message codec without a connection: EncodeBody output is compared with hand-written
 * hex, and DecodeExact must accept exactly the bytes that belong to a message. Bodies exclude the
 * 7-byte frame header, and for messages with a payload they hold only the fixed part, so the
 * payload is set or read separately. The registry supplies an empty message for a type number,
 * which lets one loop cover many types. Integers in the hex strings are little-endian and strings
 * have a 2-byte length in front.
 */
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "base/byte_order.h"
#include "base/linux_errno.h"
#include "p9/buffer.h"
#include "p9/messages.h"
#include "p9/registry.h"
#include "p9/test_util.h"

namespace corvin::p9 {
namespace {

// Returns the filled message as its base type, so one table can hold every kind. M can't be
// deduced from a lambda and has to be named at each call.
template <class M>
std::unique_ptr<Message> Mk(std::function<void(M&)> fill) {
  auto m = std::make_unique<M>();
  fill(*m);
  return m;
}

// A QID takes 13 bytes on the wire: one byte, then a 4-byte and an 8-byte integer. The three
// values differ, so swapped fields would show. kQHex is the same QID and the two must change
// together.
const QID kQ{0x80, 1, 2};
const char* kQHex = "80 01000000 0200000000000000";

// Wire-exact bodies, one family per block.
TEST(CodecTest, WireBodies) {
  // The hex is the contract with the other side, so the numbers are written out: permissions 0644
  // are 0x1a4 and appear as a4010000, and a Count of 7680 is 0x1e00 and appears as 001e0000. Runs
  // of 104 zeros stand for 52 zero bytes of fields left unset.
  struct Case { std::unique_ptr<Message> m; std::string hex; };
  Case cases[] = {
      // session
      {Mk<Tversion>([](auto& m) { m.MSize = 8192; m.Version = "9P2000.L"; }),
       "00200000 0800 3950323030302e4c"},
      {Mk<Tattach>([](auto& m) {
         // kNoFid and kNoUID both go out as ffffffff. The 0000 between them is the user name, left
         // unset and so sent as a zero length, ahead of the 4-byte "/tmp".
         m.FID = 1; m.Auth.AuthenticationFID = kNoFid; m.Auth.AttachName = "/tmp"; m.Auth.UID = kNoUID;
       }), "01000000 ffffffff 0000 0400 2f746d70 ffffffff"},
      {Mk<Tauth>([](auto& m) { m.AuthenticationFID = 5; m.UserName = "u"; m.UID = 0; }),
       "05000000 0100 75 0000 00000000"},
      {Mk<Rattach>([](auto& m) { m.QID = kQ; }), kQHex},
      {Mk<Tflush>([](auto& m) { m.OldTag = 0x1234; }), "3412"},
      {Mk<Rlerror>([](auto& m) { m.Error = 2; }), "02000000"},
      // walking
      {Mk<Twalk>([](auto& m) { m.FID = 1; m.NewFID = 2; m.Names = {"a", "bc"}; }),
       "01000000 02000000 0200 0100 61 0200 6263"},
      {Mk<Rwalk>([](auto& m) { m.QIDs = {kQ}; }), std::string("0100 ") + kQHex},
      {Mk<Twalkgetattr>([](auto& m) { m.FID = 1; m.NewFID = 2; }), "01000000 02000000 0000"},
      // opening and creating
      {Mk<Tlopen>([](auto& m) { m.FID = 3; m.Flags = 2; }), "03000000 02000000"},
      {Mk<Rlopen>([](auto& m) { m.QID = kQ; m.IoUnit = 8168; }), std::string(kQHex) + " e81f0000"},
      {Mk<Tlcreate>([](auto& m) { m.FID = 1; m.Name = "f"; m.OpenFlags = 0x241; m.Permissions = 0644; m.GID = kNoGID; }),
       "01000000 0100 66 41020000 a4010000 ffffffff"},
      {Mk<Tucreate>([](auto& m) { m.FID = 1; m.Name = "f"; m.OpenFlags = 2; m.Permissions = 0600; m.GID = 5; m.UID = 6; }),
       "01000000 0100 66 02000000 80010000 05000000 06000000"},
      {Mk<Tmkdir>([](auto& m) { m.Directory = 1; m.Name = "d"; m.Permissions = 0755; m.GID = kNoGID; }),
       "01000000 0100 64 ed010000 ffffffff"},
      {Mk<Tumkdir>([](auto& m) { m.Directory = 1; m.Name = "d"; m.Permissions = 0755; m.GID = 0; m.UID = 7; }),
       "01000000 0100 64 ed010000 00000000 07000000"},
      {Mk<Tsymlink>([](auto& m) { m.Directory = 1; m.Name = "l"; m.Target = "t"; m.GID = kNoGID; }),
       "01000000 0100 6c 0100 74 ffffffff"},
      {Mk<Tusymlink>([](auto& m) { m.Directory = 1; m.Name = "l"; m.Target = "t"; m.GID = 1; m.UID = 2; }),
       "01000000 0100 6c 0100 74 01000000 02000000"},
      {Mk<Tmknod>([](auto& m) { m.Directory = 1; m.Name = "n"; m.Mode = 0x11a4; m.Major = 1; m.Minor = 2; m.GID = 3; }),
       "01000000 0100 6e a4110000 01000000 02000000 03000000"},
      {Mk<Tumknod>([](auto& m) { m.Directory = 1; m.Name = "n"; m.Mode = 0x11a4; m.UID = 9; }),
       "01000000 0100 6e a4110000 00000000 00000000 00000000 09000000"},
      // names
      {Mk<Trename>([](auto& m) { m.FID = 1; m.Directory = 2; m.Name = "x"; }), "01000000 02000000 0100 78"},
      {Mk<Trenameat>([](auto& m) { m.OldDirectory = 1; m.OldName = "a"; m.NewDirectory = 2; m.NewName = "b"; }),
       "01000000 0100 61 02000000 0100 62"},
      {Mk<Tunlinkat>([](auto& m) { m.Directory = 1; m.Name = "d"; m.Flags = 0x200; }), "01000000 0100 64 00020000"},
      {Mk<Tlink>([](auto& m) { m.Directory = 1; m.Target = 2; m.Name = "h"; }), "01000000 02000000 0100 68"},
      {Mk<Rreadlink>([](auto& m) { m.Target = "\xe2\x82\xac"; }), "0300 e282ac"},
      // attributes
      {Mk<Tgetattr>([](auto& m) { m.FID = 1; m.AttrMask.Mode = m.AttrMask.Size = m.AttrMask.DataVersion = true; }),
       "01000000 0122000000000000"},
      {Mk<Tsetattr>([](auto& m) { m.FID = 1; m.Valid.MTimeNotSystemTime = true; }),
       "01000000 00010000" + std::string(104, '0')},
      {Mk<Rstatfs>([](auto& m) { m.FSStat.Type = 0x01021997; m.FSStat.NameLength = 255; }),
       "97190201" + std::string(104, '0') + "ff000000"},
      {Mk<Txattrwalk>([](auto& m) { m.FID = 1; m.NewFID = 2; m.Name = "user.a"; }),
       "01000000 02000000 0600 757365722e61"},
      {Mk<Rxattrwalk>([](auto& m) { m.Size = 5; }), "0500000000000000"},
      {Mk<Txattrcreate>([](auto& m) { m.FID = 2; m.Name = "a"; m.AttrSize = 3; m.Flags = 1; }),
       "02000000 0100 61 0300000000000000 01000000"},
      // data and directories
      {Mk<Tread>([](auto& m) { m.FID = 1; m.Offset = 0x100; m.Count = 7680; }), "01000000 0001000000000000 001e0000"},
      {Mk<Rwrite>([](auto& m) { m.Count = 3; }), "03000000"},
      {Mk<Treaddir>([](auto& m) { m.Directory = 1; m.Offset = 2; m.Count = 3; }), "01000000 0200000000000000 03000000"},
      {Mk<Tfsync>([](auto& m) { m.FID = 4; }), "04000000"},
      // locks
      {Mk<Tlock>([](auto& m) { m.FID = 1; m.Type = LockType::kWrite; m.Length = 10; m.PID = 7; m.Client = "c"; }),
       "01000000 01 00000000 0000000000000000 0a00000000000000 07000000 0100 63"},
      {Mk<Rlock>([](auto& m) { m.Status = LockStatus::kGrace; }), "03"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.m->String());
    Bytes body = EncodeBody(*c.m);
    // Comparing with fixed hex matters beside the round trip below: an encoder and a decoder that
    // share the same mistake would still agree with each other. Passing the expected text through
    // Hx and back removes its spaces.
    EXPECT_EQ(HexEncode(body), HexEncode(Hx(c.hex)));
    // Read back through the registry's empty instance: same message again.
    auto back = Registry::Get().New(c.m->Type());
    // New gives null for a type number that is not registered, so this must hold before *back is
    // used.
    ASSERT_NE(back, nullptr);
    Buffer b(body);
    ASSERT_TRUE(DecodeExact(*back, b));
    EXPECT_EQ(EncodeBody(*back), body);
    EXPECT_EQ(back->String(), c.m->String());
  }
}

// Every registered type that is not a payloader: a body one byte short or
// one byte long is refused, an exact one is taken.
TEST(CodecTest, EveryTypeRefusesShortAndLongBodies) {
  // Default messages are enough here, as their empty strings and lists still write their length
  // fields. Each decode gets a new instance, so nothing left by an earlier attempt can affect the
  // next.
  const Registry& r = Registry::Get();
  int seen = 0;
  for (int t = 0; t < 256; t++) {
    auto m = r.New(static_cast<uint8_t>(t));
    // Payload messages are skipped because their body is only the fixed part and is also checked
    // against a payload held elsewhere; the Payloads test covers them.
    if (!m || m->AsPayloader()) continue;
    seen++;
    SCOPED_TRACE(m->Name());
    Bytes body = EncodeBody(*m);
    Buffer exact(body);
    EXPECT_TRUE(DecodeExact(*r.New(t), exact));
    Bytes longer = body;
    longer.push_back(0);
    Buffer l(longer);
    EXPECT_FALSE(DecodeExact(*r.New(t), l));
    // An empty body has no shorter form, and size() - 1 would wrap around to a huge length.
    if (!body.empty()) {
      Buffer s{std::span<const uint8_t>(body).first(body.size() - 1)};
      EXPECT_FALSE(DecodeExact(*r.New(t), s));
    }
  }
  // 65 registered types less the three with a payload, Twrite, Rread and Rreaddir. The count stops
  // the loop from passing by skipping types, and it must be raised when a type without a payload
  // is added.
  EXPECT_EQ(seen, 62);
}

TEST(CodecTest, Registry) {
  const Registry& r = Registry::Get();
  EXPECT_EQ(r.Count(), 65u);
  // The constant and the largest size found among the registered messages must agree, since the
  // client's data chunk is the message size less this number. The 153 comes from Rgetattr, as the
  // last check shows; a larger fixed body would change every chunk size.
  EXPECT_EQ(r.maxFixedBodySize(), kMaxFixedBodySize);
  EXPECT_EQ(r.maxFixedBodySize(), 153u);
  for (int t : {107, 54, 55, 106, 124, 125, 0, 255}) EXPECT_FALSE(r.Known(t)) << t;
  for (int t : {7, 8, 41, 117, 118, 126, 135}) EXPECT_TRUE(r.Known(t)) << t;
  // The sizes leave out the payload: Twrite is fid 4 + offset 8 + count 4 = 16, and the two
  // replies are just their 4-byte count.
  EXPECT_EQ(CalculateSize(Twrite()), 16u);
  EXPECT_EQ(CalculateSize(Rread()), 4u);
  EXPECT_EQ(CalculateSize(Rreaddir()), 4u);
  EXPECT_EQ(CalculateSize(Rgetattr()), 153u);
}

TEST(CodecTest, FidSendsItsLowHalf) {
  Tclunk c;
  // A FID is wider in memory than the 4 bytes it gets on the wire. The upper half is dropped
  // without an error, so two FIDs that differ by 2^32 look the same to the server.
  c.FID = 0x1'0000'0007;
  EXPECT_EQ(HexEncode(EncodeBody(c)), "07000000");
}

TEST(CodecTest, Masks) {
  AttrMask m;
  m.Mode = m.Size = m.DataVersion = true;
  // Mode is bit 0, Size bit 9 and DataVersion bit 13: 0x1 + 0x200 + 0x2000 = 0x2201.
  EXPECT_EQ(m.Bits(), 0x2201u);
  // The mask has 14 bits, 0 to 13. Higher bits are dropped when read, so unknown flags don't
  // survive into a mask that is sent on. SetAttrMask below does the same above its nine bits, with
  // MTimeNotSystemTime as the top one, 0x100.
  EXPECT_EQ(AttrMask::FromBits(0xFFFF'FFFF'FFFF'C000ull | 0x2201).Bits(), 0x2201u);
  EXPECT_EQ(AttrMask::FromBits(0x3FFF), AttrMask::All());
  SetAttrMask s;
  s.MTimeNotSystemTime = true;
  EXPECT_EQ(s.Bits(), 0x100u);
  EXPECT_EQ(SetAttrMask::FromBits(0xFFFFFE00u | 0x100), s);
  Buffer b;
  WriteQID(b, kQ);
  EXPECT_EQ(FormatHex(b.bytes()), "80 01 00 00 00 02 00 00 00 00 00 00 00");
}

// Bodies that must leave the buffer overrun.
TEST(CodecTest, Rejections) {
  // Each body breaks one rule. The UTF-8 cases are strict: c0 80 is an overlong form of U+0000, ed
  // a0 80 is the surrogate U+D800, and f4 90 80 80 is U+110000, one past the last code point.
  // Counts are checked against what follows, as in the Twalk that announces three names and
  // carries two.
  struct Case { const char* name; uint8_t type; std::string hex; };
  // A string, so that substr can cut two hex digits, which is one byte, off the second QID.
  const std::string q = kQHex;
  const Case cases[] = {
      {"rwalk one byte short", 111, "0200 " + q + q.substr(0, q.size() - 2)},
      {"rwalk count above entries", 111, "0300 " + q + q},
      {"twalk names missing", 110, "01000000 02000000 0300 0100 61 0100 62"},
      {"rreadlink 0xff", 23, "0100 ff"},
      {"rreadlink overlong", 23, "0200 c080"},
      {"rreadlink surrogate", 23, "0300 eda080"},
      {"rreadlink above U+10FFFF", 23, "0400 f4908080"},
      {"rreadlink cut sequence", 23, "0200 e282"},
      {"rreadlink length past end", 23, "0500 6162"},
      {"rversion bad utf-8", 101, "00200000 0200 c3 28"},
      {"rlerror short", 7, "020000"},
      {"rgetattr short", 25, std::string(2 * 152, '0')},
  };
  for (const auto& c : cases) {
    auto m = Registry::Get().New(c.type);
    Buffer b(Hx(c.hex));
    EXPECT_FALSE(DecodeExact(*m, b)) << c.name;
  }
  Buffer ok(Hx("0400 f48fbfbf"));  // U+10FFFF itself is fine
  Rreadlink rl;
  EXPECT_TRUE(DecodeExact(rl, ok));
}

TEST(CodecTest, PermissionsAreMaskedWhenReadBack) {
  // 0x81a4 is 0644 plus the regular-file bit 0x8000. Tlcreate keeps only the permission bits,
  // while Tmknod must keep the whole value because its file type bits say what kind of node to
  // make.
  Tlcreate c;
  Buffer b(Hx("01000000 0100 66 00000000 a4810000 00000000"));
  ASSERT_TRUE(DecodeExact(c, b));
  EXPECT_EQ(c.Permissions, 0644u);
  Tmknod n;
  Buffer bn(Hx("01000000 0100 6e a4810000 00000000 00000000 00000000"));
  ASSERT_TRUE(DecodeExact(n, bn));
  EXPECT_EQ(n.Mode, 0x81a4u);
}

TEST(CodecTest, Payloads) {
  Twrite w;
  const Bytes data = {1, 2, 3};
  w.FID = 1;
  w.Offset = 9;
  // The message refers to the caller's bytes, so data must stay alive and unchanged as long as w
  // uses it. The encoded body ends with the count 3 and not with the bytes themselves.
  w.LendData(data);
  EXPECT_EQ(HexEncode(EncodeBody(w)), "010000000900000000000000" "03000000");
  EXPECT_EQ(w.Payload().data(), data.data());  // lent, not copied

  Rread r;
  // The payload is in place before the fixed part is decoded, and the count must match its length:
  // 10 over 9 bytes is refused, 9 is taken.
  r.SetPayload(Bytes(9, 0));
  Buffer ten(Hx("0a000000"));
  EXPECT_FALSE(DecodeExact(r, ten));
  Buffer nine(Hx("09000000"));
  EXPECT_TRUE(DecodeExact(r, nine));

  // An entry takes 24 bytes plus its name: QID 13, offset 8, type 1 and name length 2. These three
  // take 25, 27 and 27 bytes, 79 in all, well under the Count of 1000.
  Dirent a{kQ, 1, 0x80, "a"}, bb{{0, 0, 3}, 2, 0, "bee"}, c{kQ, 3, 0, "sea"};
  Rreaddir out;
  out.Count = 1000;
  out.Entries = {a, bb, c};
  Bytes fixed = EncodeBody(out);
  Bytes payload(out.Payload().begin(), out.Payload().end());
  EXPECT_EQ(GetU32(fixed, 0), payload.size());
  // Two whole entries and half of the third: the half is dropped.
  Rreaddir in;
  // Cutting 3 bytes removes just the name "sea" and leaves its 24 bytes in front. The fixed part
  // still says 79 while 76 bytes are present, and unlike Rread this is accepted.
  in.SetPayload(Bytes(payload.begin(), payload.end() - 3));
  Buffer fb(fixed);
  ASSERT_TRUE(DecodeExact(in, fb));
  EXPECT_EQ(in.Entries, (Dirents{a, bb}));
  // Empty payload: empty list.
  Rreaddir empty;
  Buffer eb(Hx("00000000"));
  ASSERT_TRUE(DecodeExact(empty, eb));
  EXPECT_TRUE(empty.Entries.empty());
  // Packing stops before the entry that would pass Count.
  Rreaddir packed;
  // A limit of 78 is one byte too small for all three, so packing ends after the second entry with
  // 25 + 27 = 52 bytes. An entry is never split.
  packed.Count = static_cast<uint32_t>(payload.size() - 1);
  packed.Entries = {a, bb, c};
  Bytes pf = EncodeBody(packed);
  EXPECT_EQ(GetU32(pf, 0), payload.size() - (24 + 3));  // all but "sea"
  // A whole entry with a name that is not UTF-8 refuses the reply.
  Bytes bad = payload;
  // Replaces the last letter of "sea". The entry is complete, so it is not dropped like a cut one,
  // and the two good entries before it don't save the reply.
  bad[bad.size() - 1] = 0xff;
  Rreaddir badr;
  badr.SetPayload(bad);
  Buffer bb2(fixed);
  EXPECT_FALSE(DecodeExact(badr, bb2));
}

TEST(CodecTest, ErrnoTexts) {
  struct Case { uint32_t n; const char* text; };
  // Numbers without a text fall back to "errno N". 41 and 58 are gaps in the Linux numbering and
  // check that the later texts have not slipped by one; 133 and 200 check lookups beyond the last
  // text, which must not run off the end.
  const Case cases[] = {
      {2, "no such file or directory"}, {9, "bad file descriptor"},
      {11, "resource temporarily unavailable"}, {38, "function not implemented"},
      {116, "stale NFS file handle"}, {132, "operation not possible due to RF-kill"},
      {0, "errno 0"}, {41, "errno 41"}, {58, "errno 58"}, {133, "errno 133"}, {200, "errno 200"},
  };
  for (const auto& c : cases) EXPECT_EQ(Errno{c.n}.Text(), c.text);
}

}  // namespace
}  // namespace corvin::p9
