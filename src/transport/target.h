// The server address from the command line and the one place that turns it
// into a live connection.
#ifndef CORVIN_TRANSPORT_TARGET_H_
#define CORVIN_TRANSPORT_TARGET_H_

#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url_view.hpp>

#include "base/connection.h"
#include "base/duration.h"
#include "base/error.h"
#include "transport/stderr_collector.h"

namespace corvin {

// Built once from the command line, read-only afterwards. Fields a scheme
// does not use stay empty.
struct Target {
  std::string Scheme;             // "tcp", "stdio", "ws" or "wss", lower case
  std::string Host;               // tcp: host:port to dial; ws/wss: the URL's host
  std::string URL;                // ws/wss: the address exactly as typed
  std::string Cmd;                // stdio: program path or bare name
  std::vector<std::string> Args;  // stdio: program arguments

  bool operator==(const Target&) const = default;
};

// host:port, tcp://host:port, stdio://program?args=words, ws://..., wss://...
// Nothing is dialled; a bad host or missing port shows up at dial time.
Result<Target> parseAddr(std::string_view address);

// The stdio form: the command is host followed by the decoded path, the
// arguments the first "args" value of the form-decoded query split at white
// space. `rawQuery` is the text after '?', still encoded.
Result<Target> parseStdioURL(boost::urls::url_view url, std::string_view rawQuery);

// Opens a connection for `target`. `timeout` bounds TCP and WebSocket dials;
// `collector` (may be null) observes a child server's standard error and must
// outlive the returned release. Callers close the connection, then run the
// release (OwnedConnection does both).
Result<DialResult> dialTarget(Duration timeout, StderrCollector* collector,
                              const Target& target);

// The dial seam of the run drivers: dialTarget in the program, an in-memory
// server in tests.
using TargetDialer =
    std::function<Result<DialResult>(Duration timeout, StderrCollector* collector,
                                     const Target& target)>;

}  // namespace corvin

#endif  // CORVIN_TRANSPORT_TARGET_H_
