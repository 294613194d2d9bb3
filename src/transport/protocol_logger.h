// One line per 9P frame on the main connection of a test, printed live with
// --verbose or held in a capture window that is printed only when the test
// fails, so a failure report shows the exchange that led to it.
#ifndef CORVIN_TRANSPORT_PROTOCOL_LOGGER_H_
#define CORVIN_TRANSPORT_PROTOCOL_LOGGER_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <span>
#include <string>

namespace corvin {

// Names a message-type byte ("Tversion", "Unknown(200)").
using MsgNameFn = std::function<std::string(uint8_t)>;

// Shared by every connection of a run and by their reading and writing
// threads; each line and each capture operation is atomic.
class ProtocolLogger {
 public:
  // --verbose shows at most this many bytes of a frame in hex; a longer
  // frame's line ends in " ... (<n> more bytes)".
  static constexpr size_t kMaxHexBytes = 4096;

  // `out` must outlive the logger. `nameFn` names message types: the styx
  // driver passes the styx names, the dotl driver the general ones; without
  // one a type is shown as its number.
  ProtocolLogger(std::ostream& out, bool verbose, MsgNameFn nameFn = nullptr);

  // Starts holding lines back (not with --verbose, where lines stay live).
  void BeginCapture();
  // Ends the window, printing what it held in one write.
  void FlushCapture();
  // Ends the window, dropping what it held.
  void DiscardCapture();

  // A whole frame (at least 7 bytes) sent to the server.
  void LogOutgoing(std::span<const uint8_t> frame);
  // A whole frame (at least 7 bytes) received from the server.
  void LogIncoming(std::span<const uint8_t> frame);

 private:
  void logFrame(std::string_view direction, std::span<const uint8_t> frame);

  std::mutex mu_;
  std::ostream& out_;
  const bool verbose_;
  bool capturing_ = false;
  std::string buf_;
  MsgNameFn nameFn_;
};

}  // namespace corvin

#endif  // CORVIN_TRANSPORT_PROTOCOL_LOGGER_H_
