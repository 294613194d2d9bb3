/*
 * Runs real programs such as sh, cat and env through dialStdio and checks what the runner sees of
 * them: bytes, error texts, timings and leftovers; the stderr ring and the exit message are also
 * tested without a child. A recurring order is to dial, exchange or wait, release, and then write
 * once more, because after the release the child is reaped and the failing write carries its exit
 * description. Thread and descriptor counts taken before a dial and again afterwards show whether
 * something was left behind. The helpers that count and look up processes read Linux's /proc.
 */
#include "transport/stdio_conn.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "transport/connection_wrapper.h"

// Declared outside the namespace so that it names the C library's variable; runnerEnv walks it up
// to its null entry.
extern char** environ;

namespace corvin {
namespace {

using namespace std::chrono_literals;

Target shell(std::string script) { return Target{"stdio", "", "", "sh", {"-c", std::move(script)}}; }

// The span borrows the text, so the text must live until the call that takes the span has
// returned; a temporary in the same expression does.
std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Reads until the first error; returns what arrived and that error.
std::pair<std::string, Error> readAll(Connection& conn) {
  std::string got;
  uint8_t buf[256];
  for (;;) {
    auto r = conn.Read(buf);
    // The only way out of the loop: a child's end also arrives as an error, and a read of zero
    // bytes would just go round again.
    if (!r) return {got, r.error()};
    got.append(reinterpret_cast<char*>(buf), *r);
  }
}

// The count includes "." and ".." and, for the descriptor directory, the one opendir itself holds.
// That does not matter as long as only two counts of the same directory are compared. A directory
// that cannot be opened counts as 0.
size_t countEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// No such process, or only its exit status is left for its parent.
bool processGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  // The program name stands in parentheses and may itself hold spaces or parentheses, so the last
  // ')' is the one to look for. The state letter follows after one space: in "42 (sh) Z 1" the ')'
  // is at index 6 and the 'Z' at 8.
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

size_t threadCount() { return countEntries("/proc/self/task"); }
size_t fdCount() { return countEntries("/proc/self/fd"); }

// Stands in for the introspection collector: keeps every byte, holds back
// "9PI " lines and forwards the other complete lines to the pass-through.
class fakeCollector : public StderrCollector {
 public:
  void SetPassthrough(std::shared_ptr<ByteWriter> w) override {
    std::lock_guard lock(mu);
    // Write drops complete lines while no pass-through is set, so bytes collected before this call
    // could be missing from the echo and the ring. The flag lets a test prove the order.
    if (!all.empty()) writeBeforePassthrough = true;
    ++passthroughCalls;
    passthrough = std::move(w);
  }
  void Write(std::span<const uint8_t> data) override {
    std::lock_guard lock(mu);
    all.append(reinterpret_cast<const char*>(data.data()), data.size());
    partial.append(reinterpret_cast<const char*>(data.data()), data.size());
    // A chunk may end in mid-line, so the rest waits in partial for its line feed. "9PI a\nb\nc"
    // forwards "b\n" and leaves "c", which is never forwarded if no line feed follows.
    for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
      std::string line = partial.substr(0, nl + 1);
      partial.erase(0, nl + 1);
      if (line.starts_with("9PI ")) continue;
      if (passthrough) (void)passthrough->Write(bytesOf(line));
    }
  }

  // Guards the fields below. It is public so that a test can hold it while it looks at them.
  std::mutex mu;
  std::shared_ptr<ByteWriter> passthrough;
  int passthroughCalls = 0;
  bool writeBeforePassthrough = false;
  std::string all;
  std::string partial;
};

TEST(StderrRing, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> writes;
    std::string want;
  };
  std::string many;
  std::string lastTwenty;
  for (int i = 1; i <= 25; ++i) {
    many += "l" + std::to_string(i) + "\n";
    // Leaves l6 to l25, exactly the twenty lines the ring holds.
    if (i > 5) lastTwenty += "l" + std::to_string(i) + "\n";
  }
  // The ring keeps raw text apart from escaping: a line feed stays a line feed in the snapshot,
  // while a carriage return comes out as a backslash and an r.
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"unterminated only", {"abc"}, "abc"},
      {"lines then partial", {"a\nb\nc"}, "a\nb\nc"},
      {"line split across writes", {"ab", "c\nd"}, "abc\nd"},
      {"control characters escaped", {"x\r\n\x1b[2J"}, "x\\r\n\\x1b[2J"},
      {"invalid UTF-8 escaped", {"\xff\n"}, "\\xff\n"},
      {"empty lines count", {"\n\n"}, "\n\n"},
      {"keeps the last twenty", {many}, lastTwenty},
      {"last twenty, byte by byte", {}, lastTwenty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stderrRing ring(20);
    std::vector<std::string> writes = c.writes;
    // Feeds the same 91 bytes as the case before it, but in 91 writes. The equal result shows that
    // the ring does not depend on where the chunks are split.
    if (c.name == "last twenty, byte by byte") {
      for (char ch : many) writes.emplace_back(1, ch);
    }
    for (const auto& w : writes) EXPECT_TRUE(ring.Write(bytesOf(w)).has_value());
    EXPECT_EQ(ring.snapshot(), c.want);
  }
}

