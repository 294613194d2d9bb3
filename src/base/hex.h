#ifndef CORVIN_BASE_HEX_H_
#define CORVIN_BASE_HEX_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvin {

using Bytes = std::vector<uint8_t>;

// Lower-case hex, two digits per byte, no separators.
std::string HexEncode(std::span<const uint8_t> data);
// Lower-case hex, two digits per byte, separated by single spaces.
std::string FormatHex(std::span<const uint8_t> data);

// Accepts upper and lower case. Errors read like
// "encoding/hex: odd length hex string" and
// "encoding/hex: invalid byte: U+0067 'g'", the texts server authors see
// quoted back in reports.
Result<Bytes> HexDecode(std::string_view text);

}  // namespace corvin

#endif  // CORVIN_BASE_HEX_H_
