/*
 * Answers one client's 9P2000.L requests against a tree shared between sessions. Handle takes a
 * whole frame, holds the tree's lock from decoding to reply, and runs the handler the message type
 * selects; a Refusal from it becomes an Rlerror. Handlers find their fids in fids_, check state
 * and permission, and then change the tree, with Step moving a fid from state to state and
 * reporting it to the introspector. Tversion has to come first, since it sets msize_, from which
 * the size limits of replies are worked out, and it drops every fid bound before.
 */
#include "session.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/byte_order.h"

namespace corvin::dotld {
namespace {

// Linux open flags.
constexpr uint32_t kAccMode = 3, kOWronly = 1, kORdwr = 2;
// Octal, as in the Linux headers: 01000 is 0x200, the same bit as kAtRemovedir. The two never
// meet, as they belong to the flags of different requests.
constexpr uint32_t kOTrunc = 01000, kOAppend = 02000, kODirectory = 0200000;
constexpr uint32_t kAtRemovedir = 0x200;
// Tsetattr valid bits.
constexpr uint32_t kSetMode = 1, kSetUid = 2, kSetGid = 4, kSetSize = 8, kSetAtime = 16,
                   kSetMtime = 32, kSetCtime = 64, kSetAtimeSet = 128, kSetMtimeSet = 256;
// All nine bits above together. Setattr masks with it, so unknown bits are ignored and not
// refused.
constexpr uint32_t kSetKnown = 0x1FF;
// Getattr reports this mask whatever subset the client asked for.
constexpr uint64_t kGetattrAll = 0x3FFF;
// Separate bits; with neither set, an attribute is created or replaced as needed.
constexpr uint32_t kXattrCreate = 1, kXattrReplace = 2;
// Lock refuses types above kLockUnlock, so that must stay the highest value.
constexpr uint8_t kLockRead = 0, kLockWrite = 1, kLockUnlock = 2;
constexpr uint8_t kLockOk = 0, kLockBlocked = 1;

// The std::unexpected it returns converts to any std::expected with a Refusal as its error, so
// handlers and helpers with different result types can all return it directly.
std::unexpected<Refusal> No(uint32_t errno_value, std::string detail) {
  return Refuse(errno_value, std::move(detail));
}

// The d_type numbers of Linux, which are the file type bits of the mode shifted right by 12: a
// directory is 0040000, giving 4, and a regular file 0100000, giving 8. 0 stands for an unknown
// type.
uint8_t DirentType(const Inode& n) {
  switch (n.type()) {
    case kSIFDIR: return 4;
    case kSIFREG: return 8;
    case kSIFLNK: return 10;
    case kSIFIFO: return 1;
    case kSIFSOCK: return 12;
    case kSIFCHR: return 2;
    case kSIFBLK: return 6;
  }
  return 0;
}

// The user an attach acts for: the numeric id when given; otherwise a
// decimal uname, "root" or nothing (the server's own identity, root), and
// nobody (65534) for any other name. The no-uid value itself never becomes
// an owner.
Cred CredFor(const Request& req) {
  // Stays 0, root, when there is neither a numeric id nor a uname.
  uint32_t uid = 0;
  if (req.n_uname != kNoUid) {
    uid = req.n_uname;
  } else if (!req.uname.empty() && req.uname != "root") {
    auto [end, ec] = std::from_chars(req.uname.data(), req.uname.data() + req.uname.size(), uid);
    // The whole name must be a number. "12ab" stops early with 12 already stored, "5000000000"
    // does not fit, and "4294967295" parses but equals kNoUid; all three become 65534.
    if (ec != std::errc() || end != req.uname.data() + req.uname.size() || uid == kNoUid) uid = 65534;
  }
  // The group id is the same number as the user id, since the attach request carries no group.
  return Cred{uid, uid};
}

// Both ends are inclusive: 0-9 and 10-19 do not overlap, 0-10 and 10-19 do.
bool Overlaps(const PosixLock& l, uint64_t start, uint64_t end) { return l.start <= end && start <= l.end; }

// Gives the last byte covered, not the one after it: start 100 and length 50 end at 149. Length 0
// means up to the end of the file, and a sum that wraps round is cut to the same UINT64_MAX.
uint64_t LockEnd(uint64_t start, uint64_t length) {
  if (length == 0 || start + length < start) return UINT64_MAX;
  return start + length - 1;
}

// Counts bytes, so a UTF-8 character may use up several. The names ".", ".." and any with a slash
// are the decoder's business and are not looked for here.
std::expected<void, Refusal> CheckNameLength(const std::string& name) {
  if (name.empty()) return No(kENOENT, "an empty name names nothing");
  if (name.size() > kNameMax) {
    return No(kENAMETOOLONG, fmt::format("a name of {} bytes passes the limit of {}", name.size(), kNameMax));
  }
  return {};
}

// Whether cred may take name out of dir or put another entry over it: write
// and search on the directory, and under the sticky bit ownership of the
// directory or the entry.
std::expected<void, Refusal> MayChangeEntry(const Cred& cred, const Inode& dir, const Inode* entry) {
  // Write alone is not enough: changing an entry also means searching the directory.
  if (!MayAccess(dir, cred, kMayWrite | kMayExec)) {
    return No(kEACCES, "no write and search permission on the directory");
  }
  // A null entry means a new name is being added, where the sticky bit has no say. Otherwise it is
  // enough to be root, the owner of the directory or the owner of the entry.
  if (entry != nullptr && (dir.mode & kSISVTX) && !cred.root() && cred.uid != dir.uid && cred.uid != entry->uid) {
    return No(kEPERM, "the directory is sticky and the entry belongs to someone else");
  }
  return {};
}

}  // namespace

Session::Session(Tree& tree, const ServerConfig& config, Introspector& introspector)
    : tree_(tree), config_(config), introspector_(introspector) {}

// Members are destroyed only after this body has ended and the lock is released, so the map has to
// be emptied here by hand.
Session::~Session() {
  std::lock_guard lock(tree_.mu);
  fids_.clear();  // inodes let go under the tree's lock
}

// One table for all sessions, built on first use; it holds member pointers, so Handle supplies the
// session. Handle decodes just the types listed here, so a new entry needs a layout in messages as
// well.
const std::map<uint8_t, Session::Handler>& Session::Handlers() {
  static const std::map<uint8_t, Handler> table = {
      {kTversion, &Session::Version},   {kTauth, &Session::Auth},
      {kTattach, &Session::Attach},     {kTflush, &Session::Flush},
      {kTwalk, &Session::Walk},         {kTlopen, &Session::Lopen},
      {kTlcreate, &Session::Lcreate},   {kTsymlink, &Session::Symlink},
      {kTmknod, &Session::Mknod},       {kTmkdir, &Session::Mkdir},
      {kTlink, &Session::Link},         {kTreadlink, &Session::Readlink},
      {kTgetattr, &Session::Getattr},   {kTsetattr, &Session::Setattr},
      {kTxattrwalk, &Session::Xattrwalk}, {kTxattrcreate, &Session::Xattrcreate},
      {kTread, &Session::Read},         {kTwrite, &Session::Write},
      {kTreaddir, &Session::Readdir},   {kTrename, &Session::Rename},
      {kTrenameat, &Session::Renameat}, {kTunlinkat, &Session::Unlinkat},
      {kTremove, &Session::Remove},     {kTclunk, &Session::Clunk},
      {kTstatfs, &Session::Statfs},     {kTfsync, &Session::Fsync},
      {kTlock, &Session::Lock},         {kTgetlock, &Session::Getlock},
  };
  return table;
}

// Before a version is agreed, and again after a refused Tversion, the configured maximum applies,
// as msize_ then describes no current agreement.
uint32_t Session::FrameLimit() const { return negotiated_ ? msize_ : config_.max_msize; }

// Only the number travels: Rlerror has no room for text, so the detail is dropped here.
Bytes Session::ErrorReply(uint16_t tag, const Refusal& refusal) { return BuildRlerror(tag, refusal.errno_value); }

// Gives a frame rejected outside Handle the same treatment as one DecodeRequest rejects: a report
// to the introspector, then EINVAL.
Bytes Session::FrameRejected(DecodeCode code, uint16_t tag, uint8_t type, const std::string& detail) {
  introspector_.DecodeRejected(code, tag, type);
  return ErrorReply(tag, Refusal{kEINVAL, detail});
}

// Handlers and their helpers run with the tree's lock held and do not take it themselves. The
// frame must hold at least the seven header bytes, since type and tag are read without a length
// check.
Bytes Session::Handle(std::span<const uint8_t> frame) {
  std::lock_guard lock(tree_.mu);
  const uint8_t type = frame[4];
  const uint16_t tag = GetU16(frame, 5);
  // Has to come before decoding, because DecodeRequest does not deal with types it has no layout
  // for.
  auto handler = Handlers().find(type);
  if (handler == Handlers().end()) {
    return ErrorReply(tag, Refusal{kENOSYS, fmt::format("message type {} is not a 9P2000.L request", type)});
  }
  auto req = DecodeRequest(frame, Has(Break::kTrailingBytesOk));
  if (!req) {
    introspector_.DecodeRejected(req.error().code, tag, type);
    return ErrorReply(tag, Refusal{kEINVAL, req.error().detail});
  }
  // Comes after decoding, so a malformed frame sent before Tversion is reported as a decode fault.
  if (type != kTversion && !negotiated_) {
    if (!Has(Break::kPreVersionServed)) {
      return ErrorReply(tag, Refusal{kEINVAL, fmt::format("{} before Tversion", MsgName(type))});
    }
    // Served without an agreement, the session still needs an msize_, as the handlers subtract
    // header sizes from it.
    negotiated_ = true;
    msize_ = config_.max_msize;
  }
  Reply reply = (this->*handler->second)(*req);
  if (!reply) return ErrorReply(tag, reply.error());
  return std::move(*reply);
}

// The pointer leads into fids_. A std::map keeps it valid while other fids come and go, but not
// once this fid is erased or the map cleared.
std::expected<Fid*, Refusal> Session::FindFid(uint32_t fid) {
  auto it = fids_.find(fid);
  if (it == fids_.end()) return No(kEBADF, fmt::format("fid {} is not bound", fid));
  return &it->second;
}

// Reports the event before changing the state, so the record shows the state left and, when
// refused, a null next state. A refusal leaves the fid as it was; the caller picks the errno
// because it differs between requests.
std::expected<void, Refusal> Session::Step(uint32_t number, Fid& fid, FidEvent event, uint32_t errno_value) {
  const FidState* next = NextState(fid.state, event);
  introspector_.Fid(number, fid.state, event, next);
  if (next == nullptr) {
    return No(errno_value, fmt::format("fid {} is {}: {} is not allowed", number, StateName(fid.state), EventName(event)));
  }
  fid.state = *next;
  return {};
}

// For refusals decided before Step is reached. It reports the event as a refused transition, so
// the introspector hears of the attempt although the state table was never asked.
std::unexpected<Refusal> Session::Refused(uint32_t number, const Fid& fid, FidEvent event, Refusal why) {
  introspector_.Fid(number, fid.state, event, nullptr);
  return std::unexpected(std::move(why));
}

// --- session -----------------------------------------------------------------

Session::Reply Session::Version(const Request& req) {
  // A Tversion starts the session over: every fid goes.
  fids_.clear();
  // Cleared before the checks below, so a Tversion that fails or names an unknown dialect leaves
  // the session waiting for another one.
  negotiated_ = false;
  if (req.msize < kMinMsize) return No(kEINVAL, fmt::format("msize {} is below the minimum of {}", req.msize, kMinMsize));
  // The smaller of the two wins: with a maximum of 1048576, a client asking for 8192 gets 8192 and
  // one asking for 4194304 gets 1048576.
  const uint32_t msize = Has(Break::kMsizeGrow) ? config_.max_msize : std::min(req.msize, config_.max_msize);
  // A prefix is enough, and the reply names plain "9P2000.L" whatever followed it. "9P2000.u" gets
  // "unknown", which is a normal reply in 9P and not an error.
  if (!std::string_view(req.version).starts_with("9P2000.L")) {
    return ReplyBuilder(kRversion, kNoTag).U32(msize).Str("unknown").Finish();
  }
  negotiated_ = true;
  msize_ = msize;
  return ReplyBuilder(kRversion, kNoTag).U32(msize_).Str("9P2000.L").Finish();
}

Session::Reply Session::Auth(const Request&) {
  return No(kENOSYS, "this server needs no authentication; attach with afid NOFID");
}

Session::Reply Session::Attach(const Request& req) {
  if (req.afid != kNoFid) return No(kEINVAL, "there are no authentication fids; attach with afid NOFID");
  // Checked before the map is indexed, as indexing would hand back the existing fid and the attach
  // would overwrite it.
  if (fids_.contains(req.fid)) return No(kEBADF, fmt::format("fid {} is already in use", req.fid));
  // parent and name are left unset. A null parent is how Rename and Remove recognise a fid on the
  // root.
  Fid& fid = fids_[req.fid];
  fid.node = tree_.root();
  fid.cred = CredFor(req);
  // Changes the shared root itself, so every session sees the new owner.
  if (Has(Break::kAttachChownsRoot) && fid.cred.uid != 0) {
    fid.node->uid = fid.cred.uid;
    fid.node->gid = fid.cred.gid;
  }
  return ReplyBuilder(kRattach, req.tag).PutQid(fid.node->qid()).Finish();
}

Session::Reply Session::Flush(const Request& req) {
  // Requests are answered in arrival order: the old one is already answered.
  return BuildEmpty(kRflush, req.tag);
}

// Follows the names one by one on copies of the source's node, parent and name, and binds newfid
// only if all of them resolve. A walk that stops partway therefore leaves both fids as they were.
Session::Reply Session::Walk(const Request& req) {
  auto from = FindFid(req.fid);
  if (!from) return std::unexpected(from.error());
  Fid& src = **from;
  // newfid may equal fid, in which case a full walk moves the fid itself.
  if (req.newfid != req.fid && fids_.contains(req.newfid)) {
    return No(kEBADF, fmt::format("newfid {} is already in use", req.newfid));
  }
  if (auto ok = Step(req.fid, src, FidEvent::kWalkFrom, kEBADF); !ok) return std::unexpected(ok.error());
  std::shared_ptr<Inode> cur = src.node, parent = src.parent;
  std::string name = src.name;
  std::vector<Qid> qids;
  for (const std::string& w : req.wnames) {
    std::optional<Refusal> stop;
    // Applies to "." and ".." too: both need a directory with search permission to start from.
    if (!cur->IsDir()) stop = Refusal{kENOTDIR, fmt::format("{:?} is reached through a non-directory", w)};
    else if (!MayAccess(*cur, src.cred, kMayExec)) stop = Refusal{kEACCES, "no search permission"};
    else if (w.size() > kNameMax) stop = Refusal{kENAMETOOLONG, "name too long"};
    if (!stop) {
      if (w == ".") {
        // stays put
      } else if (w == "..") {
        // The root is its own parent: a walk never leaves the tree.
        if (!Has(Break::kDotdotStaysPut) && cur != tree_.root()) {
          Inode* up = cur->parent;
          cur = tree_.Owner(up);
          // Arriving at the root resets both to what Attach leaves, so the fid again counts as one
          // without a name.
          if (up == tree_.root().get()) {
            parent = nullptr;
            name.clear();
          } else {
            // The fid must know its new place: from /a/b/c, ".." gives node /a/b, parent /a and
            // name "b".
            parent = tree_.Owner(up->parent);
            name = tree_.NameIn(*up->parent, up);
          }
        }
      } else {
        auto child = tree_.Lookup(*cur, w);
        if (!child) {
          stop = Refusal{kENOENT, fmt::format("no entry {:?}", w)};
        } else {
          // The parent has to be taken before cur moves down to the child.
          parent = cur;
          name = w;
          cur = child;
        }
      }
    }
    if (stop) {
      // Failing on the first name is an error; failing later is a success with fewer qids. If the
      // second of three names is missing, the reply carries one qid.
      if (qids.empty()) return std::unexpected(*stop);
      break;  // a partial walk: the qids so far, and newfid stays unbound
    }
    qids.push_back(cur->qid());
  }
  // With no names at all, 0 equals 0, so newfid becomes a second fid at the same place.
  if (qids.size() == req.wnames.size()) {
    Fid fresh;
    fresh.node = cur;
    fresh.parent = parent;
    fresh.name = name;
    fresh.cred = src.cred;
    // When newfid equals fid this overwrites src, so nothing below may use it.
    fids_[req.newfid] = std::move(fresh);
  }
  ReplyBuilder b(kRwalk, req.tag);
  b.U16(static_cast<uint16_t>(qids.size()));
  for (const Qid& q : qids) b.PutQid(q);
  return b.Finish();
}

// Works out which open event applies, runs its own checks so that each gets a fitting errno,
// truncates if asked, and lets Step make the final move to an open state.
Session::Reply Session::Lopen(const Request& req) {
  auto found = FindFid(req.fid);
  if (!found) return std::unexpected(found.error());
  Fid& fid = **found;
  Inode& node = *fid.node;
  const uint32_t acc = req.flags & kAccMode;
  // A directory has one event of its own whatever the access mode; for other nodes the mode
  // decides.
  FidEvent event = node.IsDir() ? FidEvent::kLopenDir
                   : acc == kOWronly ? FidEvent::kLopenWrite
                   : acc == kORdwr ? FidEvent::kLopenRdwr
                                   : FidEvent::kLopenRead;
  // Puts the fid back to clean, so the normal path below opens it a second time.
  if (fid.state != FidState::kClean && Has(Break::kDoubleLopenOk)) fid.state = FidState::kClean;
  if (fid.state != FidState::kClean) {
    return Refused(req.fid, fid, event, Refusal{kEINVAL, "the fid is already open"});
  }
  if (acc == kAccMode) return Refused(req.fid, fid, event, Refusal{kEINVAL, "access mode 3 is not an open mode"});
  if (node.IsDir() && acc != 0 && !Has(Break::kLopenDirForWrite)) {
    return Refused(req.fid, fid, event, Refusal{kEISDIR, "a directory opens for reading only"});
  }
  if (!node.IsDir() && (req.flags & kODirectory)) {
    return Refused(req.fid, fid, event, Refusal{kENOTDIR, "O_DIRECTORY on a non-directory"});
  }
  // 40 is ELOOP on Linux, as open(2) gives for a symbolic link under O_NOFOLLOW.
  if (node.IsSymlink()) return Refused(req.fid, fid, event, Refusal{40, "symbolic links are not opened"});
  uint32_t need = 0;
  if (acc == 0 || acc == kORdwr) need |= kMayRead;
  // O_TRUNC asks for write permission even when the access mode is read-only.
  if (acc == kOWronly || acc == kORdwr || (req.flags & kOTrunc)) need |= kMayWrite;
  // Replaces what was gathered above, so a directory needs read permission only.
  if (node.IsDir()) need = kMayRead;
  if (!MayAccess(node, fid.cred, need)) return Refused(req.fid, fid, event, Refusal{kEACCES, "permission denied"});
  // Placed after the permission checks, so an open they refuse leaves the data alone. A file that
  // is already empty is not marked as modified.
  if ((req.flags & kOTrunc) && node.IsReg() && acc != 0 && node.data.length() != 0) {
    (void)node.data.Truncate(tree_.pool, 0);
    tree_.Modified(node);
  }
  if (auto ok = Step(req.fid, fid, event, kEINVAL); !ok) return std::unexpected(ok.error());
  fid.open_flags = req.flags;
  // The iounit is the payload that fits one message: an msize of 8192 gives 8168.
  return ReplyBuilder(kRlopen, req.tag).PutQid(node.qid()).U32(msize_ - kIoHeaderSize).Finish();
}

// The common part of Tlcreate, Tsymlink, Tmknod and Tmkdir. The caller passes a mode with the file
// type bits set and fills in what is special to the type afterwards. All checks come before
// tree_.Make, so a refusal creates no inode.
std::expected<std::shared_ptr<Inode>, Refusal> Session::MakeEntry(uint32_t dfid, FidEvent event,
                                                                  const std::string& name,
                                                                  uint32_t mode, uint32_t gid) {
  auto found = FindFid(dfid);
  if (!found) return std::unexpected(found.error());
  Fid& fid = **found;
  Inode& dir = *fid.node;
  if (fid.state != FidState::kClean) {
    return Refused(dfid, fid, event, Refusal{kEBADF, "an open fid cannot be the parent of a new entry"});
  }
  if (!dir.IsDir()) return Refused(dfid, fid, event, Refusal{kENOTDIR, "the parent is not a directory"});
  if (auto ok = CheckNameLength(name); !ok) return Refused(dfid, fid, event, ok.error());
  if (auto ok = MayChangeEntry(fid.cred, dir, nullptr); !ok) return Refused(dfid, fid, event, ok.error());
  if (dir.entries.contains(name)) return Refused(dfid, fid, event, Refusal{kEEXIST, fmt::format("{:?} exists", name)});
  // Looks at the type bits as the caller set them, so Mknod must have settled the type by now.
  if ((mode & kSIFMT) == kSIFCHR || (mode & kSIFMT) == kSIFBLK) {
    if (!fid.cred.root()) return Refused(dfid, fid, event, Refusal{kEPERM, "only root makes device nodes"});
  }
  // A set-group-id directory hands its group down, and to directories the
  // bit as well; elsewhere the group is the one the client asked for.
  if (dir.mode & kSISGID) {
    // Wins even over a group the client named: in a directory of group 50 with the bit set, a new
    // file gets group 50, and a new directory group 50 and the bit.
    gid = dir.gid;
    if ((mode & kSIFMT) == kSIFDIR) mode |= kSISGID;
  } else if (gid == kNoGid) {
    // With no group named, the new inode takes the one of the user who attached.
    gid = fid.cred.gid;
  }
  auto node = tree_.Make(mode, fid.cred.uid, gid);
  tree_.Insert(dir, name, node);
  tree_.Modified(dir);
  // Tlcreate moves its fid on by itself, into an open state.
  if (event == FidEvent::kDirMutate) {
    if (auto ok = Step(dfid, fid, event, kEBADF); !ok) return std::unexpected(ok.error());
  }
  return node;
}

// Creates the file through MakeEntry and then turns the directory fid into an open fid on the new
// file, so the client needs no walk or open afterwards.
Session::Reply Session::Lcreate(const Request& req) {
  auto found = FindFid(req.fid);
  if (!found) return std::unexpected(found.error());
  Fid& fid = **found;
  const uint32_t acc = req.flags & kAccMode;
  const FidEvent event = acc == kOWronly ? FidEvent::kLcreate
                         : acc == kORdwr ? FidEvent::kLcreateRdwr
                                         : FidEvent::kLcreateRead;
  if (acc == kAccMode) return Refused(req.fid, fid, event, Refusal{kEINVAL, "access mode 3 is not an open mode"});
  // Mode bits without a type are accepted and taken as a regular file.
  if ((req.mode & kSIFMT) != 0 && (req.mode & kSIFMT) != kSIFREG) {
    return Refused(req.fid, fid, event, Refusal{kEINVAL, "Tlcreate makes regular files only"});
  }
  // Asks the state table without moving the fid. The Step at the end would be too late to refuse,
  // as the file would exist by then.
  if (NextState(fid.state, event) == nullptr) {
    return Refused(req.fid, fid, event, Refusal{kEBADF, "an open fid cannot be the parent of a new file"});
  }
  auto node = MakeEntry(req.fid, event, req.name, kSIFREG | (req.mode & kPermMask), req.gid);
  if (!node) return std::unexpected(node.error());
  // The directory is saved before fid.node is replaced; it becomes the parent that a later Trename
  // or Tremove works on.
  std::shared_ptr<Inode> dir = fid.node;
  fid.parent = dir;
  fid.name = req.name;
  fid.node = *node;
  fid.open_flags = req.flags;
  if (auto ok = Step(req.fid, fid, event, kEBADF); !ok) return std::unexpected(ok.error());
  return ReplyBuilder(kRlcreate, req.tag).PutQid(fid.node->qid()).U32(msize_ - kIoHeaderSize).Finish();
}

Session::Reply Session::Symlink(const Request& req) {
  if (req.target.empty()) return No(kENOENT, "an empty symlink target");
  // Refuses a length equal to the limit too, because PATH_MAX on Linux counts the closing NUL.
  if (req.target.size() >= kPathMax) return No(kENAMETOOLONG, "symlink target too long");
  // Symbolic links have mode 0777 on Linux; the request carries no mode to use instead.
  auto node = MakeEntry(req.dfid, FidEvent::kDirMutate, req.name, kSIFLNK | 0777, req.gid);
  if (!node) return std::unexpected(node.error());
  (*node)->target = req.target;
  return ReplyBuilder(kRsymlink, req.tag).PutQid((*node)->qid()).Finish();
}

Session::Reply Session::Mknod(const Request& req) {
  uint32_t type = req.mode & kSIFMT;
  // No type bits means a regular file, as with mknod(2).
  if (type == 0) type = kSIFREG;
  if (type == kSIFDIR || type == kSIFLNK) return No(kEINVAL, "Tmknod makes no directories or symlinks");
  // Changed before MakeEntry, so the inode is a regular file from the start.
  if (type == kSIFIFO && Has(Break::kFifoAsFile)) type = kSIFREG;
  auto node = MakeEntry(req.dfid, FidEvent::kDirMutate, req.name, type | (req.mode & kPermMask), req.gid);
  if (!node) return std::unexpected(node.error());
  // Only device nodes carry a number, and other types keep the default; makedev packs the two
  // halves into the Linux encoding that Getattr sends on.
  if (type == kSIFCHR || type == kSIFBLK) (*node)->rdev = makedev(req.major, req.minor);
  return ReplyBuilder(kRmknod, req.tag).PutQid((*node)->qid()).Finish();
}

Session::Reply Session::Mkdir(const Request& req) {
  if ((req.mode & kSIFMT) != 0 && (req.mode & kSIFMT) != kSIFDIR) return No(kEINVAL, "Tmkdir makes directories only");
  const uint32_t perm = Has(Break::kMkdirIgnoresMode) ? 0755 : req.mode & kPermMask;
  auto node = MakeEntry(req.dfid, FidEvent::kDirMutate, req.name, kSIFDIR | perm, req.gid);
  if (!node) return std::unexpected(node.error());
  return ReplyBuilder(kRmkdir, req.tag).PutQid((*node)->qid()).Finish();
}

// Gives the inode behind fid a second name in the directory behind dfid. State and permission are
// checked on the directory's fid alone; the target's fid may be open and does not change state.
Session::Reply Session::Link(const Request& req) {
  auto dfound = FindFid(req.dfid);
  if (!dfound) return std::unexpected(dfound.error());
  auto tfound = FindFid(req.fid);
  if (!tfound) return std::unexpected(tfound.error());
  Fid& dfid = **dfound;
  std::shared_ptr<Inode> target = (*tfound)->node;
  const FidEvent event = FidEvent::kDirMutate;
  if (dfid.state != FidState::kClean) return Refused(req.dfid, dfid, event, Refusal{kEBADF, "the directory fid is open"});
  if (!dfid.node->IsDir()) return Refused(req.dfid, dfid, event, Refusal{kENOTDIR, "not a directory"});
  // A second name for a directory would break the single parent pointer that ".." and MoveEntry
  // rely on.
  if (target->IsDir()) return Refused(req.dfid, dfid, event, Refusal{kEPERM, "directories cannot be hard-linked"});
  if (auto ok = CheckNameLength(req.name); !ok) return Refused(req.dfid, dfid, event, ok.error());
  if (auto ok = MayChangeEntry(dfid.cred, *dfid.node, nullptr); !ok) return Refused(req.dfid, dfid, event, ok.error());
  if (dfid.node->entries.contains(req.name)) return Refused(req.dfid, dfid, event, Refusal{kEEXIST, "the name exists"});
  // Makes a separate inode, so the link count does not rise and later writes through one name do
  // not show under the other.
  if (Has(Break::kLinkCopies)) {
    auto copy = tree_.Make(target->mode, target->uid, target->gid);
    copy->rdev = target->rdev;
    copy->target = target->target;
    if (target->IsReg()) (void)copy->data.Write(tree_.pool, 0, target->data.Read(tree_.pool, 0, static_cast<uint32_t>(target->data.length())));
    target = copy;
  } else {
    ++target->nlink;
    tree_.Changed(*target);
  }
  tree_.Insert(*dfid.node, req.name, target);
  tree_.Modified(*dfid.node);
  if (auto ok = Step(req.dfid, dfid, event, kEBADF); !ok) return std::unexpected(ok.error());
  return BuildEmpty(kRlink, req.tag);
}

Session::Reply Session::Readlink(const Request& req) {
  auto found = FindFid(req.fid);
  if (!found) return std::unexpected(found.error());
  const Inode& node = *(*found)->node;
  if (!node.IsSymlink()) return No(kEINVAL, "not a symbolic link");
  std::string_view target = node.target;
  // remove_suffix needs at least one byte to take away; Symlink refuses empty targets.
  if (Has(Break::kReadlinkDropsLastByte)) target.remove_suffix(1);
  return ReplyBuilder(kRreadlink, req.tag).Str(target).Finish();
}

Session::Reply Session::Getattr(const Request& req) {
  auto found = FindFid(req.fid);
  if (!found) return std::unexpected(found.error());
  const Inode& n = *(*found)->node;
  uint32_t uid = n.uid, gid = n.gid;
  if (Has(Break::kRootNoUid) && &n == tree_.root().get()) uid = gid = kNoUid;
  // Counted in units of 512 bytes, as st_blocks is: with 4096-byte blocks each one counts as 8, so
  // three give 24.
  const uint64_t blocks = n.IsReg() ? n.data.blocks() * (tree_.pool.block_size / 512) : 0;
  ReplyBuilder b(kRgetattr, req.tag);
  b.U64(kGetattrAll).PutQid(n.qid());
  b.U32(n.mode).U32(uid).U32(gid).U64(n.nlink).U64(n.rdev).U64(n.size());
  b.U64(tree_.pool.block_size).U64(blocks);
  // The wire order of the four times; each is seconds, then nanoseconds.
  for (const Timespec* t : {&n.atime, &n.mtime, &n.ctime, &n.btime}) {
    b.U64(static_cast<uint64_t>(t->sec)).U64(static_cast<uint64_t>(t->nsec));
  }
  b.U64(0).U64(n.version);  // gen, data_version
  return b.Finish();
}

// Checks ownership and permission for all the parts named in valid, then applies them in an order
// where explicit values win over side effects.
Session::Reply Session::Setattr(const Request& req) {
  auto found = FindFid(req.fid);
  if (!found) return std::unexpected(found.error());
  const Cred& cred = (*found)->cred;
  Inode& n = *(*found)->node;
  const uint32_t valid = req.valid & kSetKnown;
  const bool owner = cred.root() || cred.uid == n.uid;
  // True only for a real change: the no-uid value and the present owner both count as nothing to
  // do. set_gid works the same way.
  const bool set_uid = (valid & kSetUid) && req.sa_uid != kNoUid && req.sa_uid != n.uid;
  const bool set_gid = (valid & kSetGid) && req.sa_gid != kNoGid && req.sa_gid != n.gid;

  // Every check first, so a refused request changes nothing.
  if ((valid & kSetMode) && !owner && !Has(Break::kChmodByAnyone)) return No(kEPERM, "only the owner changes the mode");
  // An owner may name its own uid, which changes nothing. Owner 1000 sending 1000 passes and
  // sending 1001 gets EPERM, as does anyone who is neither owner nor root, whatever uid they send.
  if ((valid & kSetUid) && req.sa_uid != kNoUid && !cred.root() && !(owner && !set_uid)) {
    return No(kEPERM, "only root gives a file away");
  }
  if (set_gid && !cred.root() && !(owner && req.sa_gid == cred.gid)) {
    return No(kEPERM, "the owner may only pick a group it belongs to");
  }
  if (valid & kSetSize) {
    if (n.IsDir()) return No(kEISDIR, "a directory has no size to set");
    if (!n.IsReg()) return No(kEINVAL, "only regular files have a size to set");
    if (!MayAccess(n, cred, kMayWrite)) return No(kEACCES, "no write permission");
    if (req.sa_size > tree_.pool.max_length) {
      return No(kEFBIG, fmt::format("size {} passes the file size limit {}", req.sa_size, tree_.pool.max_length));
    }
  }
  // Explicit times are for the owner or root, while "now" also goes to anyone with write
  // permission, as in utimensat(2). A set bit without its plain time bit is skipped.
  for (auto [bit, set_bit] : {std::pair{kSetAtime, kSetAtimeSet}, std::pair{kSetMtime, kSetMtimeSet}}) {
    if (!(valid & bit)) continue;
    if (valid & set_bit) {
      if (!owner) return No(kEPERM, "only the owner sets explicit times");
    } else if (!owner && !MayAccess(n, cred, kMayWrite)) {
      return No(kEACCES, "setting the time to now needs ownership or write permission");
    }
  }

  // Read once, so the times set to now by one request are equal.
  const Timespec now = tree_.Now();
  // Done before the mode is applied below, so a mode in the same request can set the bits again.
  if ((set_uid || set_gid) && !cred.root() && n.IsReg()) {
    // A non-root chown drops set-user-id, and set-group-id where it means
    // something (group execute set).
    n.mode &= ~kSISUID;
    if (n.mode & 0010) n.mode &= ~kSISGID;
  }
  // The file type stays; a client can change permission bits only.
  if (valid & kSetMode) n.mode = n.type() | (req.sa_mode & kPermMask);
  if (set_uid) n.uid = req.sa_uid;
  if (set_gid) n.gid = req.sa_gid;
  if ((valid & kSetSize) && !Has(Break::kSetattrSizeIgnored) && req.sa_size != n.data.length()) {
    auto done = n.data.Truncate(tree_.pool, req.sa_size);
    if (!done) return No(kEFBIG, std::move(done.error().detail));
    // The size change moves mtime first, so an explicit mtime in the same request, applied below,
    // has the last word.
    n.mtime = now;
  }
  if (valid & kSetAtime) n.atime = (valid & kSetAtimeSet) ? Timespec{static_cast<int64_t>(req.atime_sec), static_cast<int64_t>(req.atime_nsec)} : now;
  if (valid & kSetMtime) n.mtime = (valid & kSetMtimeSet) ? Timespec{static_cast<int64_t>(req.mtime_sec), static_cast<int64_t>(req.mtime_nsec)} : now;
  // As with utimensat(2) on Linux, setting atime or mtime (to now or to a
  // given value) is itself an inode change and moves ctime to now; only the
  // given values land in atime and mtime.
  if (valid & (kSetMode | kSetUid | kSetGid | kSetSize | kSetCtime | kSetAtime | kSetMtime)) n.ctime = now;
  // Rises for any known bit, even if the value was the same. A request with only unknown bits was
  // masked to 0 and leaves the version alone.
  if (valid != 0) ++n.version;
  return BuildEmpty(kRsetattr, req.tag);
}

// Binds newfid to a copy of an attribute's value, or of the list of names, and returns its size;
// Read then serves the bytes from the fid. Later changes to the inode's attributes do not show in
// that copy.
Session::Reply Session::Xattrwalk(const Request& req) {
  auto found = FindFid(req.fid);
  if (!found) return std::unexpected(found.error());
  Fid& src = **found;
  if (req.newfid != req.fid && fids_.contains(req.newfid)) return No(kEBADF, "newfid is in use");
  Fid fresh;
  fresh.node = src.node;
  fresh.parent = src.parent;
  fresh.name = src.name;
  fresh.cred = src.cred;
  // If the fid is turned into an attribute fid in place, its present state decides whether that is
  // allowed; a new fid is judged by its starting state.
  const Fid& before = req.newfid == req.fid ? src : fresh;
  const Inode& n = *src.node;
  // An empty name asks for the list in the form of listxattr(2), each name closed by a NUL:
  // "user.a" and "user.bc" give 7 + 8 = 15 bytes.
  if (req.name.empty()) {
    for (const auto& [name, value] : n.xattrs) {
      fresh.xattr_value.insert(fresh.xattr_value.end(), name.begin(), name.end());
      fresh.xattr_value.push_back(0);
    }
  } else {
    auto it = n.xattrs.find(req.name);
    if (it == n.xattrs.end()) return Refused(req.newfid, before, FidEvent::kXattrwalk, Refusal{kENODATA, "no such attribute"});
    fresh.xattr_value = it->second;
  }
  fresh.state = before.state;
  // Stepped before it enters the map, so a refusal binds nothing and leaves an existing fid
  // intact.
  if (auto ok = Step(req.newfid, fresh, FidEvent::kXattrwalk, kEBADF); !ok) return std::unexpected(ok.error());
  // Taken before the move below empties fresh.
  const uint64_t size = fresh.xattr_value.size();
  fids_[req.newfid] = std::move(fresh);
  return ReplyBuilder(kRxattrwalk, req.tag).U64(size).Finish();
}

// Only prepares the fid: Twrite then collects the value in it, and Clunk hands it to CommitXattr.
// The inode's attributes do not change until then.
Session::Reply Session::Xattrcreate(const Request& req) {
  auto found = FindFid(req.fid);
  if (!found) return std::unexpected(found.error());
  Fid& fid = **found;
  const FidEvent event = FidEvent::kXattrcreate;
  if (req.name.empty() || req.name.size() > kNameMax) return Refused(req.fid, fid, event, Refusal{kEINVAL, "bad attribute name"});
  // The owner passes even when the mode gives it no write permission.
  if (!MayAccess(*fid.node, fid.cred, kMayWrite) && fid.cred.uid != fid.node->uid) {
    return Refused(req.fid, fid, event, Refusal{kEACCES, "no write permission"});
  }
  if (auto ok = Step(req.fid, fid, event, kEBADF); !ok) return std::unexpected(ok.error());
  fid.xattr_name = req.name;
  fid.xattr_size = req.size;
  fid.xattr_flags = req.flags;
  fid.xattr_value.clear();
  return BuildEmpty(kRxattrcreate, req.tag);
}

std::expected<void, Refusal> Session::CommitXattr(Fid& fid) {
  // All announced bytes must have arrived, so a client that stops halfway leaves the old value in
  // place. Announcing 0 and writing nothing stores an empty value.
  if (fid.xattr_value.size() != fid.xattr_size) {
    return No(kEINVAL, fmt::format("{} bytes were announced but {} written", fid.xattr_size, fid.xattr_value.size()));
  }
  auto& attrs = fid.node->xattrs;
  const bool exists = attrs.contains(fid.xattr_name);
  if (!Has(Break::kXattrFlagsIgnored)) {
    // Tested here and not at Txattrcreate, because the attribute may have appeared or gone in
    // between.
    if ((fid.xattr_flags & kXattrCreate) && exists) return No(kEEXIST, "the attribute exists");
    if ((fid.xattr_flags & kXattrReplace) && !exists) return No(kENODATA, "no such attribute to replace");
  }
  // Moving the value out is fine because Clunk has already taken the fid out of the map.
  attrs[fid.xattr_name] = std::move(fid.xattr_value);
  tree_.Changed(*fid.node);
  return {};
}

Session::Reply Session::Read(const Request& req) {
  auto found = FindFid(req.fid);
  if (!found) return std::unexpected(found.error());
  Fid& fid = **found;
  // Only an open directory gets EISDIR; a directory fid that was never opened goes on to Step and
  // its EBADF.
  if (fid.node->IsDir() && fid.state == FidState::kOpenDir) {
    return Refused(req.fid, fid, FidEvent::kRead, Refusal{kEISDIR, "a directory is read with Treaddir"});
  }
  if (auto ok = Step(req.fid, fid, FidEvent::kRead, kEBADF); !ok) return std::unexpected(ok.error());
  // 11 is the 7-byte header and the 4-byte count, so an msize of 8192 returns at most 8181 bytes.
  // A larger request is cut short and not refused.
  const uint32_t count = std::min<uint32_t>(req.count, msize_ - 11);
  const uint64_t offset = Has(Break::kReadIgnoresOffset) ? 0 : req.offset;
  // Stays empty for nodes that are not regular files, so reading an open fifo or device looks like
  // the end of a file.
  Bytes data;
  if (fid.state == FidState::kXattrRead) {
    // An offset at or past the end returns no bytes. The test also keeps the unsigned subtraction
    // below from wrapping.
    if (offset < fid.xattr_value.size()) {
      const size_t n = std::min<uint64_t>(count, fid.xattr_value.size() - offset);
      data.assign(fid.xattr_value.begin() + offset, fid.xattr_value.begin() + offset + n);
    }
  } else if (fid.node->IsReg()) {
    data = fid.node->data.Read(tree_.pool, offset, count);
    if (Has(Break::kReadBumpsVersion)) ++fid.node->version;
  }
  return ReplyBuilder(kRread, req.tag).U32(static_cast<uint32_t>(data.size())).Raw(data).Finish();
}

// Serves two kinds of fid: one collecting an attribute value, whose bytes stay in the fid until it
// is clunked, and one open on a file, whose bytes go straight to the tree.
Session::Reply Session::Write(const Request& req) {
  auto found = FindFid(req.fid);
  if (!found) return std::unexpected(found.error());
  Fid& fid = **found;
  if (auto ok = Step(req.fid, fid, FidEvent::kWrite, kEBADF); !ok) return std::unexpected(ok.error());
  if (fid.state == FidState::kXattrWrite) {
    // Compares by subtraction, because offset plus length could wrap. With 10 bytes announced, 3
    // bytes at offset 8 are refused, as only 2 remain.
    if (req.offset > fid.xattr_size || req.data.size() > fid.xattr_size - req.offset) {
      return No(kERANGE, "writes past the announced attribute size");
    }
    // Grows but never shrinks, so chunks may arrive in any order; a gap reads as zeros until it is
    // filled.
    if (fid.xattr_value.size() < req.offset + req.data.size()) fid.xattr_value.resize(req.offset + req.data.size());
    std::copy(req.data.begin(), req.data.end(), fid.xattr_value.begin() + static_cast<ptrdiff_t>(req.offset));
    return ReplyBuilder(kRwrite, req.tag).U32(req.count).Finish();
  }
  Inode& n = *fid.node;
  if (!n.IsReg()) return No(kEINVAL, "only regular files hold data");
  // Looked up for each write, so an appending fid follows growth caused by other fids and
  // sessions.
  uint64_t offset = (fid.open_flags & kOAppend) ? n.data.length() : req.offset;
  if (offset > tree_.pool.max_length) {
    return No(kEFBIG, fmt::format("offset {} passes the file size limit {}", offset, tree_.pool.max_length));
  }
  // An empty write succeeds without marking the file as modified.
  if (!req.data.empty()) {
    auto done = n.data.Write(tree_.pool, offset, req.data);
    if (!done) {
      // Tells a file over its own limit from a store that cannot take more.
      return No(done.error().fault == servers::StorageFault::kFileTooLarge ? kEFBIG : kENOSPC,
                std::move(done.error().detail));
    }
    tree_.Modified(n);
  }
  return ReplyBuilder(kRwrite, req.tag).U32(req.count).Finish();
}

Session::Reply Session::Readdir(const Request& req) {
  auto found = FindFid(req.fid);
  if (!found) return std::unexpected(found.error());
  Fid& fid = **found;
  if (!fid.node->IsDir()) return Refused(req.fid, fid, FidEvent::kReaddir, Refusal{kENOTDIR, "not a directory"});
  if (auto ok = Step(req.fid, fid, FidEvent::kReaddir, kEBADF); !ok) return std::unexpected(ok.error());
  const Inode& dir = *fid.node;
  // The entries share the message with the same 11 bytes of header and count as in Read.
  const size_t room = std::min<size_t>(req.count, msize_ - 11);
  Bytes entries;
  // Offsets are cookies handed out as entries are made, so a listing
  // continued from any offset sees every entry that was there once, in
  // creation order, whatever was added or removed meanwhile.
  auto it = dir.by_cookie.upper_bound(req.offset);
  auto end = dir.by_cookie.end();
  if (Has(Break::kReaddirDropsLast) && !dir.by_cookie.empty()) end = std::prev(end);
  for (; it != end; ++it) {
    const Inode& child = *dir.entries.at(it->second).node;
    // Qid 13, cookie 8, type 1, name length 2, then the name: "abc" takes 27 bytes. It must agree
    // with what the builder writes below, or the entries could outgrow room.
    const size_t size = 13 + 8 + 1 + 2 + it->second.size();
    // Entries go out whole or not at all; the client continues from the cookie of the last one it
    // got.
    if (entries.size() + size > room) break;
    // The builder is used only to lay out one entry, so its tag means nothing and its seven header
    // bytes are cut off.
    Bytes one = ReplyBuilder(kRreaddir, 0).PutQid(child.qid()).U64(it->first).U8(DirentType(child)).Str(it->second).Finish();
    entries.insert(entries.end(), one.begin() + kHeaderSize, one.end());
  }
  return ReplyBuilder(kRreaddir, req.tag).U32(static_cast<uint32_t>(entries.size())).Raw(entries).Finish();
}

// The common part of Trenameat and Trename. It checks everything before it touches the tree,
// removes an entry that is being replaced, moves the node, and then updates this session's fids.
std::expected<void, Refusal> Session::MoveEntry(const Cred& cred, Inode& from, const std::string& name,
                                                Inode& to, const std::string& new_name) {
  if (!from.IsDir() || !to.IsDir()) return No(kENOTDIR, "not a directory");
  if (auto ok = CheckNameLength(name); !ok) return ok;
  if (auto ok = CheckNameLength(new_name); !ok) return ok;
  auto node = tree_.Lookup(from, name);
  if (!node) return No(kENOENT, fmt::format("no entry {:?}", name));
  // Comes after the lookup, so renaming a missing entry to itself is still ENOENT.
  if (&from == &to && name == new_name) return {};
  auto victim = tree_.Lookup(to, new_name);
  if (victim == node) return {};  // two names of one inode: nothing to do
  if (auto ok = MayChangeEntry(cred, from, node.get()); !ok) return ok;
  // Replacing an entry removes it, so the sticky rule also applies to the victim. With no victim
  // the pointer is null and only the directory's permissions count.
  if (auto ok = MayChangeEntry(cred, to, victim.get()); !ok) return ok;
  // Climbs from the target directory towards the root looking for the node. Moving /a into /a/b
  // starts at b, reaches a and is refused. Without this the subtree would hang on itself, cut off
  // from the root.
  if (node->IsDir()) {
    // A directory may not move below itself.
    for (Inode* up = &to;; up = up->parent) {
      if (up == node.get()) return No(kEINVAL, "a directory cannot move into its own subtree");
      // The climb ends at the root, which is its own parent, or at a node without one.
      if (up == up->parent || up->parent == nullptr) break;
    }
  }
  if (victim) {
    if (node->IsDir() && !victim->IsDir()) return No(kENOTDIR, "a directory cannot replace a non-directory");
    if (!node->IsDir() && victim->IsDir()) return No(kEISDIR, "a non-directory cannot replace a directory");
    if (victim->IsDir() && !victim->entries.empty()) return No(kENOTEMPTY, "the directory to replace is not empty");
    // The name must be free before Move puts the node there. The victim pointer keeps the old
    // inode alive for the line after.
    tree_.Erase(to, new_name);
    tree_.Changed(*victim);
  }
  tree_.Move(from, name, to, new_name);
  if (Has(Break::kRenameNewQid)) tree_.Renumber(*node);
  tree_.Changed(*node);
  tree_.Modified(from);
  if (&to != &from) tree_.Modified(to);
  // This session's fids walked through the old name follow the entry.
  for (auto& [number, fid] : fids_) {
    // All three must match, so a fid that reached the same inode through another hard link keeps
    // its own name.
    if (fid.parent.get() == &from && fid.name == name && fid.node == node) {
      fid.name = new_name;
      fid.parent = tree_.Owner(&to);
    }
  }
  return {};
}

Session::Reply Session::Renameat(const Request& req) {
  auto from = FindFid(req.dfid);
  if (!from) return std::unexpected(from.error());
  auto to = FindFid(req.newdfid);
  if (!to) return std::unexpected(to.error());
  // The first fid's user is the one checked, for both directories.
  auto ok = MoveEntry((*from)->cred, *(*from)->node, req.name, *(*to)->node, req.newname);
  if (!ok) return std::unexpected(ok.error());
  return BuildEmpty(kRrenameat, req.tag);
}

Session::Reply Session::Rename(const Request& req) {
  auto found = FindFid(req.fid);
  if (!found) return std::unexpected(found.error());
  auto to = FindFid(req.dfid);
  if (!to) return std::unexpected(to.error());
  Fid& fid = **found;
  // A fid without a parent is on the root.
  if (!fid.parent) return No(kEBUSY, "the root has no name to change");
  // Copies, because MoveEntry rewrites this fid's parent and name while it still holds references
  // to the ones it was given.
  std::shared_ptr<Inode> parent = fid.parent;
  std::string name = fid.name;
  auto ok = MoveEntry(fid.cred, *parent, name, *(*to)->node, req.name);
  if (!ok) return std::unexpected(ok.error());
  return BuildEmpty(kRrename, req.tag);
}

// Shared by Tunlinkat and Tremove. With check_dir_flag set, remove_dir must agree with what the
// entry is; Tremove has no such flag and takes either kind.
std::expected<void, Refusal> Session::RemoveEntry(const Cred& cred, Inode& dir, const std::string& name,
                                                  bool remove_dir, bool check_dir_flag) {
  if (!dir.IsDir()) return No(kENOTDIR, "not a directory");
  if (auto ok = CheckNameLength(name); !ok) return ok;
  auto node = tree_.Lookup(dir, name);
  if (!node) return No(kENOENT, fmt::format("no entry {:?}", name));
  if (auto ok = MayChangeEntry(cred, dir, node.get()); !ok) return ok;
  if (check_dir_flag) {
    if (node->IsDir() && !remove_dir) return No(kEISDIR, "a directory needs AT_REMOVEDIR");
    if (!node->IsDir() && remove_dir) return No(kENOTDIR, "AT_REMOVEDIR on a non-directory");
  }
  if (node->IsDir() && !node->entries.empty()) return No(kENOTEMPTY, "the directory is not empty");
  tree_.Erase(dir, name);
  // The inode is still there to be marked: node holds it, and so may fids that have the file open.
  if (!node->IsDir()) tree_.Changed(*node);
  tree_.Modified(dir);
  return {};
}

Session::Reply Session::Unlinkat(const Request& req) {
  auto found = FindFid(req.dfid);
  if (!found) return std::unexpected(found.error());
  // Only the AT_REMOVEDIR bit is looked at; other flags are ignored.
  auto ok = RemoveEntry((*found)->cred, *(*found)->node, req.name, (req.flags & kAtRemovedir) != 0, true);
  if (!ok) return std::unexpected(ok.error());
  return BuildEmpty(kRunlinkat, req.tag);
}

Session::Reply Session::Remove(const Request& req) {
  auto found = FindFid(req.fid);
  if (!found) return std::unexpected(found.error());
  // Moved out first, because the erase below ends the life of what found points to; the local copy
  // keeps the node and its parent alive.
  Fid fid = std::move(**found);
  fids_.erase(req.fid);  // clunked whatever happens
  if (!fid.parent) return No(kEBUSY, "the root cannot be removed");
  // The entry the fid was walked through, or failing that any entry of the
  // same directory that still names the inode.
  std::string name = fid.name;
  // The name may be out of date: another session's rename does not update this fid, and a
  // different file may since have taken the name.
  if (tree_.Lookup(*fid.parent, name) != fid.node) {
    name.clear();
    // Compares inodes, not names. If several hard links in the directory match, the last one
    // visited is removed.
    for (auto& [n, e] : fid.parent->entries) {
      if (e.node == fid.node) name = n;
    }
    if (name.empty()) return No(kENOENT, "the file is no longer in its directory");
  }
  auto ok = RemoveEntry(fid.cred, *fid.parent, name, fid.node->IsDir(), false);
  if (!ok) return std::unexpected(ok.error());
  return BuildEmpty(kRremove, req.tag);
}

Session::Reply Session::Clunk(const Request& req) {
  auto found = FindFid(req.fid);
  if (!found) return std::unexpected(found.error());
  Fid fid = std::move(**found);
  // Erased before the commit, so the fid is released even when its attribute is refused.
  fids_.erase(req.fid);
  // 9P2000.L applies an extended attribute when its fid is clunked.
  if (fid.state == FidState::kXattrWrite) {
    if (auto ok = CommitXattr(fid); !ok) return std::unexpected(ok.error());
  }
  return BuildEmpty(kRclunk, req.tag);
}

Session::Reply Session::Statfs(const Request& req) {
  auto found = FindFid(req.fid);
  if (!found) return std::unexpected(found.error());
  const BlockPool& pool = tree_.pool;
  // Every inode is charged one block, so free space falls as files are made
  // even before they hold data, as on the kernel's own file systems.
  const uint64_t used = pool.allocated + tree_.live_inodes();
  // Held at 0 because the unsigned difference would wrap. With a maximum of 131072, 100 blocks in
  // use and 20 inodes, 130952 are free.
  const uint64_t free_blocks = used >= pool.maximum ? 0 : pool.maximum - used;
  const uint64_t max_inodes = tree_.config.max_inodes;
  // Free and available blocks are the same number, as nothing is held back for root.
  return ReplyBuilder(kRstatfs, req.tag)
      .U32(0x01021997)  // V9FS_MAGIC
      .U32(static_cast<uint32_t>(pool.block_size))
      .U64(pool.maximum)
      .U64(free_blocks)
      .U64(free_blocks)
      .U64(max_inodes)
      .U64(tree_.live_inodes() >= max_inodes ? 0 : max_inodes - tree_.live_inodes())
      .U64(0x646f746c64)  // "dotld"
      .U32(Has(Break::kStatfsShortNames) ? 14 : kNameMax)
      .Finish();
}

Session::Reply Session::Fsync(const Request& req) {
  auto found = FindFid(req.fid);
  if (!found) return std::unexpected(found.error());
  if (Has(Break::kFsyncEnosys)) return No(kENOSYS, "fsync is not implemented");
  return BuildEmpty(kRfsync, req.tag);  // nothing is ever unwritten
}

// Locks hang on the inode, so they bind across fids and sessions, and their owner is the pair of
// client id and process id. The call never waits: a conflict is answered with "blocked", and
// asking again is up to the client.
Session::Reply Session::Lock(const Request& req) {
  auto found = FindFid(req.fid);
  if (!found) return std::unexpected(found.error());
  if (Has(Break::kLockEinval)) return No(kEINVAL, "locks are refused");
  if (req.lock_type > kLockUnlock) return No(kEINVAL, "lock type must be 0, 1 or 2");
  auto& locks = (*found)->node->locks;
  const uint64_t end = LockEnd(req.start, req.length);
  auto mine = [&](const PosixLock& l) { return l.client == req.client_id && l.proc_id == req.proc_id; };
  if (req.lock_type != kLockUnlock) {
    for (const PosixLock& l : locks) {
      // Two read locks may share a range; a conflict needs a different owner, an overlap and at
      // least one write lock.
      if (!mine(l) && Overlaps(l, req.start, end) && (l.type == kLockWrite || req.lock_type == kLockWrite)) {
        return ReplyBuilder(kRlock, req.tag).U8(kLockBlocked).Finish();
      }
    }
  }
  // The owner's overlapping ranges are replaced whole (no splitting).
  std::erase_if(locks, [&](const PosixLock& l) { return mine(l) && Overlaps(l, req.start, end); });
  // Added after the owner's overlapping ranges are gone, so one owner's locks on a file never
  // overlap each other.
  if (req.lock_type != kLockUnlock) locks.push_back(PosixLock{req.lock_type, req.start, end, req.client_id, req.proc_id});
  return ReplyBuilder(kRlock, req.tag).U8(kLockOk).Finish();
}

// Tests a lock without taking it. The reply describes the first conflicting lock found, or repeats
// the request with the type set to unlock when nothing is in the way.
Session::Reply Session::Getlock(const Request& req) {
  auto found = FindFid(req.fid);
  if (!found) return std::unexpected(found.error());
  const uint64_t end = LockEnd(req.start, req.length);
  for (const PosixLock& l : (*found)->node->locks) {
    const bool mine = l.client == req.client_id && l.proc_id == req.proc_id;
    if (!mine && Overlaps(l, req.start, end) && (l.type == kLockWrite || req.lock_type == kLockWrite)) {
      // Reverses LockEnd: 100 to 149 becomes length 50, and an open end becomes 0 again.
      const uint64_t length = l.end == UINT64_MAX ? 0 : l.end - l.start + 1;
      return ReplyBuilder(kRgetlock, req.tag).U8(l.type).U64(l.start).U64(length).U32(l.proc_id).Str(l.client).Finish();
    }
  }
  return ReplyBuilder(kRgetlock, req.tag).U8(kLockUnlock).U64(req.start).U64(req.length).U32(req.proc_id).Str(req.client_id).Finish();
}

}  // namespace corvin::dotld
