// The first byte picks a 9P2000.L message type; the rest is its body (for
// a payload message: the fixed part, then the payload). Unknown types are
// skipped. A body that decodes exactly must encode back to the same length,
// and decoding that encoding must give the same encoding again (masks and
// permission bits may be normalised once, never twice).
#include <cstddef>
#include <cstdint>
#include <span>

#include "p9/buffer.h"
#include "p9/messages.h"
#include "p9/registry.h"
#include "wire/fuzz/fuzz_check.h"

using namespace corvin;
using namespace corvin::p9;

namespace {

Bytes Encode(const Message& m) {
  Buffer b;
  m.Encode(b);
  return std::move(b.storage());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Registry& r = Registry::Get();
  auto m = r.New(data[0]);
  if (!m) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  std::span<const uint8_t> fixed = in;
  Payloader* p = m->AsPayloader();
  if (p != nullptr) {
    size_t n = std::min<size_t>(p->FixedSize(), in.size());
    fixed = in.first(n);
    p->SetPayload(Bytes(in.begin() + n, in.end()));
  }
  Buffer b(fixed);
  if (!DecodeExact(*m, b)) return 0;
  FUZZ_CHECK(!m->String().empty());
  Bytes once = Encode(*m);
  if (p == nullptr) FUZZ_CHECK(once.size() == fixed.size());
  auto again = r.New(data[0]);
  if (Payloader* q = again->AsPayloader()) {
    const Payloader* src = m->AsPayloader();
    q->SetPayload(Bytes(src->Payload().begin(), src->Payload().end()));
  }
  Buffer b2(once);
  FUZZ_CHECK(DecodeExact(*again, b2));
  FUZZ_CHECK(Encode(*again) == once);
  return 0;
}
