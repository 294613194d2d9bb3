/*
 * Joins two Connections through a pair of shared byte queues, crosswise, so that the out_ of one
 * end is the in_ of the other. Reader and writer of a queue wait on the same condition variable,
 * one for bytes and one for room, which is why changes are announced with notify_all. After
 * waking, both check the state again from the start.
 */
#include "interp/testing/mem_conn.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace corvin::styxtest {

namespace {

// One direction of the pair. Its reader's deadline lives here too, under the
// same lock, so a new deadline wakes a reader that is already waiting.
struct Channel {
  explicit Channel(size_t cap) : capacity(cap) {}

  std::mutex mu;
  std::condition_variable cv;
  std::deque<uint8_t> bytes;
  const size_t capacity;
  bool writerClosed = false;  // the writing end was closed
  bool readerClosed = false;  // the reading end was closed
  std::optional<Clock::time_point> deadline;
};

class memConn : public Connection {
 public:
  memConn(std::shared_ptr<Channel> in, std::shared_ptr<Channel> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  // Dropping an end closes it, so a peer that is waiting wakes up instead of hanging.
  ~memConn() override { (void)Close(); }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return 0;
    std::unique_lock lock(in_->mu);
    for (;;) {
      if (in_->readerClosed) return Fail("read mem: use of closed connection");
      if (!in_->bytes.empty()) {
        size_t n = std::min(buf.size(), in_->bytes.size());
        std::copy_n(in_->bytes.begin(), n, buf.begin());
        in_->bytes.erase(in_->bytes.begin(), in_->bytes.begin() + static_cast<std::ptrdiff_t>(n));
        in_->cv.notify_all();
        return n;
      }
      // EOF and the deadline are looked at only once the queue is empty: bytes queued before the
      // writer closed are still delivered, even past the deadline.
      if (in_->writerClosed) return Fail(Error::Eof());
      if (in_->deadline) {
        if (Clock::now() >= *in_->deadline) return Fail(Error::Timeout().Wrap("read mem"));
        in_->cv.wait_until(lock, *in_->deadline);
      } else {
        in_->cv.wait(lock);
      }
    }
  }

  // Returns only when all of data is queued or an end is closed. With capacity 4, 10 bytes go in
  // as 4, 4 and 2 if the reader empties the queue each time. On failure, bytes already queued stay
  // there.
  Result<size_t> Write(std::span<const uint8_t> data) override {
    std::unique_lock lock(out_->mu);
    size_t done = 0;
    while (done < data.size()) {
      if (out_->writerClosed) return Fail("write mem: use of closed connection");
      if (out_->readerClosed) return Fail(Error::FromErrno("write mem", EPIPE));
      size_t room = out_->capacity - out_->bytes.size();
      if (room == 0) {
        out_->cv.wait(lock);
        continue;
      }
      size_t n = std::min(room, data.size() - done);
      out_->bytes.insert(out_->bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(done),
                         data.begin() + static_cast<std::ptrdiff_t>(done + n));
      done += n;
      out_->cv.notify_all();
    }
    return done;
  }

  Status Close() override {
    // One channel is locked at a time, so two ends closing at once cannot deadlock.
    for (Channel* c : {in_.get(), out_.get()}) {
      std::lock_guard lock(c->mu);
      if (c == in_.get()) c->readerClosed = true;
      if (c == out_.get()) c->writerClosed = true;
      c->cv.notify_all();
    }
    return {};
  }

  bool HasReadDeadline() const override { return true; }

  Status SetReadDeadline(std::optional<Clock::time_point> deadline) override {
    std::lock_guard lock(in_->mu);
    in_->deadline = deadline;
    in_->cv.notify_all();
    return {};
  }

 private:
  std::shared_ptr<Channel> in_;
  std::shared_ptr<Channel> out_;
};

}  // namespace

MemConnPair NewMemConnPair(size_t capacity) {
  auto up = std::make_shared<Channel>(capacity);    // client -> server
  auto down = std::make_shared<Channel>(capacity);  // server -> client
  return MemConnPair{std::make_unique<memConn>(down, up), std::make_unique<memConn>(up, down)};
}

}  // namespace corvin::styxtest
