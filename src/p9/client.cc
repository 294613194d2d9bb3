/*
 * Runs 9P requests from many threads over one connection and matches replies to callers by tag. A
 * call registers a Pending entry, sends its frame, then waits; there is no permanent reader
 * thread, so one waiter at a time takes the reading_ token and handles a frame, which may belong
 * to another caller. mu_ guards the pending table and the token, while send_mu_ keeps frames whole
 * on the wire. Once the frame boundaries are lost, broken_ is set and later turns at reading fail
 * all waiters. New must finish version negotiation before the client is handed out.
 */
#include "p9/client.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/byte_order.h"
#include "base/linux_errno.h"
#include "p9/errors.h"
#include "p9/file.h"
#include "p9/registry.h"

namespace corvin::p9 {

namespace {

// Limits the rest of a frame once its size field has arrived; waiting for the size field itself
// goes by the request's own deadline.
constexpr auto kBodyWait = std::chrono::seconds(1);
constexpr uint8_t kRlerrorType = Rlerror::kMsgType;

}  // namespace

// One outstanding request, shared by its waiter and whichever thread is reading. done, err,
// claimed and abandoned change under mu_.
struct Client::Pending {
  // Borrowed from the caller of Exchange, so it must not be written after that call returns.
  Message* reply = nullptr;
  std::unique_ptr<Rlerror> lerror;  // set when the server answered Rlerror
  Tag tag = 0;
  // False for version negotiation, which uses kNoTag; that tag must not be put into the pool.
  bool pooled_tag = true;
  bool done = false;
  std::optional<Error> err;
  // A reader is filling reply; the waiter may not leave before it is done.
  bool claimed = false;
  // The waiter left at its deadline; the late reply is read and dropped.
  bool abandoned = false;
};

ClientOption WithMessageSize(uint32_t m) {
  return [m](Client& c) -> Status {
    // PayloadSizeFor subtracts kMaxFixedBodySize from this value without a sign, so an equal or
    // smaller size has to be refused here.
    if (m <= kMaxFixedBodySize) return Fail(ErrMessageTooLarge(m, kMaxFixedBodySize));
    c.message_size_ = m;
    return {};
  };
}

ClientOption WithLegacyVersion() {
  return [](Client& c) -> Status {
    // Version 0 is proposed as plain "9P2000.L", with no numbered suffix.
    c.version_ = 0;
    return {};
  };
}

ClientOption WithRequestTimeout(Clock::duration d) {
  return [d](Client& c) -> Status {
    c.request_timeout_ = d;
    return {};
  };
}

ClientOption WithNumberLimits(uint16_t tag_limit, uint32_t fid_limit) {
  return [=](Client& c) -> Status {
    // Numbering starts at 1. Replacing the pools is fine at this point because New applies options
    // before negotiation, when no number has been taken.
    c.tag_pool_ = std::make_unique<Pool>(1, tag_limit);
    c.fid_pool_ = std::make_unique<Pool>(1, fid_limit);
    return {};
  };
}

// Accepts three plain names as version 0, or exactly four dot-separated parts. "9P2000.L.Google.7"
// gives base "9P2000.L" and number 7, while "9P2000.L.Google." gives the empty result because its
// number is missing.
ParsedVersion ParseVersion(std::string_view text) {
  if (text == "9P2000" || text == "9P2000.L" || text == "9P2000.u") {
    return {std::string(text), 0, true};
  }
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    // When no dot is left, dot is npos, and substr with that count takes the rest of the text.
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 4 || parts[0] != "9P2000" || parts[1] != "L" || parts[2] != "Google") {
    return {};
  }
  std::string_view num = parts[3];
  if (num.empty() || !std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return {};
  }
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
  // Catches numbers too big for 32 bits, such as 4294967296, which pass the digit test.
  if (ec != std::errc() || end != num.data() + num.size()) return {};
  return {"9P2000.L", n, true};
}

std::string VersionString(uint32_t v) {
  return v == 0 ? std::string("9P2000.L") : fmt::format("9P2000.L.Google.{}", v);
}

