/*
 * Speaks just enough 9P over loopback TCP for a client to be driven against canned replies. The
 * constructor binds a port and starts a thread that accepts a connection, cuts its byte stream
 * into frames, and has each one decoded, logged and answered before the next. No fid state is
 * kept, so a reply depends only on its own request. The mutex covers the request log and
 * connection count, which callers read from other threads while the server runs.
 */
#include "run/scripted_styx_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>

#include "wire/styx_types.h"

namespace corvin {

namespace {

using Frame = std::vector<uint8_t>;

// Little-endian reader over a request body; out-of-range reads give nothing.
class reader {
 public:
  // Starts past the 7-byte header: size (4), type (1) and tag (2).
  explicit reader(const Frame& f) : f_(f), pos_(7) {}
  std::optional<uint32_t> u32() { return uint(4); }
  std::optional<uint16_t> u16() {
    auto v = uint(2);
    return v ? std::optional<uint16_t>(static_cast<uint16_t>(*v)) : std::nullopt;
  }
  std::optional<std::string> str() {
    auto n = u16();
    // The length prefix is already consumed when this check fails, so later reads continue after
    // it.
    if (!n || pos_ + *n > f_.size()) return std::nullopt;
    std::string s(f_.begin() + pos_, f_.begin() + pos_ + *n);
    pos_ += *n;
    return s;
  }

