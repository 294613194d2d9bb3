// The per-test state of the styx track and its operation table.
//
// Fixtures name fids by small IDs the session hands out; the session maps
// them to the fids on the wire, hands out tags, and remembers the type of
// the last reply read so expectations can judge it as "type"/"type_name".
#ifndef CORVIN_INTERP_STYX_STYX_SESSION_H_
#define CORVIN_INTERP_STYX_STYX_SESSION_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/connection.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/value.h"
#include "interp/op_table.h"
#include "interp/step_loop.h"

namespace corvin {

class StyxSession;

// The styx operation table; an operation's error name is the Rerror's
// ename.
using StyxOpTable = OpTable<StyxSession>;
using StyxOpFunc = StyxOpTable::Func;

// Opens a new, independent connection to the session's target.
using DialFunc = std::function<Result<DialResult>()>;

class StyxSession {
 public:
  // Use NewStyxSession.
  StyxSession(Context* ctx, Connection* conn, const StyxOpTable* ops)
      : Ctx(ctx), Conn(conn), Ops(ops) {}

  Context* Ctx = nullptr;            // the run's context; not owned
  Connection* Conn = nullptr;        // the test's stream to the server; not owned
  const StyxOpTable* Ops = nullptr;  // the operations steps name; not owned
  Object Saved;
  DialFunc Dialer;
  std::string ScratchDir;  // where tattach moves the attach point; empty for none
  // The version the last successful Tversion settled on; "" before one.
  // Attaches under an extension ("9P2000+verbose") stay at the real root,
  // where the server keeps the synthetic entries those fixtures examine.
  std::string Version;
  uint32_t Msize = 0;  // the msize of that Tversion's answer; 0 before one
  // How long one request waits for its reply (--timeout); never past the
  // run context's deadline.
  Duration Timeout = std::chrono::seconds(5);

  // When a request sent now must have its reply.
  Clock::time_point RequestDeadline() const;

  // Runs r's steps on this session. Nothing is reset between calls, so
  // cleanup runs see what the test saved and registered.
  TestOutcome RunTest(const Runnable& r);

  // Tags run 1, 2, ..., 0xFFFE, 0, 1, ...; NOTAG (0xFFFF) is never handed out.
  uint16_t NextTag();
  // The smallest server fid n >= 1 not bound in the fid table.
  uint32_t AllocServerFid() const;
  // Binds a server fid to a fresh ID and returns the ID.
  int64_t RegisterFid(uint32_t server_fid);
  void ReleaseFid(int64_t id);
  // "no styx fid with id %d (clunked or never registered?)"
  Result<uint32_t> FidByID(int64_t id) const;
  const std::map<int64_t, uint32_t>& Fids() const { return fids_; }

  // Records the type byte of a reply just read on Conn.
  void NoteReply(int type);
  int LastReplyType() const { return lastReplyType_; }
  const std::string& LastReplyTypeName() const { return lastReplyTypeName_; }

 private:
  int lastReplyType_ = 0;
  std::string lastReplyTypeName_;
  uint16_t nextTag_ = 1;
  int64_t nextID_ = 1;
  std::map<int64_t, uint32_t> fids_;
  std::map<uint32_t, int> bound_;  // server fid -> how many IDs it is bound to
  mutable uint32_t lowFree_ = 1;   // every server fid in [1, lowFree_) is bound
};

// A session with nothing saved, no fids, and tag and ID counters at 1,
// dispatching to `ops` (which must outlive it).
StyxSession NewStyxSession(Context* ctx, Connection* conn, const StyxOpTable* ops);

// Runs the operation named op from the session's table; "unknown styx op %q"
// when the table has none (or the session has no table).
Result<OpResult> StyxDispatch(StyxSession& s, std::string_view op, const Object& args);

}  // namespace corvin

#endif  // CORVIN_INTERP_STYX_STYX_SESSION_H_
