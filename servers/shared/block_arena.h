// Where the bytes of file blocks live: large mappings cut into fixed-size
// slots, so that storing a block costs a slot taken from a list instead of
// an allocation of its own, and a freed block gives its memory back to the
// system at once. Resident memory stays within the blocks in use plus one
// mapping being filled; the slots a file gives back are handed out again
// before any new mapping is made.
//
// Every slot reads as zeros when it is handed out: fresh mappings are zero,
// and a freed slot's pages are dropped (or, when the block size is not a
// whole number of pages, cleared) on the way back.
//
// Thread rules: Take and At are called under the owner's lock (the tree's,
// which covers the files and the pool); At takes no lock of its own, as it
// runs for every block a read or write touches. Give may be called from any
// thread, since a file lets go of its blocks wherever its last owner drops
// it: the arena's own mutex covers the slot lists.
#ifndef SERVERS_SHARED_BLOCK_ARENA_H_
#define SERVERS_SHARED_BLOCK_ARENA_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace corvin::servers {

class BlockArena {
 public:
  using Slot = uint32_t;

  // Slots of block_size bytes (at least 1).
  explicit BlockArena(uint64_t block_size);
  ~BlockArena();
  BlockArena(const BlockArena&) = delete;
  BlockArena& operator=(const BlockArena&) = delete;

  uint64_t block_size() const { return block_size_; }

  // A zeroed slot. Throws std::bad_alloc, as an allocation would, when the
  // system refuses memory or every slot number is taken.
  Slot Take();
  // Gives slots back; their contents are gone.
  void Give(std::span<const Slot> slots);

  // The slot's block_size() bytes; valid until the slot is given back.
  uint8_t* At(Slot slot) const { return AtLocked(slot); }

  // Slots handed out and not given back.
  uint64_t in_use() const;

 private:
  uint8_t* AtLocked(Slot slot) const {
    return chunks_[slot / per_chunk_] + (slot % per_chunk_) * block_size_;
  }
  // Drops or clears the memory of `count` consecutive slots from `first`,
  // all in one mapping.
  void Release(Slot first, uint64_t count);

  const uint64_t block_size_;
  const uint64_t per_chunk_;   // slots per mapping
  const bool page_aligned_;    // block_size_ is a whole number of pages
  mutable std::mutex mu_;
  // Mappings of per_chunk_ slots; only Take adds to it (under both locks),
  // so At and Give may read it under either.
  std::vector<uint8_t*> chunks_;
  std::vector<Slot> free_;        // given back, handed out again first
  Slot next_ = 0;                 // the first slot never handed out
  uint64_t in_use_ = 0;
};

}  // namespace corvin::servers

#endif  // SERVERS_SHARED_BLOCK_ARENA_H_