// A flood without line feeds, or one endless line, costs a fixed amount:
// each kept line is cut at its cap and says so.
TEST(StderrRing, LinesAreCapped) {
  stderrRing ring(2, 8);
  const std::string big(1 << 20, 'x');
  // All four writes extend the same unterminated line, which already reached its cap of 8 bytes in
  // the first one. The mark must still appear only once.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(ring.Write(bytesOf(big)).has_value());
  EXPECT_EQ(ring.snapshot(), "xxxxxxxx [...]");
  // The leading line feed completes the flood as a line; two more complete lines then push it out
  // of a ring of two. Exactly 8 bytes carry no mark, while the ninth byte of the last piece causes
  // the cut.
  ASSERT_TRUE(ring.Write(bytesOf("\nshort\n12345678\n123456789")).has_value());
  EXPECT_EQ(ring.snapshot(), "short\n12345678\n12345678 [...]");
  // Completing the cut piece makes it a kept line, so "short" drops out. The line feed comes after
  // the mark.
  ASSERT_TRUE(ring.Write(bytesOf("\n")).has_value());
  EXPECT_EQ(ring.snapshot(), "12345678\n12345678 [...]\n");
}

TEST(BuildExitErr, Table) {
  struct Case {
    std::optional<ProcessState> state;
    std::optional<Error> waitErr;
    std::string tail;
    std::string want;
  };
  // These are raw wait statuses: an exit code sits in the second byte, so 3 << 8 reads as exit
  // code 3. A bare signal number means death by that signal, which has no exit code and prints as
  // -1.
  const std::vector<Case> cases = {
      {ProcessState{3 << 8}, std::nullopt, "a\nb\nc",
       "child srv exited unexpectedly: status=3\nlast stderr:\na\nb\nc"},
      {ProcessState{0}, std::nullopt, "", "child srv exited unexpectedly: status=0"},
      {ProcessState{SIGKILL}, std::nullopt, "", "child srv exited unexpectedly: status=-1"},
      {std::nullopt, Error::FromErrno("wait", ECHILD), "x\n",
       "child srv exited unexpectedly: status=? (wait err: wait: no child processes)\nlast stderr:\nx\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildExitErr("srv", c.state, c.waitErr, c.tail).message(), c.want);
  }
}

// Children that end by themselves: once cleanup has seen them reaped, every
// failing read or write reports how they ended, with their last stderr lines.
TEST(StdioConn, ExitDescriptionTable) {
  struct Case {
    std::string script;
    // Differs from the tail in the message when there are more than twenty lines: the echo gets
    // all 25, the exit description only the last twenty.
    std::string wantStderrEcho;
    std::string want;
  };
  std::string lines;
  std::string tail;
  for (int i = 1; i <= 25; ++i) {
    lines += "line" + std::to_string(i) + "\n";
    if (i > 5) tail += "line" + std::to_string(i) + "\n";
  }
  const std::vector<Case> cases = {
      {"printf 'a\\nb\\nc' >&2; exit 3", "a\nb\nc",
       "child sh exited unexpectedly: status=3\nlast stderr:\na\nb\nc"},
      {"i=1; while [ $i -le 25 ]; do echo line$i >&2; i=$((i+1)); done; exit 1", lines,
       "child sh exited unexpectedly: status=1\nlast stderr:\n" + tail},
      {"exit 0", "", "child sh exited unexpectedly: status=0"},
      {"printf 'x\\r\\n' >&2; kill -9 $$", "x\\r\n",
       "child sh exited unexpectedly: status=-1\nlast stderr:\nx\\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // Declared before the dial result and so destroyed after it. If an assertion returns early,
    // the child's stderr still has a live stream to go to until the connection is gone.
    std::ostringstream echo;
    auto d = dialStdio(nullptr, shell(c.script), OstreamWriter(echo));
    ASSERT_TRUE(d.has_value()) << d.error().message();
    // Comes before the read so that the outcome is settled: the child is reaped, its stderr is
    // drained into the ring, and no thread still writes to the stream that echo.str() reads below.
    ASSERT_TRUE(d->release().has_value());
    auto [out, err] = readAll(*d->conn);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err.message(), c.want);
    auto w = d->conn->Write(bytesOf("x"));
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().message(), c.want);
    EXPECT_EQ(echo.str(), c.wantStderrEcho);
  }
}

