/*
 * Runs dialWebSocket and the connection it returns against a real WebSocket server in the same
 * process, one scripted exchange or misbehaviour at a time. The script plays the server on its own
 * thread with blocking calls while the test body plays the client, and notes carry what the server
 * saw back to the test. The fixture compares thread and descriptor counts around each test body,
 * so servers and connections have to be locals of that body. Each server is declared before its
 * connection, so the connection is destroyed first and the script is released afterwards.
 */
#include "transport/ws_conn.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "base/byte_order.h"

namespace corvin {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using serverStream = websocket::stream<net::ip::tcp::socket>;

// The count includes "." and ".." and, for the descriptor directory, the descriptor opendir itself
// holds. That surplus is the same on every call, so only differences between two counts mean
// anything.
size_t countEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// A WebSocket server on 127.0.0.1 that plays one scripted session: what a
// misbehaving relay might do and a well-behaved proxy never does. The
// script runs on the server's own thread with blocking calls; the
// destructor ends it by shutting the socket down, so a script may simply
// wait for the end.
class scriptedServer {
 public:
  using Script = std::function<void(scriptedServer&, serverStream&)>;

  // The port is left at zero, so the kernel picks a free one and getsockname reads it back.
  // Listening starts before the constructor returns, so a client can connect at once: it waits in
  // the backlog until run() accepts it.
  explicit scriptedServer(Script script) : script_(std::move(script)) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(lfd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because run() polls lfd_ straight away.
    thread_ = std::thread([this] { run(); });
  }

