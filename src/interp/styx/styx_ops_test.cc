/*
 * Drives the session's operations against a server that plays back prepared replies, and checks
 * the bytes sent, the JSON result or error, and the state the session is left in. A table entry
 * supplies replies and steps; its steps run in order on one session, and only then are the request
 * log, fid table, next tag and last reply type compared. Replies are matched to requests by
 * position, so one extra or missing request shifts the answers to those after it. Separate tests
 * cover time limits, the set of operation names, and which directory reads count as a listing.
 */
#include "interp/styx/styx_ops.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interp/styx/styx_names.h"
#include "interp/styx/testing/script_server.h"
#include "wire/styx/styx_types.h"
#include "wire/test_hex.h"

namespace corvin {
namespace {

using styxtest::Client;
using styxtest::QidBody;
using styxtest::QidsBody;
using styxtest::Reply;
using styxtest::RequestLog;
using styxtest::ScriptServer;

// The fields are type, version and path, in wire order, and 0x80 is the type bit that 9P gives to
// directories. The three values differ, so swapped fields would show both in the bytes and in the
// JSON.
const StyxQid kDirQid{0x80, 1, 2};     // 80 01000000 0200000000000000
const StyxQid kFileQid{0x00, 3, 0xA};  // 00 03000000 0a00000000000000
// The path has its top bit set, which a signed 64-bit integer cannot hold as a positive number.
// The JSON result therefore shows 2^63 + 1 as -9223372036854775807, as tattach_explicit_numbers
// expects; the wire bytes are not affected.
const StyxQid kHighQid{0x00, 0, 0x8000000000000001};

// Results are compared as text, so the keys must stand in the order MarshalJson writes them, here
// alphabetical, with no spaces. This one is spelled out by hand and so does not depend on
// styxQidToMap, unlike the text that qidJson builds.
constexpr const char* kDirQidJson = R"({"path":2,"type":128,"version":1})";

// Builds expected text through styxQidToMap, so a mistake in that conversion would appear in the
// expectation too. The cases that use kDirQidJson or a literal qid are the ones that pin the
// format. For kFileQid the path 0xA comes out as 10.
std::string qidJson(const StyxQid& q) { return MarshalJson(Value(styxQidToMap(q))); }

// Flattens the fid table into one comparable string. The map iterates in ascending ID order, so
// the text does not depend on the order of binding. Each pair is followed by a space, the last one
// too: IDs 1 and 2 on server fids 0 and 1 give "1:0 2:1 ", and an empty table gives "".
std::string fidsText(const std::map<int64_t, uint32_t>& fids) {
  std::string out;
  for (const auto& [id, fid] : fids) out += fmt::format("{}:{} ", id, fid);
  return out;
}

// One step of a case and what it must produce: a result (as compact JSON,
// "null" for none) and error text, or an error.
struct Step {
  std::string op;
  // A JSON object. The "fid" and "from" values in it are session IDs for operations on a bound
  // fid, but for tattach "fid" is the server fid to ask for: {"fid":100} there yields ID 1 bound
  // to 100.
  std::string args;
  // Compared as exact text, so key order and spacing count. It is not looked at when error is set,
  // which is why failing steps leave it empty.
  std::string result;
  // A server's refusal is not a failed operation: the step succeeds with a null result and the
  // server's text here. Refusals during scratch directory setup carry a prefix naming the stage,
  // such as "scratch-dir clone-root: ". A damaged Rerror differs by operation: for tversion it
  // gives null with an empty name, for topen it fails the step with a parse error.
  std::string ename;
  // Matched against the whole message, so a change of wording in the session or the parsers must
  // be repeated in the table.
  std::string error;  // non-empty: the operation must fail with this
};

// One conversation with a fresh server and session. Fields left out of an entry take the defaults
// below, and these do not all mean "unchecked": an absent requests or fids asserts that nothing
// was sent or that nothing is bound.
struct Case {
  std::string name;
  // Binding sends nothing and takes no tag, so the first request still carries tag 1. With {0, 3},
  // ID 1 stands for server fid 0 and ID 2 for server fid 3, and the tremove of ID 2 sends
  // 03000000.
  std::vector<uint32_t> bound;  // server fids bound to IDs 1, 2, ... before the steps
  // When set, tattach goes on to make this directory the root. After attaching on fid 0 it walks
  // to the name on fid 1, clunks 0, walks 1 back to 0 with no names, and clunks 1. If the first
  // walk is refused, it clones the root, creates the directory with 0x800001ED (the directory bit
  // plus 0755) on the clone, clunks that, and walks again. A refusal of that clunk does not stop
  // it, but a refused clone, create or move ends the tattach with nothing bound.
  std::string scratch;
  // One reply for each expected request, in order. Reply::Raw takes a whole frame with its header,
  // which lets a case send lengths that do not match the content; Reply::Of takes a type and a
  // body. Cases that fail on their arguments need no script.
  std::vector<Reply> script;
  // The steps share one session, so IDs, tags and bindings carry over. In
  // twalk_partial_binds_nothing the second walk is sent with tag 2 but again proposes server fid
  // 1, because the first walk left it unbound.
  std::vector<Step> steps;
  // Each frame is size[4] type[1] tag[2] and then the body, little-endian, with the size counting
  // itself. "0b000000 78 0100 01000000" is 11 bytes, type 120 (Tclunk), tag 1, fid 1. In a twstat
  // frame, numeric fields that the arguments leave out are all ones, which 9P reads as "do not
  // change": twstat_length_only has ff bytes for mode and both times, and zeros for the length it
  // sets.
  std::vector<std::string> requests;  // hex, spaces for reading
  // Compared in every case, so leaving it out asserts an empty table.
  std::string fids;                   // the fid table afterwards, "id:fid " each
  // Shows whether a step took a tag before it failed. A session starts at 1 and Tversion goes out
  // with ffff without taking one, so tversion followed by tattach leaves 2. A tattach without
  // uname leaves 1, while one with a bad fid leaves 2 although neither sends anything.
  int nextTag = -1;                   // the next tag afterwards, when checked
  // Reply types in this protocol start above 100, so -1 cannot be mistaken for one. A refusal is
  // recorded as 107 (Rerror), not as the type that was hoped for.
  int lastType = -1;                  // the last reply type afterwards, when checked
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Case. Without it a failing case would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Holds no state of its own: the server, the log and the session are locals of the test body, so
// nothing leaks from one case to the next.
class StyxOpsTest : public ::testing::TestWithParam<Case> {
 protected:
};

// Runs every step first and inspects the requests and session state afterwards. A failed ASSERT
// leaves the function at once, so when a step goes wrong in that way the later comparisons are not
// reported.
TEST_P(StyxOpsTest, Exchange) {
  const Case& c = GetParam();
  // Declared before the server, which is given its address: locals are destroyed in reverse order,
  // so the log outlives the server that writes to it.
  RequestLog log;
  ScriptServer server(styxtest::Sequence(c.script, &log));
  Client client = styxtest::Connect(server);
  StyxSession& s = *client.session;
  // Must be set before the steps run, since tattach acts on it.
  s.ScratchDir = c.scratch;
  // IDs are handed out in registration order, which is what lets a case refer to its fids as 1, 2
  // and so on.
  for (uint32_t fid : c.bound) s.RegisterFid(fid);

  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& st = c.steps[i];
    // The trace lasts for one turn of the loop, so a failure message names the step it belongs to,
    // counted from 1.
    SCOPED_TRACE(fmt::format("step {} {} {}", i + 1, st.op, st.args));
    Result<OpResult> r = styxtest::RunOp(s, st.op, st.args);
    // A step that is expected to fail does not end the case: the loop goes on, because later steps
    // check that the session is still usable. In tauth_refused_binds_nothing the first step fails
    // on its argument, and the second still goes out with tag 1.
    if (!st.error.empty()) {
      // Has to be an ASSERT, as error() below may be read only when there is no value.
      ASSERT_FALSE(r.has_value()) << MarshalJson(r->Result);
      EXPECT_EQ(r.error().message(), st.error);
      continue;
    }
    // The lines below dereference r, so a failure has to stop the test here.
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(MarshalJson(r->Result), st.result);
    // Checked on success as well, where the expected name is empty, so a refusal cannot pass for a
    // normal result.
    EXPECT_EQ(r->ErrName, st.ename);
  }

