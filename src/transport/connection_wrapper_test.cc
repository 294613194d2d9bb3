/*
 * Puts the wrapper between a scripted connection and a real ProtocolLogger that writes to a
 * string, then checks both sides: the bytes and errors that pass through, and the log lines that
 * come out. Reads are queued on the scripted connection beforehand; writes are recorded there.
 */
#include "transport/connection_wrapper.h"

#include <deque>
#include <sstream>

#include <gtest/gtest.h>

namespace corvin {
namespace {

// Builds a frame with a little-endian size, the type, the tag and a body of zeros. The size counts
// the 7 header bytes, so a body of 12 gives a frame of 19.
std::vector<uint8_t> frame(uint8_t type, uint16_t tag, size_t body = 0) {
  uint32_t size = static_cast<uint32_t>(7 + body);
  std::vector<uint8_t> f = {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                            static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24),
                            type, static_cast<uint8_t>(tag), static_cast<uint8_t>(tag >> 8)};
  f.resize(7 + body, 0);
  return f;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Half open: slice(a, 3, 10) is the 7 bytes from index 3 to 9.
std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t from, size_t to) {
  return {v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(to)};
}

// Hands out scripted read results in order; records writes.
class scriptedConn : public Connection {
 public:
  std::deque<Result<std::vector<uint8_t>>> reads;
  std::vector<uint8_t> written;
  bool failWrites = false;
  bool closed = false;
  bool deadlines = false;
  std::optional<Clock::time_point> deadline;
  int deadlineCalls = 0;

  Result<size_t> Read(std::span<uint8_t> buf) override {
    // A script that has run out reads as end of file, not as a read of zero bytes.
    if (reads.empty()) return Fail(Error::Eof());
    auto r = std::move(reads.front());
    reads.pop_front();
    if (!r) return Fail(r.error());
    // Copies without checking the room, so a scripted read must fit into the caller's buffer.
    std::copy(r->begin(), r->end(), buf.begin());
    return r->size();
  }
  Result<size_t> Write(std::span<const uint8_t> data) override {
    if (failWrites) return Fail(Error::FromErrno("write", EPIPE));
    written.insert(written.end(), data.begin(), data.end());
    return data.size();
  }
  Status Close() override {
    closed = true;
    return {};
  }
  bool HasReadDeadline() const override { return deadlines; }
  Status SetReadDeadline(std::optional<Clock::time_point> d) override {
    // Counted so that a test can tell a call the wrapper held back from one it passed on.
    ++deadlineCalls;
    deadline = d;
    return {};
  }
};

std::string name(uint8_t t) { return "T" + std::to_string(t); }

struct Fixture {
  std::ostringstream out;
  ProtocolLogger logger{out, false, name};
  // Owned by conn; this pointer is only for scripting and inspecting. The members are destroyed in
  // reverse order, so the wrapper goes before the logger it points to, and the logger before its
  // stream.
  scriptedConn* raw = new scriptedConn;
  ConnectionWrapper conn{std::unique_ptr<Connection>(raw), &logger};

