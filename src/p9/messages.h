// Every 9P2000.L message body the client knows, with its encoding. A body
// is encoded in wire order after the 7-byte header (which belongs to the
// client) and decoded with the same visit of its fields, so the two cannot
// drift apart. Decoding never fails half-way: a short field or a string that
// is not UTF-8 sets the buffer's overflow flag, and the client rejects the
// whole message when the flag is set or a byte is left over.
//
// Three messages carry bulk data outside the encoded body (Payloader):
// Twrite (fixed part 16 bytes), Rread (4) and Rreaddir (4). A received
// payload is attached before the fixed part is decoded.
//
// Thread rules: a message object belongs to one request at a time.
#ifndef CORVIN_P9_MESSAGES_H_
#define CORVIN_P9_MESSAGES_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.h"
#include "p9/buffer.h"
#include "p9/types.h"

namespace corvin::p9 {

class Payloader;

class Message {
 public:
  virtual ~Message() = default;
  virtual uint8_t Type() const = 0;
  // "Tversion", "Rlerror": for debug texts and the registry's complaints.
  virtual std::string_view Name() const = 0;
  virtual void Encode(Buffer& b) const = 0;
  virtual void Decode(Buffer& b) = 0;
  // One line such as "Tversion{MSize: 8192, Version: 9P2000.L}".
  virtual std::string String() const = 0;
  virtual Payloader* AsPayloader() { return nullptr; }
  const Payloader* AsPayloader() const { return const_cast<Message*>(this)->AsPayloader(); }
};

class Payloader {
 public:
  virtual ~Payloader() = default;
  // Bytes of the encoded part.
  virtual uint32_t FixedSize() const = 0;
  // What follows the encoded part on the wire.
  virtual std::span<const uint8_t> Payload() const = 0;
  // Where a received payload lands: the current payload, which may be a
  // caller's buffer lent with LendPayload.
  virtual std::span<uint8_t> PayloadDestination() = 0;
  // Installs an owned payload.
  virtual void SetPayload(Bytes payload) = 0;
  virtual void PayloadCleanup() {}
};

// Field visitors; every message describes its wire order once.
struct FieldEncoder;
struct FieldDecoder;
struct FieldPrinter;

template <class Self, uint8_t kType>
class Body : public Message {
 public:
  static constexpr uint8_t kMsgType = kType;
  uint8_t Type() const override { return kType; }
  std::string_view Name() const override { return Self::kName; }
  void Encode(Buffer& b) const override;
  void Decode(Buffer& b) override;
  std::string String() const override;
};

#define CORVIN_P9_MESSAGE(Cls, num)              \
  struct Cls : Body<Cls, num> {                  \
    static constexpr std::string_view kName = #Cls;
#define CORVIN_P9_EMPTY(Cls, num) \
  CORVIN_P9_MESSAGE(Cls, num)     \
  template <class V>              \
  void Visit(V&) {}               \
  };

CORVIN_P9_MESSAGE(Rlerror, 7)
  uint32_t Error = 0;
  template <class V> void Visit(V& v) { v("Error", Error); }
};

CORVIN_P9_MESSAGE(Tstatfs, 8)
  Fid FID = 0;
  template <class V> void Visit(V& v) { v.fid("FID", FID); }
};
CORVIN_P9_MESSAGE(Rstatfs, 9)
  p9::FSStat FSStat;
  template <class V> void Visit(V& v) { v("FSStat", FSStat); }
};

CORVIN_P9_MESSAGE(Tlopen, 12)
  Fid FID = 0;
  OpenFlags Flags = 0;
  template <class V> void Visit(V& v) { v.fid("FID", FID); v("Flags", Flags); }
};
CORVIN_P9_MESSAGE(Rlopen, 13)
  p9::QID QID;
  uint32_t IoUnit = 0;
  template <class V> void Visit(V& v) { v("QID", QID); v("IoUnit", IoUnit); }
};

