/*
 * Turns file operations into 9P exchanges on a shared Client. A typical method checks the closed
 * flag, fills a request with its fid, passes it through SendRecv and returns the reply's fields or
 * the error. Walk and GetXattr also take a new fid from the client's pool, and give it back if the
 * server refuses it. ReadAt and WriteAt go through Chunk, which cuts a buffer into pieces for
 * ReadOnce and WriteOnce. A fid's life ends in Retire or in the destructor, and the closed flag
 * lets just one of them send the final message.
 */
#include "p9/file.h"

#include <algorithm>

#include "base/linux_errno.h"
#include "p9/client.h"
#include "p9/errors.h"
#include "p9/messages.h"

namespace corvin::p9 {

namespace {

// Linux's numbers, the ones 9P2000.L carries, written out so that they do not depend on the host's
// errno.h.
constexpr uint32_t kEBADF = 9;
constexpr uint32_t kENOSYS = 38;
// Rread's header and count: what a value read in one reply must leave room for.
constexpr uint32_t kRreadOverhead = 7 + 4;

std::unexpected<Error> BadFd() { return Fail(Errno{kEBADF}.AsError()); }

// Null for another kind of File, which callers turn into a bad descriptor error. The argument has
// to belong to the same client, since a fid number has no meaning on another connection.
ClientFile* AsClientFile(File& f) { return dynamic_cast<ClientFile*>(&f); }

}  // namespace

// Waits for the server's answer like any other exchange, so dropping an open file can block. A
// failure has nobody to go to and is not reported.
ClientFile::~ClientFile() {
  uint32_t open = 0;
  // After Close or Remove the flag is already 1, the exchange fails and nothing is sent.
  if (!closed_.compare_exchange_strong(open, 1)) return;
  Tclunk t;
  t.FID = fid_;
  Rclunk r;
  if (client_->SendRecv(t, r)) client_->fids().Put(fid_);
}

bool ClientFile::Extended() const { return client_->version() >= 3; }

Status ClientFile::Usable() const {
  if (closed()) return BadFd();
  return {};
}

Result<WalkResult> ClientFile::Walk(std::span<const std::string> names) {
  if (auto s = Usable(); !s) return Fail(s.error());
  // In 9P the client picks the number of the new fid, so it is reserved before the request goes
  // out.
  auto nf = client_->fids().Get();
  if (!nf) return Fail(ErrOutOfFids());
  Twalk t;
  t.FID = fid_;
  t.NewFID = *nf;
  t.Names.assign(names.begin(), names.end());
  Rwalk r;
  if (auto s = client_->SendRecv(t, r); !s) {
    // The server did not take up the number, so it may be used for a later file.
    client_->fids().Put(*nf);
    return Fail(s.error());
  }
  // From here the new file owns the fid, and dropping the result clunks it.
  return WalkResult{std::move(r.QIDs), client_->NewFile(*nf)};
}

Result<GetAttrResult> ClientFile::GetAttr(AttrMask mask) {
  if (auto s = Usable(); !s) return Fail(s.error());
  Tgetattr t;
  t.FID = fid_;
  t.AttrMask = mask;
  Rgetattr r;
  if (auto s = client_->SendRecv(t, r); !s) return Fail(s.error());
  return GetAttrResult{r.QID, r.Valid, r.Attr};
}

Status ClientFile::SetAttr(SetAttrMask valid, const p9::SetAttr& attr) {
  if (auto s = Usable(); !s) return s;
  Tsetattr t;
  t.FID = fid_;
  t.Valid = valid;
  t.SetAttr = attr;
  Rsetattr r;
  return client_->SendRecv(t, r);
}

Result<OpenResult> ClientFile::Open(OpenFlags flags) {
  if (auto s = Usable(); !s) return Fail(s.error());
  Tlopen t;
  t.FID = fid_;
  t.Flags = flags;
  Rlopen r;
  if (auto s = client_->SendRecv(t, r); !s) return Fail(s.error());
  // IoUnit is handed to the caller as information; ReadAt and WriteAt cut by the client's payload
  // size whatever it says.
  return OpenResult{r.QID, r.IoUnit};
}

// The same fid refers to a directory before the call and to the opened new file after it. A caller
// that still needs the directory clones it first with Walk({}).
Result<OpenResult> ClientFile::Create(std::string_view name, OpenFlags flags, FileMode permissions,
                                      UID uid, GID gid) {
  if (auto s = Usable(); !s) return Fail(s.error());
  if (Extended()) {
    Tucreate t;
    t.FID = fid_;
    t.Name = std::string(name);
    t.OpenFlags = flags;
    t.Permissions = permissions;
    t.GID = gid;
    t.UID = uid;
    Rucreate r;
    if (auto s = client_->SendRecv(t, r); !s) return Fail(s.error());
    return OpenResult{r.QID, r.IoUnit};
  }
  Tlcreate t;
  t.FID = fid_;
  t.Name = std::string(name);
  t.OpenFlags = flags;
  t.Permissions = permissions;
  // Goes out as ffffffff, which leaves the choice of group to the server; the uid and gid
  // arguments are not used on this path.
  t.GID = kNoGID;
  Rlcreate r;
  if (auto s = client_->SendRecv(t, r); !s) return Fail(s.error());
  return OpenResult{r.QID, r.IoUnit};
}

// This fid stays on the parent directory. The new one is reached with a separate Walk.
Result<QID> ClientFile::Mkdir(std::string_view name, FileMode permissions, UID uid, GID gid) {
  if (auto s = Usable(); !s) return Fail(s.error());
  if (Extended()) {
    Tumkdir t;
    t.Directory = fid_;
    t.Name = std::string(name);
    t.Permissions = permissions;
    t.GID = gid;
    t.UID = uid;
    Rumkdir r;
    if (auto s = client_->SendRecv(t, r); !s) return Fail(s.error());
    return r.QID;
  }
  Tmkdir t;
  t.Directory = fid_;
  t.Name = std::string(name);
  t.Permissions = permissions;
  t.GID = kNoGID;
  Rmkdir r;
  if (auto s = client_->SendRecv(t, r); !s) return Fail(s.error());
  return r.QID;
}

// The target comes first in the arguments, the name of the link second. The target is sent as
// plain text and is not looked up here.
Result<QID> ClientFile::Symlink(std::string_view target, std::string_view name, UID uid, GID gid) {
  if (auto s = Usable(); !s) return Fail(s.error());
  if (Extended()) {
    Tusymlink t;
    t.Directory = fid_;
    t.Name = std::string(name);
    t.Target = std::string(target);
    t.GID = gid;
    t.UID = uid;
    Rusymlink r;
    if (auto s = client_->SendRecv(t, r); !s) return Fail(s.error());
    return r.QID;
  }
  Tsymlink t;
  t.Directory = fid_;
  t.Name = std::string(name);
  t.Target = std::string(target);
  t.GID = kNoGID;
  Rsymlink r;
  if (auto s = client_->SendRecv(t, r); !s) return Fail(s.error());
  return r.QID;
}

Result<QID> ClientFile::Mknod(std::string_view name, FileMode mode, uint32_t major, uint32_t minor,
                              UID uid, GID gid) {
  if (auto s = Usable(); !s) return Fail(s.error());
  if (Extended()) {
    Tumknod t;
    t.Directory = fid_;
    t.Name = std::string(name);
    t.Mode = mode;
    t.Major = major;
    t.Minor = minor;
    t.GID = gid;
    t.UID = uid;
    Rumknod r;
    if (auto s = client_->SendRecv(t, r); !s) return Fail(s.error());
    return r.QID;
  }
  Tmknod t;
  t.Directory = fid_;
  t.Name = std::string(name);
  t.Mode = mode;
  t.Major = major;
  t.Minor = minor;
  t.GID = kNoGID;
  Rmknod r;
  if (auto s = client_->SendRecv(t, r); !s) return Fail(s.error());
  return r.QID;
}

// This file is the directory that receives the new name; target is the existing file.
Status ClientFile::Link(File& target, std::string_view name) {
  if (auto s = Usable(); !s) return s;
  ClientFile* tf = AsClientFile(target);
  if (tf == nullptr) return BadFd();
  Tlink t;
  t.Directory = fid_;
  t.Target = tf->fid_;
  t.Name = std::string(name);
  Rlink r;
  return client_->SendRecv(t, r);
}

// This file is the one that moves, and directory is where it goes. In RenameAt this file is the
// old parent directory instead.
Status ClientFile::Rename(File& directory, std::string_view name) {
  if (auto s = Usable(); !s) return s;
  ClientFile* df = AsClientFile(directory);
  if (df == nullptr) return BadFd();
  Trename t;
  t.FID = fid_;
  t.Directory = df->fid_;
  t.Name = std::string(name);
  Rrename r;
  return client_->SendRecv(t, r);
}

Status ClientFile::RenameAt(std::string_view old_name, File& new_directory,
                            std::string_view new_name) {
  if (auto s = Usable(); !s) return s;
  ClientFile* df = AsClientFile(new_directory);
  if (df == nullptr) return BadFd();
  Trenameat t;
  t.OldDirectory = fid_;
  t.OldName = std::string(old_name);
  t.NewDirectory = df->fid_;
  t.NewName = std::string(new_name);
  Rrenameat r;
  return client_->SendRecv(t, r);
}

Status ClientFile::UnlinkAt(std::string_view name, uint32_t flags) {
  if (auto s = Usable(); !s) return s;
  Tunlinkat t;
  t.Directory = fid_;
  t.Name = std::string(name);
  t.Flags = flags;
  Runlinkat r;
  return client_->SendRecv(t, r);
}

// count limits the reply in bytes, not in entries. Offset 0 starts the listing, the last entry's
// Offset continues it, and an empty list means the end.
Result<Dirents> ClientFile::Readdir(uint64_t offset, uint32_t count) {
  if (auto s = Usable(); !s) return Fail(s.error());
  Treaddir t;
  t.Directory = fid_;
  t.Offset = offset;
  t.Count = count;
  Rreaddir r;
  if (auto s = client_->SendRecv(t, r); !s) return Fail(s.error());
  return std::move(r.Entries);
}

Result<std::string> ClientFile::Readlink() {
  if (auto s = Usable(); !s) return Fail(s.error());
  Treadlink t;
  t.FID = fid_;
  Rreadlink r;
  if (auto s = client_->SendRecv(t, r); !s) return Fail(s.error());
  return std::move(r.Target);
}

// Makes one exchange. buf is lent to the reply so that the payload can be received straight into
// it, without a copy.
IoResult ClientFile::ReadOnce(std::span<uint8_t> buf, uint64_t offset) {
  Tread t;
  t.FID = fid_;
  t.Offset = offset;
  // The cast loses nothing, as Chunk passes pieces no larger than the payload size.
  t.Count = static_cast<uint32_t>(buf.size());
  Rread r;
  r.LendPayload(buf);
  if (auto s = client_->SendRecv(t, r); !s) return {0, s.error()};
  // More than was asked for is cut to what the buffer holds.
  size_t n = std::min(r.Data().size(), buf.size());
  // The reply may have kept its payload elsewhere; then the bytes still have to be brought into
  // buf.
  if (!r.InLentBuffer()) std::copy_n(r.Data().begin(), n, buf.begin());
  // Zero bytes mean end of stream just when something was asked for. An empty buffer gets zero
  // bytes and no error.
  if (n == 0 && !buf.empty()) return {0, Error::Eof()};
  return {n, std::nullopt};
}

// The data is lent to the request, not copied, so it must stay valid until SendRecv returns. The
// count is cut because Chunk adds it to its position, and a larger one would carry that past the
// end of the buffer.
IoResult ClientFile::WriteOnce(std::span<const uint8_t> data, uint64_t offset) {
  Twrite t;
  t.FID = fid_;
  t.Offset = offset;
  t.LendData(data);
  Rwrite r;
  if (auto s = client_->SendRecv(t, r); !s) return {0, s.error()};
  // A count above what was sent is cut to it.
  return {std::min<size_t>(r.Count, data.size()), std::nullopt};
}

namespace {

// Steps through buf in pieces of at most size bytes; a failure or a short
// answer ends the transfer.
template <class Span, class Step>
IoResult Chunk(size_t size, Span buf, uint64_t offset, Step step) {
  // An empty transfer still makes one request, so the server can refuse it.
  if (buf.empty()) return step(buf, offset);
  size_t done = 0;
  for (;;) {
    // 20000 bytes at size 7680 go as 7680, 7680 and 4640.
    Span piece = buf.subspan(done, std::min(size, buf.size() - done));
    IoResult r = step(piece, offset);
    done += r.n;
    // Bytes moved by earlier pieces are kept beside the error. Reading 20000 bytes from a file of
    // exactly 7680 gives n = 7680 together with end of stream; a file of 5000 gives n = 5000 and
    // no error.
    if (r.err) return {done, r.err};
    // Compared with size, not with the piece, so a smaller last piece ends the loop here too.
    if (r.n < size) return {done, std::nullopt};
    offset += r.n;
    // Reached when the length is a multiple of size: 15360 bytes stop after two full pieces,
    // without a further empty request.
    if (done == buf.size()) return {done, std::nullopt};
  }
}

}  // namespace

IoResult ClientFile::ReadAt(std::span<uint8_t> buf, uint64_t offset) {
  if (auto s = Usable(); !s) return {0, s.error()};
  return Chunk(client_->payloadSize(), buf, offset,
               [this](std::span<uint8_t> b, uint64_t o) { return ReadOnce(b, o); });
}

IoResult ClientFile::WriteAt(std::span<const uint8_t> data, uint64_t offset) {
  if (auto s = Usable(); !s) return {0, s.error()};
  return Chunk(client_->payloadSize(), data, offset,
               [this](std::span<const uint8_t> b, uint64_t o) { return WriteOnce(b, o); });
}

LockResult ClientFile::Lock(uint32_t pid, LockType type, LockFlags flags, uint64_t start,
                            uint64_t length, std::string_view client) {
  if (closed()) return {LockStatus::kError, Errno{kEBADF}.AsError()};
  Tlock t;
  t.FID = fid_;
  t.Type = type;
  t.Flags = flags;
  t.Start = start;
  t.Length = length;
  t.PID = pid;
  t.Client = std::string(client);
  Rlock r;
  // The status is kOk although no lock was granted, so callers have to look at err before status.
  if (auto s = client_->SendRecv(t, r); !s) return {LockStatus::kOk, s.error()};
  return {r.Status, std::nullopt};
}

Result<FSStat> ClientFile::StatFS() {
  if (auto s = Usable(); !s) return Fail(s.error());
  Tstatfs t;
  t.FID = fid_;
  Rstatfs r;
  if (auto s = client_->SendRecv(t, r); !s) return Fail(s.error());
  return r.FSStat;
}

Status ClientFile::FSync() {
  if (auto s = Usable(); !s) return s;
  Tfsync t;
  t.FID = fid_;
  Rfsync r;
  return client_->SendRecv(t, r);
}

// Txattrwalk binds a second fid to the attribute's value and returns the value's size. One Tread
// then fetches the value, and the second fid is clunked on each way out.
Result<Bytes> ClientFile::GetXattr(std::string_view name) {
  if (auto s = Usable(); !s) return Fail(s.error());
  auto nf = client_->fids().Get();
  if (!nf) return Fail(ErrOutOfFids());
  Txattrwalk t;
  t.FID = fid_;
  t.NewFID = *nf;
  t.Name = std::string(name);
  Rxattrwalk r;
  if (auto s = client_->SendRecv(t, r); !s) {
    client_->fids().Put(*nf);
    return Fail(s.error());
  }
  auto attr = client_->NewFile(*nf);
  Bytes value;
  if (r.Size > 0) {
    // The size is the server's word: a value that cannot come back in one
    // reply is refused before a buffer of that size is made.
    if (r.Size > client_->messageSize() - kRreadOverhead) {
      (void)attr->Close();
      return Fail(ErrMessageTooLarge(r.Size + kRreadOverhead, client_->messageSize()).Wrap("wait"));
    }
    value.resize(r.Size);
    Tread tr;
    tr.FID = *nf;
    tr.Count = static_cast<uint32_t>(r.Size);
    Rread rr;
    rr.LendPayload(value);
    if (auto s = client_->SendRecv(tr, rr); !s) {
      (void)attr->Close();
      return Fail(s.error());
    }
    // A payload held by the reply replaces the prepared buffer, length included.
    if (!rr.InLentBuffer()) value.assign(rr.Data().begin(), rr.Data().end());
  }
  (void)attr->Close();
  return value;
}

// The names arrive as one value through GetXattr, so the list too has to fit in one reply.
Result<std::vector<std::string>> ClientFile::ListXattrs() {
  auto v = GetXattr("");
  if (!v) return Fail(v.error());
  std::vector<std::string> names;
  std::string cur;
  for (uint8_t c : *v) {
    if (c == 0) {
      // Zeros in a row add no empty names: "ab", 0, 0, "c", 0 gives "ab" and "c".
      if (!cur.empty()) names.push_back(std::move(cur));
      // A moved-from string has unspecified contents, so it is emptied before the next name.
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(c));
    }
  }
  // Keeps a last name that has no zero after it.
  if (!cur.empty()) names.push_back(std::move(cur));
  return names;
}

