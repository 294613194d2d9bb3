/*
 * Runs the client against a scripted peer that reads requests from the other end of a connection
 * pair and answers with frames chosen by the test. Connect settles the version first, so the tests
 * that use it start with an idle client. SendRecv and Client::New block until an answer or an
 * error arrives, so the peer or the caller runs on a jthread of its own. Strings, tags and offers
 * are shared between threads without a lock, and joining the writing thread before reading them is
 * what keeps that free of races. Error texts are compared with their "send:" or "wait:" prefix,
 * which shows the stage that failed.
 */
#include "p9/client.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/linux_errno.h"
#include "p9/errors.h"
#include "p9/file.h"
#include "p9/registry.h"
#include "p9/test_util.h"
#include "p9/testing/scripted_peer.h"

namespace corvin::p9 {
namespace {

using testing::Frame;
using testing::MakePair;
using testing::Pair;

// A client negotiated over the pair: the peer answers one Tversion.
std::shared_ptr<Client> Connect(Pair& pr, std::vector<ClientOption> opts = {WithMessageSize(8192), WithLegacyVersion()},
                                std::string answer = "9P2000.L") {
  // The peer must be reading before Client::New is called, because New returns only after the
  // version exchange. The thread takes one frame and ends, and its jthread joins when Connect
  // returns, so capturing pr and answer by reference is fine. Echoing the request's tag is what
  // lets the client match the reply.
  std::jthread srv([&] {
    auto f = pr.peer->Read();
    if (!f) return;
    Rversion r;
    r.MSize = 8192;
    r.Version = answer;
    pr.peer->Reply(f->tag, r);
  });
  auto c = Client::New(pr.conn, std::move(opts));
  if (!c) ADD_FAILURE() << c.error().message();
  return c ? *c : nullptr;
}

// Success becomes the empty string, so one EXPECT_EQ covers both outcomes and prints the error
// text when they differ.
std::string Msg(const Status& s) { return s ? "" : s.error().message(); }

TEST(ClientTest, PayloadSizes) {
  // 8192 - 153 = 8039, which rounds down to 15 * 512 = 7680; 65536 - 153 = 65383 gives 127 * 512 =
  // 65024. For 600 the remainder 447 is below 512 and is kept as it is, since rounding down would
  // leave 0.
  EXPECT_EQ(PayloadSizeFor(8192), 7680u);
  EXPECT_EQ(PayloadSizeFor(65536), 65024u);
  EXPECT_EQ(PayloadSizeFor(600), 447u);
  EXPECT_EQ(PayloadSizeFor(154), 1u);
  auto pr = MakePair();
  // 153 is the first size refused, as it leaves no byte for data; 154 above still yields a chunk
  // of 1. No peer thread is needed because the option fails before the version exchange.
  auto c = Client::New(pr.conn, {WithMessageSize(153)});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "message too large for fixed buffer: size is 153, limit is 153");
  EXPECT_TRUE(pr.peer->Silent());  // refused before anything was offered
}

TEST(ClientTest, ParseVersion) {
  // A refused text must also leave base empty and number 0, so no half-parsed value leaks out.
  // 4294967295 is the largest 32-bit number and one more is refused instead of wrapping to 0.
  // Signs are refused too, so only bare digits count.
  struct Case { const char* text; const char* base; uint32_t n; bool ok; };
  const Case cases[] = {
      {"9P2000", "9P2000", 0, true},
      {"9P2000.L", "9P2000.L", 0, true},
      {"9P2000.u", "9P2000.u", 0, true},
      {"9P2000.L.Google.5", "9P2000.L", 5, true},
      {"9P2000.L.Google.4294967295", "9P2000.L", 4294967295u, true},
      {"9P2000.L.Google.4294967296", "", 0, false},
      {"9P2000.L.Google.", "", 0, false},
      {"9P2000.L.Google.-1", "", 0, false},
      {"9P2000.L.Google.+1", "", 0, false},
      {"9P2000.L.Google.1.2", "", 0, false},
      {"9P2000.L.Other.1", "", 0, false},
      {"9P2000.U", "", 0, false},
      {"", "", 0, false},
  };
  for (const auto& c : cases) {
    ParsedVersion v = ParseVersion(c.text);
    EXPECT_EQ(v.ok, c.ok) << c.text;
    EXPECT_EQ(v.base, c.base) << c.text;
    EXPECT_EQ(v.number, c.n) << c.text;
  }
  EXPECT_EQ(VersionString(0), "9P2000.L");
  EXPECT_EQ(VersionString(7), "9P2000.L.Google.7");
}

// Offers counted down under Rlerror 11, and what each answer leads to.
TEST(ClientTest, Negotiation) {
  // offers lists what the client must send, in order. With refusals = 3 the offers 7, 6 and 5 get
  // Rlerror 11 and the fourth, 4, gets the answer, so four offers are expected. An empty err means
  // that negotiation must succeed with the given version.
  struct Case {
    const char* name;
    bool legacy;
    int refusals;        // Rlerror 11 before the answer
    const char* answer;  // nullptr: refuse every offer
    std::vector<std::string> offers;
    const char* err;
    uint32_t version;
  };
  const std::vector<std::string> all = {
      "9P2000.L.Google.7", "9P2000.L.Google.6", "9P2000.L.Google.5", "9P2000.L.Google.4",
      "9P2000.L.Google.3", "9P2000.L.Google.2", "9P2000.L.Google.1", "9P2000.L"};
  const Case cases[] = {
      {"legacy accepted", true, 0, "9P2000.L", {"9P2000.L"}, "", 0},
      {"legacy upgraded by the server", true, 0, "9P2000.L.Google.5", {"9P2000.L"}, "", 5},
      {"google accepted", false, 0, "9P2000.L.Google.7", {all[0]}, "", 7},
      {"counted down to 4", false, 3, "9P2000.L.Google.4", {all[0], all[1], all[2], all[3]}, "", 4},
      {"legacy exhausted", true, 1, nullptr, {"9P2000.L"}, "exhausted all versions to negotiate", 0},
      {"google exhausted", false, 8, nullptr, all, "exhausted all versions to negotiate", 0},
      {"plain 9P2000", true, 0, "9P2000", {"9P2000.L"}, "bad version string", 0},
      {"9P2000.u", true, 0, "9P2000.u", {"9P2000.L"}, "bad version string", 0},
      {"garbage", true, 0, "9P2000.L.Google.x", {"9P2000.L"}, "bad version string", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pr = MakePair();
    std::vector<std::string> offers;
    // Plays the server until it has answered or the connection closes. Each offer must carry tag
    // 0xFFFF, which lies outside the tag pool's range, and must repeat the full message size of
    // 8192.
    std::jthread srv([&] {
      for (int i = 0;; i++) {
        auto f = pr.peer->Read();
        if (!f) return;
        EXPECT_EQ(f->type, 100);
        EXPECT_EQ(f->tag, 0xFFFF);
        Tversion t;
        Buffer b(f->body);
        EXPECT_TRUE(DecodeExact(t, b));
        EXPECT_EQ(t.MSize, 8192u);
        offers.push_back(t.Version);
        // i counts the offers already refused, so the answer goes out at i == refusals. A null
        // answer refuses without end, which leaves the client to run out of versions.
        if (i < c.refusals || c.answer == nullptr) {
          Rlerror e;
          e.Error = 11;
          pr.peer->Reply(f->tag, e);
          continue;
        }
        Rversion r;
        r.MSize = 4096;
        r.Version = c.answer;
        pr.peer->Reply(f->tag, r);
        return;
      }
    });
    std::vector<ClientOption> opts = {WithMessageSize(8192)};
    if (c.legacy) opts.push_back(WithLegacyVersion());
    auto cl = Client::New(pr.conn, opts);
    // When every offer was refused, the peer is back in Read waiting for one more frame. Closing
    // the connection ends that Read and lets join return; with the two steps swapped the exhausted
    // cases would hang. offers is read only after the join.
    pr.conn->Close();
    srv.join();
    EXPECT_EQ(offers, c.offers);
    if (*c.err) {
      ASSERT_FALSE(cl);
      EXPECT_EQ(cl.error().message(), c.err);
    } else {
      ASSERT_TRUE(cl) << cl.error().message();
      EXPECT_EQ((*cl)->version(), c.version);
      EXPECT_EQ((*cl)->messageSize(), 8192u);  // the server's 4096 is not taken
    }
  }
}

// A Tclunk answered by a scripted reply; the texts of the client's error
// table, each under its wrapper.
TEST(ClientTest, ReplyFailures) {
  // Builds the 7-byte frame header: size in 4 bytes, type in 1, tag in 2. The size counts the
  // header itself, so 7 is the smallest possible value and 9 promises two body bytes. Raw sends it
  // as it is, which allows sizes that don't match what follows.
  auto hdr = [](uint32_t size, uint8_t type, uint16_t tag) {
    Bytes f;
    AppendU32(&f, size);
    AppendU8(&f, type);
    AppendU16(&f, tag);
    return f;
  };
  // eof is set only for a connection closed between frames; closing after 2 of the 4 size bytes
  // reads as "unexpected EOF" and must not count as a plain end. linux_errno stays empty for
  // everything but an Rlerror, so a protocol failure can't be mistaken for a file error sent by
  // the server.
  struct Case {
    const char* name;
    std::function<void(testing::Peer&, const Frame&)> answer;
    const char* err;
    bool eof = false;
    std::optional<uint32_t> linux_errno;
  };
  const Case cases[] = {
      {"frame size 6", [&](auto& p, auto& f) { p.Raw(hdr(6, 121, f.tag)); },
       "wait: socket error: buffer contained no valid message"},
      {"frame over the message size", [&](auto& p, auto& f) { p.Raw(hdr(8193, 121, f.tag)); },
       "wait: socket error: message too large for fixed buffer: size is 8193, limit is 8192"},
      {"frame over 4 MiB", [&](auto& p, auto& f) { p.Raw(hdr(0xFFFFFFFF, 121, f.tag)); },
       "wait: socket error: message too large for fixed buffer: size is 4294967295, limit is 8192"},
      {"rclunk with a byte too many", [&](auto& p, auto& f) { p.Send(121, f.tag, {0}); },
       "wait: buffer contained no valid message"},
      {"tag nobody waits for", [&](auto& p, auto& f) { p.Send(121, f.tag + 1, {}); },
       "wait: unexpected tag in response"},
      {"plain Rerror", [&](auto& p, auto& f) { p.Send(107, f.tag, Hx("0300 626164")); },
       "wait: unexpected message type: got 107, want 121"},
      {"another reply type", [&](auto& p, auto& f) { p.Send(123, f.tag, {}); },
       "wait: unexpected message type: got 123, want 121"},
      {"rlerror", [&](auto& p, auto& f) { p.Send(7, f.tag, Hx("02000000")); },
       "no such file or directory", false, 2},
      {"rlerror short", [&](auto& p, auto& f) { p.Send(7, f.tag, Hx("020000")); },
       "wait: buffer contained no valid message"},
      {"header and then nothing", [&](auto& p, auto& f) { p.Raw(hdr(9, 121, f.tag)); },
       "wait: socket error: buffer contained no valid message"},
      {"closed after half a header", [&](auto& p, auto& /*f*/) { p.Raw(Bytes{7, 0}); p.Shutdown(); },
       "wait: socket error: unexpected EOF"},
      {"closed", [&](auto& p, auto&) { p.Shutdown(); }, "wait: socket error: EOF", true},
  };
  // Both kinds of connection must give the same texts, although a read without deadlines has to be
  // abandoned in another way. Each case gets a fresh pair, since several of them leave the stream
  // closed or out of step. The header without a body takes about a second in each round, the time
  // a body is given to arrive.
  for (bool deadlines : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (deadlines ? " (read deadlines)" : " (no read deadlines)"));
      auto pr = MakePair(deadlines);
      auto cl = Connect(pr);
      ASSERT_TRUE(cl);
      std::jthread srv([&] {
        auto f = pr.peer->Read();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->type, 120);
        c.answer(*pr.peer, *f);
      });
      Tclunk t;
      t.FID = 1;
      Rclunk r;
      Status s = cl->SendRecv(t, r);
      srv.join();
      EXPECT_EQ(Msg(s), c.err);
      if (!s) {
        EXPECT_EQ(s.error().IsEof(), c.eof);
        EXPECT_EQ(s.error().LinuxErrno(), c.linux_errno);
        if (c.linux_errno) {
          EXPECT_EQ(s.error().kind(), Error::Kind::kLinuxErrno);  // not wrapped
        }
      }
      cl->Close();
    }
  }
}

