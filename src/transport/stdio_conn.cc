#include "transport/stdio_conn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/server_text.h"

extern char** environ;

namespace corvin {

namespace {

using namespace std::chrono_literals;

// After the child is reaped its standard error normally reaches end of
// stream at once. Only a descendant that inherited the pipe and lives on
// keeps it open; after this grace the pump stops at the next quiet moment
// so that nothing waits on such a process forever.
constexpr auto kDrainGrace = 1s;

// When the child's standard output ends, its exit record (status and last
// standard-error lines) is usually a moment away: the waiter reaps it and
// the pump drains its standard error. A reader that saw end of stream waits
// this long for the record, so a crash is reported as a crash rather than
// as a bare "EOF". It covers the drain grace above.
constexpr auto kExitRecordWait = 2s;

// How long a stopped child's process group gets between SIGTERM and SIGKILL.
constexpr auto kGroupGrace = 1s;

constexpr const char kSilentAfterReplies[] =
    "stdio: child silent for {} (no bytes on stdout) — the server stopped replying.\nhint: the server answered earlier requests on this connection, then went quiet — the last request corvin sent (the final \"→ Send:\" line in the trace above) never got a reply.\n      Every T-message must be answered with exactly one R-message. A request your server does not recognize or has not implemented yet must still be answered: send the protocol's error reply (Rerror in 9P2000, Rlerror in 9P2000.L) naming the problem.\n      A handler that crashed or is blocked (for example, waiting for more bytes than the frame contains) looks the same from outside; check your server's stderr for a traceback.";
constexpr const char kSilentFromStart[] =
    "stdio: child silent for {} (no bytes on stdout) — server appears stuck or unimplemented.\nhint: corvin sent a Tversion message on the child's stdin and got no reply.\n      Have your server read 9P messages from stdin and write a response on stdout.\n      Start with Tversion (Level 1: Handshake): reply with an Rversion frame so the handshake can complete.\n      Run with --verbose to see the exact bytes sent.";

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void signalEventFd(int fd) {
  uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(fd, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

int pollMillis(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// A write to a pipe whose reader has gone raises SIGPIPE, which would end
// the runner. Instead of changing the process-wide disposition (which every
// later child would inherit), the signal is blocked for this one call on
// this thread and, if the write raised it, taken off the pending set.
ssize_t writeNoSigpipe(int fd, const void* data, size_t len) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigset_t pending;
  sigpending(&pending);
  bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = ::write(fd, data, len);
  int err = errno;
  if (n < 0 && err == EPIPE && !alreadyPending) {
    timespec zero{};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

// One end of a pipe that several threads may use while another closes it.
// Close wakes any operation in progress through an eventfd; the descriptor
// itself is closed only when the last operation has let go of it, so no
// operation can ever touch a reused descriptor number.
class pipeEnd {
 public:
  pipeEnd() = default;
  pipeEnd(const pipeEnd&) = delete;
  pipeEnd& operator=(const pipeEnd&) = delete;
  ~pipeEnd() {
    closeFd(fd_);
    closeFd(wake_);
  }

  void Reset(int fd, int wake) {
    fd_ = fd;
    wake_ = wake;
  }

  // Registers one operation; false once the end is closed.
  bool Acquire() {
    std::lock_guard lock(mu_);
    if (closed_ || fd_ < 0) return false;
    ++users_;
    return true;
  }

  void Release() {
    std::lock_guard lock(mu_);
    if (--users_ == 0 && closed_) closeFd(fd_);
  }

  // False when it was already closed.
  bool Close() {
    std::lock_guard lock(mu_);
    if (closed_ || fd_ < 0) return false;
    closed_ = true;
    signalEventFd(wake_);
    if (users_ == 0) closeFd(fd_);
    return true;
  }

  int fd() const { return fd_; }
  int wake() const { return wake_; }

 private:
  std::mutex mu_;
  int fd_ = -1;
  int wake_ = -1;
  int users_ = 0;
  bool closed_ = false;
};

// Echo first, then the ring; a failing destination stops the write there.
// The echo passes every line on as it comes, with what could drive the
// terminal escaped, and holds nothing but a cut UTF-8 sequence; only the
// pump thread writes here.
class echoAndRing : public ByteWriter {
 public:
  echoAndRing(std::shared_ptr<ByteWriter> echo, std::shared_ptr<stderrRing> ring)
      : echo_(std::move(echo)), ring_(std::move(ring)) {}

  Status Write(std::span<const uint8_t> data) override {
    escaped_.clear();
    text_.Feed(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), &escaped_);
    if (!escaped_.empty()) {
      auto st = echo_->Write(
          std::span(reinterpret_cast<const uint8_t*>(escaped_.data()), escaped_.size()));
      if (!st) return st;
    }
    return ring_->Write(data);
  }

 private:
  std::shared_ptr<ByteWriter> echo_;
  std::shared_ptr<stderrRing> ring_;
  ServerTextStream text_{LineFeeds::kKeep};
  std::string escaped_;
};

// Process groups of the children alive in this process, so that a signal
// that ends the runner can stop them first (StopAllStdioChildren).
// A spawn and its entry here happen under gLiveMu, so a stop that takes the
// lock sees every child that exists; after a stop no child is started.
std::mutex gLiveMu;
bool gStopping = false;
std::set<pid_t>& liveGroups() {
  static std::set<pid_t> groups;
  return groups;
}

// The runner adopts the descendants its children leave behind, so that once
// stopped they are reaped here at once. Otherwise they wait, as zombies that
// still count as members of their group, for an init that may reap late or
// never, and every stop would sit out its whole grace.
void adoptOrphans() {
  static std::once_flag once;
  std::call_once(once, [] { (void)::prctl(PR_SET_CHILD_SUBREAPER, 1); });
}

// Reaps the group's members that have ended and were adopted. The leader is
// left to its own waiter, which must see its status.
void reapAdopted(pid_t pgid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PGID, static_cast<id_t>(pgid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return;
    if (info.si_pid == 0 || info.si_pid == pgid) return;
    (void)::waitpid(info.si_pid, nullptr, WNOHANG);
  }
}

bool groupExists(pid_t pgid) {
  reapAdopted(pgid);
  return ::kill(-pgid, 0) == 0 || errno == EPERM;
}

// SIGTERM to the group, SIGKILL to whatever of it is left after the grace.
void stopGroup(pid_t pgid) {
  if (!groupExists(pgid)) return;
  ::kill(-pgid, SIGTERM);
  const auto until = Clock::now() + kGroupGrace;
  while (Clock::now() < until && groupExists(pgid)) std::this_thread::sleep_for(10ms);
  if (groupExists(pgid)) ::kill(-pgid, SIGKILL);
  groupExists(pgid);
}

// Everything one child needs: its pipes, its two threads, its exit state.
// Shared by the connection and the cleanup; whichever goes last destroys it,
// and destruction runs the stop sequence if nobody did, so a child is never
// left behind.
class stdioChild {
 public:
  explicit stdioChild(std::string cmd) : cmd_(std::move(cmd)) {}
  stdioChild(const stdioChild&) = delete;
  stdioChild& operator=(const stdioChild&) = delete;

  ~stdioChild() {
    if (pid_ > 0) Cleanup();
    forgetGroup();
    if (pump_.joinable()) pump_.join();
    if (waiter_.joinable()) waiter_.join();
    closeFd(stderrRead_);
    closeFd(pumpStop_);
  }

  std::string cmd_;
  pipeEnd stdin_;   // our write end of the child's standard input
  pipeEnd stdout_;  // our read end of the child's standard output
  int stderrRead_ = -1;
  int pumpStop_ = -1;  // eventfd: stop pumping once the pipe is quiet
  pid_t pid_ = -1;
  std::shared_ptr<stderrRing> ring_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Error> exitErr_;  // set once, by the waiter
  bool everRead_ = false;
  bool reaped_ = false;  // pid_ no longer names our child; never signal it
  bool drained_ = false;
  bool exited_ = false;
  std::once_flag cleanupOnce_;

  std::jthread pump_;
  std::jthread waiter_;

  void StartPump(StderrCollector* collector, std::shared_ptr<ByteWriter> sink) {
    pump_ = std::jthread([this, collector, sink = std::move(sink)] { pumpMain(collector, sink); });
  }

  void StartWaiter() {
    waiter_ = std::jthread([this] { waiterMain(); });
  }

  void setExitErr(Error e) {
    std::lock_guard lock(mu_);
    if (!exitErr_) exitErr_ = std::move(e);
  }

  std::optional<Error> getExitErr() {
    std::lock_guard lock(mu_);
    return exitErr_;
  }

  // The exit record, waiting up to `d` for it to be written.
  std::optional<Error> awaitExitErr(Clock::duration d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [this] { return exited_; });
    return exitErr_;
  }

  // The child runs as the leader of its own process group, so whatever it
  // started (a forking server, a shell wrapper's command) is stopped with
  // it. The group is signalled while the child is not yet reaped (under
  // mu_, see below) or while members are left, which keeps its number from
  // being reused in between.
  Status Cleanup() {
    std::call_once(cleanupOnce_, [this] {
      stdin_.Close();
      {
        std::unique_lock lock(mu_);
        auto reaped = [this] { return reaped_; };
        if (!cv_.wait_for(lock, 1s, reaped)) {
          // Signals go out under mu_, which the waiter holds while it reaps,
          // so they can only reach our own child, never a process that
          // inherited its pid.
          if (!reaped_) ::kill(-pid_, SIGTERM);
          if (!cv_.wait_for(lock, 1s, reaped)) {
            if (!reaped_) ::kill(-pid_, SIGKILL);
            cv_.wait(lock, reaped);
          }
        }
      }
      // Descendants that outlived the child (they ignored the end of their
      // input, or were never told of it). Stopped as soon as the child is
      // reaped rather than after the drain grace: one that holds the pipes
      // would otherwise cost every test of a run that grace.
      stopGroup(pid_);
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return exited_; });
      }
      forgetGroup();
    });
    return {};
  }

