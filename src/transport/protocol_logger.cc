/*
 * Turns a frame with a readable header into text and delivers it to the stream or, while a capture
 * window is open, to a buffer. Both logging calls go through logFrame, which formats without the
 * lock and takes it only to deliver. The capture calls change the flag and the buffer under that
 * same lock. With verbose set no window ever opens, so the buffer stays empty.
 */
#include "transport/protocol_logger.h"

#include <fmt/format.h>

#include "base/frame_header.h"
#include "base/hex.h"

namespace corvin {

ProtocolLogger::ProtocolLogger(std::ostream& out, bool verbose, MsgNameFn nameFn)
    : out_(out), verbose_(verbose), nameFn_(std::move(nameFn)) {}

void ProtocolLogger::BeginCapture() {
  std::lock_guard lock(mu_);
  if (verbose_) return;
  capturing_ = true;
  buf_.clear();
}

void ProtocolLogger::FlushCapture() {
  std::lock_guard lock(mu_);
  if (!buf_.empty()) {
    out_.write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
    out_.flush();
  }
  capturing_ = false;
  buf_.clear();
}

void ProtocolLogger::DiscardCapture() {
  std::lock_guard lock(mu_);
  capturing_ = false;
  buf_.clear();
}

void ProtocolLogger::LogOutgoing(std::span<const uint8_t> frame) { logFrame("→ Send", frame); }

void ProtocolLogger::LogIncoming(std::span<const uint8_t> frame) { logFrame("← recv", frame); }

void ProtocolLogger::logFrame(std::string_view direction, std::span<const uint8_t> frame) {
  const std::optional<FrameHeader> h = ReadFrameHeader(frame);
  if (!h) return;
  std::string name = nameFn_ ? nameFn_(h->type) : std::to_string(h->type);
  std::string text = fmt::format("  {}: {} (tag={})\n", direction, name, h->tag);
  if (verbose_) {
    // A write storm or a huge reply would otherwise print (and first build)
    // three characters per byte of every frame.
    if (frame.size() <= kMaxHexBytes) {
      text += fmt::format("    Hex: {}\n", FormatHex(frame));
    } else {
      // A 4103-byte frame shows its first 4096 bytes and then "(7 more bytes)".
      text += fmt::format("    Hex: {} ... ({} more bytes)\n", FormatHex(frame.first(kMaxHexBytes)),
                          frame.size() - kMaxHexBytes);
    }
  }

  // The header line and its hex line go out as one string under one lock, so another thread's
  // frame cannot land between them.
  std::lock_guard lock(mu_);
  if (capturing_) {
    buf_ += text;
    return;
  }
  out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  out_.flush();
}

}  // namespace corvin
