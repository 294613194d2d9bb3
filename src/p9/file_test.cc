/*
 * Checks the exact requests a ClientFile sends, and how it takes odd answers, against a peer
 * scripted by the test. Fixture performs the version and attach exchange, then each test runs a
 * server thread that reads frames and replies while the main thread calls the file. Calls block
 * until they are answered, so the script has to supply as many replies as the calls make requests.
 * Joining the server thread comes before reading what it recorded.
 */
#include "p9/file.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/byte_order.h"
#include "base/linux_errno.h"
#include "p9/client.h"
#include "p9/test_util.h"
#include "p9/testing/scripted_peer.h"

namespace corvin::p9 {
namespace {

using testing::Frame;
using testing::MakePair;
using testing::Pair;

// A legacy client at message size 8192 (payload 7680) with an attached root
// on fid 1.
struct Fixture {
  Pair pr = MakePair();
  std::shared_ptr<Client> client;
  std::unique_ptr<File> root;

  explicit Fixture(const char* version = "9P2000.L") {
    // New and AttachAs block for their replies, so these have to come from a second thread. It is
    // joined when the constructor returns.
    std::jthread srv([&] {
      auto v = pr.peer->Read();
      Rversion r;
      r.MSize = 8192;
      r.Version = version;
      pr.peer->Reply(v->tag, r);
      auto a = pr.peer->Read();
      pr.peer->Reply(a->tag, Rattach());
    });
    client = *Client::New(pr.conn, {WithMessageSize(8192), WithLegacyVersion()});
    root = *client->AttachAs("/", kNoUID);
  }
  ~Fixture() {
    // Nobody answers from here on: the drop's clunk fails at once.
    client->Close();
    root.reset();
  }
};

// Serves requests with answer until the test is done with it.
template <class F>
std::jthread Serve(testing::Peer& p, int n, F answer) {
  // The thread refers to the peer but holds its own copy of answer. It ends after n frames, or
  // earlier when Read yields none.
  return std::jthread([&p, n, answer] {
    for (int i = 0; i < n; i++) {
      auto f = p.Read();
      if (!f) return;
      answer(*f);
    }
  });
}

// An empty string stands for success.
std::string Msg(const Status& s) { return s ? "" : s.error().message(); }

TEST(FileTest, ClosedFileSendsNothing) {
  Fixture fx;
  auto srv = Serve(*fx.pr.peer, 1, [&](const Frame& f) {
    EXPECT_EQ(f.type, 120);
    fx.pr.peer->Send(121, f.tag, {});
  });
  EXPECT_TRUE(fx.root->Close());
  // With the server thread gone, a frame sent by the calls below would stay unread for Silent to
  // notice.
  srv.join();
  EXPECT_EQ(Msg(fx.root->Close()), "bad file descriptor");
  auto a = fx.root->GetAttr(AttrMask::All());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().LinuxErrno(), 9);
  auto l = fx.root->Lock(1, LockType::kRead, 0, 0, 0, "c");
  EXPECT_EQ(l.status, LockStatus::kError);
  EXPECT_EQ(l.err->LinuxErrno(), 9);
  // RemoveXattr does not look at the closed flag, so its error is the same on a closed file.
  EXPECT_EQ(Msg(fx.root->RemoveXattr("user.x")), "function not implemented");
  EXPECT_TRUE(fx.pr.peer->Silent());
}

// Chunking by the payload size, and short answers ending a transfer.
TEST(FileTest, ReadAndWriteChunks) {
  Fixture fx;
  struct Seen { uint64_t offset; uint32_t count; };
  std::vector<Seen> seen;
  {
    auto srv = Serve(*fx.pr.peer, 3, [&](const Frame& f) {
      Twrite w;
      // The fixed part of a Twrite is fid, offset and count, 4 + 8 + 4 = 16 bytes. The rest of the
      // body is the data, checked by its length below.
      Buffer b(std::span<const uint8_t>(f.body).first(16));
      w.Decode(b);
      seen.push_back({w.Offset, w.Count});
      EXPECT_EQ(f.body.size(), 16 + w.Count);
      Rwrite r;
      r.Count = w.Count;
      fx.pr.peer->Reply(f.tag, r);
    });
    Bytes data(20000, 1);
    IoResult r = fx.root->WriteAt(data, 0);
    EXPECT_EQ(r.n, 20000u);
    EXPECT_FALSE(r.err);
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].count, 7680u);
  EXPECT_EQ(seen[1].offset, 7680u);
  EXPECT_EQ(seen[1].count, 7680u);
  // Two full payloads, 2 * 7680, come before the last piece, which carries 20000 - 15360 = 4640
  // bytes.
  EXPECT_EQ(seen[2].offset, 15360u);
  EXPECT_EQ(seen[2].count, 4640u);

