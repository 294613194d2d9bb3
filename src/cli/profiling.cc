#include "cli/profiling.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <gperftools/profiler.h>

#include "base/error.h"

namespace corvin {

std::function<void()> startCpuProfile(const std::string& path, std::ostream& err) {
  if (path.empty()) return {};
  // The profiler library opens the file on its own and says nothing when it
  // cannot, so create it here to report a bad path the way users expect.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    err << "cpuprofile: " << Error::FromErrno("open " + path, errno).message() << '\n';
    return {};
  }
  ::close(fd);
  if (!ProfilerStart(path.c_str())) return {};
  return [] {
    // The library reports "PROFILE: interrupts/evictions/bytes = ..." on
    // standard error when it stops; that stream belongs to the server's echo
    // and the runner's own diagnostics, so the line goes to /dev/null.
    std::fflush(stderr);
    int saved = ::dup(2);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved >= 0 && null >= 0) ::dup2(null, 2);
    ProfilerStop();
    std::fflush(stderr);
    if (saved >= 0 && null >= 0) ::dup2(saved, 2);
    if (saved >= 0) ::close(saved);
    if (null >= 0) ::close(null);
  };
}

}  // namespace corvin
