// Reading a 64 MiB file from diod through the 9P2000.L client and, in the
// same run against the same server, with diod's own diodcat. Prints both
// throughputs and their ratio; asserts nothing.
//   ninja p9_read_bench && bin/p9_read_bench [rounds]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "p9/client.h"
#include "p9/file.h"
#include "p9/testing/diod_server.h"

using namespace corvin;
using namespace corvin::p9;

namespace {

// 67108864 bytes. Keep it a multiple of 1 MiB: main writes the file in whole 1 MiB blocks, and a
// remainder would be dropped and then fail the length check in ReadWithClient.
constexpr size_t kFileSize = 64 << 20;
// Given to both readers, so the ratio compares them at the same message size.
constexpr uint32_t kMsize = 65536;

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// One whole read through the client; seconds, or a negative number on error.
double ReadWithClient(testing::DiodServer& diod) {
  auto conn = testing::DialLoopback(diod.port());
  if (!conn) return -1;
  auto c = Client::New(*conn, {WithMessageSize(kMsize), WithLegacyVersion()});
  if (!c) {
    std::fprintf(stderr, "client: %s\n", c.error().message().c_str());
    return -1;
  }
  auto root = (*c)->AttachAs(diod.dir(), ::getuid());
  if (!root) return -1;
  // Dialling, version and attach are already done, so the client's time covers only walk, open and
  // reads; diodcat's time includes its whole setup.
  auto start = std::chrono::steady_clock::now();
  auto w = (*root)->Walk(std::vector<std::string>{"big"});
  if (!w || !w->File->Open(O_RDONLY)) return -1;
  std::vector<uint8_t> buf(1 << 20);
  uint64_t off = 0;
  for (;;) {
    IoResult r = w->File->ReadAt(buf, off);
    // Counted before the error check, so bytes that arrive together with an error are not lost.
    // The loop ends alike on error and end of file; the length check below tells a complete read
    // from a broken one.
    off += r.n;
    if (r.err || r.n == 0) break;
  }
  double s = Seconds(std::chrono::steady_clock::now() - start);
  if (off != kFileSize) {
    std::fprintf(stderr, "client read %llu bytes\n", static_cast<unsigned long long>(off));
    return -1;
  }
  w->File.reset();
  root->reset();
  (*c)->Close();
  return s;
}

// Runs diodcat as a child process and times it from before the fork until it has been reaped.
// Gives -1 unless it exits with status 0, so a missing binary, which ends in _exit(127), counts as
// a failed round.
double ReadWithDiodcat(testing::DiodServer& diod) {
  std::string server = "127.0.0.1:" + std::to_string(diod.port());
  std::string msize = std::to_string(kMsize);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    // The file's contents go to standard output, which would otherwise mix with the report and add
    // terminal time to the measurement.
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::execl("/usr/sbin/diodcat", "diodcat", "-s", server.c_str(), "-a", diod.dir().c_str(), "-m",
            msize.c_str(), "big", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  double s = Seconds(std::chrono::steady_clock::now() - start);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? s : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  testing::DiodServer diod;
  if (auto s = diod.Start(); !s) {
    std::fprintf(stderr, "diod: %s\n", s.error().message().c_str());
    return 1;
  }
  {
    // The enclosing block closes the stream, which flushes the last bytes before any reader
    // starts.
    std::ofstream f(diod.dir() + "/big", std::ios::binary);
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<char>(i * 31);
    for (size_t i = 0; i < kFileSize / block.size(); i++) f.write(block.data(), block.size());
  }
  double best_client = 1e9, best_cat = 1e9;
  for (int i = 0; i < rounds; i++) {
    double c = ReadWithClient(diod);
    double d = ReadWithDiodcat(diod);
    if (c < 0 || d < 0) {
      std::fprintf(stderr, "round %d failed (client %.3f, diodcat %.3f)\n", i, c, d);
      return 1;
    }
    // Each minimum is kept on its own, so the two best times may come from different rounds.
    best_client = std::min(best_client, c);
    best_cat = std::min(best_cat, d);
  }
  const double mib = kFileSize / double(1 << 20);
  std::printf("64 MiB over loopback, msize %u, best of %d\n", kMsize, rounds);
  std::printf("client : %8.1f MiB/s (%.3f s)\n", mib / best_client, best_client);
  std::printf("diodcat: %8.1f MiB/s (%.3f s, process start included)\n", mib / best_cat, best_cat);
  // Times are inverse to throughput, hence diodcat's on top: 0.25 s against the client's 0.20 s
  // prints 1.25, and above 1 the client is faster.
  std::printf("ratio client/diodcat: %.2f\n", best_cat / best_client);
  return 0;
}