// Rounds down to a multiple of 512 once above 512: a difference of 1000 becomes 512, while 300
// stays 300.
uint32_t PayloadSizeFor(uint32_t message_size) {
  uint32_t p = message_size - kMaxFixedBodySize;
  if (p > 512 && p % 512 != 0) p -= p % 512;
  return p;
}

Client::Client(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}

Client::~Client() {
  // Destroying a std::thread that is still joinable ends the process, so it has to be joined here.
  if (stray_reader_.joinable()) {
    // The abandoned body read ends only when its connection does.
    (void)conn_->Close();
    stray_reader_.join();
  }
}

Result<std::shared_ptr<Client>> Client::New(std::shared_ptr<Connection> conn,
                                            std::vector<ClientOption> options) {
  std::shared_ptr<Client> c(new Client(std::move(conn)));
  for (auto& o : options) {
    if (auto s = o(*c); !s) return Fail(s.error());
  }
  // Worked out after the options, since one of them may change message_size_.
  c->payload_size_ = PayloadSizeFor(c->message_size_);
  if (auto s = c->Negotiate(); !s) return Fail(s.error());
  return c;
}

// Proposes version_ and steps down by one each time the server answers errno 11. Starting at 2 it
// tries 2, 1 and then plain "9P2000.L"; another 11 at that point ends with ErrExhaustedVersions.
Status Client::Negotiate() {
  uint32_t v = version_;
  for (;;) {
    Tversion t;
    t.MSize = message_size_;
    t.Version = VersionString(v);
    Rversion r;
    auto s = Exchange(kNoTag, t, r, /*pooled_tag=*/false);
    if (!s) {
      const Error& e = s.error();
      if (e.kind() == Error::Kind::kLinuxErrno && e.code() == 11) {
        if (v == 0) return Fail(ErrExhaustedVersions());
        v--;
        continue;
      }
      return s;
    }
    // The server's MSize is not used: ours bounds everything from here on.
    ParsedVersion pv = ParseVersion(r.Version);
    // The server's number is adopted even if it differs from the one proposed. Plain "9P2000" and
    // "9P2000.u" parse, but their base is refused here.
    if (pv.ok && pv.base == "9P2000.L") {
      version_ = pv.number;
      return {};
    }
    return Fail(ErrBadVersion());
  }
}

Status Client::SendRecv(const Message& request, Message& reply) {
  auto tag = tag_pool_->Get();
  if (!tag) return Fail(ErrOutOfTags());
  return Exchange(static_cast<Tag>(*tag), request, reply, /*pooled_tag=*/true);
}

// Owns the tag's return: it goes back to the pool on each way out except a timeout that abandoned
// the request.
Status Client::Exchange(Tag tag, const Message& request, Message& reply, bool pooled_tag) {
  auto p = std::make_shared<Pending>();
  p->reply = &reply;
  p->tag = tag;
  p->pooled_tag = pooled_tag;
  {
    std::lock_guard lk(mu_);
    // Registered before sending, because another thread may read the reply before Send has
    // returned.
    pending_[tag] = p;
  }
  // Taken before send_mu_, so time spent queueing behind other senders counts against the request.
  const Clock::time_point deadline = DeadlineAfter(request_timeout_);
  Status sent;
  {
    std::lock_guard lk(send_mu_);
    sent = Send(tag, request);
  }
  if (!sent) {
    {
      std::unique_lock lk(mu_);
      // A reader that already took this entry must finish with reply first.
      cv_.wait(lk, [&] { return !p->claimed || p->done; });
      auto it = pending_.find(tag);
      // FailAll may already have cleared the table, so the entry is erased only if it is still
      // this one.
      if (it != pending_.end() && it->second == p) pending_.erase(it);
    }
    if (pooled_tag) tag_pool_->Put(tag);
    return Fail(sent.error().Wrap("send"));
  }
  Status waited = WaitAndRecv(p, deadline);
  if (!waited) {
    // An abandoned tag stays reserved until its late reply is dropped.
    if (pooled_tag && !p->abandoned) tag_pool_->Put(tag);
    return Fail(waited.error().Wrap("wait"));
  }
  if (pooled_tag) tag_pool_->Put(tag);
  // An Rlerror is a completed exchange; its errno becomes the caller's error here.
  if (p->lerror) return Fail(Errno{p->lerror->Error}.AsError());
  return {};
}

