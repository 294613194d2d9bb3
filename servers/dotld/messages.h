// 9P2000.L on the wire: message types, the layout of every request body as
// one table, the decoder driven by that table together with the validation
// codes it reports, and a builder for replies.
//
// Every integer is little-endian; every frame is size[4] type[1] tag[2] and
// the body, size counting the whole frame. A string is len[2] and that many
// bytes, which must be UTF-8 without NUL.
//
// Thread rules: the tables are built once and only read; DecodeRequest and
// ReplyBuilder keep no state between calls.
#ifndef DOTLD_MESSAGES_H_
#define DOTLD_MESSAGES_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/hex.h"

namespace corvin::dotld {

enum MsgType : uint8_t {
  kRlerror = 7,
  kTstatfs = 8, kRstatfs = 9,
  kTlopen = 12, kRlopen = 13,
  kTlcreate = 14, kRlcreate = 15,
  kTsymlink = 16, kRsymlink = 17,
  kTmknod = 18, kRmknod = 19,
  kTrename = 20, kRrename = 21,
  kTreadlink = 22, kRreadlink = 23,
  kTgetattr = 24, kRgetattr = 25,
  kTsetattr = 26, kRsetattr = 27,
  kTxattrwalk = 30, kRxattrwalk = 31,
  kTxattrcreate = 32, kRxattrcreate = 33,
  kTreaddir = 40, kRreaddir = 41,
  kTfsync = 50, kRfsync = 51,
  kTlock = 52, kRlock = 53,
  kTgetlock = 54, kRgetlock = 55,
  kTlink = 70, kRlink = 71,
  kTmkdir = 72, kRmkdir = 73,
  kTrenameat = 74, kRrenameat = 75,
  kTunlinkat = 76, kRunlinkat = 77,
  kTversion = 100, kRversion = 101,
  kTauth = 102, kRauth = 103,
  kTattach = 104, kRattach = 105,
  kTflush = 108, kRflush = 109,
  kTwalk = 110, kRwalk = 111,
  kTread = 116, kRread = 117,
  kTwrite = 118, kRwrite = 119,
  kTclunk = 120, kRclunk = 121,
  kTremove = 122, kRremove = 123,
};

inline constexpr uint16_t kNoTag = 0xFFFF;
inline constexpr uint32_t kNoFid = 0xFFFFFFFF;
inline constexpr uint32_t kNoUid = 0xFFFFFFFF;
inline constexpr uint32_t kNoGid = 0xFFFFFFFF;
inline constexpr size_t kHeaderSize = 7;     // size[4] type[1] tag[2]
inline constexpr uint32_t kIoHeaderSize = 24;  // what Rlopen's iounit leaves for headers
inline constexpr size_t kMaxWalkNames = 16;
// Bigger than any frame this server can be configured to exchange, so a
// Tread or Treaddir count above it can only be a lie meant to make the
// server allocate.
inline constexpr uint32_t kMaxIoCount = 64u << 20;
inline constexpr uint64_t kMaxXattrSize = 65536;  // Linux XATTR_SIZE_MAX

struct Qid {
  uint8_t type = 0;
  uint32_t version = 0;
  uint64_t path = 0;
};

inline constexpr uint8_t kQTDIR = 0x80, kQTSYMLINK = 0x02, kQTFILE = 0;

// The validation codes of the decoder. Each rejected frame is reported with
// exactly one of them; the introspection boot dump declares them all.
enum class DecodeCode {
  kFrameSizeUnderflow,
  kFrameSizeOverCap,
  kFrameSizeLies,
  kTrailingBytes,
  kInvalidUtf8,
  kOversizeCountAlloc,
  kNwnameOver16,
  kLengthPrefixLies,
  kEmbeddedNul,
  kDotName,
  kDotdotName,
  kSlashInName,
  kNotagMisuse,
  kNofidMisuse,
};

// "frame-size-underflow", ...: the names introspection records carry.
std::string_view DecodeCodeName(DecodeCode code);
const std::vector<DecodeCode>& AllDecodeCodes();

struct DecodeReject {
  DecodeCode code;
  std::string detail;
};

// Every field any request can carry; the layout table says which a type
// fills and in which order.
struct Request {
  uint8_t type = 0;
  uint16_t tag = 0;
  uint32_t fid = 0, newfid = 0, afid = 0, dfid = 0, newdfid = 0;
  uint32_t msize = 0;
  uint32_t flags = 0, mode = 0, gid = 0, n_uname = 0, major = 0, minor = 0;
  uint32_t valid = 0, datasync = 0, proc_id = 0;
  uint64_t mask = 0, offset = 0, size = 0, start = 0, length = 0;
  uint32_t count = 0;
  uint16_t oldtag = 0;
  uint8_t lock_type = 0;
  // Tsetattr's record.
  uint32_t sa_mode = 0, sa_uid = 0, sa_gid = 0;
  uint64_t sa_size = 0, atime_sec = 0, atime_nsec = 0, mtime_sec = 0, mtime_nsec = 0;
  std::string version, uname, aname, name, newname, target, client_id;
  std::vector<std::string> wnames;
  // Twrite: count[4] and the bytes, pointing into the frame, which outlives
  // the request's handling.
  std::span<const uint8_t> data;
};

// How the decoder treats a field beyond its width.
enum class Role {
  kPlain,
  kEntryName,  // names a directory entry: no ".", "..", "/"
  kNewFid,     // a fid the request binds: never NOFID
  kIoCount,    // a reply size the client asks for: bounded by kMaxIoCount
  kXattrSize,  // announced attribute size: bounded by kMaxXattrSize
  kOptional,   // may be missing at the very end (Tfsync's datasync)
};

using FieldTarget =
    std::variant<uint8_t Request::*, uint16_t Request::*, uint32_t Request::*, uint64_t Request::*,
                 std::string Request::*, std::vector<std::string> Request::*,
                 std::span<const uint8_t> Request::*>;

struct Field {
  const char* name;
  FieldTarget target;
  Role role = Role::kPlain;
};

struct Layout {
  MsgType type;
  const char* name;
  std::vector<Field> fields;
};

// The layout of a request type, or null for a byte that names none.
const Layout* FindLayout(uint8_t type);
// "Tlopen", "Rlerror", ...; "unknown" for other bytes.
std::string_view MsgName(uint8_t type);

// Decodes one whole frame (size field included, already checked against the
// frame's length) into a Request. The body must be consumed exactly; the
// tag must suit the type. Unknown types are not decoded here: the caller
// asks FindLayout first. keep_trailing exists only for the trailing-bytes-ok
// break.
std::expected<Request, DecodeReject> DecodeRequest(std::span<const uint8_t> frame,
                                                   bool keep_trailing = false);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text);

// One reply frame; Finish fills in the size.
class ReplyBuilder {
 public:
  ReplyBuilder(MsgType type, uint16_t tag);
  ReplyBuilder& U8(uint8_t v);
  ReplyBuilder& U16(uint16_t v);
  ReplyBuilder& U32(uint32_t v);
  ReplyBuilder& U64(uint64_t v);
  ReplyBuilder& Str(std::string_view s);
  ReplyBuilder& Raw(std::span<const uint8_t> bytes);
  ReplyBuilder& PutQid(const Qid& q);
  Bytes Finish();

 private:
  Bytes out_;
};

Bytes BuildRlerror(uint16_t tag, uint32_t errno_value);
Bytes BuildEmpty(MsgType type, uint16_t tag);

}  // namespace corvin::dotld

#endif  // DOTLD_MESSAGES_H_