  // Setting stop_ and shutting down the socket happen under one lock, so run() has either
  // published cfd_ already or will see stop_ when it does. The shutdown wakes a script blocked on
  // the socket, the notify wakes one in waitForEnd. The listening socket is closed only after the
  // join because run() may still be polling it.
  ~scriptedServer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      // Shut down, not closed: the stream in run() owns the descriptor, and closing it here as
      // well would close it twice.
      if (cfd_ >= 0) ::shutdown(cfd_, SHUT_RDWR);
    }
    cv_.notify_all();
    thread_.join();
    ::close(lfd_);
  }

  std::string url(std::string_view path = "/") const {
    return fmt::format("ws://127.0.0.1:{}{}", port_, path);
  }

  // Reads the upgrade request and accepts it, keeping the request.
  void accept(serverStream& ws) {
    beast::flat_buffer b;
    http::request<http::string_body> req;
    http::read(ws.next_layer(), b, req);
    {
      // Stored before the upgrade is answered, so once a dial has succeeded the test can call
      // request() without waiting.
      std::lock_guard lock(mu_);
      request_ = req;
    }
    ws.accept(req);
  }

  // Blocks until the test is over.
  void waitForEnd() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stop_; });
  }

  // Hands a value from the script to the test.
  void note(std::string s) {
    std::lock_guard lock(mu_);
    notes_.push_back(std::move(s));
    cv_.notify_all();
  }
  // Notes come out in the order they were added. The wait has no limit, so a script that never
  // adds the expected note hangs the test.
  std::string nextNote() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !notes_.empty(); });
    std::string s = notes_.front();
    notes_.erase(notes_.begin());
    return s;
  }

  http::request<http::string_body> request() {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  // Serves a single connection. The accept loop wakes every 20 ms to look at stop_, so a server
  // that nobody dials can still be joined.
  void run() {
    int fd = -1;
    while (fd < 0) {
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
      }
      pollfd p{lfd_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    {
      std::lock_guard lock(mu_);
      cfd_ = fd;
      // If the destructor ran between the loop's last check and this lock, it found cfd_ at -1 and
      // shut nothing down. Repeating the shutdown here keeps the script from blocking on a live
      // socket forever.
      if (stop_) ::shutdown(cfd_, SHUT_RDWR);
    }
    net::io_context ioc;
    // The stream takes ownership of fd. The io_context is never run, since scripts use only
    // blocking calls.
    serverStream ws(net::ip::tcp::socket(ioc, net::ip::tcp::v4(), fd));
    try {
      script_(*this, ws);
    } catch (const std::exception& e) {
      // An exception leaving the thread function would terminate the process, so it becomes a
      // note, which a test waiting in nextNote then sees in place of the value it expected.
      note(std::string("server: ") + e.what());
    }
    // Declared after ws, so the lock is released before the stream closes the descriptor. By then
    // cfd_ is -1, and the destructor cannot shut down a number the process has since reused.
    std::lock_guard lock(mu_);
    cfd_ = -1;  // the socket object closes it
  }

  Script script_;
  int lfd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  // Guarded by mu_, and -1 except while the script has a connected socket.
  int cfd_ = -1;
  std::vector<std::string> notes_;
  http::request<http::string_body> request_;
};

// The size counts its own four bytes: frame(7, 9) is the size field followed by three bytes of 9.
// A size below 4 would cut the field itself.
Bytes frame(uint32_t size, uint8_t fill) {
  Bytes b;
  AppendU32(&b, size);
  b.resize(size, fill);
  return b;
}

void sendBinary(serverStream& ws, const Bytes& b) {
  ws.binary(true);
  ws.write(net::buffer(b));
}

// Returns null after recording a failure, so callers assert on the result before using it.
std::unique_ptr<Connection> mustDial(const std::string& url, Duration timeout = 5s) {
  auto d = dialWebSocket(timeout, Target{"ws", "", url, "", {}});
  EXPECT_TRUE(d.has_value()) << d.error().message();
  if (!d) return nullptr;
  EXPECT_TRUE(d->release().has_value());
  return std::move(d->conn);
}

// Every case must leave no thread and no descriptor behind once its
// connection and server are gone.
class WsConn : public testing::Test {
 protected:
  // The baseline is taken before the test body creates its server and connection. TearDown runs
  // after the body's locals are destroyed, so their destructors must have joined and closed
  // everything by then.
  void SetUp() override {
    threads_ = countEntries("/proc/self/task");
    fds_ = countEntries("/proc/self/fd");
  }
  void TearDown() override {
    EXPECT_EQ(countEntries("/proc/self/task"), threads_) << "thread left running";
    EXPECT_EQ(countEntries("/proc/self/fd"), fds_) << "descriptor left open";
  }
  size_t threads_ = 0;
  size_t fds_ = 0;
};

TEST_F(WsConn, OneMessagePerFrameAndRepliesAsAStream) {
  scriptedServer srv([](scriptedServer& s, serverStream& ws) {
    s.accept(ws);
    for (int i = 0; i < 3; ++i) {
      // A new buffer for each message, because read appends and b.size() has to be the size of
      // this message alone.
      beast::flat_buffer b;
      ws.read(b);
      s.note(fmt::format("{}:{}", ws.got_binary() ? "binary" : "text", b.size()));
    }
    // An empty message, two replies in one message, then a reply split over
    // two messages.
    sendBinary(ws, Bytes{});
    Bytes two = frame(7, 1);
    Bytes second = frame(9, 2);
    two.insert(two.end(), second.begin(), second.end());
    sendBinary(ws, two);
    Bytes split = frame(11, 3);
    // The cut at 6 falls inside the body, after the size field and two of the seven body bytes.
    sendBinary(ws, Bytes(split.begin(), split.begin() + 6));
    sendBinary(ws, Bytes(split.begin() + 6, split.end()));
    ws.close(websocket::close_code::normal);
    s.waitForEnd();
  });
  auto conn = mustDial(srv.url("/relay/7?token=a%20b"));
  ASSERT_TRUE(conn);
  auto req = srv.request();
  EXPECT_EQ(req.target(), "/relay/7?token=a%20b");
  EXPECT_EQ(req.count(http::field::sec_websocket_protocol), 0u) << "no subprotocol is offered";
  EXPECT_EQ(req.count(http::field::sec_websocket_extensions), 0u) << "no compression is offered";

  Bytes f7 = frame(7, 9);
  // Three bytes do not even complete the size field. Write still reports them as taken, and the
  // next call reports only its own 4, not the frame's 7.
  ASSERT_EQ(conn->Write(std::span(f7).first(3)).value_or(0), 3u);
  Bytes both = frame(7, 8);
  Bytes f10 = frame(10, 7);
  ASSERT_EQ(conn->Write(std::span(f7).subspan(3)).value_or(0), 4u);
  both.insert(both.end(), f10.begin(), f10.end());
  // One write of 7 + 10 = 17 bytes has to leave as two messages.
  ASSERT_EQ(conn->Write(both).value_or(0), 17u);
  // Had the first three bytes been sent on their own, this note would read "binary:3".
  EXPECT_EQ(srv.nextNote(), "binary:7") << "nothing goes out before the frame is whole";
  EXPECT_EQ(srv.nextNote(), "binary:7");
  EXPECT_EQ(srv.nextNote(), "binary:10");

  uint8_t one[4];
  auto empty = conn->Read(one);
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_EQ(*empty, 0u) << "an empty message reads as nothing, not as an error";
  // Each buffer is exactly one reply long, so the 7-byte read must stop inside the shared message
  // and the 11-byte read must join two messages.
  for (uint32_t want : {7u, 9u, 11u}) {
    Bytes got(want);
    auto st = ReadFull(*conn, got);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(got, frame(want, static_cast<uint8_t>(want == 7 ? 1 : want == 9 ? 2 : 3)));
  }
  uint8_t b[4];
  // With all replies consumed, the server's close with status 1000 is what this Read meets.
  auto end = conn->Read(b);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().IsEof()) << end.error().message();
  EXPECT_EQ(end.error().message(), "EOF");
  conn->Close();
}