CORVIN_P9_MESSAGE(Tlcreate, 14)
  Fid FID = 0;
  std::string Name;
  p9::OpenFlags OpenFlags = 0;
  FileMode Permissions = 0;
  p9::GID GID = 0;
  template <class V> void Visit(V& v) {
    v.fid("FID", FID); v("Name", Name); v("OpenFlags", OpenFlags);
    v.perm("Permissions", Permissions); v("GID", GID);
  }
};
CORVIN_P9_MESSAGE(Rlcreate, 15)
  p9::QID QID;
  uint32_t IoUnit = 0;
  template <class V> void Visit(V& v) { v("QID", QID); v("IoUnit", IoUnit); }
};

CORVIN_P9_MESSAGE(Tsymlink, 16)
  Fid Directory = 0;
  std::string Name, Target;
  p9::GID GID = 0;
  template <class V> void Visit(V& v) {
    v.fid("Directory", Directory); v("Name", Name); v("Target", Target); v("GID", GID);
  }
};
CORVIN_P9_MESSAGE(Rsymlink, 17)
  p9::QID QID;
  template <class V> void Visit(V& v) { v("QID", QID); }
};

CORVIN_P9_MESSAGE(Tmknod, 18)
  Fid Directory = 0;
  std::string Name;
  FileMode Mode = 0;
  uint32_t Major = 0, Minor = 0;
  p9::GID GID = 0;
  template <class V> void Visit(V& v) {
    v.fid("Directory", Directory); v("Name", Name); v("Mode", Mode);
    v("Major", Major); v("Minor", Minor); v("GID", GID);
  }
};
CORVIN_P9_MESSAGE(Rmknod, 19)
  p9::QID QID;
  template <class V> void Visit(V& v) { v("QID", QID); }
};

CORVIN_P9_MESSAGE(Trename, 20)
  Fid FID = 0, Directory = 0;
  std::string Name;
  template <class V> void Visit(V& v) {
    v.fid("FID", FID); v.fid("Directory", Directory); v("Name", Name);
  }
};
CORVIN_P9_EMPTY(Rrename, 21)

CORVIN_P9_MESSAGE(Treadlink, 22)
  Fid FID = 0;
  template <class V> void Visit(V& v) { v.fid("FID", FID); }
};
CORVIN_P9_MESSAGE(Rreadlink, 23)
  std::string Target;
  template <class V> void Visit(V& v) { v("Target", Target); }
};

CORVIN_P9_MESSAGE(Tgetattr, 24)
  Fid FID = 0;
  p9::AttrMask AttrMask;
  template <class V> void Visit(V& v) { v.fid("FID", FID); v("AttrMask", AttrMask); }
};
CORVIN_P9_MESSAGE(Rgetattr, 25)
  AttrMask Valid;
  p9::QID QID;
  p9::Attr Attr;
  template <class V> void Visit(V& v) { v("Valid", Valid); v("QID", QID); v("Attr", Attr); }
};

CORVIN_P9_MESSAGE(Tsetattr, 26)
  Fid FID = 0;
  SetAttrMask Valid;
  p9::SetAttr SetAttr;
  template <class V> void Visit(V& v) { v.fid("FID", FID); v("Valid", Valid); v("SetAttr", SetAttr); }
};
CORVIN_P9_EMPTY(Rsetattr, 27)

CORVIN_P9_MESSAGE(Txattrwalk, 30)
  Fid FID = 0, NewFID = 0;
  std::string Name;
  template <class V> void Visit(V& v) { v.fid("FID", FID); v.fid("NewFID", NewFID); v("Name", Name); }
};
CORVIN_P9_MESSAGE(Rxattrwalk, 31)
  uint64_t Size = 0;
  template <class V> void Visit(V& v) { v("Size", Size); }
};

CORVIN_P9_MESSAGE(Txattrcreate, 32)
  Fid FID = 0;
  std::string Name;
  uint64_t AttrSize = 0;
  XattrFlags Flags = 0;
  template <class V> void Visit(V& v) {
    v.fid("FID", FID); v("Name", Name); v("AttrSize", AttrSize); v("Flags", Flags);
  }
};
CORVIN_P9_EMPTY(Rxattrcreate, 33)

CORVIN_P9_MESSAGE(Treaddir, 40)
  Fid Directory = 0;
  uint64_t Offset = 0;
  uint32_t Count = 0;
  template <class V> void Visit(V& v) {
    v.fid("Directory", Directory); v("Offset", Offset); v("Count", Count);
  }
};

