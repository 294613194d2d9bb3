/*
 * Pins the errno texts and the names fixtures see, including what happens for numbers without an
 * entry and for errors that carry no errno.
 */
#include "interp/error_names.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/linux_errno.h"

namespace corvin {
namespace {

// 41 and 58 are gaps inside the range and 133 is just past the last text, so all fall back to
// "errno N". The largest value must print as unsigned, not as -1.
TEST(ErrnoTest, Text) {
  struct Case {
    uint32_t n;
    const char* want;
  };
  const Case cases[] = {
      {1, "operation not permitted"},
      {2, "no such file or directory"},
      {11, "resource temporarily unavailable"},
      {38, "function not implemented"},
      {73, "RFS specific error"},
      {116, "stale NFS file handle"},
      {132, "operation not possible due to RF-kill"},
      {0, "errno 0"},
      {41, "errno 41"},
      {58, "errno 58"},
      {133, "errno 133"},
      {200, "errno 200"},
      {0xFFFFFFFF, "errno 4294967295"},
  };
  for (const Case& c : cases) EXPECT_EQ(Errno{c.n}.Text(), c.want) << c.n;
}

TEST(ErrnoTest, AsErrorIsFoundThroughWraps) {
  Error e = Errno{2}.AsError();
  EXPECT_EQ(e.message(), "no such file or directory");
  EXPECT_EQ(FindErrno(e.Wrap("walk").Wrap("open")), Errno{2});
  EXPECT_FALSE(FindErrno(Error("plain").Wrap("x")).has_value());
}

// Wrapping must not hide the number: even WrapAs, which changes the words, leaves "EBADF" to be
// found. Errno 0 is still an errno, so it gives "E0" and not the empty name of success.
TEST(ErrorNamesTest, Werrno) {
  struct Case {
    std::optional<Error> err;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, ""},
      {Errno{2}.AsError(), "ENOENT"},
      {Errno{122}.AsError(), "EDQUOT"},
      {Errno{95}.AsError().Wrap("wait"), "ENOTSUP"},
      {Errno{9}.AsError().WrapAs("different words").Wrap("lopen"), "EBADF"},
      {Errno{200}.AsError(), "E200"},
      {Errno{0}.AsError(), "E0"},
      {Errno{41}.AsError().Wrap("getattr"), "E41"},
      {Error::Eof().Wrap("wait"), "EIO"},  // a closed connection carries no errno
      {Error::FromErrno("read", 104), "EIO"},  // nor does a local socket error
      {Error("plain"), "EIO"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(werrno(c.err ? &*c.err : nullptr), c.want) << (c.err ? c.err->message() : "nil");
  }
}

TEST(ErrorNamesTest, TableAndErrAs) {
  const std::pair<uint32_t, const char*> named[] = {
      {1, "EPERM"},     {5, "EIO"},        {11, "EAGAIN"},       {18, "EXDEV"},
      {26, "ETXTBSY"},  {36, "ENAMETOOLONG"}, {40, "ELOOP"},     {61, "ENODATA"},
  };
  for (const auto& [n, name] : named) EXPECT_EQ(ErrnoName(n), name) << n;
  // Covers a number below the first entry, gaps between entries, and 123, one past the last.
  for (uint32_t n : {0u, 3u, 4u, 12u, 41u, 110u, 123u}) EXPECT_EQ(ErrnoName(n), "") << n;

  EXPECT_EQ(errAs(Errno{17}.AsError().Wrap("mkdir")), Errno{17});
  // A timeout therefore reaches fixtures as "EIO".
  EXPECT_FALSE(errAs(Error::Timeout()).has_value());
}

}  // namespace
}  // namespace corvin
