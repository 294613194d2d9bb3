#include "duplex_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvin::servers {
namespace {

// The client reads nothing until the reader has queued far more than the
// backlog limit: the reader must not deadlock, and every reply arrives
// whole and in order.
TEST(DuplexStream, RepliesArriveInOrderPastTheBacklogLimit) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  constexpr int kReplies = 2000;
  constexpr size_t kSize = 1024;
  std::vector<uint8_t> got;
  std::jthread client([&] {
    uint8_t buf[8192];
    while (true) {
      ssize_t n = ::read(sv[1], buf, sizeof buf);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
  });
  {
    DuplexStream stream(sv[0], sv[0], true, 4 * kSize);
    bool all_queued = true;
    stream.Serve([&] {
      for (int i = 0; i < kReplies; ++i) {
        all_queued = all_queued && stream.Enqueue(std::vector<uint8_t>(kSize, static_cast<uint8_t>(i)));
      }
      return false;
    });
    EXPECT_TRUE(all_queued);
  }  // closes sv[0]: the client sees the end
  client.join();
  ::close(sv[1]);
  ASSERT_EQ(got.size(), kReplies * kSize);
  for (int i = 0; i < kReplies; ++i) {
    ASSERT_EQ(got[i * kSize], static_cast<uint8_t>(i)) << i;
    ASSERT_EQ(got[i * kSize + kSize - 1], static_cast<uint8_t>(i)) << i;
  }
}

// A client that went away makes Enqueue fail instead of blocking the
// reader behind a backlog nobody drains.
TEST(DuplexStream, EnqueueFailsOnceTheClientIsGone) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ::close(sv[1]);
  DuplexStream stream(sv[0], sv[0], true, 4096);
  int accepted = 0;
  stream.Serve([&] {
    while (accepted < 100000 && stream.Enqueue(std::vector<uint8_t>(512, 1))) ++accepted;
    return false;
  });
  EXPECT_LT(accepted, 100000);
}

TEST(DuplexStream, ReadFullStopsAtTheEndOfTheStream) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_EQ(::write(sv[1], "abc", 3), 3);
  uint8_t buf[4];
  EXPECT_TRUE(ReadFull(sv[0], buf, 2));
  ::close(sv[1]);
  EXPECT_FALSE(ReadFull(sv[0], buf, 2));  // one byte left, then the end
  ::close(sv[0]);
}

}  // namespace
}  // namespace corvin::servers