// Payload-carrying replies: a read with invalid data length, a readlink
// with a name that is not UTF-8, an Rread shorter than its fixed part.
TEST(ClientTest, BodyFailures) {
  auto pr = MakePair();
  auto cl = Connect(pr);
  ASSERT_TRUE(cl);
  // The three bodies fail in different places: c3 28 is a lead byte without its continuation byte,
  // the second promises 10 data bytes and brings 4, and the third has only 2 of the 4 count bytes.
  // Each frame's size is correct, so the whole frame is consumed and one client can serve every
  // case.
  struct Case { Message* req; Message* reply; Bytes body; uint8_t type; const char* err; };
  Treadlink trl;
  Rreadlink rrl;
  Tread tr;
  tr.Count = 10;
  Rread rr1, rr2;
  const Case cases[] = {
      {&trl, &rrl, Hx("0200 c328"), 23, "wait: buffer contained no valid message"},
      {&tr, &rr1, Hx("0a000000 01020304"), 117, "wait: buffer contained no valid message"},
      {&tr, &rr2, Hx("0a00"), 117, "wait: buffer contained no valid message"},
  };
  for (const auto& c : cases) {
    std::jthread srv([&] {
      auto f = pr.peer->Read();
      ASSERT_TRUE(f);
      pr.peer->Send(c.type, f->tag, c.body);
    });
    EXPECT_EQ(Msg(cl->SendRecv(*c.req, *c.reply)), c.err);
  }
  // The stream is still in step: the next request works.
  std::jthread srv([&] {
    auto f = pr.peer->Read();
    ASSERT_TRUE(f);
    pr.peer->Send(121, f->tag, {});
  });
  Tclunk t;
  Rclunk r;
  EXPECT_TRUE(cl->SendRecv(t, r));
}