  // Called with gLiveMu held.
  void rememberGroup() { liveGroups().insert(pid_); }

  void forgetGroup() {
    std::lock_guard lock(gLiveMu);
    liveGroups().erase(pid_);
  }

 private:
  void pumpMain(StderrCollector* collector, const std::shared_ptr<ByteWriter>& sink) {
    if (collector != nullptr) collector->SetPassthrough(sink);
    std::vector<uint8_t> buf(32 * 1024);
    bool stopping = false;
    for (;;) {
      pollfd p[2] = {{stderrRead_, POLLIN, 0}, {pumpStop_, POLLIN, 0}};
      int rc = ::poll(p, stopping ? 1 : 2, stopping ? 0 : -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (!stopping && (p[1].revents & POLLIN)) stopping = true;
      if (p[0].revents == 0) {
        if (stopping && rc == 0) break;
        continue;
      }
      ssize_t n = ::read(stderrRead_, buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        break;
      }
      std::span<const uint8_t> chunk(buf.data(), static_cast<size_t>(n));
      // A destination that fails does not stop the pump: a child whose
      // standard error is no longer read would block on its next write.
      if (collector != nullptr) {
        collector->Write(chunk);
      } else {
        (void)sink->Write(chunk);
      }
    }
    std::lock_guard lock(mu_);
    drained_ = true;
    cv_.notify_all();
  }

  void waiterMain() {
    // Wait without reaping, then reap under mu_ (see Cleanup).
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    } while (rc < 0 && errno == EINTR);

    std::optional<ProcessState> state;
    std::optional<Error> waitErr;
    {
      std::unique_lock lock(mu_);
      int status = 0;
      pid_t r;
      do {
        r = ::waitpid(pid_, &status, 0);
      } while (r < 0 && errno == EINTR);
      if (r == pid_) {
        state = ProcessState{status};
      } else {
        waitErr = Error::FromErrno("wait", errno);
      }
      reaped_ = true;
      cv_.notify_all();
      if (!cv_.wait_for(lock, kDrainGrace, [this] { return drained_; })) {
        signalEventFd(pumpStop_);
        cv_.wait(lock, [this] { return drained_; });
      }
    }
    Error e = buildExitErr(cmd_, state, waitErr, ring_->snapshot());
    std::lock_guard lock(mu_);
    if (!exitErr_) exitErr_ = std::move(e);
    exited_ = true;
    cv_.notify_all();
  }
};

class stdioConn : public Connection {
 public:
  explicit stdioConn(std::shared_ptr<stdioChild> child) : child_(std::move(child)) {}

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return 0;
    bool silent = false;
    auto r = readOnce(buf, silent);
    if (r || silent || r.error().IsTimeout()) return r;
    if (auto e = exitRecordAfter(r.error())) return Fail(*e);
    return r;
  }

