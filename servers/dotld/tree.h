// The in-memory Linux-style inode tree that every connection shares, and the
// permission rules of a server running as root that acts for numeric users.
// Nothing persists: each start begins with an empty root, mode 0777, owned
// by 0:0.
//
// Thread rules: one mutex guards the whole tree; a session holds it for the
// whole of each request, so every request sees and leaves the tree
// consistent. Inodes are shared_ptr-owned by directory entries and fids; an
// inode's blocks return to the pool when its last owner lets go, which
// always happens under the tree's mutex.
#ifndef DOTLD_TREE_H_
#define DOTLD_TREE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "messages.h"
#include "sparse_file.h"

namespace corvin::dotld {

using servers::BlockPool;
using servers::SparseFile;

// Linux mode bits.
inline constexpr uint32_t kSIFMT = 0170000, kSIFSOCK = 0140000, kSIFLNK = 0120000,
                          kSIFREG = 0100000, kSIFBLK = 0060000, kSIFDIR = 0040000,
                          kSIFCHR = 0020000, kSIFIFO = 0010000;
inline constexpr uint32_t kSISUID = 04000, kSISGID = 02000, kSISVTX = 01000;
inline constexpr uint32_t kPermMask = 07777;
inline constexpr uint32_t kMayRead = 4, kMayWrite = 2, kMayExec = 1;
inline constexpr size_t kNameMax = 255;
inline constexpr size_t kPathMax = 4096;

struct Timespec {
  int64_t sec = 0;
  int64_t nsec = 0;
  friend bool operator==(const Timespec&, const Timespec&) = default;
};

// Who a request acts for: the numeric ids of the attach its fid came from.
struct Cred {
  uint32_t uid = 0;
  uint32_t gid = 0;
  bool root() const { return uid == 0; }
};

struct PosixLock {
  uint8_t type;  // 0 read, 1 write
  uint64_t start, end;  // end inclusive; UINT64_MAX to the end of the file
  std::string client;
  uint32_t proc_id;
};

struct Inode;

struct DirEntry {
  std::shared_ptr<Inode> node;
  uint64_t cookie;  // stable readdir position: entries are listed by cookie
};

struct Inode {
  explicit Inode(BlockPool& pool) : pool(pool) {}
  ~Inode() { data.Clear(pool); }
  Inode(const Inode&) = delete;
  Inode& operator=(const Inode&) = delete;

  BlockPool& pool;
  uint64_t ino = 0;
  uint32_t version = 0;  // qid.version: bumped by every change
  uint32_t mode = 0;     // type and permission bits
  uint32_t uid = 0, gid = 0;
  uint64_t nlink = 1;
  uint64_t rdev = 0;
  Timespec atime, mtime, ctime, btime;

  // Directories: entries by name, the same by cookie, and the parent (a
  // directory has exactly one; the root is its own).
  std::map<std::string, DirEntry> entries;
  std::map<uint64_t, std::string> by_cookie;
  uint64_t next_cookie = 1;
  Inode* parent = nullptr;

  SparseFile data;     // regular files
  std::string target;  // symlinks
  std::map<std::string, Bytes> xattrs;
  std::vector<PosixLock> locks;

  uint32_t type() const { return mode & kSIFMT; }
  bool IsDir() const { return type() == kSIFDIR; }
  bool IsReg() const { return type() == kSIFREG; }
  bool IsSymlink() const { return type() == kSIFLNK; }
  uint64_t size() const;
  Qid qid() const;
};

struct TreeConfig {
  uint64_t block_size = 4096;
  uint64_t max_blocks = uint64_t{1} << 17;
  uint64_t max_file_size = uint64_t{1} << 40;
  uint64_t max_inodes = uint64_t{1} << 20;
};

class Tree {
 public:
  explicit Tree(const TreeConfig& config);
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  std::mutex mu;  // held by a session for the whole of each request
  BlockPool pool;
  const TreeConfig config;

  const std::shared_ptr<Inode>& root() const { return root_; }
  uint64_t live_inodes() const { return live_inodes_; }

  // A new inode, not yet in any directory; its times are now.
  std::shared_ptr<Inode> Make(uint32_t mode, uint32_t uid, uint32_t gid);
  // Puts node into dir as name (which must be free) and keeps link counts.
  void Insert(Inode& dir, const std::string& name, std::shared_ptr<Inode> node);
  // Takes name out of dir and keeps link counts; returns what it named.
  std::shared_ptr<Inode> Erase(Inode& dir, const std::string& name);
  std::shared_ptr<Inode> Lookup(const Inode& dir, const std::string& name) const;
  // Moves an entry (the target name must be free); link counts follow a
  // directory to its new parent.
  void Move(Inode& from, const std::string& name, Inode& to, const std::string& new_name);
  // The shared owner of a directory still in the tree (its parent's entry,
  // or the root).
  std::shared_ptr<Inode> Owner(Inode* dir) const;
  // The name under which dir lists node; empty when it does not.
  std::string NameIn(const Inode& dir, const Inode* node) const;
  // A fresh inode number for node (only the rename-new-qid break uses it).
  void Renumber(Inode& node) { node.ino = next_ino_++; }

  // Realtime clock in nanoseconds, never the same value twice, so a change
  // always moves a timestamp forward.
  Timespec Now();
  // A change to node's contents or entries: mtime, ctime, version.
  void Modified(Inode& node);
  // A change to node's attributes only: ctime, version.
  void Changed(Inode& node);

 private:
  uint64_t next_ino_ = 1;
  uint64_t live_inodes_ = 0;
  int64_t last_now_ = 0;
  std::shared_ptr<Inode> root_;  // last: its inodes count down live_inodes_ as they go
};

// Linux's rule for a caller: owner bits when it owns the inode, group bits
// when its group matches, other bits otherwise; root may do anything but
// execute a file that has no execute bit at all.
bool MayAccess(const Inode& node, const Cred& cred, uint32_t need);

}  // namespace corvin::dotld

#endif  // DOTLD_TREE_H_
