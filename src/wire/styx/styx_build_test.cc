/*
 * Pins the wire bytes of the 9P2000 request builders, which take plain values and return a whole
 * frame, size field included. Expected frames are written out by hand as little-endian hex, so a
 * change to a field's width, order or byte order shows up here. The variant that fills a caller's
 * buffer is checked against the plain Twrite builder, and Twstat against the stat encoder, so
 * those two tests rely on the others for the exact layout.
 */
#include "wire/styx/styx_build.h"

#include <gtest/gtest.h>

#include "base/byte_order.h"
#include "wire/test_hex.h"

namespace corvin {
namespace {

// The leading size counts the whole frame, itself included: Tversion with "9P2000" is 4+1+2+4+2+6
// = 19 = 0x13. Twrite with no data is 23 bytes (0x17), and three data bytes make it 0x1a.
TEST(StyxBuildTest, FramesByteForByte) {
  const Bytes data{'x', 'y', 'z'};
  struct Case { const char* name; Bytes got; const char* want; };
  const Case cases[] = {
      {"Tversion", BuildStyxTversion(NOTAG, 8192, "9P2000"),
       "13000000 64 ffff 00200000 0600 395032303030"},
      {"Tversion empty", BuildStyxTversion(NOTAG, 0x12345678, ""), "0d000000 64 ffff 78563412 0000"},
      {"Tflush", BuildStyxTflush(7, 0xfffe), "09000000 6c 0700 feff"},
      {"Topen", BuildStyxTopen(8, 2, 0x11), "0c000000 70 0800 02000000 11"},
      {"Tread", BuildStyxTread(9, 3, 0x0102030405060708, 0x2000),
       "17000000 74 0900 03000000 0807060504030201 00200000"},
      {"Tclunk", BuildStyxTclunk(10, 0x01020304), "0b000000 78 0a00 04030201"},
      {"Tremove", BuildStyxTremove(11, 5), "0b000000 7a 0b00 05000000"},
      {"Tstat", BuildStyxTstat(0x0c0d, 6), "0b000000 7c 0d0c 06000000"},
      {"Tattach", BuildStyxTattach(1, 0, NOFID, "user", ""),
       "17000000 68 0100 00000000 ffffffff 0400 75736572 0000"},
      {"Tauth", BuildStyxTauth(2, 5, "u", "a"), "11000000 66 0200 05000000 0100 75 0100 61"},
      {"Tcreate", BuildStyxTcreate(3, 7, "f", 0x800001ED, 1),
       "13000000 72 0300 07000000 0100 66 ed010080 01"},
      {"Twalk", BuildStyxTwalk(4, 1, 2, {"a", "bc"}),
       "18000000 6e 0400 01000000 02000000 0200 0100 61 0200 6263"},
      {"Twalk no names", BuildStyxTwalk(NOTAG, 1, 2, {}), "11000000 6e ffff 01000000 02000000 0000"},
      {"Twrite", BuildStyxTwrite(5, 9, 0x0102030405060708, data),
       "1a000000 76 0500 09000000 0807060504030201 03000000 78797a"},
      {"Twrite empty", BuildStyxTwrite(5, 9, 0, {}),
       "17000000 76 0500 09000000 0000000000000000 00000000"},
  };
  // Both sides go through HexEncode so that a mismatch prints as readable hex.
  for (const auto& c : cases) EXPECT_EQ(HexEncode(c.got), HexEncode(Hx(c.want))) << c.name;
}

TEST(StyxBuildTest, TwriteIntoReusesItsBufferAndMatchesTwrite) {
  const Bytes big(300, 0xab);
  const Bytes small{'x', 'y', 'z'};
  Bytes frame;
  // The long block must come first: the second pass then shrinks a used frame, which shows that no
  // old bytes remain and gives the capacity check below its meaning.
  for (const Bytes* data : {&big, &small}) {
    std::span<uint8_t> room = BuildStyxTwriteInto(&frame, 5, 9, 0x0102030405060708,
                                                  static_cast<uint32_t>(data->size()));
    ASSERT_EQ(room.size(), data->size());
    // The returned span points into frame, so the data has to be copied in before frame is
    // compared.
    std::copy(data->begin(), data->end(), room.begin());
    EXPECT_EQ(HexEncode(frame), HexEncode(BuildStyxTwrite(5, 9, 0x0102030405060708, *data)))
        << data->size() << " data bytes";
  }
  EXPECT_GE(frame.capacity(), kStyxTwriteHeaderSize + big.size())
      << "a shorter block keeps the buffer of the longer one";
}

TEST(StyxBuildTest, TwstatCarriesTheEncodedStat) {
  StyxStat st;
  st.Name = "n";
  Bytes frame = BuildStyxTwstat(6, 1, st);
  Bytes stat = EncodeStyxStat(st);
  ASSERT_EQ(frame.size(), 13 + stat.size());
  // A one-letter name gives a stat of 49 + 1 = 50 bytes (0x32), and 13 + 50 = 63 (0x3f) for the
  // frame. The 13 are the 7-byte header, fid[4] and the stat's length[2].
  EXPECT_EQ(HexEncode(std::span(frame).first(13)), HexEncode(Hx("3f000000 7e 0600 01000000 3200")));
  EXPECT_EQ(Bytes(frame.begin() + 13, frame.end()), stat);
}

TEST(StyxBuildTest, OverlongStringKeepsLowLengthBitsAndAllBytes) {
  std::string uname(65537, 'u');
  Bytes frame = BuildStyxTattach(1, 0, NOFID, uname, "");
  // The 19 fixed bytes are header 7, fid 4, afid 4 and two string lengths of 2. The uname length
  // sits at 7+4+4 = 15.
  ASSERT_EQ(frame.size(), 19u + 65537);
  EXPECT_EQ(GetU32(frame, 0), 19u + 65537);
  EXPECT_EQ(GetU16(frame, 15), 1);  // 65537 & 0xffff
}

}  // namespace
}  // namespace corvin