TEST(StdioConn, ArgumentsReachProgramUnexpanded) {
  // The printf program reuses its format until the arguments run out, so each argument comes back
  // followed by one '|'. A shell in between would have expanded $HOME and * and removed the
  // quotes.
  Target t{"stdio", "", "", "printf", {"%s|", "a b", "$HOME", "*", "'q'"}};
  auto d = dialStdio(nullptr, t);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  auto [out, err] = readAll(*d->conn);
  EXPECT_EQ(out, "a b|$HOME|*|'q'|");
  EXPECT_TRUE(d->conn->Close().has_value());
  EXPECT_TRUE(d->release().has_value());
}

TEST(StdioConn, EchoChildAnswersAndExitsWhenStdinCloses) {
  auto d = dialStdio(nullptr, Target{"stdio", "", "", "cat", {}});
  ASSERT_TRUE(d.has_value()) << d.error().message();
  // The wrapper takes the connection out of the dial result; the release stays in d and must work
  // without it.
  ConnectionWrapper conn(std::move(d->conn), nullptr);
  // A deadline already passed fails the read at once, as on TCP; cleared,
  // the read waits again.
  EXPECT_TRUE(conn.HasReadDeadline());
  ASSERT_TRUE(conn.SetReadDeadline(Clock::now() - 1s).has_value());
  {
    uint8_t one[1];
    auto r = conn.Read(one);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().IsTimeout());
    EXPECT_EQ(r.error().message(), "read stdout: i/o timeout");
  }
  ASSERT_TRUE(conn.SetReadDeadline(std::nullopt).has_value());

  ASSERT_TRUE(conn.Write(bytesOf("hello")).has_value());
  std::string got;
  uint8_t buf[16];
  // A pipe may hand over the five bytes in pieces, so one read is not enough.
  while (got.size() < 5) {
    auto r = conn.Read(buf);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    got.append(reinterpret_cast<char*>(buf), *r);
  }
  EXPECT_EQ(got, "hello");
  // Ends cat's input. cat then exits with 0 within the second that the release waits before it
  // sends SIGTERM; a signal would have shown as -1 below.
  EXPECT_TRUE(conn.Close().has_value());
  EXPECT_FALSE(conn.Close().has_value());  // a second close may fail; callers ignore it
  EXPECT_TRUE(d->release().has_value());
  // It ended on its own when its input closed, not by a signal.
  auto w = conn.Write(bytesOf("x"));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "child cat exited unexpectedly: status=0");
}

