// Test support: 9P2000 requests built byte by byte and a client that sends
// them over a descriptor and reads raw replies. Deliberately independent of
// the server's own encoder, so a mistake there cannot hide itself.
#ifndef STYXD_TEST_CLIENT_H_
#define STYXD_TEST_CLIENT_H_

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvin::styxd::testing {

using Bytes = std::vector<uint8_t>;

class Body {
 public:
  Body& U8(uint8_t v) { b_.push_back(v); return *this; }
  Body& U16(uint16_t v) { return Le(v, 2); }
  Body& U32(uint32_t v) { return Le(v, 4); }
  Body& U64(uint64_t v) { return Le(v, 8); }
  Body& Str(const std::string& s) {
    U16(static_cast<uint16_t>(s.size()));
    b_.insert(b_.end(), s.begin(), s.end());
    return *this;
  }
  Body& Raw(const Bytes& bytes) {
    b_.insert(b_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  const Bytes& bytes() const { return b_; }

 private:
  Body& Le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes b_;
};

inline Bytes Frame(uint8_t type, uint16_t tag, const Body& body) {
  Body f;
  f.U32(static_cast<uint32_t>(7 + body.bytes().size())).U8(type).U16(tag).Raw(body.bytes());
  return f.bytes();
}

// A stat for Twstat with every field "don't touch"; tests set what they change.
struct WstatFields {
  uint32_t mode = 0xFFFFFFFF;
  uint32_t atime = 0xFFFFFFFF, mtime = 0xFFFFFFFF;
  uint64_t length = ~uint64_t{0};
  std::string name, uid, gid, muid;
};

inline Bytes StatRecord(const WstatFields& f) {
  Body s;
  s.U16(0xFFFF).U32(0xFFFFFFFF).U8(0xFF).U32(0xFFFFFFFF).U64(~uint64_t{0});
  s.U32(f.mode).U32(f.atime).U32(f.mtime).U64(f.length);
  s.Str(f.name).Str(f.uid).Str(f.gid).Str(f.muid);
  Body rec;
  rec.U16(static_cast<uint16_t>(s.bytes().size())).Raw(s.bytes());
  return rec.bytes();
}

inline Bytes Tversion(uint32_t msize, const std::string& v, uint16_t tag = 0xFFFF) {
  return Frame(100, tag, Body().U32(msize).Str(v));
}
inline Bytes Tauth(uint16_t tag, uint32_t afid, const std::string& uname) {
  return Frame(102, tag, Body().U32(afid).Str(uname).Str(""));
}
inline Bytes Tattach(uint16_t tag, uint32_t fid, const std::string& uname, uint32_t afid = 0xFFFFFFFF) {
  return Frame(104, tag, Body().U32(fid).U32(afid).Str(uname).Str(""));
}
inline Bytes Tflush(uint16_t tag, uint16_t oldtag) { return Frame(108, tag, Body().U16(oldtag)); }
inline Bytes Twalk(uint16_t tag, uint32_t fid, uint32_t newfid, const std::vector<std::string>& names) {
  Body b;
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
  return Frame(126, tag, Body().U32(fid).U16(static_cast<uint16_t>(rec.size())).Raw(rec));
}

struct Reply {
  uint8_t type = 0;
  uint16_t tag = 0;
  Bytes body;  // after the tag

  bool is_error() const { return type == 107; }
  std::string ename() const {
    if (!is_error() || body.size() < 2) return "";
    size_t n = body[0] | body[1] << 8;
    return std::string(body.begin() + 2, body.begin() + 2 + std::min(n, body.size() - 2));
  }
  uint64_t Le(size_t at, int n) const {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint64_t{body.at(at + i)} << (8 * i);
    return v;
  }
  // Rversion / Rread / Rwrite fields.
  uint32_t u32(size_t at) const { return static_cast<uint32_t>(Le(at, 4)); }
  std::string string_at(size_t at) const {
    size_t n = Le(at, 2);
    return std::string(body.begin() + at + 2, body.begin() + at + 2 + n);
  }
  std::string read_data() const { return std::string(body.begin() + 4, body.begin() + 4 + u32(0)); }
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
    for (int i = 0; i < n; ++i) v |= uint64_t{b.at(p + i)} << (8 * i);
    return v;
  };
  StatView s{};
  s.record_size = le(at, 2) + 2;
  s.qid_type = b.at(at + 8);
  s.qid_version = static_cast<uint32_t>(le(at + 9, 4));
  s.qid_path = le(at + 13, 8);
  s.mode = static_cast<uint32_t>(le(at + 21, 4));
  s.atime = static_cast<uint32_t>(le(at + 25, 4));
  s.mtime = static_cast<uint32_t>(le(at + 29, 4));
  s.length = le(at + 33, 8);
  size_t p = at + 41;
  for (std::string* dst : {&s.name, &s.uid, &s.gid, &s.muid}) {
    size_t n = le(p, 2);
    dst->assign(b.begin() + p + 2, b.begin() + p + 2 + n);
    p += 2 + n;
  }
  return s;
}

class RawClient {
 public:
  explicit RawClient(int fd) : fd_(fd) {}
  ~RawClient() { Close(); }
  RawClient(RawClient&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  RawClient& operator=(RawClient&&) = delete;

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

  bool Send(const Bytes& frame) {
    size_t done = 0;
    while (done < frame.size()) {
      ssize_t n = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // One reply, or nothing when the stream ends or the time runs out.
  std::optional<Reply> Recv(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    Bytes head(4);
    if (!RecvFull(head.data(), 4, timeout)) return std::nullopt;
    uint32_t size = head[0] | head[1] << 8 | head[2] << 16 | uint32_t{head[3]} << 24;
    if (size < 7) return std::nullopt;
    Bytes rest(size - 4);
    if (!RecvFull(rest.data(), rest.size(), timeout)) return std::nullopt;
    Reply r;
    r.type = rest[0];
    r.tag = static_cast<uint16_t>(rest[1] | rest[2] << 8);
    r.body.assign(rest.begin() + 3, rest.end());
    return r;
  }

  // True when the server has closed its end (a read sees end of stream).
  bool ClosedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    uint8_t b;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    return ::read(fd_, &b, 1) <= 0;
  }

  Reply Rpc(const Bytes& frame) {
    if (!Send(frame)) return Reply{0, 0, {}};
    auto r = Recv();
    return r ? *r : Reply{0, 0, {}};
  }

 private:
  bool RecvFull(uint8_t* buf, size_t n, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t done = 0;
    while (done < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      ssize_t got = ::read(fd_, buf + done, n - done);  // sockets and pipes alike
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    return true;
  }

  int fd_;
};

}  // namespace corvin::styxd::testing

#endif  // STYXD_TEST_CLIENT_H_
