#include "interp/styx/frame_ops.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "interp/args.h"
#include "interp/styx/report_slot.h"
#include "interp/styx/styx_names.h"
#include "wire/frame_reader.h"
#include "base/byte_order.h"
#include "base/frame_header.h"
#include "wire/styx/styx_reply.h"
#include "wire/styx/styx_types.h"

namespace corvin {

namespace {

// The ename of an Rerror frame, empty for any other frame and for an Rerror
// that does not parse: these maps describe what came back, they never fail.
std::string enameOf(std::span<const uint8_t> frame) {
  if (frame.size() < 5 || frame[4] != styx::kRerror) return {};
  auto e = ParseStyxRerror(frame);
  return e ? *e : std::string();
}

// Reads one frame within the raw-reply wait. A connection that can bound a
// read does so itself; on one that cannot, the read runs beside a timer, and
// when the timer wins the connection is closed to release the reader: a
// server that stays silent has given up the stream either way.
probeReply readWithinWait(Connection& conn) {
  if (conn.HasReadDeadline()) {
    armReadDeadline(conn, kRawReplyWait);
    return classifyProbeRead(ReadFrame(conn));
  }
  ReportSlot<Result<Bytes>> slot;
  std::jthread reader([&conn, &slot] { slot.Put(ReadFrame(conn)); });
  if (auto got = slot.WaitUntil(Clock::now() + kRawReplyWait)) {
    return classifyProbeRead(std::move(*got));
  }
  (void)conn.Close();
  reader.join();
  return probeReply{std::nullopt, probeReply::kSilent};
}

// Sends one hand-made frame on conn and reads what comes back within the
// raw-reply wait. A reply that cannot be read is a result, not an error.
Result<Object> sendAndRead(Connection& conn, std::span<const uint8_t> frame,
                           std::string_view op) {
  if (auto w = conn.Write(frame); !w) return Fail(w.error().Wrap(fmt::format("{}.write", op)));
  return rawReplyMap(readWithinWait(conn));
}

Result<Bytes> hexArg(const Object& args, std::string_view key, std::string_view op) {
  auto text = stringArg(args, key);
  if (!text) return Fail(text.error());
  auto bytes = HexDecode(*text);
  if (!bytes) return Fail(bytes.error().Wrap(fmt::format("{}.{}", op, key)));
  return bytes;
}

}  // namespace

Object summarizeStyxReply(std::span<const uint8_t> frame) {
  const std::optional<FrameHeader> h = ReadFrameHeader(frame);
  if (!h) {
    return Object{{"type", Value(-1)}, {"type_name", Value("")}, {"tag", Value(-1)},
                  {"ename", Value("")}};
  }
  return Object{{"type", Value(int64_t{h->type})},
                {"type_name", Value(StyxReplyName(h->type))},
                {"tag", Value(int64_t{h->tag})},
                {"ename", Value(enameOf(frame))}};
}

probeReply classifyProbeRead(Result<Bytes> read) {
  if (read) return probeReply{std::move(*read), probeReply::kFrame};
  // Only a wait that ran out is silence; end of stream, a reset, a frame cut
  // off part-way or a size the reader refuses all end the exchange.
  if (read.error().IsTimeout()) return probeReply{std::nullopt, probeReply::kSilent};
  return probeReply{std::nullopt, probeReply::kClosed};
}

Object rawReplyMap(const probeReply& reply) {
  if (!reply.frame) {
    return Object{{"type", Value()},
                  {"tag", Value(-1)},
                  {"ename", Value("")},
                  {"closed", Value(reply.how == probeReply::kClosed)},
                  {"silent", Value(reply.how == probeReply::kSilent)}};
  }
  Object m = summarizeStyxReply(*reply.frame);
  m.erase("type_name");
  m["closed"] = Value(false);
  m["silent"] = Value(false);
  return m;
}

void armReadDeadline(Connection& conn, Clock::duration d) {
  if (conn.HasReadDeadline()) (void)conn.SetReadDeadline(Clock::now() + d);
}

void clearReadDeadline(Connection& conn) {
  if (conn.HasReadDeadline()) (void)conn.SetReadDeadline(std::nullopt);
}

Result<OpResult> opSendRawFrame(StyxSession& s, const Object& args) {
  if (!s.Dialer) return Fail("send_raw_frame requires a Dialer");
  auto frame = hexArg(args, "hex", "send_raw_frame");
  if (!frame) return Fail(frame.error());
  auto dialed = s.Dialer();
  if (!dialed) return Fail(dialed.error().Wrap("send_raw_frame.dial"));
  // The probe's connection is its own: closed, and whatever the dial started
  // (a child server) released, on every way out.
  OwnedConnection conn(std::move(*dialed));

  auto reply = sendAndRead(conn, *frame, "send_raw_frame");
  if (!reply) return Fail(reply.error());
  return OpResult{std::move(*reply), ""};
}

Result<OpResult> opSendSessionFrame(StyxSession& s, const Object& args) {
  auto frame = hexArg(args, "hex", "send_session_frame");
  if (!frame) return Fail(frame.error());
  auto reply = sendAndRead(*s.Conn, *frame, "send_session_frame");
  // Later steps wait for their replies as long as it takes again.
  clearReadDeadline(*s.Conn);
  if (!reply) return Fail(reply.error());
  return OpResult{std::move(*reply), ""};
}

Result<OpResult> opSendSessionFrames(StyxSession& s, const Object& args) {
  auto it = args.find("frames");
  if (it == args.end()) return Fail("send_session_frames requires \"frames\"");
  if (!it->second.is_list()) {
    return Failf("send_session_frames.frames: want array, got {}", KindName(it->second));
  }
  const List& frames = it->second.as_list();
  // The tags of the batch still owed a reply, and the Tflushes in it by tag
  // with their oldtag.
  std::multiset<uint16_t> pending;
  std::map<uint16_t, uint16_t> flushes;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (!frames[i].is_string()) {
      return Failf("send_session_frames.frames[{}]: want hex string, got {}", i,
                   KindName(frames[i]));
    }
    auto bytes = HexDecode(frames[i].as_string());
    if (!bytes) return Fail(bytes.error().Wrap(fmt::format("send_session_frames.frames[{}]", i)));
    if (auto w = s.Conn->Write(*bytes); !w) {
      return Fail(w.error().Wrap(fmt::format("send_session_frames.write[{}]", i)));
    }
    if (std::optional<FrameHeader> h = ReadFrameHeader(*bytes)) {
      if (h->type == styx::kTflush && bytes->size() >= kFrameHeaderSize + 2) {
        flushes[h->tag] = GetU16(*bytes, kFrameHeaderSize);
      }
      pending.insert(h->tag);
    }
  }