TEST_F(WsConn, PeerMisbehaviourEndsTheRead) {
  struct Case {
    std::string name;
    std::function<void(serverStream&)> act;
    std::string want;          // the error of the Read after the frame's first bytes
    bool eof = false;
  };
  // Status 1001 and a TCP connection closed without a close frame must both look like an ordinary
  // end of stream. Status 1011 must stay an error that carries the peer's status and reason.
  const std::vector<Case> cases = {
      {"text message", [](serverStream& ws) {
         ws.text(true);
         ws.write(net::buffer(std::string("hello")));
       }, "websocket: non-binary frame (MessageText)"},
      {"going away", [](serverStream& ws) { ws.close(websocket::close_code::going_away); }, "EOF", true},
      {"internal error close", [](serverStream& ws) {
         ws.close(websocket::close_reason(websocket::close_code::internal_error, "boom"));
       }, "websocket: peer closed with status 1011 and reason \"boom\""},
      {"connection dropped", [](serverStream& ws) { ws.next_layer().close(); }, "EOF", true},
  };
  for (const auto& c : cases) {
    scriptedServer srv([&](scriptedServer& s, serverStream& ws) {
      s.accept(ws);
      c.act(ws);
      s.waitForEnd();
    });
    auto conn = mustDial(srv.url());
    ASSERT_TRUE(conn);
    uint8_t b[16];
    auto r = conn->Read(b);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    EXPECT_EQ(r.error().IsEof(), c.eof) << c.name;
    conn->Close();
  }
}

TEST_F(WsConn, CloseInsideAFrameIsUnexpectedEof) {
  scriptedServer srv([](scriptedServer& s, serverStream& ws) {
    s.accept(ws);
    Bytes f = frame(11, 5);
    // Sends 5 of 11 bytes and then closes normally. The same close is a plain EOF between frames,
    // but ReadFull already holds part of its buffer and must report the stream as cut short.
    sendBinary(ws, Bytes(f.begin(), f.begin() + 5));
    ws.close(websocket::close_code::normal);
    s.waitForEnd();
  });
  auto conn = mustDial(srv.url());
  ASSERT_TRUE(conn);
  Bytes got(11);
  auto st = ReadFull(*conn, got);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "unexpected EOF");
  conn->Close();
}

