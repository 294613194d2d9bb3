// The 9P2000.L conversation of one connection: the negotiated msize, the
// fids the client has bound and the state each is in. Handle takes one
// complete frame and gives back exactly one reply frame; the connection
// around it owns the bytes on the wire, the tree owns the files.
//
// Thread rules: a session belongs to its connection's reading thread; it
// takes the tree's mutex for the whole of each request. The introspector is
// shared by every session and does its own locking.
#ifndef DOTLD_SESSION_H_
#define DOTLD_SESSION_H_

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "breaks.h"
#include "errors.h"
#include "introspect.h"
#include "messages.h"
#include "tree.h"

namespace corvin::dotld {

struct ServerConfig {
  uint32_t max_msize = 1 << 20;  // the most a client is granted, and the frame limit before Tversion
  // Replies waiting to be written before the connection stops reading.
  size_t reply_backlog_limit = size_t{128} << 20;
  // How long a frame may sit half-received before its size is taken to lie.
  std::chrono::milliseconds frame_stall{1000};
  Breaks breaks;
};

inline constexpr uint32_t kMinMsize = 4096;

struct Fid {
  std::shared_ptr<Inode> node;
  // The entry the fid was walked through, so Tremove and Trename act on the
  // name the client used and not on another hard link. Null for a root.
  std::shared_ptr<Inode> parent;
  std::string name;
  Cred cred;  // of the attach this fid descends from
  FidState state = FidState::kClean;
  uint32_t open_flags = 0;
  // Extended attributes: the value being read (XATTR_READ) or written
  // (XATTR_WRITE), and for writing the name, announced size and flags.
  Bytes xattr_value;
  std::string xattr_name;
  uint64_t xattr_size = 0;
  uint32_t xattr_flags = 0;
};

class Session {
 public:
  Session(Tree& tree, const ServerConfig& config, Introspector& introspector);
  ~Session();  // drops every fid
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // One complete frame, size field included, its size already checked
  // against FrameLimit. Always returns exactly one reply.
  Bytes Handle(std::span<const uint8_t> frame);

  // The largest frame accepted now: the negotiated msize, or before any
  // negotiation the most the server would grant.
  uint32_t FrameLimit() const;

  // A frame the connection could not take in (a size below the header,
  // above the limit, or a body that never came): recorded and answered;
  // the connection closes after sending the reply.
  Bytes FrameRejected(DecodeCode code, uint16_t tag, uint8_t type, const std::string& detail);

  // The one way an Rlerror is made.
  static Bytes ErrorReply(uint16_t tag, const Refusal& refusal);

 private:
  using Reply = std::expected<Bytes, Refusal>;
  using Handler = Reply (Session::*)(const Request&);
  static const std::map<uint8_t, Handler>& Handlers();

  Reply Version(const Request& req);
  Reply Auth(const Request& req);
  Reply Attach(const Request& req);
  Reply Flush(const Request& req);
  Reply Walk(const Request& req);
  Reply Lopen(const Request& req);
  Reply Lcreate(const Request& req);
  Reply Symlink(const Request& req);
  Reply Mknod(const Request& req);
  Reply Mkdir(const Request& req);
  Reply Link(const Request& req);
  Reply Readlink(const Request& req);
  Reply Getattr(const Request& req);
  Reply Setattr(const Request& req);
  Reply Xattrwalk(const Request& req);
  Reply Xattrcreate(const Request& req);
  Reply Read(const Request& req);
  Reply Write(const Request& req);
  Reply Readdir(const Request& req);
  Reply Rename(const Request& req);
  Reply Renameat(const Request& req);
  Reply Unlinkat(const Request& req);
  Reply Remove(const Request& req);
  Reply Clunk(const Request& req);
  Reply Statfs(const Request& req);
  Reply Fsync(const Request& req);
  Reply Lock(const Request& req);
  Reply Getlock(const Request& req);

  std::expected<Fid*, Refusal> FindFid(uint32_t fid);
  // Moves a fid through its state machine, recording the step; a refusal
  // with the event's errno when the machine has no such edge.
  std::expected<void, Refusal> Step(uint32_t fid_number, Fid& fid, FidEvent event, uint32_t errno_value);
  // Records a refusal of event for reasons beyond the machine and passes the
  // refusal on.
  std::unexpected<Refusal> Refused(uint32_t fid_number, const Fid& fid, FidEvent event, Refusal why);
  // Makes name in the directory of dfid, applying every creation rule.
  std::expected<std::shared_ptr<Inode>, Refusal> MakeEntry(uint32_t dfid, FidEvent event,
                                                           const std::string& name, uint32_t mode,
                                                           uint32_t gid);
  std::expected<void, Refusal> MoveEntry(const Cred& cred, Inode& from, const std::string& name,
                                         Inode& to, const std::string& new_name);
  std::expected<void, Refusal> RemoveEntry(const Cred& cred, Inode& dir, const std::string& name,
                                           bool want_dir, bool check_dir_flag);
  std::expected<void, Refusal> CommitXattr(Fid& fid);
  void DropAll();
  bool Has(Break b) const { return config_.breaks.Has(b); }

  Tree& tree_;
  const ServerConfig& config_;
  Introspector& introspector_;
  bool negotiated_ = false;
  uint32_t msize_ = 0;
  std::map<uint32_t, Fid> fids_;
};

}  // namespace corvin::dotld

#endif  // DOTLD_SESSION_H_
