// The whole --validate path on arbitrary input, and the frame explainer on
// the raw bytes. Exit codes are 0, 1 or 2; a valid frame has a body that
// lies inside the bytes; an invalid one is always explained.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "diag/frame.h"
#include "diag/protocol_error.h"
#include "diag/validate.h"
#include "wire/fuzz/fuzz_check.h"

using namespace corvin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::ostringstream out, err;
  int code = runValidate("", in, out, err);
  FUZZ_CHECK(code == 0 || code == 1 || code == 2);
  FUZZ_CHECK((code == 2) == !err.str().empty());

  Frame f = ParseFrame(std::span(data, size));
  FUZZ_CHECK(f.Body.size() + 7 <= std::max<size_t>(size, 7));
  if (f.Valid()) {
    FUZZ_CHECK(f.Size >= 7 && f.Size <= size && f.Body.size() == f.Size - 7);
  } else {
    std::string text = formatProtocolError("fuzz", f);
    FUZZ_CHECK(text.find("  ✗ ") != std::string::npos);
  }
  return 0;
}
