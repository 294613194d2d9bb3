// The dotl run driver: one connection and one negotiated 9P2000.L client for
// the whole run; every selected test gets a fresh attach and a fresh session
// on that connection, level by level, stopping at the first failure.
//
// Lines of its own on `out`, each ending in a newline, and exit codes:
//   "connect: <error>"                                  2  dialling failed
//   "version: <error>"  (after the captured exchange)   3  client or version
//   "attach: <error>"   (after the captured frames)     3  a test's attach
//   "invalid --set value (want key=value): <value>"     2  when the first
//                                                          selected test runs
// Everything else (pass, skip and failure lines, reports, summary, codes 0
// and 1) is the shared level walk's.
//
// On every way out the client is closed (closing its connection), then the
// logging wrapper, then whatever the dial started is released (a child
// process is reaped).
#ifndef CORVIN_RUN_DOTL_DRIVER_H_
#define CORVIN_RUN_DOTL_DRIVER_H_

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "diag/preflight.h"
#include "fixtures/fixture.h"
#include "interp/dotl/dotl_session.h"
#include "run/observer.h"
#include "run/options.h"
#include "transport/target.h"

namespace corvin {

// A --set value split at its first "=": the key must not be empty, the rest
// (possibly empty, possibly holding more "=") is the value. nullopt when
// malformed.
std::optional<std::pair<std::string, std::string>> splitSetValue(std::string_view v);

// Runs `levels` against `target` on one connection from `dial`; steps run
// through `ops`. A tcp target first passes the pre-flight handshake on a
// connection from `preflightDial` (plain TCP when empty); when it fails the
// run ends with 2 and the pre-flight's own explanation. `observer` may be
// null.
int runDotl(Context& ctx, std::ostream& out, const std::vector<Level>& levels,
            const cliFlags& flags, const Target& target, const dotl::DotlOpTable& ops,
            const TargetDialer& dial, runObserver* observer = nullptr,
            const PreflightDialer& preflightDial = nullptr);

}  // namespace corvin

#endif  // CORVIN_RUN_DOTL_DRIVER_H_
