#include "wire/styx/styx_stat.h"

#include <string_view>

#include "base/byte_order.h"

namespace corvin {

Result<Decoded<StyxQid>> decodeStyxQid(std::span<const uint8_t> b) {
  if (b.size() < kStyxQidSize) return Failf("qid: need 13 bytes, have {}", b.size());
  StyxQid q;
  q.Type = b[0];
  q.Version = GetU32(b, 1);
  q.Path = GetU64(b, 5);
  return Decoded<StyxQid>{q, kStyxQidSize};
}

Result<Decoded<std::string>> getStyxString(std::span<const uint8_t> b) {
  if (b.size() < 2) return Fail("string: need >= 2 bytes for length");
  size_t n = GetU16(b, 0);
  if (n > b.size() - 2) {
    return Failf("string: declared length {} exceeds buffer ({} remaining)", n, b.size() - 2);
  }
  std::string s(reinterpret_cast<const char*>(b.data() + 2), n);
  return Decoded<std::string>{std::move(s), n + 2};
}

Result<Decoded<StyxStat>> DecodeStyxStat(std::span<const uint8_t> b) {
  if (b.size() < kStyxStatFixedSize) {
    return Failf("stat: need >= 41 bytes for the fixed part, have {}", b.size());
  }
  size_t size = GetU16(b, 0);
  if (size + 2 > b.size()) {
    return Failf("stat: inner size {} exceeds buffer ({} available)", size, b.size() - 2);
  }
  StyxStat st;
  st.Type = GetU16(b, 2);
  st.Dev = GetU32(b, 4);
  auto qid = decodeStyxQid(b.subspan(8, kStyxQidSize));
  if (!qid) return Fail(qid.error().Wrap("stat.qid"));
  st.Qid = qid->value;
  st.Mode = GetU32(b, 21);
  st.Atime = GetU32(b, 25);
  st.Mtime = GetU32(b, 29);
  st.Length = GetU64(b, 33);

  // The strings are bounded by the whole range, not by the size field: a
  // size that disagrees with the strings is reported below as such rather
  // than as a truncated string.
  size_t off = kStyxStatFixedSize;
  struct Field { std::string_view label; std::string* dst; };
  const Field fields[] = {
      {"stat.name", &st.Name}, {"stat.uid", &st.Uid}, {"stat.gid", &st.Gid}, {"stat.muid", &st.Muid}};
  for (const Field& f : fields) {
    auto s = getStyxString(b.subspan(off));
    if (!s) return Fail(s.error().Wrap(f.label));
    *f.dst = std::move(s->value);
    off += s->consumed;
  }
  if (off != size + 2) {
    return Failf("stat: inner size declared {}, actually parsed {}", size, off - 2);
  }
  return Decoded<StyxStat>{std::move(st), size + 2};
}

void AppendStyxQid(Bytes* out, const StyxQid& q) {
  AppendU8(out, q.Type);
  AppendU32(out, q.Version);
  AppendU64(out, q.Path);
}

Bytes EncodeStyxStat(const StyxStat& st) {
  Bytes out;
  out.reserve(49 + st.Name.size() + st.Uid.size() + st.Gid.size() + st.Muid.size());
  AppendU16(&out, 0);  // size, filled in below
  AppendU16(&out, st.Type);
  AppendU32(&out, st.Dev);
  AppendStyxQid(&out, st.Qid);
  AppendU32(&out, st.Mode);
  AppendU32(&out, st.Atime);
  AppendU32(&out, st.Mtime);
  AppendU64(&out, st.Length);
  AppendString(&out, st.Name);
  AppendString(&out, st.Uid);
  AppendString(&out, st.Gid);
  AppendString(&out, st.Muid);
  uint16_t size = static_cast<uint16_t>(out.size() - 2);
  out[0] = static_cast<uint8_t>(size);
  out[1] = static_cast<uint8_t>(size >> 8);
  return out;
}

}  // namespace corvin
