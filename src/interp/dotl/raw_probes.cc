/*
 * Sends hand-made 9P frames over connections of their own and judges how the server reacts. The
 * three operations prepare their input, dial through the session's Dialer, write through a
 * RawTransport and wait for a reply; the session's shared client takes no part. readOnce turns
 * what the stream does into a readResult, classifyOutcome reduces that to one word, and
 * verifyOutcome holds the word against the expected outcome. opVersion skips those last two steps
 * and parses the reply instead.
 */
#include "interp/dotl/raw_probes.h"

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "base/byte_order.h"
#include "interp/args.h"
#include "wire/message_encoder.h"
#include "wire/rversion.h"

namespace corvin::dotl {

namespace {

constexpr uint32_t kMaxProbeBody = 0x3FFFFF9;  // size - 7 above this: not read
constexpr size_t kReportBytes = 64;

// The timeout kind is what makes classifyOutcome say "hang" and not "crash".
Error errDeadlineExceeded() { return Error("deadline exceeded", Error::Kind::kTimeout); }

std::string hexOf(std::span<const uint8_t> b) { return HexEncode(b); }

// A missing, empty or non-string outcome means "either", so a probe without one must be met with
// an error reply or a close.
std::string expectedOutcome(const Value* v) {
  if (v == nullptr || !v->is_string() || v->as_string().empty()) return "either";
  return v->as_string();
}

const Value* member(const Object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

}  // namespace

// Accepts one hex string, or a list that mixes hex strings with {"message": ...} objects to be
// encoded. A successful result holds at least one frame, which opSendRawFrame needs when it takes
// the last one as the probe.
Result<std::vector<hexFrame>> hexFramesArg(const Object& args, std::string_view key) {
  const Value* v = member(args, key);
  if (v == nullptr) return Failf("missing arg {}", Quote(key));
  if (v->is_string()) {
    auto b = HexDecode(v->as_string());
    if (!b) return Fail(b.error().Wrap("hex"));
    return std::vector<hexFrame>{{v->as_string(), std::move(*b)}};
  }
  if (!v->is_list()) {
    return Failf("arg {}: want string or []string, got {}", Quote(key), KindName(*v));
  }
  const List& l = v->as_list();
  if (l.empty()) return Failf("arg {}: empty frame array", Quote(key));
  std::vector<hexFrame> frames;
  for (size_t i = 0; i < l.size(); ++i) {
    const Value& e = l[i];
    if (e.is_string()) {
      auto b = HexDecode(e.as_string());
      if (!b) return Fail(b.error().Wrap(fmt::format("arg {}[{}]: hex", Quote(key), i)));
      frames.push_back({e.as_string(), std::move(*b)});
    } else if (e.is_object()) {
      const Value* m = member(e.as_object(), "message");
      if (m == nullptr) {
        return Failf("arg {}[{}]: object element must have a \"message\" key", Quote(key), i);
      }
      if (!m->is_object()) {
        return Failf("arg {}[{}].message: want object, got {}", Quote(key), i, KindName(*m));
      }
      auto b = EncodeMessage(*m);
      if (!b) return Fail(b.error().Wrap(fmt::format("arg {}[{}].message", Quote(key), i)));
      // The hex text is made before the bytes are moved out; a braced list is evaluated from left
      // to right. The "message[...]" form marks in error reports that the frame was encoded and
      // not typed in.
      frames.push_back({"message[" + hexOf(*b) + "]", std::move(*b)});
    } else {
      return Failf("arg {}[{}]: want hex string or {{message:{{\u2026}}}}, got {}", Quote(key), i,
                   KindName(e));
    }
  }
  return frames;
}

// Reads one frame: a 4-byte size that counts itself, then the rest. The end of the stream in place
// of a size is a close.
readResult readOnce(Connection& conn) {
  readResult r;
  Bytes size(4);
  if (Status st = ReadFull(conn, size); !st) {
    if (st.error().kind() == Error::Kind::kEof) {
      r.closed = true;
    } else {
      r.err = st.error();
    }
    return r;
  }
  r.data = size;
  const uint32_t n = GetU32(size, 0);
  // The subtraction is unsigned, so a size below 7 wraps to a huge value and one test catches both
  // ends: 6 - 7 becomes 0xFFFFFFFF. Such a frame returns with its 4 size bytes alone, which
  // classifyOutcome calls "corrupt". This also bounds the allocation below.
  if (n - 7u > kMaxProbeBody) return r;
  // n is at least 7 here, so the body has at least 3 bytes.
  Bytes body(n - 4);
  if (Status st = ReadFull(conn, body); !st) {
    // The stream ending inside a frame is a crash, not a clean close.
    r.err = st.error().kind() == Error::Kind::kEof ? Error::UnexpectedEof() : st.error();
    return r;
  }
  r.data.insert(r.data.end(), body.begin(), body.end());
  return r;
}

// The order of the tests matters. A stream that breaks inside a body leaves 4 bytes in data, and
// checking err first makes that a "crash" and not "corrupt". Byte 4, right after the size, is the
// message type.
std::string classifyOutcome(const readResult& r) {
  if (r.closed) return "close";
  if (r.err) return r.err->kind() == Error::Kind::kTimeout ? "hang" : "crash";
  if (r.data.size() < 7) return "corrupt";
  if (r.data[4] == 7) return "rlerror";
  return "accept";
}

// "either" takes an error reply or a close, and "any" takes whatever is not a hang or a crash, so
// "accept" and "corrupt" pass there. Other words, "accept" among them, are rejected as
// expectations.
Status verifyOutcome(std::string_view observed, std::string_view expected,
                     std::string_view requestHex, std::span<const uint8_t> reply) {
  bool pass = false;
  if (expected == "either") {
    pass = observed == "rlerror" || observed == "close";
  } else if (expected == "rlerror" || expected == "close") {
    pass = observed == expected;
  } else if (expected == "any") {
    pass = observed != "hang" && observed != "crash";
  } else {
    return Failf("unknown expected outcome {}", Quote(expected));
  }
  if (pass) return {};
  // A 100-byte reply is shown as its first 64 bytes, 128 hex digits, followed by the total of 100.
  std::string shown = hexOf(reply.first(std::min(reply.size(), kReportBytes)));
  std::string note =
      reply.size() > kReportBytes ? fmt::format(" (truncated; {} total)", reply.size()) : "";
  return Failf("wire-robustness violation: observed={} expected={}\n  request hex: {}\n  reply hex: {}{}",
               observed, expected, requestHex, shown, note);
}

RawTransport::~RawTransport() {
  // Closing releases a reader still blocked on the stream.
  (void)conn_->Close();
  // A joinable std::thread must not be destroyed, and the readers use the connection through a
  // bare pointer, so they have to end before conn_ goes away.
  for (auto& t : readers_) t.join();
}

Status RawTransport::WriteRaw(std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    auto n = conn_->Write(bytes.subspan(done));
    if (!n) return Fail(n.error());
    // A write that reports success but takes no bytes would keep this loop going forever.
    if (*n == 0) return Fail("short write");
    done += *n;
  }
  return {};
}

// Reads on a helper thread so that the wait can be given up. A timeout below one tick means no
// limit, and the read then runs on the calling thread. After a timeout the helper is still reading
// this stream, so a later call would compete with it for bytes; the operations here return after a
// hang.
readResult RawTransport::ReadReplyOrClose(Duration timeout) {
  if (timeout < Duration(1)) return readOnce(*conn_);
  struct slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<readResult> result;
  };
  // Shared with the reader, which may deliver its result long after this call has timed out and
  // returned.
  auto sl = std::make_shared<slot>();
  Connection* conn = conn_.get();
  readers_.emplace_back([conn, sl] {
    readResult r = readOnce(*conn);
    std::lock_guard lock(sl->mu);
    sl->result = std::move(r);
    sl->cv.notify_one();
  });
  std::unique_lock lock(sl->mu);
  // The predicate covers a reader that finishes before the wait begins, when its notification
  // would find nobody waiting.
  if (!sl->cv.wait_for(lock, timeout, [&] { return sl->result.has_value(); })) {
    readResult r;
    r.err = errDeadlineExceeded();
    return r;
  }
  return std::move(*sl->result);
}

