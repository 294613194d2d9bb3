/*
 * Plays the server's side of 9P2000 conversations in memory. Each dial makes a connected pair,
 * hands the client end to the caller and runs the handler on the server end in a new thread. The
 * handlers read a frame, build or look up the answer, put the request in the log and then write,
 * so a test that holds a reply finds its request logged. The builders at the end produce the
 * frames and bodies those answers are made of. Logs and servers have separate mutexes, and the
 * server and any log it uses must outlive the handler threads.
 */
#include "interp/styx/testing/script_server.h"

#include <algorithm>
#include <cstdlib>

#include "base/byte_cursor.h"

#include "base/value.h"
#include "interp/styx/styx_ops.h"
#include "interp/testing/mem_conn.h"
#include "wire/frame_reader.h"
#include "base/byte_order.h"
#include "base/frame_header.h"
#include "wire/styx/styx_types.h"

namespace corvin::styxtest {

void RequestLog::Add(Bytes frame) {
  {
    std::lock_guard lock(mu_);
    frames_.push_back(std::move(frame));
  }
  // Notified after the lock is dropped, so a woken waiter does not block on mu_ at once. Waiters
  // may want different counts, hence all are woken.
  cv_.notify_all();
}

std::vector<Bytes> RequestLog::Snapshot() const {
  std::lock_guard lock(mu_);
  return frames_;
}

// Running out of time is not reported: the result may hold fewer than n frames, or more, so
// callers check its size.
std::vector<Bytes> RequestLog::WaitFor(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return frames_.size() >= n; });
  return frames_;
}

ScriptServer::ScriptServer(Handler handler, size_t capacity)
    : handler_(std::move(handler)), capacity_(capacity) {}

// mu_ is held through the joins, so a handler must not call Dial() or Dials() on its own server.
ScriptServer::~ScriptServer() {
  std::lock_guard lock(mu_);
  // Closing wakes every handler blocked on its connection; the stop request
  // reaches those that wait on nothing but it.
  for (auto& end : ends_) (void)end->Close();
  // Every thread is asked to stop before the first join, so they wind down together rather than
  // one after another.
  for (auto& t : threads_) t.request_stop();
  threads_.clear();  // joins
  // The handlers hold references to these connections, so the ends go only after the joins.
  ends_.clear();
}

DialResult ScriptServer::Dial() {
  MemConnPair pair = NewMemConnPair(capacity_);
  std::lock_guard lock(mu_);
  // The raw pointer stays valid when ends_ grows, because the vector moves the unique_ptrs and not
  // the connections. The handler itself is shared by all threads, so state it captures needs its
  // own locking.
  Connection* server = pair.server.get();
  const int index = static_cast<int>(ends_.size());
  ends_.push_back(std::move(pair.server));
  threads_.emplace_back([this, server, index](std::stop_token stop) { handler_(*server, stop, index); });
  return DialResult{std::move(pair.client), [] { return Status{}; }};
}

// The function captures this server by pointer and must not be called after it is gone.
DialFunc ScriptServer::Dialer() {
  return [this]() -> Result<DialResult> { return Dial(); };
}

// ends_ keeps closed connections until destruction, so this counts every dial made, not the
// connections still open.
int ScriptServer::Dials() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(ends_.size());
}

const StyxOpTable& ProgramStyxOps() {
  static const StyxOpTable ops = StyxOperations();
  return ops;
}

Client Connect(ScriptServer& server) {
  // The dial comes first because the session borrows its connection. Client declares session after
  // dial, so the session is also destroyed first.
  Client c{server.Dial(), nullptr};
  c.session =
      std::make_unique<StyxSession>(NewStyxSession(nullptr, c.dial.conn.get(), &ProgramStyxOps()));
  return c;
}

Result<OpResult> RunOp(StyxSession& s, std::string_view op, std::string_view json_args) {
  auto args = ParseJson(json_args);
  if (!args || !args->is_object()) std::abort();  // a typo in a test table
  return StyxDispatch(s, op, args->as_object());
}

Reply Reply::Of(uint8_t type, Bytes body) { return Reply{Kind::kFrame, type, std::move(body)}; }

Reply Reply::Error(std::string_view ename) { return Of(styx::kRerror, ErrorBody(ename)); }

Reply Reply::Raw(Bytes frame) { return Reply{Kind::kRaw, 0, std::move(frame)}; }
Reply Reply::Close() { return Reply{Kind::kClose, 0, {}}; }
Reply Reply::Silent() { return Reply{Kind::kSilent, 0, {}}; }

// Takes a temporary, so it chains onto a factory: Reply::Silent().After(d).
Reply Reply::After(std::chrono::milliseconds d) && {
  delay = d;
  return std::move(*this);
}

