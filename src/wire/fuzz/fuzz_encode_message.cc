// JSON text to a message Value to frame bytes. An encoded frame is at least
// a header long, and without frame overrides its size field is its length.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/value.h"
#include "wire/fuzz/fuzz_check.h"
#include "base/byte_order.h"
#include "wire/message_encoder.h"

using namespace corvin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = ParseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  auto r = EncodeMessage(*v);
  if (!r) {
    FUZZ_CHECK(!r.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(r->size() >= 7);
  const Value* frame = v->Find("frame");
  if (frame == nullptr || frame->is_absent()) FUZZ_CHECK(GetU32(*r, 0) == r->size());
  return 0;
}
