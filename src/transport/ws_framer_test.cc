/*
 * Feeds msgFramer byte sequences cut in various places and checks which frames each push returns,
 * what stays buffered and which error a bad size gives. Every case gets a new framer, because
 * leftover bytes and a bad header both carry over into later pushes.
 */
#include "transport/ws_framer.h"

#include <gtest/gtest.h>

#include "base/byte_order.h"

namespace corvin {
namespace {

// The announced size and the real length are separate, so header(11, 11) is a whole frame while
// header(5, 4) is a bare size field. A total below 4 would cut that field.
Bytes header(uint32_t size, size_t total) {
  Bytes b;
  AppendU32(&b, size);
  b.resize(total, 0xab);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(MsgFramer, CutsWholeFramesWhateverTheWriteBoundaries) {
  struct Case {
    std::string name;
    std::vector<Bytes> writes;
    // Needs one entry for each write, as the loop indexes both with i.
    std::vector<size_t> framesPerWrite;  // frames each push hands back
    size_t pendingAfter;
  };
  Bytes f7 = header(7, 7);
  Bytes f11 = header(11, 11);
  Bytes max = header(kWsMaxMessage, kWsMaxMessage);
  const std::vector<Case> cases = {
      {"7 bytes as 3 then 4", {Bytes(f7.begin(), f7.begin() + 3), Bytes(f7.begin() + 3, f7.end())}, {0, 1}, 0},
      {"two frames in one write", {cat({f7, f11})}, {2}, 0},
      {"frame and a half", {cat({f11, Bytes(f7.begin(), f7.begin() + 5)})}, {1}, 5},
      {"header alone waits for the body", {Bytes(f11.begin(), f11.begin() + 4)}, {0}, 4},
      {"exactly 1 MiB", {max}, {1}, 0},
      {"empty write", {Bytes{}}, {0}, 0},
  };
  for (const auto& c : cases) {
    msgFramer f;
    Bytes all;
    for (size_t i = 0; i < c.writes.size(); ++i) {
      auto got = f.push(c.writes[i]);
      EXPECT_FALSE(got.err.has_value()) << c.name;
      ASSERT_EQ(got.frames.size(), c.framesPerWrite[i]) << c.name << " write " << i;
      for (const auto& fr : got.frames) {
        EXPECT_EQ(fr.size(), GetU32(fr, 0)) << c.name;
        all.insert(all.end(), fr.begin(), fr.end());
      }
    }
    EXPECT_EQ(f.pending(), c.pendingAfter) << c.name;
    Bytes written;
    for (const auto& w : c.writes) written.insert(written.end(), w.begin(), w.end());
    // Bytes still pending are not in any frame yet, so they are dropped from the expected tail:
    // "frame and a half" writes 16 bytes, keeps 5 and must return the first 11.
    written.resize(written.size() - c.pendingAfter);
    EXPECT_EQ(all, written) << c.name << ": frames must be the bytes written, in order";
  }
}

TEST(MsgFramer, BadSizesFailAndKeepFailing) {
  struct Case {
    Bytes write;
    size_t framesBefore;
    std::string want;
  };
  const std::vector<Case> cases = {
      {header(5, 4), 0, "9P frame size 5 below 7-byte minimum"},
      {header(0, 4), 0, "9P frame size 0 below 7-byte minimum"},
      // Only the header: the error comes without waiting for the body.
      {header(2'000'000, 4), 0, "9P frame size 2000000 exceeds limit 1048576"},
      {header(kWsMaxMessage + 1, 4), 0, "9P frame size 1048577 exceeds limit 1048576"},
      {cat({header(7, 7), header(6, 6)}), 1, "9P frame size 6 below 7-byte minimum"},
  };
  for (const auto& c : cases) {
    msgFramer f;
    auto got = f.push(c.write);
    ASSERT_TRUE(got.err.has_value()) << c.want;
    EXPECT_EQ(got.err->message(), c.want);
    // Good frames ahead of the bad size must still be returned: sizes 7 then 6 give one frame and
    // the error.
    EXPECT_EQ(got.frames.size(), c.framesBefore) << c.want;
    // A later, well-formed frame cannot get past the bad header.
    auto again = f.push(header(7, 7));
    ASSERT_TRUE(again.err.has_value()) << c.want;
    EXPECT_EQ(again.err->message(), c.want);
    EXPECT_TRUE(again.frames.empty());
  }
}

}  // namespace
}  // namespace corvin
