/*
 * Opens WebSocket connections, plain or over TLS, and lets callers read and write them as a byte
 * stream. A wsConn has its own io_context run by one thread; Dial, Read, Write and Close post work
 * to that thread and wait on an opSlot, guarded by opMu_, for the outcome. Once Dial has posted
 * the opening, the stream is left to that thread until the destructor has joined it. dialWebSocket
 * resolves the host, picks the stream type and hands the connection out after Dial has succeeded.
 */
#include "transport/ws_conn.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/value.h"
#include "transport/ws_framer.h"
#include "transport/ws_url.h"

namespace corvin {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

using plainStream = websocket::stream<beast::tcp_stream>;
using tlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// An error from the socket or the WebSocket layer, as that layer words it;
// operating-system errors keep their errno and read like the TCP
// transport's.
Error libError(const beast::error_code& ec) {
  if (ec == net::error::eof) return Error::Eof();
  if (ec.category() == boost::system::system_category()) return Error::FromErrno(ec.value());
  return Error(ec.message());
}

Error closedError() { return Error("use of closed network connection"); }

// What the I/O thread hands back for one operation. Shared with the handler
// so that a caller who stopped waiting (deadline, Close) leaves nothing
// dangling behind.
struct opSlot {
  bool done = false;
  beast::error_code ec;
  bool text = false;
  uint16_t closeCode = 0;
  // The peer's close reason after a read; in Dial, the text for a failed certificate check.
  std::string closeReason;
  Bytes data;
};

template <class Stream>
class wsConn final : public Connection {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, tlsStream>;

