/*
 * Turns 9P message bodies into bytes, back into fields, and into debug text. For most messages,
 * Body hands a visitor to the message's own Visit, which names the fields in wire order;
 * FieldEncoder, FieldDecoder and FieldPrinter differ only in what they do with each field. Twrite,
 * Rread and Rreaddir bypass the visitors because their bulk data travels beside the encoded body,
 * so their payload has to be in place before Decode runs. Decoding reports failure through the
 * buffer's overrun flag instead of a return value, and DecodeExact turns that flag, plus any
 * leftover bytes, into one verdict.
 */
#include "p9/messages.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/byte_order.h"

namespace corvin::p9 {

struct FieldEncoder {
  Buffer& b;
  // fid and perm are named methods because Fid and FileMode are integer types, which overloading
  // alone could not tell apart from other integers. Each Visit therefore chooses the treatment:
  // Tmkdir sends its Permissions through perm, while Tmknod's Mode takes the plain integer
  // overload. All three visitors must offer the same set of calls, or some Visit will not compile.
  void fid(const char*, Fid v) { b.WriteFID(v); }
  void perm(const char*, FileMode v) { b.WritePermissions(v); }
  void operator()(const char*, uint8_t v) { b.Write8(v); }
  void operator()(const char*, uint16_t v) { b.Write16(v); }
  void operator()(const char*, uint32_t v) { b.Write32(v); }
  void operator()(const char*, uint64_t v) { b.Write64(v); }
  void operator()(const char*, LockType v) { b.Write8(static_cast<uint8_t>(v)); }
  void operator()(const char*, LockStatus v) { b.Write8(static_cast<uint8_t>(v)); }
  void operator()(const char*, const std::string& v) { b.WriteString(v); }
  void operator()(const char*, const QID& v) { WriteQID(b, v); }
  void operator()(const char*, const AttrMask& v) { b.Write64(v.Bits()); }
  void operator()(const char*, const SetAttrMask& v) { b.Write32(v.Bits()); }
  void operator()(const char*, const Attr& v) { WriteAttr(b, v); }
  void operator()(const char*, const SetAttr& v) { WriteSetAttr(b, v); }
  void operator()(const char*, const FSStat& v) { WriteFSStat(b, v); }
  void operator()(const char*, const std::vector<std::string>& v) {
    // A 16-bit count comes first and the elements follow with no padding, which is the layout
    // FieldDecoder expects.
    b.Write16(static_cast<uint16_t>(v.size()));
    for (const auto& s : v) b.WriteString(s);
  }
  void operator()(const char*, const std::vector<QID>& v) {
    b.Write16(static_cast<uint16_t>(v.size()));
    for (const auto& q : v) WriteQID(b, q);
  }
};

struct FieldDecoder {
  Buffer& b;
  void fid(const char*, Fid& v) { v = b.ReadFID(); }
  void perm(const char*, FileMode& v) { v = b.ReadPermissions(); }
  void operator()(const char*, uint8_t& v) { v = b.Read8(); }
  void operator()(const char*, uint16_t& v) { v = b.Read16(); }
  void operator()(const char*, uint32_t& v) { v = b.Read32(); }
  void operator()(const char*, uint64_t& v) { v = b.Read64(); }
  void operator()(const char*, LockType& v) { v = static_cast<LockType>(b.Read8()); }
  void operator()(const char*, LockStatus& v) { v = static_cast<LockStatus>(b.Read8()); }
  void operator()(const char*, std::string& v) { v = b.ReadString(); }
  void operator()(const char*, QID& v) { v = ReadQID(b); }
  void operator()(const char*, AttrMask& v) { v = AttrMask::FromBits(b.Read64()); }
  void operator()(const char*, SetAttrMask& v) { v = SetAttrMask::FromBits(b.Read32()); }
  void operator()(const char*, Attr& v) { v = ReadAttr(b); }
  void operator()(const char*, SetAttr& v) { v = ReadSetAttr(b); }
  void operator()(const char*, FSStat& v) { v = ReadFSStat(b); }
  // A hostile count must not size an allocation: elements are added only
  // while they decode.
  void operator()(const char*, std::vector<std::string>& v) {
    // Clearing first lets a message object be decoded into again without keeping names from the
    // previous body.
    v.clear();
    uint16_t n = b.Read16();
    // The flag is tested before each read, so the string that fails is still appended. The
    // vector's contents mean nothing once the buffer is overrun.
    for (uint16_t i = 0; i < n && !b.isOverrun(); i++) v.push_back(b.ReadString());
  }
  void operator()(const char*, std::vector<QID>& v) {
    v.clear();
    uint16_t n = b.Read16();
    // QIDs have a fixed size, so room is checked before reading and no partial QID is ever
    // appended.
    for (uint16_t i = 0; i < n && b.has(kQIDSize); i++) v.push_back(ReadQID(b));
    // The loop above stops without a failed read, so a short list has to be flagged by hand. With
    // 13-byte QIDs, a count of 3 and 30 bytes left yields two QIDs, and the mismatch marks the
    // buffer.
    if (v.size() != n) b.markOverrun();
  }
};

struct FieldPrinter {
  std::string out;
  void Sep(const char* name) {
    // Empty output means this is the first field, so the comma goes only between fields and never
    // leads the line.
    if (!out.empty()) out += ", ";
    out += name;
    out += ": ";
  }
  void fid(const char* n, Fid v) { operator()(n, v); }
  // Prints octal with a leading zero, so decimal 420 appears as 0644.
  void perm(const char* n, FileMode v) { Sep(n); out += fmt::format("{:#o}", v); }
  template <class T>
    requires std::is_integral_v<T>
  void operator()(const char* n, T v) { Sep(n); out += fmt::format("{}", v); }
  // Scoped enums are not integral types and would not match the template above, hence the cast to
  // the underlying wire byte, which prints as a number.
  void operator()(const char* n, LockType v) { operator()(n, static_cast<uint8_t>(v)); }
  void operator()(const char* n, LockStatus v) { operator()(n, static_cast<uint8_t>(v)); }
  void operator()(const char* n, const std::string& v) { Sep(n); out += v; }
  void operator()(const char* n, const QID& q) {
    Sep(n);
    out += fmt::format("QID{{Type: {}, Version: {}, Path: {}}}", q.Type, q.Version, q.Path);
  }
  void operator()(const char* n, const AttrMask& v) { Sep(n); out += fmt::format("{:#x}", v.Bits()); }
  void operator()(const char* n, const SetAttrMask& v) { Sep(n); out += fmt::format("{:#x}", v.Bits()); }
  void operator()(const char* n, const Attr& a) {
    Sep(n);
    out += fmt::format("Attr{{Mode: {:#o}, UID: {}, GID: {}, NLink: {}, Size: {}}}", a.Mode, a.UID,
                       a.GID, a.NLink, a.Size);
  }
  void operator()(const char* n, const SetAttr& a) {
    Sep(n);
    out += fmt::format("SetAttr{{Permissions: {:#o}, UID: {}, GID: {}, Size: {}}}", a.Permissions,
                       a.UID, a.GID, a.Size);
  }
  void operator()(const char* n, const FSStat& s) {
    Sep(n);
    out += fmt::format("FSStat{{Type: {}, BlockSize: {}, Blocks: {}}}", s.Type, s.BlockSize, s.Blocks);
  }
  void operator()(const char* n, const std::vector<std::string>& v) {
    Sep(n);
    out += fmt::format("[{}]", fmt::join(v, " "));
  }
  void operator()(const char* n, const std::vector<QID>& v) {
    Sep(n);
    // Only the number of QIDs is printed, which keeps the line short for long walks.
    out += fmt::format("{} QIDs", v.size());
  }
};

// The downcast is valid only because each message derives from Body with itself as Self. This lets
// Visit be called without a virtual function.
template <class Self, uint8_t kType>
void Body<Self, kType>::Encode(Buffer& b) const {
  FieldEncoder e{b};
  // Visit is shared by encoding and decoding; encoding only reads.
  const_cast<Self&>(static_cast<const Self&>(*this)).Visit(e);
}

template <class Self, uint8_t kType>
void Body<Self, kType>::Decode(Buffer& b) {
  FieldDecoder d{b};
  static_cast<Self&>(*this).Visit(d);
}

// Doubled braces in the format are literal ones, so a message without fields prints as its name
// and an empty pair, such as Rflush{}.
template <class Self, uint8_t kType>
std::string Body<Self, kType>::String() const {
  FieldPrinter p;
  const_cast<Self&>(static_cast<const Self&>(*this)).Visit(p);
  return fmt::format("{}{{{}}}", Self::kName, p.out);
}

// The header only forward-declares the visitors, so Body's members can be generated only here,
// where they are complete. A new message built on Body needs a line in this list, or linking
// fails. Twrite, Rread and Rreaddir are absent because they derive from Message directly and
// define these members themselves.
#define CORVIN_P9_INSTANTIATE(Cls) template class Body<Cls, Cls::kMsgType>;
CORVIN_P9_INSTANTIATE(Rlerror)
CORVIN_P9_INSTANTIATE(Tstatfs)
CORVIN_P9_INSTANTIATE(Rstatfs)
CORVIN_P9_INSTANTIATE(Tlopen)
CORVIN_P9_INSTANTIATE(Rlopen)
CORVIN_P9_INSTANTIATE(Tlcreate)
CORVIN_P9_INSTANTIATE(Rlcreate)
CORVIN_P9_INSTANTIATE(Tsymlink)
CORVIN_P9_INSTANTIATE(Rsymlink)
CORVIN_P9_INSTANTIATE(Tmknod)
CORVIN_P9_INSTANTIATE(Rmknod)
CORVIN_P9_INSTANTIATE(Trename)
CORVIN_P9_INSTANTIATE(Rrename)
CORVIN_P9_INSTANTIATE(Treadlink)
CORVIN_P9_INSTANTIATE(Rreadlink)
CORVIN_P9_INSTANTIATE(Tgetattr)
CORVIN_P9_INSTANTIATE(Rgetattr)
CORVIN_P9_INSTANTIATE(Tsetattr)
CORVIN_P9_INSTANTIATE(Rsetattr)
CORVIN_P9_INSTANTIATE(Txattrwalk)
CORVIN_P9_INSTANTIATE(Rxattrwalk)
CORVIN_P9_INSTANTIATE(Txattrcreate)
CORVIN_P9_INSTANTIATE(Rxattrcreate)
CORVIN_P9_INSTANTIATE(Treaddir)
CORVIN_P9_INSTANTIATE(Tfsync)
CORVIN_P9_INSTANTIATE(Rfsync)
CORVIN_P9_INSTANTIATE(Tlock)
CORVIN_P9_INSTANTIATE(Rlock)
CORVIN_P9_INSTANTIATE(Tlink)
CORVIN_P9_INSTANTIATE(Rlink)
CORVIN_P9_INSTANTIATE(Tmkdir)
CORVIN_P9_INSTANTIATE(Rmkdir)
CORVIN_P9_INSTANTIATE(Trenameat)
CORVIN_P9_INSTANTIATE(Rrenameat)
CORVIN_P9_INSTANTIATE(Tunlinkat)
CORVIN_P9_INSTANTIATE(Runlinkat)
CORVIN_P9_INSTANTIATE(Tversion)
CORVIN_P9_INSTANTIATE(Rversion)
CORVIN_P9_INSTANTIATE(Tauth)
CORVIN_P9_INSTANTIATE(Rauth)
CORVIN_P9_INSTANTIATE(Tattach)
CORVIN_P9_INSTANTIATE(Rattach)
CORVIN_P9_INSTANTIATE(Tflush)
CORVIN_P9_INSTANTIATE(Rflush)
CORVIN_P9_INSTANTIATE(Twalk)
CORVIN_P9_INSTANTIATE(Rwalk)
CORVIN_P9_INSTANTIATE(Tread)
CORVIN_P9_INSTANTIATE(Rwrite)
CORVIN_P9_INSTANTIATE(Tclunk)
CORVIN_P9_INSTANTIATE(Rclunk)
CORVIN_P9_INSTANTIATE(Tremove)
CORVIN_P9_INSTANTIATE(Rremove)
CORVIN_P9_INSTANTIATE(Twalkgetattr)
CORVIN_P9_INSTANTIATE(Rwalkgetattr)
CORVIN_P9_INSTANTIATE(Tucreate)
CORVIN_P9_INSTANTIATE(Rucreate)
CORVIN_P9_INSTANTIATE(Tumkdir)
CORVIN_P9_INSTANTIATE(Rumkdir)
CORVIN_P9_INSTANTIATE(Tumknod)
CORVIN_P9_INSTANTIATE(Rumknod)
CORVIN_P9_INSTANTIATE(Tusymlink)
CORVIN_P9_INSTANTIATE(Rusymlink)
#undef CORVIN_P9_INSTANTIATE

void Twrite::Encode(Buffer& b) const {
  // These three fields take 4 + 8 + 4 = 16 bytes, which must stay equal to FixedSize().
  b.WriteFID(FID);
  b.Write64(Offset);
  b.Write32(static_cast<uint32_t>(data_.size()));
}

void Twrite::Decode(Buffer& b) {
  FID = b.ReadFID();
  Offset = b.Read64();
  // Count is stored as sent and is not compared with the attached payload, unlike in
  // Rread::Decode. String() prints the payload's length, not this field.
  Count = b.Read32();
}

std::string Twrite::String() const {
  return fmt::format("Twrite{{FID: {}, Offset: {}, Count: {}}}", FID, Offset, data_.size());
}

void Rread::Encode(Buffer& b) const { b.Write32(static_cast<uint32_t>(data_.size())); }

void Rread::Decode(Buffer& b) {
  uint32_t count = b.Read32();
  // Raising the overrun flag is how a mismatch reaches DecodeExact: a count of 100 with 96 bytes
  // attached makes it return false.
  if (count != data_.size()) b.markOverrun();
}

std::string Rread::String() const { return fmt::format("Rread{{Count: {}}}", data_.size()); }

// Although const, this replaces packed_, so it must run before Payload() is read, and spans from
// an earlier Payload() call do not survive it. Count acts as the limit and is left unchanged: with
// Count 100 and three 40-byte entries, two are packed and 80 is written. If even the first entry
// is too large, the payload is empty and 0 is written.
void Rreaddir::Encode(Buffer& b) const {
  Buffer packed;
  for (const Dirent& d : Entries) {
    // Nothing is read from packed, so remaining() equals the bytes written so far and can serve as
    // the size to roll back to.
    size_t before = packed.remaining();
    WriteDirent(packed, d);
    if (packed.remaining() > Count) {
      packed.storage().resize(before);
      // Stopping, rather than trying a smaller later entry, keeps the packed entries an unbroken
      // prefix of Entries.
      break;
    }
  }
  packed_ = std::move(packed.storage());
  b.Write32(static_cast<uint32_t>(packed_.size()));
}

void Rreaddir::Decode(Buffer& b) {
  Count = b.Read32();
  Entries.clear();
  // Entries are read through a separate buffer, so running off the end of the payload, which is
  // how this loop normally finishes, does not flag b.
  Buffer payload{std::span<const uint8_t>(packed_)};
  for (;;) {
    // Taken before ReadDirent consumes anything, so a failed entry can be examined from its first
    // byte.
    std::span<const uint8_t> rest = payload.bytes();
    Dirent d = ReadDirent(payload);
    if (payload.isOverrun()) {
      // A partial tail is dropped, but a whole entry whose name is not
      // UTF-8 rejects the reply rather than silently cutting the listing
      // short at that entry.
      constexpr size_t kNameAt = kQIDSize + 8 + 1;
      // The name's 2-byte length sits after the QID, an 8-byte field and a 1-byte field. With a
      // 13-byte QID that is offset 22, so an entry with a 5-byte name is whole at 29 bytes. The
      // first test guarantees the length itself is present before GetU16 reads it.
      if (rest.size() >= kNameAt + 2 && rest.size() >= kNameAt + 2 + GetU16(rest, kNameAt)) {
        b.markOverrun();
      }
      break;
    }
    Entries.push_back(std::move(d));
  }
}

std::string Rreaddir::String() const {
  return fmt::format("Rreaddir{{Count: {}, Entries: {}}}", Count, Entries.size());
}

// On false, m may already hold some decoded fields and should be discarded.
bool DecodeExact(Message& m, Buffer& body) {
  m.Decode(body);
  return !body.isOverrun() && body.remaining() == 0;
}

size_t CalculateSize(const Message& m) {
  // Asking a payloader directly also avoids Rreaddir::Encode, which would repack its payload as a
  // side effect.
  if (const Payloader* p = m.AsPayloader()) return p->FixedSize();
  Buffer b;
  // Strings and lists held by m count towards the result, so only a default-constructed message
  // gives the minimum size.
  m.Encode(b);
  return b.remaining();
}

}  // namespace corvin::p9
