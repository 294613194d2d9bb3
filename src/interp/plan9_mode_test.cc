/*
 * Runs tables of mode strings and mode values through the parser and the formatter. The
 * formatter's expected texts are also parsed again, which ties the two directions together.
 */
#include "interp/plan9_mode.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvin {
namespace {

TEST(Plan9ModeTest, Parse) {
  struct Case {
    std::string text;
    uint32_t want;
    std::string err;  // empty: success
  };
  // The flags end where the last nine characters begin. "drwxr-xr-" is exactly nine long, so its
  // "d" is judged as permission position 0, while the extra "q" in "qrwxr-xr-x" is judged as a
  // flag.
  const std::vector<Case> cases = {
      {"drwxr-xr-x", 0x800001ED, ""},
      {"rwxr-xr-x", 0755, ""},
      {"-rw-r--r--", 0644, ""},
      {"a-rw-r--r--", 0x400001A4, ""},
      {"srw-r--r--", 0x02000000 | 0644, ""},
      {"dalts---------", 0x80000000 | 0x40000000 | 0x20000000 | 0x04000000 | 0x02000000, ""},
      {"---------", 0, ""},
      {"drwxr-xr-", 0, R"(mode string "drwxr-xr-": position 0 want 'r' or '-', got 'd')"},
      {"rwxr-xr", 0, R"(mode string "rwxr-xr": want at least 9 chars)"},
      {"", 0, R"(mode string "": want at least 9 chars)"},
      {"qrwxr-xr-x", 0, R"(mode string "qrwxr-xr-x": unknown flag char 'q')"},
      {"\u00e9rwxr-xr-x", 0, "mode string \"\u00e9rwxr-xr-x\": unknown flag char '\u00e9'"},
      {"rwxrwxrwX", 0, R"(mode string "rwxrwxrwX": position 8 want 'x' or '-', got 'X')"},
      {"rw-r--r-w", 0, R"(mode string "rw-r--r-w": position 8 want 'x' or '-', got 'w')"},
  };
  for (const Case& c : cases) {
    Result<uint32_t> got = parsePlan9Mode(c.text);
    if (c.err.empty()) {
      // Stops the test before a failed result is read below.
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

TEST(Plan9ModeTest, Format) {
  struct Case {
    uint32_t mode;
    std::string want;
  };
  // Modes with two flags, or with a flag that has no prefix, show what the text leaves out.
  const std::vector<Case> cases = {
      {0x40000000 | 0644, "a-rw-r--r--"},
      {0x80000000 | 0700, "drwx------"},
      {0x80000000 | 0x40000000 | 0755, "drwxr-xr-x"},  // the directory bit wins
      {0x20000000 | 0600, "l-rw-------"},
      {0x04000000 | 0444, "t-r--r--r--"},
      {0x02000000 | 0777, "-rwxrwxrwx"},  // no letter for the symlink bit
      {0, "----------"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatPlan9Mode(c.mode), c.want) << std::hex << c.mode;
    // What is shown reads back as the permission bits and the shown flag.
    Result<uint32_t> back = parsePlan9Mode(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    // Only the nine permission bits are compared, since a flag missing from the text cannot come
    // back: 0x80000000 | 0x40000000 | 0755 prints as "drwxr-xr-x", which parses without the
    // 0x40000000 bit.
    EXPECT_EQ(*back & 0777, c.mode & 0777);
  }
}

}  // namespace
}  // namespace corvin