CORVIN_P9_MESSAGE(Tfsync, 50)
  Fid FID = 0;
  template <class V> void Visit(V& v) { v.fid("FID", FID); }
};
CORVIN_P9_EMPTY(Rfsync, 51)

CORVIN_P9_MESSAGE(Tlock, 52)
  Fid FID = 0;
  LockType Type = LockType::kRead;
  LockFlags Flags = 0;
  uint64_t Start = 0, Length = 0;
  uint32_t PID = 0;
  std::string Client;
  template <class V> void Visit(V& v) {
    v.fid("FID", FID); v("Type", Type); v("Flags", Flags); v("Start", Start);
    v("Length", Length); v("PID", PID); v("Client", Client);
  }
};
CORVIN_P9_MESSAGE(Rlock, 53)
  LockStatus Status = LockStatus::kOk;
  template <class V> void Visit(V& v) { v("Status", Status); }
};

CORVIN_P9_MESSAGE(Tlink, 70)
  Fid Directory = 0, Target = 0;
  std::string Name;
  template <class V> void Visit(V& v) {
    v.fid("Directory", Directory); v.fid("Target", Target); v("Name", Name);
  }
};
CORVIN_P9_EMPTY(Rlink, 71)

CORVIN_P9_MESSAGE(Tmkdir, 72)
  Fid Directory = 0;
  std::string Name;
  FileMode Permissions = 0;
  p9::GID GID = 0;
  template <class V> void Visit(V& v) {
    v.fid("Directory", Directory); v("Name", Name); v.perm("Permissions", Permissions);
    v("GID", GID);
  }
};
CORVIN_P9_MESSAGE(Rmkdir, 73)
  p9::QID QID;
  template <class V> void Visit(V& v) { v("QID", QID); }
};

CORVIN_P9_MESSAGE(Trenameat, 74)
  Fid OldDirectory = 0;
  std::string OldName;
  Fid NewDirectory = 0;
  std::string NewName;
  template <class V> void Visit(V& v) {
    v.fid("OldDirectory", OldDirectory); v("OldName", OldName);
    v.fid("NewDirectory", NewDirectory); v("NewName", NewName);
  }
};
CORVIN_P9_EMPTY(Rrenameat, 75)

CORVIN_P9_MESSAGE(Tunlinkat, 76)
  Fid Directory = 0;
  std::string Name;
  uint32_t Flags = 0;
  template <class V> void Visit(V& v) { v.fid("Directory", Directory); v("Name", Name); v("Flags", Flags); }
};
CORVIN_P9_EMPTY(Runlinkat, 77)

CORVIN_P9_MESSAGE(Tversion, 100)
  uint32_t MSize = 0;
  std::string Version;
  template <class V> void Visit(V& v) { v("MSize", MSize); v("Version", Version); }
};
CORVIN_P9_MESSAGE(Rversion, 101)
  uint32_t MSize = 0;
  std::string Version;
  template <class V> void Visit(V& v) { v("MSize", MSize); v("Version", Version); }
};

CORVIN_P9_MESSAGE(Tauth, 102)
  Fid AuthenticationFID = 0;
  std::string UserName, AttachName;
  p9::UID UID = 0;
  template <class V> void Visit(V& v) {
    v.fid("AuthenticationFID", AuthenticationFID); v("UserName", UserName);
    v("AttachName", AttachName); v("UID", UID);
  }
};
CORVIN_P9_MESSAGE(Rauth, 103)
  p9::QID QID;
  template <class V> void Visit(V& v) { v("QID", QID); }
};

CORVIN_P9_MESSAGE(Tattach, 104)
  Fid FID = 0;
  Tauth Auth;
  template <class V> void Visit(V& v) { v.fid("FID", FID); Auth.Visit(v); }
};
CORVIN_P9_MESSAGE(Rattach, 105)
  p9::QID QID;
  template <class V> void Visit(V& v) { v("QID", QID); }
};

CORVIN_P9_MESSAGE(Tflush, 108)
  Tag OldTag = 0;
  template <class V> void Visit(V& v) { v("OldTag", OldTag); }
};
CORVIN_P9_EMPTY(Rflush, 109)

