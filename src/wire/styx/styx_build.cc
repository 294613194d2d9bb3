#include "wire/styx/styx_build.h"

#include "base/byte_order.h"

namespace corvin {

namespace {

// size[4], to be filled by Finish, then type[1] tag[2].
Bytes Start(uint8_t type, uint16_t tag, size_t body_hint) {
  Bytes out;
  out.reserve(7 + body_hint);
  AppendU32(&out, 0);
  AppendU8(&out, type);
  AppendU16(&out, tag);
  return out;
}

Bytes Finish(Bytes out) {
  PutU32(&out, 0, static_cast<uint32_t>(out.size()));
  return out;
}

}  // namespace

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

}  // namespace corvin
