// A 9P2000 server double for the styx operation tests. It answers on the far
// end of in-memory connections (mem_conn.h), each connection served by a
// handler on a thread of its own, and records what it received so tests can
// compare request bytes exactly.
#ifndef CORVIN_INTERP_STYX_TESTING_SCRIPT_SERVER_H_
#define CORVIN_INTERP_STYX_TESTING_SCRIPT_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/connection.h"
#include "base/hex.h"
#include "interp/styx/styx_session.h"
#include "wire/styx/styx_stat.h"

namespace corvin::styxtest {

// The frames a server received, in order, across all its connections.
class RequestLog {
 public:
  void Add(Bytes frame);
  std::vector<Bytes> Snapshot() const;
  // Waits until at least n frames are in (or the time is up) and returns them.
  std::vector<Bytes> WaitFor(size_t n, std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Bytes> frames_;
};

// Serves one connection. `index` counts the connections of the server from 0;
// `stop` is requested when the server goes away (after its ends are closed).
using Handler = std::function<void(Connection& peer, std::stop_token stop, int index)>;

class ScriptServer {
 public:
  explicit ScriptServer(Handler handler, size_t capacity = 4 << 20);
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  // A new connection; its far end is served by the handler.
  DialResult Dial();
  // Dial as a session's redial function; counts as one dial each call.
  DialFunc Dialer();
  int Dials() const;

 private:
  Handler handler_;
  const size_t capacity_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> ends_;
  std::vector<std::jthread> threads_;
};

// The program's styx operations, built once for the whole test binary.
const StyxOpTable& ProgramStyxOps();

// A styx session on a new connection to a server, dispatching to
// ProgramStyxOps(); owns the connection.
struct Client {
  DialResult dial;
  std::unique_ptr<StyxSession> session;
};
Client Connect(ScriptServer& server);

// Runs an operation of the session's table with arguments written as JSON, numbers
// arriving as numbers just as a fixture's do.
Result<OpResult> RunOp(StyxSession& s, std::string_view op, std::string_view json_args);

// One scripted answer to one request.
struct Reply {
  enum class Kind { kFrame, kRaw, kClose, kSilent };
  Kind kind = Kind::kFrame;
  uint8_t type = 0;
  Bytes bytes;  // the body (kFrame) or the whole frame (kRaw)
  std::chrono::milliseconds delay{0};

  // type and body, with the request's tag.
  static Reply Of(uint8_t type, Bytes body = {});
  static Reply Error(std::string_view ename);
  // Exactly these bytes, whatever the request's tag.
  static Reply Raw(Bytes frame);
  // Closes the connection instead of answering.
  static Reply Close();
  // Answers nothing and reads the next request.
  static Reply Silent();
  Reply After(std::chrono::milliseconds d) &&;
};

// Answers requests one by one in script order, recording each in log; when
// the script runs out the connection is closed.
Handler Sequence(std::vector<Reply> script, RequestLog* log);

// A one-file server for the load probes: Twrite stores bytes, Tread returns
// them, Tstat reports the length; anything else draws Rerror "unexpected".
struct FileServerOptions {
  // A write that would end past cap is refused with cap_ename.
  uint64_t cap = std::numeric_limits<uint64_t>::max();
  std::string cap_ename = "File too large";
  // Accepts at most this much of each write (a short count).
  uint32_t max_write = std::numeric_limits<uint32_t>::max();
  // Answers the first request, then reads nothing more.
  bool stop_reading_after_first = false;
  // Reads Treads but never answers them.
  bool ignore_reads = false;
  // Answers Twrite with a 7-byte frame that no Rwrite parser accepts.
  bool break_rwrite = false;
  // The byte at this offset reads back changed.
  std::optional<uint64_t> corrupt_at;
};
Handler FileServer(FileServerOptions options, RequestLog* log);

// A tiny directory server for whole-run tests: Tversion agrees on 9P2000
// with the offered msize, Tattach gives a directory qid (path 1), Twalk knows
// only the name "present" (any other name draws "file does not exist"; a
// clone walk always works), Tclunk and Tremove always succeed, anything else
// draws "not supported here". Every request is recorded in log.
Handler TinyTreeServer(RequestLog* log);

// One line per request, as a whole-run test compares them: "Tversion",
// "Tattach fid=0", "Twalk fid=0 newfid=1 names=a/b", "Tclunk fid=1",
// "Tremove fid=1", "type <n>".
std::vector<std::string> DescribeRequests(const std::vector<Bytes>& frames);

// Frame and body builders for scripts.
Bytes Frame(uint8_t type, uint16_t tag, std::span<const uint8_t> body);
Bytes QidBody(const StyxQid& q);
Bytes QidsBody(const std::vector<StyxQid>& qids);  // nwqid and the qids
Bytes OpenBody(const StyxQid& q, uint32_t iounit);
Bytes ReadBody(std::string_view data);
Bytes U32Body(uint32_t v);
Bytes ErrorBody(std::string_view ename);
Bytes StatBody(const StyxStat& st);  // n[2] and the record
Bytes VersionBody(uint32_t msize, std::string_view version);

}  // namespace corvin::styxtest

#endif  // CORVIN_INTERP_STYX_TESTING_SCRIPT_SERVER_H_
