#include "tree.h"

#include <ctime>

#include <fmt/format.h>

namespace corvin::styxd {

Qid Node::qid() const {
  // The qid type is the top byte of the mode, less the bits 9P2000 does not
  // define (a 9P2000.u symlink bit must never show up here).
  uint8_t type = static_cast<uint8_t>(mode >> 24) & (kQTDIR | kQTAPPEND | kQTEXCL | kQTTMP);
  return Qid{type, version, path};
}

uint64_t Node::length() const {
  switch (kind) {
    case NodeKind::kDirectory: return 0;
    case NodeKind::kFile: return data.length();
    case NodeKind::kSynthetic: return generate().size();
    case NodeKind::kSetting: return setting->size();
  }
  return 0;
}

uint32_t Now() { return static_cast<uint32_t>(std::time(nullptr)); }

void Touch(Node& node, const std::string& user) {
  node.mtime = Now();
  node.muid = user;
  ++node.version;
}

bool Allowed(const Node& node, const std::string& user, uint32_t need) {
  uint32_t granted = node.mode & 7;
  if (user == node.uid) granted |= (node.mode >> 6) & 7;
  if (user == node.gid) granted |= (node.mode >> 3) & 7;
  return (granted & need) == need;
}

Tree::Tree(const TreeConfig& config)
    : relay_uri(config.relay_uri), relay_token(config.relay_token) {
  pool.block_size = config.block_size;
  pool.maximum = config.max_blocks;
  pool.max_length = config.max_file_length;

  root_ = std::make_shared<Node>();
  root_->kind = NodeKind::kDirectory;
  root_->path = next_path_++;
  // The root is adm's, as on Plan 9, but open to everyone so that any user
  // can make files in it; each user's files are then protected by their own
  // modes.
  root_->mode = kDMDIR | 0777;
  root_->name = "/";
  root_->uid = root_->gid = root_->muid = "adm";
  root_->atime = root_->mtime = Now();
  root_->parent = root_.get();

  // .verbose: what the server says about itself. Read-only for everyone.
  auto verbose = AddChild(*root_, NodeKind::kDirectory, ".verbose", kDMDIR | 0555, "adm", "adm");
  auto version = AddChild(*verbose, NodeKind::kSynthetic, "version", 0444, "adm", "adm");
  version->generate = [line = config.version_line] { return line; };
  auto blocks = AddChild(*verbose, NodeKind::kDirectory, "blocks", kDMDIR | 0555, "adm", "adm");
  auto counter = [this](uint64_t BlockPool::*field) {
    return [this, field] { return fmt::format("{}\n", pool.*field); };
  };
  AddChild(*blocks, NodeKind::kSynthetic, "size", 0444, "adm", "adm")->generate =
      counter(&BlockPool::block_size);
  AddChild(*blocks, NodeKind::kSynthetic, "allocated", 0444, "adm", "adm")->generate =
      counter(&BlockPool::allocated);
  AddChild(*blocks, NodeKind::kSynthetic, "maximum", 0444, "adm", "adm")->generate =
      counter(&BlockPool::maximum);

  // .relay: where a relay in front of this server parks its address and
  // token. Only the user "relay" may touch it, and only sessions that asked
  // for the relay latch can see it at all.
  auto relay = AddChild(*root_, NodeKind::kDirectory, ".relay", kDMDIR | 0700, "relay", "relay");
  relay->relay_only = true;
  AddChild(*relay, NodeKind::kSetting, "uri", 0600, "relay", "relay")->setting = &relay_uri;
  AddChild(*relay, NodeKind::kSetting, "token", 0600, "relay", "relay")->setting = &relay_token;

  for (Node* dir : {verbose.get(), blocks.get(), relay.get()}) {
    dir->fixed = true;
    for (auto& [name, child] : dir->children) child->fixed = true;
  }
}

std::shared_ptr<Node> Tree::Lookup(const Node& dir, const std::string& name,
                                   const View& view) const {
  auto it = dir.children.find(name);
  if (it == dir.children.end()) return nullptr;
  if (it->second->relay_only && !view.relay) return nullptr;
  return it->second;
}

std::vector<std::shared_ptr<Node>> Tree::List(const Node& dir, const View& view) const {
  std::vector<std::shared_ptr<Node>> out;
  for (const auto& [name, child] : dir.children) {
    if (child->relay_only && !view.relay) continue;
    out.push_back(child);
  }
  return out;
}

std::shared_ptr<Node> Tree::ParentOf(const Node& node) const {
  const Node* parent = node.parent;
  if (parent == root_.get()) return root_;
  return parent->parent->children.at(parent->name);
}

bool Tree::IsReserved(const Node& dir, const std::string& name) const {
  return &dir == root_.get() && (name == ".verbose" || name == ".relay");
}

std::shared_ptr<Node> Tree::AddChild(Node& dir, NodeKind kind, const std::string& name,
                                     uint32_t mode, const std::string& uid,
                                     const std::string& gid) {
  auto node = std::make_shared<Node>();
  node->kind = kind;
  node->path = next_path_++;
  node->mode = mode;
  node->name = name;
  node->uid = node->muid = uid;
  node->gid = gid;
  node->atime = node->mtime = Now();
  node->parent = &dir;
  dir.children[name] = node;
  return node;
}

void Tree::Unlink(Node& node) {
  Node* parent = node.parent;
  node.removed = true;
  node.parent = nullptr;
  if (node.kind == NodeKind::kFile) node.data.Clear(pool);
  parent->children.erase(node.name);  // may drop the last reference to node
}

void Tree::Rename(Node& node, const std::string& name) {
  Node* parent = node.parent;
  auto self = parent->children.at(node.name);
  parent->children.erase(node.name);
  node.name = name;
  parent->children[name] = std::move(self);
}

Stat Tree::StatOf(const Node& node) const {
  Stat st;
  st.qid = node.qid();
  st.mode = node.mode;
  st.atime = node.atime;
  st.mtime = node.mtime;
  st.length = node.length();
  st.name = node.name;
  st.uid = node.uid;
  st.gid = node.gid;
  st.muid = node.muid;
  return st;
}

}  // namespace corvin::styxd