TEST(ClientTest, ServerMessageSizeIsNotTaken) {
  auto pr = MakePair();
  auto cl = Connect(pr);  // the peer answers with msize 8192 too; check a full frame
  ASSERT_TRUE(cl);
  // 11 is the 7-byte header plus the 4-byte count, so 8181 data bytes make a frame of exactly
  // 8192, the largest the client accepts. That is more than payloadSize, which is 7680 here:
  // SendRecv passes the count on unclipped.
  Bytes buf(8192 - 11);
  std::jthread srv([&] {
    auto f = pr.peer->Read();
    ASSERT_TRUE(f);
    Rread r;
    r.SetPayload(Bytes(8192 - 11, 0xAB));
    pr.peer->Reply(f->tag, r);
  });
  Tread t;
  t.Count = static_cast<uint32_t>(buf.size());
  Rread r;
  r.LendPayload(buf);
  ASSERT_TRUE(cl->SendRecv(t, r));
  EXPECT_TRUE(r.InLentBuffer());  // landed in place
  EXPECT_EQ(buf.back(), 0xAB);
}

TEST(ClientTest, SendFailure) {
  auto pr = MakePair();
  auto cl = Connect(pr);
  ASSERT_TRUE(cl);
  // Closing the local end makes the write itself fail, so the error carries "send:" and no reply
  // is waited for. No peer thread is needed.
  pr.conn->Close();
  Tclunk t;
  Rclunk r;
  EXPECT_EQ(Msg(cl->SendRecv(t, r)), "send: socket error: write: broken pipe");
}

