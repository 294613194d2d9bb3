/*
 * Runs preflightCheck against a fake 9P server and compares the text it writes for a failed or
 * completed handshake. The server is a thread on one end of a socketpair: check() passes the
 * peer's dialer to preflightCheck, and calling that dialer makes the pair, starts the thread and
 * hands back the near end. Expected text is compared whole, except in the table of diagnoses,
 * which looks for pieces in order. The last test calls the formatting functions directly.
 */
#include "diag/preflight.h"

#include <sys/socket.h>

#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "p9/testing/socket_conn.h"

namespace corvin {
namespace {

// One turn of a scripted server: read `want` bytes, then send `reply`.
struct turn {
  // Must match the length of the message expected: Tversion with "9P2000.L" is 4+1+2+4+2+8 = 21
  // bytes. Too large a number keeps the turn waiting and its reply unsent until the near end
  // closes.
  size_t want;
  std::string reply;
};

// The far end of a socketpair played by a thread: it runs the turns, then
// closes (or, with holdOpen, waits until the near end closes).
class scriptedPeer {
 public:
  scriptedPeer(std::vector<turn> turns, bool holdOpen) : turns_(std::move(turns)), hold_(holdOpen) {}

  // The returned function captures this, so the peer must outlive it. The timeout and address it
  // is called with are ignored.
  PreflightDialer dialer() {
    return [this](Duration, std::string_view) -> Result<DialResult> {
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return Fail("socketpair");
      // Copied to a local and captured by value, because fds is gone once the dialer returns while
      // the thread still runs.
      int far = fds[1];
      thread_ = std::jthread([this, far] {
        char b[512];
        for (const turn& t : turns_) {
          size_t got = 0;
          // A stream socket may deliver a message in pieces, so reading goes on until the turn has
          // its bytes. The min() leaves bytes beyond them for the next turn.
          while (got < t.want) {
            ssize_t n = ::recv(far, b, std::min(sizeof b, t.want - got), 0);
            // End of stream or an error ends the reading but not the turn: the reply is still
            // sent, and MSG_NOSIGNAL keeps a closed near end from killing the test process with
            // SIGPIPE.
            if (n <= 0) break;
            got += static_cast<size_t>(n);
          }
          (void)::send(far, t.reply.data(), t.reply.size(), MSG_NOSIGNAL);
        }
        // Keeps the connection open but silent, so the near end sees no end of file after the last
        // reply.
        if (hold_) {
          while (::recv(far, b, sizeof b, 0) > 0) {
          }
        }
        ::close(far);
      });
      return DialResult{std::make_unique<p9::testing::SocketConn>(fds[0], true), nullptr};
    };
  }