TEST(StdioConn, WriteToDeadChildFailsWithoutSigpipe) {
  std::ostringstream quiet;
  auto d = dialStdio(nullptr, shell("echo bye >&2; exit 4"), OstreamWriter(quiet));
  ASSERT_TRUE(d.has_value()) << d.error().message();
  const std::string want = "child sh exited unexpectedly: status=4\nlast stderr:\nbye\n";
  // Until the waiter has recorded the exit a write sees the broken pipe
  // itself; afterwards the exit description. Either way the runner lives.
  std::string last;
  auto giveUp = Clock::now() + 10s;
  // A write can also succeed while the child still runs, so success does not end the loop. At one
  // write of 4 bytes every 10 ms for 10 s, at most about 4000 bytes go out, too few to fill a
  // Linux pipe and block.
  while (last != want && Clock::now() < giveUp) {
    auto w = d->conn->Write(bytesOf("ping"));
    if (!w) {
      last = w.error().message();
      if (last != want) {
        EXPECT_EQ(last, "write stdin: broken pipe");
        EXPECT_EQ(w.error().SysErrno(), EPIPE);
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(last, want);
  // A process that only blocked SIGPIPE would survive the writes too, but the signal would stay
  // pending and strike once unblocked.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  d->conn->Close();
  EXPECT_TRUE(d->release().has_value());
}

TEST(StdioConn, MissingOrUnrunnableProgramLeavesNothingBehind) {
  struct Case {
    std::string cmd;
    std::string want;
    int err;
  };
  // The first name has no slash and is looked up on PATH; the second is used as a path. The third
  // exists but has no execute permission, which stops even root.
  const std::vector<Case> cases = {
      {"corvin-no-such-program", "stdio: spawn corvin-no-such-program: no such file or directory", ENOENT},
      {"./corvin-no-such-program", "stdio: spawn ./corvin-no-such-program: no such file or directory", ENOENT},
      {"/etc/passwd", "stdio: spawn /etc/passwd: permission denied", EACCES},
  };
  for (const auto& c : cases) {
    // Counted anew for each case. A failed dial gives the caller no release to call, so its pipes
    // and threads must be gone by the time it returns.
    size_t threads = threadCount();
    size_t fds = fdCount();
    fakeCollector collector;
    auto d = dialStdio(&collector, Target{"stdio", "", "", c.cmd, {}});
    ASSERT_FALSE(d.has_value()) << c.cmd;
    EXPECT_EQ(d.error().message(), c.want);
    EXPECT_EQ(d.error().SysErrno(), c.err);
    EXPECT_EQ(threadCount(), threads);
    EXPECT_EQ(fdCount(), fds);
  }
}

TEST(StdioConn, ChildIgnoringSigtermIsKilledAndCleanupRunsOnce) {
  size_t threads = threadCount();
  size_t fds = fdCount();
  {
    // An ignored signal stays ignored across exec, so sleep inherits the shell's deaf ear for
    // SIGTERM. exec also makes sleep the direct child, and since it does not read its input,
    // closing that does not end it.
    auto d = dialStdio(nullptr, shell("trap '' TERM; exec sleep 60"));
    ASSERT_TRUE(d.has_value()) << d.error().message();
    ASSERT_TRUE(d->conn->Close().has_value());

    auto start = Clock::now();
    ASSERT_TRUE(d->release().has_value());
    auto took = Clock::now() - start;
    // Stdin closed, 1 s, SIGTERM ignored, 1 s, SIGKILL: about 2 s.
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 10s);

    // A second release must succeed without repeating either of the one-second waits, hence the
    // bound of 500 ms.
    start = Clock::now();
    EXPECT_TRUE(d->release().has_value());
    EXPECT_LT(Clock::now() - start, 500ms);

    // The connection was closed by hand, yet once the exit is recorded its description takes
    // precedence over "file already closed".
    auto w = d->conn->Write(bytesOf("x"));
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().message(), "child sh exited unexpectedly: status=-1");
  }
  // Compared after the block, when the dial result has been destroyed as well.
  EXPECT_EQ(threadCount(), threads);
  EXPECT_EQ(fdCount(), fds);
}

TEST(StdioConn, DroppedWithoutCleanupStillStopsChild) {
  size_t threads = threadCount();
  auto start = Clock::now();
  {
    auto d = dialStdio(nullptr, shell("exec sleep 60"));
    ASSERT_TRUE(d.has_value()) << d.error().message();
  }
  // Destroying the result has to wait for its threads, or they would still be counted here. The 10
  // s limit lies far below the child's 60 s sleep, so the child was stopped and not waited out.
  EXPECT_EQ(threadCount(), threads);
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST(StdioConn, CloseWakesBlockedReaderAndWriter) {
  auto d = dialStdio(nullptr, shell("exec sleep 60"));
  ASSERT_TRUE(d.has_value()) << d.error().message();
  // Filled by the two threads and read only after both joins, so they need no lock.
  std::optional<Result<size_t>> readResult, writeResult;
  std::jthread reader([&] {
    uint8_t buf[8];
    readResult = d->conn->Read(buf);
  });
  // More than a pipe holds, to a child that never reads.
  std::string big(4 << 20, 'x');
  std::jthread writer([&] { writeResult = d->conn->Write(bytesOf(big)); });
  // Gives both threads time to block; the Close then comes from a third thread and has to wake
  // them.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(d->conn->Close().has_value());
  reader.join();
  writer.join();
  ASSERT_FALSE(readResult->has_value());
  // The child is still asleep, so there is no exit to describe and the errors name the closed pipe
  // ends.
  EXPECT_EQ(readResult->error().message(), "read stdout: file already closed");
  ASSERT_FALSE(writeResult->has_value());
  EXPECT_EQ(writeResult->error().message(), "write stdin: file already closed");
  EXPECT_TRUE(d->release().has_value());
}

// The pid a test child prints on its first line of standard output; 0 when
// the line cannot be read.
pid_t readPidLine(Connection& conn) {
  std::string text;
  uint8_t c;
  while (text.find('\n') == std::string::npos) {
    // Reads one byte at a time so that nothing after the line feed is taken from later reads.
    auto r = conn.Read(std::span(&c, 1));
    if (!r.has_value() || *r == 0) return 0;
    text.push_back(static_cast<char>(c));
  }
  // The conversion stops at the line feed: "4711\n" gives 4711.
  return static_cast<pid_t>(std::stoi(text));
}

// A descendant that inherited the child's pipes and outlives it must not
// keep cleanup (or the waiter) waiting for the end of standard error.
TEST(StdioConn, DescendantHoldingStderrDoesNotHoldUpCleanup) {
  std::ostringstream echo;
  // The background sleep inherits standard output and error, so neither ends when the shell exits.
  // A non-interactive shell runs it in its own process group, where the release can reach it.
  auto d = dialStdio(nullptr, shell("sleep 60 & echo $!; echo started >&2; exit 2"), OstreamWriter(echo));
  ASSERT_TRUE(d.has_value()) << d.error().message();
  pid_t descendant = readPidLine(*d->conn);
  ASSERT_GT(descendant, 0);
  auto start = Clock::now();
  EXPECT_TRUE(d->release().has_value());
  EXPECT_LT(Clock::now() - start, 10s);
  auto w = d->conn->Write(bytesOf("x"));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "child sh exited unexpectedly: status=2\nlast stderr:\nstarted\n");
  // It ran in the child's process group, which the release stops too.
  EXPECT_TRUE(processGone(descendant));
  // Runs only if the expectation above failed, so that a stray sleep does not linger for up to a
  // minute.
  if (!processGone(descendant)) ::kill(descendant, SIGKILL);
  d->conn->Close();
}

// A server that forks, and whose processes ignore both the end of their
// input and SIGTERM, is still stopped, descendants included.
TEST(StdioConn, ForkingServerIgnoringEofAndSigtermIsStoppedWithItsGroup) {
  // The sleeps inherit the ignored SIGTERM and the loop never reads its input, so only SIGKILL
  // ends this group, after the two waits of 1 s.
  auto d = dialStdio(nullptr, shell("trap '' TERM; sleep 60 & echo $!; while :; do sleep 1; done"));
  ASSERT_TRUE(d.has_value()) << d.error().message();
  pid_t descendant = readPidLine(*d->conn);
  ASSERT_GT(descendant, 0);
  auto start = Clock::now();
  EXPECT_TRUE(d->release().has_value());
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(processGone(descendant));
  if (!processGone(descendant)) ::kill(descendant, SIGKILL);
  d->conn->Close();
}

// A child that ends its output and then dies is reported by how it died,
// not as a bare end of stream, even when the exit comes a moment later.
TEST(StdioConn, EndOfStreamWaitsForTheExitRecord) {
  std::ostringstream echo;
  // Closing standard output ends the stream about 0.3 s before the exit. The read has to sit out
  // that gap, well within the 2 s it may wait for the exit record.
  auto d = dialStdio(nullptr, shell("exec 1>&-; echo 'panic: boom' >&2; sleep 0.3; exit 3"),
                     OstreamWriter(echo));
  ASSERT_TRUE(d.has_value()) << d.error().message();
  uint8_t buf[16];
  auto r = d->conn->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "child sh exited unexpectedly: status=3\nlast stderr:\npanic: boom\n");
  EXPECT_TRUE(d->release().has_value());
  EXPECT_EQ(echo.str(), "panic: boom\n");
}

