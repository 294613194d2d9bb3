#include "run/dotl_driver.h"

#include <unistd.h>

#include <memory>

#include <fmt/format.h>

#include "base/server_text.h"
#include "p9/client.h"
#include "run/exit_code.h"
#include "run/level_walk.h"
#include "run/test_steps.h"
#include "transport/connection_wrapper.h"
#include "transport/protocol_logger.h"
#include "transport/tcp_conn.h"
#include "wire/msg_type.h"

namespace corvin {

namespace {

// The run's releases, armed as each thing exists and run in this order on
// every way out: the client (which closes its connection), the logging
// wrapper (a second close, whose answer is of no interest), and through
// the wrapper's owned connection whatever the dial started.
struct runReleases {
  std::shared_ptr<ConnectionWrapper> conn;
  std::shared_ptr<p9::Client> client;

  ~runReleases() {
    if (client) (void)client->Close();
    client.reset();
    if (conn) (void)conn->Close();
  }
};

}  // namespace

std::optional<std::pair<std::string, std::string>> splitSetValue(std::string_view v) {
  size_t eq = v.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  return std::pair{std::string(v.substr(0, eq)), std::string(v.substr(eq + 1))};
}

int runDotl(Context& ctx, std::ostream& out, const std::vector<Level>& levels,
            const cliFlags& flags, const Target& target, const dotl::DotlOpTable& ops,
            const TargetDialer& dial, runObserver* observer,
            const PreflightDialer& preflightDial) {
  const Duration timeout = flags.timeout;
  if (target.Scheme == "tcp") {
    PreflightDialer pd = preflightDial ? preflightDial : [](Duration t, std::string_view host) {
      return dialTCP(t, host);
    };
    if (!preflightCheck(target.Host, static_cast<uint32_t>(flags.msize), flags.aname, timeout, out, pd)) {
      out.flush();
      return kExitStartup;
    }
  }
  StderrCollector* sink = observer ? observer->stderrSink() : nullptr;

  Result<DialResult> dialed = dial(timeout, sink, target);
  if (!dialed) {
    out << fmt::format("connect: {}\n", EscapeServerText(dialed.error().message(), LineFeeds::kKeep));
    return kExitStartup;
  }
  // Declared before the releases so that it outlives any frame the client
  // still logs while closing.
  ProtocolLogger logger(out, flags.verbose, [](uint8_t t) { return MsgType(t).String(); });
  runReleases releases;
  releases.conn = std::make_shared<ConnectionWrapper>(
      std::make_unique<OwnedConnection>(std::move(*dialed)), &logger);

  logger.BeginCapture();
  auto client = p9::Client::New(
      releases.conn, {p9::WithMessageSize(static_cast<uint32_t>(flags.msize)),
                      p9::WithLegacyVersion(), p9::WithRequestTimeout(timeout)});
  if (!client) {
    logger.FlushCapture();
    out << fmt::format("version: {}\n", EscapeServerText(client.error().message(), LineFeeds::kKeep));
    out.flush();
    return kExitProtocol;
  }
  logger.DiscardCapture();
  releases.client = *client;

  auto runOne = [&](const Level&, const Test& test,
                    const std::function<void()>& begin) -> testResult {
    begin();
    // The attach names the runner's own numeric user, as the Linux client
    // does when it mounts: real servers (diod among them) refuse an attach
    // that names no user at all.
    auto root = releases.client->AttachAs(flags.aname, static_cast<p9::UID>(::getuid()));
    if (!root) {
      logger.FlushCapture();
      out << fmt::format("attach: {}\n", EscapeServerText(root.error().message(), LineFeeds::kKeep));
      return runStop{kExitProtocol};
    }
    std::vector<std::pair<std::string, std::string>> sets;
    for (const std::string& v : flags.set.values) {
      auto kv = splitSetValue(v);
      if (!kv) {
        // Dropping the root clunks it: its frames belong to this window,
        // which nobody will read.
        root->reset();
        logger.DiscardCapture();
        out << fmt::format("invalid --set value (want key=value): {}\n", v);
        return runStop{kExitStartup};
      }
      sets.push_back(std::move(*kv));
    }
    dotl::Session session = dotl::NewSession(&ctx, releases.client, std::move(*root), &ops);
    session.Saved["aname"] = Value(flags.aname);
    session.Saved["uid"] = Value(int64_t{1000});
    for (auto& [key, value] : sets) session.Saved[key] = Value(std::move(value));
    // The redialled connection is the operation's own: not logged, and
    // closing it stops whatever its dial started.
    session.Dialer = [&dial, timeout, sink, &target]() -> Result<std::unique_ptr<Connection>> {
      Result<DialResult> d = dial(timeout, sink, target);
      if (!d) return Fail(d.error());
      return std::make_unique<OwnedConnection>(std::move(*d));
    };

    cleanupOnce cleanup(!flags.noCleanup, [&session, &test] { runCleanupSteps(session, test); });
    TestOutcome outcome = session.RunTest(
        NewRunnable(test.Name, test.Description, test.Hint, toRunnableSteps(test.Steps)));
    cleanup.Run();
    return outcome;
  };
  return walkLevels(ctx, out, levels, flags, logger, observer, runOne);
}

}  // namespace corvin
