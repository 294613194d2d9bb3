/*
 * Checks that wrapping an Error changes its text while the kind and code of the inner errors can
 * still be found through the cause chain.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace corvin {
namespace {

TEST(ErrorTest, WrapPrefixesAndKeepsChain) {
  Error inner = Error::FromErrno("connect", ECONNREFUSED);
  Error outer = inner.Wrap("dial tcp 127.0.0.1:1");
  // Each layer adds its prefix in front, and the reason's first letter has been lowered from the
  // system's text.
  EXPECT_EQ(outer.message(), "dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_EQ(outer.SysErrno(), ECONNREFUSED);
  EXPECT_FALSE(outer.IsTimeout());
  EXPECT_FALSE(outer.LinuxErrno().has_value());
}

TEST(ErrorTest, KindsAreFoundThroughWraps) {
  EXPECT_TRUE(Error::Timeout().Wrap("read").Wrap("tread").IsTimeout());
  EXPECT_TRUE(Error::Eof().Wrap("read body").IsEof());
  EXPECT_FALSE(Error::Eof().Wrap("read body").IsUnexpectedEof());
  EXPECT_EQ(Error("Rlerror", Error::Kind::kLinuxErrno, 2).Wrap("walk").LinuxErrno(), 2);
  // WrapAs drops the inner text altogether, so the timeout can only be found by walking the
  // causes.
  Error renamed = Error::Timeout().WrapAs("something else entirely");
  EXPECT_EQ(renamed.message(), "something else entirely");
  EXPECT_TRUE(renamed.IsTimeout());
}

}  // namespace
}  // namespace corvin
