/*
 * Checks the escaping of server text in two ways. A table fixes the exact output for whole
 * strings, and a sweep over split points compares the stream with the whole-string function. The
 * sweep takes that function's result as its reference, so the table is what anchors both.
 */
#include "base/server_text.h"

#include <gtest/gtest.h>

namespace corvin {
namespace {

TEST(ServerTextTest, EscapesWhatCouldRewriteTheReport) {
  struct Case {
    std::string in;
    LineFeeds lf;
    std::string want;
  };
  // Some literals are split in two because a hex escape would swallow a following digit or letter
  // such as the 3 of "31m". Valid C2 9B gives one escape for U+009B, while the invalid ED A0 80
  // gives one per byte.
  const Case cases[] = {
      {"No such file or directory", LineFeeds::kEscape, "No such file or directory"},
      {"caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80\ttab", LineFeeds::kEscape,
       "caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80\ttab"},
      {"back\\slash", LineFeeds::kEscape, "back\\slash"},
      {"\x1b[2J\x1b[H", LineFeeds::kEscape, "\\x1b[2J\\x1b[H"},
      {"\x1b]0;title\x07", LineFeeds::kEscape, "\\x1b]0;title\\a"},
      {"a\rb\nc", LineFeeds::kEscape, "a\\rb\\nc"},
      {"a\rb\nc", LineFeeds::kKeep, "a\\rb\nc"},
      {std::string("nul\0byte", 8), LineFeeds::kEscape, "nul\\x00byte"},
      {"del\x7f", LineFeeds::kEscape, "del\\x7f"},
      {"\xC2\x9B" "31m", LineFeeds::kEscape, "\\u009b31m"},
      {"\xE2\x80\xAE" "evil", LineFeeds::kEscape, "\\u202eevil"},
      {"bad\xff\xfe", LineFeeds::kEscape, "bad\\xff\\xfe"},
      {"overlong\xC0\xAF", LineFeeds::kEscape, "overlong\\xc0\\xaf"},
      {"surrogate\xED\xA0\x80", LineFeeds::kEscape, "surrogate\\xed\\xa0\\x80"},
      {"cut\xE2\x86", LineFeeds::kEscape, "cut\\xe2\\x86"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeServerText(c.in, c.lf), c.want) << c.in;
}

// The stream gives the same text whatever the piece boundaries, a sequence
// split between two pieces included.
TEST(ServerTextTest, StreamMatchesWholeAtEverySplit) {
  const std::string text = "ok \xE2\x86\x92 \x1b[31mred\xF0\x9F\x98\x80\n\xff end\xE2";
  const std::string want = EscapeServerText(text, LineFeeds::kKeep);
  // The cuts a <= b give three pieces, some of them empty, so a four-byte sequence can stay held
  // across two feeds.
  for (size_t a = 0; a <= text.size(); ++a) {
    for (size_t b = a; b <= text.size(); ++b) {
      ServerTextStream st(LineFeeds::kKeep);
      std::string out;
      st.Feed(std::string_view(text).substr(0, a), &out);
      st.Feed(std::string_view(text).substr(a, b - a), &out);
      st.Feed(std::string_view(text).substr(b), &out);
      st.Finish(&out);
      ASSERT_EQ(out, want) << a << "," << b;
    }
  }
}

}  // namespace
}  // namespace corvin
