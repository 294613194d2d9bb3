// Test helper: bytes from hex text written with spaces for reading.
#ifndef CORVIN_WIRE_TEST_HEX_H_
#define CORVIN_WIRE_TEST_HEX_H_

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/hex.h"

namespace corvin {

inline Bytes Hx(std::string_view spaced) {
  std::string s;
  for (char c : spaced) {
    if (c != ' ') s += c;
  }
  auto b = HexDecode(s);
  if (!b) std::abort();  // a typo in a test table
  return *b;
}

}  // namespace corvin

#endif  // CORVIN_WIRE_TEST_HEX_H_