  Result<size_t> Write(std::span<const uint8_t> data) override {
    auto r = writeAll(data);
    if (r) return r;
    if (auto e = exitRecordAfter(r.error())) return Fail(*e);
    return r;
  }

  // The same deadline a TCP connection keeps: a read fails with "i/o
  // timeout" once it passes. The silence limit still applies on its own
  // when it comes first.
  bool HasReadDeadline() const override { return true; }
  Status SetReadDeadline(std::optional<Clock::time_point> deadline) override {
    std::lock_guard lock(deadlineMu_);
    deadline_ = deadline;
    return {};
  }

  Status Close() override {
    bool in = child_->stdin_.Close();
    bool out = child_->stdout_.Close();
    if (!in) return Fail("close stdin: file already closed");
    if (!out) return Fail("close stdout: file already closed");
    return {};
  }

 private:
  // A stream that ended or broke because the child is going: its exit
  // record, once it is written. A pipe we closed ourselves has nothing to
  // wait for.
  std::optional<Error> exitRecordAfter(const Error& e) {
    if (auto rec = child_->getExitErr()) return rec;
    if (e.message().ends_with("file already closed")) return std::nullopt;
    return child_->awaitExitErr(kExitRecordWait);
  }

  Result<size_t> readOnce(std::span<uint8_t> buf, bool& silent) {
    pipeEnd& end = child_->stdout_;
    if (!end.Acquire()) return Fail("read stdout: file already closed");
    const auto silenceAt = Clock::now() + kStdioSilenceLimit;
    std::optional<Clock::time_point> readDeadline;
    {
      std::lock_guard lock(deadlineMu_);
      readDeadline = deadline_;
    }
    const bool deadlineFirst = readDeadline && *readDeadline < silenceAt;
    const auto deadline = deadlineFirst ? *readDeadline : silenceAt;
    for (;;) {
      pollfd p[2] = {{end.fd(), POLLIN, 0}, {end.wake(), POLLIN, 0}};
      int rc = ::poll(p, 2, pollMillis(deadline));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) {
        int err = errno;
        end.Release();
        return Fail(Error::FromErrno("read stdout", err));
      }
      if (p[1].revents != 0) {
        end.Release();
        return Fail("read stdout: file already closed");
      }
      if (rc == 0) {
        if (Clock::now() < deadline) continue;
        end.Release();
        if (deadlineFirst) return Fail(Error::Timeout().Wrap("read stdout"));
        silent = true;
        return Fail(silenceError());
      }
      ssize_t n = ::read(end.fd(), buf.data(), buf.size());
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      int err = errno;
      end.Release();
      if (n > 0) {
        std::lock_guard lock(child_->mu_);
        child_->everRead_ = true;
        return static_cast<size_t>(n);
      }
      if (n == 0) return Fail(Error::Eof());
      return Fail(Error::FromErrno("read stdout", err));
    }
  }

  // Closing both pipes also ends a write blocked on a full pipe and tells
  // the child no more requests will come.
  Error silenceError() {
    child_->stdin_.Close();
    child_->stdout_.Close();
    bool everRead;
    {
      std::lock_guard lock(child_->mu_);
      everRead = child_->everRead_;
    }
    std::string limit = FormatDuration(kStdioSilenceLimit);
    return Error(fmt::format(fmt::runtime(everRead ? kSilentAfterReplies : kSilentFromStart), limit));
  }

  Result<size_t> writeAll(std::span<const uint8_t> data) {
    pipeEnd& end = child_->stdin_;
    if (!end.Acquire()) return Fail("write stdin: file already closed");
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = writeNoSigpipe(end.fd(), data.data() + done, data.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd p[2] = {{end.fd(), POLLOUT, 0}, {end.wake(), POLLIN, 0}};
        int rc = ::poll(p, 2, -1);
        if (rc < 0 && errno != EINTR) {
          int err = errno;
          end.Release();
          return Fail(Error::FromErrno("write stdin", err));
        }
        if (rc > 0 && p[1].revents != 0) {
          end.Release();
          return Fail("write stdin: file already closed");
        }
        continue;
      }
      int err = n < 0 ? errno : EIO;
      end.Release();
      return Fail(Error::FromErrno("write stdin", err));
    }
    end.Release();
    return data.size();
  }

  std::shared_ptr<stdioChild> child_;
  std::mutex deadlineMu_;
  std::optional<Clock::time_point> deadline_;
};

