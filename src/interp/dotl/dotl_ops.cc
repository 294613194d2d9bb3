/*
 * Carries out file operations on a session's 9P client, with two separate ways to report trouble.
 * A bad argument comes back as a failed Result, before the operation's client call is made; a
 * refusal by the client is a successful Result whose OpResult carries an error name. Steps refer
 * to files by number: attach, walk and create register a file and return its number, later
 * operations look it up, and clunk, remove and create withdraw one. The session also keeps a path
 * for each registered file, which setxattr needs to reach the same file again. DotlOperations()
 * ties the functions to their names, and the helpers after the operations shape flags, modes and
 * results.
 */
#include "interp/dotl/dotl_ops.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "base/hex.h"
#include "interp/args.h"
#include "interp/dotl/raw_probes.h"
#include "interp/error_names.h"

namespace corvin::dotl {

namespace {

// The second field of OpResult tells the outcomes apart: empty for success, an error name
// otherwise. refused() derives that name from the client's error, while named() takes one the
// caller has already worked out.
OpResult ok(Value v = Value()) { return OpResult{std::move(v), ""}; }
OpResult refused(const Error& e) { return OpResult{Value(), werrno(e)}; }
OpResult named(std::string name) { return OpResult{Value(), std::move(name)}; }
OpResult statusOf(const Status& st) { return st ? ok() : refused(st.error()); }

// Reads a file number and looks it up at once.
p9::File* fileArg(Session& s, ArgReader& a, std::string_view key) {
  int64_t id = a.Read(intArg, key);
  // If the read failed, `id` is 0 and the lookup still runs, but Check() drops its outcome because
  // the first error is already held. The pointer is null after any failure, so callers must test
  // a.ok() before they use it.
  return a.Check(s.FileByID(id));
}

// Has the parameters and result that ArgReader::Read() expects, as do flagsArg, hexArg and
// lockTypeArg, so a parse error becomes the reader's first error like any other. The mode has to
// be a string: the number 755 is refused, not taken as decimal.
Result<uint32_t> modeArg(const Object& args, std::string_view key) {
  auto text = stringArg(args, key);
  if (!text) return Fail(text.error());
  return parseMode(*text);
}

Result<p9::OpenFlags> flagsArg(const Object& args, std::string_view key) {
  auto text = stringArg(args, key);
  if (!text) return Fail(text.error());
  return parseOpenFlags(*text);
}

Result<Bytes> hexArg(const Object& args, std::string_view key) {
  auto text = stringArg(args, key);
  if (!text) return Fail(text.error());
  auto bytes = HexDecode(*text);
  // The prefix is fixed text, not `key`; both callers read "data_hex".
  if (!bytes) return Fail(bytes.error().Wrap("data_hex"));
  return bytes;
}

// A symbolic argument: the value of the one name it may hold, else 0.
uint32_t symbolArg(const Object& args, std::string_view key,
                   std::initializer_list<std::pair<std::string_view, uint32_t>> names) {
  const Value* v = args.contains(key) ? &args.find(key)->second : nullptr;
  if (v == nullptr || !v->is_string()) return 0;
  // The whole string must equal one name. "XATTR_CREATE|XATTR_REPLACE" matches neither and gives
  // 0, and so does a number.
  for (const auto& [name, bits] : names) {
    if (v->as_string() == name) return bits;
  }
  return 0;
}

// A group that may be left out: absent or unusable is group 0.
p9::GID optGidArg(const Object& args) {
  // Calls intArg() directly instead of through an ArgReader, so a bad gid is dropped here and
  // can't fail the step. A decimal string such as "5" is accepted.
  auto g = intArg(args, "gid");
  return g ? static_cast<p9::GID>(*g) : 0;
}

bool present(const Object& args, std::string_view key) {
  auto it = args.find(key);
  // A key that is there but holds an absent value counts as not given.
  return it != args.end() && !it->second.is_absent();
}

std::vector<std::string> joined(std::vector<std::string> base, std::span<const std::string> more) {
  // `base` is this function's own copy, so extending it leaves the caller's path alone: {"a"} with
  // {"b", "c"} gives {"a", "b", "c"}.
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

Result<OpResult> opAttach(Session& s, const Object& args) {
  // Stays in force when uid is left out, so the client is told "no uid" and not uid 0.
  p9::UID uid = p9::kNoUID;
  if (auto it = args.find("uid"); it != args.end() && !it->second.is_absent()) {
    const Value& v = it->second;
    if (v.is_int()) {
      uid = static_cast<p9::UID>(v.as_int());
    } else if (v.is_number()) {
      uid = static_cast<p9::UID>(TruncateToInt64(v.as_number()));
    } else {
      // Stricter than intArg(): a string is refused here even if it holds digits.
      return Failf("arg uid: want int, got {}", KindName(v));
    }
  }
  std::string aname = optStringArg(args, "aname", "");
  auto root = s.Client->AttachAs(aname, uid);
  if (!root) return refused(root.error());
  // The root is registered with an empty path, which makes the paths built by walk and create
  // relative to the attach point.
  return ok(Value(s.RegisterFile(std::move(*root), {})));
}

Result<OpResult> opWalk(Session& s, const Object& args) {
  ArgReader a(args);
  // The number is kept beside the pointer because PathOf() below looks the path up by number.
  int64_t from = a.Read(intArg, "from");
  p9::File* f = a.Check(s.FileByID(from));
  auto names = a.Read(stringSliceArg, "names");
  if (!a.ok()) return a.Failure();

  auto w = f->Walk(names);
  if (!w) return refused(w.error());
  // Fewer QIDs than names means the walk stopped on the way, for example two QIDs for {"a", "b",
  // "c"}. Any file that came with it is closed and not registered, and the answer is a name made
  // from the QIDs that were reached. An empty `names` can't get in here, since 0 < 0 is false; it
  // registers another file under the same path.
  if (w->QIDs.size() < names.size()) {
    if (w->File) (void)w->File->Close();
    return named(PartialWalkName(w->QIDs));
  }
  List qids;
  for (const auto& q : w->QIDs) qids.emplace_back(qidToMap(q));
  // `from` stays registered; the new file gets a number of its own.
  int64_t id = s.RegisterFile(std::move(w->File), joined(s.PathOf(from), names));
  return ok(Object{{"qids", Value(std::move(qids))}, {"fid", Value(id)}});
}

Result<OpResult> opMkdir(Session& s, const Object& args) {
  ArgReader a(args);
  p9::File* parent = fileArg(s, a, "parent");
  auto name = a.Read(stringArg, "name");
  uint32_t mode = a.Read(modeArg, "mode");
  // Required here and in create, whereas symlink and mknod take a missing gid as group 0.
  int64_t gid = a.Read(intArg, "gid");
  if (!a.ok()) return a.Failure();
  auto q = parent->Mkdir(name, mode, p9::kNoUID, static_cast<p9::GID>(gid));
  if (!q) return refused(q.error());
  return ok(qidToMap(*q));
}

Result<OpResult> opCreate(Session& s, const Object& args) {
  ArgReader a(args);
  int64_t pid = a.Read(intArg, "parent");
  p9::File* parent = a.Check(s.FileByID(pid));
  auto name = a.Read(stringArg, "name");
  p9::OpenFlags flags = a.Read(flagsArg, "flags");
  uint32_t mode = a.Read(modeArg, "mode");
  int64_t gid = a.Read(intArg, "gid");
  if (!a.ok()) return a.Failure();
  auto r = parent->Create(name, flags, mode, p9::kNoUID, static_cast<p9::GID>(gid));
  // A refusal returns before anything is withdrawn, so the parent keeps its number.
  if (!r) return refused(r.error());
  // The parent's fid now stands for the created, open file.
  std::vector<std::string> path = s.PathOf(pid);
  path.push_back(name);
  // The path was taken while `pid` was still registered. WithdrawFile() hands the file over and
  // RegisterFile() files it again under the longer path, so steps must go on with the returned
  // "fid" and walk anew if they need the directory.
  int64_t id = s.RegisterFile(s.WithdrawFile(pid), std::move(path));
  return ok(Object{{"qid", Value(qidToMap(r->QID))},
                   {"fid", Value(id)},
                   {"iounit", Value(r->IoUnit)}});
}

Result<OpResult> opGetattr(Session& s, const Object& args) {
  ArgReader a(args);
  p9::File* f = fileArg(s, a, "fid");
  if (!a.ok()) return a.Failure();
  auto g = f->GetAttr(p9::AttrMask::All());
  if (!g) return refused(g.error());
  const p9::Attr& at = g->Attr;
  Object q = qidToMap(g->QID);
  // Copied out before `q` is moved into the result below; read afterwards, it would come from a
  // moved-from object.
  Value type = q["type"];
  // "mode" keeps just the bits of kPermissionMask, while "full_mode" shows everything the server
  // sent.
  return ok(Object{
      {"qid", Value(std::move(q))},
      {"type", std::move(type)},
      {"mode", Value(octalMode(at.Mode & p9::kPermissionMask))},
      {"full_mode", Value(octalMode(at.Mode))},
      {"uid", Value(at.UID)},
      {"gid", Value(at.GID)},
      {"nlink", Value(at.NLink)},
      {"rdev", Value(at.RDev)},
      {"size", Value(at.Size)},
      {"atime", Value(at.ATimeSeconds)},
      {"atime_nsec", Value(at.ATimeNanoSeconds)},
      {"mtime", Value(at.MTimeSeconds)},
      {"mtime_nsec", Value(at.MTimeNanoSeconds)},
      {"ctime", Value(at.CTimeSeconds)},
      {"ctime_nsec", Value(at.CTimeNanoSeconds)},
  });
}

Result<OpResult> opClunk(Session& s, const Object& args) {
  ArgReader a(args);
  int64_t id = a.Read(intArg, "fid");
  p9::File* f = a.Check(s.FileByID(id));
  if (!a.ok()) return a.Failure();
  Status st = f->Close();
  // A refused close leaves the number registered, unlike remove. The order matters on success too:
  // `f` comes from the session's table, so it is closed before it is withdrawn.
  if (!st) return refused(st.error());
  s.WithdrawFile(id);
  return ok();
}

Result<OpResult> opRemove(Session& s, const Object& args) {
  ArgReader a(args);
  int64_t id = a.Read(intArg, "fid");
  p9::File* f = a.Check(s.FileByID(id));
  if (!a.ok()) return a.Failure();
  // The outcome is kept in `st` because `f` is not to be used once its number has been withdrawn.
  Status st = f->Remove();
  s.WithdrawFile(id);  // the fid is gone whatever the server said
  return statusOf(st);
}

Result<OpResult> opUnlinkat(Session& s, const Object& args) {
  ArgReader a(args);
  p9::File* dir = fileArg(s, a, "dfid");
  auto name = a.Read(stringArg, "name");
  if (!a.ok()) return a.Failure();
  // Optional and unable to fail: anything but the text "AT_REMOVEDIR" sends no flag.
  uint32_t flags = symbolArg(args, "flags", {{"AT_REMOVEDIR", 0x200}});
  return statusOf(dir->UnlinkAt(name, flags));
}

Result<OpResult> opWrite(Session& s, const Object& args) {
  ArgReader a(args);
  p9::File* f = fileArg(s, a, "fid");
  // Doesn't go through the reader, so a missing or unusable offset is 0 and not an error.
  int64_t offset = optIntArg(args, "offset", 0);
  Bytes data = a.Read(hexArg, "data_hex");
  if (!a.ok()) return a.Failure();
  p9::IoResult r = f->WriteAt(data, static_cast<uint64_t>(offset));
  if (r.err) return refused(*r.err);
  // One WriteAt() call is made and its count reported as it is; the rest of a short write is not
  // sent again.
  return ok(Object{{"count", Value(static_cast<uint64_t>(r.n))}});
}

Result<OpResult> opRead(Session& s, const Object& args) {
  ArgReader a(args);
  p9::File* f = fileArg(s, a, "fid");
  int64_t offset = optIntArg(args, "offset", 0);
  int64_t count = a.Read(intArg, "count");
  if (!a.ok()) return a.Failure();
  // Comes after the a.ok() test, since an unreadable count is 0 and would pass as a valid empty
  // read. It must come before the cast below, which would turn -1 into an enormous size. Exactly
  // kMaxReadCount is still allowed.
  if (count < 0 || count > kMaxReadCount) {
    return Failf("arg \"count\": {} out of range", count);
  }
  Bytes buf(static_cast<size_t>(count));
  p9::IoResult r = f->ReadAt(buf, static_cast<uint64_t>(offset));
  // The end of the file is an answer, not a refusal.
  if (r.err && r.err->kind() != Error::Kind::kEof) return refused(*r.err);
  // Cuts the buffer to what arrived, so the unused zero bytes don't show up as data. With a count
  // of 8 and 3 bytes read, "data" has 6 hex digits and "count" is 3; at the end of the file they
  // are "" and 0.
  buf.resize(r.n);
  return ok(Object{{"data", Value(HexEncode(buf))}, {"count", Value(static_cast<uint64_t>(r.n))}});
}

Result<OpResult> opLopen(Session& s, const Object& args) {
  ArgReader a(args);
  p9::File* f = fileArg(s, a, "fid");
  p9::OpenFlags flags = a.Read(flagsArg, "flags");
  if (!a.ok()) return a.Failure();
  // Opens the file in place: the number stays the same, so the result holds no new "fid".
  auto r = f->Open(flags);
  if (!r) return refused(r.error());
  return ok(Object{{"qid", Value(qidToMap(r->QID))}, {"iounit", Value(r->IoUnit)}});
}

Result<OpResult> opReaddir(Session& s, const Object& args) {
  ArgReader a(args);
  p9::File* f = fileArg(s, a, "fid");
  if (!a.ok()) return a.Failure();
  int64_t offset = optIntArg(args, "offset", 0);
  // Both values are optional. To read a long directory, a fixture passes "next_offset" back as
  // "offset" until "done" is true.
  int64_t count = optIntArg(args, "count", 4096);
  auto r = f->Readdir(static_cast<uint64_t>(offset), static_cast<uint32_t>(count));
  if (!r) return refused(r.error());
  return ok(readdirToMap(*r));
}

Result<OpResult> opSetattr(Session& s, const Object& args) {
  ArgReader a(args);
  int64_t id = a.Read(intArg, "fid");
  if (!a.ok()) return a.Failure();
  auto f = s.FileByID(id);
  // An unreadable fid fails the step above, but a number that is not in the table is answered as
  // the refusal "EBADF", so a fixture can expect it. Operations that look the file up through the
  // reader fail the step instead.
  if (!f) return named("EBADF");

  // `mask` says which fields of `attr` count, so each value is set together with its bit. That is
  // how a size of 0, which empties the file, differs from no size at all.
  p9::SetAttrMask mask;
  p9::SetAttr attr;
  if (present(args, "mode")) {
    const Value& v = args.find("mode")->second;
    if (!v.is_string()) return Failf("arg mode: want string, got {}", KindName(v));
    // Goes through the reader, so a bad digit is held as the first error and the fields after it
    // are no longer read.
    attr.Permissions = a.Check(parseMode(v.as_string()));
    mask.Permissions = true;
  }
  if (present(args, "uid")) {
    attr.UID = static_cast<p9::UID>(a.Read(intArg, "uid"));
    mask.UID = true;
  }
  if (present(args, "gid")) {
    attr.GID = static_cast<p9::GID>(a.Read(intArg, "gid"));
    mask.GID = true;
  }
  if (present(args, "size")) {
    attr.Size = static_cast<uint64_t>(a.Read(intArg, "size"));
    mask.Size = true;
  }
  // The mask bits above are set even when a read failed and left 0 behind; this return keeps such
  // a request from being sent.
  if (!a.ok()) return a.Failure();
  // Three cases: without "atime" the time is left alone; with "atime_now" as well, only the ATime
  // bit goes out and no time is supplied; otherwise the given time is sent. {"atime": true,
  // "atime_sec": 5} means 5 seconds and 0 nanoseconds. "mtime" follows the same pattern.
  if (optBoolArg(args, "atime")) {
    mask.ATime = true;
    if (!optBoolArg(args, "atime_now")) {
      mask.ATimeNotSystemTime = true;
      attr.ATimeSeconds = static_cast<uint64_t>(optIntArg(args, "atime_sec", 0));
      attr.ATimeNanoSeconds = static_cast<uint64_t>(optIntArg(args, "atime_nsec", 0));
    }
  }
  if (optBoolArg(args, "mtime")) {
    mask.MTime = true;
    if (!optBoolArg(args, "mtime_now")) {
      mask.MTimeNotSystemTime = true;
      attr.MTimeSeconds = static_cast<uint64_t>(optIntArg(args, "mtime_sec", 0));
      attr.MTimeNanoSeconds = static_cast<uint64_t>(optIntArg(args, "mtime_nsec", 0));
    }
  }
  // No value goes with this one; a fixture can only ask for the change.
  if (optBoolArg(args, "ctime")) mask.CTime = true;
  return statusOf((*f)->SetAttr(mask, attr));
}

Result<OpResult> opSymlink(Session& s, const Object& args) {
  ArgReader a(args);
  p9::File* parent = fileArg(s, a, "parent");
  // Plain text stored in the link, not a file number as in link, so it isn't looked up.
  auto target = a.Read(stringArg, "target");
  auto name = a.Read(stringArg, "name");
  if (!a.ok()) return a.Failure();
  auto q = parent->Symlink(target, name, p9::kNoUID, optGidArg(args));
  if (!q) return refused(q.error());
  return ok(qidToMap(*q));
}

Result<OpResult> opReadlink(Session& s, const Object& args) {
  ArgReader a(args);
  p9::File* f = fileArg(s, a, "fid");
  if (!a.ok()) return a.Failure();
  auto t = f->Readlink();
  if (!t) return refused(t.error());
  return ok(Object{{"target", Value(*t)}});
}

Result<OpResult> opMknod(Session& s, const Object& args) {
  ArgReader a(args);
  p9::File* parent = fileArg(s, a, "parent");
  auto name = a.Read(stringArg, "name");
  // parseMode() sets no limit, so the file type bits pass through: "020600" asks for a character
  // device.
  uint32_t mode = a.Read(modeArg, "mode");
  if (!a.ok()) return a.Failure();
  auto major = static_cast<uint32_t>(optIntArg(args, "major", 0));
  auto minor = static_cast<uint32_t>(optIntArg(args, "minor", 0));
  auto q = parent->Mknod(name, mode, major, minor, p9::kNoUID, optGidArg(args));
  if (!q) return refused(q.error());
  return ok(qidToMap(*q));
}

Result<OpResult> opLink(Session& s, const Object& args) {
  ArgReader a(args);
  p9::File* dir = fileArg(s, a, "dir");
  // Both lookups share one reader, so if both numbers are unknown the message is about "dir".
  // Neither pointer may be used before the a.ok() test.
  p9::File* target = fileArg(s, a, "target");
  auto name = a.Read(stringArg, "name");
  if (!a.ok()) return a.Failure();
  return statusOf(dir->Link(*target, name));
}

Result<OpResult> opRenameat(Session& s, const Object& args) {
  ArgReader a(args);
  p9::File* olddir = fileArg(s, a, "olddir");
  auto oldname = a.Read(stringArg, "oldname");
  p9::File* newdir = fileArg(s, a, "newdir");
  auto newname = a.Read(stringArg, "newname");
  // With several bad arguments the one read first is reported, so the order of the reads above is
  // visible in messages.
  if (!a.ok()) return a.Failure();
  return statusOf(olddir->RenameAt(oldname, *newdir, newname));
}

Result<OpResult> opStatfs(Session& s, const Object& args) {
  ArgReader a(args);
  p9::File* f = fileArg(s, a, "fid");
  if (!a.ok()) return a.Failure();
  auto st = f->StatFS();
  if (!st) return refused(st.error());
  return ok(Object{
      {"type", Value(st->Type)},
      {"block_size", Value(st->BlockSize)},
      {"blocks", Value(st->Blocks)},
      {"blocks_free", Value(st->BlocksFree)},
      {"blocks_available", Value(st->BlocksAvailable)},
      {"files", Value(st->Files)},
      {"files_free", Value(st->FilesFree)},
      {"fsid", Value(st->FSID)},
      {"namelen", Value(st->NameLength)},
  });
}

Result<OpResult> opGetxattr(Session& s, const Object& args) {
  ArgReader a(args);
  p9::File* f = fileArg(s, a, "fid");
  auto name = a.Read(stringArg, "name");
  if (!a.ok()) return a.Failure();
  auto v = f->GetXattr(name);
  if (!v) return refused(v.error());
  // "size" counts bytes, not hex digits: a 3-byte value gives 6 digits and a size of 3.
  return ok(Object{{"data", Value(HexEncode(*v))}, {"size", Value(static_cast<uint64_t>(v->size()))}});
}

Result<OpResult> opListxattrs(Session& s, const Object& args) {
  ArgReader a(args);
  p9::File* f = fileArg(s, a, "fid");
  if (!a.ok()) return a.Failure();
  auto names = f->ListXattrs();
  if (!names) return refused(names.error());
  List l;
  for (auto& n : *names) l.emplace_back(std::move(n));
  // Taken before `l` is moved into the result, as it could no longer be relied on afterwards.
  const auto count = static_cast<int64_t>(l.size());
  return ok(Object{{"names", Value(std::move(l))}, {"count", Value(count)}});
}

// Setting an attribute consumes the fid it is sent on, so it goes out on a
// fresh walk to the same path and never on the file the fixture holds.
Result<OpResult> opSetxattr(Session& s, const Object& args) {
  ArgReader a(args);
  int64_t id = a.Read(intArg, "fid");
  // Only checks that the number is known; the file itself is not used, and the number serves to
  // find the path.
  a.Check(s.FileByID(id));
  auto name = a.Read(stringArg, "name");
  Bytes data = a.Read(hexArg, "data_hex");
  if (!a.ok()) return a.Failure();
  uint32_t flags = symbolArg(args, "flags", {{"XATTR_CREATE", 1}, {"XATTR_REPLACE", 2}});

  const Value* rootv = s.Saved.contains("root") ? &s.Saved.find("root")->second : nullptr;
  // The walk starts from the file whose number was saved as "root". Without a saved integer,
  // number 0 is tried, and the step fails if that is not registered.
  int64_t rootID = rootv != nullptr && rootv->is_int() ? rootv->as_int() : 0;
  auto root = s.FileByID(rootID);
  if (!root) return Fail(root.error());
  WalkOutcome w = s.WalkPath(**root, s.PathOf(id));
  // A failed walk is the server's answer, not a fixture error, so its name goes to the
  // expectation.
  if (!w.file) return named(std::move(w.errName));
  Status st = w.file->SetXattr(name, data, flags);
  (void)w.file->Close();
  // Reports the outcome of SetXattr(); the result of closing the temporary file is discarded.
  return statusOf(st);
}

Result<OpResult> opFsync(Session& s, const Object& args) {
  ArgReader a(args);
  p9::File* f = fileArg(s, a, "fid");
  if (!a.ok()) return a.Failure();
  return statusOf(f->FSync());
}

Result<p9::LockType> lockTypeArg(const Object& args, std::string_view key) {
  auto t = stringArg(args, key);
  if (!t) return Fail(t.error());
  // Exact, lower-case names with no default: a missing or misspelt type fails the step, while the
  // other lock arguments fall back to 0 or "".
  if (*t == "read") return p9::LockType::kRead;
  if (*t == "write") return p9::LockType::kWrite;
  if (*t == "unlock") return p9::LockType::kUnlock;
  return Failf("arg locktype: unknown {}", Quote(*t));
}

Result<OpResult> opLock(Session& s, const Object& args) {
  ArgReader a(args);
  p9::File* f = fileArg(s, a, "fid");
  p9::LockType type = a.Read(lockTypeArg, "locktype");
  if (!a.ok()) return a.Failure();
  uint32_t flags = symbolArg(args, "flags", {{"block", 1}, {"reclaim", 2}});
  auto start = static_cast<uint64_t>(optIntArg(args, "start", 0));
  auto length = static_cast<uint64_t>(optIntArg(args, "length", 0));
  auto pid = static_cast<uint32_t>(optIntArg(args, "pid", 0));
  std::string client = optStringArg(args, "client", "");
  p9::LockResult r = f->Lock(pid, type, flags, start, length, client);
  if (r.err) return refused(*r.err);
  // A lock that was not granted is still an answer: status 1 gives "blocked" in the result, and
  // only an error of the call itself becomes a refusal.
  return ok(Object{{"status", Value(lockStatusName(static_cast<uint8_t>(r.status)))}});
}

Result<OpResult> opRename(Session& s, const Object& args) {
  ArgReader a(args);
  p9::File* f = fileArg(s, a, "fid");
  p9::File* newdir = fileArg(s, a, "newdir");
  auto newname = a.Read(stringArg, "newname");
  if (!a.ok()) return a.Failure();
  // Moves the file through its own fid, where renameat names it by directory and old name.
  return statusOf(f->Rename(*newdir, newname));
}

Result<OpResult> opRemovexattr(Session& s, const Object& args) {
  ArgReader a(args);
  p9::File* f = fileArg(s, a, "fid");
  auto name = a.Read(stringArg, "name");
  if (!a.ok()) return a.Failure();
  // Sent on the registered file itself; unlike setxattr it needs no second walk.
  return statusOf(f->RemoveXattr(name));
}

}  // namespace

Result<p9::OpenFlags> parseOpenFlags(std::string_view text) {
  p9::OpenFlags bits = 0;
  size_t pos = 0;
  // `<=` lets an empty text, or an empty piece after a final bar, through once more as an empty
  // name. In "O_RDWR | O_TRUNC" the passes start at 0 and 8, and the third position, 17, is past
  // the size of 16 and ends the loop.
  while (pos <= text.size()) {
    size_t bar = text.find('|', pos);
    if (bar == std::string_view::npos) bar = text.size();
    std::string name;
    for (char c : text.substr(pos, bar - pos)) {
      // Drops spaces only; a tab stays in the name and makes it unknown.
      if (c != ' ') name.push_back(c);
    }
    // Has to advance before the `continue` below, or a skipped name would be read forever.
    pos = bar + 1;
    if (name.empty() || name == "O_RDONLY" || name == "O_CREAT" || name == "O_TRUNC") continue;
    if (name == "O_WRONLY") {
      bits |= p9::kWriteOnly;
    } else if (name == "O_RDWR") {
      bits |= p9::kReadWrite;
    } else {
      return Failf("unknown flag {}", Quote(name));
    }
  }
  return bits;
}

Object qidToMap(const p9::QID& q) {
  std::string_view type = "regular";
  // Compares the whole type instead of testing bits, so a directory that is also append-only comes
  // out as "regular".
  switch (q.Type) {
    case p9::kQIDDirectory: type = "dir"; break;
    case p9::kQIDAppend: type = "append"; break;
    case p9::kQIDExclusive: type = "exclusive"; break;
    case p9::kQIDSymlink: type = "symlink"; break;
    default: break;
  }
  return Object{{"type", Value(type)}, {"path", Value(q.Path)}, {"version", Value(q.Version)}};
}

Object readdirToMap(const p9::Dirents& entries) {
  List dirents, dots;
  for (const auto& d : entries) {
    Object e{{"name", Value(d.Name)}, {"qid", Value(qidToMap(d.QID))}, {"offset", Value(d.Offset)}};
    (d.Name == "." || d.Name == ".." ? dots : dirents).emplace_back(std::move(e));
  }
  const auto n = static_cast<int64_t>(dirents.size());
  // Entries ".", ".." and "a" with offsets 1, 2 and 3 give a "count" of 1, a "total_count" of 3
  // and a "next_offset" of 3. A reply with dot entries alone has a "count" of 0 but is not "done",
  // so a loop must test "done".
  return Object{
      {"dirents", Value(std::move(dirents))},
      {"dot_entries", Value(std::move(dots))},
      {"next_offset", Value(entries.empty() ? uint64_t{0} : entries.back().Offset)},
      {"done", Value(entries.empty())},
      {"count", Value(n)},
      {"nondot_count", Value(n)},
      {"total_count", Value(static_cast<int64_t>(entries.size()))},
  };
}

// Zero is set apart because the format would print it as "00". 493 becomes "0755", which
// parseMode() reads back as 493.
std::string octalMode(uint32_t mode) { return mode == 0 ? "0" : fmt::format("0{:o}", mode); }

std::string lockStatusName(uint8_t status) {
  switch (status) {
    case 0: return "ok";
    case 1: return "blocked";
    case 2: return "error";
    case 3: return "grace";
    // fmt prints a uint8_t as a number, not as a character: 7 gives "unknown(7)".
    default: return fmt::format("unknown({})", status);
  }
}

DotlOpTable DotlOperations() {
  // The operations above are local to this source, so a step can reach one only through its entry
  // here. The key is the name a step uses, and it need not match the function's.
  return DotlOpTable(DotlOpTable::Entries{
      {"attach", opAttach},       {"walk", opWalk},           {"mkdir", opMkdir},
      {"create", opCreate},       {"getattr", opGetattr},     {"clunk", opClunk},
      {"unlinkat", opUnlinkat},   {"remove", opRemove},       {"write", opWrite},
      {"read", opRead},           {"lopen", opLopen},         {"readdir", opReaddir},
      {"setattr", opSetattr},     {"symlink", opSymlink},     {"readlink", opReadlink},
      {"mknod", opMknod},         {"link", opLink},           {"renameat", opRenameat},
      {"statfs", opStatfs},       {"setxattr", opSetxattr},   {"getxattr", opGetxattr},
      {"listxattrs", opListxattrs}, {"fsync", opFsync},       {"lock", opLock},
      {"rename", opRename},       {"removexattr", opRemovexattr},
      {"version", opVersion},     {"send_raw_frame", opSendRawFrame},
      {"send_message", opSendMessage},
  });
}

}  // namespace corvin::dotl