 private:
  std::vector<turn> turns_;
  bool hold_;
  // Declared last so that it is destroyed first: its destructor joins the thread, which still
  // reads turns_ and hold_. With hold_ set, that join waits for the near end to be closed.
  std::jthread thread_;
};

// Builds the string byte by byte so that zeros are kept; a plain literal converted to std::string
// would stop at the first one.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Size 21, type 101, tag 0xffff, msize 0x2000 = 8192, then length 8 and the version text.
const std::string kRversionL = bytes({21, 0, 0, 0, 101, 0xff, 0xff, 0, 0x20, 0, 0, 8, 0}) + "9P2000.L";
const std::string kTversionDump =
    "    15 00 00 00 64 ff ff 00 20 00 00 08 00 39 50 32 30 30 30 2e 4c\n"
    "    \u2514\u2500size=21   \u2514type=Tversion  \u2514tag=65535  \u2514msize=8192 \u2514vlen=8  "
    "\u2514\"9P2000.L\"\n";

struct checkResult {
  bool ok;
  std::string out;
};

checkResult check(scriptedPeer& peer, Duration timeout = std::chrono::seconds(5)) {
  std::ostringstream out;
  Status st = preflightCheck("127.0.0.1:5641", 8192, "", timeout, out, peer.dialer());
  return {st.has_value(), out.str()};
}

TEST(Preflight, NotListening) {
  std::ostringstream out;
  Status st = preflightCheck(
      "127.0.0.1:1", 8192, "", std::chrono::seconds(1), out, [](Duration, std::string_view) -> Result<DialResult> {
        return Fail("dial tcp 127.0.0.1:1: connect: connection refused");
      });
  EXPECT_FALSE(st);
  EXPECT_EQ(out.str(),
            "\n  Error: Cannot connect to 127.0.0.1:1: dial tcp 127.0.0.1:1: connect: connection refused\n"
            "\n  Hint: Is the server running? Check the address and port.\n\n");
}

// The peer reads the whole Tversion before closing. On Linux, closing a Unix socket with unread
// data gives the other end a connection reset instead of the end of file tested here.
TEST(Preflight, ClosedAtOnce) {
  scriptedPeer peer({{21, ""}}, false);
  checkResult r = check(peer);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.out,
            "\n  Error: Server closed the connection during 9P version negotiation.\n"
            "\n  Sent (Tversion):\n" + kTversionDump +
            "\n  Expected (Rversion):\n"
            "    size[4] | type=101 | tag[2] | msize[4] | version_len[2] | version=\"9P2000.L\"\n"
            "\n  Received:\n"
            "    (EOF \u2014 server closed the connection without sending any data)\n"
            "\n  Hint: The server accepted TCP but closed the connection before responding to Tversion.\n"
            "        Is the server speaking 9P2000.L?\n\n");
}

// The sizes come from reading four bytes as little-endian: "HTTP" is 0x50545448 = 1347703880, and
// 40 4b 4c 00 is 5000000. In "no ecode room" the frame claims 21 bytes but 13 arrive, and the dump
// still shows the fields received.
TEST(Preflight, Diagnoses) {
  struct Case {
    std::string what;
    std::vector<turn> turns;
    std::vector<std::string> want;  // pieces of the output, in order
  } cases[] = {
      {"http", {{21, "HTTP/1.1 400 Bad Request\r\n\r\n"}},
       {"  Error: Server sent unexpected data during 9P version negotiation.\n",
        "    Text: \"HTTP/1.1 400 Bad Request\"\n",
        "    (then: size field too large (1347703880), likely not a 9P server)\n",
        "  Hint: The response looks like HTTP, not 9P. Are you connecting to the right port?\n"}},
      {"older version",
       {{21, bytes({19, 0, 0, 0, 101, 0xff, 0xff, 0, 0x20, 0, 0, 6, 0}) + "9P2000"}},
       {"  Error: Server does not support 9P2000.L (responded with version \"9P2000\").\n",
        "  \u2514msize=8192 \u2514vlen=6  \u2514\"9P2000\"\n",
        "  Hint: The server replied with version \"9P2000\", meaning it doesn't support 9P2000.L.\n"
        "        It may only support 9P2000 (the older protocol).\n\n"}},
      {"huge size", {{21, bytes({0x40, 0x4b, 0x4c, 0, 101, 0, 0, 0})}},
       {"  Error: Failed to read version response: size field too large (5000000), likely not a 9P server\n"}},
      {"no ecode room", {{21, bytes({21, 0, 0, 0, 101, 0xff, 0xff, 0, 0x20, 0, 0, 0xff, 0xff})}},
       {"\u2514msize=8192 \u2514vlen=65535\n"}},
      {"attach refused", {{21, kRversionL}, {26, bytes({11, 0, 0, 0, 7, 0, 0, 13, 0, 0, 0})}},
       {"  Error: Server rejected the attach request (Rlerror ecode=13).\n",
        "  Sent (Tattach):\n",
        "  Expected (Rattach):\n    size[4] | type=105 | tag[2] | qid[13]\n",
        "\u2514type=Rlerror  \u2514tag=0  \u2514ecode=13\n",
        "  Hint: The server rejected the attach with error code 13.\n"
        "        Check that the aname and authentication are correct.\n\n"}},
  };
  for (auto& c : cases) {
    // The user name goes into Tattach, and "ann" makes that message the 26 bytes the second turn
    // reads.
    setenv("USER", "ann", 1);
    scriptedPeer peer(c.turns, true);
    checkResult r = check(peer, std::chrono::milliseconds(500));
    EXPECT_FALSE(r.ok) << c.what;
    // Each search starts after the last piece found, which enforces the order. A missing piece
    // leaves the position alone, so later ones are still checked.
    size_t at = 0;
    for (const std::string& piece : c.want) {
      size_t found = r.out.find(piece, at);
      EXPECT_NE(found, std::string::npos) << c.what << ": missing " << piece << "\nin:\n" << r.out;
      if (found != std::string::npos) at = found + piece.size();
    }
  }
}

TEST(Preflight, HandshakeCompletes) {
  setenv("USER", "ann", 1);
  // Tattach with uname "ann" and an empty aname: 23 + 3 bytes.
  scriptedPeer peer({{21, kRversionL}, {26, bytes({20, 0, 0, 0, 105, 0, 0, 0x80, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0})}},
                    true);
  checkResult r = check(peer);
  EXPECT_TRUE(r.ok) << r.out;
  EXPECT_EQ(r.out, "");
}

TEST(Preflight, AnnotatedTattach) {
  // 17 fixed bytes, "ann", a two-byte length, "/x" and four bytes of n_uname make 28, the 0x1c in
  // front.
  const std::string t = bytes({28, 0, 0, 0, 104, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 3, 0}) + "ann" +
                        bytes({2, 0}) + "/x" + bytes({0xff, 0xff, 0xff, 0xff});
  EXPECT_EQ(formatHexAnnotated(std::span(reinterpret_cast<const uint8_t*>(t.data()), t.size())),
            "1c 00 00 00 68 00 00 00 00 00 00 ff ff ff ff 03 00 61 6e 6e 02 00 2f 78 ff ff ff ff\n"
            "    \u2514\u2500size=28   \u2514type=Tattach  \u2514tag=0  \u2514fid=0 \u2514afid=4294967295 "
            "\u2514ulen=3  \u2514\"ann\" \u2514alen=2  \u2514n_uname=4294967295");
  EXPECT_EQ(textPreview(std::span<const uint8_t>()), "");
}

}  // namespace
}  // namespace corvin
