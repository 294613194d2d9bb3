/*
 * Stores a file as an ordered map from block index to arena slot, where a missing index is a hole
 * that reads as zeros. Write claims slots and counts them in the pool; Truncate and Clear give
 * them back and lower the count. Limits are checked before anything changes, so a refused call
 * leaves file and pool as they were. Bytes of a stored block past the file's length are kept zero,
 * which lets the file grow without touching its blocks.
 */
#include "sparse_file.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace corvin::servers {
namespace {

std::unexpected<StorageRefusal> Refuse(StorageFault fault, std::string detail) {
  return std::unexpected(StorageRefusal{fault, std::move(detail)});
}

// The slots of every entry in [from, to) of blocks.
template <class It>
std::vector<BlockArena::Slot> SlotsOf(It from, It to) {
  std::vector<BlockArena::Slot> slots;
  for (It it = from; it != to; ++it) slots.push_back(it->second);
  return slots;
}

}  // namespace

// Returns the slots only; the pool's count is lowered by Truncate and Clear, which are handed the
// pool.
SparseFile::~SparseFile() {
  if (arena_) arena_->Give(SlotsOf(blocks_.begin(), blocks_.end()));
}

Bytes SparseFile::Read(const BlockPool& pool, uint64_t offset, uint32_t count) const {
  if (offset >= length_) return {};
  uint64_t n = std::min<uint64_t>(count, length_ - offset);
  Bytes out(n, 0);
  const uint64_t bs = pool.block_size;
  uint64_t done = 0;
  while (done < n) {
    uint64_t pos = offset + done;
    uint64_t index = pos / bs, within = pos % bs;
    // Up to the end of the block or of the request: with 4096-byte blocks, 8000 bytes from offset
    // 5000 are read as 3192, 4096 and 712.
    uint64_t chunk = std::min(n - done, bs - within);
    auto it = blocks_.find(index);
    if (it != blocks_.end()) std::memcpy(out.data() + done, arena_->At(it->second) + within, chunk);
    done += chunk;
  }
  return out;
}

std::expected<void, StorageRefusal> SparseFile::Write(BlockPool& pool, uint64_t offset,
                                                 std::span<const uint8_t> data) {
  if (data.empty()) return {};
  const uint64_t bs = pool.block_size;
  uint64_t end = offset + data.size();
  // The first test catches a sum that wrapped past 64 bits.
  if (end < offset || end > pool.max_length) {
    return Refuse(
        StorageFault::kFileTooLarge, fmt::format("a write ending at byte {} passes the file length limit of {} bytes",
                            end, pool.max_length));
  }
  // The last byte, not the end, picks the last block: a write of 4096..8192 touches block 1 alone.
  uint64_t first = offset / bs, last = (end - 1) / bs;
  uint64_t present = 0;
  for (auto it = blocks_.lower_bound(first); it != blocks_.end() && it->first <= last; ++it) ++present;
  const uint64_t fresh = last - first + 1 - present;
  // A file that could not fit even in an empty pool is too large; one that fails only because of
  // blocks held elsewhere gets kNoSpace below. With a maximum of 100, a file of 10 blocks asking
  // for 95 more is the first case.
  if (blocks_.size() + fresh > pool.maximum) {
    return Refuse(
        StorageFault::kFileTooLarge, fmt::format("this file would hold {} blocks of {} bytes, more than the maximum {}",
                            blocks_.size() + fresh, bs, pool.maximum));
  }
  if (pool.allocated + fresh > pool.maximum) {
    return Refuse(
        StorageFault::kNoSpace, fmt::format("{} more blocks are needed but only {} of {} are free", fresh,
                             pool.maximum - pool.allocated, pool.maximum));
  }
  if (!arena_) {
    if (!pool.arena) pool.arena = std::make_shared<BlockArena>(bs);
    arena_ = pool.arena;
  }
  uint64_t done = 0;
  // Blocks come in index order, so each is looked for from the last one on.
  auto hint = blocks_.lower_bound(first);
  while (done < data.size()) {
    uint64_t pos = offset + done;
    uint64_t index = pos / bs, within = pos % bs;
    uint64_t chunk = std::min<uint64_t>(data.size() - done, bs - within);
    // The hint stands at the first stored block not before index, so a different number means a
    // hole to fill.
    if (hint == blocks_.end() || hint->first != index) {
      hint = blocks_.emplace_hint(hint, index, arena_->Take());  // a zeroed slot
      ++pool.allocated;
    }
    std::memcpy(arena_->At(hint->second) + within, data.data() + done, chunk);
    ++hint;
    done += chunk;
  }
  length_ = std::max(length_, end);
  return {};
}

std::expected<void, StorageRefusal> SparseFile::Truncate(BlockPool& pool, uint64_t length) {
  if (length > pool.max_length) {
    return Refuse(
        StorageFault::kFileTooLarge, fmt::format("length {} passes the file length limit of {} bytes", length,
                            pool.max_length));
  }
  if (length < length_) {
    const uint64_t bs = pool.block_size;
    // Rounded up: length 5000 with 4096-byte blocks keeps blocks 0 and 1.
    uint64_t keep = (length + bs - 1) / bs;  // blocks that still hold some byte
    auto cut = blocks_.lower_bound(keep);
    if (cut != blocks_.end()) {
      std::vector<BlockArena::Slot> gone = SlotsOf(cut, blocks_.end());
      pool.allocated -= gone.size();
      blocks_.erase(cut, blocks_.end());
      arena_->Give(gone);
    }
    // The cut block's tail is cleared, or growing the file later would bring the old bytes back;
    // at length 5000 that is block 1 from byte 904 on.
    if (length % bs != 0) {
      auto it = blocks_.find(length / bs);
      if (it != blocks_.end()) {
        std::memset(arena_->At(it->second) + length % bs, 0, bs - length % bs);
      }
    }
  }
  length_ = length;
  return {};
}

void SparseFile::Clear(BlockPool& pool) {
  pool.allocated -= blocks_.size();
  // The arena is null until the first write that stores data.
  if (arena_) arena_->Give(SlotsOf(blocks_.begin(), blocks_.end()));
  blocks_.clear();
  length_ = 0;
}

}  // namespace corvin::servers
