// The per-test state of the dotl track and its operation table.
//
// Fixtures name files by small numbers the session hands out (1 is the
// attach root, then 2, 3, ...; a number is never reused within a session);
// the wire fids behind them belong to the 9P2000.L client. A refused request
// becomes a symbolic errno name ("ENOENT") for the expectation to judge; a
// failure that carries no errno (a broken connection) is "EIO".
//
// Thread rules: a session is used by one thread at a time. The client it
// talks through is shared by every session of a run and is thread-safe.
#ifndef CORVIN_INTERP_DOTL_DOTL_SESSION_H_
#define CORVIN_INTERP_DOTL_DOTL_SESSION_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/connection.h"
#include "base/context.h"
#include "base/error.h"
#include "base/value.h"
#include "interp/op_table.h"
#include "interp/step_loop.h"
#include "p9/client.h"
#include "p9/file.h"

namespace corvin::dotl {

class Session;

using DotlOpTable = OpTable<Session>;
using OpFunc = DotlOpTable::Func;

// Opens a new, independent connection to the session's target; closing it
// also stops whatever the dial started.
using Redial = std::function<Result<std::unique_ptr<Connection>>()>;

// A walk that may have been refused: the new file, or the refusal's error
// name.
struct WalkOutcome {
  std::unique_ptr<p9::File> file;
  std::string errName;
};

class Session {
 public:
  // Use NewSession.
  Session(Context* ctx, std::shared_ptr<p9::Client> client, const DotlOpTable* ops)
      : Ctx(ctx), Client(std::move(client)), Ops(ops) {}

  Context* Ctx = nullptr;               // the run's context; not owned
  std::shared_ptr<p9::Client> Client;   // the run's one client
  const DotlOpTable* Ops = nullptr;     // the operations steps name; not owned
  Object Saved;
  Redial Dialer;

  // Runs r's steps on this session. Nothing is reset between calls, so
  // cleanup runs see what the test saved and registered.
  TestOutcome RunTest(const Runnable& r);

  // "no open file with id %d (did a prior clunk close it?)"
  Result<p9::File*> FileByID(int64_t id) const;
  // The walked path of a registered number; empty for an unknown one.
  std::vector<std::string> PathOf(int64_t id) const;
  bool Has(int64_t id) const { return openFiles_.contains(id); }
  // Takes the next number and records the file and its path under it.
  int64_t RegisterFile(std::unique_ptr<p9::File> file, std::vector<std::string> path);
  // Removes a number from both tables and hands its file back (null for an
  // unknown number); destroying a file that is still open clunks it.
  std::unique_ptr<p9::File> WithdrawFile(int64_t id);
  // Walks from `from` along `names`; a refused or partial walk is named
  // ("ENOENT", ...) and gives no file.
  WalkOutcome WalkPath(p9::File& from, const std::vector<std::string>& names);

  int64_t NextFileNumber() const { return nextFid_; }

 private:
  std::map<int64_t, std::unique_ptr<p9::File>> openFiles_;
  std::map<int64_t, std::vector<std::string>> filePaths_;
  int64_t nextFid_ = 1;
};

// A session whose file 1 is `root` (empty path), whose saved values hold
// "root" = 1, and whose next file number is 2; it dispatches to `ops`, which
// must outlive it.
Session NewSession(Context* ctx, std::shared_ptr<p9::Client> client,
                   std::unique_ptr<p9::File> root, const DotlOpTable* ops);

// Runs the operation named op from the session's table; "unknown op %q" when
// the table has none (or the session has no table).
Result<OpResult> Dispatch(Session& s, std::string_view op, const Object& args);

// The error name of a walk that returned fewer qids than names: "ENOTDIR"
// when the last qid that came back is not exactly a directory, else
// "ENOENT".
std::string PartialWalkName(const std::vector<p9::QID>& qids);

}  // namespace corvin::dotl

#endif  // CORVIN_INTERP_DOTL_DOTL_SESSION_H_
