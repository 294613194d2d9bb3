/*
 * Converts qids, strings and stat records between structs and little-endian wire bytes. Decoders
 * first make sure the bytes are there, then read through a cursor and return the value with its
 * length, which lets a caller step to the next item. The stat decoder builds on the qid and string
 * decoders and adds its own field label to their errors. Encoding appends the fields in the same
 * order as decoding reads them, so the two must be changed together.
 */
#include "wire/styx/styx_stat.h"

#include <string_view>

#include "base/byte_cursor.h"
#include "base/byte_order.h"

namespace corvin {

Result<Decoded<StyxQid>> decodeStyxQid(std::span<const uint8_t> b) {
  // This one check covers the three reads below, 1 + 4 + 8 = 13 bytes, so their results need no
  // test.
  if (b.size() < kStyxQidSize) return Failf("qid: need 13 bytes, have {}", b.size());
  ByteCursor c(b);
  StyxQid q;
  c.U8(&q.Type);
  c.U32(&q.Version);
  c.U64(&q.Path);
  return Decoded<StyxQid>{q, kStyxQidSize};
}

Result<Decoded<std::string>> getStyxString(std::span<const uint8_t> b) {
  ByteCursor c(b);
  uint16_t n = 0;
  if (!c.U16(&n)) return Fail("string: need >= 2 bytes for length");
  if (n > c.remaining()) {
    return Failf("string: declared length {} exceeds buffer ({} remaining)", n, c.remaining());
  }
  std::span<const uint8_t> text;
  c.Take(n, &text);
  // The offset is now 2 + n: the length prefix counts as consumed, so "hi" takes 4 bytes.
  return Decoded<std::string>{std::string(text.begin(), text.end()), c.offset()};
}

Result<Decoded<StyxStat>> DecodeStyxStat(std::span<const uint8_t> b) {
  if (b.size() < kStyxStatFixedSize) {
    return Failf("stat: need >= 41 bytes for the fixed part, have {}", b.size());
  }
  ByteCursor c(b);
  uint16_t size = 0;
  c.U16(&size);
  // Both sides leave out the two size bytes, as the cursor has already passed them.
  if (size > c.remaining()) {
    return Failf("stat: inner size {} exceeds buffer ({} available)", size, c.remaining());
  }
  StyxStat st;
  c.U16(&st.Type);
  c.U32(&st.Dev);
  std::span<const uint8_t> qid;
  c.Take(kStyxQidSize, &qid);
  auto q = decodeStyxQid(qid);
  if (!q) return Fail(q.error().Wrap("stat.qid"));
  st.Qid = q->value;
  c.U32(&st.Mode);
  c.U32(&st.Atime);
  c.U32(&st.Mtime);
  c.U64(&st.Length);

  // The strings are bounded by the whole range, not by the size field: a
  // size that disagrees with the strings is reported below as such rather
  // than as a truncated string.
  struct Field { std::string_view label; std::string* dst; };
  // Table order is wire order, since the loop reads the strings one after another.
  const Field fields[] = {
      {"stat.name", &st.Name}, {"stat.uid", &st.Uid}, {"stat.gid", &st.Gid}, {"stat.muid", &st.Muid}};
  for (const Field& f : fields) {
    auto s = getStyxString(c.rest());
    if (!s) return Fail(s.error().Wrap(f.label));
    *f.dst = std::move(s->value);
    c.Skip(s->consumed);
  }
  // Takes off the size field, which does not count itself: a record with four empty strings ends
  // at offset 49 and must declare 47.
  const size_t parsed = c.offset() - 2;
  if (parsed != size) {
    return Failf("stat: inner size declared {}, actually parsed {}", size, parsed);
  }
  return Decoded<StyxStat>{std::move(st), size_t{size} + 2};
}

void AppendStyxQid(Bytes* out, const StyxQid& q) {
  AppendU8(out, q.Type);
  AppendU32(out, q.Version);
  AppendU64(out, q.Path);
}

Bytes EncodeStyxStat(const StyxStat& st) {
  Bytes out;
  // 49 = 41 fixed bytes + 4 string lengths of 2 bytes, so the buffer is allocated once.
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
  // Has to come last, when the strings have been appended and the total is known.
  PutU16(out, 0, static_cast<uint16_t>(out.size() - 2));
  return out;
}

}  // namespace corvin