// A pipe whose two ends are close-on-exec and above the standard streams, so
// that placing them on 0, 1 and 2 in the child cannot clobber one another
// even when the runner was started with a standard stream closed.
Status makePipe(int fds[2], std::string_view what) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno(what, errno));
  for (int i = 0; i < 2; ++i) {
    if (fds[i] > 2) continue;
    int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    int err = errno;
    ::close(fds[i]);
    fds[i] = moved;
    if (moved < 0) {
      closeFd(fds[0]);
      closeFd(fds[1]);
      return Fail(Error::FromErrno(what, err));
    }
  }
  return {};
}

void setNonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

namespace {

// Keeps at most `cap` bytes of a line, marking a cut; returns whether the
// line was already full.
void appendCapped(std::string& line, std::string_view more, size_t cap, bool& cut) {
  if (line.size() < cap) {
    const size_t room = cap - line.size();
    line.append(more.substr(0, room));
    if (more.size() <= room) return;
  }
  cut = cut || !more.empty();
}

}  // namespace

Status stderrRing::Write(std::span<const uint8_t> data) {
  std::lock_guard lock(mu_);
  std::string_view rest(reinterpret_cast<const char*>(data.data()), data.size());
  for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos;) {
    appendCapped(partial_, rest.substr(0, nl), maxLine_, partialCut_);
    if (partialCut_) partial_ += kCutMark;
    lines_.push_back(std::move(partial_));
    if (lines_.size() > max_) lines_.pop_front();
    partial_.clear();
    partialCut_ = false;
    rest.remove_prefix(nl + 1);
  }
  appendCapped(partial_, rest, maxLine_, partialCut_);
  return {};
}