  // The work guard keeps run() from returning while nothing is queued. The thread starts last,
  // when the stream and the members its handlers use exist.
  wsConn() : work_(net::make_work_guard(ioc_)), closeTimer_(ioc_) {
    if constexpr (kTls) {
      tls_.emplace(net::ssl::context::tls_client);
      ws_.emplace(ioc_, *tls_);
    } else {
      ws_.emplace(ioc_);
    }
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~wsConn() override {
    // Order matters: closing the socket makes pending operations complete with an error, releasing
    // the guard lets run() return once their handlers are done, and join then leaves no thread
    // using the members. A read left pending would keep join waiting.
    net::post(ioc_, [this] { dropSocket(); });
    work_.reset();
    thread_.join();
  }

  // The whole opening: TCP connect, TLS, WebSocket handshake. Errors carry
  // the stage that failed; the caller adds the URL.
  Status Dial(const wsEndpoint& ep, const tcp::resolver::results_type& addrs,
              std::optional<Clock::time_point> deadline) {
    if constexpr (kTls) {
      beast::error_code ec;
      tls_->set_default_verify_paths(ec);
      if (ec) return Fail(libError(ec).Wrap("tls: default verify paths"));
      // On the stream, not the context: the session copied the context's
      // mode when it was made.
      ws_->next_layer().set_verify_mode(net::ssl::verify_peer, ec);
      if (ec) return Fail(libError(ec).Wrap("tls: verify mode"));
      SSL* ssl = ws_->next_layer().native_handle();
      // An error here just means the host is a name. Verifying the chain alone would accept a
      // valid certificate issued for another host, so the expected IP or name is set too. A name
      // is also sent to the server (SNI), which does not take IP addresses.
      net::ip::make_address(ep.host, ec);
      bool isIP = !ec;
      bool ok = isIP ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ep.host.c_str()) == 1
                     : SSL_set_tlsext_host_name(ssl, ep.host.c_str()) == 1 &&
                           SSL_set1_host(ssl, ep.host.c_str()) == 1;
      if (!ok) return Failf("tls: cannot check the certificate against host {}", ep.host);
    }
    // Turns Beast's own timers off; the limits here are the deadline given to wait and, on
    // closing, closeTimer_.
    websocket::stream_base::timeout none{websocket::stream_base::none(),
                                         websocket::stream_base::none(), false};
    ws_->set_option(none);
    ws_->read_message_max(kWsMaxMessage);
    ws_->binary(true);

    auto slot = std::make_shared<opSlot>();
    auto stage = std::make_shared<std::string>("dial tcp");
    auto response = std::make_shared<websocket::response_type>();
    // The steps chain on the I/O thread; `stage` says how far they got, for
    // the error and for a time-out.
    net::post(ioc_, [this, slot, stage, response, addrs, ep] {
      beast::get_lowest_layer(*ws_).async_connect(
          addrs, [this, slot, stage, response, ep](beast::error_code ec, const tcp::endpoint& /*peer*/) {
            if (ec) return finish(slot, ec);
            beast::get_lowest_layer(*ws_).socket().set_option(tcp::no_delay(true), ec);
            auto upgrade = [this, slot, stage, response, ep] {
              *stage = "websocket handshake";
              ws_->async_handshake(*response, ep.hostHeader, ep.target,
                                   [this, slot](beast::error_code ec) { finish(slot, ec); });
            };
            if constexpr (kTls) {
              *stage = "tls handshake";
              ws_->next_layer().async_handshake(
                  net::ssl::stream_base::client, [this, slot, upgrade](beast::error_code ec) {
                    if (ec) {
                      long vr = SSL_get_verify_result(ws_->next_layer().native_handle());
                      // OpenSSL's general error says that verification failed, this text says why;
                      // Dial appends it to the message.
                      if (vr != X509_V_OK) slot->closeReason = X509_verify_cert_error_string(vr);
                      return finish(slot, ec);
                    }
                    upgrade();
                  });
            } else {
              upgrade();
            }
          });
    });

    if (!wait(*slot, deadline)) {
      net::post(ioc_, [this] { dropSocket(); });
      // Dropping the socket ends whichever step is running.
      wait(*slot, std::nullopt);
      // finish took this lock after the last write to `stage`, so the value read here is the step
      // reached last.
      std::lock_guard lock(opMu_);
      return Fail(Error::Timeout().Wrap(*stage));
    }
    std::lock_guard lock(opMu_);
    if (!slot->ec) return {};
    Error cause = libError(slot->ec);
    // Here the server answered with ordinary HTTP, so its status is added, such as "(HTTP 403
    // Forbidden)".
    if (slot->ec == websocket::error::upgrade_declined) {
      cause = Error(fmt::format("{} (HTTP {} {})", slot->ec.message(), response->result_int(),
                                std::string(response->reason())));
    } else if (!slot->closeReason.empty()) {
      cause = Error(fmt::format("{}: {}", cause.message(), slot->closeReason));
    }
    if (*stage == "dial tcp") return Fail(cause.Wrap("dial tcp: connect"));
    return Fail(cause.Wrap(*stage));
  }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    // Held for the whole call, wait included, because the stream allows one read at a time. Close
    // does not take it and so can end the wait.
    std::lock_guard rlock(rmu_);
    // Bytes left over come first, even after a Close. A 10-byte message read into a 4-byte buffer
    // gives 4, 4 and 2, with rpos_ at 4, 8 and 10, and the next call fetches a new message. An
    // empty message gives a success of 0 bytes.
    if (rpos_ == rbuf_.size()) {
      if (closed_.load()) return Fail(closedError());
      if (gaveUp_.load()) return Fail(Error::Timeout().Wrap("websocket: connection given up after read deadline"));
      std::optional<Clock::time_point> deadline;
      {
        std::lock_guard dlock(dmu_);
        deadline = deadline_;
      }
      auto slot = std::make_shared<opSlot>();
      net::post(ioc_, [this, slot] {
        ws_->async_read(readBuf_, [this, slot](beast::error_code ec, size_t) {
          std::lock_guard lock(opMu_);
          slot->ec = ec;
          if (ec == websocket::error::closed) {
            slot->closeCode = ws_->reason().code;
            slot->closeReason = std::string(ws_->reason().reason.c_str());
          } else if (!ec) {
            slot->text = ws_->got_text();
            auto data = readBuf_.data();
            auto* p = static_cast<const uint8_t*>(data.data());
            // Copied out because readBuf_ belongs to the I/O thread, then emptied so that the next
            // message starts fresh. A flat_buffer is one contiguous block, so a pointer and a size
            // cover it.
            slot->data.assign(p, p + data.size());
            readBuf_.consume(readBuf_.size());
          }
          slot->done = true;
          opCv_.notify_all();
        });
      });
      if (!wait(*slot, deadline)) {
        if (closed_.load()) return Fail(closedError());
        // The message may be half read: the stream cannot be trusted after
        // this, so the connection goes, as the caller was promised.
        gaveUp_.store(true);
        // gaveUp_ is set before the drop, so a Write that fails because of it can report the
        // give-up instead of a bare socket error. The pending handler still fills the slot, which
        // it shares.
        net::post(ioc_, [this] { dropSocket(); });
        return Fail(Error::Timeout());
      }
      std::unique_lock lock(opMu_);
      if (slot->ec) {
        if (slot->ec == websocket::error::closed) {
          // Codes 1000 and 1001 are orderly endings and become end of stream; another code, such
          // as 1011, is reported with its reason.
          if (slot->closeCode == websocket::close_code::normal ||
              slot->closeCode == websocket::close_code::going_away) {
            return Fail(Error::Eof());
          }
          return Failf("websocket: peer closed with status {} and reason {}", slot->closeCode,
                       Quote(slot->closeReason));
        }
        if (closed_.load()) return Fail(closedError());
        return Fail(libError(slot->ec));
      }
      // The text message is discarded; rpos_ still stands at the end of rbuf_, so the next Read
      // fetches another message.
      if (slot->text) return Fail("websocket: non-binary frame (MessageText)");
      rbuf_ = std::move(slot->data);
      rpos_ = 0;
    }
    size_t n = std::min(buf.size(), rbuf_.size() - rpos_);
    std::copy_n(rbuf_.begin() + static_cast<ptrdiff_t>(rpos_), n, buf.begin());
    rpos_ += n;
    return n;
  }

