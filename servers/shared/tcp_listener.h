// The TCP side of a bundled server: binding "host:port" and the accept
// loop, with one thread per accepted connection.
//
// The listener knows nothing of the dialect. Run hands each accepted
// socket (already TCP_NODELAY, close-on-exec) to a factory that wraps it in
// the server's own connection; the connection owns the descriptor from
// then on. Threads: Listen, address and Run belong to one thread; a
// ServedStream's Stop is called from that thread while Serve runs on the
// stream's own. Connections that finished are joined on every pass of the
// loop (at least once a second), the rest when Run stops or the listener
// is destroyed.
//
// Error texts, exact: "address \"A\": want host:port", "address \"A\":
// missing port", "address \"A\": <gai_strerror>", "listen A: <errno text>".
#ifndef CORVIN_SERVERS_SHARED_TCP_LISTENER_H_
#define CORVIN_SERVERS_SHARED_TCP_LISTENER_H_

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"

namespace corvin::servers {

// What the accept loop needs of a connection.
class ServedStream {
 public:
  virtual ~ServedStream() = default;
  // Serves until the peer goes away or Stop is called.
  virtual void Serve() = 0;
  // From another thread: makes Serve return soon.
  virtual void Stop() = 0;
  // True once Serve has returned.
  virtual bool finished() const = 0;
};

class TcpListener {
 public:
  using StreamFactory = std::function<std::unique_ptr<ServedStream>(int fd)>;

  // Binds "host:port" ("[::1]:port" for IPv6); port 0 picks a free one.
  static Result<std::unique_ptr<TcpListener>> Listen(const std::string& address, StreamFactory make_stream);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // The bound address with the real port, as "127.0.0.1:5640".
  const std::string& address() const { return address_; }

  // Accepts and serves until stop_fd becomes readable, then stops every
  // connection and waits for their threads.
  void Run(int stop_fd);

 private:
  TcpListener(int fd, std::string address, StreamFactory make_stream)
      : listen_fd_(fd), address_(std::move(address)), make_stream_(std::move(make_stream)) {}
  void Reap();
  void StopAll();

  struct Client {
    std::unique_ptr<ServedStream> stream;
    std::jthread thread;
  };

  int listen_fd_;
  std::string address_;
  StreamFactory make_stream_;
  std::list<Client> clients_;
};

}  // namespace corvin::servers

#endif  // CORVIN_SERVERS_SHARED_TCP_LISTENER_H_
