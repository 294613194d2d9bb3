#include "interp/styx/write_storm.h"

#include <algorithm>
#include <bit>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "interp/args.h"
#include "interp/styx/report_slot.h"
#include "wire/frame_reader.h"
#include "wire/styx/styx_build.h"
#include "wire/styx/styx_reply.h"
#include "wire/styx/styx_types.h"

namespace corvin {

namespace {

// Two rounds of 0..255, so any 256-byte run of the pattern starts inside it.
constexpr std::array<uint8_t, 512> kPattern = [] {
  std::array<uint8_t, 512> p{};
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i);
  return p;
}();

// One exchange of the storm: the request out, one reply in (into a buffer
// kept across exchanges), the ename pulled out of an Rerror. Unlike the
// request operations it leaves the session's last reply alone; the probe
// sets that once at the end.
class Exchanger {
 public:
  Exchanger(StyxSession& s, Clock::time_point deadline) : s_(s), deadline_(deadline) {}

  struct Outcome {
    bool rerror = false;
    std::string ename;
  };

  // An error means the connection can no longer be trusted.
  Result<Outcome> Exchange(std::span<const uint8_t> request) {
    if (auto w = s_.Conn->Write(request); !w) return Fail(w.error());
    if (auto r = ReadFrameInto(*s_.Conn, &reply_); !r) return Fail(r.error());
    Outcome out;
    if (reply_.size() >= 5 && reply_[4] == styx::kRerror) {
      auto e = ParseStyxRerror(reply_);
      if (!e) return Fail(e.error());
      out.rerror = true;
      out.ename = std::move(*e);
    }
    return out;
  }

  const Bytes& reply() const { return reply_; }
  StyxSession& session() { return s_; }
  bool Expired() const { return Clock::now() >= deadline_; }

 private:
  StyxSession& s_;
  const Clock::time_point deadline_;
  Bytes reply_;
};

// What the storm worker owns; the caller reads it only after the worker
// has said it is done.
struct StormState {
  uint64_t written = 0;
  bool broken = false;
  bool capped = false;
  bool efbig = false;
  std::string ename;
};

void runStorm(Exchanger& ex, uint32_t fid, uint64_t target, uint64_t block, StormState* st) {
  Bytes req;
  req.reserve(kStyxTwriteHeaderSize + static_cast<size_t>(std::min(target, block)));
  uint64_t w = 0;
  while (w < target) {
    if (ex.Expired()) break;
    const auto n = static_cast<uint32_t>(std::min(target - w, block));
    FillStormBlock(w, BuildStyxTwriteInto(&req, ex.session().NextTag(), fid, w, n));

    auto out = ex.Exchange(req);
    if (!out) {
      st->broken = true;
      break;
    }
    if (out->rerror) {
      st->capped = true;
      st->efbig = out->ename == "File too large";
      st->ename = std::move(out->ename);
      break;
    }
    auto rw = ParseStyxRwrite(ex.reply());
    if (!rw) {
      st->broken = true;
      break;
    }
    if (rw->count == 0) break;
    w += rw->count;  // a short count: the next block starts where the server stopped
  }
  st->written = w;
}

struct LivenessState {
  bool broken = false;
  bool statOK = false;
  uint64_t length = 0;
  bool verified = false;
};

void runLiveness(Exchanger& ex, uint32_t fid, uint64_t written, uint64_t sample,
                 LivenessState* st) {
  auto stat = ex.Exchange(BuildStyxTstat(ex.session().NextTag(), fid));
  if (!stat) {
    st->broken = true;
    return;
  }
  if (!stat->rerror) {
    if (auto rs = ParseStyxRstat(ex.reply())) {
      st->statOK = true;
      st->length = rs->stat.Length;
    }
  }

  const uint64_t c = std::min(written, sample);
  if (c < 1) {
    st->verified = st->statOK;
    return;
  }
  const uint64_t base = written - c;
  uint64_t p = 0;
  while (p < c) {
    if (ex.Expired()) return;
    auto out = ex.Exchange(
        BuildStyxTread(ex.session().NextTag(), fid, base + p, static_cast<uint32_t>(c - p)));
    if (!out) {
      st->broken = true;
      return;
    }
    if (out->rerror) return;
    auto rr = ParseStyxRread(ex.reply());
    if (!rr || rr->data.empty()) return;
    for (size_t i = 0; i < rr->data.size(); ++i) {
      if (rr->data[i] != static_cast<uint8_t>(base + p + i)) return;
    }
    p += rr->data.size();
  }
  st->verified = true;
}

Object stormResult(bool alive, const StormState& st, uint64_t length, const char* phase) {
  return Object{{"alive", Value(alive)},
                {"capped", Value(st.capped)},
                {"canonical_efbig", Value(st.efbig)},
                {"errno", Value(st.ename)},
                {"bytes_written", Value(st.written)},
                {"length", Value(length)},
                {"phase", Value(phase)}};
}

}  // namespace

