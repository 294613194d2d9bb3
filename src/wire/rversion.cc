#include "wire/rversion.h"

#include "base/byte_cursor.h"
#include "wire/common_types.h"

namespace corvin {

Result<Rversion> ParseRversion(std::span<const uint8_t> f) {
  if (f.size() < 7) return Failf("response too short: {} bytes, need at least 7", f.size());
  ByteCursor c(f);
  uint32_t size = 0;
  uint8_t type = 0;
  c.U32(&size);
  c.U8(&type);
  c.Skip(2);  // tag
  if (type != version::kRversion) {
    return Failf("expected Rversion (type {}), got type {}", version::kRversion, type);
  }
  if (size > f.size()) return Failf("declared size {} exceeds available data {}", size, f.size());
  if (f.size() < 13) return Failf("Rversion body too short: {} bytes", f.size());
  Rversion rv;
  uint16_t vlen = 0;
  c.U32(&rv.msize);
  c.U16(&vlen);
  if (vlen > c.remaining()) {
    return Failf("version string truncated: declared {} bytes, have {}", vlen, c.remaining());
  }
  std::span<const uint8_t> text;
  c.Take(vlen, &text);
  rv.version.assign(text.begin(), text.end());
  return rv;
}

}  // namespace corvin
