// The stdio row of dialTarget's table: the server under test runs as a child
// process and speaks 9P over its standard input and output.
#ifndef CORVIN_TRANSPORT_STDIO_CONN_H_
#define CORVIN_TRANSPORT_STDIO_CONN_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/connection.h"
#include "base/duration.h"
#include "base/error.h"
#include "transport/byte_writer.h"
#include "transport/stderr_collector.h"
#include "transport/target.h"

namespace corvin {

// How long a read waits for the child's first byte before the connection is
// given up as silent. Fixed: the run's --timeout does not apply to children.
inline constexpr Duration kStdioSilenceLimit = std::chrono::seconds(10);

// Starts target.Cmd with target.Args (bare names are looked up on PATH; no
// shell) as the leader of a new process group. The child's standard error
// is echoed to `echo` (the runner's own standard error when null; control
// characters and invalid UTF-8 escaped as EscapeServerText does, line feeds
// kept) and kept in a 20-line ring for exit messages;
// with a collector it passes through the collector first, and the child
// gets 9PTEST_INTROSPECT=1 in its environment. The release stops the child:
// it closes its stdin, waits 1 s, sends SIGTERM to the group, waits 1 s,
// sends SIGKILL, and once the child is reaped stops what is left of its
// group the same way (SIGTERM, 1 s, SIGKILL); it returns when no thread of
// this connection is left running. The collector must outlive the release.
//
// The connection keeps a read deadline as TCP does ("read stdout: i/o
// timeout"); the silence limit applies when it comes first. A read or write
// that fails because the child's stream ended waits up to 2 s for the
// child's exit record and fails with that instead.
Result<DialResult> dialStdio(StderrCollector* collector, const Target& target,
                             std::shared_ptr<ByteWriter> echo = nullptr);

// The last `max` complete lines of a child's standard error, plus whatever
// follows the last line feed, each line held to at most `maxLine` bytes (a
// longer one ends in kCutMark), so a flood without line feeds costs a fixed
// amount. Shared between the pump thread (writer) and whoever builds the
// exit description (reader). The snapshot is escaped for printing
// (EscapeServerText, one line per line).
class stderrRing : public ByteWriter {
 public:
  static constexpr std::string_view kCutMark = " [...]";
  explicit stderrRing(size_t max = 20, size_t maxLine = 1024) : max_(max), maxLine_(maxLine) {}

  // Always takes everything.
  Status Write(std::span<const uint8_t> data) override;
  // Each kept line with its line feed, then the unterminated rest.
  std::string snapshot() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
  const size_t max_;
  const size_t maxLine_;
  std::string partial_;
  bool partialCut_ = false;
};

// Stops every child this process still runs (its whole process group:
// SIGTERM, then SIGKILL after a second). For a runner that is about to end
// on a signal; the children's own cleanups still run if it does not.
void StopAllStdioChildren();

// A reaped child's wait status, as waitpid reports it.
struct ProcessState {
  int status = 0;
  // The exit code, or -1 for a child ended by a signal.
  int ExitCode() const;
};

// "child <cmd> exited unexpectedly: status=<code or ?>", then
// " (wait err: <text>)" when waiting itself failed, then
// "\nlast stderr:\n<tail>" when the tail is not empty. A non-zero exit is
// reported through `state`, never as a wait error.
Error buildExitErr(std::string_view cmd, const std::optional<ProcessState>& state,
                   const std::optional<Error>& waitErr, std::string_view stderrTail);

}  // namespace corvin

#endif  // CORVIN_TRANSPORT_STDIO_CONN_H_
