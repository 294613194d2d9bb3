#include "block_arena.h"

#include <cstring>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace corvin::servers {
namespace {

bool AllZero(const uint8_t* p, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// Block sizes that are whole pages (freed memory dropped) and that are not
// (freed memory cleared), one small enough that a mapping holds thousands.
TEST(BlockArena, SlotsAreDistinctZeroedAndZeroedAgainWhenReused) {
  for (uint64_t bs : {uint64_t{4096}, uint64_t{1000}, uint64_t{65536}}) {
    SCOPED_TRACE(bs);
    BlockArena arena(bs);
    // More than one mapping's worth, so slots of several mappings are used.
    const size_t n = static_cast<size_t>((uint64_t{5} << 20) / bs);
    std::vector<BlockArena::Slot> slots;
    std::set<const uint8_t*> seen;
    for (size_t i = 0; i < n; ++i) {
      BlockArena::Slot s = arena.Take();
      ASSERT_TRUE(AllZero(arena.At(s), bs));
      std::memset(arena.At(s), static_cast<int>(1 + i % 250), bs);
      EXPECT_TRUE(seen.insert(arena.At(s)).second);
      slots.push_back(s);
    }
    EXPECT_EQ(arena.in_use(), n);
    // Nothing overlapped: every slot still holds its own byte.
    for (size_t i = 0; i < n; ++i) {
      const uint8_t* p = arena.At(slots[i]);
      ASSERT_EQ(p[0], 1 + i % 250);
      ASSERT_EQ(p[bs - 1], 1 + i % 250);
    }
    // Every other slot back, then the same number taken again: the freed
    // ones are reused (no new memory) and read as zeros.
    std::vector<BlockArena::Slot> back;
    for (size_t i = 0; i < n; i += 2) back.push_back(slots[i]);
    arena.Give(back);
    EXPECT_EQ(arena.in_use(), n - back.size());
    std::set<BlockArena::Slot> freed(back.begin(), back.end());
    for (size_t i = 0; i < back.size(); ++i) {
      BlockArena::Slot s = arena.Take();
      EXPECT_TRUE(freed.contains(s));
      ASSERT_TRUE(AllZero(arena.At(s), bs));
    }
    for (size_t i = 1; i < n; i += 2) ASSERT_EQ(arena.At(slots[i])[bs / 2], 1 + i % 250);
  }
}

}  // namespace
}  // namespace corvin::servers
