// One client's byte stream: a TCP socket, or standard input and output.
//
// The connection is full duplex (the shared servers::DuplexStream): Serve
// reads and handles requests on the calling thread and hands each reply to
// a writer thread through a queue, so a client that sends thousands of
// requests before reading any reply keeps being read: its replies wait in
// the queue (up to ServerConfig::reply_backlog_limit bytes, 64 KiB under
// the half-duplex break) instead of blocking the reader. This file holds
// the 9P2000 framing.
#ifndef STYXD_CONNECTION_H_
#define STYXD_CONNECTION_H_

#include <atomic>
#include <memory>

#include "duplex_stream.h"
#include "messages.h"
#include "session.h"
#include "tcp_listener.h"
#include "tree.h"

namespace corvin::styxd {

class Connection : public servers::ServedStream {
 public:
  // Takes ownership of the descriptors; in_fd and out_fd are the same for a
  // socket.
  Connection(Tree& tree, const ServerConfig& config, int in_fd, int out_fd, bool is_socket);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves until the client goes away, the stream becomes unreadable, or
  // Stop is called; returns once every queued reply has been written (or
  // could not be) and the descriptors are closed.
  void Serve() override;

  // From another thread: makes Serve return soon (sockets only).
  void Stop() override;

  bool finished() const override { return finished_.load(); }

 private:
  // Returns true when the stream lost its framing and must be closed even
  // though the client may still be sending.
  bool ReadRequests();

  servers::DuplexStream stream_;
  std::unique_ptr<Session> session_;
  Bytes frame_;  // the request being read and handled
  std::atomic<bool> finished_{false};
};

}  // namespace corvin::styxd

#endif  // STYXD_CONNECTION_H_
