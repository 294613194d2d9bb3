#include "wire/rversion.h"

#include "base/byte_order.h"
#include "wire/common_types.h"

namespace corvin {

Result<Rversion> ParseRversion(std::span<const uint8_t> f) {
  if (f.size() < 7) return Failf("response too short: {} bytes, need at least 7", f.size());
  if (f[4] != version::kRversion) {
    return Failf("expected Rversion (type {}), got type {}", version::kRversion, f[4]);
  }
  uint32_t size = GetU32(f, 0);
  if (size > f.size()) return Failf("declared size {} exceeds available data {}", size, f.size());
  if (f.size() < 13) return Failf("Rversion body too short: {} bytes", f.size());
  size_t vlen = GetU16(f, 11);
  if (vlen > f.size() - 13) {
    return Failf("version string truncated: declared {} bytes, have {}", vlen, f.size() - 13);
  }
  return Rversion{GetU32(f, 7), std::string(reinterpret_cast<const char*>(f.data() + 13), vlen)};
}

}  // namespace corvin
