/*
 * Feeds hand-built frames to a logger that writes into a string stream and compares the resulting
 * text. The cases cover live output, the capture window, verbose hex with its size cap, and two
 * threads logging at once.
 */
#include "transport/protocol_logger.h"

#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace corvin {
namespace {

// size[4] type[1] tag[2] then `body` zero bytes.
std::vector<uint8_t> frame(uint8_t type, uint16_t tag, size_t body = 0) {
  // The size field counts the whole frame, itself included: a body of 12 gives 19, stored low byte
  // first as 13 00 00 00.
  uint32_t size = static_cast<uint32_t>(7 + body);
  std::vector<uint8_t> f = {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                            static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24),
                            type, static_cast<uint8_t>(tag), static_cast<uint8_t>(tag >> 8)};
  f.resize(7 + body, 0);
  return f;
}

std::string testName(uint8_t t) {
  if (t == 100) return "Tversion";
  if (t == 101) return "Rversion";
  return "Unknown(" + std::to_string(t) + ")";
}

TEST(ProtocolLogger, LinesGoLiveOutsideACaptureWindow) {
  std::ostringstream out;
  ProtocolLogger log(out, false, testName);
  log.LogOutgoing(frame(100, 0xFFFF, 12));
  log.LogIncoming(frame(101, 0xFFFF));
  log.LogIncoming(frame(200, 7));
  EXPECT_EQ(out.str(),
            "  → Send: Tversion (tag=65535)\n"
            "  ← recv: Rversion (tag=65535)\n"
            "  ← recv: Unknown(200) (tag=7)\n");
}

TEST(ProtocolLogger, WithoutNameFunctionTheTypeNumberIsShown) {
  std::ostringstream out;
  ProtocolLogger log(out, false);
  // Tag 258 is stored as 02 01, so reading its bytes in the wrong order would print 513.
  log.LogOutgoing(frame(116, 258));
  EXPECT_EQ(out.str(), "  → Send: 116 (tag=258)\n");
}

TEST(ProtocolLogger, CaptureWindowHoldsLinesUntilFlushOrDiscard) {
  std::ostringstream out;
  ProtocolLogger log(out, false, testName);

  log.BeginCapture();
  log.LogOutgoing(frame(100, 1));
  EXPECT_EQ(out.str(), "");
  log.DiscardCapture();
  EXPECT_EQ(out.str(), "");

  log.BeginCapture();
  log.LogOutgoing(frame(100, 2));
  log.LogIncoming(frame(101, 2));
  EXPECT_EQ(out.str(), "");
  log.FlushCapture();
  EXPECT_EQ(out.str(), "  → Send: Tversion (tag=2)\n  ← recv: Rversion (tag=2)\n");

  // The window is over: lines are live again, and a second flush adds nothing.
  log.FlushCapture();
  log.LogIncoming(frame(101, 3));
  EXPECT_EQ(out.str(),
            "  → Send: Tversion (tag=2)\n  ← recv: Rversion (tag=2)\n  ← recv: Rversion (tag=3)\n");

  // A new window starts empty.
  log.BeginCapture();
  log.LogOutgoing(frame(100, 4));
  // Beginning again inside an open window clears the held line for tag 4, so the flush below has
  // nothing to print.
  log.BeginCapture();
  log.FlushCapture();
  EXPECT_EQ(out.str(),
            "  → Send: Tversion (tag=2)\n  ← recv: Rversion (tag=2)\n  ← recv: Rversion (tag=3)\n");
}

TEST(ProtocolLogger, VerboseIsAlwaysLiveWithHexLines) {
  std::ostringstream out;
  ProtocolLogger log(out, true, testName);
  // Has no effect on a verbose logger, which is why the text is expected before any flush and
  // survives the discard.
  log.BeginCapture();
  log.LogOutgoing(frame(100, 0xFFFF, 2));
  // Nine bytes in all: size 9 in four bytes, type 100 as 64, the tag as ff ff, then the two body
  // bytes.
  const std::string want =
      "  → Send: Tversion (tag=65535)\n"
      "    Hex: 09 00 00 00 64 ff ff 00 00\n";
  EXPECT_EQ(out.str(), want);
  log.DiscardCapture();
  log.FlushCapture();
  EXPECT_EQ(out.str(), want);
}

TEST(ProtocolLogger, VerboseHexOfALargeFrameIsCapped) {
  // With the 7-byte header these bodies make frames of exactly 4096 bytes, which is still shown
  // whole, of 4097, the first to be cut, and of 64 MiB plus 7.
  for (size_t body : {ProtocolLogger::kMaxHexBytes - 7, ProtocolLogger::kMaxHexBytes - 6,
                      size_t{64} << 20}) {
    SCOPED_TRACE(body);
    std::ostringstream out;
    ProtocolLogger log(out, true, testName);
    const std::vector<uint8_t> f = frame(117, 1, body);
    log.LogIncoming(f);
    std::string hexLine = out.str().substr(out.str().find("    Hex: "));
    if (f.size() <= ProtocolLogger::kMaxHexBytes) {
      // The prefix takes 9 characters. Each byte takes two digits and a separating space, except
      // that the last byte is followed by the newline instead, so n bytes add 3n.
      EXPECT_EQ(hexLine.size(), 9 + f.size() * 3);
      EXPECT_EQ(hexLine.find("more bytes"), std::string::npos);
    } else {
      const std::string tail =
          fmt::format(" ... ({} more bytes)\n", f.size() - ProtocolLogger::kMaxHexBytes);
      // Here the newline is already counted in the tail, hence the one less.
      EXPECT_EQ(hexLine.size(), 9 + ProtocolLogger::kMaxHexBytes * 3 - 1 + tail.size());
      EXPECT_TRUE(hexLine.ends_with(tail)) << hexLine.substr(hexLine.size() - 60);
    }
  }
}

TEST(ProtocolLogger, ConcurrentFramesNeverShareALine) {
  std::ostringstream out;
  ProtocolLogger log(out, true, testName);
  log.BeginCapture();
  constexpr int kEach = 500;
  {
    std::jthread a([&] {
      for (int i = 0; i < kEach; ++i) log.LogOutgoing(frame(100, 1, 40));
    });
    std::jthread b([&] {
      for (int i = 0; i < kEach; ++i) log.LogIncoming(frame(101, 2, 40));
    });
  }
  // Both jthreads have joined at the end of the block above, so nothing writes to the stream while
  // it is read.
  std::istringstream in(out.str());
  std::string line, prev;
  int sends = 0, recvs = 0;
  while (std::getline(in, line)) {
    if (line == "  → Send: Tversion (tag=1)") {
      ++sends;
    } else if (line == "  ← recv: Rversion (tag=2)") {
      ++recvs;
    } else {
      // Text of two frames run together would match neither header line and fail here. Offset 21
      // is the 9-character prefix plus four size bytes at three characters each, which lands on
      // the type byte: 64 for the sent 100, 65 for the received 101.
      ASSERT_TRUE(line.starts_with("    Hex: ")) << line;
      // Each hex line follows its own frame's line.
      ASSERT_EQ(line.substr(21, 2), prev.starts_with("  →") ? "64" : "65") << prev << "\n" << line;
    }
    prev = line;
  }
  // The totals catch a frame that was dropped without garbling any other line.
  EXPECT_EQ(sends, kEach);
  EXPECT_EQ(recvs, kEach);
}

}  // namespace
}  // namespace corvin
