/*
 * Runs ReadFrame and ReadFrameInto against an in-memory connection that controls how many bytes a
 * read returns and which error ends the stream. The tests pin the exact error texts, the error
 * kinds left after wrapping, the reuse of a caller's buffer, and bodies that take several internal
 * reads. A connection keeps its position between calls, so a second read continues where the first
 * frame ended.
 */
#include "wire/frame_reader.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "base/byte_order.h"
#include "wire/test_hex.h"

namespace corvin {
namespace {

// Hands out its bytes at most `chunk` at a time, then ends with `end`.
class MemConn : public Connection {
 public:
  // The default chunk of 1 GiB is larger than any stream here, so a read is then limited only by
  // the buffer and the bytes left.
  MemConn(Bytes data, size_t chunk = 1 << 30, Error end = Error::Eof())
      : data_(std::move(data)), chunk_(chunk), end_(std::move(end)) {}

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ == data_.size()) return Fail(end_);
    // Short reads are legal for a stream, and a small chunk_ produces them: with chunk_ 1, an
    // 11-byte frame takes eleven calls, which the reader has to join.
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.begin() + pos_, n, buf.begin());
    pos_ += n;
    return n;
  }
  Result<size_t> Write(std::span<const uint8_t> data) override { return data.size(); }
  Status Close() override { return {}; }

 private:
  Bytes data_;
  size_t pos_ = 0;
  size_t chunk_;
  Error end_;
};

// Only the four size bytes; tests append as much or as little body as the case needs.
Bytes Header(uint32_t size) {
  Bytes b;
  AppendU32(&b, size);
  return b;
}

TEST(FrameReaderTest, Cases) {
  struct Case {
    const char* name;
    Bytes stream;
    size_t chunk;
    std::optional<Bytes> want;  // nullopt: expect `err`
    std::string err;
  };
  // Announces the largest accepted size but carries just ten zero bytes of body. Getting
  // "unexpected EOF" instead of "above maximum" shows that the limit is inclusive, without
  // building a 64 MiB stream.
  Bytes cap_header = Header(kMaxFrameSize);
  cap_header.resize(14);
  const Case cases[] = {
      {"bare 4-byte frame", Hx("04000000"), 64, Hx("04000000"), ""},
      {"tclunk", Hx("0b000000 78 1000 01000000"), 64, Hx("0b000000 78 1000 01000000"), ""},
      {"one byte per read", Hx("0b000000 78 1000 01000000"), 1, Hx("0b000000 78 1000 01000000"), ""},
      {"stops at the frame's end", Hx("07000000 79 0100 07000000 79"), 64, Hx("07000000 79 0100"), ""},
      {"size below minimum", Hx("03000000 aabbcc"), 64, std::nullopt,
       "declared size 3 below minimum frame size 4"},
      {"size zero", Hx("00000000"), 64, std::nullopt, "declared size 0 below minimum frame size 4"},
      {"empty stream", Hx(""), 64, std::nullopt, "read size: EOF"},
      {"ends inside size", Hx("0400"), 64, std::nullopt, "read size: unexpected EOF"},
      {"ends before body", Hx("0b000000"), 64, std::nullopt, "read body: EOF"},
      {"ends inside body", Hx("0b000000 78 10"), 64, std::nullopt, "read body: unexpected EOF"},
      {"hostile size", Hx("ffffffff"), 64, std::nullopt,
       "declared size 4294967295 above maximum frame size 67112960"},
      {"one above the cap", Header(kMaxFrameSize + 1), 64, std::nullopt,
       "declared size 67112961 above maximum frame size 67112960"},
      {"the cap itself is read", cap_header, 64, std::nullopt, "read body: unexpected EOF"},
  };
  for (const auto& c : cases) {
    MemConn conn(c.stream, c.chunk);
    auto r = ReadFrame(conn);
    if (c.want) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, *c.want) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.err) << c.name;
    }
  }
}

TEST(FrameReaderTest, EndOfStreamKindsStayFindable) {
  MemConn clean(Hx(""));
  auto a = ReadFrame(clean);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().IsEof());
  // One body byte arrives before the end, so this must not look like a clean end of stream, which
  // a caller could take for an orderly close.
  MemConn cut(Hx("0b000000 78"));
  auto b = ReadFrame(cut);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().IsUnexpectedEof());
  EXPECT_FALSE(b.error().IsEof());
  // An error other than end of stream must keep its kind through the "read body" wrap, even with
  // part of the body already read.
  MemConn slow(Hx("0b000000 78"), 64, Error::Timeout());
  auto c = ReadFrame(slow);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "read body: i/o timeout");
  EXPECT_TRUE(c.error().IsTimeout());
}

TEST(FrameReaderTest, IntoOneBufferFrameAfterFrame) {
  // A long frame, then a shorter one that must not keep the long one's tail,
  // then the end of the stream.
  Bytes stream = Header(300);
  // The size field counts itself, so 300 means 4 size bytes and 296 bytes of 0xee.
  stream.resize(300, 0xee);
  const Bytes tclunk = Hx("0b000000 78 1000 01000000");
  stream.insert(stream.end(), tclunk.begin(), tclunk.end());
  MemConn conn(stream, 100);
  Bytes frame;
  ASSERT_TRUE(ReadFrameInto(conn, &frame));
  EXPECT_EQ(frame.size(), 300u);
  // Shrinking to 11 bytes stays within the capacity the 300-byte frame left behind, so the address
  // must not change.
  const uint8_t* storage = frame.data();
  ASSERT_TRUE(ReadFrameInto(conn, &frame));
  EXPECT_EQ(frame, tclunk);
  EXPECT_EQ(frame.data(), storage) << "the buffer is reused, not replaced";
  auto end = ReadFrameInto(conn, &frame);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "read size: EOF");
}

TEST(FrameReaderTest, LargeFramesAcrossReadChunks) {
  // Frames bigger than the reader's internal chunk: whole, cut at a chunk
  // boundary, and cut inside a later chunk.
  const uint32_t size = (3u << 20) + 5;
  Bytes full = Header(size);
  full.resize(size);
  // Neighbouring bytes differ, and the pattern repeats only every 256 bytes, so a piece stored a
  // few bytes off fails the comparison.
  for (size_t i = 4; i < full.size(); i++) full[i] = static_cast<uint8_t>(i * 7);

  MemConn whole(full, 65536);
  auto r = ReadFrame(whole);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, full);

  // Every place a stream can stop inside the body reads as "unexpected EOF",
  // whatever pieces the reader asks for internally; probe around each
  // power-of-two distance from the start of the body.
  std::vector<size_t> cuts = {5, size_t{size} - 1};
  for (size_t d = 1; d < size; d *= 2) {
    // For d = 65536 the cuts are 65539, 65540 and 65541, around the end of the reader's first body
    // chunk. At 65540 the next chunk gets no bytes at all, and the reader itself has to turn that
    // plain EOF into an unexpected one.
    for (size_t c : {4 + d - 1, 4 + d, 4 + d + 1}) {
      // A cut at 4 leaves no body and reads as plain EOF, and a cut at size is a complete frame,
      // so neither belongs here.
      if (c > 4 && c < size) cuts.push_back(c);
    }
  }
  for (size_t cut : cuts) {
    MemConn part(Bytes(full.begin(), full.begin() + cut), 65536);
    auto p = ReadFrame(part);
    ASSERT_FALSE(p) << cut;
    EXPECT_EQ(p.error().message(), "read body: unexpected EOF") << cut;
  }
}

}  // namespace
}  // namespace corvin
