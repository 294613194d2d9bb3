// Each case waits out the full silence limit of the child-process transport.
#include <gtest/gtest.h>

#include "transport/stdio_conn.h"

namespace corvin {
namespace {

using namespace std::chrono_literals;

Target shell(std::string script) { return Target{"stdio", "", "", "sh", {"-c", std::move(script)}}; }

// Expected when no byte at all has come from the child, so the hint is about the handshake.
const char kNeverAnswered[] =
    "stdio: child silent for 10s (no bytes on stdout) \xe2\x80\x94 server appears stuck or unimplemented.\n"
    "hint: corvin sent a Tversion message on the child's stdin and got no reply.\n"
    "      Have your server read 9P messages from stdin and write a response on stdout.\n"
    "      Start with Tversion (Level 1: Handshake): reply with an Rversion frame so the handshake can complete.\n"
    "      Run with --verbose to see the exact bytes sent.";

// Expected once something has arrived, even if it is no valid frame: the eight letters of
// "Rversion" are enough.
const char kStoppedAnswering[] =
    "stdio: child silent for 10s (no bytes on stdout) \xe2\x80\x94 the server stopped replying.\n"
    "hint: the server answered earlier requests on this connection, then went quiet \xe2\x80\x94 the last "
    "request corvin sent (the final \"\xe2\x86\x92 Send:\" line in the trace above) never got a reply.\n"
    "      Every T-message must be answered with exactly one R-message. A request your server does not "
    "recognize or has not implemented yet must still be answered: send the protocol's error reply "
    "(Rerror in 9P2000, Rlerror in 9P2000.L) naming the problem.\n"
    "      A handler that crashed or is blocked (for example, waiting for more bytes than the frame "
    "contains) looks the same from outside; check your server's stderr for a traceback.";

struct SilenceCase {
  std::string name;
  std::string script;
  // When empty, the loop that collects the answer is skipped and the first read is already the
  // silent one.
  std::string answerFirst;  // what the child writes before it goes quiet
  std::string want;
};

// GoogleTest finds this by argument type and prints the case name instead of the raw bytes of the
// struct.
void PrintTo(const SilenceCase& c, std::ostream* os) { *os << c.name; }

class StdioSilence : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(StdioSilence, ReadGivesUpAfterTheLimitAndClosesBothPipes) {
  const SilenceCase& c = GetParam();
  auto d = dialStdio(nullptr, shell(c.script));
  ASSERT_TRUE(d.has_value()) << d.error().message();
  uint8_t buf[64];
  std::string got;
  // Takes in the whole answer first, so that the timed read below starts on an empty pipe.
  while (got.size() < c.answerFirst.size()) {
    auto r = d->conn->Read(buf);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    got.append(reinterpret_cast<char*>(buf), *r);
  }
  EXPECT_EQ(got, c.answerFirst);

  // Started after the answer, so the lower bound shows that the limit runs in full for this read
  // and is not counted from the dial.
  auto start = Clock::now();
  auto r = d->conn->Read(buf);
  auto waited = Clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), c.want);
  EXPECT_GE(waited, kStdioSilenceLimit);

  // Both pipes are gone: the next operations fail at once.
  const uint8_t one[] = {1};
  // The child is still sleeping, so there is no exit status to report and the errors name the
  // closed pipe ends.
  auto w = d->conn->Write(one);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "write stdin: file already closed");
  EXPECT_EQ(d->conn->Read(buf).error().message(), "read stdout: file already closed");
  EXPECT_TRUE(d->release().has_value());
}

// Both children sleep for 60 s with their output open, well past the limit of 10 s, so the read
// meets silence and not an end of stream.
INSTANTIATE_TEST_SUITE_P(
    Children, StdioSilence,
    ::testing::Values(SilenceCase{"Silent", "exec sleep 60", "", kNeverAnswered},
                      SilenceCase{"AnswersThenHangs", "printf 'Rversion'; exec sleep 60", "Rversion",
                                  kStoppedAnswering}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace corvin
