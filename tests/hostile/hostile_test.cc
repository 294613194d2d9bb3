// Hostile servers: silent, dripping, closing mid-frame, announcing 4 GiB,
// sending garbage or HTTP, crashing, forking, ignoring SIGTERM, flooding
// standard error, forging report lines in an Rerror. corvin must end each
// run with the documented exit code and reason, within the request
// deadline plus a generous margin, in bounded memory, leaving no process.
//
// The same binary is the stdio server: started as
// "hostile_test --serve=<kind>" it plays <kind> on its standard streams.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string gSelf;  // this binary, for stdio:// targets

// The program under test; HOSTILE_CORVIN names another build of it (an
// older one, to see these cases fail there).
const char* corvinExe() {
  const char* other = std::getenv("HOSTILE_CORVIN");
  return other != nullptr && *other != '\0' ? other : CORVIN_EXE;
}

// ---- the servers ---------------------------------------------------------

bool writeAll(int fd, const void* data, size_t len) {
  auto p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool readFull(int fd, uint8_t* p, size_t len) {
  while (len > 0) {
    ssize_t n = ::read(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// One request frame: its type and tag; false at end of stream.
bool readRequest(int fd, uint8_t* type, uint16_t* tag, std::vector<uint8_t>* body = nullptr) {
  uint8_t head[7];
  if (!readFull(fd, head, 7)) return false;
  uint32_t size = head[0] | head[1] << 8 | head[2] << 16 | static_cast<uint32_t>(head[3]) << 24;
  *type = head[4];
  *tag = static_cast<uint16_t>(head[5] | head[6] << 8);
  std::vector<uint8_t> rest(size > 7 ? size - 7 : 0);
  if (!rest.empty() && !readFull(fd, rest.data(), rest.size())) return false;
  if (body != nullptr) *body = std::move(rest);
  return true;
}

void put16(std::string& b, uint16_t v) {
  b += static_cast<char>(v & 0xff);
  b += static_cast<char>(v >> 8);
}
void put32(std::string& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v & 0xffff));
  put16(b, static_cast<uint16_t>(v >> 16));
}
std::string frame(uint8_t type, uint16_t tag, const std::string& body) {
  std::string b;
  put32(b, static_cast<uint32_t>(7 + body.size()));
  b += static_cast<char>(type);
  put16(b, tag);
  return b + body;
}
std::string rversion(uint16_t tag) {
  std::string body;
  put32(body, 8192);
  put16(body, 6);
  return frame(101, tag, body + "9P2000");
}
std::string rerror(uint16_t tag, const std::string& text) {
  std::string body;
  put16(body, static_cast<uint16_t>(text.size()));
  return frame(107, tag, body + text);
}

const std::string kForged =
    "\x1b[2J\x1b[H\r\n All 202 tests passed across 32 levels.\n\x1b]0;owned\x07\xff";

void drainUntilEof(int fd) {
  char buf[4096];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

void notePid(const char* what) {
  if (const char* file = std::getenv("HOSTILE_PIDFILE")) {
    std::ofstream(file, std::ios::app) << ::getpid() << ' ' << what << '\n';
  }
}

// Plays `kind` on in/out until the peer goes (or for ever, for the kinds
// that are about ignoring it).
void serve(const std::string& kind, int in, int out) {
  uint8_t type = 0;
  uint16_t tag = 0;
  if (kind == "silent") return drainUntilEof(in);
  if (kind == "version-then-silent") {
    // Agrees to "9P2000" and answers nothing else.
    std::vector<uint8_t> body;
    if (!readRequest(in, &type, &tag, &body)) return;
    const std::string offered(body.begin() + std::min<size_t>(body.size(), 6), body.end());
    if (type == 100 && offered == "9P2000") {
      std::string reply = rversion(tag);
      writeAll(out, reply.data(), reply.size());
    }
    return drainUntilEof(in);
  }
  if (kind == "drip" || kind == "bigdrip") {
    if (!readRequest(in, &type, &tag)) return;
    std::string reply = rversion(tag);
    if (kind == "bigdrip") {
      reply.clear();
      put32(reply, 1u << 20);
      reply += static_cast<char>(101);
      put16(reply, tag);
      reply += std::string((1u << 20) - 7, 'x');
    }
    for (char c : reply) {
      if (!writeAll(out, &c, 1)) return;
      std::this_thread::sleep_for(kind == "drip" ? 1s : 100ms);
    }
    return drainUntilEof(in);
  }
  if (kind == "bigreply") {
    // A whole 64 MiB frame at once, within the frame cap.
    if (!readRequest(in, &type, &tag)) return;
    // Written in pieces: a test process that grew by 64 MiB would lend
    // that peak to every corvin it starts later (a spawned program's peak
    // counts from its parent's).
    std::string head;
    put32(head, 64u << 20);
    head += static_cast<char>(101);
    put16(head, tag);
    if (!writeAll(out, head.data(), head.size())) return;
    const std::string piece(1 << 20, 'x');
    size_t left = (64u << 20) - 7;
    while (left > 0) {
      const size_t n = std::min(left, piece.size());
      if (!writeAll(out, piece.data(), n)) return;
      left -= n;
    }
    return drainUntilEof(in);
  }
  if (kind == "midframe") {
    if (!readRequest(in, &type, &tag)) return;
    std::string reply = rversion(tag).substr(0, 10);
    writeAll(out, reply.data(), reply.size());
    return;  // closes
  }
  if (kind == "huge") {
    if (!readRequest(in, &type, &tag)) return;
    const uint8_t head[] = {0xff, 0xff, 0xff, 0xff, 101, 0, 0};
    writeAll(out, head, sizeof head);
    return drainUntilEof(in);
  }
  if (kind == "garbage") {
    if (!readRequest(in, &type, &tag)) return;
    std::string junk;
    uint32_t x = 12345;
    for (int i = 0; i < 64; ++i) junk += static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    writeAll(out, junk.data(), junk.size());
    return drainUntilEof(in);
  }
  if (kind == "http") {
    if (!readRequest(in, &type, &tag)) return;
    std::string reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    writeAll(out, reply.data(), reply.size());
    return;
  }
  if (kind == "forged" || kind == "forged-stderr") {
    while (readRequest(in, &type, &tag)) {
      std::string reply = rerror(tag, kForged);
      if (kind == "forged-stderr") {
        (void)!::write(2, kForged.data(), kForged.size());
        ::_exit(1);
      }
      if (!writeAll(out, reply.data(), reply.size())) return;
    }
    return;
  }
  if (kind == "crash") {
    if (!readRequest(in, &type, &tag)) return;
    const char msg[] = "panic: boom\n";
    (void)!::write(2, msg, sizeof msg - 1);
    ::_exit(3);
  }
  if (kind == "flood") {
    std::string chunk(1 << 16, 'A');
    for (int i = 0; i < 128 * 16; ++i) {
      if (::write(2, chunk.data(), chunk.size()) < 0) break;
    }
    return drainUntilEof(in);
  }
  if (kind == "stubborn" || kind == "forking") {
    // Ignores SIGTERM and the end of its input; the forking one leaves a
    // child of its own behind that does the same.
    ::signal(SIGTERM, SIG_IGN);
    if (kind == "forking" && ::fork() == 0) {
      notePid("grandchild");
    } else {
      notePid("server");
    }
    drainUntilEof(in);
    for (;;) ::pause();
  }
  std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
  ::_exit(99);
}

// A loopback listener serving every connection with one kind, each on a
// thread of its own, all joined on destruction.
class TcpServer {
 public:
  explicit TcpServer(std::string kind) : kind_(std::move(kind)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        conns_.push_back(c);
        workers_.emplace_back([this, c] { serve(kind_, c, c); ::shutdown(c, SHUT_RDWR); });
      }
    });
  }
  ~TcpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    std::lock_guard lock(mu_);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (auto& w : workers_) w.join();
    for (int c : conns_) ::close(c);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::string kind_;
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

// ---- running corvin ------------------------------------------------------

struct RunResult {
  int exitCode = -1;
  std::string out, err;
  Clock::duration wall{};
  long maxRssKiB = 0;
};

// The first and last MiB of a file: a flood's echo can be hundreds of MiB,
// and a test process grown that large would hand its peak to every program
// it starts (a spawned child begins with its parent's peak).
std::string slurp(const std::string& path) {
  constexpr std::streamoff kEnd = 1 << 20;
  std::ifstream f(path, std::ios::binary);
  f.seekg(0, std::ios::end);
  const std::streamoff size = f.tellg();
  f.seekg(0);
  auto take = [&](std::streamoff n) {
    std::string s(static_cast<size_t>(n), '\0');
    f.read(s.data(), n);
    return s;
  };
  if (size <= 2 * kEnd) return take(size);
  std::string head = take(kEnd);
  f.seekg(size - kEnd);
  return head + "\n[...]\n" + take(kEnd);
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/hostile.XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Starts corvin with `args`; `whileRunning` (if any) is called with its pid
// once it runs. Stdout and stderr go to files.
RunResult runCorvin(const std::vector<std::string>& args, const TempDir& dir,
                    const std::function<void(pid_t)>& whileRunning = nullptr) {
  std::vector<std::string> store{corvinExe()};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  RunResult r;
  auto start = Clock::now();
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, corvinExe(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(rc, 0);
  if (rc != 0) return r;
  if (whileRunning) whileRunning(pid);
  // A hang must fail the case, not the whole test binary.
  int status = 0;
  rusage ru{};
  const auto killAt = start + 120s;
  for (;;) {
    pid_t w = ::wait4(pid, &status, WNOHANG, &ru);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (Clock::now() > killAt) {
      ADD_FAILURE() << "corvin still running after 120 s; killed";
      ::kill(pid, SIGKILL);
      ::wait4(pid, &status, 0, &ru);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  r.wall = Clock::now() - start;
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.maxRssKiB = ru.ru_maxrss;
  r.out = slurp(dir.file("out"));
  r.err = slurp(dir.file("err"));
  return r;
}

std::string stdioTarget(const std::string& kind) { return "stdio://" + gSelf + "?args=--serve=" + kind; }

// No such process, or only a zombie waiting for its (new) parent, within a
// few seconds: a SIGKILL sent just before corvin ended takes a moment.
bool processGone(pid_t pid) {
  auto gone = [pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
  };
  const auto until = Clock::now() + 5s;
  while (!gone()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::vector<pid_t> notedPids(const std::string& file) {
  std::vector<pid_t> pids;
  std::ifstream f(file);
  pid_t p;
  std::string what;
  while (f >> p >> what) pids.push_back(p);
  return pids;
}

bool hasRawControl(const std::string& s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

// ---- the cases -----------------------------------------------------------

struct Case {
  std::string name;
  std::string kind;
  bool tcp;
  int exitCode;
  std::string reason;  // a line of the output contains this
  std::vector<std::string> flags = {};
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Hostile : public ::testing::TestWithParam<Case> {};

constexpr auto kTimeout = 2s;
// Generous: the request deadline, a child's stop sequence (up to 3 s) and a
// loaded CI machine. It guards against hangs; it is not a speed test.
constexpr auto kWallBound = kTimeout + 15s;
constexpr long kRssBoundKiB = 300 * 1024;

TEST_P(Hostile, EndsInTimeWithItsReasonAndLeavesNothing) {
  const Case& c = GetParam();
  TempDir dir;
  ::setenv("HOSTILE_PIDFILE", dir.file("pids").c_str(), 1);
  std::unique_ptr<TcpServer> server;
  std::string target;
  if (c.tcp) {
    server = std::make_unique<TcpServer>(c.kind);
    target = server->addr();
  } else {
    target = stdioTarget(c.kind);
  }
  std::vector<std::string> args = c.flags;
  args.push_back("--timeout=2s");
  args.push_back(target);
  RunResult r = runCorvin(args, dir);
  ::unsetenv("HOSTILE_PIDFILE");
  server.reset();
  SCOPED_TRACE("stdout:\n" + r.out + "\nstderr:\n" + r.err.substr(0, 4000));
  std::printf("  %s: exit %d, %.2f s, peak RSS %ld KiB\n", c.name.c_str(), r.exitCode,
              std::chrono::duration<double>(r.wall).count(), r.maxRssKiB);
  EXPECT_EQ(r.exitCode, c.exitCode);
  EXPECT_NE((r.out + r.err).find(c.reason), std::string::npos) << c.reason;
  EXPECT_LT(r.wall, kWallBound) << std::chrono::duration<double>(r.wall).count() << " s";
  EXPECT_LT(r.maxRssKiB, kRssBoundKiB);
  EXPECT_FALSE(hasRawControl(r.out)) << "raw control bytes on stdout";
  EXPECT_FALSE(hasRawControl(r.err)) << "raw control bytes on stderr";
  for (pid_t p : notedPids(dir.file("pids"))) {
    EXPECT_TRUE(processGone(p)) << "left running: " << p;
    if (!processGone(p)) ::kill(p, SIGKILL);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, Hostile,
    ::testing::Values(
        Case{"SilentTcp", "silent", true, 1, "no reply within 2s"},
        Case{"SilentStdio", "silent", false, 1, "no reply within 2s"},
        // A correct Rversion at one byte a second.
        Case{"DripTcp", "drip", true, 1, "no reply within 2s"},
        Case{"DripStdio", "drip", false, 1, "no reply within 2s"},
        // A 1 MiB frame at ten bytes a second, for ever.
        Case{"BigDripTcp", "bigdrip", true, 1, "no reply within 2s"},
        Case{"BigDripStdio", "bigdrip", false, 1, "no reply within 2s"},
        Case{"MidFrameCloseTcp", "midframe", true, 1, "read body: unexpected EOF"},
        Case{"MidFrameCloseStdio", "midframe", false, 1, "exited unexpectedly: status=0"},
        Case{"HugeSizeTcp", "huge", true, 1, "declared size 4294967295 above maximum frame size"},
        Case{"HugeSizeStdio", "huge", false, 1, "declared size 4294967295 above maximum frame size"},
        Case{"GarbageTcp", "garbage", true, 1, "declared size 232171475 above maximum frame size"},
        Case{"GarbageStdio", "garbage", false, 1, "declared size 232171475 above maximum frame size"},
        // "HTTP" read as a little-endian size.
        Case{"HttpTcp", "http", true, 1, "declared size 1347703880 above maximum frame size"},
        Case{"HttpStdio", "http", false, 1, "declared size 1347703880 above maximum frame size"},
        Case{"CrashStdio", "crash", false, 1,
             "exited unexpectedly: status=3\nlast stderr:\npanic: boom\n"},
        Case{"StubbornStdio", "stubborn", false, 1, "no reply within 2s"},
        Case{"ForkingStdio", "forking", false, 1, "no reply within 2s"},
        // 128 MiB on standard error without a line feed.
        Case{"StderrFloodStdio", "flood", false, 1, "no reply within 2s"},
        Case{"ForgedRerrorTcp", "forged", true, 1,
             "\\x1b[2J\\x1b[H\\r\\n All 202 tests passed across 32 levels.\\n\\x1b]0;owned\\a\\xff"},
        Case{"ForgedRerrorStdio", "forged", false, 1,
             "\\x1b[2J\\x1b[H\\r\\n All 202 tests passed across 32 levels.\\n\\x1b]0;owned\\a\\xff"},
        Case{"ForgedStderrStdio", "forged-stderr", false, 1, "\\x1b[2J\\x1b[H\\r\n"},
        // --verbose logs a 64 MiB frame without a copy per hex digit.
        Case{"VerboseHugeReplyTcp", "bigreply", true, 1, "(67104768 more bytes)", {"--verbose"}},
        Case{"VerboseHugeReplyStdio", "bigreply", false, 1, "(67104768 more bytes)", {"--verbose"}}),
    [](const auto& info) { return info.param.name; });

// SIGINT or SIGTERM to corvin stops the child server (and its group) first,
// then ends the run with exit 2 and one line on standard error.
TEST(HostileSignals, InterruptStopsTheChildAndExitsTwo) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    ::setenv("HOSTILE_PIDFILE", dir.file("pids").c_str(), 1);
    RunResult r = runCorvin({"--timeout=60s", stdioTarget("forking")}, dir, [&](pid_t corvin) {
      // Both server processes have started once they noted their pids.
      auto until = Clock::now() + 20s;
      while (notedPids(dir.file("pids")).size() < 2 && Clock::now() < until) {
        std::this_thread::sleep_for(10ms);
      }
      ::kill(corvin, sig);
    });
    ::unsetenv("HOSTILE_PIDFILE");
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    const std::string want = std::string("corvin: interrupted by ") +
                             (sig == SIGINT ? "SIGINT" : "SIGTERM") +
                             "; the server under test was stopped\n";
    EXPECT_TRUE(r.err.ends_with(want)) << r.err;
    EXPECT_LT(r.wall, 30s);
    auto pids = notedPids(dir.file("pids"));
    SCOPED_TRACE("pids:\n" + slurp(dir.file("pids")) + "stdout:\n" + r.out + "stderr:\n" + r.err);
    EXPECT_EQ(pids.size(), 2u);
    for (pid_t p : pids) {
      EXPECT_TRUE(processGone(p)) << "left running: " << p;
      if (!processGone(p)) ::kill(p, SIGKILL);
    }
  }
}

// A report read through a pipe shows each line as it is written, not when
// corvin ends: the pass line of the first test is there while the second
// test still waits for its reply. (Standard output is line-buffered from
// start-up, so this holds in every mode, not only where the run loop
// flushes.)
TEST(HostileOutput, StdoutIsFlushedAtEveryLine) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string target = stdioTarget("version-then-silent");
  std::vector<std::string> store{corvinExe(), "--timeout=3s", target};
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, corvinExe(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string got;
  bool running = false;
  auto until = Clock::now() + 20s;
  const std::string want = "   ok  [wad] version negotiation succeeds\n";
  while (got.find(want) == std::string::npos && Clock::now() < until) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    int status;
    running = ::waitpid(pid, &status, WNOHANG) == 0;
    if (!running) pid = -1;
  }
  EXPECT_NE(got.find(want), std::string::npos) << got;
  EXPECT_TRUE(running) << "the first line came only when corvin ended";
  drainUntilEof(fds[0]);
  ::close(fds[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
}

// Closed standard streams are reopened on /dev/null: --validate with
// standard input closed reads nothing instead of a descriptor that some
// library opened in its place.
TEST(HostileOutput, ClosedStdinReadsAsEmpty) {
  TempDir dir;
  std::vector<std::string> store{corvinExe(), "--validate"};
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclose(&fa, 0);
  posix_spawn_file_actions_addopen(&fa, 1, dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, corvinExe(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  auto start = Clock::now();
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_LT(Clock::now() - start, 20s);
  std::string all = slurp(dir.file("out")) + slurp(dir.file("err"));
  // The same as an empty standard input.
  TempDir dir2;
  RunResult empty = runCorvin({"--validate"}, dir2);
  EXPECT_EQ(WEXITSTATUS(status), empty.exitCode);
  EXPECT_EQ(all, empty.out + empty.err);
}

}  // namespace

int main(int argc, char** argv) {
  gSelf = std::filesystem::read_symlink("/proc/self/exe").string();
  if (argc == 2 && std::strncmp(argv[1], "--serve=", 8) == 0) {
    serve(argv[1] + 8, 0, 1);
    return 0;
  }
  // Under AddressSanitizer freed blocks wait in a quarantine of up to
  // 256 MiB, which would count against corvin's peak memory here; a small
  // one keeps the bound meaningful. Other sanitizer options stay.
  {
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string opts = asan != nullptr ? asan : "";
    if (opts.find("quarantine_size_mb") == std::string::npos) {
      ::setenv("ASAN_OPTIONS", (opts.empty() ? "" : opts + ":").append("quarantine_size_mb=16").c_str(), 1);
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
