// Optional sampling CPU profile of a whole run, asked for through the
// environment so that it works with any command line.
#ifndef CORVIN_CLI_PROFILING_H_
#define CORVIN_CLI_PROFILING_H_

#include <functional>
#include <ostream>
#include <string>

namespace corvin {

// Starts profiling into `path` (empty: no profiling). The file is created or
// truncated first with mode 0666 before the umask; when that fails the
// reason goes to `err` as "cpuprofile: <error>" and nothing starts. Returns
// the stop action, or an empty function when profiling did not start.
std::function<void()> startCpuProfile(const std::string& path, std::ostream& err);

}  // namespace corvin

#endif  // CORVIN_CLI_PROFILING_H_