  // want is the buffer size and answers the payload lengths the server returns in turn; n, eof and
  // requests are what should come out. A 5000-byte answer is below 7680 and so ends the transfer
  // after one request.
  struct Case { const char* name; size_t want; std::vector<size_t> answers; size_t n; bool eof; size_t requests; };
  const Case cases[] = {
      {"empty buffer", 0, {0}, 0, false, 1},
      {"at the end", 100, {0}, 0, true, 1},
      {"short first chunk", 20000, {5000}, 5000, false, 1},
      {"whole", 20000, {7680, 7680, 4640}, 20000, false, 3},
      {"more than asked", 100, {200}, 100, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t requests = 0;
    std::vector<uint32_t> counts;
    Bytes buf(c.want);
    {
      auto srv = Serve(*fx.pr.peer, static_cast<int>(c.answers.size()), [&](const Frame& f) {
        Tread t;
        Buffer b(f.body);
        EXPECT_TRUE(DecodeExact(t, b));
        counts.push_back(t.Count);
        Rread r;
        // The counter picks the answer and counts the requests at once. The main thread reads it
        // after the block has joined the server.
        r.SetPayload(Bytes(c.answers[requests++], 7));
        fx.pr.peer->Reply(f.tag, r);
      });
      IoResult r = fx.root->ReadAt(buf, 0);
      EXPECT_EQ(r.n, c.n);
      EXPECT_EQ(r.err.has_value() && r.err->IsEof(), c.eof);
    }
    EXPECT_EQ(requests, c.requests);
    if (c.want == 0) EXPECT_EQ(counts, std::vector<uint32_t>{0});
    // The payload is filled with 7 and the buffer starts as zeros, so the last counted byte shows
    // that the data arrived.
    if (c.n > 0) EXPECT_EQ(buf[c.n - 1], 7);
    EXPECT_TRUE(fx.pr.peer->Silent(0));
  }
}

TEST(FileTest, RequestsCarryTheRightFields) {
  Fixture fx;
  std::vector<Frame> got;
  // Replies with the given type whatever was asked, and keeps the frame so that the request can be
  // compared later.
  auto answer = [&](uint8_t type, Bytes body = {}) {
    auto f = fx.pr.peer->Read();
    ASSERT_TRUE(f);
    got.push_back(*f);
    fx.pr.peer->Send(type, f->tag, body);
  };
  // A QID is 13 bytes: type, version and path, of 1, 4 and 8 bytes.
  const Bytes qid = Hx("00 00000000 0000000000000000");
  Bytes rlcreate = qid;
  // Rlcreate is a QID followed by a 4-byte IoUnit.
  AppendU32(&rlcreate, 0);
  {
    std::jthread srv([&] {
      answer(15, rlcreate);                  // lcreate
      answer(73, qid);                       // mkdir
      answer(53, Hx("01"));                  // lock
      answer(111, Hx("0000"));               // walk (clone)
      answer(7, Hx("3d000000"));             // xattrwalk: ENODATA
    });
    auto c = fx.root->Create("f", 2, 0644, 0, 0);
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE(fx.root->Mkdir("d", 0755, 0, 0));
    auto l = fx.root->Lock(42, LockType::kWrite, 0, 0, 0, "me");
    EXPECT_EQ(l.status, LockStatus::kBlocked);
    auto w = fx.root->Walk({});
    ASSERT_TRUE(w);
    auto x = w->File->GetXattr("user.none");
    ASSERT_FALSE(x);
    EXPECT_EQ(x.error().message(), "no data available");
    // Both scripts read from the same peer and append to got, so the first has to finish before
    // the second starts.
    srv.join();
    // The clone is clunked when dropped.
    std::jthread srv2([&] { answer(121); });
    w->File.reset();
  }
  ASSERT_EQ(got.size(), 6u);
  // Fid 1, a name of length 1, "f", flags 2, mode 0644 = 0x1a4 in little-endian order, and kNoGID
  // in place of the gid 0 passed in.
  EXPECT_EQ(HexEncode(got[0].body), HexEncode(Hx("01000000 0100 66 02000000 a4010000 ffffffff")));
  EXPECT_EQ(HexEncode(got[1].body), HexEncode(Hx("01000000 0100 64 ed010000 ffffffff")));
  EXPECT_EQ(GetU32(got[2].body, 0), 1u);  // the file's own fid
  // From fid 1 to new fid 2 with zero names, which is a clone.
  EXPECT_EQ(HexEncode(got[3].body), HexEncode(Hx("01000000 02000000 0000")));
  EXPECT_EQ(got[4].type, 30);
  EXPECT_EQ(GetU32(got[4].body, 0), 2u);  // the clone
  EXPECT_EQ(got[5].type, 120);
  EXPECT_EQ(GetU32(got[5].body, 0), 2u);
  // The root's drop clunks fid 1.
  std::jthread srv3([&] { answer(121); });
  fx.root.reset();
}

TEST(FileTest, ListXattrsSplitsAtZeros) {
  Fixture fx;
  // Two zeros in a row test that no empty name is reported between "ab" and "c".
  const Bytes value = {'a', 'b', 0, 0, 'c', 0};
  std::jthread srv([&] {
    auto f = fx.pr.peer->Read();  // xattrwalk
    Rxattrwalk w;
    w.Size = value.size();
    fx.pr.peer->Reply(f->tag, w);
    f = fx.pr.peer->Read();  // read
    Rread r;
    r.SetPayload(value);
    fx.pr.peer->Reply(f->tag, r);
    f = fx.pr.peer->Read();  // clunk of the attribute fid
    EXPECT_EQ(f->type, 120);
    fx.pr.peer->Send(121, f->tag, {});
  });
  auto names = fx.root->ListXattrs();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"ab", "c"}));
  srv.join();
  std::jthread srv2([&] { fx.pr.peer->Send(121, fx.pr.peer->Read()->tag, {}); });
  fx.root.reset();
}

TEST(FileTest, ConcurrentClosesSendOneClunk) {
  Fixture fx;
  // Answers a single clunk; a second one would be left for Silent to find.
  std::jthread srv([&] { fx.pr.peer->Send(121, fx.pr.peer->Read()->tag, {}); });
  std::string a, b;
  {
    std::jthread t1([&] { a = Msg(fx.root->Close()); });
    std::jthread t2([&] { b = Msg(fx.root->Close()); });
  }
  srv.join();
  // Either thread may win the race, so both orders pass: one success, shown as an empty string,
  // and one bad descriptor.
  EXPECT_EQ(a + "|" + b == "|bad file descriptor" || a + "|" + b == "bad file descriptor|", true) << a << "|" << b;
  EXPECT_TRUE(fx.pr.peer->Silent());
}

}  // namespace
}  // namespace corvin::p9
