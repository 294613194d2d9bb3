// The Connection the protocol code sees: passes bytes through unchanged and
// cuts both directions into frames for the protocol log.
#ifndef CORVIN_TRANSPORT_CONNECTION_WRAPPER_H_
#define CORVIN_TRANSPORT_CONNECTION_WRAPPER_H_

#include <memory>

#include "base/connection.h"
#include "base/hex.h"
#include "transport/protocol_logger.h"

namespace corvin {

// Owns the real connection, not the logger (null: nothing is reported). No
// lock of its own: Read touches only the read side and Write only the write
// side, so one reader and one writer may work at once.
class ConnectionWrapper : public Connection {
 public:
  ConnectionWrapper(std::unique_ptr<Connection> rwc, ProtocolLogger* logger);

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> Write(std::span<const uint8_t> data) override;
  Status Close() override;

  // The real connection's capability. Setting a deadline on a connection
  // without one succeeds and changes nothing.
  bool HasReadDeadline() const override;
  Status SetReadDeadline(std::optional<Clock::time_point> deadline) override;

  void SetLogging(bool on) { logging_ = on; }

 private:
  // Bytes that have passed one way and do not yet make a whole frame.
  struct direction {
    Bytes buf;
    // A size field below 7 at the head can never be followed past, so
    // nothing more would ever be reported this way: stop collecting.
    bool stuck = false;
  };
  void extract(direction& d, std::span<const uint8_t> bytes, bool incoming);

  std::unique_ptr<Connection> rwc_;
  ProtocolLogger* logger_;
  bool logging_ = true;
  direction read_;
  direction write_;
};

}  // namespace corvin

#endif  // CORVIN_TRANSPORT_CONNECTION_WRAPPER_H_
