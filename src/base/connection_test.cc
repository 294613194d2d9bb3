/*
 * Checks how OwnedConnection orders and forwards calls, using a fake stream that appends each
 * close and deadline to a log owned by the test. The release callback writes to the same log, so
 * one vector comparison proves both the order and the number of calls. Each log is declared before
 * the connections that point to it, because their destructors still write to it.
 */
#include "base/connection.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvin {
namespace {

// Records what happens to it, in order, into a shared log.
class loggingConn : public Connection {
 public:
  loggingConn(std::vector<std::string>* log, bool deadlines) : log_(log), deadlines_(deadlines) {}
  Result<size_t> Read(std::span<uint8_t> /*buf*/) override { return Fail(Error::Eof()); }
  Result<size_t> Write(std::span<const uint8_t> data) override { return data.size(); }
  Status Close() override {
    log_->push_back("close");
    return {};
  }
  bool HasReadDeadline() const override { return deadlines_; }
  Status SetReadDeadline(std::optional<Clock::time_point>) override {
    log_->push_back("deadline");
    return {};
  }

 private:
  std::vector<std::string>* log_;
  bool deadlines_;
};

TEST(OwnedConnection, ClosesThenReleasesExactlyOnce) {
  std::vector<std::string> log;
  {
    // The inner scope runs the destructor before the log is compared. It adds no entry, because
    // the first Close has already used up the once_flag.
    OwnedConnection c(DialResult{std::make_unique<loggingConn>(&log, true), [&log]() -> Status {
                                   log.push_back("release");
                                   return {};
                                 }});
    ASSERT_TRUE(c.Close().has_value());
    ASSERT_TRUE(c.Close().has_value());  // closes the stream again, releases nothing
  }
  EXPECT_EQ(log, (std::vector<std::string>{"close", "release", "close"}));
}

TEST(OwnedConnection, DestructorReleasesWhenNeverClosed) {
  std::vector<std::string> log;
  { OwnedConnection c(DialResult{std::make_unique<loggingConn>(&log, false), nullptr}); }
  // The null release is skipped, so closing the stream is the only entry.
  EXPECT_EQ(log, (std::vector<std::string>{"close"}));
}

TEST(OwnedConnection, DeadlinesForwardOnlyWhereSupported) {
  std::vector<std::string> log;
  OwnedConnection with(DialResult{std::make_unique<loggingConn>(&log, true), nullptr});
  OwnedConnection without(DialResult{std::make_unique<loggingConn>(&log, false), nullptr});
  EXPECT_TRUE(with.SetReadDeadline(Clock::now()).has_value());
  EXPECT_TRUE(without.SetReadDeadline(Clock::now()).has_value());
  EXPECT_TRUE(with.HasReadDeadline());
  EXPECT_FALSE(without.HasReadDeadline());
  // The single entry comes from the stream that has deadlines; for the other, the wrapper reports
  // success without calling the fake.
  EXPECT_EQ(log, (std::vector<std::string>{"deadline"}));
}

}  // namespace
}  // namespace corvin