 private:
  std::optional<uint32_t> uint(size_t n) {
    if (pos_ + n > f_.size()) return std::nullopt;
    uint32_t v = 0;
    // The lowest byte comes first: 2c 01 gives 0x2c | 0x01 << 8 = 300.
    for (size_t i = 0; i < n; i++) v |= uint32_t{f_[pos_ + i]} << (8 * i);
    pos_ += n;
    return v;
  }
  const Frame& f_;
  size_t pos_;
};

class writer {
 public:
  writer(uint8_t type, uint16_t tag) {
    // Placeholder for the frame size, which done() fills in once the length is known.
    put(0, 4);
    f_.push_back(type);
    put(tag, 2);
  }
  writer& put(uint64_t v, size_t n) {
    for (size_t i = 0; i < n; i++) f_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  writer& str(const std::string& s) {
    put(s.size(), 2);
    f_.insert(f_.end(), s.begin(), s.end());
    return *this;
  }
  // 13 bytes: the type, a version that is always 0, and the path.
  writer& qid(uint8_t type, uint64_t path) { return put(type, 1).put(0, 4).put(path, 8); }
  Frame done() {
    // The size counts its own four bytes, so a reply with no body is 7 long. The buffer is moved
    // out afterwards, which makes done() the last call on a writer.
    uint32_t n = static_cast<uint32_t>(f_.size());
    for (size_t i = 0; i < 4; i++) f_[i] = static_cast<uint8_t>(n >> (8 * i));
    return std::move(f_);
  }

 private:
  Frame f_;
};

Frame rerror(uint16_t tag, const std::string& ename) {
  return writer(styx::kRerror, tag).str(ename).done();
}

// The reply to one request, and the line it leaves in the request log.
Frame answer(const Frame& req, std::string* logLine) {
  // Indexing the header relies on serveConnection passing on only frames of at least 7 bytes.
  uint8_t type = req[4];
  uint16_t tag = static_cast<uint16_t>(req[5] | (req[6] << 8));
  reader r(req);
  switch (type) {
    case styx::kTversion: {
      *logLine = "Tversion";
      auto msize = r.u32();
      // Echoes the client's msize, or 8192 when the body is too short to hold one.
      return writer(styx::kRversion, tag).put(msize.value_or(8192), 4).str("9P2000").done();
    }
    case styx::kTattach: {
      auto fid = r.u32();
      *logLine = "Tattach fid=" + std::to_string(fid.value_or(0));
      return writer(styx::kRattach, tag).qid(0x80, 1).done();
    }
    case styx::kTwalk: {
      auto fid = r.u32();
      auto newfid = r.u32();
      auto n = r.u16();
      std::string names;
      std::vector<std::string> list;
      for (uint16_t i = 0; n && i < *n; i++) {
        // A name cut short by the end of the frame becomes "", which the check below refuses like
        // any other unknown name.
        std::string s = r.str().value_or("");
        names += (i ? "/" : "") + s;
        list.push_back(s);
      }
      *logLine = "Twalk fid=" + std::to_string(fid.value_or(0)) +
                 " newfid=" + std::to_string(newfid.value_or(0)) + " names=" + names;
      for (const std::string& s : list) {
        // One unknown name refuses the whole walk, even after names that matched.
        if (s != "present") return rerror(tag, "file does not exist");
      }
      writer w(styx::kRwalk, tag);
      w.put(list.size(), 2);
      // Paths count up from 2 because the attach root uses 1: present/present yields 2 and 3.
      for (size_t i = 0; i < list.size(); i++) w.qid(0, 2 + i);
      return w.done();
    }
    case styx::kTclunk:
      *logLine = "Tclunk fid=" + std::to_string(r.u32().value_or(0));
      return writer(styx::kRclunk, tag).done();
    case styx::kTremove:
      *logLine = "Tremove fid=" + std::to_string(r.u32().value_or(0));
      return writer(styx::kRremove, tag).done();
    default:
      *logLine = "type " + std::to_string(type);
      return rerror(tag, "not supported here");
  }
}

bool writeAll(int fd, const Frame& f) {
  size_t off = 0;
  while (off < f.size()) {
    // send may take only part of the frame, hence the loop. MSG_NOSIGNAL turns a vanished peer
    // into an error return instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, f.data() + off, f.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Waits until fd is readable; false once stop is requested.
bool waitReadable(int fd, const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    pollfd p{fd, POLLIN, 0};
    // The 20 ms timeout bounds how long a stop request goes unnoticed. A hangup also counts as
    // readable, so the following recv gets to see it.
    if (::poll(&p, 1, 20) > 0) return true;
  }
  return false;
}

}  // namespace

ScriptedStyxServer::ScriptedStyxServer(size_t acceptLimit) : acceptLimit_(acceptLimit) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listenFd_, 8);
  // sin_port was left 0, so the kernel picked a free port; getsockname reads it back for
  // Address().
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, since serve() uses the listening socket at once.
  thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

ScriptedStyxServer::~ScriptedStyxServer() {
  thread_.request_stop();
  // Joined before the close because the server thread also uses and may reset listenFd_.
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

std::string ScriptedStyxServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ScriptedStyxServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t ScriptedStyxServer::Connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

void ScriptedStyxServer::serve(std::stop_token stop) {
  while (listenFd_ >= 0 && waitReadable(listenFd_, stop)) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    size_t count;
    {
      std::lock_guard<std::mutex> lock(mu_);
      count = ++connections_;
    }
    // Closed before the last allowed connection is served, so a second dial made during it is
    // already refused. The -1 ends the accept loop and keeps the destructor from closing the
    // descriptor again.
    if (acceptLimit_ != 0 && count >= acceptLimit_) {
      ::close(listenFd_);
      listenFd_ = -1;
    }
    serveConnection(fd, stop);
    ::close(fd);
  }
}

void ScriptedStyxServer::serveConnection(int fd, std::stop_token stop) {
  Frame buf;
  uint8_t chunk[4096];
  while (waitReadable(fd, stop)) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    buf.insert(buf.end(), chunk, chunk + n);
    // One recv may bring several frames or a fraction of one; leftover bytes stay in buf for the
    // next round.
    while (buf.size() >= 7) {
      // The top byte is widened before shifting, as a value of 128 or more would not fit a signed
      // int.
      uint32_t size = buf[0] | (buf[1] << 8) | (buf[2] << 16) | (uint32_t{buf[3]} << 24);
      if (size < 7) return;  // nothing sensible can follow
      if (buf.size() < size) break;
      Frame req(buf.begin(), buf.begin() + size);
      buf.erase(buf.begin(), buf.begin() + size);
      std::string line;
      Frame reply = answer(req, &line);
      {
        // Logged before the reply goes out, so a client holding its reply already finds the
        // request in Requests().
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(line);
      }
      if (!writeAll(fd, reply)) return;
    }
  }
}

}  // namespace corvin
