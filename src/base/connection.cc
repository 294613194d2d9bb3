/*
 * Fills a buffer from a stream by repeated reads, and ties a dialled stream to its release through
 * one once_flag that Close and the destructor share.
 */
#include "base/connection.h"

namespace corvin {

Status ReadFull(Connection& conn, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = conn.Read(buf.subspan(got));
    if (!n) {
      // With some bytes already read, a clean end has cut the data short; with none, the plain EOF
      // passes through.
      if (n.error().kind() == Error::Kind::kEof && got > 0) return Fail(Error::UnexpectedEof());
      return Fail(n.error());
    }
    got += *n;
  }
  return {};
}

OwnedConnection::OwnedConnection(DialResult dialed)
    : conn_(std::move(dialed.conn)), release_(std::move(dialed.release)) {}

OwnedConnection::~OwnedConnection() {
  std::call_once(once_, [this] {
    (void)conn_->Close();
    if (release_) (void)release_();
  });
}

Status OwnedConnection::Close() {
  bool first = false;
  Status closed;
  std::call_once(once_, [&] {
    first = true;
    closed = conn_->Close();
    if (release_) (void)release_();
  });
  // A Close that loses the race waits in call_once until the first close and release are done.
  if (!first) return conn_->Close();
  return closed;
}

Status OwnedConnection::SetReadDeadline(std::optional<Clock::time_point> deadline) {
  if (!conn_->HasReadDeadline()) return {};
  return conn_->SetReadDeadline(deadline);
}

}  // namespace corvin
