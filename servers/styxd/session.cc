/*
 * Answers 9P2000 requests for one connection. Handle takes a whole frame, decodes it, checks its
 * tag and the negotiation state, then calls the handler for its type; a handler returns reply
 * bytes or an error, which Handle turns into an Rerror. The handlers share fids_, which ties a
 * client's fid number to a tree node, a user and the open state, and Version must succeed before
 * the others are reached. The tree has state that outlives a request, so the work is done under
 * tree_.mu. Each Has(Break::...) test switches in one departure from the normal behaviour.
 */
#include "session.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include <fmt/format.h>

namespace corvin::styxd {
namespace {

constexpr uint32_t kPermBits = 0777;
// The mode bits a file may carry; anything else in a Tcreate perm (a
// 9P2000.u symlink or device bit, say) means nothing here and is dropped.
constexpr uint32_t kKnownModeBits = kDMDIR | kDMAPPEND | kDMEXCL | kDMTMP | kPermBits;
// The low two bits hold the access mode, so 3 covers all four of its values. Open and Create
// refuse a mode with any bit outside this set.
constexpr uint8_t kKnownOpenBits = 3 | kOTRUNC | kORCLOSE;
constexpr uint64_t kMaxOffset = uint64_t{1} << 63;  // offsets are signed on every real client
// An exclusive bound: Read accepts a count of 2^31-1 and refuses 2^31, before it cuts the count
// down to what a reply can hold.
constexpr uint64_t kMaxCount = uint64_t{1} << 31;

// Returns the bare error rather than a Reply, so the same call works in handlers and in FindFid,
// whose success types differ.
std::unexpected<StyxError> Fail(std::string_view canonical, std::string detail) {
  return std::unexpected(Refuse(canonical, std::move(detail)));
}

// A name a directory entry may have: not empty, not "." or "..", no "/"
// and no NUL. (Valid UTF-8 was already demanded of every string.)
std::optional<std::string> BadName(const std::string& name) {
  // The result is the reason for refusal, so a filled optional means the name is bad and nullopt
  // means it may be used.
  if (name.empty()) return "a name cannot be empty";
  if (name == "." || name == "..") return fmt::format("{:?} cannot name a directory entry", name);
  if (name.find('/') != std::string::npos) return fmt::format("name {:?} contains '/'", name);
  // A std::string can carry a NUL in its middle, since the wire format gives strings a length
  // rather than an end mark.
  if (name.find('\0') != std::string::npos) return "a name cannot contain a NUL byte";
  return std::nullopt;
}

// The permission bits an open mode asks for.
uint32_t NeedFor(uint8_t mode) {
  uint32_t need = 0;
  switch (mode & 3) {
    case kOREAD: need = kRead; break;
    case kOWRITE: need = kWrite; break;
    case kORDWR: need = kRead | kWrite; break;
    case kOEXEC: need = kExec; break;
  }
  // Truncating changes the file, so OREAD with OTRUNC asks for read and write permission together.
  if (mode & kOTRUNC) need |= kWrite;
  return need;
}

// OEXEC counts as reading: a fid opened for execution may be read, though the open asked for
// execute permission and not read.
bool OpenForReading(uint8_t mode) { return (mode & 3) != kOWRITE; }
bool OpenForWriting(uint8_t mode) { return (mode & 3) == kOWRITE || (mode & 3) == kORDWR; }

std::string_view OpenModeName(uint8_t mode) {
  // The order must follow the numeric values of the open modes, 0 to 3, because the masked mode is
  // used directly as the index.
  static constexpr std::string_view kNames[] = {"OREAD", "OWRITE", "ORDWR", "OEXEC"};
  return kNames[mode & 3];
}

}  // namespace

Session::Session(Tree& tree, const ServerConfig& config) : tree_(tree), config_(config) {}

Session::~Session() {
  // ReleaseAll expects the lock to be held. When a connection ends, its exclusive-use holds are
  // given up and its ORCLOSE files are removed from the shared tree.
  std::lock_guard lock(tree_.mu);
  ReleaseAll();
}

// The table is built on first use and then shared by all sessions. It also decides what counts as
// a request: a type with no entry is answered with ENOSYS before its body is decoded.
const std::map<uint8_t, Session::Handler>& Session::Handlers() {
  static const std::map<uint8_t, Handler> table = {
      {kTversion, &Session::Version}, {kTauth, &Session::Auth},     {kTattach, &Session::Attach},
      {kTflush, &Session::Flush},     {kTwalk, &Session::Walk},     {kTopen, &Session::Open},
      {kTcreate, &Session::Create},   {kTread, &Session::Read},     {kTwrite, &Session::Write},
      {kTclunk, &Session::Clunk},     {kTremove, &Session::Remove}, {kTstat, &Session::StatFid},
      {kTwstat, &Session::Wstat},
  };
  return table;
}

// Until a version is agreed the server's own maximum applies. That is also the state after a
// Tversion that failed, since Version clears negotiated_ before it judges the offer.
uint32_t Session::FrameLimit() const {
  if (negotiated_ && !Has(Break::kFrameSizeUnchecked)) return msize_;
  return config_.max_msize;
}

uint32_t Session::Iounit() const {
  if (Has(Break::kIounitOverMsize)) return msize_ * 2;
  if (Has(Break::kIounitIsMsize)) return msize_;
  // What is left of a message once the header of a read or write is taken off, so a client that
  // keeps to this size never exceeds msize.
  return msize_ - kIoHeaderSize;
}

Bytes Session::ErrorReply(uint16_t tag, const StyxError& error) const {
  // A client that has not negotiated yet gets the detail too, as it had no chance to ask for it.
  // After a plain 9P2000 agreement only the canonical string is sent.
  bool detailed = verbose_ || (!negotiated_ && !Has(Break::kPreVersionTerse));
  if (!detailed || error.detail.empty()) return BuildRerror(tag, error.canonical);
  std::string canonical(error.canonical);
  if (Has(Break::kVerbosePrefixTitleCase)) {
    // Starts at 1 because each step looks at the character before it; the first letter stays as it
    // is.
    for (size_t i = 1; i < canonical.size(); ++i) {
      if (canonical[i - 1] == ' ') canonical[i] = static_cast<char>(std::toupper(canonical[i]));
    }
  }
  std::string ename = fmt::format("{}: {}", canonical, error.detail);
  // A detail may quote what the client sent; the reply must still fit the
  // smallest msize any session can have.
  const size_t room = kMinMsize - kHeaderSize - 2;
  if (ename.size() > room) {
    ename.resize(room);
    while (!IsValidUtf8(ename)) ename.pop_back();  // never cut a character in half
  }
  return BuildRerror(tag, ename);
}

// The detail follows the same rule as other errors, shown before negotiation or in a verbose
// session. No tree node is touched, so the lock is not taken.
Bytes Session::FrameSizeError(uint16_t tag, std::string detail) const {
  return ErrorReply(tag, Refuse(kEIO, std::move(detail)));
}

Bytes Session::Handle(std::span<const uint8_t> frame) {
  // Held until the reply is built, so a handler's checks and the changes that follow them cannot
  // be split by another session using the same tree.
  std::lock_guard lock(tree_.mu);
  // The caller must pass at least the 7 header bytes: a 4-byte size, the type at index 4 and the
  // tag at 5 and 6. The tag is read ahead of decoding so that even a malformed request gets an
  // error under its own tag.
  const uint8_t type = frame[4];
  // Little-endian: bytes 0x34 0x12 make tag 0x1234.
  const auto tag = static_cast<uint16_t>(frame[5] | (frame[6] << 8));

  auto handler = Handlers().find(type);
  if (handler == Handlers().end()) {
    // An empty result stands for no reply at all.
    if (Has(Break::kUnknownTypeSilent)) return {};
    return ErrorReply(tag, Refuse(kENOSYS, fmt::format("message type {} ({}) is not a 9P2000 request",
                                                       type, MsgName(type))));
  }
  auto req = DecodeRequest(frame, Has(Break::kLaxStrings));
  if (!req) {
    std::string_view canonical = Has(Break::kDecodeErrorString) ? "bad message" : kEIO;
    return ErrorReply(tag, Refuse(canonical, req.error()));
  }
  // The two tag rules are mirror images: Tversion must use NOTAG and no other request may. Version
  // relies on this when it builds its replies with kNoTag instead of the request's tag.
  if (type == kTversion && tag != kNoTag) {
    return ErrorReply(tag, Refuse(kEINVAL, fmt::format("Tversion must carry tag NOTAG (0xFFFF), not {}", tag)));
  }
  if (type != kTversion && tag == kNoTag) {
    return ErrorReply(tag, Refuse(kEINVAL, fmt::format("tag NOTAG (0xFFFF) is reserved for Tversion; {} needs a tag of its own",
                                                       MsgName(type))));
  }
  // This gate lets the handlers use msize_ without a check of their own: Read and Iounit subtract
  // from it, and it is set only by a successful Version.
  if (type != kTversion && !negotiated_) {
    return ErrorReply(tag, Refuse(kEINVAL, fmt::format("{} before Tversion: negotiate a version first", MsgName(type))));
  }
  if (type == kTremove && Has(Break::kUnknownFidRemoveSilent) && !FindFid(req->fid)) return {};
  Reply reply = (this->*handler->second)(*req);
  // Handlers return errors without a tag or a choice of wording; both are settled here, in one
  // place.
  if (!reply) return ErrorReply(tag, reply.error());
  return std::move(*reply);
}

// --- session ---------------------------------------------------------------

Session::Reply Session::Version(const Request& req) {
  // A Tversion starts the session over: every fid goes, as if clunked.
  if (!Has(Break::kVersionKeepsFids)) ReleaseAll();
  // Read before the flag is set below. Because the flag is set ahead of any parsing, a first
  // Tversion that ends in "unknown" or an error still uses up the one chance to ask for relay.
  const bool first = !version_seen_;
  version_seen_ = true;
  // The relay latch: .relay shows only on a connection whose very first
  // Tversion asked for it, and any later Tversion closes it for good, so a
  // client handed the connection by a relay can never reopen it.
  const bool was_open = relay_open_;
  relay_open_ = Has(Break::kLatchNeverCloses) && was_open;
  // Cleared before the offer is judged, so a rejected Tversion leaves the session without a
  // version and other requests are refused until a later one succeeds.
  negotiated_ = false;
  verbose_ = false;

  // The smaller side wins: a client asking for 65536 from a server whose maximum is 8192 gets
  // 8192.
  const uint32_t msize = Has(Break::kMsizeGrow) ? config_.max_msize : std::min(req.msize, config_.max_msize);
  const std::string_view offer = req.version;
  // An unsupported version gets an ordinary Rversion saying "unknown", not an Rerror. This comes
  // before the msize minimum, so such an offer is answered this way however small its msize.
  if (!offer.starts_with("9P2000")) return BuildRversion(kNoTag, msize, "unknown");
  std::string_view rest = offer.substr(6);
  bool verbose = false, relay = false;
  // Only a suffix that begins with '+' is searched for capabilities. "9P2000.u+verbose" begins
  // with a dot, so its "+verbose" is not seen and the answer is plain 9P2000.
  if (rest.starts_with("+")) {
    // Capabilities: "+verbose" and "+relay" are understood; any other word
    // is ignored, so newer clients can offer more than this server knows.
    rest.remove_prefix(1);
    while (!rest.empty()) {
      // For "verbose+x+relay" the passes see "verbose", "x" and "relay". When no '+' is left, end
      // is npos, substr takes the whole rest and the loop ends. An empty word, as in "++", matches
      // nothing.
      size_t end = rest.find('+');
      std::string_view cap = rest.substr(0, end);
      if (cap == "verbose") verbose = true;
      // On a later Tversion the word is recognised but not granted, and the agreed string below
      // leaves it out so the client can tell.
      if (cap == "relay") relay = first;
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  } else if (!rest.empty() && !rest.starts_with(".")) {
    return BuildRversion(kNoTag, msize, "unknown");  // "9P20001" is no version of ours
  }
  // A dotted offer ("9P2000.u", "9P2000.L") is answered with plain 9P2000.
  if (req.msize < kMinMsize) {
    return Fail(kEINVAL, fmt::format("msize {} is below the minimum of {}", req.msize, kMinMsize));
  }
  // Session state is filled in only after the last check. The agreed string lists what was
  // granted, in a fixed order that need not match the offer.
  negotiated_ = true;
  verbose_ = verbose;
  relay_open_ = relay_open_ || relay;
  msize_ = msize;
  std::string agreed = "9P2000";
  if (verbose) agreed += "+verbose";
  if (relay) agreed += "+relay";
  return BuildRversion(kNoTag, msize_, agreed);
}

Session::Reply Session::Auth(const Request& req) {
  // Even when this reply is given, no fid is bound for the afid, and Attach still accepts nothing
  // but NOFID.
  if (Has(Break::kAuthAccepted)) return BuildRqid(kRauth, req.tag, Qid{0x08, 0, ~uint64_t{0}});
  return Fail(kENOSYS, "this server needs no authentication; attach with afid NOFID");
}

Session::Reply Session::Attach(const Request& req) {
  if (req.afid != kNoFid) {
    return Fail(kENOSYS, fmt::format("afid {} names no authentication fid: this server has none, "
                                     "attach with afid NOFID", req.afid));
  }
  if (req.fid == kNoFid) return Fail(kEBADF, "NOFID cannot be bound to the root");
  if (fids_.contains(req.fid)) return Fail(kEBADF, fmt::format("fid {} is already in use", req.fid));
  if (!req.aname.empty() && req.aname != "/") {
    return Fail(kENOENT, fmt::format("no tree called {:?}; attach with an empty aname", req.aname));
  }
  // The subscript creates the entry, so it comes after the checks; a refused attach leaves the fid
  // number free.
  Fid& fid = fids_[req.fid];
  fid.node = tree_.root();
  // Later permission checks use this user, and fids walked from this one inherit it.
  fid.user = req.uname;
  Qid qid = fid.node->qid();
  if (Has(Break::kAttachQidFile)) qid.type = 0;
  return BuildRqid(kRattach, req.tag, qid);
}

Session::Reply Session::Flush(const Request& req) {
  // Requests are answered in the order they arrive, so by the time a Tflush
  // is read the request it names has been answered already (or never
  // existed). Either way the reply is Rflush.
  if (Has(Break::kFlushRerror)) return Fail(kEINVAL, fmt::format("nothing to flush for tag {}", req.oldtag));
  return BuildEmpty(kRflush, req.tag);
}

// --- fids ------------------------------------------------------------------

std::expected<Fid*, StyxError> Session::FindFid(uint32_t fid) {
  // The pointer handed back points into fids_, so it must not be used once Release has erased that
  // entry.
  auto it = fids_.find(fid);
  if (it == fids_.end()) {
    return Fail(kEBADF, fmt::format("fid {} is not bound (never attached or walked, or clunked)", fid));
  }
  return &it->second;
}

void Session::Release(uint32_t id) {
  auto it = fids_.find(id);
  if (it == fids_.end()) return;
  // The fid is moved out and its entry erased first. The local copy holds a shared reference, so
  // the node stays alive through the steps below even if Unlink drops the tree's own.
  Fid fid = std::move(it->second);
  fids_.erase(it);
  Node& node = *fid.node;
  // Tests the fid's own flag rather than the node's mode, so the hold is given up even if a Twstat
  // cleared DMEXCL in the meantime.
  if (fid.exclusive) node.exclusive_held = false;
  // ORCLOSE: permission was checked at open; the file goes now unless it
  // went already. Directories never get here (they refuse ORCLOSE).
  if (fid.orclose && !node.removed && !node.fixed && node.parent != &node) {
    // Fetched before Unlink takes the node out of the tree, as the directory must still be marked
    // as changed afterwards.
    Node& parent = *node.parent;
    tree_.Unlink(node);
    Modified(parent, fid.user);
  }
}

// The caller must hold tree_.mu. Each pass starts again at begin() because Release erases the
// entry, which would leave a kept iterator invalid.
void Session::ReleaseAll() {
  while (!fids_.empty()) Release(fids_.begin()->first);
}

// Records a change of content: for a file its data, for a directory its set of entries. The
// version is part of the qid, so a client can compare qids to see that its cached copy is stale.
void Session::Modified(Node& node, const std::string& user) const {
  node.mtime = Now();
  node.muid = user;
  if (!Has(Break::kQidVersionFrozen)) ++node.version;
}

Session::Reply Session::Walk(const Request& req) {
  auto found = FindFid(req.fid);
  if (!found) return std::unexpected(found.error());
  Fid& from = **found;
  if (from.open) return Fail(kEBADF, fmt::format("fid {} is open; only an unopened fid can be walked", req.fid));
  if (req.newfid == kNoFid) return Fail(kEBADF, "newfid NOFID cannot be bound");
  // newfid may equal fid, in which case a complete walk moves the fid itself; any other number
  // must be free.
  if (req.newfid != req.fid && fids_.contains(req.newfid)) {
    return Fail(kEBADF, fmt::format("newfid {} is already in use", req.newfid));
  }
  if (req.wnames.size() > kMaxWalkNames) {
    return Fail(kEINVAL, fmt::format("{} names in one walk; at most {} are allowed", req.wnames.size(), kMaxWalkNames));
  }
  // Every name is checked before the first step, so a malformed third name fails the request even
  // if the first does not exist. ".." is let through here because BadName would refuse it, and the
  // walk below handles it.
  for (size_t i = 0; i < req.wnames.size(); ++i) {
    if (req.wnames[i] == "..") continue;
    if (auto why = BadName(req.wnames[i])) {
      return Fail(Has(Break::kBadNameMissing) ? kENOENT : kEINVAL, fmt::format("wname[{}]: {}", i, *why));
    }
  }
  if (from.node->removed) return Fail(kENOENT, fmt::format("fid {} names a file that was removed", req.fid));

  std::vector<Qid> qids;
  std::shared_ptr<Node> cur = from.node;
  if (req.wnames.empty() && Has(Break::kWalk0Qid)) qids.push_back(cur->qid());
  for (size_t i = 0; i < req.wnames.size(); ++i) {
    const std::string& name = req.wnames[i];
    std::optional<StyxError> stop;
    std::shared_ptr<Node> next;
    // The order matters: a non-directory has no entries to search, and search permission is needed
    // before a lookup can tell whether a name exists. Going up with ".." needs it too.
    if (!cur->IsDir()) {
      stop = Refuse(kENOTDIR, fmt::format("cannot walk to {:?}: {:?} is not a directory", name, cur->name));
    } else if (!Allowed(*cur, from.user, kExec)) {
      stop = Refuse(kEACCES, fmt::format("{} may not search directory {:?}", from.user, cur->name));
    } else if (name == "..") {
      next = tree_.ParentOf(*cur);  // the root is its own parent
    } else {
      next = tree_.Lookup(*cur, name, view());
      if (!next) stop = Refuse(kENOENT, fmt::format("{:?} has no entry {:?}", cur->name, name));
    }
    if (stop) {
      // Only a failure on the first name is an error. Walking a, b, c where c is missing returns
      // two qids and no error, and the client sees from the count that newfid was not bound.
      if (i == 0) return std::unexpected(*stop);
      break;  // a partial walk: the qids so far, and newfid stays unbound
    }
    cur = next;
    qids.push_back(cur->qid());
  }
  // The second test keeps the clone working when the extra qid was added above, since then there
  // is one qid for zero names.
  if (qids.size() == req.wnames.size() || req.wnames.empty()) {
    // The new fid takes over the node and the user but none of the open state or directory
    // listing.
    Fid clone;
    clone.node = cur;
    clone.user = from.user;
    // When newfid equals fid this overwrites the entry that from refers to, so everything needed
    // from it has been copied by now.
    fids_[req.newfid] = std::move(clone);
  }
  return BuildRwalk(req.tag, qids);
}

// --- open, create ----------------------------------------------------------

Session::Reply Session::Open(const Request& req) {
  auto found = FindFid(req.fid);
  if (!found) return std::unexpected(found.error());
  Fid& fid = **found;
  Node& node = *fid.node;
  if (fid.open && !Has(Break::kDoubleOpenOk)) return Fail(kEBADF, fmt::format("fid {} is already open", req.fid));
  if (req.mode & ~kKnownOpenBits) {
    return Fail(kEINVAL, fmt::format("open mode {:#04x} has bits 9P2000 does not define", req.mode));
  }
  if (node.removed) return Fail(kENOENT, fmt::format("{:?} was removed", node.name));
  // Compares the whole mode, so OEXEC on a directory is refused as well as writing.
  if (node.IsDir() && req.mode != kOREAD) {
    return Fail(kEISDIR, fmt::format("{:?} is a directory: it opens with OREAD alone (no writing, OTRUNC or ORCLOSE)",
                                     node.name));
  }
  if (!Has(Break::kOpenIgnoresPerms) && !Allowed(node, fid.user, NeedFor(req.mode))) {
    return Fail(kEACCES, fmt::format("{} may not open {:?} (mode {:o}, owner {}) for {}{}", fid.user, node.name,
                                     node.mode & kPermBits, node.uid, OpenModeName(req.mode),
                                     req.mode & kOTRUNC ? " with OTRUNC" : ""));
  }
  if (req.mode & kORCLOSE) {
    // Removing on clunk is removing: it needs write permission on the directory.
    if (node.fixed || node.parent == &node || !Allowed(*node.parent, fid.user, kWrite)) {
      return Fail(kEACCES, fmt::format("ORCLOSE needs permission to remove {:?}, which {} lacks", node.name, fid.user));
    }
  }
  // Comes before the truncation, so an open that is refused as busy leaves the contents alone.
  if ((node.mode & kDMEXCL) && node.exclusive_held) {
    return Fail(kEBUSY, fmt::format("{:?} is exclusive-use (DMEXCL) and already open", node.name));
  }
  bool truncate = (req.mode & kOTRUNC) || (Has(Break::kOpenWriteTruncates) && OpenForWriting(req.mode));
  // Other kinds have nothing stored to cut, so OTRUNC on a synthetic file succeeds and changes
  // nothing.
  if (truncate && node.kind == NodeKind::kFile) {
    (void)node.data.Truncate(tree_.pool, 0);
    Modified(node, fid.user);
  } else if (truncate && node.kind == NodeKind::kSetting) {
    node.setting->clear();
    Modified(node, fid.user);
  }
  fid.open = true;
  fid.mode = req.mode;
  fid.orclose = req.mode & kORCLOSE;
  // Both flags are set: the node's blocks further opens, and the fid's marks who holds it, so
  // releasing another fid on the same node does not end the hold.
  if (node.mode & kDMEXCL) fid.exclusive = node.exclusive_held = true;
  return BuildRopen(kRopen, req.tag, node.qid(), Iounit());
}

Session::Reply Session::Create(const Request& req) {
  auto found = FindFid(req.fid);
  if (!found) return std::unexpected(found.error());
  Fid& fid = **found;
  Node& dir = *fid.node;
  if (fid.open) return Fail(kEBADF, fmt::format("fid {} is open; create needs an unopened directory fid", req.fid));
  if (dir.removed) return Fail(kENOENT, fmt::format("{:?} was removed", dir.name));
  if (!dir.IsDir()) return Fail(kENOTDIR, fmt::format("{:?} is not a directory; files are created in directories", dir.name));
  if (auto why = BadName(req.name)) return Fail(kEINVAL, *why);
  if (req.mode & ~kKnownOpenBits) {
    return Fail(kEINVAL, fmt::format("open mode {:#04x} has bits 9P2000 does not define", req.mode));
  }
  uint32_t perm = req.perm & kKnownModeBits;
  const bool is_dir = perm & kDMDIR;
  if (is_dir && req.mode != kOREAD) {
    return Fail(kEISDIR, fmt::format("a new directory opens with OREAD only, not {:#04x}", req.mode));
  }
  // A reserved name this session cannot see is refused as reserved. One it can see falls through
  // to the next test and is reported as existing.
  if (tree_.IsReserved(dir, req.name) && !tree_.Lookup(dir, req.name, view())) {
    return Fail(kEACCES, fmt::format("{:?} is reserved for the server", req.name));
  }
  if (tree_.Lookup(dir, req.name, view())) {
    return Fail(kEEXIST, fmt::format("{:?} already exists in {:?}", req.name, dir.name));
  }
  if (dir.fixed) return Fail(kEACCES, fmt::format("{:?} belongs to the server; nothing can be created in it", dir.name));
  if (!Has(Break::kCreateIgnoresParent) && !Allowed(dir, fid.user, kWrite)) {
    return Fail(kEACCES, fmt::format("{} may not write in directory {:?} (mode {:o}, owner {})", fid.user, dir.name,
                                     dir.mode & kPermBits, dir.uid));
  }
  // The directory's permissions cap the new file's: a file gets at most the
  // directory's rw bits, a directory at most its rwx bits.
  const uint32_t cap = is_dir ? (dir.mode & 0777) : (dir.mode & 0666);
  const uint32_t mask = is_dir ? 0777 : 0666;
  perm &= ~mask | cap;

  // The creator becomes the owner, while the group comes from the directory.
  auto node = tree_.AddChild(dir, is_dir ? NodeKind::kDirectory : NodeKind::kFile, req.name, perm, fid.user, dir.gid);
  if (Has(Break::kCreateEpoch)) node->atime = node->mtime = 0;
  // Looks at the request's perm, because the unknown bits were already stripped from the local
  // copy.
  if (Has(Break::kStatRefusedForUnixBits)) node->asked_unknown_bits = (req.perm & ~kKnownModeBits) != 0;
  // The last use of dir, which refers to the fid's old node; the next step points the fid at the
  // new file.
  Modified(dir, fid.user);

  fid.node = node;
  // The mode is not tested against the new file's permissions. A file created 0444 with OWRITE can
  // still be written through this fid, since Write goes by the mode the fid was opened with.
  fid.open = true;
  fid.mode = req.mode;
  fid.orclose = req.mode & kORCLOSE;
  if (perm & kDMEXCL) fid.exclusive = node->exclusive_held = true;
  Qid qid = node->qid();
  if (Has(Break::kCreateQidFile)) qid.type = 0;
  return BuildRopen(kRcreate, req.tag, qid, Iounit());
}

// --- read, write -----------------------------------------------------------

Session::Reply Session::Read(const Request& req) {
  auto found = FindFid(req.fid);
  if (!found) return std::unexpected(found.error());
  Fid& fid = **found;
  Node& node = *fid.node;
  if (!fid.open && !Has(Break::kReadUnopened)) {
    return Fail(kEBADF, fmt::format("fid {} is not open; Topen it before reading", req.fid));
  }
  if (fid.open && !OpenForReading(fid.mode)) {
    return Fail(kEBADF, fmt::format("fid {} was opened OWRITE; it cannot be read", req.fid));
  }
  if (req.offset >= kMaxOffset) return Fail(kEINVAL, fmt::format("offset {} is past 2^63-1", req.offset));
  if (req.count >= kMaxCount) return Fail(kEINVAL, fmt::format("count {} is past 2^31-1", req.count));
  if (node.removed) return Fail(kENOENT, fmt::format("{:?} was removed", node.name));
  // A larger count is cut down rather than refused, so that the Rread fits msize; the client sees
  // a short read and asks again.
  const uint32_t count = std::min<uint32_t>(req.count, msize_ - kReadOverhead);
  node.atime = Now();
  switch (node.kind) {
    case NodeKind::kDirectory:
      return ReadDirectory(fid, req.tag, req.offset, count);
    case NodeKind::kFile:
      return BuildRread(req.tag, node.data.Read(tree_.pool, req.offset, count));
    case NodeKind::kSynthetic:
    case NodeKind::kSetting: {
      // Synthetic text is generated anew for each Tread, and the offset is applied to that fresh
      // text.
      std::string text = node.kind == NodeKind::kSynthetic ? node.generate() : *node.setting;
      if (node.kind == NodeKind::kSynthetic && node.name == "version" && Has(Break::kVersionNoTick)) {
        text = text.substr(0, text.find(' ')) + "\n";
      }
      // Reading at or past the end gives an empty reply, which is how 9P signals end of file. It
      // also keeps substr from throwing on an offset beyond the text.
      if (req.offset >= text.size()) return BuildRread(req.tag, {});
      std::string_view part = std::string_view(text).substr(req.offset, count);
      return BuildRread(req.tag, std::span(reinterpret_cast<const uint8_t*>(part.data()), part.size()));
    }
  }
  return Fail(kEIO, "unknown node kind");
}

Session::Reply Session::ReadDirectory(Fid& fid, uint16_t tag, uint64_t offset, uint32_t count) {
  // A directory reads as whole stat records. Offsets cannot be chosen
  // freely: a read starts at 0 (which takes a fresh listing) or exactly
  // where the previous one ended.
  if (offset == 0) {
    fid.listing.clear();
    // The listing keeps names, not nodes, and fixes the order for the reads that follow. A file
    // created later is not shown until a client starts again at 0.
    for (const auto& child : tree_.List(*fid.node, view())) fid.listing.push_back(child->name);
    if (Has(Break::kReaddirStopsAt128) && fid.listing.size() > 128) fid.listing.resize(128);
    fid.next_entry = 0;
    fid.next_offset = 0;
  } else if (offset != fid.next_offset) {
    return Fail(kEINVAL, fmt::format("directory read at offset {}: continue at {} (the previous offset plus the "
                                     "bytes it returned) or start again at 0", offset, fid.next_offset));
  }
  if (Has(Break::kReaddirEmpty)) return BuildRread(tag, {});
  if (Has(Break::kReaddirContinuationSkips) && offset != 0 && fid.next_entry < fid.listing.size()) {
    ++fid.next_entry;
  }
  Bytes out;
  while (fid.next_entry < fid.listing.size()) {
    // Looked up again for each record, so the stat is current even if the listing is old.
    auto child = tree_.Lookup(*fid.node, fid.listing[fid.next_entry], view());
    if (!child) {  // removed since the listing was taken
      ++fid.next_entry;
      continue;
    }
    Stat st = tree_.StatOf(*child);
    if (Has(Break::kNoDmdir)) st.mode &= ~kDMDIR;
    Bytes record = EncodeStat(st);
    if (Has(Break::kDirentSizeOff) && record.size() >= 2) ++record[0];  // the length stays, the size field lies
    // With three 70-byte records and a count of 150, the first read returns two of them, 140
    // bytes, and the next must come at offset 140.
    if (out.size() + record.size() > count) {
      // An empty reply would look like the end of the directory, so a count too small for one
      // record is an error. The position has not moved past that entry, so a retry with a larger
      // count finds it.
      if (out.empty()) {
        return Fail(kEINVAL, fmt::format("count {} cannot hold the next directory entry ({} bytes)", count, record.size()));
      }
      break;
    }
    out.insert(out.end(), record.begin(), record.end());
    ++fid.next_entry;
  }
  // At the end nothing is added, so repeated reads at the same offset keep returning an empty
  // reply.
  fid.next_offset += out.size();
  return BuildRread(tag, out);
}

Session::Reply Session::Write(const Request& req) {
  auto found = FindFid(req.fid);
  if (!found) return std::unexpected(found.error());
  Fid& fid = **found;
  Node& node = *fid.node;
  if (node.IsDir()) return Fail(kEISDIR, fmt::format("{:?} is a directory; directories cannot be written", node.name));
  if (!fid.open) return Fail(kEBADF, fmt::format("fid {} is not open; Topen it before writing", req.fid));
  // Permission was decided when the fid was opened, so a later change of the file's mode does not
  // normally stop a fid that is already open for writing.
  if (!OpenForWriting(fid.mode)) {
    return Fail(kEBADF, fmt::format("fid {} was opened {}; it cannot be written", req.fid, OpenModeName(fid.mode)));
  }
  if (req.offset >= kMaxOffset) return Fail(kEINVAL, fmt::format("offset {} is past 2^63-1", req.offset));
  if (node.removed) return Fail(kENOENT, fmt::format("{:?} was removed", node.name));
  if (Has(Break::kWriteRechecksPerms) && !Allowed(node, fid.user, kWrite)) {
    return Fail(kEACCES, fmt::format("{} may no longer write {:?}", fid.user, node.name));
  }
  uint64_t offset = req.offset;
  if (Has(Break::kWriteIgnoresOffset)) offset = 0;
  // The client's offset is ignored for such a file. The length is taken under the tree lock, so
  // two sessions appending cannot land on the same place.
  if ((node.mode & kDMAPPEND) && !Has(Break::kDmappendIgnored)) offset = node.length();  // append-only
  if (Has(Break::kNoLargeOffsets) && offset + req.data.size() > (uint64_t{2} << 30)) {
    return Fail(kEFBIG, "writes past 2 GiB are not supported");
  }
  switch (node.kind) {
    case NodeKind::kFile: {
      auto done = node.data.Write(tree_.pool, offset, req.data);
      if (!done) {
        // Storage reports why it failed: a file over its size limit becomes EFBIG, and any other
        // fault is answered as ENOSPC.
        const bool too_large = done.error().fault == servers::StorageFault::kFileTooLarge;
        return Fail(too_large ? kEFBIG : kENOSPC, std::move(done.error().detail));
      }
      break;
    }
    case NodeKind::kSetting: {
      std::string& value = *node.setting;
      // The sum cannot wrap, as the offset is below 2^63 and the data comes from a single frame.
      // It is checked before the resize, so a refused write leaves the value as it was.
      if (offset + req.data.size() > kMaxSettingLength) {
        return Fail(kEFBIG, fmt::format("{:?} holds at most {} bytes", node.name, kMaxSettingLength));
      }
      // The value only grows here, and a gap is filled with NULs: 2 bytes written at offset 5 of a
      // 3-byte value give 7 bytes, with NULs at 3 and 4. A write inside the value keeps what
      // follows it.
      if (value.size() < offset + req.data.size()) value.resize(offset + req.data.size(), '\0');
      std::copy(req.data.begin(), req.data.end(), value.begin() + static_cast<std::ptrdiff_t>(offset));
      break;
    }
    // Synthetic files end up here, as directories were refused at the top.
    default:
      return Fail(kEACCES, fmt::format("{:?} is read-only", node.name));
  }
  Modified(node, fid.user);
  return BuildRwrite(req.tag, static_cast<uint32_t>(req.data.size()));
}

// --- clunk, remove ---------------------------------------------------------

Session::Reply Session::Clunk(const Request& req) {
  auto found = FindFid(req.fid);
  if (!found) {
    if (Has(Break::kDoubleClunkOk)) return BuildEmpty(kRclunk, req.tag);
    return std::unexpected(found.error());
  }
  // Gives up an exclusive-use hold and, for ORCLOSE, removes the file before the reply is built.
  Release(req.fid);
  return BuildEmpty(kRclunk, req.tag);
}

Session::Reply Session::Remove(const Request& req) {
  auto found = FindFid(req.fid);
  if (!found) return std::unexpected(found.error());
  // The fid is clunked whether or not the remove succeeds.
  (*found)->orclose = false;  // the remove below is the only one
  // Copied out because Release destroys the fid. The shared pointer keeps the node usable until
  // the end of the handler.
  const std::string user = (*found)->user;
  const std::shared_ptr<Node> node = (*found)->node;
  // With orclose still set, this would unlink the node itself, and the client would be told that
  // the file was removed already.
  Release(req.fid);

  if (node.get() == tree_.root().get()) return Fail(kEACCES, "the root cannot be removed");
  if (node->removed) return Fail(kENOENT, fmt::format("{:?} was removed already", node->name));
  if (node->fixed) return Fail(kEACCES, fmt::format("{:?} belongs to the server and cannot be removed", node->name));
  Node& parent = *node->parent;
  // What counts is write permission on the directory; the file's own mode and owner play no part.
  if (!Allowed(parent, user, kWrite)) {
    return Fail(kEACCES, fmt::format("{} may not remove entries from {:?} (mode {:o}, owner {})", user, parent.name,
                                     parent.mode & kPermBits, parent.uid));
  }
  if (node->IsDir() && !node->children.empty()) {
    return Fail(kENOTEMPTY, fmt::format("directory {:?} still has {} entries", node->name, node->children.size()));
  }
  if (Has(Break::kRemoveKeepsFile)) return BuildEmpty(kRremove, req.tag);
  if (Has(Break::kBlocksNeverFreed) && node->kind == NodeKind::kFile) {
    tree_.pool.allocated += node->data.blocks();  // Unlink frees them; count them again
  }
  tree_.Unlink(*node);
  Modified(parent, user);
  return BuildEmpty(kRremove, req.tag);
}

// --- stat, wstat -----------------------------------------------------------

Session::Reply Session::StatFid(const Request& req) {
  auto found = FindFid(req.fid);
  if (!found) return std::unexpected(found.error());
  // A stat needs neither an open fid nor any permission on the file.
  const Node& node = *(*found)->node;
  if (node.removed) return Fail(kENOENT, fmt::format("{:?} was removed", node.name));
  if (Has(Break::kStatRefusedOnceModified) && node.version > 0) {
    return Fail(kEIO, fmt::format("{:?} has changed since it was made", node.name));
  }
  if (Has(Break::kStatRefusedForUnixBits) && node.asked_unknown_bits) {
    return Fail(kEIO, fmt::format("{:?} was created with mode bits 9P2000 does not define", node.name));
  }
  Stat st = tree_.StatOf(node);
  if (Has(Break::kNoDmdir)) st.mode &= ~kDMDIR;
  return BuildRstat(req.tag, st);
}

// Works in two phases: every requested change is checked first and then applied, so a refusal
// leaves the file as it was even when other fields of the same request were acceptable.
Session::Reply Session::Wstat(const Request& req) {
  auto found = FindFid(req.fid);
  if (!found) return std::unexpected(found.error());
  Fid& fid = **found;
  Node& node = *fid.node;
  if (node.removed) return Fail(kENOENT, fmt::format("{:?} was removed", node.name));
  const Stat& want = req.stat;
  const Qid cur = node.qid();

  // Each field either holds its "don't touch" value or asks for a change.
  // Asking for the value it already has is no change at all.
  const bool type_change = want.type != 0xFFFF && want.type != 0;
  const bool dev_change = want.dev != 0xFFFFFFFF && want.dev != 0;
  // The qid is left alone only if all three parts hold their "don't touch" value. Otherwise all
  // three must match the current qid, so 0xFF as type beside a correct version and path still
  // counts as a change.
  const bool qid_untouched = want.qid.type == 0xFF && want.qid.version == 0xFFFFFFFF && want.qid.path == ~uint64_t{0};
  const bool qid_change = !qid_untouched && (want.qid.type != cur.type || want.qid.version != cur.version ||
                                             want.qid.path != cur.path);
  const bool name_change = !want.name.empty() && want.name != node.name;
  const bool mode_change = want.mode != 0xFFFFFFFF && want.mode != node.mode;
  const bool atime_change = want.atime != 0xFFFFFFFF && want.atime != node.atime;
  const bool mtime_change = want.mtime != 0xFFFFFFFF && want.mtime != node.mtime;
  // Kept apart from length_change because a directory refuses any explicit length, even one equal
  // to what it reports now.
  const bool length_set = want.length != ~uint64_t{0};
  const bool length_change = length_set && want.length != node.length();
  const bool uid_change = !want.uid.empty() && want.uid != node.uid;
  const bool gid_change = !want.gid.empty() && want.gid != node.gid;
  const bool muid_change = !want.muid.empty() && want.muid != node.muid;

  if (type_change || dev_change || qid_change || muid_change) {
    return Fail(kEINVAL, "type, dev, qid and muid cannot be changed by Twstat");
  }
  if (length_set && node.IsDir()) {
    return Fail(kEISDIR, fmt::format("{:?} is a directory; a directory has no length to set", node.name));
  }
  if (!(name_change || mode_change || atime_change || mtime_change || length_change || uid_change || gid_change)) {
    return BuildEmpty(kRwstat, req.tag);  // nothing to do: allowed to anyone
  }
  if (node.fixed) return Fail(kEACCES, fmt::format("{:?} belongs to the server and cannot be changed", node.name));
  if (fid.user != node.uid) {
    return Fail(kEACCES, fmt::format("only the owner, {}, may change {:?}; {} may not", node.uid, node.name, fid.user));
  }
  if (uid_change) return Fail(kEACCES, "the owner of a file cannot be changed");
  // A user's only group here is the one that bears the user's own name, so an owner can move a
  // file to that group and no other.
  if (gid_change && want.gid != fid.user) {
    return Fail(kEACCES, fmt::format("{} is not a member of group {:?}", fid.user, want.gid));
  }
  if (mode_change) {
    // A file cannot become a directory or the reverse, so a new mode must repeat the node's DMDIR
    // bit.
    if ((want.mode & kDMDIR) != (node.mode & kDMDIR)) return Fail(kEINVAL, "the DMDIR bit cannot be changed");
    if (want.mode & ~kKnownModeBits) return Fail(kEINVAL, fmt::format("mode {:#010x} has bits 9P2000 does not define", want.mode));
  }
  // Being the owner is not enough for a new length: it changes the contents, so the mode must
  // grant write permission as well.
  if (length_change && !Allowed(node, fid.user, kWrite)) {
    return Fail(kEACCES, fmt::format("{} may not write {:?}, so cannot change its length", fid.user, node.name));
  }
  if (length_change && want.length > tree_.pool.max_length) {
    return Fail(kEFBIG, fmt::format("length {} passes the file length limit of {} bytes", want.length, tree_.pool.max_length));
  }
  Node* parent = node.parent;
  if (name_change) {
    if (&node == tree_.root().get()) return Fail(kEACCES, "the root cannot be renamed");
    if (auto why = BadName(want.name)) return Fail(kEINVAL, *why);
    // Unlike Create, this refuses a reserved name whether or not the session can see it.
    if (tree_.IsReserved(*parent, want.name)) return Fail(kEACCES, fmt::format("{:?} is reserved for the server", want.name));
    if (parent->children.contains(want.name)) {
      return Fail(kEEXIST, fmt::format("{:?} already exists in {:?}", want.name, parent->name));
    }
    if (!Allowed(*parent, fid.user, kWrite)) {
      return Fail(kEACCES, fmt::format("{} may not write in directory {:?}", fid.user, parent->name));
    }
  }

  // Every check passed: apply all of it.
  if (name_change && !Has(Break::kWstatIgnoresName)) {
    tree_.Rename(node, want.name);
    // A rename changes the directory's entries and not the file, so the directory gets the new
    // mtime and version.
    Modified(*parent, fid.user);
  }
  if (mode_change) node.mode = want.mode;
  if (length_change) {
    if (node.kind == NodeKind::kFile) (void)node.data.Truncate(tree_.pool, want.length);
    if (Has(Break::kWstatLengthResetsMode)) node.mode = (node.mode & ~0777u) | 0666u;
    // Among the file's own fields only a length change raises its version; a new mode, group or
    // time leaves it alone.
    Modified(node, fid.user);
  }
  if (gid_change) node.gid = want.gid;
  // Comes after Modified, which sets mtime to the present, so a request that changes both length
  // and mtime ends with the time the client asked for.
  if (mtime_change) node.mtime = want.mtime;
  if (atime_change) node.atime = want.atime;
  return BuildEmpty(kRwstat, req.tag);
}

}  // namespace corvin::styxd