// The caller holds send_mu_, since a frame may take two writes and another frame must not slip
// between them. The size is written as 0 and patched once known: a 10-byte encoded body with a
// 100-byte payload gives 4 + 1 + 2 + 10 + 100 = 117.
Status Client::Send(Tag tag, const Message& m) {
  Buffer b;
  b.Write32(0);
  b.WriteMsgType(m.Type());
  b.WriteTag(tag);
  m.Encode(b);
  std::span<const uint8_t> payload;
  if (const Payloader* pl = m.AsPayloader()) payload = pl->Payload();
  Bytes& frame = b.storage();
  PutU32(&frame, 0, static_cast<uint32_t>(frame.size() + payload.size()));
  if (auto w = conn_->Write(frame); !w) return Fail(ConnError(w.error()));
  // The payload goes out straight from the message, without being copied into the frame.
  if (!payload.empty()) {
    if (auto w = conn_->Write(payload); !w) return Fail(ConnError(w.error()));
  }
  return {};
}

// Returns when this entry is done or its deadline passes. A claimed entry cannot time out, because
// the reader may be writing into reply.
Status Client::WaitAndRecv(const std::shared_ptr<Pending>& p, Clock::time_point deadline) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (p->done) {
      if (p->err) return Fail(*p->err);
      return {};
    }
    if (Clock::now() >= deadline && !p->claimed) {
      p->abandoned = true;
      return Fail(Error::Timeout());
    }
    if (!reading_) {
      reading_ = true;
      // HandleOne blocks on the connection and takes mu_ itself, so the lock must be dropped
      // first.
      lk.unlock();
      HandleOne(deadline);
      lk.lock();
      reading_ = false;
      // Wakes the entry's owner if a reply came in, and also lets another waiter take the token,
      // so reading goes on after this thread leaves.
      cv_.notify_all();
      continue;
    }
    if (p->claimed) {
      cv_.wait(lk);  // the claiming reader delivers within its body wait
    } else {
      cv_.wait_until(lk, deadline);
    }
  }
}

void Client::ReleaseTag(Tag tag) { tag_pool_->Put(tag); }

// Takes mu_, so callers must not hold it. Live waiters put back their own tags in Exchange;
// abandoned entries have no waiter left, so theirs are released here.
void Client::FailAll(const Error& e) {
  std::lock_guard lk(mu_);
  for (auto& [tag, p] : pending_) {
    if (p->abandoned) {
      if (p->pooled_tag) ReleaseTag(tag);
      continue;
    }
    p->done = true;
    p->err = e;
  }
  pending_.clear();
  cv_.notify_all();
}

