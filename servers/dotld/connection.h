// One client's byte stream: a TCP socket, or standard input and output.
//
// Full duplex (the shared servers::DuplexStream): Serve reads and handles
// requests on the calling thread and hands each reply to a writer thread
// through a queue, so a client that pipelines many requests before reading
// any reply keeps being read. This file holds the 9P2000.L framing.
//
// Framing faults close the connection after one Rlerror: a size below the
// 7-byte header, a size above the frame limit (nothing that large is ever
// allocated), and a frame whose body stops arriving for
// ServerConfig::frame_stall (its size promised bytes that were never sent).
#ifndef DOTLD_CONNECTION_H_
#define DOTLD_CONNECTION_H_

#include <atomic>
#include <cstddef>
#include <memory>

#include "duplex_stream.h"
#include "introspect.h"
#include "messages.h"
#include "session.h"
#include "tcp_listener.h"
#include "tree.h"

namespace corvin::dotld {

class Connection : public servers::ServedStream {
 public:
  // Takes ownership of the descriptors; in_fd and out_fd are the same for a
  // socket.
  Connection(Tree& tree, const ServerConfig& config, Introspector& introspector, int in_fd, int out_fd,
             bool is_socket);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves until the client goes away, the framing is lost, or Stop is
  // called; returns once queued replies are written and descriptors closed.
  void Serve() override;
  // From another thread: makes Serve return soon (sockets only).
  void Stop() override;
  bool finished() const override { return finished_.load(); }

 private:
  enum class ReadResult { kOk, kEnd, kStalled };
  // Returns true when the framing was lost and the connection must close
  // even though the client may still be sending.
  bool ReadRequests();
  ReadResult ReadWithin(uint8_t* buf, size_t n, size_t* got);

  const ServerConfig& config_;
  servers::DuplexStream stream_;
  std::unique_ptr<Session> session_;
  Bytes frame_;  // the request being read and handled; its capacity is reused
  std::atomic<bool> finished_{false};
};

}  // namespace corvin::dotld

#endif  // DOTLD_CONNECTION_H_
