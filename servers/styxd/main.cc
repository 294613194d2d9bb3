// styxd: the reference 9P2000 server that corvin's styx suite is proven
// against. See session.cc for the protocol, tree.cc for the files.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "build_info.h"
#include "options.h"
#include "serve_tcp.h"
#include "server.h"

using namespace corvin::styxd;

// Exits with 2 when the options cannot be parsed and 0 after help, version, break listing or stdio
// service; in TCP mode the status comes from ServeTcpUntilStopped. SIGPIPE is ignored first, so
// writing to a client that has gone fails with an error instead of killing the process.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = ParseOptions(args, [](const char* name) -> const char* { return std::getenv(name); });
  if (!options) {
    fmt::print(stderr, "styxd: {}\n\n{}", options.error().message(), UsageText());
    return 2;
  }
  // Built ahead of the option checks because it has two uses: --version prints it, and the tree is
  // configured with the same text.
  const std::string version_line = fmt::format("styxd/{} styx/{}\n", STYXD_VERSION, STYXD_STYX_CORPUS_TICK);
  if (options->help) {
    fmt::print("{}", UsageText());
    return 0;
  }
  if (options->version) {
    fmt::print("{}", version_line);
    return 0;
  }
  if (options->list_breaks) {
    for (const BreakInfo& b : BreakTable()) fmt::print("{:<24} level {:>2}  {}\n", b.name, b.level, b.description);
    return 0;
  }

  TreeConfig tree_config{
      .block_size = options->block_size,
      .max_blocks = options->max_blocks,
      .max_file_length = options->max_file_size,
      .version_line = version_line,
      .relay_uri = options->relay_uri,
      .relay_token = options->relay_token,
  };
  // Connection takes the tree by reference, so it lives here in main, outlasting the serving calls
  // below.
  Tree tree(tree_config);
  ServerConfig config;
  config.max_msize = options->max_msize;
  config.breaks = options->breaks;

  if (options->stdio) {
    ServeStdio(tree, config);
    return 0;
  }

  return corvin::servers::ServeTcpUntilStopped("styxd", options->address, TcpConnections(tree, config));
}
