// Test support: a tiny 9P2000 server on 127.0.0.1 that serves one
// connection at a time from its own thread and remembers every request, so
// driver tests can see which frames a run sent (cleanups included).
//
// What it answers: Tversion (agrees on 9P2000), Tattach (a directory qid),
// Twalk (only the name "present" exists; any other name is refused with
// "file does not exist", a clone walk always works), Tclunk and Tremove
// (always fine). Anything else gets "not supported here".
#ifndef CORVIN_RUN_SCRIPTED_STYX_SERVER_H_
#define CORVIN_RUN_SCRIPTED_STYX_SERVER_H_

#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvin {

class ScriptedStyxServer {
 public:
  // After `acceptLimit` connections (0 = no limit) the listening socket is
  // closed, so later dials are refused.
  explicit ScriptedStyxServer(size_t acceptLimit = 0);
  ~ScriptedStyxServer();  // stops the thread and closes every socket

  // "127.0.0.1:<port>"
  std::string Address() const;

  // One entry per request, in arrival order: "Tversion", "Tattach fid=0",
  // "Twalk fid=0 newfid=1 names=a/b", "Tclunk fid=1", ...
  std::vector<std::string> Requests() const;
  size_t Connections() const;

 private:
  void serve(std::stop_token stop);
  void serveConnection(int fd, std::stop_token stop);

  int listenFd_ = -1;
  int port_ = 0;
  const size_t acceptLimit_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  size_t connections_ = 0;
  std::jthread thread_;
};

}  // namespace corvin

#endif  // CORVIN_RUN_SCRIPTED_STYX_SERVER_H_
