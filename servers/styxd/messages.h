// 9P2000 on the wire: the message types, the qid and stat records, the
// layout of every request body as one table, the decoder driven by that
// table, and the builders of the replies.
//
// Every integer is little-endian; every frame is size[4] type[1] tag[2]
// followed by the body, size counting the whole frame. A string is len[2]
// and that many bytes of UTF-8, with no terminator.
#ifndef STYXD_MESSAGES_H_
#define STYXD_MESSAGES_H_

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvin::styxd {

using Bytes = std::vector<uint8_t>;

enum MsgType : uint8_t {
  kTversion = 100, kRversion = 101,
  kTauth = 102, kRauth = 103,
  kTattach = 104, kRattach = 105,
  kRerror = 107,  // there is no Terror
  kTflush = 108, kRflush = 109,
  kTwalk = 110, kRwalk = 111,
  kTopen = 112, kRopen = 113,
  kTcreate = 114, kRcreate = 115,
  kTread = 116, kRread = 117,
  kTwrite = 118, kRwrite = 119,
  kTclunk = 120, kRclunk = 121,
  kTremove = 122, kRremove = 123,
  kTstat = 124, kRstat = 125,
  kTwstat = 126, kRwstat = 127,
};

inline constexpr uint16_t kNoTag = 0xFFFF;
inline constexpr uint32_t kNoFid = 0xFFFFFFFF;
inline constexpr size_t kHeaderSize = 7;     // size[4] type[1] tag[2]
inline constexpr size_t kReadOverhead = 11;  // Rread: header + count[4]
inline constexpr size_t kIoHeaderSize = 24;  // the largest I/O header, Twrite's 23 rounded up

// Mode bits of a stat and the qid type bits they show up as.
inline constexpr uint32_t kDMDIR = 0x80000000;
inline constexpr uint32_t kDMAPPEND = 0x40000000;
inline constexpr uint32_t kDMEXCL = 0x20000000;
inline constexpr uint32_t kDMTMP = 0x04000000;
inline constexpr uint8_t kQTDIR = 0x80;
inline constexpr uint8_t kQTAPPEND = 0x40;
inline constexpr uint8_t kQTEXCL = 0x20;
inline constexpr uint8_t kQTTMP = 0x04;

// Topen / Tcreate mode byte.
inline constexpr uint8_t kOREAD = 0, kOWRITE = 1, kORDWR = 2, kOEXEC = 3;
inline constexpr uint8_t kOTRUNC = 0x10;
inline constexpr uint8_t kORCLOSE = 0x40;

struct Qid {
  uint8_t type = 0;
  uint32_t version = 0;
  uint64_t path = 0;
};

// The stat record without its leading size[2], which is computed on encoding.
struct Stat {
  uint16_t type = 0;
  uint32_t dev = 0;
  Qid qid;
  uint32_t mode = 0;
  uint32_t atime = 0;
  uint32_t mtime = 0;
  uint64_t length = 0;
  std::string name, uid, gid, muid;
};

// Every field any request can carry. The layout table says which of them a
// given type fills, and in which order they sit on the wire.
struct Request {
  uint8_t type = 0;
  uint16_t tag = 0;
  uint32_t fid = 0, newfid = 0, afid = 0;
  uint32_t msize = 0;
  uint16_t oldtag = 0;
  uint8_t mode = 0;
  uint32_t perm = 0;
  uint64_t offset = 0;
  uint32_t count = 0;
  std::string version, uname, aname, name;
  std::vector<std::string> wnames;
  // Twrite: count[4] then the bytes. Points into the decoded frame, which
  // must outlive the request (a request never outlives its handling).
  std::span<const uint8_t> data;
  Stat stat;   // Twstat: n[2] then one stat record of exactly n bytes
};

// One body field: its name for error details and the Request member it fills.
// The member's type decides the encoding: u8/u16/u32/u64 integers, a string,
// a name list (nwname[2] then strings), counted data, or a wrapped stat.
using FieldTarget =
    std::variant<uint8_t Request::*, uint16_t Request::*, uint32_t Request::*, uint64_t Request::*,
                 std::string Request::*, std::vector<std::string> Request::*,
                 std::span<const uint8_t> Request::*, Stat Request::*>;

struct Field {
  const char* name;
  FieldTarget target;
};

struct Layout {
  MsgType type;
  const char* name;
  std::vector<Field> fields;
};

// The layout of each request type, or null for a byte that names none.
const Layout* FindLayout(uint8_t type);
// "Tversion", "Rerror", ...; "unknown" for other bytes.
std::string_view MsgName(uint8_t type);

// Decodes one whole frame (size field included) into a Request. The body
// must be consumed exactly: a field running past the end, a string that is
// not UTF-8, or bytes left over after the last field are all refused with a
// sentence naming the field. The frame's size field is taken as already
// checked against the frame's length by the reader. clamp_strings exists only
// for the lax-strings break: it cuts a string that overruns the body short
// instead of refusing it.
std::expected<Request, std::string> DecodeRequest(std::span<const uint8_t> frame,
                                                  bool clamp_strings = false);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text);

// Builds one reply frame; Finish fills in the size.
class FrameBuilder {
 public:
  FrameBuilder(MsgType type, uint16_t tag);
  FrameBuilder& U8(uint8_t v);
  FrameBuilder& U16(uint16_t v);
  FrameBuilder& U32(uint32_t v);
  FrameBuilder& U64(uint64_t v);
  FrameBuilder& Str(std::string_view s);
  FrameBuilder& Raw(std::span<const uint8_t> bytes);
  FrameBuilder& PutQid(const Qid& q);
  // n[2] then the stat record, as Rstat carries it.
  FrameBuilder& WrappedStat(const Stat& st);
  Bytes Finish();

 private:
  Bytes out_;
};

// The stat record with its own size[2] in front, as directory reads return it.
Bytes EncodeStat(const Stat& st);

Bytes BuildRversion(uint16_t tag, uint32_t msize, std::string_view version);
Bytes BuildRerror(uint16_t tag, std::string_view ename);
Bytes BuildRqid(MsgType type, uint16_t tag, const Qid& qid);  // Rauth, Rattach
Bytes BuildRwalk(uint16_t tag, const std::vector<Qid>& qids);
Bytes BuildRopen(MsgType type, uint16_t tag, const Qid& qid, uint32_t iounit);  // Ropen, Rcreate
Bytes BuildRread(uint16_t tag, std::span<const uint8_t> data);
Bytes BuildRwrite(uint16_t tag, uint32_t count);
Bytes BuildRstat(uint16_t tag, const Stat& st);
Bytes BuildEmpty(MsgType type, uint16_t tag);  // Rflush, Rclunk, Rremove, Rwstat

}  // namespace corvin::styxd

#endif  // STYXD_MESSAGES_H_