TEST(ClientTest, OutOfNumbers) {
  auto pr = MakePair();
  // A limit of 1 makes both ranges [1, 1), which is empty. Negotiation still succeeds because
  // Tversion uses the fixed tag 0xFFFF and takes nothing from the pool.
  auto cl = Connect(pr, {WithMessageSize(8192), WithLegacyVersion(), WithNumberLimits(1, 1)});
  ASSERT_TRUE(cl);
  Tclunk t;
  Rclunk r;
  EXPECT_EQ(Msg(cl->SendRecv(t, r)), "out of tags -- messages lost?");
  // Both pools are empty, so the FID text shows that AttachAs takes its fid before it asks for a
  // tag.
  auto f = cl->AttachAs("/", kNoUID);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "out of FIDs -- messages lost?");
  EXPECT_TRUE(pr.peer->Silent());
}

// Several callers at once; the peer answers in reverse order, and each
// caller gets its own reply.
TEST(ClientTest, RepliesOutOfOrder) {
  auto pr = MakePair();
  auto cl = Connect(pr);
  ASSERT_TRUE(cl);
  constexpr int kN = 4;
  // All four requests are collected before the first answer, so every caller is in flight at once
  // and whoever holds the reader token also reads replies meant for others. The order of arrival
  // is up to the scheduler, so the target is built from the FID in each request and not from its
  // position.
  std::jthread srv([&] {
    std::vector<Frame> got;
    for (int i = 0; i < kN; i++) {
      auto f = pr.peer->Read();
      ASSERT_TRUE(f);
      got.push_back(*f);
    }
    for (int i = kN - 1; i >= 0; i--) {
      Treadlink t;
      Buffer b(got[i].body);
      ASSERT_TRUE(DecodeExact(t, b));
      Rreadlink r;
      r.Target = "target-" + std::to_string(t.FID);
      pr.peer->Reply(got[i].tag, r);
    }
  });
  std::vector<std::string> out(kN);
  std::vector<std::jthread> callers;
  for (int i = 0; i < kN; i++) {
    callers.emplace_back([&, i] {
      Treadlink t;
      t.FID = 100 + i;
      Rreadlink r;
      Status s = cl->SendRecv(t, r);
      out[i] = s ? r.Target : s.error().message();
    });
  }
  // Destroying the jthreads joins them, so every element of out is written before the loop below
  // reads it.
  callers.clear();
  for (int i = 0; i < kN; i++) EXPECT_EQ(out[i], "target-" + std::to_string(100 + i));
}

