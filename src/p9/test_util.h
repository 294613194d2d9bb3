// Test helpers shared by the p9 tests: bytes from spaced hex, and a body
// encoded to bytes.
#ifndef CORVIN_P9_TEST_UTIL_H_
#define CORVIN_P9_TEST_UTIL_H_

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/hex.h"
#include "p9/messages.h"

namespace corvin::p9 {

inline Bytes Hx(std::string_view spaced) {
  std::string s;
  for (char c : spaced) {
    if (c != ' ') s += c;
  }
  auto b = HexDecode(s);
  if (!b) std::abort();  // a typo in a test table
  return *b;
}

inline Bytes EncodeBody(const Message& m) {
  Buffer b;
  m.Encode(b);
  return std::move(b.storage());
}

}  // namespace corvin::p9

#endif  // CORVIN_P9_TEST_UTIL_H_
