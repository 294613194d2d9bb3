#include "block_arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace corvin::servers {
namespace {

// Mappings of about 2 MiB: few enough system calls, and little memory held
// beyond the blocks in use.
constexpr uint64_t kChunkBytes = uint64_t{2} << 20;

uint64_t PageSize() {
  static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

}  // namespace

BlockArena::BlockArena(uint64_t block_size)
    : block_size_(std::max<uint64_t>(block_size, 1)),
      per_chunk_(std::max<uint64_t>(kChunkBytes / block_size_, 1)),
      page_aligned_(block_size_ % PageSize() == 0) {}

BlockArena::~BlockArena() {
  for (uint8_t* c : chunks_) ::munmap(c, per_chunk_ * block_size_);
}

BlockArena::Slot BlockArena::Take() {
  std::lock_guard lock(mu_);
  if (!free_.empty()) {
    Slot s = free_.back();
    free_.pop_back();
    ++in_use_;
    return s;
  }
  if (next_ == std::numeric_limits<Slot>::max()) throw std::bad_alloc();
  if (next_ == chunks_.size() * per_chunk_) {
    // Populated up front: one call faults in the whole mapping, where
    // touching it block by block would take a fault per page.
    void* p = ::mmap(nullptr, per_chunk_ * block_size_, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    chunks_.push_back(static_cast<uint8_t*>(p));
  }
  ++in_use_;
  return next_++;
}

void BlockArena::Give(std::span<const Slot> slots) {
  if (slots.empty()) return;
  std::vector<Slot> sorted(slots.begin(), slots.end());
  std::sort(sorted.begin(), sorted.end());
  std::lock_guard lock(mu_);
  // Neighbouring slots of one mapping are released together: a file's
  // blocks were mostly taken in a row, so a whole file costs a few calls.
  size_t i = 0;
  while (i < sorted.size()) {
    size_t j = i + 1;
    while (j < sorted.size() && sorted[j] == sorted[j - 1] + 1 &&
           sorted[j] / per_chunk_ == sorted[i] / per_chunk_) {
      ++j;
    }
    Release(sorted[i], j - i);
    i = j;
  }
  in_use_ -= sorted.size();
  // Handed out again lowest first, so refilled memory stays together.
  free_.insert(free_.end(), sorted.rbegin(), sorted.rend());
}

uint64_t BlockArena::in_use() const {
  std::lock_guard lock(mu_);
  return in_use_;
}

void BlockArena::Release(Slot first, uint64_t count) {
  uint8_t* p = AtLocked(first);
  const uint64_t bytes = count * block_size_;
  // Dropped pages read as zeros when next touched; a block that shares pages
  // with its neighbours can only be cleared.
  if (page_aligned_ && ::madvise(p, bytes, MADV_DONTNEED) == 0) return;
  std::memset(p, 0, bytes);
}

}  // namespace corvin::servers
