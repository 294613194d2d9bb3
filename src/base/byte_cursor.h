// A bounds-checked reader over a byte span, for decoding 9P bodies without
// offset arithmetic. Every getter checks the remaining length first; the
// first short read marks the cursor failed and every later getter fails too,
// so a decoder may read a whole record and test ok() once.
//
// Thread rules: a cursor is a value owned by one decoder on one thread; it
// never owns the bytes it walks.
#ifndef CORVIN_BASE_BYTE_CURSOR_H_
#define CORVIN_BASE_BYTE_CURSOR_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/byte_order.h"

namespace corvin {

class ByteCursor {
 public:
  explicit ByteCursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  bool U8(uint8_t* v) {
    if (!Have(1)) return false;
    *v = bytes_[pos_];
    pos_ += 1;
    return true;
  }
  bool U16(uint16_t* v) {
    if (!Have(2)) return false;
    *v = GetU16(bytes_, pos_);
    pos_ += 2;
    return true;
  }
  bool U32(uint32_t* v) {
    if (!Have(4)) return false;
    *v = GetU32(bytes_, pos_);
    pos_ += 4;
    return true;
  }
  bool U64(uint64_t* v) {
    if (!Have(8)) return false;
    *v = GetU64(bytes_, pos_);
    pos_ += 8;
    return true;
  }
  // The next n bytes, still owned by the span the cursor walks.
  bool Take(size_t n, std::span<const uint8_t>* out) {
    if (!Have(n)) return false;
    *out = bytes_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool Skip(size_t n) {
    if (!Have(n)) return false;
    pos_ += n;
    return true;
  }
  // A 9P string: len[2] then that many bytes, copied. No UTF-8 check: the
  // dialects disagree on what to do with bad text, so callers decide.
  bool String(std::string* out) {
    uint16_t n = 0;
    std::span<const uint8_t> b;
    if (!U16(&n) || !Take(n, &b)) return false;
    out->assign(b.begin(), b.end());
    return true;
  }

  bool ok() const { return ok_; }
  size_t offset() const { return pos_; }
  size_t remaining() const { return ok_ ? bytes_.size() - pos_ : 0; }
  std::span<const uint8_t> rest() const { return ok_ ? bytes_.subspan(pos_) : std::span<const uint8_t>(); }

 private:
  bool Have(size_t n) {
    if (!ok_ || bytes_.size() - pos_ < n) {
      ok_ = false;
      return false;
    }
    return true;
  }

  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace corvin

#endif  // CORVIN_BASE_BYTE_CURSOR_H_
