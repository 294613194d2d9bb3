/*
 * Checks the raw-frame operations at two levels. Table tests call hexFramesArg and verifyOutcome
 * directly, then the operations run through Dispatch against a far end that the test supplies as
 * the session's Dialer. That far end is either a socketpair peer thread replaying fixed bytes, for
 * replies a proper server would not give, or the dotld child on standard input and output. Results
 * are compared as the exact "observed" value or error text, so a change of wording in the
 * operations shows up here.
 */
#include "interp/dotl/raw_probes.h"

#include <gtest/gtest.h>

#include "interp/dotl/dotl_ops.h"
#include "interp/dotl/testing/dotld_child.h"
#include "p9/testing/socket_conn.h"

namespace corvin::dotl {
namespace {

// Built on first use and kept for the whole process, because sessions are given its address rather
// than a copy.
const DotlOpTable& ops() {
  static const DotlOpTable t = DotlOperations();
  return t;
}

Object obj(const std::string& json) { return FromJson(nlohmann::json::parse(json)).as_object(); }

// Tversion msize 8192 "9P2000.L", and Tgetattr of a fid nobody attached.
const std::string kTversion = "1500000064ffff00200000080039503230303" "02e4c";
// The size field 13000000 is little-endian 0x13, or 19 bytes. The scripted peer reads exactly that
// many before it answers, so a probe of another length needs its loop changed too.
const std::string kTgetattrUnknown = "13000000180100630000000000ff3f00000000";

// The target is captured by value, so the returned dialer can outlive the argument. Each call
// dials again, which gives every operation a dotld of its own with no state left from the one
// before.
Redial dialerFor(Target t) {
  return [t]() -> Result<std::unique_ptr<Connection>> {
    auto d = dialStdio(nullptr, t);
    if (!d) return Fail(d.error());
    return std::make_unique<OwnedConnection>(std::move(*d));
  };
}

// The far end of a socketpair, played by a thread: it reads the 19-byte
// probe, writes `reply`, then either closes or waits until the probe side
// closes. The thread is joined when `peers` goes.
Redial scripted(Bytes reply, bool closeAfter, std::vector<std::jthread>* peers) {
  // Copies the reply and the flag but only the pointer to `peers`, so the vector must outlive
  // every use of the dialer.
  return [=]() -> Result<std::unique_ptr<Connection>> {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return Fail("socketpair");
    int far = fds[1];
    peers->emplace_back([far, reply, closeAfter] {
      uint8_t b[64];
      size_t got = 0;
      // A stream may deliver the probe in pieces, so the loop counts up to 19. The bytes land at
      // the start of b each time because their content does not matter; an early end or error
      // stops the wait.
      while (got < 19) {
        ssize_t n = ::recv(far, b, 19 - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      // The probe side may have closed already. MSG_NOSIGNAL turns that into an ignored error
      // instead of a SIGPIPE that would end the test process.
      if (!reply.empty()) (void)::send(far, reply.data(), reply.size(), MSG_NOSIGNAL);
      if (!closeAfter) {
        // Holding the socket open makes the probe see silence rather than an end of stream, which
        // would classify as "close". recv returns 0 once the probe closes its side, and that lets
        // the thread finish and be joined.
        while (::recv(far, b, sizeof b, 0) > 0) {
        }
      }
      ::close(far);
    });
    return std::make_unique<p9::testing::SocketConn>(fds[0], false);
  };
}

// The operations tested here reach the server through Dialer alone, so the session gets null for
// its first two arguments.
Session probeSession(Redial dial) {
  Session s(nullptr, nullptr, &ops());
  s.Dialer = std::move(dial);
  return s;
}

// The message entry shows how a frame object is named: 4 size bytes, 1 type, 2 tag and 1 body byte
// make 8, hence 08000000, then type 100 as 64, tag 1 as 0100 and the body ab. A plain hex string
// keeps its own letter case, as in 0a0B.
TEST(RawProbes, HexFramesArg) {
  struct Case {
    std::string args;
    std::string err;  // empty: decodes
    std::vector<std::string> hex;
  } cases[] = {
      {R"({"hex": "0a0B"})", "", {"0a0B"}},
      {R"({"hex": ["00", {"message": {"type": 100, "tag": 1, "body_raw": "ab"}}]})", "",
       {"00", "message[080000006401" "00ab]"}},
      {R"({})", R"(missing arg "hex")", {}},
      {R"({"hex": "zz"})", "hex: encoding/hex: invalid byte: U+007A 'z'", {}},
      {R"({"hex": []})", R"(arg "hex": empty frame array)", {}},
      {R"({"hex": ["0"]})", R"(arg "hex"[0]: hex: encoding/hex: odd length hex string)", {}},
      {R"({"hex": ["00", {"m": 1}]})", R"(arg "hex"[1]: object element must have a "message" key)", {}},
      {R"({"hex": [{"message": 3}]})", R"(arg "hex"[0].message: want object, got float64)", {}},
      {R"({"hex": [true]})", "arg \"hex\"[0]: want hex string or {message:{\u2026}}, got bool", {}},
      {R"({"hex": 5})", R"(arg "hex": want string or []string, got float64)", {}},
  };
  for (const auto& c : cases) {
    auto r = hexFramesArg(obj(c.args), "hex");
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.args;
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << c.args << ": " << r.error().message();
    std::vector<std::string> hex;
    for (const auto& f : *r) hex.push_back(f.hex);
    EXPECT_EQ(hex, c.hex);
  }
}

// Under "either" a refusal or a close passes and an accepted frame does not. Under "any" even
// "accept" and "corrupt" pass, but "hang" and "crash" still fail.
TEST(RawProbes, VerifyOutcome) {
  struct Case {
    std::string observed, expected;
    bool pass;
  } cases[] = {
      {"rlerror", "either", true}, {"close", "either", true},   {"accept", "either", false},
      {"rlerror", "rlerror", true}, {"close", "rlerror", false}, {"close", "close", true},
      {"corrupt", "any", true},    {"accept", "any", true},      {"hang", "any", false},
      {"crash", "any", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verifyOutcome(c.observed, c.expected, "00", {}).has_value(), c.pass)
        << c.observed << " under " << c.expected;
  }
  // "accept" is something a probe can observe, not something a fixture can expect.
  EXPECT_EQ(verifyOutcome("accept", "accept", "00", {}).error().message(),
            R"(unknown expected outcome "accept")");
  // Of the 70 bytes the report shows 64, which is 128 hex digits, and then gives the full count.
  Bytes reply(70, 0xab);
  EXPECT_EQ(verifyOutcome("accept", "either", "0102", reply).error().message(),
            "wire-robustness violation: observed=accept expected=either\n  request hex: 0102\n"
            "  reply hex: " + std::string(128, 'a').replace(0, 128, [] {
              std::string s;
              for (int i = 0; i < 64; ++i) s += "ab";
              return s;
            }()) + " (truncated; 70 total)");
}

// Both size cases end after the 4-byte header: 0x0fffffff is above 64 MiB and 6 is below 7, so
// each is "corrupt". The cut-off reply announces 20 bytes and sends 6, so the read fails part-way
// and the report holds only the header, 14000000. The silent case lasts the full kProbeReplyWait.
TEST(RawProbes, OutcomesAgainstScriptedServers) {
  struct Case {
    std::string what;
    Bytes reply;
    bool closeAfter;
    std::string outcome;
    std::string observed;  // empty: the step fails with `err`
    std::string err;
  } cases[] = {
      {"closes", {}, true, "close", "close", ""},
      {"refuses", {11, 0, 0, 0, 7, 1, 0, 9, 0, 0, 0}, false, "", "rlerror", ""},
      {"huge size", {0xff, 0xff, 0xff, 0x0f}, false, "any", "corrupt", ""},
      {"short size", {6, 0, 0, 0}, false, "any", "corrupt", ""},
      {"cut off", {20, 0, 0, 0, 101, 0}, true, "any", "",
       "wire-robustness violation: observed=crash expected=any\n  request hex: " + kTgetattrUnknown +
           "\n  reply hex: 14000000"},
      {"silent", {}, false, "any", "",
       "wire-robustness violation: observed=hang expected=any\n  request hex: " + kTgetattrUnknown +
           "\n  reply hex: "},
      {"unknown outcome", {11, 0, 0, 0, 7, 1, 0, 9, 0, 0, 0}, false, "accept", "",
       R"(unknown expected outcome "accept")"},
  };
  for (const auto& c : cases) {
    // Declared before the session because its dialer points here. Joining at the end of each round
    // relies on the operation having closed its connection, which releases the peers that wait for
    // that.
    std::vector<std::jthread> peers;
    Session s = probeSession(scripted(c.reply, c.closeAfter, &peers));
    auto r = Dispatch(s, "send_raw_frame",
                      obj(R"({"hex": ")" + kTgetattrUnknown + R"(", "outcome": ")" + c.outcome + R"("})"));
    if (c.observed.empty()) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message(), c.err) << c.what;
    } else {
      ASSERT_TRUE(r) << c.what << ": " << r.error().message();
      EXPECT_EQ(r->Result, Value(Object{{"observed", Value(c.observed)}})) << c.what;
    }
  }
}

TEST(RawProbes, AgainstDotld) {
  Session s = probeSession(dialerFor(testing::DotldTarget()));
  // With a list, the last frame is the probe and those before it are setup: the version exchange
  // must succeed, then the unknown fid is refused.
  auto r = Dispatch(s, "send_raw_frame",
                    obj(R"({"hex": [")" + kTversion + R"(", ")" + kTgetattrUnknown + R"("]})"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Result.Find("observed")->as_string(), "rlerror");

  // An accepted probe is a violation under the default expectation, with
  // the comment appended.
  r = Dispatch(s, "send_raw_frame", obj(R"({"hex": ")" + kTversion + R"(", "comment": "why"})"));
  ASSERT_FALSE(r);
  // The compared prefix is 58 characters long; the request and reply hex follow it.
  EXPECT_EQ(r.error().message().substr(0, 58),
            "wire-robustness violation: observed=accept expected=either");
  EXPECT_TRUE(r.error().message().ends_with(" (comment: why)")) << r.error().message();

  // A setup frame must be accepted.
  r = Dispatch(s, "send_raw_frame",
               obj(R"({"hex": [")" + kTgetattrUnknown + R"(", ")" + kTversion + R"("]})"));
  // Setup frames are counted from 1 in this text, unlike the [0] positions in argument errors. The
  // comparison stops at "observed=", so the test does not fix how dotld turns down a request sent
  // before the version exchange.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("setup frame 1 (" + kTgetattrUnknown +
                                              "): expected normal reply, observed="))
      << r.error().message();