// Every connection starts at the first reply of the script; a redial does not continue where the
// last one stopped.
Handler Sequence(std::vector<Reply> script, RequestLog* log) {
  return [script = std::move(script), log](Connection& peer, std::stop_token, int) {
    for (const Reply& r : script) {
      auto req = ReadFrame(peer);
      if (!req) return;
      // The tag is read before the frame is moved into the log.
      const uint16_t tag = ReadFrameHeader(*req).value_or(FrameHeader{}).tag;
      log->Add(std::move(*req));
      // The delay also holds up a close or a silent step. A stop request does not cut it short, so
      // the server's destructor waits it out.
      if (r.delay.count() > 0) std::this_thread::sleep_for(r.delay);
      switch (r.kind) {
        case Reply::Kind::kFrame:
          if (!peer.Write(Frame(r.type, tag, r.bytes))) return;
          break;
        case Reply::Kind::kRaw:
          if (!peer.Write(r.bytes)) return;
          break;
        case Reply::Kind::kClose:
          (void)peer.Close();
          return;
        case Reply::Kind::kSilent:
          break;
      }
    }
    (void)peer.Close();
  };
}

Handler TinyTreeServer(RequestLog* log) {
  return [log](Connection& peer, std::stop_token, int) {
    for (;;) {
      auto req = ReadFrame(peer);
      // A frame under 7 bytes has no complete size[4] type[1] tag[2] header to answer, so the
      // connection is closed.
      if (!req || req->size() < 7) break;
      const uint8_t type = (*req)[4];
      const uint16_t tag = GetU16(*req, 5);
      ByteCursor c(std::span<const uint8_t>(*req).subspan(7));
      Bytes reply;
      switch (type) {
        case styx::kTversion: {
          uint32_t msize = 8192;
          c.U32(&msize);
          reply = Frame(styx::kRversion, tag, VersionBody(msize, "9P2000"));
          break;
        }
        case styx::kTattach:
          reply = Frame(styx::kRattach, tag, QidBody(StyxQid{0x80, 0, 1}));
          break;
        case styx::kTwalk: {
          // The fids are read only to reach the name count; no fid table is kept, so a walk from
          // an unbound fid works too.
          uint32_t fid = 0, newfid = 0;
          uint16_t n = 0;
          c.U32(&fid) && c.U32(&newfid) && c.U16(&n);
          std::vector<StyxQid> qids;
          bool missing = false;
          for (uint16_t i = 0; i < n; ++i) {
            std::string name;
            // One wrong name fails the whole walk: present/x draws the error, not a partial Rwalk.
            if (!c.String(&name) || name != "present") missing = true;
            // Paths start at 2 because the attach qid has path 1.
            qids.push_back(StyxQid{0, 0, 2u + i});
          }
          reply = missing ? Frame(styx::kRerror, tag, ErrorBody("file does not exist"))
                          : Frame(styx::kRwalk, tag, QidsBody(qids));
          break;
        }
        case styx::kTclunk:
          reply = Frame(styx::kRclunk, tag, {});
          break;
        case styx::kTremove:
          reply = Frame(styx::kRremove, tag, {});
          break;
        default:
          reply = Frame(styx::kRerror, tag, ErrorBody("not supported here"));
      }
      // Logged only now, since the cursor above still points into the request's bytes.
      log->Add(std::move(*req));
      if (!peer.Write(reply)) break;
    }
    (void)peer.Close();
  };
}

std::vector<std::string> DescribeRequests(const std::vector<Bytes>& frames) {
  std::vector<std::string> out;
  for (const Bytes& f : frames) {
    // A frame too short to hold a type byte is listed as "type 0".
    const uint8_t type = f.size() > 4 ? f[4] : 0;
    ByteCursor c(f.size() >= 7 ? std::span<const uint8_t>(f).subspan(7) : std::span<const uint8_t>());
    uint32_t fid = 0, newfid = 0;
    switch (type) {
      case styx::kTversion:
        out.push_back("Tversion");
        break;
      case styx::kTattach:
        c.U32(&fid);
        out.push_back("Tattach fid=" + std::to_string(fid));
        break;
      case styx::kTwalk: {
        uint16_t n = 0;
        c.U32(&fid) && c.U32(&newfid) && c.U16(&n);
        std::string names;
        for (uint16_t i = 0; i < n; ++i) {
          std::string name;
          c.String(&name);
          names += (i ? "/" : "") + name;
        }
        out.push_back("Twalk fid=" + std::to_string(fid) + " newfid=" + std::to_string(newfid) +
                      " names=" + names);
        break;
      }
      case styx::kTclunk:
        c.U32(&fid);
        out.push_back("Tclunk fid=" + std::to_string(fid));
        break;
      case styx::kTremove:
        c.U32(&fid);
        out.push_back("Tremove fid=" + std::to_string(fid));
        break;
      default:
        out.push_back("type " + std::to_string(type));
    }
  }
  return out;
}

