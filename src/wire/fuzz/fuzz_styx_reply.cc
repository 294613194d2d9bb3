// The first byte picks a decoder; the rest is its input. Besides memory
// safety (the sanitizers), every success is checked against what the bytes
// allow: nothing decoded may come from beyond the span, and a decoded stat
// must encode back to exactly the bytes it was read from.
#include <cstddef>
#include <cstdint>
#include <span>

#include "wire/fuzz/fuzz_check.h"
#include "base/byte_order.h"
#include "wire/styx/styx_reply.h"
#include "wire/styx/styx_stat.h"

using namespace corvin;

namespace {

void CheckStatRoundTrip(std::span<const uint8_t> in, const Decoded<StyxStat>& d) {
  FUZZ_CHECK(d.consumed <= in.size());
  FUZZ_CHECK(d.consumed == size_t{GetU16(in, 0)} + 2);
  Bytes again = EncodeStyxStat(d.value);
  FUZZ_CHECK(again.size() == d.consumed);
  FUZZ_CHECK(std::equal(again.begin(), again.end(), in.begin()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t which = data[0] % 16;
  std::span<const uint8_t> f(data + 1, size - 1);
  switch (which) {
    case 0: if (auto r = ParseStyxRattach(f)) FUZZ_CHECK(f.size() >= 20); break;
    case 1: if (auto r = ParseStyxRauth(f)) FUZZ_CHECK(f.size() >= 20); break;
    case 2: if (auto r = ParseStyxRflush(f)) FUZZ_CHECK(f.size() >= 7); break;
    case 3:
      if (auto r = ParseStyxRwalk(f)) FUZZ_CHECK(9 + 13 * r->qids.size() <= f.size());
      break;
    case 4: if (auto r = ParseStyxRopen(f)) FUZZ_CHECK(f.size() >= 24); break;
    case 5: if (auto r = ParseStyxRcreate(f)) FUZZ_CHECK(f.size() >= 24); break;
    case 6:
      if (auto r = ParseStyxRread(f)) {
        FUZZ_CHECK(r->data.size() == GetU32(f, 7));
        FUZZ_CHECK(11 + r->data.size() <= f.size());
      }
      break;
    case 7: if (auto r = ParseStyxRwrite(f)) FUZZ_CHECK(f.size() >= 11); break;
    case 8: if (auto r = ParseStyxRclunk(f)) FUZZ_CHECK(f.size() >= 7); break;
    case 9: if (auto r = ParseStyxRremove(f)) FUZZ_CHECK(f.size() >= 7); break;
    case 10:
      if (auto r = ParseStyxRstat(f)) {
        size_t n = GetU16(f, 7);
        CheckStatRoundTrip(f.subspan(9, n), Decoded<StyxStat>{r->stat, n});
      }
      break;
    case 11: if (auto r = ParseStyxRwstat(f)) FUZZ_CHECK(f.size() >= 7); break;
    case 12:
      if (auto r = ParseStyxRerror(f)) FUZZ_CHECK(9 + r->size() <= f.size());
      break;
    case 13:
      if (auto r = DecodeStyxStat(f)) CheckStatRoundTrip(f, *r);
      break;
    case 14:
      if (auto r = getStyxString(f)) {
        FUZZ_CHECK(r->consumed == 2 + r->value.size());
        FUZZ_CHECK(r->consumed <= f.size());
      }
      break;
    case 15:
      if (auto r = decodeStyxQid(f)) FUZZ_CHECK(f.size() >= 13 && r->consumed == 13);
      break;
  }
  return 0;
}
