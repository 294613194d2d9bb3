/*
 * Writes, truncates and clears small files against a fresh BlockPool, then compares what Read
 * returns with two separate counts: pool.allocated, which the limits use, and the arena's in_use,
 * which follows the stored blocks. The two move together until a file is destroyed without Clear,
 * and the last test holds them apart on purpose. Offsets are chosen around multiples of 4096, so
 * changing the block size in Pool changes the expected counts throughout.
 */
#include "sparse_file.h"

#include <optional>

#include <gtest/gtest.h>

namespace corvin::servers {
namespace {

// maximum counts blocks, not bytes: the default 100 allows 409600 bytes of written data. The arena
// stays null here because the first write makes it.
BlockPool Pool(uint64_t maximum = 100) {
  BlockPool p;
  p.block_size = 4096;
  p.maximum = maximum;
  p.max_length = uint64_t{1} << 40;
  return p;
}

// Only borrows the string's bytes. A temporary passed inside a call lives until that full
// expression ends, so the result must not be kept beyond it.
std::span<const uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(SparseFile, HolesReadAsZerosAndCostNothing) {
  BlockPool pool = Pool();
  SparseFile f;
  // 3 GiB is a multiple of 4096, so the three bytes sit at the start of a single block.
  ASSERT_TRUE(f.Write(pool, 3ull << 30, Span("end")).has_value());
  EXPECT_EQ(f.length(), (3ull << 30) + 3);
  EXPECT_EQ(pool.allocated, 1u);
  Bytes head = f.Read(pool, 10, 4);
  EXPECT_EQ(head, Bytes(4, 0));
  // Starts two bytes before the data, in a block that was never stored, and asks for more than
  // remains: two zeros and "end" make five bytes.
  Bytes tail = f.Read(pool, (3ull << 30) - 2, 100);
  EXPECT_EQ(std::string(tail.begin(), tail.end()), std::string("\0\0end", 5));
}

TEST(SparseFile, WritesSpanningBlocksRoundTrip) {
  BlockPool pool = Pool();
  SparseFile f;
  std::string data(10000, 'q');
  // A period of 26 does not divide 4096, so blocks put back in the wrong order would show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(f.Write(pool, 4000, Span(data)).has_value());
  EXPECT_EQ(pool.allocated, 4u);  // bytes 4000..13999 touch blocks 0 to 3
  Bytes back = f.Read(pool, 4000, 10000);
  EXPECT_EQ(std::string(back.begin(), back.end()), data);
}

TEST(SparseFile, ShrinkingFreesWholeBlocksAndZeroesTheCut) {
  BlockPool pool = Pool();
  SparseFile f;
  ASSERT_TRUE(f.Write(pool, 0, Span(std::string(3 * 4096, 'x'))).has_value());
  ASSERT_EQ(pool.allocated, 3u);
  // 4100 lies four bytes into block 1: block 2 is freed, block 1 stays.
  ASSERT_TRUE(f.Truncate(pool, 4100).has_value());
  EXPECT_EQ(pool.allocated, 2u);
  ASSERT_TRUE(f.Truncate(pool, 8192).has_value());  // grow again: the cut bytes stay zero
  EXPECT_EQ(pool.allocated, 2u);
  Bytes back = f.Read(pool, 4098, 4);
  EXPECT_EQ(std::string(back.begin(), back.end()), std::string("xx\0\0", 4));
  f.Clear(pool);
  EXPECT_EQ(pool.allocated, 0u);
}

TEST(SparseFile, LimitsRefuseTheWholeWrite) {
  struct Case {
    const char* what;
    uint64_t already_elsewhere;  // blocks other files hold
    uint64_t offset;
    size_t size;
    std::optional<StorageFault> fault;
  } cases[] = {
      {"fits", 0, 0, 4096 * 4, std::nullopt},
      {"this file alone passes the maximum", 0, 0, 4096 * 5, StorageFault::kFileTooLarge},
      {"only the pool is full", 3, 0, 4096 * 2, StorageFault::kNoSpace},
      {"both: the file's own limit wins", 3, 0, 4096 * 6, StorageFault::kFileTooLarge},
      {"past the length limit", 0, uint64_t{1} << 40, 1, StorageFault::kFileTooLarge},
  };
  for (const Case& c : cases) {
    // With four blocks at most, 3 held plus 2 wanted is 5, which only the pool fails; 6 wanted
    // fails for the file alone, so that fault is reported even though the pool is short too.
    BlockPool pool = Pool(4);
    pool.allocated = c.already_elsewhere;
    SparseFile f;
    auto got = f.Write(pool, c.offset, Span(std::string(c.size, 'z')));
    if (!c.fault) {
      EXPECT_TRUE(got.has_value()) << c.what;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().fault, *c.fault) << c.what;
    EXPECT_EQ(f.length(), 0u) << c.what;
    EXPECT_EQ(pool.allocated, c.already_elsewhere) << c.what;
  }
}

}  // namespace
}  // namespace corvin::servers

namespace corvin::servers {
namespace {

// A file dropped without Clear (its last owner let go) still returns its
// memory to the arena; the pool's count is the tree's business and stays.
// Truncation and Clear return theirs too, and the tail a truncation keeps
// reads as zeros when the file grows again.
TEST(SparseFile, BlocksGoBackToTheArena) {
  BlockPool pool = Pool();
  std::string data(3 * 4096, 'x');
  {
    SparseFile f;
    ASSERT_TRUE(f.Write(pool, 0, Span(data)).has_value());
    ASSERT_TRUE(pool.arena);
    EXPECT_EQ(pool.arena->in_use(), 3u);
    ASSERT_TRUE(f.Truncate(pool, 4097).has_value());
    EXPECT_EQ(pool.arena->in_use(), 2u);
    EXPECT_EQ(pool.allocated, 2u);
    ASSERT_TRUE(f.Truncate(pool, 3 * 4096).has_value());
    // Byte 4096 survived the cut. The 8191 zeros after it are 4095 from the kept block's tail and
    // 4096 from the hole.
    Bytes tail = f.Read(pool, 4096, 8192);
    EXPECT_EQ(tail[0], 'x');
    EXPECT_EQ(Bytes(tail.begin() + 1, tail.end()), Bytes(8191, 0));
  }
  EXPECT_EQ(pool.arena->in_use(), 0u);
  EXPECT_EQ(pool.allocated, 2u);

  SparseFile g;
  ASSERT_TRUE(g.Write(pool, 0, Span(data)).has_value());
  EXPECT_EQ(pool.arena->in_use(), 3u);
  g.Clear(pool);
  EXPECT_EQ(pool.arena->in_use(), 0u);
  // g raised the count from 2 to 5 and took back its own three; the two left are f's.
  EXPECT_EQ(pool.allocated, 2u);
}

}  // namespace
}  // namespace corvin::servers