void FillStormBlock(uint64_t offset, std::span<uint8_t> out) {
  const size_t start = static_cast<size_t>(offset & 0xFF);
  for (size_t pos = 0; pos < out.size(); pos += 256) {
    const size_t n = std::min<size_t>(256, out.size() - pos);
    std::memcpy(out.data() + pos, kPattern.data() + start, n);
  }
}

Result<OpResult> opWriteStorm(StyxSession& s, const Object& args) {
  auto id = intArg(args, "fid");
  if (!id) return Fail(id.error());
  auto fid = s.FidByID(*id);
  if (!fid) return Fail(fid.error());
  const auto target = static_cast<uint64_t>(std::max<int64_t>(optIntArg(args, "target_bytes", 268435456), 1));
  auto block = static_cast<uint64_t>(std::max<int64_t>(optIntArg(args, "block_size", 65536), 1));
  // A Twrite larger than the negotiated msize is the client's fault, and any
  // msize the server granted is legal: blocks shrink to fit the session. A
  // shrunk block is a power of two, so writes stay aligned with a server's
  // power-of-two storage blocks and a storm that fills a server leaves none
  // of them half used.
  if (s.Msize > kStyxTwriteHeaderSize && block > s.Msize - kStyxTwriteHeaderSize) {
    block = std::bit_floor(s.Msize - kStyxTwriteHeaderSize);
  }
  const auto sample = static_cast<uint64_t>(std::max<int64_t>(optIntArg(args, "sample_len", 65536), 1));
  const Clock::time_point deadline = MillisFromNow(optIntArg(args, "storm_timeout_ms", 20000));

  Connection& conn = *s.Conn;
  Exchanger ex(s, deadline);
  const StormState none;
  std::optional<Object> result;

  // Each worker is joined at the end of its block: when the caller gives up,
  // it closes the connection first, which ends any exchange in progress, so
  // no worker is left taking tags once this operation has returned.
  StormState storm;
  {
    ReportSlot<bool> done;
    std::jthread worker([&] {
      runStorm(ex, *fid, target, block, &storm);
      done.Put(true);
    });
    if (!done.WaitUntil(deadline)) {
      (void)conn.Close();
      result = stormResult(false, none, 0, "storm");
    } else if (storm.broken) {
      (void)conn.Close();
      result = stormResult(false, storm, 0, "storm");
    }
  }

  if (!result) {
    LivenessState live;
    bool finished = true;
    if (!ex.Expired()) {
      ReportSlot<bool> done;
      std::jthread worker([&] {
        runLiveness(ex, *fid, storm.written, sample, &live);
        done.Put(true);
      });
      if (!done.WaitUntil(deadline)) {
        finished = false;
        (void)conn.Close();
      } else if (live.broken) {
        (void)conn.Close();
      }
    }
    if (!finished) {
      result = stormResult(false, storm, 0, "liveness");
    } else if (live.broken) {
      result = stormResult(false, storm, live.length, "liveness");
    } else {
      result = stormResult(live.statOK && live.verified, storm, live.statOK ? live.length : 0,
                           "liveness");
    }
  }
  s.NoteReply(styx::kRread);
  return OpResult{std::move(*result), ""};
}

}  // namespace corvin
