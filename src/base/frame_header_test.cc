/*
 * Pins a seven-byte header: four bytes of size, one of type and two of tag, with the low byte
 * first. The reader is checked against literal bytes, then the writers against literal bytes and
 * the reader.
 */
#include "base/frame_header.h"

#include <gtest/gtest.h>

namespace corvin {
namespace {

TEST(FrameHeader, ReadsSizeTypeTagLittleEndian) {
  const uint8_t b[] = {0x17, 0x01, 0x00, 0x80, 0x68, 0x34, 0x12, 0xaa};
  struct Case {
    const char* name;
    size_t len;
    std::optional<FrameHeader> want;
  } cases[] = {
      {"header and a body byte", 8, FrameHeader{0x80000117, 0x68, 0x1234}},
      {"header alone", 7, FrameHeader{0x80000117, 0x68, 0x1234}},
      {"one byte short", 6, std::nullopt},
      {"empty", 0, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadFrameHeader(std::span(b, c.len)), c.want) << c.name;
}

TEST(FrameHeader, WritesWhatItReads) {
  const FrameHeader h{0x0a0b0c0d, 0x76, 0xfffe};
  Bytes appended{0xee};
  AppendFrameHeader(&appended, h);
  EXPECT_EQ(appended, (Bytes{0xee, 0x0d, 0x0c, 0x0b, 0x0a, 0x76, 0xfe, 0xff}));

  Bytes put(9, 0x55);
  PutFrameHeader(put, h);
  EXPECT_EQ(put, (Bytes{0x0d, 0x0c, 0x0b, 0x0a, 0x76, 0xfe, 0xff, 0x55, 0x55}))
      << "bytes after the header are left alone";
  // Rewrites only the two tag bytes at offsets 5 and 6, so size and type must read back as first
  // written.
  PutFrameTag(put, 0x0102);
  EXPECT_EQ(ReadFrameHeader(put), (FrameHeader{0x0a0b0c0d, 0x76, 0x0102}));
}

}  // namespace
}  // namespace corvin
