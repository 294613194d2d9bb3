#include "cli/profiling.h"

#include <fcntl.h>
#include <unistd.h>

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
    ProfilerStop();
  };
}

}  // namespace corvin
