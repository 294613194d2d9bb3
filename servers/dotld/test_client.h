// Test support: 9P2000.L requests built byte by byte, the Rlerror reply and
// Rgetattr fields, on the shared frame builder and raw client of
// ../shared/test_frames.h. Independent of the server's own encoder, so a
// mistake there cannot hide itself.
#ifndef DOTLD_TEST_CLIENT_H_
#define DOTLD_TEST_CLIENT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "test_frames.h"

namespace corvin::dotld::testing {

using servers::testing::Body;
using servers::testing::Bytes;
using servers::testing::Frame;

// The tag defaults to 0xFFFF, the protocol's NOTAG value, because version negotiation runs before
// ordinary tags are in use. Tests can pass another tag to see how the server answers.
inline Bytes Tversion(uint32_t msize, const std::string& v, uint16_t tag = 0xFFFF) {
  return Frame(100, tag, Body().U32(msize).Str(v));
}
// The second field is the afid; 0xFFFFFFFF is NOFID, so no authentication fid is offered. The
// fixed empty string is the aname. The numeric uid goes last, where 9P2000.L extends the older
// attach message.
inline Bytes Tattach(uint32_t fid, uint32_t uid, const std::string& uname = "", uint16_t tag = 1) {
  return Frame(104, tag, Body().U32(fid).U32(0xFFFFFFFF).Str(uname).Str("").U32(uid));
}
// The count field has 16 bits, so names must hold at most 65535 elements for it to match the
// strings that follow. An empty vector sends a count of 0, which in 9P makes newfid a second
// handle on the same file.
inline Bytes Twalk(uint32_t fid, uint32_t newfid, const std::vector<std::string>& names) {
  Body b;
  b.U32(fid).U32(newfid).U16(static_cast<uint16_t>(names.size()));
  for (const auto& n : names) b.Str(n);
  return Frame(110, 1, b);
}
// Tag 1 is hardwired here and in the builders below, so a test should read each reply before
// sending the next request; two in flight could not be told apart by tag.
inline Bytes Tlopen(uint32_t fid, uint32_t flags) { return Frame(12, 1, Body().U32(fid).U32(flags)); }
inline Bytes Tlcreate(uint32_t fid, const std::string& name, uint32_t flags, uint32_t mode, uint32_t gid) {
  return Frame(14, 1, Body().U32(fid).Str(name).U32(flags).U32(mode).U32(gid));
}
inline Bytes Tmkdir(uint32_t dfid, const std::string& name, uint32_t mode, uint32_t gid) {
  return Frame(72, 1, Body().U32(dfid).Str(name).U32(mode).U32(gid));
}
inline Bytes Tsymlink(uint32_t dfid, const std::string& name, const std::string& target, uint32_t gid) {
  return Frame(16, 1, Body().U32(dfid).Str(name).Str(target).U32(gid));
}
inline Bytes Tmknod(uint32_t dfid, const std::string& name, uint32_t mode, uint32_t major, uint32_t minor, uint32_t gid) {
  return Frame(18, 1, Body().U32(dfid).Str(name).U32(mode).U32(major).U32(minor).U32(gid));
}
// The directory's fid goes first and the existing file's second. Both are plain uint32_t, so
// swapped arguments still compile.
inline Bytes Tlink(uint32_t dfid, uint32_t fid, const std::string& name) {
  return Frame(70, 1, Body().U32(dfid).U32(fid).Str(name));
}
inline Bytes Treadlink(uint32_t fid) { return Frame(22, 1, Body().U32(fid)); }
inline Bytes Tgetattr(uint32_t fid) { return Frame(24, 1, Body().U32(fid).U64(0x3FFF)); }
// Everything defaults to zero, so a test sets just the fields it wants to change plus their bits
// in valid. A value without its valid bit is still sent, which lets a test check that the server
// leaves that attribute alone.
struct SetattrArgs {
  uint32_t valid = 0, mode = 0, uid = 0, gid = 0;
  uint64_t size = 0, atime_sec = 0, atime_nsec = 0, mtime_sec = 0, mtime_nsec = 0;
};
inline Bytes Tsetattr(uint32_t fid, const SetattrArgs& a) {
  return Frame(26, 1, Body().U32(fid).U32(a.valid).U32(a.mode).U32(a.uid).U32(a.gid).U64(a.size)
                          .U64(a.atime_sec).U64(a.atime_nsec).U64(a.mtime_sec).U64(a.mtime_nsec));
}
inline Bytes Txattrwalk(uint32_t fid, uint32_t newfid, const std::string& name) {
  return Frame(30, 1, Body().U32(fid).U32(newfid).Str(name));
}
inline Bytes Txattrcreate(uint32_t fid, const std::string& name, uint64_t size, uint32_t flags) {
  return Frame(32, 1, Body().U32(fid).Str(name).U64(size).U32(flags));
}
// The offset is 0 for the start of the directory and afterwards the offset carried by the last
// entry received, not a count of bytes read. The count limits the reply's size in bytes.
inline Bytes Treaddir(uint32_t fid, uint64_t offset, uint32_t count) {
  return Frame(40, 1, Body().U32(fid).U64(offset).U32(count));
}
inline Bytes Tread(uint32_t fid, uint64_t offset, uint32_t count) {
  return Frame(116, 1, Body().U32(fid).U64(offset).U32(count));
}
// The payload goes in raw after a four-byte count, because 9P strings carry only a two-byte length
// and would not match the Twrite layout.
inline Bytes Twrite(uint32_t fid, uint64_t offset, const std::string& data) {
  return Frame(118, 1, Body().U32(fid).U64(offset).U32(static_cast<uint32_t>(data.size())).Raw(Bytes(data.begin(), data.end())));
}
inline Bytes Tclunk(uint32_t fid) { return Frame(120, 1, Body().U32(fid)); }
inline Bytes Tremove(uint32_t fid) { return Frame(122, 1, Body().U32(fid)); }
inline Bytes Tstatfs(uint32_t fid) { return Frame(8, 1, Body().U32(fid)); }
inline Bytes Tfsync(uint32_t fid) { return Frame(50, 1, Body().U32(fid).U32(0)); }
inline Bytes Trenameat(uint32_t olddir, const std::string& oldname, uint32_t newdir, const std::string& newname) {
  return Frame(74, 1, Body().U32(olddir).Str(oldname).U32(newdir).Str(newname));
}
inline Bytes Tunlinkat(uint32_t dir, const std::string& name, uint32_t flags) {
  return Frame(76, 1, Body().U32(dir).Str(name).U32(flags));
}
// Flags, start and length are fixed at zero. A zero length means up to the end of the file, so the
// lock covers the whole file and the call does not ask to block.
inline Bytes Tlock(uint32_t fid, uint8_t type, uint32_t proc_id, const std::string& client) {
  return Frame(52, 1, Body().U32(fid).U8(type).U32(0).U64(0).U64(0).U32(proc_id).Str(client));
}

struct Reply : servers::testing::FrameView {
  bool is_error() const { return type == 7; }
  // Gives 0 for a reply that is not an error, so a test can compare the result with an errno
  // without checking the type first.
  uint32_t ecode() const { return is_error() ? u32(0) : 0; }
};

// The fields of an Rgetattr the tests look at.
struct Attr {
  uint8_t qid_type;
  uint32_t qid_version;
  uint64_t qid_path;
  uint32_t mode, uid, gid;
  uint64_t nlink, rdev, size;
  uint64_t atime, atime_nsec, mtime, mtime_nsec, ctime, ctime_nsec;
};

// Offsets count from the start of the body: the valid mask fills bytes 0 to 7, then the 13-byte
// qid has its type at 8, version at 9 and path at 13, which puts mode at 21. Pass a successful
// Rgetattr; an error body holds just the code.
inline Attr ParseAttr(const Reply& r) {
  Attr a{};
  a.qid_type = r.body.at(8);
  a.qid_version = r.u32(9);
  a.qid_path = r.u64(13);
  a.mode = r.u32(21);
  a.uid = r.u32(25);
  a.gid = r.u32(29);
  a.nlink = r.u64(33);
  a.rdev = r.u64(41);
  a.size = r.u64(49);
  // Size ends at byte 57. The jump to 73 skips two eight-byte fields, the block size and block
  // count, which Attr does not keep.
  a.atime = r.u64(73);
  a.atime_nsec = r.u64(81);
  a.mtime = r.u64(89);
  a.mtime_nsec = r.u64(97);
  a.ctime = r.u64(105);
  a.ctime_nsec = r.u64(113);
  return a;
}

using RawClient = servers::testing::FrameClient<Reply>;

}  // namespace corvin::dotld::testing

#endif  // DOTLD_TEST_CLIENT_H_