// All frames share one connection: those before the last set up the state, and the last is the
// probe that gets judged. Frames are decoded before dialing, so a malformed argument opens no
// connection.
Result<OpResult> opSendRawFrame(Session& s, const Object& args) {
  auto frames = hexFramesArg(args, "hex");
  if (!frames) return Fail(frames.error());
  std::string comment = optStringArg(args, "comment", "");
  std::string expected = expectedOutcome(member(args, "outcome"));
  if (!s.Dialer) return Fail("send_raw_frame requires Session.Dialer to be set");
  auto conn = s.Dialer();
  if (!conn) return Fail(conn.error().Wrap("dial"));
  RawTransport t(std::move(*conn));

  // With three frames, indexes 0 and 1 are setup and are reported as frames 1 and 2. Each must get
  // a normal reply before the next is written; even an error reply stops the run, because the
  // probe would then meet a different state.
  for (size_t i = 0; i + 1 < frames->size(); ++i) {
    const hexFrame& f = (*frames)[i];
    if (Status st = t.WriteRaw(f.bytes); !st) {
      return Fail(st.error().Wrap(fmt::format("setup frame {} write", i + 1)));
    }
    readResult r = t.ReadReplyOrClose(kProbeReplyWait);
    std::string got = classifyOutcome(r);
    if (got != "accept") {
      return Failf("setup frame {} ({}): expected normal reply, observed={}\n  request hex: {}\n  reply hex: {}",
                   i + 1, f.hex, got, f.hex, hexOf(r.data));
    }
  }
  const hexFrame& probe = frames->back();
  if (Status st = t.WriteRaw(probe.bytes); !st) return Fail(st.error().Wrap("probe frame write"));
  readResult r = t.ReadReplyOrClose(kProbeReplyWait);
  std::string got = classifyOutcome(r);
  if (Status v = verifyOutcome(got, expected, probe.hex, r.data); !v) {
    if (comment.empty()) return Fail(v.error());
    return Fail(v.error().WrapAs(fmt::format("{} (comment: {})", v.error().message(), comment)));
  }
  return OpResult{Object{{"observed", Value(got)}}, ""};
}