TEST_F(WsConn, MessageOverOneMiBIsRefusedWith1009) {
  scriptedServer srv([](scriptedServer& s, serverStream& ws) {
    s.accept(ws);
    // Only the header and a little of the body: the client must refuse the
    // message from its announced length, not after buffering a megabyte.
    const uint64_t len = (1 << 20) + 1;
    // A hand-made frame header: 0x82 is a final binary frame, and 127 announces an eight-byte
    // big-endian length. The length 1048577 becomes 00 00 00 00 00 10 00 01. Server frames are
    // unmasked, so the body follows directly.
    std::vector<uint8_t> head = {0x82, 127};
    for (int i = 7; i >= 0; --i) head.push_back(static_cast<uint8_t>(len >> (8 * i)));
    head.resize(head.size() + 64, 4);
    // Written to the TCP socket beneath the stream, because ws.write would send a complete message
    // with a matching length.
    net::write(ws.next_layer(), net::buffer(head));
    beast::flat_buffer b;
    beast::error_code ec;
    ws.read(b, ec);
    // The read ends with error::closed once the client's close frame arrives, and reason() then
    // holds the status it carried.
    s.note(fmt::format("{} {}", ec == websocket::error::closed, ws.reason().code));
    s.waitForEnd();
  });
  auto conn = mustDial(srv.url());
  ASSERT_TRUE(conn);
  uint8_t b[16];
  auto r = conn->Read(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "The WebSocket message exceeded the locally configured limit");
  EXPECT_EQ(srv.nextNote(), "true 1009");
  conn->Close();
}

TEST_F(WsConn, ReadDeadlineEndsTheWaitAndGivesUpTheConnection) {
  scriptedServer srv([](scriptedServer& s, serverStream& ws) {
    s.accept(ws);
    s.waitForEnd();
  });
  auto conn = mustDial(srv.url());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->HasReadDeadline());
  ASSERT_TRUE(conn->SetReadDeadline(Clock::now() + 100ms).has_value());
  uint8_t b[16];
  auto start = Clock::now();
  auto r = conn->Read(b);
  auto took = Clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "i/o timeout");
  EXPECT_TRUE(r.error().IsTimeout());
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 3s);

  // With the deadline cleared, the next Read cannot time out by itself; its timeout error has to
  // come from the connection having been given up.
  ASSERT_TRUE(conn->SetReadDeadline(std::nullopt).has_value());
  auto again = conn->Read(b);  // must not wait: the connection is gone
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().IsTimeout()) << again.error().message();
  Bytes f = frame(7, 0);
  EXPECT_FALSE(conn->Write(f).has_value());
  conn->Close();
}

TEST_F(WsConn, CloseWakesBlockedReaderAndWriterOfAServerThatStopsReading) {
  scriptedServer srv([](scriptedServer& s, serverStream& ws) {
    s.accept(ws);
    s.waitForEnd();  // reads nothing more, answers nothing
  });
  auto conn = mustDial(srv.url());
  ASSERT_TRUE(conn);

  // Each is written by one thread and read only after that thread is joined, so neither needs a
  // lock. The counter is atomic because it is polled while the writer runs.
  std::optional<Error> readErr, writeErr;
  std::atomic<int> written{0};
  std::thread reader([&] {
    uint8_t b[16];
    auto r = conn->Read(b);
    if (!r) readErr = r.error();
  });
  std::thread writer([&] {
    // Exactly the largest frame the framer accepts, so the buffers fill after few writes.
    Bytes f = frame(1 << 20, 6);
    for (;;) {
      auto w = conn->Write(f);
      if (!w) {
        writeErr = w.error();
        return;
      }
      ++written;
    }
  });
  // Socket buffers hold a few MiB at most; wait until the writer is stuck.
  int last = -1;
  // The writer counts as stuck once 300 ms pass without a finished write. Starting at -1 forces at
  // least one sleep, which also gives the reader time to block.
  while (written.load() != last) {
    last = written.load();
    std::this_thread::sleep_for(300ms);
  }
  auto start = Clock::now();
  // Close has to come before the joins, since nothing else would end the two blocked calls.
  auto st = conn->Close();
  reader.join();
  writer.join();
  auto took = Clock::now() - start;
  // Close may spend kWsCloseWait on the handshake; the other two seconds are slack for slow
  // machines.
  EXPECT_LT(took, kWsCloseWait + 2s);
  ASSERT_TRUE(readErr.has_value());
  EXPECT_EQ(readErr->message(), "use of closed network connection");
  ASSERT_TRUE(writeErr.has_value());
  EXPECT_EQ(writeErr->message(), "use of closed network connection");
  EXPECT_FALSE(st.has_value()) << "the close frame could not be sent";
  EXPECT_FALSE(conn->Close().has_value());
}

