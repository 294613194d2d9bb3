// The byte stream under a bundled server's connection, full duplex: the
// dialect's reader runs on the serving thread and hands each reply to
// Enqueue; a writer thread of the stream's own sends them in order. A
// client that pipelines thousands of requests before reading any reply
// keeps being read: its replies wait in the queue (up to backlog_limit
// bytes) instead of blocking the reader.
//
// The stream knows nothing of frames. Threads: Serve and Close belong to
// the serving thread, Enqueue to the reader it runs; Stop may come from
// any thread. Stop never shuts down a descriptor number already closed
// and possibly reused.
#ifndef CORVIN_SERVERS_SHARED_DUPLEX_STREAM_H_
#define CORVIN_SERVERS_SHARED_DUPLEX_STREAM_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace corvin::servers {

// Reads exactly n bytes, waiting as long as it takes; false at end of
// stream or on error.
bool ReadFull(int fd, uint8_t* buf, size_t n);

class DuplexStream {
 public:
  // Takes ownership of the descriptors; in_fd and out_fd are the same for a
  // socket.
  DuplexStream(int in_fd, int out_fd, bool is_socket, size_t backlog_limit);
  ~DuplexStream() { Close(); }
  DuplexStream(const DuplexStream&) = delete;
  DuplexStream& operator=(const DuplexStream&) = delete;

  // Runs read_requests with the writer thread beside it, and returns once
  // every queued reply has been written (or could not be). read_requests
  // returns true when the stream lost its framing: a socket's remaining
  // input is then drained briefly, so the close does not reset the
  // connection and destroy the last reply before the client reads it.
  void Serve(const std::function<bool()>& read_requests);

  // Queues one reply, waiting while the backlog is full; false once
  // replies can no longer be written, which should end the reader.
  bool Enqueue(std::vector<uint8_t> reply);

  // Makes a socket's reader and writer fail soon; a no-op for stdio.
  void Stop();

  // Closes the descriptors; later calls do nothing.
  void Close();

  int in_fd() const { return in_fd_; }

 private:
  void WriteReplies();
  void DrainInput();

  int in_fd_, out_fd_;
  const bool is_socket_;
  const size_t backlog_limit_;

  std::mutex fd_mu_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> queue_;  // replies not yet written
  size_t backlog_ = 0;                      // bytes in queue_
  bool reading_done_ = false;
  bool write_failed_ = false;
};

}  // namespace corvin::servers

#endif  // CORVIN_SERVERS_SHARED_DUPLEX_STREAM_H_