  std::vector<Bytes> got = log.Snapshot();
  // The counts must agree before the loop indexes c.requests by position in got. For cases without
  // requests this is the whole check that nothing was sent.
  ASSERT_EQ(got.size(), c.requests.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // Both sides go through FormatHex, so the spaces in the table do not matter and a mismatch
    // prints as two readable dumps.
    EXPECT_EQ(FormatHex(got[i]), FormatHex(Hx(c.requests[i]))) << "request " << i + 1;
  }
  // Pins when a binding ends. tclunk drops it on Rclunk, on a refusal and even on a reply of the
  // wrong type, but keeps it when the connection breaks before an answer. tremove drops it in that
  // last case too.
  EXPECT_EQ(fidsText(s.Fids()), c.fids);
  if (c.nextTag >= 0) {
    // NextTag takes the tag it returns, so this call must come after all steps; made earlier, it
    // would shift the tags of the requests that follow.
    EXPECT_EQ(s.NextTag(), c.nextTag);
  }
  if (c.lastType >= 0) {
    EXPECT_EQ(s.LastReplyType(), c.lastType);
    // The expected name comes from the same lookup that NoteReply uses, so this checks that number
    // and name were recorded together, not the wording of the name.
    EXPECT_EQ(s.LastReplyTypeName(), StyxReplyName(c.lastType));
  }
}

// Takes a complete frame, header included, for an Rerror whose lengths do not add up. "0a000000 6b
// ffff 0500 41" has a correct size of 10, but announces a 5-byte error text and supplies one byte.
Bytes rerrorFrame(std::string_view hex) { return Hx(hex); }

// Numeric arguments may be wider than their wire field, and then only the low bits are sent: msize
// 4294971392 is 2^32 + 4096 and goes out as 00100000, mode 272 is 0x110 and goes out as 10, and
// oldtag 65537 goes out as 0100. Numbers may also arrive as strings, even padded ones such as " 16
// ". The entries are built at start-up from the qid constants and helpers, and initialization
// follows the order of definition within a file, so those must stay above the table.
const std::vector<Case> kCases = {
    // --- tversion
    {.name = "tversion_defaults",
     .script = {Reply::Of(styx::kRversion, styxtest::VersionBody(8192, "9P2000"))},
     .steps = {{"tversion", "{}", R"({"msize":8192,"version":"9P2000"})"}},
     .requests = {"13000000 64 ffff 00200000 0600 395032303030"},
     .nextTag = 1,
     .lastType = 101},
    {.name = "tversion_arguments",
     .script = {Reply::Of(styx::kRversion, styxtest::VersionBody(4096, "9P2000.x"))},
     .steps = {{"tversion", R"({"msize":4294971392,"version":"9P"})",
                R"({"msize":4096,"version":"9P2000.x"})"}},
     .requests = {"0f000000 64 ffff 00100000 0200 3950"}},
    {.name = "tversion_refused_keeps_fids",
     .bound = {0},
     .script = {Reply::Error("unknown version")},
     .steps = {{"tversion", "{}", "null", "unknown version"}},
     .requests = {"13000000 64 ffff 00200000 0600 395032303030"},
     .fids = "1:0 ",
     .lastType = 107},
    {.name = "tversion_unparseable_rerror",
     .script = {Reply::Raw(rerrorFrame("0a000000 6b ffff 0500 41"))},
     .steps = {{"tversion", "{}", "null", ""}},
     .requests = {"13000000 64 ffff 00200000 0600 395032303030"},
     .lastType = 107},
    {.name = "tversion_wrong_reply",
     .script = {Reply::Of(styx::kRattach, QidBody(kDirQid))},
     .steps = {{"tversion", "{}", "", "", "ParseRversion: expected Rversion (type 101), got type 105"}},
     .requests = {"13000000 64 ffff 00200000 0600 395032303030"}},
    {.name = "tversion_bad_msize",
     .steps = {{"tversion", R"({"msize":"8192"})", "", "", R"(arg "msize": want int, got string)"}}},
    {.name = "tversion_connection_closed",
     .script = {Reply::Close()},
     .steps = {{"tversion", "{}", "", "", "read Rversion: read size: EOF"}},
     .requests = {"13000000 64 ffff 00200000 0600 395032303030"}},

    // --- tattach
    {.name = "tattach_after_tversion",
     .script = {Reply::Of(styx::kRversion, styxtest::VersionBody(8192, "9P2000")),
                Reply::Of(styx::kRattach, QidBody(kDirQid))},
     .steps = {{"tversion", "{}", R"({"msize":8192,"version":"9P2000"})"},
               {"tattach", R"({"uname":"glenda"})",
                std::string(R"({"fid":1,"qid":)") + kDirQidJson + "}"}},
     .requests = {"13000000 64 ffff 00200000 0600 395032303030",
                  "19000000 68 0100 00000000 ffffffff 0600 676c656e6461 0000"},
     .fids = "1:0 ",
     .nextTag = 2,
     .lastType = 105},
    {.name = "tattach_explicit_numbers",
     .script = {Reply::Of(styx::kRattach, QidBody(kHighQid))},
     .steps = {{"tattach", R"({"uname":"u","aname":7,"fid":100,"afid":"5"})",
                R"({"fid":1,"qid":{"path":-9223372036854775807,"type":0,"version":0}})"}},
     .requests = {"14000000 68 0100 64000000 05000000 0100 75 0000"},
     .fids = "1:100 "},
    {.name = "tattach_bad_fid_takes_a_tag",
     .steps = {{"tattach", R"({"uname":"u","fid":"x"})", "", "", R"(arg "fid": non-numeric string "x")"}},
     .nextTag = 2},
    {.name = "tattach_missing_uname_takes_no_tag",
     .steps = {{"tattach", R"({"fid":0})", "", "", R"(missing arg "uname")"}},
     .nextTag = 1},
    {.name = "tattach_refused",
     .script = {Reply::Error("unknown user")},
     .steps = {{"tattach", R"({"uname":"nobody"})", "null", "unknown user"}},
     .requests = {"19000000 68 0100 00000000 ffffffff 0600 6e6f626f6479 0000"}},
    {.name = "tattach_short_reply",
     .script = {Reply::Of(styx::kRattach, Hx("80 01000000"))},
     .steps = {{"tattach", R"({"uname":"u"})", "", "",
                "ParseStyxRattach: Rattach: frame too short (12, want >= 20)"}},
     .requests = {"14000000 68 0100 00000000 ffffffff 0100 75 0000"}},

    // --- tattach into a scratch directory: the fixture's root ends on the
    // attach fid, unopened, and the last reply it sees is the Rattach.
    {.name = "scratch_dir_exists",
     .scratch = "scratch",
     .script = {Reply::Of(styx::kRattach, QidBody(kDirQid)),
                Reply::Of(styx::kRwalk, QidsBody({kFileQid})), Reply::Of(styx::kRclunk),
                Reply::Of(styx::kRwalk, QidsBody({})), Reply::Of(styx::kRclunk)},
     .steps = {{"tattach", R"({"uname":"u"})", R"({"fid":1,"qid":)" + qidJson(kFileQid) + "}"}},
     .requests = {"14000000 68 0100 00000000 ffffffff 0100 75 0000",
                  "1a000000 6e 0200 00000000 01000000 0100 0700 73637261746368",
                  "0b000000 78 0300 00000000",
                  "11000000 6e 0400 01000000 00000000 0000",
                  "0b000000 78 0500 01000000"},
     .fids = "1:0 ",
     .nextTag = 6,
     .lastType = 105},
    {.name = "scratch_dir_created",
     .scratch = "scratch",
     .script = {Reply::Of(styx::kRattach, QidBody(kDirQid)), Reply::Error("file does not exist"),
                Reply::Of(styx::kRwalk, QidsBody({})),
                Reply::Of(styx::kRcreate, styxtest::OpenBody(kFileQid, 0)),
                Reply::Error("ignored"), Reply::Of(styx::kRwalk, QidsBody({kFileQid})),
                Reply::Of(styx::kRclunk), Reply::Of(styx::kRwalk, QidsBody({})),
                Reply::Of(styx::kRclunk)},
     .steps = {{"tattach", R"({"uname":"u"})", R"({"fid":1,"qid":)" + qidJson(kFileQid) + "}"}},
     .requests = {"14000000 68 0100 00000000 ffffffff 0100 75 0000",
                  "1a000000 6e 0200 00000000 01000000 0100 0700 73637261746368",
                  "11000000 6e 0300 00000000 01000000 0000",
                  "19000000 72 0400 01000000 0700 73637261746368 ed010080 00",
                  // The create opened the clone; the root is walked in afresh.
                  "0b000000 78 0500 01000000",
                  "1a000000 6e 0600 00000000 01000000 0100 0700 73637261746368",
                  "0b000000 78 0700 00000000",
                  "11000000 6e 0800 01000000 00000000 0000",
                  "0b000000 78 0900 01000000"},
     .fids = "1:0 ",
     .lastType = 105},
    {.name = "scratch_dir_clone_refused",
     .scratch = "s",
     .script = {Reply::Of(styx::kRattach, QidBody(kDirQid)), Reply::Error("no such file"),
                Reply::Error("fid in use")},
     .steps = {{"tattach", R"({"uname":"u"})", "null", "scratch-dir clone-root: fid in use"}},
     .requests = {"14000000 68 0100 00000000 ffffffff 0100 75 0000",
                  "14000000 6e 0200 00000000 01000000 0100 0100 73",
                  "11000000 6e 0300 00000000 01000000 0000"}},
    {.name = "scratch_dir_create_refused",
     .scratch = "s",
     .script = {Reply::Of(styx::kRattach, QidBody(kDirQid)), Reply::Error("no such file"),
                Reply::Of(styx::kRwalk, QidsBody({})), Reply::Error("permission denied"),
                Reply::Of(styx::kRclunk)},
     .steps = {{"tattach", R"({"uname":"u"})", "null",
                R"(scratch-dir create "s": permission denied)"}},
     .requests = {"14000000 68 0100 00000000 ffffffff 0100 75 0000",
                  "14000000 6e 0200 00000000 01000000 0100 0100 73",
                  "11000000 6e 0300 00000000 01000000 0000",
                  "13000000 72 0400 01000000 0100 73 ed010080 00",
                  "0b000000 78 0500 01000000"}},
    {.name = "scratch_dir_walk_without_qid",
     .scratch = "s",
     .script = {Reply::Of(styx::kRattach, QidBody(kDirQid)), Reply::Of(styx::kRwalk, QidsBody({}))},
     .steps = {{"tattach", R"({"uname":"u"})", "", "", "scratch-dir walk: expected 1 qid, got 0"}},
     .requests = {"14000000 68 0100 00000000 ffffffff 0100 75 0000",
                  "14000000 6e 0200 00000000 01000000 0100 0100 73"}},
    {.name = "scratch_dir_move_refused",
     .scratch = "s",
     .script = {Reply::Of(styx::kRattach, QidBody(kDirQid)),
                Reply::Of(styx::kRwalk, QidsBody({kFileQid})), Reply::Of(styx::kRclunk),
                Reply::Error("fid in use"), Reply::Of(styx::kRclunk)},
     .steps = {{"tattach", R"({"uname":"u"})", "null",
                "scratch-dir move to the attach fid: fid in use"}},
     .requests = {"14000000 68 0100 00000000 ffffffff 0100 75 0000",
                  "14000000 6e 0200 00000000 01000000 0100 0100 73",
                  "0b000000 78 0300 00000000",
                  "11000000 6e 0400 01000000 00000000 0000",
                  "0b000000 78 0500 01000000"}},
    {.name = "scratch_dir_attach_on_fid_1_walks_through_2",
     .scratch = "s",
     .script = {Reply::Of(styx::kRattach, QidBody(kDirQid)),
                Reply::Of(styx::kRwalk, QidsBody({kFileQid})), Reply::Of(styx::kRclunk),
                Reply::Of(styx::kRwalk, QidsBody({})), Reply::Of(styx::kRclunk)},
     .steps = {{"tattach", R"({"uname":"u","fid":1})", R"({"fid":1,"qid":)" + qidJson(kFileQid) + "}"}},
     .requests = {"14000000 68 0100 01000000 ffffffff 0100 75 0000",
                  "14000000 6e 0200 01000000 02000000 0100 0100 73",
                  "0b000000 78 0300 01000000",
                  "11000000 6e 0400 02000000 01000000 0000",
                  "0b000000 78 0500 02000000"},
     .fids = "1:1 "},

    // --- tauth
    {.name = "tauth",
     .script = {Reply::Of(styx::kRauth, QidBody(StyxQid{0x08, 0, 9}))},
     .steps = {{"tauth", R"({"afid":3,"uname":"u","aname":"a"})",
                R"({"qid":{"path":9,"type":8,"version":0}})"}},
     .requests = {"11000000 66 0100 03000000 0100 75 0100 61"},
     .lastType = 103},
    {.name = "tauth_refused_binds_nothing",
     .script = {Reply::Error("authentication not required")},
     .steps = {{"tauth", R"({"afid":"NOFID","uname":"u"})", "", "",
                R"(arg "afid": non-numeric string "NOFID")"},
               {"tauth", R"({"afid":4294967295,"uname":"u","aname":false})", "null",
                "authentication not required"}},
     .requests = {"10000000 66 0100 ffffffff 0100 75 0000"}},

    // --- twalk
    {.name = "twalk_complete",
     .bound = {0},
     .script = {Reply::Of(styx::kRwalk, QidsBody({kDirQid, kFileQid}))},
     .steps = {{"twalk", R"({"from":1,"names":["a","b"]})",
                std::string(R"({"fid":2,"qids":[)") + kDirQidJson + "," + qidJson(kFileQid) + "]}"}},
     .requests = {"17000000 6e 0100 00000000 01000000 0200 0100 61 0100 62"},
     .fids = "1:0 2:1 ",
     .lastType = 111},
    {.name = "twalk_clone",
     .bound = {0},
     .script = {Reply::Of(styx::kRwalk, QidsBody({}))},
     .steps = {{"twalk", R"({"from":1})", R"({"fid":2,"qids":[]})"}},
     .requests = {"11000000 6e 0100 00000000 01000000 0000"},
     .fids = "1:0 2:1 "},
    {.name = "twalk_partial_binds_nothing",
     .bound = {0},
     .script = {Reply::Of(styx::kRwalk, QidsBody({kDirQid})), Reply::Of(styx::kRwalk, QidsBody({}))},
     .steps = {{"twalk", R"({"from":1,"names":["a","b"]})",
                std::string(R"({"qids":[)") + kDirQidJson + "]}"},
               {"twalk", R"({"from":1})", R"({"fid":2,"qids":[]})"}},
     // The second walk takes the same server fid again.
     .requests = {"17000000 6e 0100 00000000 01000000 0200 0100 61 0100 62",
                  "11000000 6e 0200 00000000 01000000 0000"},
     .fids = "1:0 2:1 "},
    {.name = "twalk_refused",
     .bound = {0},
     .script = {Reply::Error("file does not exist")},
     .steps = {{"twalk", R"({"from":1,"names":["nope"]})", "null", "file does not exist"}},
     .requests = {"17000000 6e 0100 00000000 01000000 0100 0400 6e6f7065"},
     .fids = "1:0 "},
    {.name = "twalk_argument_errors_send_nothing",
     .bound = {0},
     .steps = {{"twalk", R"({"from":9})", "", "",
                "no styx fid with id 9 (clunked or never registered?)"},
               {"twalk", R"({"names":[]})", "", "", R"(missing arg "from")"},
               {"twalk", R"({"from":1,"names":["a",2]})", "", "",
                R"(arg "names"[1]: want string, got float64)"},
               {"twalk", R"({"from":1,"names":"a"})", "", "", R"(arg "names": want array, got string)"}},
     .fids = "1:0 ",
     .nextTag = 1},
    {.name = "twalk_truncated_reply",
     .bound = {0},
     .script = {Reply::Of(styx::kRwalk, Hx("0200 80 01000000 0200000000000000"))},
     .steps = {{"twalk", R"({"from":1,"names":["a","b"]})", "", "",
                "ParseStyxRwalk: Rwalk: declared 2 qids, frame has 13 bytes after header"}},
     .requests = {"17000000 6e 0100 00000000 01000000 0200 0100 61 0100 62"},
     .fids = "1:0 "},

    // --- tstat
    {.name = "tstat",
     .bound = {5},
     .script = {Reply::Of(styx::kRstat,
                          styxtest::StatBody(StyxStat{1, 2, kDirQid, 0x800001ED, 10, 20, 0,
                                                      "dir", "glenda", "sys", "glenda"}))},
     .steps = {{"tstat", R"({"fid":1})",
                std::string(R"({"atime":10,"dev":2,"gid":"sys","length":0,"mode":2147484141,)") +
                    R"("mode_str":"drwxr-xr-x","mtime":20,"muid":"glenda","name":"dir","qid":)" +
                    kDirQidJson + R"(,"type":1,"uid":"glenda"})"}},
     .requests = {"0b000000 7c 0100 05000000"},
     .fids = "1:5 ",
     .lastType = 125},

    // --- tclunk and tremove
    {.name = "tclunk_then_again",
     .bound = {0, 1},
     .script = {Reply::Of(styx::kRclunk)},
     .steps = {{"tclunk", R"({"fid":2})", "{}"},
               {"tclunk", R"({"fid":2})", "", "",
                "no styx fid with id 2 (clunked or never registered?)"}},
     .requests = {"0b000000 78 0100 01000000"},
     .fids = "1:0 ",
     .nextTag = 2},
    {.name = "tclunk_refused_still_releases",
     .bound = {0},
     .script = {Reply::Error("unknown fid")},
     .steps = {{"tclunk", R"({"fid":1})", "null", "unknown fid"}},
     .requests = {"0b000000 78 0100 00000000"},
     .fids = ""},
    {.name = "tclunk_wrong_reply_still_releases",
     .bound = {0},
     .script = {Reply::Of(styx::kRstat, styxtest::StatBody(StyxStat{}))},
     .steps = {{"tclunk", R"({"fid":1})", "", "",
                "ParseStyxRclunk: Rclunk: reply type byte = 125 (Rstat), want 121 (Rclunk) or 107 "
                "(Rerror, the failure reply)"}},
     .requests = {"0b000000 78 0100 00000000"},
     .fids = ""},
    {.name = "tclunk_broken_exchange_keeps_fid",
     .bound = {0},
     .script = {Reply::Close()},
     .steps = {{"tclunk", R"({"fid":1})", "", "", "read: read size: EOF"}},
     .requests = {"0b000000 78 0100 00000000"},
     .fids = "1:0 "},
    {.name = "tremove",
     .bound = {0, 3},
     .script = {Reply::Of(styx::kRremove), Reply::Error("permission denied")},
     .steps = {{"tremove", R"({"fid":2})", "{}"},
               {"tremove", R"({"fid":1})", "null", "permission denied"}},
     .requests = {"0b000000 7a 0100 03000000", "0b000000 7a 0200 00000000"},
     .fids = ""},
    {.name = "tremove_broken_exchange_releases",
     .bound = {0},
     .script = {Reply::Close()},
     .steps = {{"tremove", R"({"fid":1})", "", "", "read: read size: EOF"}},
     .requests = {"0b000000 7a 0100 00000000"},
     .fids = ""},

    // --- topen and tcreate
    {.name = "topen_low_mode_byte",
     .bound = {0, 4},
     .script = {Reply::Of(styx::kRopen, styxtest::OpenBody(kFileQid, 8192))},
     .steps = {{"topen", R"({"fid":2,"mode":272})",
                R"({"iounit":8192,"qid":)" + qidJson(kFileQid) + "}"}},
     .requests = {"0c000000 70 0100 04000000 10"},
     .fids = "1:0 2:4 "},
    {.name = "tflush_empty_rerror_is_a_wrong_reply",
     .script = {Reply::Error("")},
     .steps = {{"tflush", R"({"oldtag":1})", "", "",
                "ParseStyxRflush: Rflush: reply type byte = 107 (Rerror), want 109 (Rflush) or 107 "
                "(Rerror, the failure reply)"}},
     .requests = {"09000000 6c 0100 0100"},
     .lastType = 107},
    {.name = "topen_malformed_rerror",
     .bound = {0},
     .script = {Reply::Raw(Hx("0e000000 6b 0100 0a00 6162636465"))},
     .steps = {{"topen", R"({"fid":1,"mode":0})", "", "",
                "Rerror parse: Rerror: ename truncated (need 5 more bytes)"}},
     .requests = {"0c000000 70 0100 00000000 00"},
     .fids = "1:0 "},
    {.name = "topen_missing_mode",
     .bound = {0},
     .steps = {{"topen", R"({"fid":1})", "", "", R"(missing arg "mode")"}},
     .fids = "1:0 "},
    {.name = "tcreate_mode_string",
     .bound = {0},
     .script = {Reply::Of(styx::kRcreate, styxtest::OpenBody(kFileQid, 0)),
                Reply::Of(styx::kRcreate, styxtest::OpenBody(kFileQid, 0))},
     .steps = {{"tcreate", R"({"fid":1,"name":"x","perm":"drwxr-xr-x","mode":0})",
                R"({"iounit":0,"qid":)" + qidJson(kFileQid) + "}"},
               {"tcreate", R"({"fid":1,"name":"y","perm":420,"mode":1})",
                R"({"iounit":0,"qid":)" + qidJson(kFileQid) + "}"}},
     .requests = {"13000000 72 0100 00000000 0100 78 ed010080 00",
                  "13000000 72 0200 00000000 0100 79 a4010000 01"},
     .fids = "1:0 ",
     .lastType = 115},
    {.name = "tcreate_bad_perm",
     .bound = {0},
     .steps = {{"tcreate", R"({"fid":1,"name":"x","perm":"rwxr-xr","mode":0})", "", "",
                R"(mode string "rwxr-xr": want at least 9 chars)"},
               {"tcreate", R"({"fid":1,"name":"x","mode":0})", "", "", R"(missing arg "perm")"}},
     .fids = "1:0 ",
     .nextTag = 1},

    // --- tread and twrite
    {.name = "tread",
     .bound = {0},
     .script = {Reply::Of(styx::kRread, styxtest::ReadBody(" hi\n"))},
     .steps = {{"tread", R"({"fid":1,"offset":5,"count":100})",
                R"({"data":" hi\n","entries":null,"nread":4,"trimmed":"hi"})"}},
     .requests = {"17000000 74 0100 00000000 0500000000000000 64000000"},
     .fids = "1:0 ",
     .lastType = 117},
    {.name = "tread_default_offset_and_count_string",
     .bound = {0},
     .script = {Reply::Of(styx::kRread, styxtest::ReadBody(""))},
     .steps = {{"tread", R"({"fid":1,"count":" 16 "})", R"({"data":"","entries":[],"nread":0,"trimmed":""})"}},
     .requests = {"17000000 74 0100 00000000 0000000000000000 10000000"},
     .fids = "1:0 "},
    {.name = "twrite",
     .bound = {0},
     .script = {Reply::Of(styx::kRwrite, styxtest::U32Body(3))},
     .steps = {{"twrite", R"({"fid":1,"offset":2,"data":"abc"})", R"({"nwrite":3})"}},
     .requests = {"1a000000 76 0100 00000000 0200000000000000 03000000 616263"},
     .fids = "1:0 ",
     .lastType = 119},
    {.name = "twrite_data_not_string",
     .bound = {0},
     .steps = {{"twrite", R"({"fid":1,"data":5})", "", "", R"(arg "data": want string, got float64)"}},
     .fids = "1:0 "},

    // --- twstat
    {.name = "twstat_length_only",
     .bound = {0},
     .script = {Reply::Of(styx::kRwstat)},
     .steps = {{"twstat", R"({"fid":1,"length":0})", "{}"}},
     .requests = {"3e000000 7e 0100 00000000 3100 2f00 ffff ffffffff ff ffffffff ffffffffffffffff "
                  "ffffffff ffffffff ffffffff 0000000000000000 0000 0000 0000 0000"},
     .fids = "1:0 ",
     .lastType = 127},
    {.name = "twstat_every_field",
     .bound = {0},
     .script = {Reply::Of(styx::kRwstat)},
     .steps = {{"twstat", R"({"fid":1,"name":"n","mode":"a-rw-r--r--","mtime":5,"atime":6})", "{}"}},
     .requests = {"3f000000 7e 0100 00000000 3200 3000 ffff ffffffff ff ffffffff ffffffffffffffff "
                  "a4010040 06000000 05000000 ffffffffffffffff 0100 6e 0000 0000 0000"},
     .fids = "1:0 "},
    {.name = "twstat_argument_errors",
     .bound = {0},
     .steps = {{"twstat", R"({"fid":1,"name":3})", "", "", "twstat.name: want string, got float64"},
               {"twstat", R"({"fid":1,"mode":true})", "", "",
                R"(arg "mode": want int or mode string, got bool)"},
               {"twstat", R"({"fid":1,"length":"big"})", "", "",
                R"(arg "length": non-numeric string "big")"}},
     .fids = "1:0 ",
     .nextTag = 1},

    // --- tflush
    {.name = "tflush_low_16_bits",
     .script = {Reply::Of(styx::kRflush)},
     .steps = {{"tflush", R"({"oldtag":65537})", "{}"}},
     .requests = {"09000000 6c 0100 0100"},
     .lastType = 109},
    {.name = "tflush_short_reply",
     .script = {Reply::Raw(Hx("06000000 6d 01"))},
     .steps = {{"tflush", R"({"oldtag":1})", "", "", "ParseStyxRflush: Rflush: frame too short"}},
     .requests = {"09000000 6c 0100 0100"}},
};

// The case name becomes part of the test name, so it must be unique in the table and consist of
// letters, digits and underscores; GoogleTest rejects other names.
INSTANTIATE_TEST_SUITE_P(Ops, StyxOpsTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// A server that reads a request and never answers must not hold the step
// longer than the session's per-request limit, and the step must say so.
TEST(StyxOpsDeadline, SilentServerFailsTheRequestAtTheTimeout) {
  struct DeadlineCase {
    std::string op;
    std::string args;
    std::string error;
  };
  // The two operations report a failed read differently: tversion prefixes it with "read
  // Rversion:", tattach with "read:". The 50ms in the texts is the Timeout set below, so the two
  // must be changed together.
  const std::vector<DeadlineCase> cases = {
      {"tversion", "{}",
       "read Rversion: no reply within 50ms \u2014 the server did not answer this request (every "
       "T-message must be answered with exactly one R-message; --timeout sets how long corvin "
       "waits): read size: read mem: i/o timeout"},
      {"tattach", R"({"uname":"glenda"})",
       "read: no reply within 50ms \u2014 the server did not answer this request (every "
       "T-message must be answered with exactly one R-message; --timeout sets how long corvin "
       "waits): read size: read mem: i/o timeout"},
  };
  for (const DeadlineCase& c : cases) {
    SCOPED_TRACE(c.op);
    RequestLog log;
    // The second silent reply is for the follow-up tversion: if that request did reach the server,
    // it would be left waiting instead of being answered, and the elapsed-time check would catch
    // it.
    ScriptServer server(styxtest::Sequence({Reply::Silent(), Reply::Silent()}, &log));
    Client client = styxtest::Connect(server);
    client.session->Timeout = std::chrono::milliseconds(50);
    Result<OpResult> r = styxtest::RunOp(*client.session, c.op, c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
    // The error must keep its timeout property through the layers of added text, not just mention
    // a timeout.
    EXPECT_TRUE(r.error().IsTimeout());
    // The connection lost its place and is not used again: a cleanup step
    // after the failure fails at once, without sending anything.
    client.session->Timeout = std::chrono::hours(1);
    // With the limit raised to an hour, a step that waited for an answer could not finish within
    // the minute allowed below. That bound is far above the time an immediate failure takes, so a
    // slow machine does not trip it.
    const Clock::time_point start = Clock::now();
    Result<OpResult> next = styxtest::RunOp(*client.session, "tversion", "{}");
    ASSERT_FALSE(next.has_value());
    EXPECT_LT(Clock::now() - start, std::chrono::minutes(1));
    // Looks for a part of the message only, so the text wrapped around it may change freely.
    EXPECT_NE(next.error().message().find("use of closed connection"), std::string::npos)
        << next.error().message();
  }
}

// The run's deadline bounds a request even when --timeout is longer.
TEST(StyxOpsDeadline, RunContextDeadlineWins) {
  RequestLog log;
  ScriptServer server(styxtest::Sequence({Reply::Silent(), Reply::Silent()}, &log));
  Client client = styxtest::Connect(server);
  // RequestDeadline consults the context when the session has one, and the two limits lie far
  // apart here, 30 milliseconds against an hour, so the elapsed time shows which of them ended the
  // wait.
  Context ctx = Context::WithTimeout(std::chrono::milliseconds(30));
  client.session->Ctx = &ctx;
  client.session->Timeout = std::chrono::hours(1);
  const Clock::time_point start = Clock::now();
  Result<OpResult> r = styxtest::RunOp(*client.session, "tattach", R"({"uname":"glenda"})");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().IsTimeout());
  // An upper bound only: the test does not demand that the wait ends close to 30 milliseconds.
  EXPECT_LT(Clock::now() - start, std::chrono::minutes(1)) << "waited for --timeout, not the run";
}

TEST(StyxOpsTable, EveryOperationIsKnown) {
  // The session keeps a pointer to the table, so the table must be a named local that is declared
  // first and outlives the session.
  const StyxOpTable ops = StyxOperations();
  StyxSession s = NewStyxSession(nullptr, nullptr, &ops);
  // The list is written by hand. A name missing from the table fails here, but an operation newly
  // added to the table is not covered until it is added to this list as well.
  for (const char* op : {"tversion", "tattach", "tauth", "twalk", "tstat", "tclunk", "topen",
                         "tcreate", "tread", "twrite", "twstat", "tremove", "tflush",
                         "send_raw_frame", "send_session_frame", "send_session_frames", "flood",
                         "write_storm", "sleep", "now"}) {
    // Each fails on its arguments before touching the missing connection;
    // an unknown name would fail in the dispatch instead.
    Result<OpResult> r = StyxDispatch(s, op, Object{{"fid", Value("x")}, {"from", Value("x")},
                                                    {"msize", Value("x")}, {"uname", Value(1.0)},
                                                    {"afid", Value("x")}, {"oldtag", Value("x")},
                                                    {"frames", Value(1.0)}, {"ms", Value("x")}});
    // This operation succeeds despite the bad arguments, so it has no error message to inspect.
    if (std::string_view(op) == "now") {
      EXPECT_TRUE(r.has_value());
      continue;
    }
    ASSERT_FALSE(r.has_value()) << op;
    // The searched text is the one StyxDispatch produces. If its wording changes there, it must
    // change here too, or this check would pass even for an unknown name.
    EXPECT_EQ(r.error().message().find("unknown styx op"), std::string::npos) << op;
  }
}

// A directory read lists its entries only when the bytes are whole stat
// records back to back, each with a name: a reply that merely contains the
// right names is not a listing.
TEST(TreadEntries, OnlyWholeRecordsWithNames) {
  // Makes one directory entry as it stands in an Rread: the record keeps its own size[2] and loses
  // only the outer count that Rstat puts before it. With a one-letter name it is 56 bytes: 41
  // fixed, 3 for the name, 5 each for uid and gid, and 2 for the empty muid.
  auto record = [](std::string name) {
    StyxStat st;
    st.Name = std::move(name);
    st.Uid = st.Gid = "adm";
    Bytes b = styxtest::StatBody(st);
    return std::string(b.begin() + 2, b.end());  // the record without Rstat's n[2]
  };
  const std::string ab = record("a") + record("b");
  // Hides the file-level Case inside this test.
  struct Case {
    std::string name;
    std::string data;
    // The difference between "[]" and "null" matters: an empty read is a listing with no entries,
    // the end of a directory, while null means the bytes are not a listing at all.
    std::string entries;
  };
  // One bad byte is enough to reject the whole read: dropping the last of the 112 bytes, or adding
  // one, gives null and not the names that could still be parsed.
  const std::vector<Case> cases = {
      {"two records", ab, R"(["a","b"])"},
      {"end of the directory", "", "[]"},
      {"cut short", ab.substr(0, ab.size() - 1), "null"},
      {"a stray byte after the records", ab + "x", "null"},
      {"an empty name", record("a") + record(""), "null"},
      {"file bytes", "test_styx_OMEN_a", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestLog log;
    ScriptServer server(styxtest::Sequence({Reply::Of(styx::kRread, styxtest::ReadBody(c.data))}, &log));
    Client client = styxtest::Connect(server);
    // The first registration in a new session gets ID 1, which is the "fid":1 in the step below.
    client.session->RegisterFid(0);
    Result<OpResult> r = styxtest::RunOp(*client.session, "tread", R"({"fid":1,"count":4096})");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // The entries key is present even when the data is no listing; its value is then null.
    EXPECT_EQ(MarshalJson(r->Result.as_object().at("entries")), c.entries);
  }
}

}  // namespace
}  // namespace corvin
