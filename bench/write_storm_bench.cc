// Runs a write_storm and a flood against styxd over loopback TCP and prints
// their throughput and this process's peak resident memory, next to what a
// plain copy over a loopback TCP connection achieves on the same machine in
// the same run.
//
//   write_storm_bench [--styxd=PATH] [--mib=256] [--frames=20000] [--block=65536]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/value.h"
#include "interp/styx/styx_ops.h"
#include "interp/styx/styx_session.h"
#include "transport/tcp_conn.h"

extern char** environ;

namespace {

using namespace corvin;
using Seconds = std::chrono::duration<double>;

// Every allocation of the process, so a phase can report how many it made.
std::atomic<uint64_t> g_allocations{0};

}  // namespace

void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

// Resident memory high-water mark of this process in KiB (VmHWM), which
// ResetPeak brings back down to the current size so each phase is measured
// on its own.
long PeakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The same for another process of ours (the styxd child).
long PeakKiBOf(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// CPU seconds (user and system) another process of ours has used so far:
// steadier than wall time on a machine shared with other work.
double CpuSecondsOf(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

struct Child {
  pid_t pid = -1;
  std::string address;
};

// Starts styxd on a free loopback port and reads its "listening on" line.
Child StartStyxd(const std::string& path) {
  int out[2];
  if (::pipe(out) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args = {path, "--max-blocks=1048576", "127.0.0.1:0"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child c;
  if (::posix_spawn(&c.pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    fmt::print(stderr, "cannot start {}\n", path);
    std::exit(2);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string line;
  char ch;
  while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
  ::close(out[0]);
  const std::string prefix = "listening on ";
  if (line.rfind(prefix, 0) != 0) {
    fmt::print(stderr, "styxd said {:?}\n", line);
    std::exit(2);
  }
  c.address = line.substr(prefix.size());
  return c;
}

void StopChild(Child& c) {
  ::kill(c.pid, SIGTERM);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
}

Object Args(std::string_view json) { return ParseJson(json)->as_object(); }

Value Must(StyxSession& s, std::string_view op, std::string_view json) {
  auto r = StyxDispatch(s, op, Args(json));
  if (!r || !r->ErrName.empty()) {
    fmt::print(stderr, "{} {}: {}\n", op, json, r ? r->ErrName : r.error().message());
    std::exit(1);
  }
  return r->Result;
}

// A session on a new connection with a fresh file opened for reading and
// writing; returns the file's ID.
int64_t OpenFile(StyxSession& s, std::string_view name) {
  Must(s, "tversion", R"({"msize":1048576})");
  Must(s, "tattach", R"({"uname":"bench"})");
  Value walk = Must(s, "twalk", R"({"from":1})");
  const int64_t id = walk.Find("fid")->as_int();
  Must(s, "tcreate",
       fmt::format(R"({{"fid":{},"name":"{}","perm":"rw-rw-rw-","mode":2}})", id, name));
  return id;
}

// Plain loopback copying: one thread writes `bytes` in 64 KiB chunks over a
// TCP connection, another reads them; returns MB/s.
double LoopbackCopy(uint64_t bytes) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(ls, 1);
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  int cs = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(cs, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  int ss = ::accept(ls, nullptr, nullptr);
  int one = 1;
  ::setsockopt(cs, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  const auto start = std::chrono::steady_clock::now();
  std::jthread reader([&] {
    std::vector<char> buf(1 << 16);
    uint64_t got = 0;
    while (got < bytes) {
      ssize_t n = ::read(ss, buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<uint64_t>(n);
    }
  });
  std::vector<char> block(1 << 16, 'x');
  for (uint64_t sent = 0; sent < bytes;) {
    ssize_t n = ::write(cs, block.data(), std::min<uint64_t>(block.size(), bytes - sent));
    if (n <= 0) break;
    sent += static_cast<uint64_t>(n);
  }
  reader.join();
  const double secs = Seconds(std::chrono::steady_clock::now() - start).count();
  ::close(cs);
  ::close(ss);
  ::close(ls);
  return static_cast<double>(bytes) / 1e6 / secs;
}

// A responder that does nothing but answer the storm, on a loopback TCP
// connection inside this process: it shows what the client side costs with
// a server that takes no time of its own. It accepts every Twrite, reports
// the length written so far, and reads back the storm's pattern.
class StormResponder {
 public:
  explicit StormResponder(size_t largest_frame) : in_(largest_frame) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 1);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    address_ = fmt::format("127.0.0.1:{}", ntohs(a.sin_port));
    thread_ = std::jthread([this] { Serve(); });
  }
  ~StormResponder() {
    ::shutdown(listen_, SHUT_RDWR);
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
  }
  const std::string& address() const { return address_; }

 private:
  bool ReadAll(uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t got = ::read(conn_, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  void Reply(std::vector<uint8_t>& out, uint8_t type, uint16_t tag) {
    const auto size = static_cast<uint32_t>(out.size());
    std::memcpy(out.data(), &size, 4);
    out[4] = type;
    std::memcpy(out.data() + 5, &tag, 2);
    ::send(conn_, out.data(), out.size(), MSG_NOSIGNAL);
  }
  void Serve() {
    conn_ = ::accept(listen_, nullptr, nullptr);
    if (conn_ < 0) return;
    int one = 1;
    ::setsockopt(conn_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<uint8_t>& in = in_;
    std::vector<uint8_t> out;
    uint64_t length = 0;
    for (;;) {
      if (!ReadAll(in.data(), 4)) return;
      uint32_t size;
      std::memcpy(&size, in.data(), 4);
      if (size < 7 || size > in.size() || !ReadAll(in.data() + 4, size - 4)) return;
      uint16_t tag;
      std::memcpy(&tag, in.data() + 5, 2);
      uint64_t offset = 0;
      uint32_t count = 0;
      if (size >= 23) {
        std::memcpy(&offset, in.data() + 11, 8);
        std::memcpy(&count, in.data() + 19, 4);
      }
      switch (in[4]) {
        case 118: {  // Twrite
          length = std::max(length, offset + count);
          out.assign(11, 0);
          std::memcpy(out.data() + 7, &count, 4);
          Reply(out, 119, tag);
          break;
        }
        case 124: {  // Tstat: a 49-byte stat with only the length filled in
          out.assign(9 + 49, 0);
          out[7] = 49;
          out[9] = 47;
          std::memcpy(out.data() + 9 + 33, &length, 8);
          Reply(out, 125, tag);
          break;
        }
        case 116: {  // Tread
          out.assign(11 + count, 0);
          std::memcpy(out.data() + 7, &count, 4);
          for (uint32_t i = 0; i < count; ++i) out[11 + i] = static_cast<uint8_t>(offset + i);
          Reply(out, 117, tag);
          break;
        }
        default:
          return;
      }
    }
  }

  std::vector<uint8_t> in_;
  int listen_ = -1;
  int conn_ = -1;
  std::string address_;
  std::jthread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string styxd = STYXD_PATH;
  uint64_t mib = 256;
  int64_t frames = 20000;
  uint64_t block = 65536;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--styxd=", 0) == 0) styxd = a.substr(8);
    else if (a.rfind("--mib=", 0) == 0) mib = std::stoull(a.substr(6));
    else if (a.rfind("--frames=", 0) == 0) frames = std::stoll(a.substr(9));
    else if (a.rfind("--block=", 0) == 0) block = std::stoull(a.substr(8));
    else {
      fmt::print(stderr, "usage: write_storm_bench [--styxd=PATH] [--mib=N] [--frames=N] [--block=BYTES]\n");
      return 2;
    }
  }
  const StyxOpTable ops = StyxOperations();
  const uint64_t bytes = mib << 20;
  Child child = StartStyxd(styxd);
  fmt::print("styxd at {}\n", child.address);

  fmt::print("baseline peak RSS         {:8.1f} MiB\n", PeakKiB() / 1024.0);

  // Raw loopback copying first, so it does not count towards the storm's peak.
  const double loopback = LoopbackCopy(bytes);
  fmt::print("loopback copy  {:4} MiB    {:8.1f} MB/s\n", mib, loopback);

  {
    auto d = dialTCP(std::chrono::seconds(5), child.address);
    if (!d) {
      fmt::print(stderr, "dial: {}\n", d.error().message());
      return 2;
    }
    StyxSession s = NewStyxSession(nullptr, d->conn.get(), &ops);
    const int64_t id = OpenFile(s, "storm");
    ResetPeak();
    const long before = PeakKiB();
    const uint64_t allocs = g_allocations.load();
    const double cpu_before = CpuSecondsOf(child.pid);
    const auto start = std::chrono::steady_clock::now();
    Value r = Must(s, "write_storm",
                   fmt::format(R"({{"fid":{},"target_bytes":{},"block_size":{},"storm_timeout_ms":120000}})",
                               id, bytes, block));
    const double secs = Seconds(std::chrono::steady_clock::now() - start).count();
    const uint64_t made = g_allocations.load() - allocs;
    fmt::print("write_storm    {:4} MiB    {:8.1f} MB/s  ({:.0f}% of loopback)  {:.2f} s\n", mib,
               static_cast<double>(bytes) / 1e6 / secs,
               100 * static_cast<double>(bytes) / 1e6 / secs / loopback, secs);
    fmt::print("  peak RSS during storm   {:8.1f} MiB  (was {:.1f} MiB before)\n",
               PeakKiB() / 1024.0, before / 1024.0);
    fmt::print("  allocations             {:8}  ({} blocks of {} bytes)\n", made,
               (bytes + block - 1) / block, block);
    fmt::print("  result                  {}\n", MarshalJson(r));
    fmt::print("  styxd peak RSS          {:8.1f} MiB  ({} MiB stored)\n", PeakKiBOf(child.pid) / 1024.0,
               mib);
    fmt::print("  styxd CPU               {:8.3f} s\n", CpuSecondsOf(child.pid) - cpu_before);
    (void)d->conn->Close();
  }
  {
    auto d = dialTCP(std::chrono::seconds(5), child.address);
    if (!d) return 2;
    StyxSession s = NewStyxSession(nullptr, d->conn.get(), &ops);
    const int64_t id = OpenFile(s, "flood");
    ResetPeak();
    const uint64_t allocs = g_allocations.load();
    const auto start = std::chrono::steady_clock::now();
    Value r = Must(s, "flood", fmt::format(R"({{"fid":{},"count":{}}})", id, frames));
    const double secs = Seconds(std::chrono::steady_clock::now() - start).count();
    const uint64_t made = g_allocations.load() - allocs;
    fmt::print("flood        {:6} frames  {:8.0f} frames/s  {:.3f} s\n", frames,
               static_cast<double>(frames) / secs, secs);
    fmt::print("  allocations             {:8}  ({:.4f} per frame, fill write and result included)\n",
               made, static_cast<double>(made) / static_cast<double>(frames));
    fmt::print("  peak RSS during flood   {:8.1f} MiB\n", PeakKiB() / 1024.0);
    fmt::print("  result                  {}\n", MarshalJson(r));
    (void)d->conn->Close();
  }
  {
    // The responder's buffers live in this process too and count in the peak.
    StormResponder responder(block + 64);
    auto d = dialTCP(std::chrono::seconds(5), responder.address());
    if (!d) return 2;
    StyxSession s = NewStyxSession(nullptr, d->conn.get(), &ops);
    const int64_t id = s.RegisterFid(1);
    ResetPeak();
    const auto start = std::chrono::steady_clock::now();
    Value r = Must(s, "write_storm",
                   fmt::format(R"({{"fid":{},"target_bytes":{},"block_size":{},"storm_timeout_ms":120000}})",
                               id, bytes, block));
    const double secs = Seconds(std::chrono::steady_clock::now() - start).count();
    fmt::print("write_storm    {:4} MiB    {:8.1f} MB/s  ({:.0f}% of loopback)  {:.2f} s"
               "  against an in-process responder\n",
               mib, static_cast<double>(bytes) / 1e6 / secs,
               100 * static_cast<double>(bytes) / 1e6 / secs / loopback, secs);
    fmt::print("  peak RSS during storm   {:8.1f} MiB\n", PeakKiB() / 1024.0);
    fmt::print("  result                  {}\n", MarshalJson(r));
    (void)d->conn->Close();
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  fmt::print("process peak RSS (getrusage)  {:.1f} MiB\n", ru.ru_maxrss / 1024.0);
  StopChild(child);
  return 0;
}
