// dotld: the reference 9P2000.L server that corvin's dotl suite is proven
// against. See session.cc for the protocol, tree.cc for the files.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "build_info.h"
#include "introspect.h"
#include "options.h"
#include "serve_tcp.h"
#include "server.h"

using namespace corvin::dotld;

namespace {

// Introspection lines go to standard error whole, one write each.
void WriteStderr(std::string_view line) {
  // write may accept only part of the line, so the loop continues from done until all of it is
  // out. An interrupted call is retried; any other failure drops the rest silently, since there is
  // nowhere left to report it.
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // The program name is skipped, so ParseOptions sees the arguments alone.
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = ParseOptions(args);
  if (!options) {
    fmt::print(stderr, "dotld: {}\n\n{}", options.error().message(), UsageText());
    return 2;
  }
  // Help is tested before version and the break list, so it wins when several are given. All three
  // exit before the tree is built.
  if (options->help) {
    fmt::print("{}", UsageText());
    return 0;
  }
  if (options->version) {
    fmt::print("dotld/{}\n", DOTLD_VERSION);
    return 0;
  }
  if (options->list_breaks) {
    for (const BreakInfo& b : BreakTable()) fmt::print("{:<26} level {:>2}  {}\n", b.name, b.level, b.description);
    return 0;
  }

  Tree tree(TreeConfig{
      .block_size = options->block_size,
      .max_blocks = options->max_blocks,
      .max_file_size = options->max_file_size,
  });
  ServerConfig config;
  config.max_msize = options->max_msize;
  config.breaks = options->breaks;
  // Only the exact value 1 turns records on. Introspector holds a mutex and cannot be moved, so
  // both arms must stay temporaries that are built directly in the variable.
  const char* introspect = std::getenv("9PTEST_INTROSPECT");
  Introspector introspector = introspect != nullptr && std::strcmp(introspect, "1") == 0
                                  ? Introspector(WriteStderr, options->breaks)
                                  : Introspector();
  // Runs before any client is served, so the declarations precede every fid and decode record.
  introspector.BootDump();

  if (options->stdio) {
    ServeStdio(tree, config, introspector);
    return 0;
  }

  return corvin::servers::ServeTcpUntilStopped("dotld", options->address,
                                               TcpConnections(tree, config, introspector));
}