// Fills the pieces in order from consecutive bytes of the stream. After a failure the position in
// the stream is unknown, so callers set broken_.
Status Client::ReadBody(std::span<const std::span<uint8_t>> pieces) {
  size_t total = 0;
  for (auto piece : pieces) total += piece.size();
  if (total == 0) return {};
  if (conn_->HasReadDeadline()) {
    (void)conn_->SetReadDeadline(Clock::now() + kBodyWait);
    for (auto piece : pieces) {
      if (auto s = ReadFull(*conn_, piece); !s) {
        return Fail(ConnError(s.error().IsTimeout() ? ErrNoValidMessage() : s.error()));
      }
    }
    return {};
  }
  // No read deadline to lean on: read on a short-lived thread and wait for
  // it at most the body's second. Its buffer is its own, so an abandoned
  // read never writes into a caller's memory.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Status result;
    Bytes data;
  };
  auto sh = std::make_shared<Shared>();
  sh->data.resize(total);
  // The thread holds its own references to the connection and the shared state, so both outlive
  // this call if the wait gives up.
  std::thread reader([conn = conn_, sh] {
    Status s = ReadFull(*conn, sh->data);
    std::lock_guard lk(sh->mu);
    sh->result = std::move(s);
    sh->done = true;
    sh->cv.notify_all();
  });
  {
    std::unique_lock lk(sh->mu);
    if (!sh->cv.wait_for(lk, kBodyWait, [&] { return sh->done; })) {
      lk.unlock();
      // At most one thread is ever parked here: the failure makes the caller set broken_, and
      // HandleOne then stops before another body read. Assigning over a joinable thread would end
      // the process.
      stray_reader_ = std::move(reader);
      return Fail(ConnError(ErrNoValidMessage()));
    }
  }
  reader.join();
  if (!sh->result) return Fail(ConnError(sh->result.error()));
  size_t off = 0;
  for (auto piece : pieces) {
    std::copy_n(sh->data.begin() + off, piece.size(), piece.begin());
    off += piece.size();
  }
  return {};
}

// Reads past an unwanted body so that the next read starts at a frame header. With n of 0 nothing
// is read.
void Client::Discard(size_t n) {
  Bytes scratch(n);
  std::span<uint8_t> piece(scratch);
  if (auto s = ReadBody(std::span(&piece, 1)); !s) broken_ = s.error();
}