// A single-frame probe built from a message description. The expected outcome sits inside "expect"
// here, not at the top level as in send_raw_frame.
Result<OpResult> opSendMessage(Session& s, const Object& args) {
  const Value* m = member(args, "message");
  if (m == nullptr) return Fail("send_message: missing args.message");
  if (!m->is_object()) return Failf("send_message: args.message must be object; got {}", KindName(*m));
  auto frame = EncodeMessage(*m);
  if (!frame) return Fail(frame.error().Wrap("send_message: encode"));
  const Value* expect = member(args, "expect");
  std::string expected =
      expectedOutcome(expect && expect->is_object() ? expect->Find("outcome") : nullptr);
  if (!s.Dialer) return Fail("send_message requires Session.Dialer to be set");
  auto conn = s.Dialer();
  if (!conn) return Fail(conn.error().Wrap("dial"));
  RawTransport t(std::move(*conn));
  if (Status st = t.WriteRaw(*frame); !st) return Fail(st.error().Wrap("write"));
  readResult r = t.ReadReplyOrClose(kProbeReplyWait);
  std::string got = classifyOutcome(r);
  if (Status v = verifyOutcome(got, expected, hexOf(*frame), r.data); !v) return Fail(v.error());
  return OpResult{Object{{"observed", Value(got)}}, ""};
}

Result<OpResult> opVersion(Session& s, const Object& args) {
  ArgReader a(args);
  int64_t msize = a.Read(intArg, "msize");
  std::string version = a.Read(stringArg, "version");
  if (!a.ok()) return a.Failure();
  if (!s.Dialer) return Fail("version op requires a session Dialer (none configured)");
  auto conn = s.Dialer();
  if (!conn) return Fail(conn.error().Wrap("version op: dial"));
  RawTransport t(std::move(*conn));

  Bytes req;
  // 13 is the fixed part: 4 bytes of size, 1 of type, 2 of tag, 4 of msize and 2 of string length.
  // With the 8-byte version "9P2000.L" the frame is 21 bytes long.
  AppendU32(&req, static_cast<uint32_t>(13 + version.size()));
  AppendU8(&req, 100);
  // 0xFFFF is the protocol's "no tag" value, which version requests carry.
  AppendU16(&req, 0xFFFF);
  AppendU32(&req, static_cast<uint32_t>(msize));
  AppendU16(&req, static_cast<uint16_t>(version.size()));
  req.insert(req.end(), version.begin(), version.end());
  if (Status st = t.WriteRaw(req); !st) return Fail(st.error().Wrap("version op: write Tversion"));

  readResult r = t.ReadReplyOrClose(kProbeReplyWait);
  // A close is kept in its own flag and leaves err unset, so it needs its own test before the
  // reply is parsed.
  if (r.closed) return Fail(Error::Eof().Wrap("version op: read Rversion"));
  if (r.err) return Fail(r.err->Wrap("version op: read Rversion"));
  auto rv = ParseRversion(r.data);
  if (!rv) return Fail(rv.error().Wrap("version op: parse Rversion"));
  return OpResult{Object{{"msize", Value(Int64{static_cast<int64_t>(rv->msize)})},
                         {"version", Value(rv->version)}},
                  ""};
}

}  // namespace corvin::dotl
