#include "run/styx_driver.h"

#include <memory>

#include <fmt/format.h>

#include "base/server_text.h"
#include "run/exit_code.h"
#include "run/level_walk.h"
#include "run/test_steps.h"
#include "transport/connection_wrapper.h"
#include "transport/protocol_logger.h"
#include "wire/msg_type.h"

namespace corvin {

int runStyx(Context& ctx, std::ostream& out, const std::vector<Level>& levels,
            const cliFlags& flags, const Target& target, const StyxOpTable& ops,
            const TargetDialer& dial, runObserver* observer) {
  ProtocolLogger logger(out, flags.verbose, styxMsgTypeName);
  const Duration timeout = flags.timeout;

  auto runOne = [&](const Level&, const Test& test,
                    const std::function<void()>& begin) -> testResult {
    StderrCollector* sink = observer ? observer->stderrSink() : nullptr;
    Result<DialResult> dialed = dial(timeout, sink, target);
    if (!dialed) {
      out << fmt::format("connect: {}\n", EscapeServerText(dialed.error().message(), LineFeeds::kKeep));
      return runStop{kExitStartup};
    }
    // The wrapper logs every frame and, being the owner, closes the stream
    // and releases what the dial started (a child process) on every way
    // out, an exception unwinding through here included.
    ConnectionWrapper conn(std::make_unique<OwnedConnection>(std::move(*dialed)), &logger);
    begin();

    StyxSession session = NewStyxSession(&ctx, &conn, &ops);
    session.Saved = Object{{"aname", Value(flags.aname)}, {"uname", Value(flags.uname)}};
    session.ScratchDir = flags.scratchDir;
    session.Timeout = timeout;
    // The redialled connection is the caller's, with the release its dial
    // came with, and is not logged.
    session.Dialer = [&dial, timeout, sink, &target]() { return dial(timeout, sink, target); };

    cleanupOnce cleanup(!flags.noCleanup, [&session, &test] { runCleanupSteps(session, test); });
    TestOutcome outcome = session.RunTest(
        NewRunnable(test.Name, test.Description, test.Hint, toRunnableSteps(test.Steps)));
    cleanup.Run();
    (void)conn.Close();
    return outcome;
  };
  return walkLevels(ctx, out, levels, flags, logger, observer, runOne);
}

}  // namespace corvin