  Result<size_t> Write(std::span<const uint8_t> data) override {
    // Held until the frames are sent: the stream allows one write at a time, and the frames of two
    // callers must not mix.
    std::lock_guard wlock(wmu_);
    if (closed_.load()) return Fail(closedError());
    auto pushed = framer_.push(data);
    for (auto& frame : pushed.frames) {
      auto slot = std::make_shared<opSlot>();
      // async_write needs the bytes until it completes, and Write may return earlier on Close, so
      // the handler shares ownership.
      auto msg = std::make_shared<Bytes>(std::move(frame));
      net::post(ioc_, [this, slot, msg] {
        ws_->async_write(net::buffer(*msg), [this, slot, msg](beast::error_code ec, size_t) {
          finish(slot, ec);
        });
      });
      if (!wait(*slot, std::nullopt)) return Fail(closedError());
      std::lock_guard lock(opMu_);
      if (slot->ec) {
        if (closed_.load()) return Fail(closedError());
        if (gaveUp_.load()) return Fail(Error::Timeout().Wrap("websocket: connection given up after read deadline"));
        return Fail(libError(slot->ec));
      }
    }
    // Frames completed before the error have already been sent. On success the whole input counts
    // as written, however many frames it gave.
    if (pushed.err) return Fail(*pushed.err);
    return data.size();
  }

  Status Close() override {
    if (closed_.exchange(true)) return Fail(closedError());
    {
      // A waiter tests closed_ under this lock, so a notification made under it cannot fall
      // between that test and the waiter going to sleep.
      std::lock_guard lock(opMu_);
      opCv_.notify_all();
    }
    auto slot = std::make_shared<opSlot>();
    net::post(ioc_, [this, slot] {
      // A peer that does not answer the close frame would hold async_close open; dropping the
      // socket makes it complete with an error.
      closeTimer_.expires_after(kWsCloseWait);
      closeTimer_.async_wait([this](beast::error_code ec) {
        if (!ec) dropSocket();
      });
      ws_->async_close(websocket::close_code::normal, [this, slot](beast::error_code ec) {
        closeTimer_.cancel();
        dropSocket();
        finish(slot, ec);
      });
    });
    // No caller limit: the close timer above bounds it.
    waitDone(*slot);
    std::lock_guard lock(opMu_);
    if (slot->ec) return Fail(libError(slot->ec));
    return {};
  }

