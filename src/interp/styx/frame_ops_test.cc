/*
 * Drives the frame and clock operations through RunOp, with JSON arguments as a fixture would give
 * them, and compares the marshalled results and error texts whole. The frame tests run against a
 * ScriptServer in two styles: a sequence of scripted replies for the single-frame operations, and
 * a handler that reads a whole batch before it answers for the pipelined one. A RequestLog shared
 * with the server's handler records what arrived, so it has to be declared before the server and
 * outlive it. Cases that depend on silence really wait out kRawReplyWait, two seconds at a time.
 */
#include "interp/styx/frame_ops.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "interp/styx/styx_ops.h"
#include "interp/styx/testing/script_server.h"
#include "wire/frame_reader.h"
#include "wire/styx/styx_types.h"
#include "wire/test_hex.h"

namespace corvin {
namespace {

using namespace std::chrono_literals;
using styxtest::Client;
using styxtest::Reply;
using styxtest::RequestLog;
using styxtest::RunOp;
using styxtest::ScriptServer;

// Size 0x13 is 19 = 4 size + 1 type + 2 tag + 4 msize + 2 length + 6 text, numbers little-endian.
// The tag ffff is why the scripted replies to it are expected to report 65535.
constexpr const char* kTversionHex = "13000000 64 ffff 00200000 0600 395032303030";

// Lets one spaced constant serve both as the "hex" argument, which gets it without spaces, and as
// the expected bytes through Hx. Other white space stays in.
std::string nospace(std::string_view hex) {
  std::string out;
  for (char c : hex) {
    if (c != ' ') out += c;
  }
  return out;
}

// Goes through JSON text because that is the form RunOp takes its arguments in; the values are
// then parsed as a fixture's would be.
std::string argsJson(Object o) { return MarshalJson(Value(std::move(o))); }

// Holds no state: each test builds its own server, log and session, so no connection, tag or fid
// carries over between them.
class FrameOpsTest : public ::testing::Test {
 protected:
};

// --- send_raw_frame

struct RawCase {
  std::string name;
  // Handed to styxtest::Sequence; the single request frame of a case consumes the first entry.
  std::vector<Reply> script;
  // The whole result as text, so the order of the keys counts as well as their values.
  std::string result;
};

TEST_F(FrameOpsTest, SendRawFrameReplies) {
  // malformed_rerror declares a 5-byte ename but carries one byte: the parse fails, ename is
  // empty, yet type 107 and tag 1 still come from the header. short_frame has size 5, which is
  // whole but ends before the tag, so it counts as a reply with -1 for both fields.
  // size_below_four announces fewer bytes than the size field itself takes; the reader refuses it,
  // and that reports as closed with type null.
  const std::vector<RawCase> cases = {
      {"rerror", {Reply::Error("bad version")},
       R"({"closed":false,"ename":"bad version","silent":false,"tag":65535,"type":107})"},
      {"rversion", {Reply::Of(styx::kRversion, styxtest::VersionBody(8192, "9P2000"))},
       R"({"closed":false,"ename":"","silent":false,"tag":65535,"type":101})"},
      {"malformed_rerror", {Reply::Raw(Hx("0a000000 6b 0100 0500 41"))},
       R"({"closed":false,"ename":"","silent":false,"tag":1,"type":107})"},
      {"short_frame", {Reply::Raw(Hx("05000000 65"))},
       R"({"closed":false,"ename":"","silent":false,"tag":-1,"type":-1})"},
      {"closed", {Reply::Close()}, R"({"closed":true,"ename":"","silent":false,"tag":-1,"type":null})"},
      {"size_below_four", {Reply::Raw(Hx("03000000"))},
       R"({"closed":true,"ename":"","silent":false,"tag":-1,"type":null})"},
  };
  for (const RawCase& c : cases) {
    SCOPED_TRACE(c.name);
    RequestLog log;
    ScriptServer server(styxtest::Sequence(c.script, &log));
    int releases = 0;
    StyxSession s = NewStyxSession(nullptr, nullptr, &styxtest::ProgramStyxOps());
    s.Dialer = [&]() -> Result<DialResult> {
      DialResult d = server.Dial();
      // Counts how often the operation lets go of the dialled connection; the count is read after
      // RunOp returns, when its OwnedConnection has gone out of scope.
      d.release = [&] {
        ++releases;
        return Status{};
      };
      return d;
    };
    // Anything besides hex is the fixture's own note and is ignored.
    Result<OpResult> r = RunOp(s, "send_raw_frame",
                               argsJson({{"hex", Value(nospace(kTversionHex))},
                                         {"outcome", Value("rejected")}}));
    // Has to be an ASSERT, since the lines below dereference r.
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(MarshalJson(r->Result), c.result);
    // An Rerror answer is still a successful step here: its ename belongs in the result map and
    // must not turn up as the step's own error name.
    EXPECT_EQ(r->ErrName, "");
    EXPECT_EQ(server.Dials(), 1);
    EXPECT_EQ(releases, 1);
    std::vector<Bytes> got = log.Snapshot();
    ASSERT_EQ(got.size(), 1u);
    // The bytes must arrive exactly as given, with no tag or size rewritten on the way.
    EXPECT_EQ(FormatHex(got[0]), FormatHex(Hx(kTversionHex)));
    EXPECT_EQ(s.LastReplyType(), 0);  // the probe's reply is not the session's
  }
}

TEST_F(FrameOpsTest, SendRawFrameNoAnswerWithinTheWait) {
  RequestLog log;
  ScriptServer server(styxtest::Sequence({Reply::Silent(), Reply::Silent()}, &log));
  StyxSession s = NewStyxSession(nullptr, nullptr, &styxtest::ProgramStyxOps());
  s.Dialer = server.Dialer();
  // Size 0x0b is 11 = 4 size + 1 type + 2 tag + 4 fid: a well-formed request, so the missing
  // answer comes from the script and not from a broken frame.
  Result<OpResult> r = RunOp(s, "send_raw_frame", R"({"hex":"0b00000078010000000000"})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Silence is not a close: a client would wait for ever on it.
  EXPECT_EQ(MarshalJson(r->Result), R"({"closed":false,"ename":"","silent":true,"tag":-1,"type":null})");
}

// A stream that cannot bound a read, as a child's pipes cannot.
class NoDeadlineConn final : public Connection {
 public:
  // Takes over the wrapped connection and overrides nothing about read deadlines, so the inner
  // connection's support for them stays hidden and readWithinWait has to run its reader thread
  // beside the timer.
  explicit NoDeadlineConn(std::unique_ptr<Connection> c) : c_(std::move(c)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return c_->Read(buf); }
  Result<size_t> Write(std::span<const uint8_t> d) override { return c_->Write(d); }
  // Must reach the inner connection: after a silent wait readWithinWait closes and then joins the
  // reader, and that join returns once the close has ended the blocked read.
  Status Close() override { return c_->Close(); }

 private:
  std::unique_ptr<Connection> c_;
};

// Without read deadlines the wait still ends: silence is reported as such
// after the wait, and a close as a close.
TEST_F(FrameOpsTest, SendRawFrameWithoutReadDeadlines) {
  struct Case {
    std::string name;
    std::vector<Reply> script;
    std::string result;
  };
  const std::vector<Case> cases = {
      // A script that runs out ends the connection, so silence is held twice.
      {"silent", {Reply::Silent(), Reply::Silent()},
       R"({"closed":false,"ename":"","silent":true,"tag":-1,"type":null})"},
      {"closed", {Reply::Close()}, R"({"closed":true,"ename":"","silent":false,"tag":-1,"type":null})"},
      {"rerror", {Reply::Error("no")},
       R"({"closed":false,"ename":"no","silent":false,"tag":1,"type":107})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestLog log;
    ScriptServer server(styxtest::Sequence(c.script, &log));
    StyxSession s = NewStyxSession(nullptr, nullptr, &styxtest::ProgramStyxOps());
    s.Dialer = [&]() -> Result<DialResult> {
      DialResult d = server.Dial();
      // Swaps just the connection inside the dial result; whatever else the dial filled in stays
      // with it.
      d.conn = std::make_unique<NoDeadlineConn>(std::move(d.conn));
      return d;
    };
    const auto start = Clock::now();
    Result<OpResult> r = RunOp(s, "send_raw_frame", R"({"hex":"0b00000078010000000000"})");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(MarshalJson(r->Result), c.result);
    // The bound is 2 s + 5 s = 7 s. The silent case uses up the full wait, while the other two
    // return as soon as the reader has put its result in the slot; the slack is for a slow
    // machine.
    EXPECT_LT(Clock::now() - start, kRawReplyWait + 5s);  // never the whole run
  }
}

TEST_F(FrameOpsTest, SendRawFrameErrors) {
  RequestLog log;
  ScriptServer server(styxtest::Sequence({}, &log));
  StyxSession s = NewStyxSession(nullptr, nullptr, &styxtest::ProgramStyxOps());
  // The hex is valid, so the error can come from nothing but the absent Dialer, which is checked
  // before the arguments are read.
  EXPECT_EQ(RunOp(s, "send_raw_frame", R"({"hex":"00"})").error().message(),
            "send_raw_frame requires a Dialer");

  s.Dialer = server.Dialer();
  struct Case {
    std::string args;
    std::string err;
  };
  // A missing or mistyped argument keeps the argument reader's own message; text that fails to
  // decode gets the operation and key in front, as in "send_raw_frame.hex: ...".
  const std::vector<Case> cases = {
      {R"({})", R"(missing arg "hex")"},
      {R"({"hex":5})", R"(arg "hex": want string, got float64)"},
      {R"({"hex":"abc"})", "send_raw_frame.hex: encoding/hex: odd length hex string"},
      {R"({"hex":"zz"})", "send_raw_frame.hex: encoding/hex: invalid byte: U+007A 'z'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunOp(s, "send_raw_frame", c.args).error().message(), c.err) << c.args;
  }
  EXPECT_EQ(server.Dials(), 0);  // nothing is dialled for bad arguments

  // A failing dial leaves no connection to own, so the operation returns at once with the dial's
  // message behind "send_raw_frame.dial".
  s.Dialer = []() -> Result<DialResult> {
    return Fail("dial tcp 127.0.0.1:1: connect: connection refused");
  };
  EXPECT_EQ(RunOp(s, "send_raw_frame", R"({"hex":"00"})").error().message(),
            "send_raw_frame.dial: dial tcp 127.0.0.1:1: connect: connection refused");
}

// --- send_session_frame

TEST_F(FrameOpsTest, SendSessionFrame) {
  RequestLog log;
  // One entry for each request below: an error, silence for the second raw frame, then the answer
  // to tclunk. The 100 ms delay makes tclunk's read really block, so a deadline left over from the
  // silent step, already expired by then, would fail it.
  ScriptServer server(styxtest::Sequence(
      {Reply::Error("unknown fid"), Reply::Silent(),
       Reply::Of(styx::kRclunk).After(100ms)},
      &log));
  Client client = styxtest::Connect(server);
  StyxSession& s = *client.session;
  // Gives the later tclunk a fid to name: its argument 1 goes out as fid 0 on the wire, as the
  // last logged frame shows.
  s.RegisterFid(0);

  // Tag 2 and fid 0x3e7 = 999 are written into the frame by hand; the session never registered
  // that fid, and the frame is sent regardless.
  Result<OpResult> r = RunOp(s, "send_session_frame", R"({"hex":"0b000000780200e7030000"})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(MarshalJson(r->Result), R"({"closed":false,"ename":"unknown fid","silent":false,"tag":2,"type":107})");
  // Unlike the batch operation, this one does not call NoteReply, so the Rerror leaves the
  // session's last type at its start value.
  EXPECT_EQ(s.LastReplyType(), 0);
  // The call itself takes tag 1, which is why the tclunk further down is expected with tag 2.
  EXPECT_EQ(s.NextTag(), 1);  // the frame carries its own tag

  // No answer within the wait: silent, not closed, and the connection stays
  // usable.
  r = RunOp(s, "send_session_frame", R"({"hex":"0b000000780300e7030000"})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(MarshalJson(r->Result), R"({"closed":false,"ename":"","silent":true,"tag":-1,"type":null})");
  // The deadline is gone again: this reply comes late and is still read.
  r = RunOp(s, "tclunk", R"({"fid":1})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(MarshalJson(r->Result), "{}");

  std::vector<Bytes> got = log.Snapshot();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(FormatHex(got[0]), FormatHex(Hx("0b000000 78 0200 e7030000")));
  EXPECT_EQ(FormatHex(got[2]), FormatHex(Hx("0b000000 78 0200 00000000")));

  EXPECT_EQ(RunOp(s, "send_session_frame", R"({"hex":"0g"})").error().message(),
            "send_session_frame.hex: encoding/hex: invalid byte: U+0067 'g'");
}

// --- send_session_frames

// Reads `reads` frames before answering any, then sends `replies` in order.
styxtest::Handler readAllThenAnswer(size_t reads, std::vector<Bytes> replies, RequestLog* log) {
  // Reading the whole batch first proves that the operation writes all its frames before it waits
  // for a reply. The closing loop then holds the connection open, so a reply that is missing shows
  // as a timeout and not as a close. Captures are copies, except that log is a pointer.
  return [=](Connection& peer, std::stop_token stop, int) {
    for (size_t i = 0; i < reads; ++i) {
      auto f = ReadFrame(peer);
      if (!f) return;
      log->Add(std::move(*f));
    }
    for (const Bytes& r : replies) {
      if (!peer.Write(r)) return;
    }
    while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
  };
}

// A default stat is enough, because the summary looks at the header and, for Rerror, the ename.
Bytes rstat(uint16_t tag) { return styxtest::Frame(styx::kRstat, tag, styxtest::StatBody(StyxStat{})); }
// Writes the string's 16-bit little-endian length with a zero high byte, so ename must stay within
// 255 bytes: "gone" becomes 04 00 and four letters.
Bytes rerror(uint16_t tag, std::string_view ename) {
  Bytes body;
  body.push_back(static_cast<uint8_t>(ename.size()));
  body.push_back(0);
  body.insert(body.end(), ename.begin(), ename.end());
  return styxtest::Frame(styx::kRerror, tag, body);
}

struct PipelineCase {
  std::string name;
  std::vector<std::string> frames;  // hex
  // Appended after "frames" with a comma, so it must be a bare member such as "expect_replies":0;
  // empty adds nothing.
  std::string extra;                // more arguments, JSON members
  std::vector<Bytes> replies;       // sent once every frame has arrived
  std::string result;
  // What LastReplyType gives afterwards: the type of the last reply with a readable header, or 0
  // when there was none. A 5-byte reply summarizes as type -1 and is not noted.
  int lastType;
};

TEST_F(FrameOpsTest, SendSessionFramesCorrelatesByTag) {
  const std::string tstat1 = "0b0000007c010000000000";
  const std::string tstat2 = "0b0000007c020000000000";
  const std::string tstat3 = "0b0000007c030000000000";
  // Braces are doubled because this is a format string; the JSON passed in as a format argument
  // elsewhere keeps single ones.
  auto stat = [](int tag) {
    return fmt::format(R"({{"ename":"","tag":{},"type":125,"type_name":"Rstat"}})", tag);
  };
  // The frame starting 09000000 6c is a flush with tag 6 and oldtag 5. In the never-answered case
  // pending starts as {5,6,7}: the Rflush removes 6 and, through flushes[6] = 5, also 5; the reply
  // to 7 empties the set, so the loop stops after two replies although three were wanted, and the
  // frame tagged 9 stays unread. When the flush names 9, nothing is erased for it,
  // settled_by_flush stays false and the count of three ends the loop.
  const std::vector<PipelineCase> cases = {
      {"three_stats_in_order",
       {tstat1, tstat2, tstat3},
       "",
       {rstat(1), rstat(2), rstat(3)},
       fmt::format(R"({{"by_tag":{{"1":{0},"2":{1},"3":{2}}},"count":3,"replies":[{0},{1},{2}]}})",
                   stat(1), stat(2), stat(3)),
       125},
      {"flush_between_two_stats_answered_out_of_order",
       {"0b0000007c050000000000", "090000006c06000500", "0b0000007c070000000000"},
       "",
       {styxtest::Frame(styx::kRflush, 6, {}), rstat(5), rerror(7, "gone")},
       fmt::format(
           R"({{"by_tag":{{"5":{1},"6":{0},"7":{2}}},"count":3,"replies":[{0},{1},{2}]}})",
           R"({"ename":"","tag":6,"type":109,"type_name":"Rflush"})", stat(5),
           R"({"ename":"gone","tag":7,"type":107,"type_name":"Rerror"})"),
       107},
      // A frame is already waiting behind the replies in both: the batch
      // must end where its requests are accounted for, not read on into it.
      {"flushed_request_never_answered_ends_the_batch_at_its_flush",
       {"0b0000007c050000000000", "090000006c06000500", "0b0000007c070000000000"},
       "",
       {styxtest::Frame(styx::kRflush, 6, {}), rstat(7), rstat(9)},
       fmt::format(R"({{"by_tag":{{"6":{0},"7":{1}}},"count":2,"replies":[{0},{1}]}})",
                   R"({"ename":"","tag":6,"type":109,"type_name":"Rflush"})", stat(7)),
       125},
      {"late_answer_to_a_flushed_request_is_read_while_others_are_owed",
       {"0b0000007c050000000000", "090000006c06000500", "0b0000007c070000000000"},
       "",
       {styxtest::Frame(styx::kRflush, 6, {}), rstat(5), rstat(7), rstat(9)},
       fmt::format(
           R"({{"by_tag":{{"5":{1},"6":{0},"7":{2}}},"count":3,"replies":[{0},{1},{2}]}})",
           R"({"ename":"","tag":6,"type":109,"type_name":"Rflush"})", stat(5), stat(7)),
       125},
      {"flush_of_a_tag_outside_the_batch_settles_nothing",
       {tstat1, "090000006c06000900", tstat2},
       "",
       {styxtest::Frame(styx::kRflush, 6, {}), rstat(1), rstat(2)},
       fmt::format(
           R"({{"by_tag":{{"1":{1},"2":{2},"6":{0}}},"count":3,"replies":[{0},{1},{2}]}})",
           R"({"ename":"","tag":6,"type":109,"type_name":"Rflush"})", stat(1), stat(2)),
       125},
      {"expect_no_replies",
       {tstat1, tstat2, tstat3},
       R"("expect_replies":0)",
       {rstat(1), rstat(2), rstat(3)},
       R"({"by_tag":{},"count":0,"replies":[]})",
       0},
      {"negative_expect_is_none",
       {tstat1},
       R"("expect_replies":-4)",
       {rstat(1)},
       R"({"by_tag":{},"count":0,"replies":[]})",
       0},
      {"expect_fewer",
       {tstat1, tstat2, tstat3},
       R"("expect_replies":"1")",
       {rstat(1), rstat(2), rstat(3)},
       fmt::format(R"({{"by_tag":{{"1":{0}}},"count":1,"replies":[{0}]}})", stat(1)),
       125},
      {"same_tag_twice_keeps_the_later",
       {tstat1, tstat1},
       "",
       {rstat(1), rerror(1, "dup")},
       fmt::format(R"({{"by_tag":{{"1":{1}}},"count":2,"replies":[{0},{1}]}})", stat(1),
                   R"({"ename":"dup","tag":1,"type":107,"type_name":"Rerror"})"),
       107},
      {"short_reply_leaves_the_last_type",
       {tstat1},
       "",
       {Hx("05000000 7d")},
       R"({"by_tag":{"-1":{"ename":"","tag":-1,"type":-1,"type_name":""}},"count":1,)"
       R"("replies":[{"ename":"","tag":-1,"type":-1,"type_name":""}]})",
       0},
  };
  for (const PipelineCase& c : cases) {
    SCOPED_TRACE(c.name);
    RequestLog log;
    ScriptServer server(readAllThenAnswer(c.frames.size(), c.replies, &log));
    Client client = styxtest::Connect(server);
    std::string args = R"({"frames":[)";
    for (size_t i = 0; i < c.frames.size(); ++i) args += (i ? ",\"" : "\"") + c.frames[i] + "\"";
    args += "]";
    if (!c.extra.empty()) args += "," + c.extra;
    args += "}";
    Result<OpResult> r = RunOp(*client.session, "send_session_frames", args);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(MarshalJson(r->Result), c.result);
    EXPECT_EQ(client.session->LastReplyType(), c.lastType);
    // Every frame went out, whether or not its reply was read.
    std::vector<Bytes> got = log.WaitFor(c.frames.size(), 2s);
    // The log is waited for because with no replies expected the operation can return before the
    // server has read the batch.
    ASSERT_EQ(got.size(), c.frames.size());
    // HexEncode's output is compared as text, so the frames in the cases must be lower-case and
    // without spaces.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(HexEncode(got[i]), c.frames[i]);
  }
}

TEST_F(FrameOpsTest, SendSessionFramesStopsWhenRepliesRunOut) {
  RequestLog log;
  // Tag 2 is never answered and no flush settles it, so the third read runs into the deadline.
  // That ends the batch without failing it: the two replies already read are returned.
  ScriptServer server(readAllThenAnswer(3, {rstat(1), rstat(3)}, &log));
  Client client = styxtest::Connect(server);
  Result<OpResult> r = RunOp(
      *client.session, "send_session_frames",
      R"({"frames":["0b0000007c010000000000","0b0000007c020000000000","0b0000007c030000000000"]})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Result.Find("count")->as_int(), 2);
  // The quotes make this look for a key, so a plain number 2 in the text would not match.
  EXPECT_EQ(MarshalJson(*r->Result.Find("by_tag")).find(R"("2")"), std::string::npos);
}

TEST_F(FrameOpsTest, SendSessionFramesErrors) {
  struct Case {
    std::string args;
    std::string err;
    // Also tells the handler how many frames to read. Frames are checked and written one by one,
    // so those ahead of a bad element are already out.
    size_t sent;  // frames the server received before the failure
  };
  // The last case sends its frame although "expect_replies" is bad, because that argument is
  // parsed after the writes.
  const std::vector<Case> cases = {
      {R"({})", R"(send_session_frames requires "frames")", 0},
      {R"({"frames":"0b00"})", "send_session_frames.frames: want array, got string", 0},
      {R"({"frames":[1]})", "send_session_frames.frames[0]: want hex string, got float64", 0},
      {R"({"frames":["0b0000007c010000000000","zz"]})",
       "send_session_frames.frames[1]: encoding/hex: invalid byte: U+007A 'z'", 1},
      {R"({"frames":["0b0000007c010000000000"],"expect_replies":"x"})",
       R"(arg "expect_replies": non-numeric string "x")", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    RequestLog log;
    ScriptServer server(readAllThenAnswer(c.sent, {}, &log));
    Client client = styxtest::Connect(server);
    Result<OpResult> r = RunOp(*client.session, "send_session_frames", c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.err);
    EXPECT_EQ(log.WaitFor(c.sent, 2s).size(), c.sent);
  }
}

// --- sleep and now

TEST_F(FrameOpsTest, SleepArgumentErrors) {
  StyxSession s = NewStyxSession(nullptr, nullptr, &styxtest::ProgramStyxOps());
  struct Case {
    std::string args;
    std::string err;
  };
  // The fractional -5.5 is cut towards zero and reported as -5. "margin_ms" is looked at just when
  // "until_next_second" is true; otherwise the operation falls through to "ms", hence the
  // complaint about that argument in the last two cases.
  const std::vector<Case> cases = {
      {R"({"until_next_second":true,"margin_ms":-1})", "sleep.margin_ms: must be >= 0, got -1"},
      {R"({"until_next_second":true,"margin_ms":"x"})",
       R"(sleep: arg "margin_ms": non-numeric string "x")"},
      {R"({"ms":0})", "sleep.ms: must be > 0, got 0"},
      {R"({"ms":-5.5})", "sleep.ms: must be > 0, got -5"},
      {R"({})", R"(sleep: missing arg "ms")"},
      {R"({"ms":"soon"})", R"(sleep: arg "ms": non-numeric string "soon")"},
      // Only the boolean true asks for the next second.
      {R"({"until_next_second":"yes"})", R"(sleep: missing arg "ms")"},
      {R"({"until_next_second":false,"margin_ms":10})", R"(sleep: missing arg "ms")"},
  };
  for (const Case& c : cases) {
    Result<OpResult> r = RunOp(s, "sleep", c.args);
    ASSERT_FALSE(r.has_value()) << c.args;
    EXPECT_EQ(r.error().message(), c.err);
  }
}

TEST_F(FrameOpsTest, SleepAndNow) {
  using namespace std::chrono;
  StyxSession s = NewStyxSession(nullptr, nullptr, &styxtest::ProgramStyxOps());

  auto start = steady_clock::now();
  // A number given as a string is accepted, as with "expect_replies".
  Result<OpResult> r = RunOp(s, "sleep", R"({"ms":"30"})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->Result.is_absent());
  // Measured on the steady clock, so an adjustment of the wall clock cannot upset the check.
  EXPECT_GE(steady_clock::now() - start, 30ms);

  const auto before = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  // With no margin the sleep is the rest of the current second: begun at 12.7 s it lasts 0.3 s and
  // ends at 13.0 s, so the truncated seconds go from 12 to 13.
  r = RunOp(s, "sleep", R"({"until_next_second":true,"margin_ms":0})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const auto after = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_GT(after, before);

  r = RunOp(s, "now", "{}");
  ASSERT_TRUE(r.has_value());
  const auto last = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  const Value* sec = r->Result.Find("sec");
  ASSERT_NE(sec, nullptr);
  ASSERT_TRUE(sec->is_int());
  // The operation ran between the two readings, so its truncated second has to lie between them,
  // ends included.
  EXPECT_GE(sec->as_int(), after);
  EXPECT_LE(sec->as_int(), last);
}

}  // namespace
}  // namespace corvin
