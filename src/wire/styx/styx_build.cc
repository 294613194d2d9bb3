#include "wire/styx/styx_build.h"

#include "base/byte_order.h"
#include "base/frame_header.h"

namespace corvin {

namespace {

// The header with size 0, to be filled by Finish.
Bytes Start(uint8_t type, uint16_t tag, size_t body_hint) {
  Bytes out;
  out.reserve(kFrameHeaderSize + body_hint);
  AppendFrameHeader(&out, FrameHeader{0, type, tag});
  return out;
}

Bytes Finish(Bytes out) {
  PutU32(&out, 0, static_cast<uint32_t>(out.size()));
  return out;
}

// Requests whose body is only a fid.
Bytes FidOnly(uint8_t type, uint16_t tag, uint32_t fid) {
  Bytes out = Start(type, tag, 4);
  AppendU32(&out, fid);
  return Finish(std::move(out));
}

}  // namespace

Bytes BuildStyxTversion(uint16_t tag, uint32_t msize, std::string_view version) {
  Bytes out = Start(styx::kTversion, tag, 6 + version.size());
  AppendU32(&out, msize);
  AppendString(&out, version);
  return Finish(std::move(out));
}

Bytes BuildStyxTattach(uint16_t tag, uint32_t fid, uint32_t afid, std::string_view uname,
                       std::string_view aname) {
  Bytes out = Start(styx::kTattach, tag, 12 + uname.size() + aname.size());
  AppendU32(&out, fid);
  AppendU32(&out, afid);
  AppendString(&out, uname);
  AppendString(&out, aname);
  return Finish(std::move(out));
}

Bytes BuildStyxTauth(uint16_t tag, uint32_t afid, std::string_view uname, std::string_view aname) {
  Bytes out = Start(styx::kTauth, tag, 8 + uname.size() + aname.size());
  AppendU32(&out, afid);
  AppendString(&out, uname);
  AppendString(&out, aname);
  return Finish(std::move(out));
}

Bytes BuildStyxTcreate(uint16_t tag, uint32_t fid, std::string_view name, uint32_t perm,
                       uint8_t mode) {
  Bytes out = Start(styx::kTcreate, tag, 11 + name.size());
  AppendU32(&out, fid);
  AppendString(&out, name);
  AppendU32(&out, perm);
  AppendU8(&out, mode);
  return Finish(std::move(out));
}

Bytes BuildStyxTwalk(uint16_t tag, uint32_t fid, uint32_t newfid,
                     const std::vector<std::string>& names) {
  size_t body = 10;
  for (const auto& n : names) body += 2 + n.size();
  Bytes out = Start(styx::kTwalk, tag, body);
  AppendU32(&out, fid);
  AppendU32(&out, newfid);
  AppendU16(&out, static_cast<uint16_t>(names.size()));
  for (const auto& n : names) AppendString(&out, n);
  return Finish(std::move(out));
}

Bytes BuildStyxTwrite(uint16_t tag, uint32_t fid, uint64_t offset, std::span<const uint8_t> data) {
  Bytes out = Start(styx::kTwrite, tag, 16 + data.size());
  AppendU32(&out, fid);
  AppendU64(&out, offset);
  AppendU32(&out, static_cast<uint32_t>(data.size()));
  AppendBytes(&out, data);
  return Finish(std::move(out));
}

Bytes BuildStyxTwstat(uint16_t tag, uint32_t fid, const StyxStat& stat) {
  Bytes st = EncodeStyxStat(stat);
  Bytes out = Start(styx::kTwstat, tag, 6 + st.size());
  AppendU32(&out, fid);
  AppendU16(&out, static_cast<uint16_t>(st.size()));
  AppendBytes(&out, st);
  return Finish(std::move(out));
}

Bytes BuildStyxTflush(uint16_t tag, uint16_t oldtag) {
  Bytes out = Start(styx::kTflush, tag, 2);
  AppendU16(&out, oldtag);
  return Finish(std::move(out));
}

Bytes BuildStyxTopen(uint16_t tag, uint32_t fid, uint8_t mode) {
  Bytes out = Start(styx::kTopen, tag, 5);
  AppendU32(&out, fid);
  AppendU8(&out, mode);
  return Finish(std::move(out));
}

Bytes BuildStyxTread(uint16_t tag, uint32_t fid, uint64_t offset, uint32_t count) {
  Bytes out = Start(styx::kTread, tag, 16);
  AppendU32(&out, fid);
  AppendU64(&out, offset);
  AppendU32(&out, count);
  return Finish(std::move(out));
}

Bytes BuildStyxTclunk(uint16_t tag, uint32_t fid) { return FidOnly(styx::kTclunk, tag, fid); }
Bytes BuildStyxTremove(uint16_t tag, uint32_t fid) { return FidOnly(styx::kTremove, tag, fid); }
Bytes BuildStyxTstat(uint16_t tag, uint32_t fid) { return FidOnly(styx::kTstat, tag, fid); }

std::span<uint8_t> BuildStyxTwriteInto(Bytes* frame, uint16_t tag, uint32_t fid, uint64_t offset,
                                       uint32_t count) {
  // resize, not assign: the data bytes are the caller's to overwrite, and
  // clearing them first would double the cost of every block.
  frame->resize(kStyxTwriteHeaderSize + count);
  std::span<uint8_t> f(*frame);
  PutFrameHeader(f, FrameHeader{static_cast<uint32_t>(frame->size()), styx::kTwrite, tag});
  PutU32(f, 7, fid);
  PutU64(f, 11, offset);
  PutU32(f, 19, count);
  return f.subspan(kStyxTwriteHeaderSize);
}

}  // namespace corvin