  Result<size_t> readOnce() {
    uint8_t buf[256];
    return conn.Read(buf);
  }
};

// The expected text after each read is cumulative, since the log stream is not cleared in between.
TEST(ConnectionWrapper, ReadSplitsAndJoinsFrames) {
  struct Case {
    std::string name;
    std::vector<std::vector<uint8_t>> reads;
    std::vector<std::string> linesAfterEachRead;
  };
  auto a = frame(1, 10, 12);  // 19 bytes
  auto b = frame(2, 11, 12);
  auto c = frame(3, 12);
  // 107 bytes in all. The case below delivers 50 of them and then the 7 bytes of c, which are
  // taken as more of this frame's body: 57 is still short of 107, so nothing is logged.
  auto huge = frame(4, 13, 100);
  const std::vector<Case> cases = {
      {"whole frame and the head of the next",
       {cat({a, slice(b, 0, 4)}), slice(b, 4, 19)},
       {"  ← recv: T1 (tag=10)\n", "  ← recv: T1 (tag=10)\n  ← recv: T2 (tag=11)\n"}},
      {"three frames in one read",
       {cat({a, b, c})},
       {"  ← recv: T1 (tag=10)\n  ← recv: T2 (tag=11)\n  ← recv: T3 (tag=12)\n"}},
      {"one frame in three reads",
       {slice(a, 0, 3), slice(a, 3, 10), slice(a, 10, 19)},
       {"", "", "  ← recv: T1 (tag=10)\n"}},
      {"size larger than what arrived stays buffered",
       {slice(huge, 0, 50), c},
       {"", ""}},
      {"size below seven stops the direction",
       {cat({std::vector<uint8_t>{3, 0, 0, 0, 9, 9, 9}, a}), b},
       {"", ""}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Every case needs a new wrapper, because leftover bytes and a stopped direction last as long
    // as the wrapper does.
    Fixture f;
    for (const auto& r : tc.reads) f.raw->reads.push_back(r);
    for (size_t i = 0; i < tc.reads.size(); ++i) {
      auto n = f.readOnce();
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(*n, tc.reads[i].size());  // bytes pass through unchanged
      EXPECT_EQ(f.out.str(), tc.linesAfterEachRead[i]) << "after read " << i;
    }
  }
}

// A stopped direction does not recover: the good frames written after the zero size go unlogged,
// while their bytes still reach the connection.
TEST(ConnectionWrapper, ZeroSizeOutgoingFrameStopsOutgoingLogForGood) {
  Fixture f;
  std::vector<uint8_t> zero = {0, 0, 0, 0, 100, 1, 0};
  ASSERT_TRUE(f.conn.Write(frame(100, 0)).has_value());
  ASSERT_TRUE(f.conn.Write(zero).has_value());
  ASSERT_TRUE(f.conn.Write(frame(100, 2)).has_value());
  ASSERT_TRUE(f.conn.Write(cat({frame(100, 3), frame(100, 4)})).has_value());
  EXPECT_EQ(f.out.str(), "  → Send: T100 (tag=0)\n");
  // Everything still went out.
  EXPECT_EQ(f.raw->written, cat({frame(100, 0), zero, frame(100, 2), frame(100, 3), frame(100, 4)}));

  // The read side is not affected.
  f.raw->reads.push_back(frame(101, 2));
  ASSERT_TRUE(f.readOnce().has_value());
  EXPECT_EQ(f.out.str(), "  → Send: T100 (tag=0)\n  ← recv: T101 (tag=2)\n");
}

TEST(ConnectionWrapper, SplitWriteIsReportedOnceWhenComplete) {
  Fixture f;
  // 27 bytes. The first slice is shorter than a header, and the second completes the header but
  // not the frame, so neither may log anything.
  auto a = frame(100, 5, 20);
  ASSERT_TRUE(f.conn.Write(slice(a, 0, 2)).has_value());
  ASSERT_TRUE(f.conn.Write(slice(a, 2, 8)).has_value());
  EXPECT_EQ(f.out.str(), "");
  ASSERT_TRUE(f.conn.Write(slice(a, 8, 27)).has_value());
  EXPECT_EQ(f.out.str(), "  → Send: T100 (tag=5)\n");
}

// Bytes must enter the log buffer only after the operation succeeded. Had the failed frame been
// kept, the next write would log tag 1 as well as tag 2.
TEST(ConnectionWrapper, FailedOperationsReportNothingAndPassErrorsThrough) {
  Fixture f;
  f.raw->reads.push_back(std::unexpected(Error::Timeout()));
  auto r = f.readOnce();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().IsTimeout());
  f.raw->failWrites = true;
  auto w = f.conn.Write(frame(100, 1));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().SysErrno(), EPIPE);
  // The failed write left nothing behind to be joined with later bytes.
  f.raw->failWrites = false;
  ASSERT_TRUE(f.conn.Write(frame(100, 2)).has_value());
  EXPECT_EQ(f.out.str(), "  → Send: T100 (tag=2)\n");
}

TEST(ConnectionWrapper, NoLoggerOrLoggingOffReportsNothing) {
  auto* raw = new scriptedConn;
  raw->reads.push_back(frame(101, 1));
  // A null logger must be harmless: both calls still return their 7 bytes.
  ConnectionWrapper bare(std::unique_ptr<Connection>(raw), nullptr);
  uint8_t buf[16];
  EXPECT_EQ(bare.Read(buf).value_or(0), 7u);
  EXPECT_EQ(bare.Write(frame(100, 1)).value_or(0), 7u);

  Fixture f;
  f.conn.SetLogging(false);
  f.raw->reads.push_back(frame(101, 1));
  ASSERT_TRUE(f.readOnce().has_value());
  ASSERT_TRUE(f.conn.Write(frame(100, 1)).has_value());
  EXPECT_EQ(f.out.str(), "");
}

TEST(ConnectionWrapper, DeadlinesAreForwardedOnlyWhenSupported) {
  Fixture f;
  auto when = Clock::now();
  EXPECT_FALSE(f.conn.HasReadDeadline());
  // Succeeds although the connection has no deadlines; the zero count below shows that the request
  // was not passed on.
  EXPECT_TRUE(f.conn.SetReadDeadline(when).has_value());
  EXPECT_EQ(f.raw->deadlineCalls, 0);

  f.raw->deadlines = true;
  EXPECT_TRUE(f.conn.HasReadDeadline());
  EXPECT_TRUE(f.conn.SetReadDeadline(when).has_value());
  EXPECT_EQ(f.raw->deadline, when);
  // An empty deadline is passed on like any other value, which makes it the second counted call.
  EXPECT_TRUE(f.conn.SetReadDeadline(std::nullopt).has_value());
  EXPECT_EQ(f.raw->deadline, std::nullopt);
  EXPECT_EQ(f.raw->deadlineCalls, 2);

  EXPECT_TRUE(f.conn.Close().has_value());
  EXPECT_TRUE(f.raw->closed);
}

}  // namespace
}  // namespace corvin