// Reads at most one frame and delivers, drops or fails it. Only the holder of reading_ may call
// it, without mu_. Once an entry is claimed, each path out marks it done, either directly or
// through FailAll; otherwise its waiter would hang.
Client::Turn Client::HandleOne(Clock::time_point deadline) {
  // broken_ is touched only by the token holder.
  if (broken_) {
    FailAll(*broken_);
    return Turn::kHandled;
  }
  const bool deadlines = conn_->HasReadDeadline();
  // Clears the read deadline on each return, so one waiter's limit does not carry over to the next
  // read.
  struct ClearDeadline {
    Connection& c;
    bool on;
    ~ClearDeadline() {
      if (on) (void)c.SetReadDeadline(std::nullopt);
    }
  } clear{*conn_, deadlines};

  // Size in 4 bytes, type in 1 and tag in 2. The size is read alone first, so it can be checked
  // before more is read.
  uint8_t hdr[7];
  if (deadlines) (void)conn_->SetReadDeadline(deadline);
  size_t got = 0;
  while (got < 4) {
    auto n = conn_->Read(std::span(hdr + got, 4 - got));
    if (!n) {
      // Nothing of a frame yet: only this waiter's time is up.
      if (got == 0 && n.error().IsTimeout()) return Turn::kIdle;
      Error e = got > 0 && n.error().IsEof() ? Error::UnexpectedEof() : n.error();
      // Part of a size field has been consumed, so the next read would start in the middle of a
      // frame.
      if (got > 0) broken_ = ConnError(e);
      FailAll(ConnError(e));
      return Turn::kHandled;
    }
    got += *n;
  }
  const uint32_t size = GetU32(std::span(hdr, 4), 0);
  // Refused before anything of that size is allocated or read. The frame
  // boundaries are lost from here on.
  std::optional<Error> bad;
  // The size counts the header too, so 7 is the smallest frame and means an empty body.
  if (size < 7) bad = ConnError(ErrNoValidMessage());
  else if (size > kMaxFrameSize || size > message_size_) bad = ConnError(ErrMessageTooLarge(size, message_size_));
  if (bad) {
    broken_ = *bad;
    FailAll(*bad);
    return Turn::kHandled;
  }
  if (deadlines) (void)conn_->SetReadDeadline(Clock::now() + kBodyWait);
  if (auto s = ReadFull(*conn_, std::span(hdr + 4, 3)); !s) {
    Error e = ConnError(s.error().IsEof() ? Error::UnexpectedEof() : s.error());
    broken_ = e;
    FailAll(e);
    return Turn::kHandled;
  }
  const uint8_t type = hdr[4];
  const Tag tag = GetU16(std::span(hdr, 7), 5);
  const size_t remaining = size - 7;

  std::shared_ptr<Pending> p;
  Message* target = nullptr;
  std::optional<Error> lookup_err;
  bool drop = false;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(tag);
    if (it == pending_.end()) {
      lookup_err = ErrUnexpectedTag();
    } else if (it->second->abandoned) {
      // The caller's reply object may be gone by now, so the body is thrown away whatever its
      // type. Only then is the tag free for reuse.
      drop = true;
      p = it->second;
      pending_.erase(it);
    } else {
      p = it->second;
      // Rlerror may answer any request, so it decodes into its own object and leaves the caller's
      // reply alone.
      if (type == kRlerrorType) {
        p->lerror = std::make_unique<Rlerror>();
        target = p->lerror.get();
      } else if (type == p->reply->Type()) {
        target = p->reply;
      } else {
        lookup_err = ErrBadResponse(type, p->reply->Type());
      }
      // Set under the same lock as the lookup, so the waiter cannot time out between being found
      // and being filled.
      if (target) p->claimed = true;
    }
  }
  if (drop) {
    Discard(remaining);
    if (p->pooled_tag) ReleaseTag(tag);
    return Turn::kHandled;
  }
  if (lookup_err) {
    Discard(remaining);
    FailAll(*lookup_err);
    return Turn::kHandled;
  }

  Bytes body;
  std::span<uint8_t> pieces[2];
  size_t npieces = 0;
  if (Payloader* pl = target->AsPayloader()) {
    const size_t fixed = pl->FixedSize();
    // Too short for the fixed fields. The body is still consumed, which keeps the stream in step
    // for the next frame.
    if (fixed > remaining) {
      Discard(remaining);
      FailAll(ErrNoValidMessage());
      return Turn::kHandled;
    }
    body.resize(fixed);
    pieces[npieces++] = body;
    const size_t rest = remaining - fixed;
    // A read whose data is exactly the size asked for lands in place.
    if (pl->PayloadDestination().size() != rest) pl->SetPayload(Bytes(rest));
    if (rest > 0) pieces[npieces++] = pl->PayloadDestination();
  } else {
    body.resize(remaining);
    pieces[npieces++] = body;
  }
  if (auto s = ReadBody(std::span(pieces, npieces)); !s) {
    broken_ = s.error();
    FailAll(s.error());
    return Turn::kHandled;
  }
  Buffer b(std::move(body));
  // The decoder sees the fixed part only. A failure here does not set broken_, because the whole
  // frame has already been read.
  if (!DecodeExact(*target, b)) {
    FailAll(ErrNoValidMessage());
    return Turn::kHandled;
  }
  {
    std::lock_guard lk(mu_);
    // Looked up again because mu_ was free during the body read and other threads may have changed
    // the table.
    auto it = pending_.find(tag);
    if (it != pending_.end() && it->second == p) pending_.erase(it);
    p->done = true;
  }
  cv_.notify_all();
  return Turn::kHandled;
}

// The fid goes back to the pool if the attach fails; on success the new file carries it.
Result<std::unique_ptr<File>> Client::AttachAs(std::string_view attach_name, UID uid) {
  auto fid = fid_pool_->Get();
  if (!fid) return Fail(ErrOutOfFids());
  Tattach t;
  t.FID = *fid;
  t.Auth.AuthenticationFID = kNoFid;
  t.Auth.AttachName = std::string(attach_name);
  t.Auth.UID = uid;
  Rattach r;
  if (auto s = SendRecv(t, r); !s) {
    fid_pool_->Put(*fid);
    return Fail(s.error());
  }
  return std::unique_ptr<File>(NewFile(*fid));
}

Status Client::Close() { return conn_->Close(); }

std::unique_ptr<ClientFile> Client::NewFile(Fid fid) {
  // shared_from_this needs the client to be owned by a shared_ptr, which New sees to.
  return std::make_unique<ClientFile>(shared_from_this(), fid);
}

}  // namespace corvin::p9