std::string stderrRing::snapshot() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& line : lines_) {
    out += EscapeServerText(line);
    out += '\n';
  }
  out += EscapeServerText(partial_);
  if (partialCut_) out += kCutMark;
  return out;
}

void StopAllStdioChildren() {
  std::set<pid_t> groups;
  {
    std::lock_guard lock(gLiveMu);
    gStopping = true;
    groups = liveGroups();
  }
  for (pid_t g : groups) ::kill(-g, SIGTERM);
  for (pid_t g : groups) stopGroup(g);
}

int ProcessState::ExitCode() const {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

Error buildExitErr(std::string_view cmd, const std::optional<ProcessState>& state,
                   const std::optional<Error>& waitErr, std::string_view stderrTail) {
  std::string code = state ? std::to_string(state->ExitCode()) : "?";
  std::string msg = fmt::format("child {} exited unexpectedly: status={}", cmd, code);
  if (waitErr) msg += fmt::format(" (wait err: {})", waitErr->message());
  if (!stderrTail.empty()) {
    msg += "\nlast stderr:\n";
    msg += stderrTail;
  }
  return Error(std::move(msg));
}

Result<DialResult> dialStdio(StderrCollector* collector, const Target& target,
                             std::shared_ptr<ByteWriter> echo) {
  if (!echo) echo = StderrWriter();

  std::vector<std::string> argvStore;
  argvStore.push_back(target.Cmd);
  argvStore.insert(argvStore.end(), target.Args.begin(), target.Args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  // With a collector the child is asked to describe itself; our entry wins
  // over one inherited from the runner.
  std::vector<std::string> envStore;
  std::vector<char*> envp;
  char** childEnv = environ;
  if (collector != nullptr) {
    constexpr std::string_view kIntrospect = "9PTEST_INTROSPECT=";
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with(kIntrospect)) continue;
      envStore.emplace_back(*e);
    }
    envStore.emplace_back("9PTEST_INTROSPECT=1");
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    childEnv = envp.data();
  }

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {in, out, err}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  if (auto st = makePipe(in, "stdio: stdin pipe"); !st) return Fail(st.error());
  if (auto st = makePipe(out, "stdio: stdout pipe"); !st) {
    closeAll();
    return Fail(st.error());
  }
  if (auto st = makePipe(err, "stdio: stderr pipe"); !st) {
    closeAll();
    return Fail(st.error());
  }
  int wakeIn = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int wakeOut = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int pumpStop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeIn < 0 || wakeOut < 0 || pumpStop < 0) {
    int e = errno;
    closeAll();
    closeFd(wakeIn);
    closeFd(wakeOut);
    closeFd(pumpStop);
    return Fail(Error::FromErrno("stdio: eventfd", e));
  }
  setNonblocking(in[1]);
  setNonblocking(out[0]);
  setNonblocking(err[0]);

  auto child = std::make_shared<stdioChild>(target.Cmd);
  child->stdin_.Reset(in[1], wakeIn);
  child->stdout_.Reset(out[0], wakeOut);
  child->stderrRead_ = err[0];
  child->pumpStop_ = pumpStop;
  in[1] = out[0] = err[0] = -1;  // the child object owns them now
  child->ring_ = std::make_shared<stderrRing>(20);
  child->StartPump(collector, std::make_shared<echoAndRing>(echo, child->ring_));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // A group of its own: the stop sequence reaches the child's descendants,
  // and a Ctrl-C at the terminal reaches the runner alone, which then stops
  // the child in order.
  posix_spawnattr_setpgroup(&attr, 0);
  adoptOrphans();
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  std::unique_lock live(gLiveMu);
  int rc = gStopping ? ECANCELED
                     : ::posix_spawnp(&pid, target.Cmd.c_str(), &actions, &attr, argv.data(),
                                      childEnv);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);

  // Our copies of the child's ends go in either case; with the last write
  // end of its standard error gone the pump sees end of stream once the
  // child (and anything it started) is done with it.
  closeAll();
  if (rc != 0) {
    child->pump_.join();
    return Fail(Error::FromErrno(fmt::format("stdio: spawn {}", target.Cmd), rc));
  }
  child->pid_ = pid;
  child->rememberGroup();
  live.unlock();
  child->StartWaiter();

  DialResult result;
  result.conn = std::make_unique<stdioConn>(child);
  result.release = [child]() { return child->Cleanup(); };
  return result;
}

}  // namespace corvin
