/*
 * Checks UTF-8 text and moves integers, strings and 9P structs in and out of a byte buffer.
 * Fixed-width reads and the text of a string go through Consume, which advances the read position
 * or sets the sticky overflow flag. The struct helpers are built as Write/Read pairs on those
 * primitives, and the order of calls in each pair is the wire format, so both sides must change
 * together.
 */
#include "p9/buffer.h"

#include "base/byte_order.h"

namespace corvin::p9 {

// Walks one code point per turn: the lead byte picks the length and narrows the second byte's
// range, and later bytes need only be 0x80 to 0xBF. E2 82 AC passes as three bytes; E0 80 80 fails
// because 0x80 is below 0xA0.
bool ValidUtf8(std::span<const uint8_t> b) {
  size_t i = 0;
  while (i < b.size()) {
    uint8_t c = b[i];
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t n;
    uint32_t lo = 0x80, hi = 0xBF;  // range of the second byte
    // C0 and C1 are left out because they could only encode values below 0x80. They fall through
    // to the final else, as does a stray continuation byte.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // Must come before b[i + 1] is read. The subtraction cannot wrap, since the loop holds i below
    // b.size().
    if (b.size() - i < n) return false;
    if (b[i + 1] < lo || b[i + 1] > hi) return false;
    for (size_t k = 2; k < n; k++) {
      if (b[i + k] < 0x80 || b[i + k] > 0xBF) return false;
    }
    i += n;
  }
  return true;
}

void Buffer::Write16(uint16_t v) { corvin::AppendU16(&data_, v); }
void Buffer::Write32(uint32_t v) { corvin::AppendU32(&data_, v); }
void Buffer::Write64(uint64_t v) { corvin::AppendU64(&data_, v); }
void Buffer::WriteString(std::string_view s) { corvin::AppendString(&data_, s); }

// The pointer aims into data_, so it is good only until the storage changes. has() is false once
// overflow_ is set, so after one short read the later ones fail too, even if enough bytes remain.
const uint8_t* Buffer::Consume(size_t n) {
  if (!has(n)) {
    overflow_ = true;
    return nullptr;
  }
  const uint8_t* p = data_.data() + pos_;
  pos_ += n;
  return p;
}

uint8_t Buffer::Read8() {
  const uint8_t* p = Consume(1);
  return p ? *p : 0;
}

uint16_t Buffer::Read16() {
  const uint8_t* p = Consume(2);
  return p ? GetU16(std::span(p, 2), 0) : 0;
}

uint32_t Buffer::Read32() {
  const uint8_t* p = Consume(4);
  return p ? GetU32(std::span(p, 4), 0) : 0;
}

uint64_t Buffer::Read64() {
  const uint8_t* p = Consume(8);
  return p ? GetU64(std::span(p, 8), 0) : 0;
}

std::string Buffer::ReadString() {
  uint16_t n = Read16();
  // has(n) must run first, because subspan needs the range to exist. If the length itself was
  // missing, n is 0 but overflow_ is set, so has(0) is false and the read still fails.
  if (!has(n) || !ValidUtf8(std::span(data_).subspan(pos_, n))) {
    overflow_ = true;
    return {};
  }
  const uint8_t* p = Consume(n);
  return std::string(reinterpret_cast<const char*>(p), n);
}

// 13 bytes on the wire: 1 + 4 + 8.
void WriteQID(Buffer& b, const QID& q) {
  b.WriteQIDType(q.Type);
  b.Write32(q.Version);
  b.Write64(q.Path);
}

QID ReadQID(Buffer& b) {
  QID q;
  q.Type = b.ReadQIDType();
  q.Version = b.Read32();
  q.Path = b.Read64();
  return q;
}

void WriteAttr(Buffer& b, const Attr& a) {
  b.WriteFileMode(a.Mode);
  b.WriteUID(a.UID);
  b.WriteGID(a.GID);
  // The braced list is the wire order and must match the one in ReadAttr. With three 32-bit fields
  // and fifteen 64-bit ones, an Attr takes 12 + 120 = 132 bytes.
  for (uint64_t v : {a.NLink, a.RDev, a.Size, a.BlockSize, a.Blocks, a.ATimeSeconds,
                     a.ATimeNanoSeconds, a.MTimeSeconds, a.MTimeNanoSeconds, a.CTimeSeconds,
                     a.CTimeNanoSeconds, a.BTimeSeconds, a.BTimeNanoSeconds, a.Gen,
                     a.DataVersion}) {
    b.Write64(v);
  }
}

Attr ReadAttr(Buffer& b) {
  Attr a;
  a.Mode = b.ReadFileMode();
  a.UID = b.ReadUID();
  a.GID = b.ReadGID();
  // Pointers let the loop store into the fields. After an overrun the remaining fields become 0,
  // so the result means something only if isOverrun() is false.
  for (uint64_t* v : {&a.NLink, &a.RDev, &a.Size, &a.BlockSize, &a.Blocks, &a.ATimeSeconds,
                      &a.ATimeNanoSeconds, &a.MTimeSeconds, &a.MTimeNanoSeconds,
                      &a.CTimeSeconds, &a.CTimeNanoSeconds, &a.BTimeSeconds,
                      &a.BTimeNanoSeconds, &a.Gen, &a.DataVersion}) {
    *v = b.Read64();
  }
  return a;
}

void WriteSetAttr(Buffer& b, const SetAttr& a) {
  b.WritePermissions(a.Permissions);
  b.WriteUID(a.UID);
  b.WriteGID(a.GID);
  // Same order as in ReadSetAttr; the whole struct takes 12 + 40 = 52 bytes.
  for (uint64_t v : {a.Size, a.ATimeSeconds, a.ATimeNanoSeconds, a.MTimeSeconds,
                     a.MTimeNanoSeconds}) {
    b.Write64(v);
  }
}

SetAttr ReadSetAttr(Buffer& b) {
  SetAttr a;
  a.Permissions = b.ReadFileMode();
  a.UID = b.ReadUID();
  a.GID = b.ReadGID();
  for (uint64_t* v : {&a.Size, &a.ATimeSeconds, &a.ATimeNanoSeconds, &a.MTimeSeconds,
                      &a.MTimeNanoSeconds}) {
    *v = b.Read64();
  }
  return a;
}

void WriteFSStat(Buffer& b, const FSStat& s) {
  b.Write32(s.Type);
  b.Write32(s.BlockSize);
  // Six 64-bit values sit between the 32-bit fields, for 8 + 48 + 4 = 60 bytes.
  for (uint64_t v : {s.Blocks, s.BlocksFree, s.BlocksAvailable, s.Files, s.FilesFree, s.FSID}) {
    b.Write64(v);
  }
  b.Write32(s.NameLength);
}

FSStat ReadFSStat(Buffer& b) {
  FSStat s;
  s.Type = b.Read32();
  s.BlockSize = b.Read32();
  for (uint64_t* v : {&s.Blocks, &s.BlocksFree, &s.BlocksAvailable, &s.Files, &s.FilesFree,
                      &s.FSID}) {
    *v = b.Read64();
  }
  s.NameLength = b.Read32();
  return s;
}

// The only variable-length struct here: 13 + 8 + 1 + 2 bytes plus the name, so a three-letter name
// gives 27.
void WriteDirent(Buffer& b, const Dirent& d) {
  WriteQID(b, d.QID);
  b.Write64(d.Offset);
  b.WriteQIDType(d.Type);
  b.WriteString(d.Name);
}

Dirent ReadDirent(Buffer& b) {
  Dirent d;
  d.QID = ReadQID(b);
  d.Offset = b.Read64();
  d.Type = b.ReadQIDType();
  d.Name = b.ReadString();
  return d;
}

}  // namespace corvin::p9
