// The bounded reader and writer every 9P2000.L body goes through. Writers
// append at the end; readers consume from the front. A read that finds too
// few bytes, or a string that is not valid UTF-8, sets the overflow flag,
// consumes nothing and yields zero or "". Once set, the flag stays, so a
// decoder reads a whole body and the caller tests isOverrun() once, together
// with "nothing left over".
//
// Thread rules: a buffer belongs to one thread at a time.
#ifndef CORVIN_P9_BUFFER_H_
#define CORVIN_P9_BUFFER_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/hex.h"
#include "p9/types.h"

namespace corvin::p9 {

// Go's rule: no overlong forms, no surrogates, nothing above U+10FFFF.
bool ValidUtf8(std::span<const uint8_t> b);

class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(Bytes bytes) : data_(std::move(bytes)) {}
  explicit Buffer(std::span<const uint8_t> bytes) : data_(bytes.begin(), bytes.end()) {}

  void Write8(uint8_t v) { AppendU8(v); }
  void Write16(uint16_t v);
  void Write32(uint32_t v);
  void Write64(uint64_t v);
  void WriteMsgType(uint8_t v) { Write8(v); }
  void WriteQIDType(uint8_t v) { Write8(v); }
  void WriteTag(Tag v) { Write16(v); }
  // The low 32 bits.
  void WriteFID(Fid v) { Write32(static_cast<uint32_t>(v)); }
  void WriteUID(UID v) { Write32(v); }
  void WriteGID(GID v) { Write32(v); }
  void WriteFileMode(FileMode v) { Write32(v); }
  void WritePermissions(FileMode v) { Write32(v); }
  void WriteOpenFlags(OpenFlags v) { Write32(v); }
  // len[2] then the bytes; a text over 65535 bytes would wrap its length,
  // which callers never ask for.
  void WriteString(std::string_view s);
  void WriteBytes(std::span<const uint8_t> b) { data_.insert(data_.end(), b.begin(), b.end()); }

  uint8_t Read8();
  uint16_t Read16();
  uint32_t Read32();
  uint64_t Read64();
  uint8_t ReadMsgType() { return Read8(); }
  uint8_t ReadQIDType() { return Read8(); }
  Tag ReadTag() { return Read16(); }
  Fid ReadFID() { return Read32(); }
  UID ReadUID() { return Read32(); }
  GID ReadGID() { return Read32(); }
  FileMode ReadFileMode() { return Read32(); }
  OpenFlags ReadOpenFlags() { return Read32(); }
  FileMode ReadPermissions() { return Read32() & kPermissionMask; }
  std::string ReadString();

  bool has(size_t n) const { return !overflow_ && data_.size() - pos_ >= n; }
  void markOverrun() { overflow_ = true; }
  bool isOverrun() const { return overflow_; }
  // Bytes not yet consumed.
  size_t remaining() const { return data_.size() - pos_; }
  // Everything written (and not yet read).
  std::span<const uint8_t> bytes() const { return std::span(data_).subspan(pos_); }
  Bytes& storage() { return data_; }

 private:
  void AppendU8(uint8_t v) { data_.push_back(v); }
  // The next n bytes, or nullptr with overflow set.
  const uint8_t* Consume(size_t n);

  Bytes data_;
  size_t pos_ = 0;
  bool overflow_ = false;
};

// The composite value types, in their wire order.
void WriteQID(Buffer& b, const QID& q);
QID ReadQID(Buffer& b);
void WriteAttr(Buffer& b, const Attr& a);
Attr ReadAttr(Buffer& b);
void WriteSetAttr(Buffer& b, const SetAttr& a);
SetAttr ReadSetAttr(Buffer& b);
void WriteFSStat(Buffer& b, const FSStat& s);
FSStat ReadFSStat(Buffer& b);
void WriteDirent(Buffer& b, const Dirent& d);
Dirent ReadDirent(Buffer& b);

}  // namespace corvin::p9

#endif  // CORVIN_P9_BUFFER_H_