CORVIN_P9_MESSAGE(Twalk, 110)
  Fid FID = 0, NewFID = 0;
  std::vector<std::string> Names;
  template <class V> void Visit(V& v) { v.fid("FID", FID); v.fid("NewFID", NewFID); v("Names", Names); }
};
CORVIN_P9_MESSAGE(Rwalk, 111)
  std::vector<p9::QID> QIDs;
  template <class V> void Visit(V& v) { v("QIDs", QIDs); }
};

CORVIN_P9_MESSAGE(Tread, 116)
  Fid FID = 0;
  uint64_t Offset = 0;
  uint32_t Count = 0;
  template <class V> void Visit(V& v) { v.fid("FID", FID); v("Offset", Offset); v("Count", Count); }
};
CORVIN_P9_MESSAGE(Rwrite, 119)
  uint32_t Count = 0;
  template <class V> void Visit(V& v) { v("Count", Count); }
};

CORVIN_P9_MESSAGE(Tclunk, 120)
  Fid FID = 0;
  template <class V> void Visit(V& v) { v.fid("FID", FID); }
};
CORVIN_P9_EMPTY(Rclunk, 121)
CORVIN_P9_MESSAGE(Tremove, 122)
  Fid FID = 0;
  template <class V> void Visit(V& v) { v.fid("FID", FID); }
};
CORVIN_P9_EMPTY(Rremove, 123)

CORVIN_P9_MESSAGE(Twalkgetattr, 126)
  Fid FID = 0, NewFID = 0;
  std::vector<std::string> Names;
  template <class V> void Visit(V& v) { v.fid("FID", FID); v.fid("NewFID", NewFID); v("Names", Names); }
};
CORVIN_P9_MESSAGE(Rwalkgetattr, 127)
  AttrMask Valid;
  p9::Attr Attr;
  std::vector<p9::QID> QIDs;
  template <class V> void Visit(V& v) { v("Valid", Valid); v("Attr", Attr); v("QIDs", QIDs); }
};

CORVIN_P9_MESSAGE(Tucreate, 128)
  Fid FID = 0;
  std::string Name;
  p9::OpenFlags OpenFlags = 0;
  FileMode Permissions = 0;
  p9::GID GID = 0;
  p9::UID UID = 0;
  template <class V> void Visit(V& v) {
    v.fid("FID", FID); v("Name", Name); v("OpenFlags", OpenFlags);
    v.perm("Permissions", Permissions); v("GID", GID); v("UID", UID);
  }
};
CORVIN_P9_MESSAGE(Rucreate, 129)
  p9::QID QID;
  uint32_t IoUnit = 0;
  template <class V> void Visit(V& v) { v("QID", QID); v("IoUnit", IoUnit); }
};

CORVIN_P9_MESSAGE(Tumkdir, 130)
  Fid Directory = 0;
  std::string Name;
  FileMode Permissions = 0;
  p9::GID GID = 0;
  p9::UID UID = 0;
  template <class V> void Visit(V& v) {
    v.fid("Directory", Directory); v("Name", Name); v.perm("Permissions", Permissions);
    v("GID", GID); v("UID", UID);
  }
};
CORVIN_P9_MESSAGE(Rumkdir, 131)
  p9::QID QID;
  template <class V> void Visit(V& v) { v("QID", QID); }
};

CORVIN_P9_MESSAGE(Tumknod, 132)
  Fid Directory = 0;
  std::string Name;
  FileMode Mode = 0;
  uint32_t Major = 0, Minor = 0;
  p9::GID GID = 0;
  p9::UID UID = 0;
  template <class V> void Visit(V& v) {
    v.fid("Directory", Directory); v("Name", Name); v("Mode", Mode);
    v("Major", Major); v("Minor", Minor); v("GID", GID); v("UID", UID);
  }
};
CORVIN_P9_MESSAGE(Rumknod, 133)
  p9::QID QID;
  template <class V> void Visit(V& v) { v("QID", QID); }
};

CORVIN_P9_MESSAGE(Tusymlink, 134)
  Fid Directory = 0;
  std::string Name, Target;
  p9::GID GID = 0;
  p9::UID UID = 0;
  template <class V> void Visit(V& v) {
    v.fid("Directory", Directory); v("Name", Name); v("Target", Target); v("GID", GID);
    v("UID", UID);
  }
};
CORVIN_P9_MESSAGE(Rusymlink, 135)
  p9::QID QID;
  template <class V> void Visit(V& v) { v("QID", QID); }
};