// The connection ends while several callers wait: every one of them wakes
// with the connection error, whoever happened to be reading.
TEST(ClientTest, ReaderDeathWakesEveryWaiter) {
  for (bool deadlines : {true, false}) {
    auto pr = MakePair(deadlines);
    auto cl = Connect(pr);
    ASSERT_TRUE(cl);
    constexpr int kN = 5;
    std::vector<std::string> out(kN);
    {
      // The inner block joins the callers first and the peer second, as locals are destroyed in
      // reverse order; only then is out read.
      std::jthread srv([&] {
        // The peer shuts down only after all five requests have arrived. A request still unsent at
        // that point could fail in its write and report "send:" instead.
        for (int i = 0; i < kN; i++) ASSERT_TRUE(pr.peer->Read());
        pr.peer->Shutdown();
      });
      std::vector<std::jthread> callers;
      for (int i = 0; i < kN; i++) {
        callers.emplace_back([&, i] {
          Tclunk t;
          Rclunk r;
          out[i] = Msg(cl->SendRecv(t, r));
        });
      }
    }
    for (const auto& m : out) EXPECT_EQ(m, "wait: socket error: EOF");
  }
}

TEST(ClientTest, CloseWakesTheWaiter) {
  for (bool deadlines : {true, false}) {
    auto pr = MakePair(deadlines);
    auto cl = Connect(pr);
    ASSERT_TRUE(cl);
    std::string out;
    std::jthread caller([&] {
      Tclunk t;
      Rclunk r;
      out = Msg(cl->SendRecv(t, r));
    });
    // Reading the request first makes sure it was sent before Close, so the failure falls in the
    // waiting stage. Only the prefix is compared below, as the rest depends on how the connection
    // reports a close.
    ASSERT_TRUE(pr.peer->Read());
    cl->Close();
    caller.join();
    EXPECT_TRUE(out.starts_with("wait: socket error: ")) << out;
  }
}

// A caller that gives up at its deadline keeps its tag reserved: the late
// reply is dropped quietly and the next request is served.
TEST(ClientTest, LateReplyAfterTimeout) {
  auto pr = MakePair();
  auto cl = Connect(pr, {WithMessageSize(8192), WithLegacyVersion(), WithRequestTimeout(std::chrono::milliseconds(200))});
  ASSERT_TRUE(cl);
  uint16_t first_tag = 0;
  // Takes the request without answering and notes its tag. The join after SendRecv makes first_tag
  // visible to this thread and to srv2.
  std::jthread srv([&] {
    auto f = pr.peer->Read();
    ASSERT_TRUE(f);
    first_tag = f->tag;
  });
  Tclunk t;
  Rclunk r;
  Status s = cl->SendRecv(t, r);
  srv.join();
  EXPECT_EQ(Msg(s), "wait: i/o timeout");
  EXPECT_TRUE(s.error().IsTimeout());
  // No thread reads while no caller waits, so the late reply stays in the connection until the
  // next SendRecv. That call takes its tag before it reads, while the old one is still reserved,
  // and so gets a different number. Its reader then drops the late frame and goes on to its own
  // reply.
  std::jthread srv2([&] {
    pr.peer->Send(121, first_tag, {});  // late
    auto f = pr.peer->Read();
    ASSERT_TRUE(f);
    EXPECT_NE(f->tag, first_tag);  // still reserved when this was sent
    pr.peer->Send(121, f->tag, {});
  });
  Rclunk r2;
  EXPECT_EQ(Msg(cl->SendRecv(t, r2)), "");
}

}  // namespace
}  // namespace corvin::p9
