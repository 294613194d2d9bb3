#include "wire/styx/styx_reply.h"


#include <fmt/format.h>

#include "base/byte_order.h"

namespace corvin {

namespace {

// Steps 1 and 2 of every parser: the length failure is the caller's text, the
// type failure is common.
Status CheckType(std::span<const uint8_t> f, uint8_t want) {
  if (f[4] != want) return Fail(styxReplyTypeError(want, f[4]));
  return {};
}

// Rflush, Rclunk, Rremove, Rwstat: header only.
Result<uint16_t> ParseEmpty(std::span<const uint8_t> f, uint8_t want, std::string_view name) {
  if (f.size() < 7) return Failf("{}: frame too short", name);
  if (auto s = CheckType(f, want); !s) return Fail(s.error());
  return GetU16(f, 5);
}

// Ropen, Rcreate: qid[13] iounit[4].
Result<StyxOpenReply> ParseOpenLike(std::span<const uint8_t> f, uint8_t want, std::string_view name) {
  if (f.size() < 24) return Failf("{}: frame too short ({})", name, f.size());
  if (auto s = CheckType(f, want); !s) return Fail(s.error());
  StyxOpenReply r;
  r.tag = GetU16(f, 5);
  auto q = decodeStyxQid(f.subspan(7));
  if (!q) return Fail(q.error().Wrap(fmt::format("{}.qid", name)));
  r.qid = q->value;
  r.iounit = GetU32(f, 20);
  return r;
}

}  // namespace

Error styxReplyTypeError(uint8_t wanted, uint8_t received) {
  std::string text = fmt::format("{}: reply type byte = {} ({}), want {} ({})", styxMsgName(wanted),
                                 received, styxMsgName(received), wanted, styxMsgName(wanted));
  if (wanted != styx::kRerror) text += fmt::format(" or {} (Rerror, the failure reply)", styx::kRerror);
  return Error(std::move(text));
}

Result<StyxQidReply> ParseStyxRattach(std::span<const uint8_t> f) {
  if (f.size() < 20) return Failf("Rattach: frame too short ({}, want >= 20)", f.size());
  if (auto s = CheckType(f, styx::kRattach); !s) return Fail(s.error());
  StyxQidReply r;
  r.tag = GetU16(f, 5);
  auto q = decodeStyxQid(f.subspan(7));
  if (!q) return Fail(q.error().Wrap("Rattach.qid"));
  r.qid = q->value;
  return r;
}

Result<StyxQidReply> ParseStyxRauth(std::span<const uint8_t> f) {
  if (f.size() < 20) return Failf("Rauth: frame too short ({})", f.size());
  if (auto s = CheckType(f, styx::kRauth); !s) return Fail(s.error());
  StyxQidReply r;
  r.tag = GetU16(f, 5);
  auto q = decodeStyxQid(f.subspan(7));
  if (!q) return Fail(q.error().Wrap("Rauth.aqid"));
  r.qid = q->value;
  return r;
}

Result<uint16_t> ParseStyxRflush(std::span<const uint8_t> f) { return ParseEmpty(f, styx::kRflush, "Rflush"); }
Result<uint16_t> ParseStyxRclunk(std::span<const uint8_t> f) { return ParseEmpty(f, styx::kRclunk, "Rclunk"); }
Result<uint16_t> ParseStyxRremove(std::span<const uint8_t> f) { return ParseEmpty(f, styx::kRremove, "Rremove"); }
Result<uint16_t> ParseStyxRwstat(std::span<const uint8_t> f) { return ParseEmpty(f, styx::kRwstat, "Rwstat"); }

Result<StyxOpenReply> ParseStyxRopen(std::span<const uint8_t> f) { return ParseOpenLike(f, styx::kRopen, "Ropen"); }
Result<StyxOpenReply> ParseStyxRcreate(std::span<const uint8_t> f) {
  return ParseOpenLike(f, styx::kRcreate, "Rcreate");
}

Result<StyxWalkReply> ParseStyxRwalk(std::span<const uint8_t> f) {
  if (f.size() < 9) return Failf("Rwalk: frame too short ({})", f.size());
  if (auto s = CheckType(f, styx::kRwalk); !s) return Fail(s.error());
  StyxWalkReply r;
  r.tag = GetU16(f, 5);
  size_t nwqid = GetU16(f, 7);
  if (f.size() < 9 + kStyxQidSize * nwqid) {
    return Failf("Rwalk: declared {} qids, frame has {} bytes after header", nwqid, f.size() - 9);
  }
  r.qids.reserve(nwqid);
  size_t off = 9;
  for (size_t i = 0; i < nwqid; i++) {
    auto q = decodeStyxQid(f.subspan(off));
    if (!q) return Fail(q.error().Wrap(fmt::format("Rwalk qid {}", i)));
    r.qids.push_back(q->value);
    off += q->consumed;
  }
  return r;
}

Result<StyxReadReply> ParseStyxRread(std::span<const uint8_t> f) {
  if (f.size() < 11) return Failf("Rread: frame too short ({})", f.size());
  if (auto s = CheckType(f, styx::kRread); !s) return Fail(s.error());
  StyxReadReply r;
  r.tag = GetU16(f, 5);
  uint32_t count = GetU32(f, 7);
  if (count > f.size() - 11) {
    return Failf("Rread: declared count {}, frame has {} bytes left", count, f.size() - 11);
  }
  r.data.assign(f.begin() + 11, f.begin() + 11 + count);
  return r;
}

Result<StyxWriteReply> ParseStyxRwrite(std::span<const uint8_t> f) {
  if (f.size() < 11) return Failf("Rwrite: frame too short ({})", f.size());
  if (auto s = CheckType(f, styx::kRwrite); !s) return Fail(s.error());
  return StyxWriteReply{GetU16(f, 5), GetU32(f, 7)};
}

Result<StyxStatReply> ParseStyxRstat(std::span<const uint8_t> f) {
  if (f.size() < 9) return Failf("Rstat: frame too short ({})", f.size());
  if (auto s = CheckType(f, styx::kRstat); !s) return Fail(s.error());
  StyxStatReply r;
  r.tag = GetU16(f, 5);
  size_t n = GetU16(f, 7);
  if (n > f.size() - 9) {
    return Failf("Rstat: outer n={} but frame has {} bytes left", n, f.size() - 9);
  }
  auto st = DecodeStyxStat(f.subspan(9, n));
  if (!st) return Fail(st.error().Wrap("Rstat.stat"));
  if (st->consumed != n) {
    return Failf("Rstat: outer n={} but stat parsed {} bytes", n, st->consumed);
  }
  r.stat = std::move(st->value);
  return r;
}

Result<std::string> ParseStyxRerror(std::span<const uint8_t> f) {
  if (f.size() < 9) return Failf("Rerror: frame too short ({} bytes; need >= 9)", f.size());
  if (auto s = CheckType(f, styx::kRerror); !s) return Fail(s.error());
  size_t len = GetU16(f, 7);
  if (9 + len > f.size()) {
    return Failf("Rerror: ename truncated (need {} more bytes)", 9 + len - f.size());
  }
  return std::string(reinterpret_cast<const char*>(f.data() + 9), len);
}

}  // namespace corvin
