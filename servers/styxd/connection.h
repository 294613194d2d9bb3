// One client's byte stream: a TCP socket, or standard input and output.
//
// The connection is full duplex. Serve reads and handles requests on the
// calling thread and hands each reply to a writer thread through a queue,
// so a client that sends thousands of requests before reading any reply
// keeps being read: its replies wait in the queue (up to
// ServerConfig::reply_backlog_limit bytes) instead of blocking the reader.
#ifndef STYXD_CONNECTION_H_
#define STYXD_CONNECTION_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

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
  bool Enqueue(Bytes reply);
  void WriteReplies();
  void DrainInput();
  void CloseDescriptors();

  Tree& tree_;
  const ServerConfig& config_;
  int in_fd_, out_fd_;
  const bool is_socket_;
  std::unique_ptr<Session> session_;
  Bytes frame_;  // the request being read and handled

  std::mutex fd_mu_;  // Stop must never shut down a descriptor number already reused

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> queue_;  // replies not yet written
  size_t backlog_ = 0;       // bytes in queue_
  bool reading_done_ = false;
  bool write_failed_ = false;
  std::atomic<bool> finished_{false};
};

}  // namespace corvin::styxd

#endif  // STYXD_CONNECTION_H_
