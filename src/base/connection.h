// The byte stream every transport hands back, and what the protocol code
// reads frames from and writes frames to.
#ifndef CORVIN_BASE_CONNECTION_H_
#define CORVIN_BASE_CONNECTION_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "base/error.h"

namespace corvin {

using Clock = std::chrono::steady_clock;

// now + d, held at the clock's last instant instead of overflowing: the
// largest duration a command line accepts means "no earlier than ever".
inline Clock::time_point DeadlineAfter(Clock::duration d) {
  const Clock::time_point now = Clock::now();
  if (d > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + d;
}

// Thread rules: one reader and one writer may work at the same time on two
// threads (the flood and write-storm probes do); Close may be called from
// any thread, more than once, and makes a blocked Read or Write return
// promptly.
class Connection {
 public:
  virtual ~Connection() = default;

  // Reads between 1 and buf.size() bytes. End of stream is Error::Eof(); a
  // passed read deadline is Error::Timeout() ("i/o timeout").
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Writes all of data or fails; the count is data.size() on success.
  virtual Result<size_t> Write(std::span<const uint8_t> data) = 0;
  virtual Status Close() = 0;

  // The read-deadline capability. Connections without it answer false and
  // ignore SetReadDeadline. nullopt clears it.
  virtual bool HasReadDeadline() const { return false; }
  virtual Status SetReadDeadline(std::optional<Clock::time_point> /*deadline*/) { return {}; }
};

// Releases what a dial started besides the byte stream (a child process).
// Called once, after the connection is closed. ("Cleanup" is kept for the
// cleanup steps of fixtures.)
using Release = std::function<Status()>;

struct DialResult {
  std::unique_ptr<Connection> conn;
  Release release;  // may be empty
};

// Owns a dialled connection and what its dial started: Close closes the
// stream, then runs the release; the destructor does the same when Close
// was never called. Reads, writes and read deadlines go straight through; a
// read deadline on a stream without one is accepted and ignored.
//
// Thread rules: as for Connection. The first Close (from any thread) closes
// and releases; a later one only closes the stream again.
class OwnedConnection final : public Connection {
 public:
  explicit OwnedConnection(DialResult dialed);
  ~OwnedConnection() override;
  OwnedConnection(const OwnedConnection&) = delete;
  OwnedConnection& operator=(const OwnedConnection&) = delete;

  Result<size_t> Read(std::span<uint8_t> buf) override { return conn_->Read(buf); }
  Result<size_t> Write(std::span<const uint8_t> data) override { return conn_->Write(data); }
  Status Close() override;
  bool HasReadDeadline() const override { return conn_->HasReadDeadline(); }
  Status SetReadDeadline(std::optional<Clock::time_point> deadline) override;

 private:
  std::unique_ptr<Connection> conn_;
  Release release_;
  std::once_flag once_;
};

// Reads exactly buf.size() bytes. A stream that ends before the first byte
// yields Error::Eof(); one that ends part-way yields Error::UnexpectedEof().
Status ReadFull(Connection& conn, std::span<uint8_t> buf);

}  // namespace corvin

#endif  // CORVIN_BASE_CONNECTION_H_
