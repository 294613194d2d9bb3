// File contents kept as a map of fixed-size blocks, so that a write far past
// the end of a file costs one block, not the gap before it. Holes read as
// zeros. Every block in use is counted in a BlockPool shared by the whole
// tree, which is what the limits apply to (and what styxd's .verbose/blocks
// reports). The bytes themselves live in the pool's BlockArena, which every
// file of the tree shares. Shared by the bundled servers; each maps a
// StorageRefusal to its own dialect's error.
//
// Thread rules: none of its own; the owning tree's lock covers the file and
// the pool together. Dropping a file gives its blocks back to the arena
// (which has its own lock) without touching the pool's count, wherever that
// happens.
#ifndef SERVERS_SHARED_SPARSE_FILE_H_
#define SERVERS_SHARED_SPARSE_FILE_H_

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <span>

#include <string>

#include "base/hex.h"
#include "block_arena.h"

namespace corvin::servers {

// Why a write or a new length was refused: this file alone would pass a
// limit (the length limit or the pool's maximum), or only the pool as a
// whole is short of blocks.
enum class StorageFault { kFileTooLarge, kNoSpace };

struct StorageRefusal {
  StorageFault fault;
  std::string detail;
};

struct BlockPool {
  uint64_t block_size = 4096;
  uint64_t maximum = 0;    // blocks the whole tree may hold
  uint64_t allocated = 0;  // blocks holding written data right now
  uint64_t max_length = 0; // the longest a file may be, holes included
  // Where the blocks are stored; made by the first write, after which
  // block_size must not change. Copies of a pool share it.
  std::shared_ptr<BlockArena> arena;
};

class SparseFile {
 public:
  SparseFile() = default;
  ~SparseFile();
  SparseFile(const SparseFile&) = delete;
  SparseFile& operator=(const SparseFile&) = delete;

  uint64_t length() const { return length_; }
  uint64_t blocks() const { return blocks_.size(); }

  // Up to count bytes from offset, fewer at the end of the file.
  Bytes Read(const BlockPool& pool, uint64_t offset, uint32_t count) const;

  // Stores data at offset, growing the file as needed. Refused as a whole,
  // before anything changes, with kFileTooLarge when this file alone would
  // pass a limit and kNoSpace when only the pool as a whole would.
  std::expected<void, StorageRefusal> Write(BlockPool& pool, uint64_t offset,
                                       std::span<const uint8_t> data);

  // Sets the length. Growing adds a hole; shrinking frees every block wholly
  // past the new end and zeroes the cut-off tail of the last one.
  std::expected<void, StorageRefusal> Truncate(BlockPool& pool, uint64_t length);

  // Frees everything (the file is being removed).
  void Clear(BlockPool& pool);

 private:
  std::map<uint64_t, BlockArena::Slot> blocks_;  // block index -> where its bytes are
  std::shared_ptr<BlockArena> arena_;             // the pool's, from the first write on
  uint64_t length_ = 0;
};

}  // namespace corvin::servers

#endif  // SERVERS_SHARED_SPARSE_FILE_H_