  bool HasReadDeadline() const override { return true; }

  Status SetReadDeadline(std::optional<Clock::time_point> deadline) override {
    std::lock_guard lock(dmu_);
    deadline_ = deadline;
    return {};
  }

 private:
  // I/O thread only.
  void dropSocket() {
    beast::error_code ec;
    beast::get_lowest_layer(*ws_).socket().close(ec);
    closeTimer_.cancel();
  }

  void finish(const std::shared_ptr<opSlot>& slot, beast::error_code ec) {
    std::lock_guard lock(opMu_);
    slot->ec = ec;
    slot->done = true;
    opCv_.notify_all();
  }

  // False when the deadline passed or Close came first.
  bool wait(const opSlot& slot, std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(opMu_);
    auto ready = [&] { return slot.done || closed_.load(); };
    if (deadline) {
      opCv_.wait_until(lock, *deadline, ready);
    } else {
      opCv_.wait(lock, ready);
    }
    // A finished operation wins over a Close or a passed deadline, since the result is `done`
    // itself.
    return slot.done;
  }

  // Close needs this one: closed_ is already true by then, so wait would return at once.
  void waitDone(const opSlot& slot) {
    std::unique_lock lock(opMu_);
    opCv_.wait(lock, [&] { return slot.done; });
  }

  // Members are destroyed in reverse order, so the stream and the timer go before the contexts
  // they use.
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::optional<net::ssl::context> tls_;
  std::optional<Stream> ws_;
  net::steady_timer closeTimer_;
  beast::flat_buffer readBuf_;  // I/O thread only
  std::thread thread_;

  std::mutex opMu_;
  std::condition_variable opCv_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> gaveUp_{false};

  std::mutex wmu_;
  msgFramer framer_;

  std::mutex rmu_;
  Bytes rbuf_;
  size_t rpos_ = 0;

  // Separate from rmu_, which a waiting Read holds, so that a deadline can be set meanwhile; it
  // applies from the next message fetched.
  std::mutex dmu_;
  std::optional<Clock::time_point> deadline_;
};

template <class Stream>
Result<DialResult> dialWith(const wsEndpoint& ep, const tcp::resolver::results_type& addrs,
                            std::optional<Clock::time_point> deadline) {
  auto conn = std::make_unique<wsConn<Stream>>();
  // On failure conn is destroyed here, which drops the socket and joins its thread.
  if (auto st = conn->Dial(ep, addrs, deadline); !st) return Fail(st.error());
  DialResult r;
  r.conn = std::move(conn);
  r.release = []() -> Status { return {}; };
  return r;
}

}  // namespace

Result<DialResult> dialWebSocket(Duration timeout, const Target& target) {
  auto fail = [&](const Error& e) { return Fail(e.Wrap(fmt::format("websocket dial {}", target.URL))); };
  std::optional<Clock::time_point> deadline;
  if (timeout > Duration::zero()) deadline = DeadlineAfter(timeout);

  auto ep = splitWsURL(target.URL);
  if (!ep) return fail(ep.error());

  // Resolved on the caller's thread, as the TCP dialer does.
  net::io_context resolverCtx;
  tcp::resolver resolver(resolverCtx);
  beast::error_code ec;
  auto addrs = resolver.resolve(ep->host, ep->port, ec);
  if (ec) return fail(libError(ec).Wrap(fmt::format("dial tcp: lookup {}", ep->host)));

  auto r = ep->tls ? dialWith<tlsStream>(*ep, addrs, deadline) : dialWith<plainStream>(*ep, addrs, deadline);
  if (!r) return fail(r.error());
  return r;
}

}  // namespace corvin
