#include "transport/ws_framer.h"

#include "base/byte_order.h"

namespace corvin {

msgFramer::Pushed msgFramer::push(std::span<const uint8_t> data) {
  buf_.insert(buf_.end(), data.begin(), data.end());
  Pushed out;
  // Frames are cut from the front in one pass and the consumed prefix erased
  // once, so a write carrying many small frames stays linear.
  size_t off = 0;
  while (buf_.size() - off >= 4) {
    uint32_t size = GetU32(buf_, off);
    if (size < 7) {
      out.err = Error(fmt::format("9P frame size {} below 7-byte minimum", size));
      break;
    }
    if (size > kWsMaxMessage) {
      out.err = Error(fmt::format("9P frame size {} exceeds limit {}", size, kWsMaxMessage));
      break;
    }
    if (buf_.size() - off < size) break;
    out.frames.emplace_back(buf_.begin() + off, buf_.begin() + off + size);
    off += size;
  }
  buf_.erase(buf_.begin(), buf_.begin() + off);
  return out;
}

}  // namespace corvin