// The read deadline bounds a whole exchange: a child dripping bytes keeps
// every single read short but cannot stretch the deadline.
TEST(StdioConn, ReadDeadlineBoundsADrippingChild) {
  auto d = dialStdio(nullptr, shell("while :; do printf a; sleep 0.1; done"));
  ASSERT_TRUE(d.has_value()) << d.error().message();
  // The deadline is a fixed point in time, so arriving bytes do not move it. With a byte about
  // every 0.1 s, a few reads succeed before it passes, and the silence limit never comes into
  // play.
  ASSERT_TRUE(d->conn->SetReadDeadline(Clock::now() + 500ms).has_value());
  auto start = Clock::now();
  size_t got = 0;
  std::optional<Error> err;
  uint8_t buf[16];
  // The 8 s bound turns a deadline that does not work into a failed test instead of an endless
  // loop.
  while (!err && Clock::now() - start < 8s) {
    auto r = d->conn->Read(buf);
    if (r) got += *r;
    else err = r.error();
  }
  ASSERT_TRUE(err.has_value()) << "still reading after 8s, " << got << " bytes";
  EXPECT_TRUE(err->IsTimeout()) << err->message();
  EXPECT_GT(got, 0u);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(d->release().has_value());
}

class StdioEnv : public ::testing::Test {
 protected:
  // The runner's own value is "0", so a child that sees "1" got it from the dial. The second
  // variable holds a space and another '=', which must arrive unchanged.
  void SetUp() override {
    ::setenv("9PTEST_INTROSPECT", "0", 1);
    ::setenv("CORVIN_TRANSPORT_MARK", "a b=c", 1);
  }
  void TearDown() override {
    ::unsetenv("9PTEST_INTROSPECT");
    ::unsetenv("CORVIN_TRANSPORT_MARK");
  }