  // Type 24 is 0x18, the type byte of kTgetattrUnknown, so this is the same kind of request given
  // as a message object. The expected outcome sits under "expect" here, not beside the frame.
  r = Dispatch(s, "send_message",
               obj(R"({"message": {"type": 24, "tag": 1, "body_raw": "63000000ff3f000000000000"},
                      "expect": {"outcome": "rlerror"}})"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Result.Find("observed")->as_string(), "rlerror");
  EXPECT_EQ(Dispatch(s, "send_message", obj("{}")).error().message(), "send_message: missing args.message");

  r = Dispatch(s, "version", obj(R"({"msize": 4096, "version": "9P2000.L"})"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Result, Value(Object{{"msize", Value(Int64{4096})}, {"version", Value("9P2000.L")}}));
}

// The arguments are valid in both calls, so the missing Dialer is what gets reported, each
// operation in its own words.
TEST(RawProbes, NeedADialer) {
  Session s(nullptr, nullptr, &ops());
  EXPECT_EQ(Dispatch(s, "send_raw_frame", obj(R"({"hex": "00"})")).error().message(),
            "send_raw_frame requires Session.Dialer to be set");
  EXPECT_EQ(Dispatch(s, "version", obj(R"({"msize": 1, "version": "x"})")).error().message(),
            "version op requires a session Dialer (none configured)");
}

}  // namespace
}  // namespace corvin::dotl
