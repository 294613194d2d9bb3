/*
 * Feeds arbitrary bytes to ParseRversion and checks each success against the lengths the input
 * declares.
 */
#include <cstddef>
#include <cstdint>
#include <span>

#include "wire/fuzz/fuzz_check.h"
#include "base/byte_order.h"
#include "wire/rversion.h"

using namespace corvin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> f(data, size);
  if (auto r = ParseRversion(f)) {
    // 13 is size 4, type 1, tag 2, msize 4 and string length 2.
    FUZZ_CHECK(f.size() >= 13);
    FUZZ_CHECK(f[4] == 101);
    FUZZ_CHECK(GetU32(f, 0) <= f.size());
    FUZZ_CHECK(r->version.size() == GetU16(f, 11));
    FUZZ_CHECK(13 + r->version.size() <= f.size());
  }
  return 0;
}
