/*
 * Runs the write_storm operation against a scripted file server and checks the JSON result, the
 * requests the server logged and the session's tag counter. A test typically connects a client,
 * registers a fid, calls RunOp and then reads the log, with twrites picking out the blocks. Server
 * options make the far end cap the file, shorten counts, corrupt the tail or fall silent.
 * FillStormBlock is tested at the end on its own.
 */
#include "interp/styx/write_storm.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "interp/styx/styx_ops.h"
#include "interp/styx/testing/script_server.h"
#include "base/byte_order.h"
#include "wire/styx/styx_types.h"
#include "wire/test_hex.h"

namespace corvin {
namespace {

using namespace std::chrono_literals;
using styxtest::Client;
using styxtest::FileServerOptions;
using styxtest::Reply;
using styxtest::RequestLog;
using styxtest::RunOp;
using styxtest::ScriptServer;

class WriteStormTest : public ::testing::Test {
 protected:
};

// The offset and count of a recorded Twrite.
struct Block {
  uint64_t offset;
  uint32_t count;
  bool operator==(const Block&) const = default;
};

std::vector<Block> twrites(const std::vector<Bytes>& log) {
  std::vector<Block> out;
  for (const Bytes& f : log) {
    // A Twrite begins with size (4 bytes), type (1), tag (2) and fid (4), so the offset sits at
    // byte 11, the count at 19 and the data at 23. Other requests are skipped.
    if (f[4] == styx::kTwrite) out.push_back({GetU64(f, 11), GetU32(f, 19)});
  }
  return out;
}


TEST_F(WriteStormTest, TenBytesInBlocksOfFour) {
  // The log is declared before the server, which is given its address, so that it is destroyed
  // after it.
  RequestLog log;
  ScriptServer server(styxtest::FileServer({}, &log));
  Client client = styxtest::Connect(server);
  StyxSession& s = *client.session;
  s.RegisterFid(0);
  s.RegisterFid(6);

  // The argument is the ID of the second registration, not a wire fid: the requests below carry
  // fid 6.
  Result<OpResult> r = RunOp(s, "write_storm", R"({"fid":2,"target_bytes":10,"block_size":4})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(MarshalJson(r->Result),
            R"({"alive":true,"bytes_written":10,"canonical_efbig":false,"capped":false,)"
            R"("errno":"","length":10,"phase":"liveness"})");
  EXPECT_EQ(r->ErrName, "");
  EXPECT_EQ(s.LastReplyType(), 117);

  std::vector<Bytes> got = log.Snapshot();
  // A full block is 23 bytes of header plus 4 of data, 27 or 0x1b. The last one has only 10 - 8 =
  // 2 bytes left to carry, hence 0x19.
  std::vector<std::string> want = {
      "1b000000 76 0100 06000000 0000000000000000 04000000 00010203",
      "1b000000 76 0200 06000000 0400000000000000 04000000 04050607",
      "19000000 76 0300 06000000 0800000000000000 02000000 0809",
      "0b000000 7c 0400 06000000",
      // The whole file is the sample: read back from offset 0.
      "17000000 74 0500 06000000 0000000000000000 0a000000",
  };
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(FormatHex(got[i]), FormatHex(Hx(want[i])));
  // Three writes, one stat and one read took tags 1 to 5.
  EXPECT_EQ(s.NextTag(), 6);
}

// Whatever block size a fixture asks for, no Twrite outgrows the msize the
// server granted: 23 bytes of header leave room for 3 of data in 26, and a
// shrunk block is the largest power of two that fits (2 of the 3; 8 of the
// 9 that msize 32 leaves; a block that fits is left alone), so writes stay aligned with storage blocks.
TEST_F(WriteStormTest, BlocksFitTheNegotiatedMsize) {
  struct Case {
    uint32_t msize;
    int64_t block_size;
    int64_t target;
    std::vector<Block> want;
  };
  // The last block of a row is whatever remains: in the third row, 20 - 18 = 2 bytes after two
  // blocks of 9.
  for (const Case& c : std::vector<Case>{{26, 4, 7, {{0, 2}, {2, 2}, {4, 2}, {6, 1}}},
                                         {32, 16, 20, {{0, 8}, {8, 8}, {16, 4}}},
                                         {32, 9, 20, {{0, 9}, {9, 9}, {18, 2}}},
                                         {32, 7, 20, {{0, 7}, {7, 7}, {14, 6}}}}) {
    SCOPED_TRACE(::testing::Message() << "msize " << c.msize << " block " << c.block_size);
    RequestLog log;
    ScriptServer server(styxtest::FileServer({}, &log));
    Client client = styxtest::Connect(server);
    StyxSession& s = *client.session;
    s.RegisterFid(6);
    // Overrides the session's msize directly, after connecting, so small values can be tried
    // without the server having to grant them.
    s.Msize = c.msize;

    Result<OpResult> r =
        RunOp(s, "write_storm", fmt::format(R"({{"fid":1,"target_bytes":{},"block_size":{}}})", c.target, c.block_size));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(twrites(log.Snapshot()), c.want);
  }
}

TEST_F(WriteStormTest, CappedByTheServer) {
  struct Case {
    std::string ename;
    bool efbig;
  };
  // The first two rows differ only in the case of one letter: canonical_efbig needs the exact text
  // "File too large", while capped and errno follow from any of these three refusals.
  for (const Case& c : std::vector<Case>{{"File too large", true}, {"file too large", false},
                                         {"No space left on device", false}}) {
    SCOPED_TRACE(c.ename);
    RequestLog log;
    ScriptServer server(styxtest::FileServer({.cap = 1000, .cap_ename = c.ename}, &log));
    Client client = styxtest::Connect(server);
    client.session->RegisterFid(0);
    Result<OpResult> r = RunOp(*client.session, "write_storm",
                               R"({"fid":1,"target_bytes":5000,"block_size":100,"sample_len":64})");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(MarshalJson(r->Result),
              fmt::format(R"({{"alive":true,"bytes_written":1000,"canonical_efbig":{},)"
                          R"("capped":true,"errno":"{}","length":1000,"phase":"liveness"}})",
                          c.efbig, c.ename));
    // Ten accepted blocks, the refused eleventh, then a stat and the tail.
    std::vector<Block> blocks = twrites(log.Snapshot());
    ASSERT_EQ(blocks.size(), 11u);
    EXPECT_EQ(blocks.back(), (Block{1000, 100}));
    // Eleven writes and the stat used tags 1 to 12, so the read has tag 13 (0x0d). It starts at
    // 1000 - 64 = 936 (0x3a8) and asks for the 64 bytes (0x40) of sample_len.
    std::vector<Bytes> got = log.Snapshot();
    EXPECT_EQ(FormatHex(got.back()),
              FormatHex(Hx("17000000 74 0d00 00000000 a803000000000000 40000000")));
  }
}

// The offset advances by the count the server reports, not by the count sent. With 3 bytes
// accepted at a time, blocks of 4 start at 0, 3, 6 and 9, and the last asks for just the 1 byte
// left.
TEST_F(WriteStormTest, ShortCountsMoveTheNextBlock) {
  RequestLog log;
  ScriptServer server(styxtest::FileServer({.max_write = 3}, &log));
  Client client = styxtest::Connect(server);
  client.session->RegisterFid(0);
  Result<OpResult> r =
      RunOp(*client.session, "write_storm", R"({"fid":1,"target_bytes":10,"block_size":4})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->Result.Find("alive")->as_bool());
  EXPECT_EQ(r->Result.Find("bytes_written")->as_int(), 10);
  EXPECT_EQ(twrites(log.Snapshot()),
            (std::vector<Block>{{0, 4}, {3, 4}, {6, 4}, {9, 1}}));
  // The block at offset 3 starts with byte 3 again.
  EXPECT_EQ(FormatHex(std::span(log.Snapshot()[1]).subspan(23)), "03 04 05 06");
}

// A count of 0 makes no progress, so going on would send the same block forever. The storm ends
// there without counting as capped, and the liveness phase still runs.
TEST_F(WriteStormTest, ZeroCountStopsTheStorm) {
  RequestLog log;
  ScriptServer server(styxtest::FileServer({.max_write = 0}, &log));
  Client client = styxtest::Connect(server);
  client.session->RegisterFid(0);
  Result<OpResult> r = RunOp(*client.session, "write_storm", R"({"fid":1,"target_bytes":100})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Nothing written, nothing to read back: alive rests on the stat alone.
  EXPECT_EQ(MarshalJson(r->Result),
            R"({"alive":true,"bytes_written":0,"canonical_efbig":false,"capped":false,)"
            R"("errno":"","length":0,"phase":"liveness"})");
  EXPECT_EQ(log.Snapshot().size(), 2u);  // one Twrite, one Tstat
}

TEST_F(WriteStormTest, BrokenOrLateServers) {
  struct Case {
    std::string name;
    FileServerOptions options;
    std::string args;
    std::string result;
    bool closed;
  };
  // An unfinished storm phase reports bytes_written 0, and an unfinished liveness phase reports
  // length 0 beside the bytes already written. A wrong tail arrives in time, so it clears alive
  // but leaves the connection open.
  const std::vector<Case> cases = {
      {"unparseable_rwrite",
       {.break_rwrite = true},
       R"({"fid":1,"target_bytes":10})",
       R"({"alive":false,"bytes_written":0,"canonical_efbig":false,"capped":false,)"
       R"("errno":"","length":0,"phase":"storm"})",
       true},
      {"storm_runs_out_of_time",
       {.stop_reading_after_first = true},
       R"({"fid":1,"target_bytes":100,"block_size":10,"storm_timeout_ms":200})",
       R"({"alive":false,"bytes_written":0,"canonical_efbig":false,"capped":false,)"
       R"("errno":"","length":0,"phase":"storm"})",
       true},
      {"tail_reads_back_wrong",
       {.corrupt_at = 5},
       R"({"fid":1,"target_bytes":10,"block_size":4})",
       R"({"alive":false,"bytes_written":10,"canonical_efbig":false,"capped":false,)"
       R"("errno":"","length":10,"phase":"liveness"})",
       false},
      {"tail_read_never_answered",
       {.ignore_reads = true},
       R"({"fid":1,"target_bytes":10,"block_size":4,"storm_timeout_ms":300})",
       R"({"alive":false,"bytes_written":10,"canonical_efbig":false,"capped":false,)"
       R"("errno":"","length":0,"phase":"liveness"})",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestLog log;
    ScriptServer server(styxtest::FileServer(c.options, &log));
    Client client = styxtest::Connect(server);
    StyxSession& s = *client.session;
    s.RegisterFid(0);
    Result<OpResult> r = RunOp(s, "write_storm", c.args);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(MarshalJson(r->Result), c.result);
    // 117 is Rread. It is expected even where the storm phase never got as far as a read-back, so
    // it does not come from this operation's own replies.
    EXPECT_EQ(s.LastReplyType(), 117);
    // Every request the workers sent took the next session tag, and none
    // is taken once the operation is back: the counter stands right after
    // the last of them.
    std::vector<Bytes> got = log.Snapshot();
    // Probes the connection with a handmade Tstat, which bypasses the session and takes no tag
    // from it. The log was copied first, so that this request cannot appear as its last entry.
    EXPECT_EQ(client.dial.conn->Write(Hx("0b000000 7c 0100 00000000")).has_value(), !c.closed);
    const uint16_t next = s.NextTag();
    // NextTag itself takes a tag, so a second call must give exactly one more. The pause gives a
    // worker that is still running time to take one in between and fail the check.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(s.NextTag(), next + 1);
    // The tag is at byte 5 of a request. The timed-out storm is left out because its server stops
    // reading after the first request, so the log does not end with the last one sent.
    if (!got.empty() && c.name != "storm_runs_out_of_time") {
      EXPECT_EQ(GetU16(got.back(), 5) + 1, next);
    }
  }
}

TEST_F(WriteStormTest, StormTimeoutTakesNoTagsAfterReturning) {
  RequestLog log;
  ScriptServer server(styxtest::FileServer({.stop_reading_after_first = true}, &log));
  Client client = styxtest::Connect(server);
  StyxSession& s = *client.session;
  s.RegisterFid(0);
  // target_bytes stays at its default of 256 MiB, so one answered block cannot complete the storm
  // and the time limit has to end it.
  Result<OpResult> r = RunOp(s, "write_storm", R"({"fid":1,"storm_timeout_ms":150})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Result.Find("phase")->as_string(), "storm");
  // The first Twrite was answered; the second went out (tag 2) and waited
  // for its reply until the connection was closed.
  EXPECT_EQ(s.NextTag(), 3);
}

TEST_F(WriteStormTest, ArgumentErrors) {
  // No fid is registered here and no server is set up, so both errors must come from checking the
  // arguments.
  StyxSession s = NewStyxSession(nullptr, nullptr, &styxtest::ProgramStyxOps());
  EXPECT_EQ(RunOp(s, "write_storm", R"({"fid":2})").error().message(),
            "no styx fid with id 2 (clunked or never registered?)");
  EXPECT_EQ(RunOp(s, "write_storm", R"({"target_bytes":1})").error().message(),
            R"(missing arg "fid")");
}

TEST(StormBlockTest, ByteIsOffsetModulo256) {
  // Starting at 250, the value wraps to 0 at index 6, and 600 bytes take it through more than two
  // full cycles.
  Bytes b(600);
  FillStormBlock(250, b);
  for (size_t i = 0; i < b.size(); ++i) {
    ASSERT_EQ(b[i], static_cast<uint8_t>(250 + i)) << i;
  }
  Bytes small(3);
  // 2^40 is a multiple of 256, so the first byte is 255 and the next two wrap to 0 and 1.
  FillStormBlock((uint64_t{1} << 40) + 255, small);
  EXPECT_EQ(FormatHex(small), "ff 00 01");
}

}  // namespace
}  // namespace corvin