Status ClientFile::SetXattr(std::string_view name, std::span<const uint8_t> value,
                            XattrFlags flags) {
  if (auto s = Usable(); !s) return s;
  // Txattrcreate turns its fid into a target for the attribute's value. Doing that to a clone
  // keeps this file usable as a file.
  auto clone = Walk({});
  if (!clone) return Fail(clone.error());
  // Relies on Walk having made the clone with this client's NewFile, which hands out ClientFiles.
  auto& f = static_cast<ClientFile&>(*clone->File);
  Txattrcreate t;
  t.FID = f.fid_;
  t.Name = std::string(name);
  // The server learns the length up front and expects that many bytes before the clunk.
  t.AttrSize = value.size();
  t.Flags = flags;
  Rxattrcreate r;
  if (auto s = client_->SendRecv(t, r); !s) {
    (void)f.Close();
    return s;
  }
  // The value goes out in a single Twrite, not through Chunk; an empty one needs no write at all.
  if (!value.empty()) {
    Twrite w;
    w.FID = f.fid_;
    w.LendData(value);
    Rwrite rw;
    if (auto s = client_->SendRecv(w, rw); !s) {
      (void)f.Close();
      return s;
    }
  }
  // The attribute takes effect when its fid is clunked.
  return f.Close();
}

Status ClientFile::RemoveXattr(std::string_view) { return Fail(Errno{kENOSYS}.AsError()); }

Status ClientFile::Retire(bool remove) {
  uint32_t open = 0;
  // The flag is set before anything is sent. A second caller, even a concurrent one, gets Errno 9
  // and sends nothing, and the file stays closed if the exchange then fails.
  if (!closed_.compare_exchange_strong(open, 1)) return BadFd();
  Status s;
  // Tremove gives up the fid along with the file, so no Tclunk follows it.
  if (remove) {
    Tremove t;
    t.FID = fid_;
    Rremove r;
    s = client_->SendRecv(t, r);
  } else {
    Tclunk t;
    t.FID = fid_;
    Rclunk r;
    s = client_->SendRecv(t, r);
  }
  // A fid the server may still hold is never handed out again.
  if (s) client_->fids().Put(fid_);
  return s;
}

Status ClientFile::Remove() { return Retire(true); }
Status ClientFile::Close() { return Retire(false); }

}  // namespace corvin::p9