  int64_t want = static_cast<int64_t>(frames.size());
  if (args.contains("expect_replies")) {
    auto n = intArg(args, "expect_replies");
    if (!n) return Fail(n.error());
    want = std::max<int64_t>(*n, 0);  // fewer than none is none
  }

  List replies;
  Object byTag;
  // A request of the batch that a Tflush of the batch names is owed nothing
  // more once that flush is answered: a server honouring the flush never
  // answers it afterwards. When that has happened and every other request
  // has its reply, the batch is complete, and waiting out the reply window
  // for a reply that must not come would only cost time. A late answer that
  // does come while others are still owed is read like any other.
  bool settled_by_flush = false;
  for (int64_t i = 0; i < want; ++i) {
    if (settled_by_flush && pending.empty()) break;
    armReadDeadline(*s.Conn, kRawReplyWait);
    auto frame = ReadFrame(*s.Conn);
    if (!frame) break;
    Object summary = summarizeStyxReply(*frame);
    const int64_t type = summary["type"].as_int();
    if (type >= 0) s.NoteReply(static_cast<int>(type));
    if (const int64_t tag = summary["tag"].as_int(); tag >= 0) {
      const auto t = static_cast<uint16_t>(tag);
      if (auto p = pending.find(t); p != pending.end()) pending.erase(p);
      if (auto f = flushes.find(t); f != flushes.end() && pending.erase(f->second) > 0) {
        settled_by_flush = true;
      }
    }
    byTag[std::to_string(summary["tag"].as_int())] = Value(summary);
    replies.emplace_back(std::move(summary));
  }
  clearReadDeadline(*s.Conn);

  const auto count = static_cast<int64_t>(replies.size());
  return OpResult{Object{{"replies", Value(std::move(replies))},
                         {"by_tag", Value(std::move(byTag))},
                         {"count", Value(count)}},
                  ""};
}

Result<OpResult> opSleep(StyxSession& /*s*/, const Object& args) {
  using namespace std::chrono;
  if (optBoolArg(args, "until_next_second")) {
    int64_t margin = 50;
    if (args.contains("margin_ms")) {
      auto m = intArg(args, "margin_ms");
      if (!m) return Fail(m.error().Wrap("sleep"));
      if (*m < 0) return Failf("sleep.margin_ms: must be >= 0, got {}", *m);
      margin = *m;
    }
    // Fixtures use this to put the next request into a new second of the
    // server's clock, so it is the wall clock that counts here.
    auto now = system_clock::now().time_since_epoch();
    auto intoSecond = now - duration_cast<seconds>(now);
    std::this_thread::sleep_for(seconds(1) - intoSecond + milliseconds(margin));
    return OpResult{};
  }
  auto ms = intArg(args, "ms");
  if (!ms) return Fail(ms.error().Wrap("sleep"));
  if (*ms < 1) return Failf("sleep.ms: must be > 0, got {}", *ms);
  std::this_thread::sleep_for(milliseconds(*ms));
  return OpResult{};
}

Result<OpResult> opNow(StyxSession& /*s*/, const Object& /*args*/) {
  using namespace std::chrono;
  const int64_t sec = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  return OpResult{Object{{"sec", Value(sec)}}, ""};
}

}  // namespace corvin
