/*
 * Turns reply frames into typed results or an error text naming the message and the field at
 * fault. A public parser makes sure that the fixed part is present, either itself or through a
 * shared helper, and OpenReply then checks the type and hands back a cursor placed just after the
 * tag. Because of that order, the fixed-width reads that follow need no checks of their own;
 * lengths and counts taken from the frame are compared with what remains before they are used.
 * Replies with the same layout share one helper and differ in the type byte and the name passed
 * in.
 */
#include "wire/styx/styx_reply.h"

#include <fmt/format.h>

#include "base/byte_cursor.h"

namespace corvin {

namespace {

// Step 2 of every parser, after the caller's own length check: the type byte
// against the wanted one. Then a cursor on the body, with the tag read.
Result<ByteCursor> OpenReply(std::span<const uint8_t> f, uint8_t want, uint16_t* tag) {
  ByteCursor c(f);
  uint8_t type = 0;
  // Steps over size[4]. The results of these reads are not looked at, so a caller must have made
  // sure of at least 7 bytes.
  c.Skip(4);
  c.U8(&type);
  if (type != want) return Fail(styxReplyTypeError(want, type));
  c.U16(tag);
  return c;
}

// A qid at the cursor; the caller names the field in the error.
Status TakeQid(ByteCursor& c, StyxQid* q) {
  // Decoding works on a view of the remaining bytes and does not move the cursor, hence the
  // explicit skip. On failure neither the cursor nor *q changes.
  auto d = decodeStyxQid(c.rest());
  if (!d) return Fail(d.error());
  c.Skip(d->consumed);
  *q = d->value;
  return {};
}

// Rflush, Rclunk, Rremove, Rwstat: header only.
Result<uint16_t> ParseEmpty(std::span<const uint8_t> f, uint8_t want, std::string_view name) {
  // 7 = size[4] type[1] tag[2].
  if (f.size() < 7) return Failf("{}: frame too short", name);
  uint16_t tag = 0;
  // The cursor is used just as a success flag here; the tag has already been stored through the
  // pointer.
  if (auto c = OpenReply(f, want, &tag); !c) return Fail(c.error());
  return tag;
}

// Ropen, Rcreate: qid[13] iounit[4].
Result<StyxOpenReply> ParseOpenLike(std::span<const uint8_t> f, uint8_t want, std::string_view name) {
  // 24 = header 7 + qid 13 + iounit 4, so the iounit read below cannot run short.
  if (f.size() < 24) return Failf("{}: frame too short ({})", name, f.size());
  StyxOpenReply r;
  auto c = OpenReply(f, want, &r.tag);
  if (!c) return Fail(c.error());
  if (auto s = TakeQid(*c, &r.qid); !s) return Fail(s.error().Wrap(fmt::format("{}.qid", name)));
  c->U32(&r.iounit);
  return r;
}

// Rattach, Rauth: qid[13].
Result<StyxQidReply> ParseQidOnly(std::span<const uint8_t> f, uint8_t want, std::string_view label) {
  StyxQidReply r;
  auto c = OpenReply(f, want, &r.tag);
  if (!c) return Fail(c.error());
  if (auto s = TakeQid(*c, &r.qid); !s) return Fail(s.error().Wrap(label));
  return r;
}

}  // namespace

Error styxReplyTypeError(uint8_t wanted, uint8_t received) {
  std::string text = fmt::format("{}: reply type byte = {} ({}), want {} ({})", styxMsgName(wanted),
                                 received, styxMsgName(received), wanted, styxMsgName(wanted));
  // When Rerror itself was wanted the suffix would name the same type twice, so it is left out.
  if (wanted != styx::kRerror) text += fmt::format(" or {} (Rerror, the failure reply)", styx::kRerror);
  return Error(std::move(text));
}

Result<StyxQidReply> ParseStyxRattach(std::span<const uint8_t> f) {
  if (f.size() < 20) return Failf("Rattach: frame too short ({}, want >= 20)", f.size());
  return ParseQidOnly(f, styx::kRattach, "Rattach.qid");
}

Result<StyxQidReply> ParseStyxRauth(std::span<const uint8_t> f) {
  if (f.size() < 20) return Failf("Rauth: frame too short ({})", f.size());
  return ParseQidOnly(f, styx::kRauth, "Rauth.aqid");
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
  StyxWalkReply r;
  auto c = OpenReply(f, styx::kRwalk, &r.tag);
  if (!c) return Fail(c.error());
  uint16_t nwqid = 0;
  c->U16(&nwqid);
  // Checked before the resize so that a false count cannot cause a large allocation. With nwqid =
  // 2 and 13 bytes left, 26 > 13 fails; nwqid = 0 passes and gives an empty list.
  if (c->remaining() < kStyxQidSize * nwqid) {
    return Failf("Rwalk: declared {} qids, frame has {} bytes after header", nwqid, c->remaining());
  }
  r.qids.resize(nwqid);
  for (size_t i = 0; i < nwqid; i++) {
    if (auto s = TakeQid(*c, &r.qids[i]); !s) {
      // The index is zero-based, so the first qid is reported as "Rwalk qid 0".
      return Fail(s.error().Wrap(fmt::format("Rwalk qid {}", i)));
    }
  }
  return r;
}

Result<StyxReadReply> ParseStyxRread(std::span<const uint8_t> f) {
  if (f.size() < 11) return Failf("Rread: frame too short ({})", f.size());
  StyxReadReply r;
  auto c = OpenReply(f, styx::kRread, &r.tag);
  if (!c) return Fail(c.error());
  uint32_t count = 0;
  c->U32(&count);
  // The count is compared directly with the bytes left, not added to an offset, so 0xffffffff
  // cannot wrap around and pass.
  if (count > c->remaining()) {
    return Failf("Rread: declared count {}, frame has {} bytes left", count, c->remaining());
  }
  std::span<const uint8_t> data;
  c->Take(count, &data);
  // Copying lets the reply outlive the frame buffer that the span points into.
  r.data.assign(data.begin(), data.end());
  return r;
}

Result<StyxWriteReply> ParseStyxRwrite(std::span<const uint8_t> f) {
  if (f.size() < 11) return Failf("Rwrite: frame too short ({})", f.size());
  StyxWriteReply r;
  auto c = OpenReply(f, styx::kRwrite, &r.tag);
  if (!c) return Fail(c.error());
  // The count is passed on as received; comparing it with the amount written is left to the
  // caller.
  c->U32(&r.count);
  return r;
}

Result<StyxStatReply> ParseStyxRstat(std::span<const uint8_t> f) {
  if (f.size() < 9) return Failf("Rstat: frame too short ({})", f.size());
  StyxStatReply r;
  auto c = OpenReply(f, styx::kRstat, &r.tag);
  if (!c) return Fail(c.error());
  uint16_t n = 0;
  c->U16(&n);
  if (n > c->remaining()) {
    return Failf("Rstat: outer n={} but frame has {} bytes left", n, c->remaining());
  }
  std::span<const uint8_t> record;
  c->Take(n, &record);
  // The decoder sees just the n bytes, so a string inside the stat cannot run on into whatever
  // follows it in the frame.
  auto st = DecodeStyxStat(record);
  if (!st) return Fail(st.error().Wrap("Rstat.stat"));
  // Two lengths describe the same record: n covers all of it, while the size inside leaves out its
  // own two bytes. A 49-byte stat therefore needs n = 49 with an inner size of 47; n = 50 is
  // refused here.
  if (st->consumed != n) {
    return Failf("Rstat: outer n={} but stat parsed {} bytes", n, st->consumed);
  }
  r.stat = std::move(st->value);
  return r;
}

Result<std::string> ParseStyxRerror(std::span<const uint8_t> f) {
  if (f.size() < 9) return Failf("Rerror: frame too short ({} bytes; need >= 9)", f.size());
  // The tag has to be read to reach the ename but is not returned, so a caller that needs it must
  // take it from the frame.
  uint16_t tag = 0;
  auto c = OpenReply(f, styx::kRerror, &tag);
  if (!c) return Fail(c.error());
  uint16_t len = 0;
  c->U16(&len);
  if (len > c->remaining()) {
    // Cannot go below zero, since len > remaining holds here: 10 declared with 5 left reports 5.
    return Failf("Rerror: ename truncated (need {} more bytes)", len - c->remaining());
  }
  std::span<const uint8_t> ename;
  c->Take(len, &ename);
  return std::string(ename.begin(), ename.end());
}

}  // namespace corvin
