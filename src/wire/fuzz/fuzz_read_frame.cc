// Frames read back to back from a stream that hands out its bytes in small
// pieces (the first input byte sets the piece size). Every frame must be
// exactly as long as its size field says, no frame may exceed the cap, and
// the reader may not consume more than the stream held.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/connection.h"
#include "wire/frame_reader.h"
#include "wire/fuzz/fuzz_check.h"
#include "base/byte_order.h"

using namespace corvin;

namespace {

class PieceConn : public Connection {
 public:
  PieceConn(std::span<const uint8_t> data, size_t piece) : data_(data), piece_(piece) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ == data_.size()) return Fail(Error::Eof());
    size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::copy_n(data_.begin() + pos_, n, buf.begin());
    pos_ += n;
    return n;
  }
  Result<size_t> Write(std::span<const uint8_t> d) override { return d.size(); }
  Status Close() override { return {}; }
  size_t pos() const { return pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  size_t piece_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  PieceConn conn(std::span(data + 1, size - 1), static_cast<size_t>(data[0] % 16) + 1);
  size_t consumed = 0;
  for (;;) {
    auto r = ReadFrame(conn);
    if (!r) break;
    FUZZ_CHECK(r->size() >= 4);
    FUZZ_CHECK(r->size() == GetU32(*r, 0));
    FUZZ_CHECK(r->size() <= kMaxFrameSize);
    consumed += r->size();
    FUZZ_CHECK(consumed == conn.pos());
  }
  FUZZ_CHECK(conn.pos() <= size - 1);
  return 0;
}