#undef CORVIN_P9_EMPTY
#undef CORVIN_P9_MESSAGE

// Twrite: FID[4] Offset[8] Count[4], then Count bytes of data. Count is
// always the payload's length. The data is lent, not copied.
class Twrite : public Message, public Payloader {
 public:
  static constexpr uint8_t kMsgType = 118;
  static constexpr std::string_view kName = "Twrite";
  Fid FID = 0;
  uint64_t Offset = 0;
  // Only meaningful after Decode; Encode writes the payload's length.
  uint32_t Count = 0;

  void LendData(std::span<const uint8_t> data) { owned_.clear(); data_ = data; }

  uint8_t Type() const override { return kMsgType; }
  std::string_view Name() const override { return kName; }
  void Encode(Buffer& b) const override;
  void Decode(Buffer& b) override;
  std::string String() const override;
  Payloader* AsPayloader() override { return this; }
  uint32_t FixedSize() const override { return 16; }
  std::span<const uint8_t> Payload() const override { return data_; }
  std::span<uint8_t> PayloadDestination() override { return owned_; }
  void SetPayload(Bytes p) override { owned_ = std::move(p); data_ = owned_; }

 private:
  Bytes owned_;
  std::span<const uint8_t> data_;
};

// Rread: Count[4], then the data. Decoding insists that Count equals the
// payload's length.
class Rread : public Message, public Payloader {
 public:
  static constexpr uint8_t kMsgType = 117;
  static constexpr std::string_view kName = "Rread";

  // Lets the data land straight in a caller's buffer when the server sends
  // exactly that many bytes.
  void LendPayload(std::span<uint8_t> dest) { owned_.clear(); data_ = dest; }
  std::span<const uint8_t> Data() const { return data_; }
  // Whether the data sits in the lent buffer rather than a buffer of its own.
  bool InLentBuffer() const { return owned_.empty() && !data_.empty(); }

  uint8_t Type() const override { return kMsgType; }
  std::string_view Name() const override { return kName; }
  void Encode(Buffer& b) const override;
  void Decode(Buffer& b) override;
  std::string String() const override;
  Payloader* AsPayloader() override { return this; }
  uint32_t FixedSize() const override { return 4; }
  std::span<const uint8_t> Payload() const override { return data_; }
  std::span<uint8_t> PayloadDestination() override { return data_; }
  void SetPayload(Bytes p) override { owned_ = std::move(p); data_ = owned_; }

 private:
  Bytes owned_;
  std::span<uint8_t> data_;
};

// Rreaddir: Count[4], then Dirent encodings back to back as the payload.
// Decoding reads Count without comparing it with anything and keeps every
// whole entry; a partial tail is dropped. Encoding packs Entries until the
// next would pass Count and writes the size actually used.
class Rreaddir : public Message, public Payloader {
 public:
  static constexpr uint8_t kMsgType = 41;
  static constexpr std::string_view kName = "Rreaddir";
  uint32_t Count = 0;
  Dirents Entries;

  uint8_t Type() const override { return kMsgType; }
  std::string_view Name() const override { return kName; }
  void Encode(Buffer& b) const override;
  void Decode(Buffer& b) override;
  std::string String() const override;
  Payloader* AsPayloader() override { return this; }
  uint32_t FixedSize() const override { return 4; }
  // The packing of the last Encode.
  std::span<const uint8_t> Payload() const override { return packed_; }
  std::span<uint8_t> PayloadDestination() override { return packed_; }
  void SetPayload(Bytes p) override { packed_ = std::move(p); }

 private:
  mutable Bytes packed_;
};

// Decodes the whole body: true when nothing ran short, no string was bad
// and not a byte is left over.
bool DecodeExact(Message& m, Buffer& body);

// The fixed body size of a message: FixedSize() for a payloader, else the
// length of an empty instance's encoding.
size_t CalculateSize(const Message& m);

}  // namespace corvin::p9

#endif  // CORVIN_P9_MESSAGES_H_
