/*
 * Feeds the parser single lines and the collector raw byte chunks, and compares the records kept
 * with the text echoed into a string stream. Chunks are cut in the middle of lines on purpose,
 * since joining them again is the collector's main job. Four small helpers build the expected
 * records.
 */
#include "introspect/collector.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace corvin::introspect {
namespace {

Record table(std::string from, std::string event, std::string to) {
  Record r;
  r.Kind = RecordKind::kTable;
  r.From = from;
  r.Event = event;
  r.To = to;
  return r;
}
Record validates(std::string reason) {
  Record r;
  r.Kind = RecordKind::kValidates;
  r.Reason = reason;
  return r;
}
// Reuses table for the three words and then replaces the kind, which has to be set after the call.
Record fid(uint32_t n, std::string from, std::string event, std::string to) {
  Record r = table(from, event, to);
  r.Kind = RecordKind::kFid;
  r.Fid = n;
  return r;
}
Record reject(std::string reason, uint16_t tag, uint8_t type) {
  Record r = validates(reason);
  r.Kind = RecordKind::kDecodeReject;
  r.Tag = tag;
  r.MsgType = type;
  return r;
}

TEST(ParseRecordTest, Lines) {
  struct Case {
    std::string line;
    std::optional<Record> want;
  };
  // Number limits are tried on both sides: 4294967295 parses as a fid and 4294967296 does not,
  // likewise 65535 and 65536 for the tag, 255 and 256 for the type.
  const Case cases[] = {
      {"9PI table CLEAN LOPEN_READ OPEN_READ\r", table("CLEAN", "LOPEN_READ", "OPEN_READ")},
      {"9PI  table\tCLEAN  LOPEN_DIR OPEN_DIR  ", table("CLEAN", "LOPEN_DIR", "OPEN_DIR")},
      {"9PI validates trailing-bytes", validates("trailing-bytes")},
      {"9PI fid 4294967295 OPEN_READ WRITE REJECTED", fid(4294967295u, "OPEN_READ", "WRITE", "REJECTED")},
      {"9PI decode reject invalid-utf8 tag=65535 type=255", reject("invalid-utf8", 65535, 255)},
      // not records
      {"9PI\ttable CLEAN LOPEN_READ OPEN_READ", std::nullopt},
      {" 9PI table CLEAN LOPEN_READ OPEN_READ", std::nullopt},
      {"9pi table CLEAN LOPEN_READ OPEN_READ", std::nullopt},
      {"9PI", std::nullopt},
      {"9PI ", std::nullopt},
      {"9PI fid 4294967296 CLEAN READ OPEN_READ", std::nullopt},
      {"9PI fid -1 CLEAN READ OPEN_READ", std::nullopt},
      {"9PI fid +1 CLEAN READ OPEN_READ", std::nullopt},
      {"9PI decode reject invalid-utf8 tag=1 type=", std::nullopt},
      {"9PI decode reject invalid-utf8 type=1 tag=1", std::nullopt},
      {"9PI decode reject invalid-utf8 tag=65536 type=1", std::nullopt},
      {"9PI decode reject invalid-utf8 tag=1 type=256", std::nullopt},
      {"9PI decode refuse invalid-utf8 tag=1 type=1", std::nullopt},
      {"9PI table CLEAN LOPEN_READ", std::nullopt},
      {"9PI table CLEAN LOPEN_READ OPEN_READ extra", std::nullopt},
      {"9PI validates a b", std::nullopt},
      {"9PI Table CLEAN LOPEN_READ OPEN_READ", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseRecord(c.line), c.want) << c.line;
    // The prefix test is weaker than parsing: "9PI " passes it although ParseRecord finds no words
    // after it.
    EXPECT_EQ(IsIntrospectLine(c.line), c.line.starts_with("9PI ")) << c.line;
  }
}

TEST(CollectorTest, RecordsKeptOutOfTheEchoAndPartialLinesHeld) {
  std::ostringstream echo;
  Collector c(OstreamWriter(echo));
  auto write = [&](std::string_view s) {
    c.Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  };
  // The chunk stops inside the word "validates", so only the table line counts as a record yet;
  // "9PI vali" is held back and not echoed.
  write("starting\n9PI table CLEAN LOPEN_READ OPEN_READ\n9PI vali");
  EXPECT_EQ(c.Mark(), 1u);
  write("dates trailing-bytes\n9PI\ttab\n9PI fid 4294967296 CLEAN READ OPEN_READ\nno newline");
  // The held "9PI vali" and the new "dates trailing-bytes" join into the second record. The two
  // malformed 9PI lines are echoed, and "no newline" is held.
  EXPECT_EQ(c.Mark(), 2u);
  EXPECT_EQ(echo.str(), "starting\n9PI\ttab\n9PI fid 4294967296 CLEAN READ OPEN_READ\n");
  EXPECT_EQ(c.Slice(0, 2), (std::vector<Record>{table("CLEAN", "LOPEN_READ", "OPEN_READ"),
                                                validates("trailing-bytes")}));
  write(" yet\n");
  EXPECT_EQ(echo.str(), "starting\n9PI\ttab\n9PI fid 4294967296 CLEAN READ OPEN_READ\nno newline yet\n");
}

// A server writing without newlines must not make the collector grow: once
// a line is too long to be a record its bytes reach the echo as they come,
// and the next line is read as usual.
TEST(CollectorTest, OverlongLinesPassThroughUnheld) {
  std::ostringstream echo;
  Collector c(OstreamWriter(echo));
  auto write = [&](std::string_view s) {
    c.Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  };
  const std::string chunk(1000, 'x');
  write("9PI table A B C");
  // The 15 bytes of the first write and four chunks make 4015, still within the limit of 4096.
  for (int i = 0; i < 4; ++i) write(chunk);
  EXPECT_EQ(echo.str(), "");  // 4015 bytes: still possibly a record
  // At 5015 bytes the limit is passed, and everything held so far is echoed in one go.
  write(chunk);
  EXPECT_EQ(echo.str(), "9PI table A B C" + std::string(5000, 'x'));
  // 1001 more bytes bring the echo from 5015 to 6016 without waiting for a newline.
  write(chunk + "y");
  EXPECT_EQ(echo.str().size(), 6016u);  // passed on at once, nothing held
  // "z" and its newline finish the overlong line, so the table line after it is parsed and kept,
  // and "after" is echoed as an ordinary line.
  write("z\n9PI table CLEAN LOPEN_READ OPEN_READ\nafter\n");
  EXPECT_EQ(echo.str(), "9PI table A B C" + std::string(6000, 'x') + "yz\nafter\n");
  EXPECT_EQ(c.Slice(0, 5), (std::vector<Record>{table("CLEAN", "LOPEN_READ", "OPEN_READ")}));
}

TEST(CollectorTest, PassthroughReplacedAndAbsent) {
  // Without a writer a line that is no record is discarded. It is not saved up for a writer set
  // later, so only "kept" shows in the stream.
  Collector c;
  const std::string a = "dropped\n";
  c.Write(std::span(reinterpret_cast<const uint8_t*>(a.data()), a.size()));
  std::ostringstream echo;
  c.SetPassthrough(OstreamWriter(echo));
  const std::string b = "kept\n";
  c.Write(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
  EXPECT_EQ(echo.str(), "kept\n");
}

TEST(CollectorTest, BootDumpAndSlices) {
  Collector c;
  const std::string s =
      "9PI table CLEAN LOPEN_READ OPEN_READ\n9PI validates dot-name\n"
      "9PI fid 1 CLEAN LOPEN_READ OPEN_READ\n9PI table OPEN_READ READ OPEN_READ\n";
  c.Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  ASSERT_EQ(c.Mark(), 4u);
  // The fid record in third place ends the boot dump, so the table record after it is not
  // included.
  EXPECT_EQ(c.BootDump(), (std::vector<Record>{table("CLEAN", "LOPEN_READ", "OPEN_READ"),
                                               validates("dot-name")}));
  // The start lies past the end, so the result is empty. Below, a start of -2 is raised to 0 and
  // an end of 1000 is lowered to 4, the number of records.
  EXPECT_TRUE(c.Slice(5, 3).empty());
  EXPECT_EQ(c.Slice(-2, 1), std::vector<Record>{table("CLEAN", "LOPEN_READ", "OPEN_READ")});
  EXPECT_EQ(c.Slice(0, 1000).size(), 4u);
  EXPECT_EQ(c.Slice(2, 3), std::vector<Record>{fid(1, "CLEAN", "LOPEN_READ", "OPEN_READ")});

  // With no fid or decode-reject record to stop at, the boot dump is everything collected.
  Collector onlyBoot;
  const std::string t = "9PI validates dot-name\n";
  onlyBoot.Write(std::span(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
  EXPECT_EQ(onlyBoot.BootDump().size(), 1u);
}

}  // namespace
}  // namespace corvin::introspect