Handler FileServer(FileServerOptions o, RequestLog* log) {
  return [o = std::move(o), log](Connection& peer, std::stop_token stop, int) {
    // Local to the handler call, so each connection starts with an empty file.
    Bytes file;
    bool first = true;
    for (;;) {
      auto req = ReadFrame(peer);
      const std::optional<FrameHeader> h = req ? ReadFrameHeader(*req) : std::nullopt;
      if (!h) return;
      const Bytes& f = *req;
      const uint8_t type = h->type;
      const uint16_t tag = h->tag;
      Bytes out;
      // Past the 7-byte header come fid[4], offset[8] at 11 and count[4] at 19, with a write's
      // data at 23. Shorter frames fall through to "unexpected".
      if (type == styx::kTwrite && f.size() >= 23) {
        const uint64_t off = GetU64(f, 11);
        // The cap is tested against the shortened count: with max_write 4 and cap 100, a 10-byte
        // write at 96 ends at 100 and is accepted.
        const uint32_t count = std::min(GetU32(f, 19), o.max_write);
        if (o.break_rwrite) {
          out = Frame(styx::kRwrite, tag, {});
        } else if (off + count > o.cap) {
          Bytes body;
          AppendString(&body, o.cap_ename);
          out = Frame(styx::kRerror, tag, body);
        } else {
          // The file only grows, and a gap fills with zeros: 4 bytes at offset 8 of an empty file
          // make 12.
          if (file.size() < off + count) file.resize(off + count);
          std::copy_n(f.begin() + 23, count, file.begin() + static_cast<std::ptrdiff_t>(off));
          out = Frame(styx::kRwrite, tag, U32Body(count));
        }
      } else if (type == styx::kTread && f.size() >= 23) {
        if (!o.ignore_reads) {
          // Limiting the offset first keeps the subtraction below from wrapping. For a 10-byte
          // file, offset 8 with count 100 gives 2 bytes, and offset 50 gives none.
          const uint64_t off = std::min<uint64_t>(GetU64(f, 11), file.size());
          const uint64_t n = std::min<uint64_t>(GetU32(f, 19), file.size() - off);
          std::string data(reinterpret_cast<const char*>(file.data()) + off, n);
          // The position is absolute in the file, so the same byte changes however the reads are
          // split. Only the reply is altered, not the stored file.
          if (o.corrupt_at && *o.corrupt_at >= off && *o.corrupt_at < off + n) {
            data[*o.corrupt_at - off] ^= 0x01;
          }
          out = Frame(styx::kRread, tag, ReadBody(data));
        }
      } else if (type == styx::kTstat) {
        StyxStat st;
        st.Qid.Path = 7;
        st.Mode = 0644;
        st.Length = file.size();
        st.Name = "f";
        out = Frame(styx::kRstat, tag, StatBody(st));
      } else {
        Bytes body;
        AppendString(&body, "unexpected");
        out = Frame(styx::kRerror, tag, body);
      }
      // Keep only what the tests look at: a storm's Twrites would otherwise
      // be copied whole into the log.
      log->Add(Bytes(f.begin(), f.begin() + std::min<size_t>(f.size(), 64)));
      // An empty out means an ignored read, which gets no answer.
      if (!out.empty() && !peer.Write(out)) return;
      // The connection is left open but unread. Nothing here blocks on it, so only the stop
      // request ends the wait.
      if (first && o.stop_reading_after_first) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return;
      }
      first = false;
    }
  };
}

Bytes Frame(uint8_t type, uint16_t tag, std::span<const uint8_t> body) {
  Bytes out;
  // The size field counts the header too: a 4-byte body gives 11.
  const auto size = static_cast<uint32_t>(kFrameHeaderSize + body.size());
  AppendFrameHeader(&out, FrameHeader{size, type, tag});
  AppendBytes(&out, body);
  return out;
}

Bytes QidBody(const StyxQid& q) {
  Bytes out;
  AppendStyxQid(&out, q);
  return out;
}

Bytes QidsBody(const std::vector<StyxQid>& qids) {
  Bytes out;
  AppendU16(&out, static_cast<uint16_t>(qids.size()));
  for (const StyxQid& q : qids) AppendStyxQid(&out, q);
  return out;
}

Bytes OpenBody(const StyxQid& q, uint32_t iounit) {
  Bytes out = QidBody(q);
  AppendU32(&out, iounit);
  return out;
}

Bytes ReadBody(std::string_view data) {
  Bytes out;
  // The count precedes the data, so empty data still yields a 4-byte body, which a 9P client takes
  // as end of file.
  AppendU32(&out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes ErrorBody(std::string_view ename) {
  Bytes body;
  AppendString(&body, ename);
  return body;
}

Bytes U32Body(uint32_t v) {
  Bytes out;
  AppendU32(&out, v);
  return out;
}

Bytes StatBody(const StyxStat& st) {
  // Encoded first because the record's length goes in front of it.
  Bytes rec = EncodeStyxStat(st);
  Bytes out;
  AppendU16(&out, static_cast<uint16_t>(rec.size()));
  AppendBytes(&out, rec);
  return out;
}

Bytes VersionBody(uint32_t msize, std::string_view version) {
  Bytes out;
  AppendU32(&out, msize);
  AppendString(&out, version);
  return out;
}

}  // namespace corvin::styxtest
