// Test support: 9P2000 requests built byte by byte, the Rerror reply and
// stat records, on the shared frame builder and raw client of
// ../shared/test_frames.h. Deliberately independent of the server's own
// encoder, so a mistake there cannot hide itself.
#ifndef STYXD_TEST_CLIENT_H_
#define STYXD_TEST_CLIENT_H_

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "test_frames.h"

namespace corvin::styxd::testing {

using servers::testing::Body;
using servers::testing::Bytes;
using servers::testing::Frame;

// A stat for Twstat with every field "don't touch"; tests set what they change.
struct WstatFields {
  // All ones at each field's own width is how 9P marks an integer in a wstat as not to be changed,
  // so a test that sets only mode leaves the times and length alone.
  uint32_t mode = 0xFFFFFFFF;
  uint32_t atime = 0xFFFFFFFF, mtime = 0xFFFFFFFF;
  uint64_t length = ~uint64_t{0};
  std::string name, uid, gid, muid;
};

// The fields go into a body of their own first, because the leading size[2] can only be written
// once their total length is known.
inline Bytes StatRecord(const WstatFields& f) {
  Body s;
  // Type, dev and the three qid parts are fixed at all ones, so no test can ask to change them
  // through WstatFields.
  s.U16(0xFFFF).U32(0xFFFFFFFF).U8(0xFF).U32(0xFFFFFFFF).U64(~uint64_t{0});
  s.U32(f.mode).U32(f.atime).U32(f.mtime).U64(f.length);
  s.Str(f.name).Str(f.uid).Str(f.gid).Str(f.muid);
  Body rec;
  // The size leaves out its own two bytes: with four empty strings the fields take 47 bytes, so
  // size says 47 and the record is 49 long.
  rec.U16(static_cast<uint16_t>(s.bytes().size())).Raw(s.bytes());
  return rec.bytes();
}

// The default tag is NOTAG, which the protocol reserves for version messages.
inline Bytes Tversion(uint32_t msize, const std::string& v, uint16_t tag = 0xFFFF) {
  return Frame(100, tag, Body().U32(msize).Str(v));
}
inline Bytes Tauth(uint16_t tag, uint32_t afid, const std::string& uname) {
  return Frame(102, tag, Body().U32(afid).Str(uname).Str(""));
}
// The default afid is NOFID, meaning an attach without prior authentication.
inline Bytes Tattach(uint16_t tag, uint32_t fid, const std::string& uname, uint32_t afid = 0xFFFFFFFF) {
  return Frame(104, tag, Body().U32(fid).U32(afid).Str(uname).Str(""));
}
inline Bytes Tflush(uint16_t tag, uint16_t oldtag) { return Frame(108, tag, Body().U16(oldtag)); }
inline Bytes Twalk(uint16_t tag, uint32_t fid, uint32_t newfid, const std::vector<std::string>& names) {
  Body b;
  // The count follows the vector with no cap at 16, so a test can send more names than
  // kMaxWalkNames.
  b.U32(fid).U32(newfid).U16(static_cast<uint16_t>(names.size()));
  for (const auto& n : names) b.Str(n);
  return Frame(110, tag, b);
}
inline Bytes Topen(uint16_t tag, uint32_t fid, uint8_t mode) { return Frame(112, tag, Body().U32(fid).U8(mode)); }
inline Bytes Tcreate(uint16_t tag, uint32_t fid, const std::string& name, uint32_t perm, uint8_t mode) {
  return Frame(114, tag, Body().U32(fid).Str(name).U32(perm).U8(mode));
}
inline Bytes Tread(uint16_t tag, uint32_t fid, uint64_t offset, uint32_t count) {
  return Frame(116, tag, Body().U32(fid).U64(offset).U32(count));
}
inline Bytes Twrite(uint16_t tag, uint32_t fid, uint64_t offset, const std::string& data) {
  return Frame(118, tag, Body().U32(fid).U64(offset).U32(static_cast<uint32_t>(data.size())).Raw(Bytes(data.begin(), data.end())));
}
inline Bytes Tclunk(uint16_t tag, uint32_t fid) { return Frame(120, tag, Body().U32(fid)); }
inline Bytes Tremove(uint16_t tag, uint32_t fid) { return Frame(122, tag, Body().U32(fid)); }
inline Bytes Tstat(uint16_t tag, uint32_t fid) { return Frame(124, tag, Body().U32(fid)); }
inline Bytes Twstat(uint16_t tag, uint32_t fid, const WstatFields& f) {
  Bytes rec = StatRecord(f);
  // The record is counted twice on the wire: an outer n[2] that covers the whole record, then the
  // record's own size, two less.
  return Frame(126, tag, Body().U32(fid).U16(static_cast<uint16_t>(rec.size())).Raw(rec));
}

struct Reply : servers::testing::FrameView {
  bool is_error() const { return type == 107; }
  std::string ename() const {
    if (!is_error() || body.size() < 2) return "";
    // The length is little-endian, so bytes 05 01 give 261; the min below cuts it to the bytes
    // that arrived.
    size_t n = body[0] | body[1] << 8;
    return std::string(body.begin() + 2, body.begin() + 2 + std::min(n, body.size() - 2));
  }
};

// The interesting fields of a stat record starting at `at` (its size[2]).
struct StatView {
  uint8_t qid_type;
  uint32_t qid_version;
  uint64_t qid_path;
  uint32_t mode, atime, mtime;
  uint64_t length;
  std::string name, uid, gid, muid;
  size_t record_size;  // size[2] included
};

inline StatView ParseStat(const Bytes& b, size_t at) {
  auto le = [&](size_t p, int n) {
    uint64_t v = 0;
    // Widening before the shift matters, since 8-byte fields shift by up to 56 bits.
    for (int i = 0; i < n; ++i) v |= uint64_t{b.at(p + i)} << (8 * i);
    return v;
  };
  StatView s{};
  // Adding record_size to `at` gives the start of the next record in a directory read.
  s.record_size = le(at, 2) + 2;
  s.qid_type = b.at(at + 8);
  s.qid_version = static_cast<uint32_t>(le(at + 9, 4));
  s.qid_path = le(at + 13, 8);
  s.mode = static_cast<uint32_t>(le(at + 21, 4));
  s.atime = static_cast<uint32_t>(le(at + 25, 4));
  s.mtime = static_cast<uint32_t>(le(at + 29, 4));
  s.length = le(at + 33, 8);
  // The strings start after 41 fixed bytes: size 2, type 2, dev 4, qid 13, mode, atime and mtime
  // 12, length 8.
  size_t p = at + 41;
  // The order must match the wire, as each string's position depends on the one before: a
  // two-letter name at 41 puts uid's length at 45.
  for (std::string* dst : {&s.name, &s.uid, &s.gid, &s.muid}) {
    size_t n = le(p, 2);
    dst->assign(b.begin() + p + 2, b.begin() + p + 2 + n);
    p += 2 + n;
  }
  return s;
}

using RawClient = servers::testing::FrameClient<Reply>;

}  // namespace corvin::styxd::testing

#endif  // STYXD_TEST_CLIENT_H_