TEST_F(WsConn, CleanCloseSendsStatus1000) {
  scriptedServer srv([](scriptedServer& s, serverStream& ws) {
    s.accept(ws);
    beast::flat_buffer b;
    beast::error_code ec;
    // Beast answers a close frame from inside the read, so this call is also what lets the
    // client's Close finish successfully.
    ws.read(b, ec);
    s.note(fmt::format("{} {}", ec == websocket::error::closed, ws.reason().code));
    s.waitForEnd();
  });
  auto conn = mustDial(srv.url());
  ASSERT_TRUE(conn);
  auto st = conn->Close();
  EXPECT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(srv.nextNote(), "true 1000");
  auto again = conn->Close();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "use of closed network connection");
}

TEST_F(WsConn, DialFailures) {
  std::string refusedURL;
  {
    // The server is destroyed at the end of this block, which leaves a port that was just valid
    // but has no listener, so connecting to it is refused.
    scriptedServer gone([](scriptedServer&, serverStream&) {});
    refusedURL = gone.url();
  }
  auto d = dialWebSocket(5s, Target{"ws", "", refusedURL, "", {}});
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(),
            "websocket dial " + refusedURL + ": dial tcp: connect: connection refused");
  // The errno must survive the added "websocket dial" text.
  EXPECT_EQ(d.error().SysErrno(), ECONNREFUSED);

  d = dialWebSocket(5s, Target{"ws", "", "ws://127.0.0.1:5x/", "", {}});
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "websocket dial ws://127.0.0.1:5x/: invalid port \":5x\" after host");

  scriptedServer declines([](scriptedServer& s, serverStream& ws) {
    beast::flat_buffer b;
    http::request<http::string_body> req;
    http::read(ws.next_layer(), b, req);
    http::response<http::string_body> res(http::status::not_found, 11);
    // Sets an explicit zero content length, so the client can finish reading the response while
    // the connection stays open.
    res.prepare_payload();
    http::write(ws.next_layer(), res);
    s.waitForEnd();
  });
  d = dialWebSocket(5s, Target{"ws", "", declines.url("/x"), "", {}});
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(),
            "websocket dial " + declines.url("/x") +
                ": websocket handshake: The WebSocket handshake was declined by the remote peer "
                "(HTTP 404 Not Found)");
}

TEST_F(WsConn, HandshakeNeverAnsweredEndsAtTheTimeout) {
  // The TCP connection succeeds and then nothing is sent, so the limit expires in the upgrade and
  // the error names that stage.
  scriptedServer silent([](scriptedServer& s, serverStream&) { s.waitForEnd(); });
  auto start = Clock::now();
  auto d = dialWebSocket(300ms, Target{"ws", "", silent.url(), "", {}});
  auto took = Clock::now() - start;
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "websocket dial " + silent.url() + ": websocket handshake: i/o timeout");
  EXPECT_TRUE(d.error().IsTimeout());
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
}

TEST_F(WsConn, WriteOfABadFrameSizeFailsAndStaysFailed) {
  scriptedServer srv([](scriptedServer& s, serverStream& ws) {
    s.accept(ws);
    s.waitForEnd();
  });
  auto conn = mustDial(srv.url());
  ASSERT_TRUE(conn);
  Bytes bad;
  // Only the size field is written; the refusal must not wait for a body.
  AppendU32(&bad, 5);
  auto w = conn->Write(bad);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "9P frame size 5 below 7-byte minimum");
  Bytes good = frame(7, 0);
  // This frame is valid, but it is queued behind the bad header, which is still buffered and fails
  // again first.
  w = conn->Write(good);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "9P frame size 5 below 7-byte minimum");
  conn->Close();
}

}  // namespace
}  // namespace corvin
