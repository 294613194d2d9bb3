// The value types that travel in 9P2000.L messages, as the client and the
// dotl operations see them. Field names follow the protocol's own naming.
//
// Thread rules: plain values, no shared state.
#ifndef CORVIN_P9_TYPES_H_
#define CORVIN_P9_TYPES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace corvin::p9 {

using Tag = uint16_t;
// Held as 64 bits so that a caller can hand over any number; only the low
// 32 bits travel.
using Fid = uint64_t;
using UID = uint32_t;
using GID = uint32_t;
// Linux mode word: type bits under 0xF000 (directory 0x4000), permissions 0o7777.
using FileMode = uint32_t;
// Linux open flags; the access mode is the low two bits.
using OpenFlags = uint32_t;
using LockFlags = uint32_t;
using XattrFlags = uint32_t;

inline constexpr Tag kNoTag = 0xFFFF;
inline constexpr Fid kNoFid = 0xFFFFFFFF;
// "Unspecified": the server picks the owner itself.
inline constexpr UID kNoUID = 0xFFFFFFFF;
inline constexpr GID kNoGID = 0xFFFFFFFF;

inline constexpr FileMode kModeTypeMask = 0xF000;
inline constexpr FileMode kModeDirectory = 0x4000;
inline constexpr FileMode kPermissionMask = 07777;
inline constexpr OpenFlags kOpenAccessMask = 3;
inline constexpr OpenFlags kReadOnly = 0, kWriteOnly = 1, kReadWrite = 2;

// QIDType bits; 0 is a regular file.
inline constexpr uint8_t kQIDDirectory = 0x80, kQIDAppend = 0x40, kQIDExclusive = 0x20,
                         kQIDMount = 0x10, kQIDAuth = 0x08, kQIDTemporary = 0x04,
                         kQIDSymlink = 0x02, kQIDLink = 0x01;

enum class LockType : uint8_t { kRead = 0, kWrite = 1, kUnlock = 2 };
enum class LockStatus : uint8_t { kOk = 0, kBlocked = 1, kError = 2, kGrace = 3 };

// 13 bytes on the wire: type[1] version[4] path[8].
struct QID {
  uint8_t Type = 0;
  uint32_t Version = 0;
  uint64_t Path = 0;

  bool operator==(const QID&) const = default;
};

// Which attributes are asked for or valid: bits 0..13 of an 8-byte word.
// Bits above 13 are never sent and are dropped when read.
struct AttrMask {
  bool Mode = false, NLink = false, UID = false, GID = false, RDev = false, ATime = false,
       MTime = false, CTime = false, INo = false, Size = false, Blocks = false, BTime = false,
       Gen = false, DataVersion = false;

  uint64_t Bits() const;
  static AttrMask FromBits(uint64_t bits);
  static AttrMask All() { return FromBits(0x3FFF); }
  bool operator==(const AttrMask&) const = default;
};

// 132 bytes on the wire, in this order.
struct Attr {
  FileMode Mode = 0;
  p9::UID UID = 0;
  p9::GID GID = 0;
  uint64_t NLink = 0, RDev = 0, Size = 0, BlockSize = 0, Blocks = 0;
  uint64_t ATimeSeconds = 0, ATimeNanoSeconds = 0, MTimeSeconds = 0, MTimeNanoSeconds = 0;
  uint64_t CTimeSeconds = 0, CTimeNanoSeconds = 0, BTimeSeconds = 0, BTimeNanoSeconds = 0;
  uint64_t Gen = 0, DataVersion = 0;

  bool operator==(const Attr&) const = default;
};

// Which attributes a set-attributes request changes: bits 0..8 of a 4-byte
// word. The two NotSystemTime bits mean "use the given time, not the
// server's clock".
struct SetAttrMask {
  bool Permissions = false, UID = false, GID = false, Size = false, ATime = false, MTime = false,
       CTime = false, ATimeNotSystemTime = false, MTimeNotSystemTime = false;

  uint32_t Bits() const;
  static SetAttrMask FromBits(uint32_t bits);
  bool operator==(const SetAttrMask&) const = default;
};

// 52 bytes on the wire.
struct SetAttr {
  FileMode Permissions = 0;
  p9::UID UID = 0;
  p9::GID GID = 0;
  uint64_t Size = 0, ATimeSeconds = 0, ATimeNanoSeconds = 0, MTimeSeconds = 0,
           MTimeNanoSeconds = 0;

  bool operator==(const SetAttr&) const = default;
};

// 60 bytes on the wire.
struct FSStat {
  uint32_t Type = 0, BlockSize = 0;
  uint64_t Blocks = 0, BlocksFree = 0, BlocksAvailable = 0, Files = 0, FilesFree = 0, FSID = 0;
  uint32_t NameLength = 0;

  bool operator==(const FSStat&) const = default;
};

// One directory entry. Offset is what to ask for to continue after it.
struct Dirent {
  p9::QID QID;
  uint64_t Offset = 0;
  uint8_t Type = 0;
  std::string Name;

  bool operator==(const Dirent&) const = default;
};

using Dirents = std::vector<Dirent>;

inline constexpr size_t kQIDSize = 13;
inline constexpr size_t kAttrSize = 132;
inline constexpr size_t kSetAttrSize = 52;
inline constexpr size_t kFSStatSize = 60;

}  // namespace corvin::p9

#endif  // CORVIN_P9_TYPES_H_
