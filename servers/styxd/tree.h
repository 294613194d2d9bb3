// The in-memory file tree that every connection shares. Nothing persists:
// each start begins with the root and the synthetic .verbose and .relay
// directories.
//
// One mutex guards the whole tree; a session holds it for the whole of each
// request, so every request sees and leaves the tree consistent and no
// finer locking has to be reasoned about.
#ifndef STYXD_TREE_H_
#define STYXD_TREE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "messages.h"
#include "sparse_file.h"

namespace corvin::styxd {

using servers::BlockPool;
using servers::SparseFile;

enum class NodeKind {
  kDirectory,
  kFile,       // contents in a SparseFile
  kSynthetic,  // read-only text produced on every read (.verbose/...)
  kSetting,    // a small value the operator seeds and a relay may rewrite (.relay/...)
};

// Permission bits asked of Allowed, as in the low three bits of a mode.
inline constexpr uint32_t kRead = 4, kWrite = 2, kExec = 1;

struct Node {
  NodeKind kind = NodeKind::kFile;
  uint64_t path = 0;
  uint32_t version = 0;
  uint32_t mode = 0;
  uint32_t atime = 0, mtime = 0;
  std::string name, uid, gid, muid;
  Node* parent = nullptr;  // the root is its own parent; null once removed
  bool removed = false;
  // Only sessions whose relay latch is open can see this entry (.relay).
  bool relay_only = false;
  // Set while some fid holds a DMEXCL file open.
  bool exclusive_held = false;
  // Created with mode bits 9P2000 does not define (kept for one break only).
  bool asked_unknown_bits = false;

  std::map<std::string, std::shared_ptr<Node>> children;  // kDirectory
  SparseFile data;                                         // kFile
  std::function<std::string()> generate;                   // kSynthetic
  std::string* setting = nullptr;                          // kSetting

  bool IsDir() const { return kind == NodeKind::kDirectory; }
  // Made by the server itself (.verbose, .relay and what they hold): never
  // removed, renamed or re-moded, and no entries can be created inside.
  bool fixed = false;

  Qid qid() const;
  uint64_t length() const;
};

// What one session may see: .relay only while its relay latch is open.
struct View {
  bool relay = false;
};

struct TreeConfig {
  uint64_t block_size = 4096;
  uint64_t max_blocks = 0;
  uint64_t max_file_length = 0;
  std::string version_line;  // the text of .verbose/version, newline included
  std::string relay_uri;
  std::string relay_token;
};

class Tree {
 public:
  explicit Tree(const TreeConfig& config);
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  std::mutex mu;  // held by a session for the whole of each request
  BlockPool pool;

  const std::shared_ptr<Node>& root() const { return root_; }

  // The child called name, if this view may see it.
  std::shared_ptr<Node> Lookup(const Node& dir, const std::string& name, const View& view) const;
  // The children this view may see, in name order.
  std::vector<std::shared_ptr<Node>> List(const Node& dir, const View& view) const;
  // The directory holding node; the root is its own parent.
  std::shared_ptr<Node> ParentOf(const Node& node) const;
  // Names that only the server may own, in the root: .verbose and .relay.
  bool IsReserved(const Node& dir, const std::string& name) const;

  std::shared_ptr<Node> AddChild(Node& dir, NodeKind kind, const std::string& name, uint32_t mode,
                                 const std::string& uid, const std::string& gid);
  // Detaches node from its parent and frees its contents.
  void Unlink(Node& node);
  // Moves node to a new name within its directory.
  void Rename(Node& node, const std::string& name);

  Stat StatOf(const Node& node) const;

  // Relay settings (.relay/uri, .relay/token) as stored now.
  std::string relay_uri, relay_token;

 private:
  uint64_t next_path_ = 0;
  std::shared_ptr<Node> root_;
};

// Plan 9's rule: the other bits apply to everyone, the owner bits add to
// them for the owner, the group bits for members of the group. A user is a
// member of the group that carries its own name and of no other.
bool Allowed(const Node& node, const std::string& user, uint32_t need);

// Seconds since the epoch, for atime and mtime.
uint32_t Now();

// Marks a change to a directory's entries or a file's contents.
void Touch(Node& node, const std::string& user);

}  // namespace corvin::styxd

#endif  // STYXD_TREE_H_