  static std::set<std::string> runnerEnv() {
    std::set<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.insert(*e);
    return env;
  }

  static std::set<std::string> childEnv(StderrCollector* collector) {
    auto d = dialStdio(collector, Target{"stdio", "", "", "env", {"-0"}});
    EXPECT_TRUE(d.has_value()) << d.error().message();
    // The ASSERT macros work only in functions that return void, so a failed dial is reported by
    // the EXPECT and left here by hand.
    if (!d) return {};
    auto [out, err] = readAll(*d->conn);
    d->conn->Close();
    EXPECT_TRUE(d->release().has_value());
    std::set<std::string> env;
    // env -0 ends each entry with a zero byte, so values with line feeds stay whole. "A=1\0B=2\0"
    // gives two entries; text without a closing zero byte is dropped.
    for (size_t start = 0, z; (z = out.find('\0', start)) != std::string::npos; start = z + 1) {
      env.insert(out.substr(start, z - start));
    }
    return env;
  }
};

TEST_F(StdioEnv, WithoutCollectorChildSeesRunnerEnvironment) {
  EXPECT_EQ(childEnv(nullptr), runnerEnv());
}

TEST_F(StdioEnv, WithCollectorChildIsAskedToIntrospect) {
  fakeCollector collector;
  auto want = runnerEnv();
  // The new value has to replace the old one: if the child got both entries, its set would have
  // one element too many.
  want.erase("9PTEST_INTROSPECT=0");
  want.insert("9PTEST_INTROSPECT=1");
  EXPECT_EQ(childEnv(&collector), want);
}

TEST(StdioConn, CollectorSeesAllStderrAndPassesTheRestToEchoAndRing) {
  fakeCollector collector;
  std::ostringstream echo;
  const std::string stderrText = "9PI validates x\nplain\n9PI table A b C\nlast";
  auto d = dialStdio(&collector, shell("printf '" + std::string("9PI validates x\\nplain\\n9PI table A b C\\nlast") +
                                       "' >&2; exit 5"),
                     OstreamWriter(echo));
  ASSERT_TRUE(d.has_value()) << d.error().message();
  ASSERT_TRUE(d->release().has_value());
  auto w = d->conn->Write(bytesOf("x"));
  ASSERT_FALSE(w.has_value());
  // "last" has no line feed, so the collector holds it back: it is in neither the message nor the
  // echo, though the collector itself has it in its full record.
  EXPECT_EQ(w.error().message(), "child sh exited unexpectedly: status=5\nlast stderr:\nplain\n");
  EXPECT_EQ(echo.str(), "plain\n");
  std::lock_guard lock(collector.mu);
  EXPECT_EQ(collector.all, stderrText);
  // One pass-through serves both the echo and the ring, so a single call is enough.
  EXPECT_EQ(collector.passthroughCalls, 1);
  EXPECT_FALSE(collector.writeBeforePassthrough);
}

}  // namespace
}  // namespace corvin
