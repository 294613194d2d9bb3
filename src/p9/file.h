// Files on the server as the interpreter holds them: one fid of one Client
// each. Every operation is one or a few SendRecv exchanges; their errors
// (an Errno from the server, the client's "send: "/"wait: " errors) come
// back unchanged. This layer adds only:
//   Errno 9 ("bad file descriptor") on a closed file, sending nothing, and
//     for a File argument that is not a ClientFile;
//   Errno 38 ("function not implemented") from RemoveXattr, sending nothing;
//   "out of FIDs -- messages lost?" when no fid is left;
//   end of stream (Error::Eof) from ReadAt when the server sends nothing.
// Create, Mkdir, Symlink and Mknod use the extended messages (with uid and
// gid) only when the negotiated version is 3 or more; before that the
// group always travels as kNoGID and the uid not at all.
//
// A file still open when destroyed is clunked then. Close and Remove set the
// closed flag exactly once; the fid goes back to the pool only when the
// server confirmed the clunk or remove.
//
// Thread rules: operations on one file or on several may run at once; the
// closed flag is the only shared state of a file.
#ifndef CORVIN_P9_FILE_H_
#define CORVIN_P9_FILE_H_

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/hex.h"
#include "p9/types.h"

namespace corvin::p9 {

class Client;
class File;

struct WalkResult {
  std::vector<QID> QIDs;
  std::unique_ptr<p9::File> File;
};

struct GetAttrResult {
  p9::QID QID;
  AttrMask Valid;
  p9::Attr Attr;
};

struct OpenResult {
  p9::QID QID;
  uint32_t IoUnit = 0;
};

// A transfer may fail after some bytes went through: both are reported.
struct IoResult {
  size_t n = 0;
  std::optional<Error> err;
};

struct LockResult {
  LockStatus status = LockStatus::kOk;
  std::optional<Error> err;
};

class File {
 public:
  virtual ~File() = default;

  // An empty list clones the file. The new file exists even when fewer QIDs
  // than names came back.
  virtual Result<WalkResult> Walk(std::span<const std::string> names) = 0;
  virtual Result<GetAttrResult> GetAttr(AttrMask mask) = 0;
  virtual Status SetAttr(SetAttrMask valid, const p9::SetAttr& attr) = 0;
  virtual Result<OpenResult> Open(OpenFlags flags) = 0;
  // This file becomes the new, opened file.
  virtual Result<OpenResult> Create(std::string_view name, OpenFlags flags, FileMode permissions,
                                    UID uid, GID gid) = 0;
  virtual Result<QID> Mkdir(std::string_view name, FileMode permissions, UID uid, GID gid) = 0;
  virtual Result<QID> Symlink(std::string_view target, std::string_view name, UID uid, GID gid) = 0;
  virtual Result<QID> Mknod(std::string_view name, FileMode mode, uint32_t major, uint32_t minor,
                            UID uid, GID gid) = 0;
  virtual Status Link(File& target, std::string_view name) = 0;
  virtual Status Rename(File& directory, std::string_view name) = 0;
  virtual Status RenameAt(std::string_view old_name, File& new_directory,
                          std::string_view new_name) = 0;
  virtual Status UnlinkAt(std::string_view name, uint32_t flags) = 0;
  virtual Result<Dirents> Readdir(uint64_t offset, uint32_t count) = 0;
  virtual Result<std::string> Readlink() = 0;
  // Chunked by the client's payload size; a short answer ends the transfer.
  virtual IoResult ReadAt(std::span<uint8_t> buf, uint64_t offset) = 0;
  virtual IoResult WriteAt(std::span<const uint8_t> data, uint64_t offset) = 0;
  // Status kError with Errno 9 on a closed file; kOk when the request fails.
  virtual LockResult Lock(uint32_t pid, LockType type, LockFlags flags, uint64_t start,
                          uint64_t length, std::string_view client) = 0;
  virtual Result<FSStat> StatFS() = 0;
  virtual Status FSync() = 0;
  virtual Result<Bytes> GetXattr(std::string_view name) = 0;
  virtual Result<std::vector<std::string>> ListXattrs() = 0;
  virtual Status SetXattr(std::string_view name, std::span<const uint8_t> value,
                          XattrFlags flags) = 0;
  virtual Status RemoveXattr(std::string_view name) = 0;
  virtual Status Remove() = 0;
  virtual Status Close() = 0;
};

class ClientFile : public File {
 public:
  ClientFile(std::shared_ptr<Client> client, Fid fid) : client_(std::move(client)), fid_(fid) {}
  ~ClientFile() override;

  Fid fid() const { return fid_; }
  bool closed() const { return closed_.load() != 0; }

  Result<WalkResult> Walk(std::span<const std::string> names) override;
  Result<GetAttrResult> GetAttr(AttrMask mask) override;
  Status SetAttr(SetAttrMask valid, const p9::SetAttr& attr) override;
  Result<OpenResult> Open(OpenFlags flags) override;
  Result<OpenResult> Create(std::string_view name, OpenFlags flags, FileMode permissions, UID uid,
                            GID gid) override;
  Result<QID> Mkdir(std::string_view name, FileMode permissions, UID uid, GID gid) override;
  Result<QID> Symlink(std::string_view target, std::string_view name, UID uid, GID gid) override;
  Result<QID> Mknod(std::string_view name, FileMode mode, uint32_t major, uint32_t minor, UID uid,
                    GID gid) override;
  Status Link(File& target, std::string_view name) override;
  Status Rename(File& directory, std::string_view name) override;
  Status RenameAt(std::string_view old_name, File& new_directory, std::string_view new_name) override;
  Status UnlinkAt(std::string_view name, uint32_t flags) override;
  Result<Dirents> Readdir(uint64_t offset, uint32_t count) override;
  Result<std::string> Readlink() override;
  IoResult ReadAt(std::span<uint8_t> buf, uint64_t offset) override;
  IoResult WriteAt(std::span<const uint8_t> data, uint64_t offset) override;
  LockResult Lock(uint32_t pid, LockType type, LockFlags flags, uint64_t start, uint64_t length,
                  std::string_view client) override;
  Result<FSStat> StatFS() override;
  Status FSync() override;
  Result<Bytes> GetXattr(std::string_view name) override;
  Result<std::vector<std::string>> ListXattrs() override;
  Status SetXattr(std::string_view name, std::span<const uint8_t> value, XattrFlags flags) override;
  Status RemoveXattr(std::string_view name) override;
  Status Remove() override;
  Status Close() override;

 private:
  bool Extended() const;
  // Errno 9 when closed.
  Status Usable() const;
  // Sets the closed flag, then sends Tclunk or Tremove.
  Status Retire(bool remove);
  IoResult ReadOnce(std::span<uint8_t> buf, uint64_t offset);
  IoResult WriteOnce(std::span<const uint8_t> data, uint64_t offset);

  std::shared_ptr<Client> client_;
  Fid fid_;
  std::atomic<uint32_t> closed_{0};
};

}  // namespace corvin::p9

#endif  // CORVIN_P9_FILE_H_
