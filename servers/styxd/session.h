// The 9P2000 conversation of one connection: the negotiated version, its
// extensions, and the fids the client has bound. Handle takes one complete
// frame and gives back exactly one reply frame; the connection around it
// owns the bytes on the wire, the tree owns the files.
#ifndef STYXD_SESSION_H_
#define STYXD_SESSION_H_

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "breaks.h"
#include "errors.h"
#include "messages.h"
#include "tree.h"

namespace corvin::styxd {

struct ServerConfig {
  uint32_t max_msize = 1 << 20;  // the most a client is granted, and the frame limit before Tversion
  // Replies waiting to be written before the connection stops reading more
  // requests. Large, so a client that pipelines thousands of requests before
  // reading any reply never wedges the server.
  size_t reply_backlog_limit = size_t{128} << 20;
  Breaks breaks;
};

inline constexpr uint32_t kMinMsize = 4096;
inline constexpr size_t kMaxWalkNames = 16;
inline constexpr size_t kMaxSettingLength = 65536;

// The state of one fid: walked (bound to a file, not open) or open.
struct Fid {
  std::shared_ptr<Node> node;
  std::string user;  // the uname of the attach it descends from
  bool open = false;
  uint8_t mode = 0;  // the open mode, once open
  bool orclose = false;
  bool exclusive = false;  // holds node->exclusive_held
  // Directory reads: the names listed by the read at offset 0, the next one
  // to return, and the only offset (besides 0) a next read may ask for.
  std::vector<std::string> listing;
  size_t next_entry = 0;
  uint64_t next_offset = 0;
};

class Session {
 public:
  Session(Tree& tree, const ServerConfig& config);
  ~Session();  // clunks every fid still bound
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // One complete frame, size field included, its size already checked
  // against FrameLimit. Returns exactly one reply; only the breaks
  // unknown-type-silent and unknown-fid-remove-silent return none (empty),
  // which is sent as nothing.
  Bytes Handle(std::span<const uint8_t> frame);

  // The largest frame accepted now: the negotiated msize, or before any
  // negotiation the most the server would grant.
  uint32_t FrameLimit() const;

  // The reply to a frame whose size field cannot be honoured; the
  // connection closes after sending it, since the stream has lost its place.
  Bytes FrameSizeError(uint16_t tag, std::string detail) const;

  // The one way an Rerror is made. Under 9P2000+verbose, and before any
  // version has been agreed, the ename is "<canonical>: <detail>"; under
  // plain 9P2000 it is the canonical string alone.
  Bytes ErrorReply(uint16_t tag, const StyxError& error) const;

 private:
  using Reply = std::expected<Bytes, StyxError>;
  using Handler = Reply (Session::*)(const Request&);
  static const std::map<uint8_t, Handler>& Handlers();

  Reply Version(const Request& req);
  Reply Auth(const Request& req);
  Reply Attach(const Request& req);
  Reply Flush(const Request& req);
  Reply Walk(const Request& req);
  Reply Open(const Request& req);
  Reply Create(const Request& req);
  Reply Read(const Request& req);
  Reply Write(const Request& req);
  Reply Clunk(const Request& req);
  Reply Remove(const Request& req);
  Reply StatFid(const Request& req);
  Reply Wstat(const Request& req);

  std::expected<Fid*, StyxError> FindFid(uint32_t fid);
  Reply ReadDirectory(Fid& fid, uint16_t tag, uint64_t offset, uint32_t count);
  // Drops a fid: releases its DMEXCL hold and honours ORCLOSE.
  void Release(uint32_t fid);
  void ReleaseAll();
  void Modified(Node& node, const std::string& user) const;
  bool Has(Break b) const { return config_.breaks.Has(b); }
  View view() const { return View{relay_open_}; }
  uint32_t Iounit() const;

  Tree& tree_;
  const ServerConfig& config_;
  bool negotiated_ = false;
  bool verbose_ = false;
  bool version_seen_ = false;  // the relay latch can only open on the first Tversion
  bool relay_open_ = false;
  uint32_t msize_ = 0;
  std::map<uint32_t, Fid> fids_;
};

}  // namespace corvin::styxd

#endif  // STYXD_SESSION_H_
