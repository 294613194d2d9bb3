/*
 * Keeps each directory's two indexes, name to entry and cookie to name, in step with the link
 * counts. A node comes from Make and enters a directory through Insert; Erase hands it back, so it
 * lives on while someone still holds it. Stamping a node also advances a clock value shared by the
 * whole tree. The methods that edit directories do not check permissions; MayAccess answers that
 * separately.
 */
#include "tree.h"

#include <ctime>

namespace corvin::dotld {

uint64_t Inode::size() const {
  if (IsReg()) return data.length();
  if (IsSymlink()) return target.size();
  if (IsDir()) return 4096;
  return 0;
}

Qid Inode::qid() const {
  uint8_t t = kQTFILE;
  if (IsDir()) t = kQTDIR;
  if (IsSymlink()) t = kQTSYMLINK;
  return Qid{t, version, ino};
}

Tree::Tree(const TreeConfig& c) : config(c) {
  pool.block_size = c.block_size;
  pool.maximum = c.max_blocks;
  pool.max_length = c.max_file_size;
  root_ = Make(kSIFDIR | 0777, 0, 0);
  root_->nlink = 2;
  root_->parent = root_.get();
}

std::shared_ptr<Inode> Tree::Make(uint32_t mode, uint32_t uid, uint32_t gid) {
  // The deleter keeps the count of live inodes that statfs reports.
  auto node = std::shared_ptr<Inode>(new Inode(pool), [this](Inode* n) {
    --live_inodes_;
    delete n;
  });
  ++live_inodes_;
  node->ino = next_ino_++;
  node->mode = mode;
  node->uid = uid;
  node->gid = gid;
  // A directory starts at 2, for its parent's entry and its own dot. Insert leaves the node's own
  // count alone, so adding a second hard link means raising nlink separately.
  node->nlink = (mode & kSIFMT) == kSIFDIR ? 2 : 1;
  node->atime = node->mtime = node->ctime = node->btime = Now();
  return node;
}

void Tree::Insert(Inode& dir, const std::string& name, std::shared_ptr<Inode> node) {
  const uint64_t cookie = dir.next_cookie++;
  if (node->IsDir()) {
    node->parent = &dir;
    ++dir.nlink;
  }
  dir.by_cookie[cookie] = name;
  dir.entries[name] = DirEntry{std::move(node), cookie};
}

std::shared_ptr<Inode> Tree::Erase(Inode& dir, const std::string& name) {
  auto it = dir.entries.find(name);
  if (it == dir.entries.end()) return nullptr;
  std::shared_ptr<Inode> node = std::move(it->second.node);
  dir.by_cookie.erase(it->second.cookie);
  dir.entries.erase(it);
  if (node->IsDir()) {
    --dir.nlink;
    // A directory has no other hard links, so its count drops straight to 0 rather than by one.
    // Whether it is empty is for the caller to check first.
    node->nlink = 0;
    node->parent = nullptr;
  } else if (node->nlink > 0) {
    --node->nlink;
  }
  return node;
}

std::shared_ptr<Inode> Tree::Lookup(const Inode& dir, const std::string& name) const {
  auto it = dir.entries.find(name);
  return it == dir.entries.end() ? nullptr : it->second.node;
}

// The name must exist in from. Source and target may be the same directory: the two link count
// steps then cancel out, and the entry just gets a new cookie, which puts it last in the listing.
void Tree::Move(Inode& from, const std::string& name, Inode& to, const std::string& new_name) {
  auto it = from.entries.find(name);
  std::shared_ptr<Inode> node = std::move(it->second.node);
  from.by_cookie.erase(it->second.cookie);
  from.entries.erase(it);
  if (node->IsDir()) {
    --from.nlink;
    ++to.nlink;
    node->parent = &to;
  }
  const uint64_t cookie = to.next_cookie++;
  to.by_cookie[cookie] = new_name;
  to.entries[new_name] = DirEntry{std::move(node), cookie};
}

std::shared_ptr<Inode> Tree::Owner(Inode* dir) const {
  if (dir == root_.get() || dir->parent == nullptr) return root_;
  for (const auto& [name, entry] : dir->parent->entries) {
    if (entry.node.get() == dir) return entry.node;
  }
  return root_;
}

std::string Tree::NameIn(const Inode& dir, const Inode* node) const {
  for (const auto& [name, entry] : dir.entries) {
    if (entry.node.get() == node) return name;
  }
  return "";
}

Timespec Tree::Now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  int64_t ns = int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
  // If the last value was 500 and the clock reads 500 or has stepped back to 480, the result is
  // 501.
  if (ns <= last_now_) ns = last_now_ + 1;
  last_now_ = ns;
  return Timespec{ns / 1000000000, ns % 1000000000};
}

void Tree::Modified(Inode& node) {
  node.mtime = node.ctime = Now();
  ++node.version;
}

void Tree::Changed(Inode& node) {
  node.ctime = Now();
  ++node.version;
}

bool MayAccess(const Inode& node, const Cred& cred, uint32_t need) {
  if (cred.root()) {
    if ((need & kMayExec) && !node.IsDir() && (node.mode & 0111) == 0) return false;
    return true;
  }
  uint32_t bits = node.mode & 7;
  // Only the first matching class counts. With mode 0077 the owner gets bits 0 and is refused,
  // even though everyone else has full access.
  if (cred.uid == node.uid) bits = (node.mode >> 6) & 7;
  else if (cred.gid == node.gid) bits = (node.mode >> 3) & 7;
  return (bits & need) == need;
}

}  // namespace corvin::dotld
