/*
 * Builds frames with the test client's helpers, hands them straight to DecodeRequest and compares
 * the fields that come back, then gives IsValidUtf8 one string for each rule it enforces. No
 * session or socket takes part, so a failure points at the layouts or the decoder.
 */
#include "messages.h"

#include <gtest/gtest.h>

#include "test_client.h"

namespace corvin::dotld {
namespace {

namespace t = testing;

TEST(DecodeRequest, ReadsEveryFieldOfWellFormedFrames) {
  // Held in a variable because write->data points into the frame; a temporary would be gone before
  // the bytes are compared.
  const t::Bytes write_frame = t::Twrite(7, 1ull << 40, "xyz");
  auto write = DecodeRequest(write_frame);
  ASSERT_TRUE(write.has_value());
  EXPECT_EQ(write->fid, 7u);
  EXPECT_EQ(write->offset, 1ull << 40);
  EXPECT_EQ(write->count, 3u);
  EXPECT_EQ(std::string(write->data.begin(), write->data.end()), "xyz");

  // Every member has a different value, so two fields swapped in the layout would show.
  auto setattr = DecodeRequest(t::Tsetattr(2, {.valid = 0x1FF, .mode = 0755, .uid = 1, .gid = 2, .size = 3,
                                               .atime_sec = 4, .atime_nsec = 5, .mtime_sec = 6, .mtime_nsec = 7}));
  ASSERT_TRUE(setattr.has_value());
  EXPECT_EQ(std::tuple(setattr->valid, setattr->sa_mode, setattr->sa_uid, setattr->sa_gid, setattr->sa_size,
                       setattr->atime_sec, setattr->atime_nsec, setattr->mtime_sec, setattr->mtime_nsec),
            std::tuple(0x1FFu, 0755u, 1u, 2u, 3ull, 4ull, 5ull, 6ull, 7ull));

  auto rename = DecodeRequest(t::Trenameat(1, "a", 2, "b"));
  ASSERT_TRUE(rename.has_value());
  EXPECT_EQ(std::tuple(rename->dfid, rename->name, rename->newdfid, rename->newname), std::tuple(1u, "a", 2u, "b"));

  // Tfsync with and without the datasync word the Linux client sends.
  EXPECT_TRUE(DecodeRequest(t::Frame(50, 1, t::Body().U32(1))).has_value());
  EXPECT_TRUE(DecodeRequest(t::Tfsync(1)).has_value());
  // Nine body bytes: four of fid, four of datasync and one left over, which the exact-length rule
  // refuses.
  EXPECT_FALSE(DecodeRequest(t::Frame(50, 1, t::Body().U32(1).U32(0).U8(0))).has_value());
  // Walk names may be "." and "..", entry names may not.
  EXPECT_TRUE(DecodeRequest(t::Twalk(1, 2, {".", ".."})).has_value());
}

TEST(IsValidUtf8, StrictForms) {
  EXPECT_TRUE(IsValidUtf8("plain ascii"));
  // Sequences of two, three and four bytes: U+00E9, U+20AC and U+1F600.
  EXPECT_TRUE(IsValidUtf8("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
  EXPECT_FALSE(IsValidUtf8("\xC0\xAF"));          // overlong "/"
  EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));      // surrogate
  // Decodes to U+110000, one past the limit.
  EXPECT_FALSE(IsValidUtf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(IsValidUtf8("\xE2\x82"));          // cut short
  EXPECT_FALSE(IsValidUtf8("\xFF"));
}

}  // namespace
}  // namespace corvin::dotld
