// Explains a bad frame to a server author: the header layout expected, the
// bytes received as a numbered hex dump, what was found, likely causes and
// a hint.
#ifndef CORVIN_DIAG_PROTOCOL_ERROR_H_
#define CORVIN_DIAG_PROTOCOL_ERROR_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diag/frame.h"

namespace corvin {

// Likely causes, two lines per matching rule per error; duplicates stay.
std::vector<std::string> CommonMistakes(const Frame& frame);

// At most one hint, decided by the first error that has one.
std::vector<std::string> formatSpecificHints(const Frame& frame);

// "  [first-last] name: description"; a length below 1 leaves the end open.
std::string formatField(std::string_view name, int offset, int length, std::string_view description);

// Rows of 16 bytes, each followed by "  [first-last]"; rows joined by newlines.
std::string formatHexWithAnnotations(std::span<const uint8_t> bytes);

// The whole explanation, ending with a newline.
std::string formatProtocolError(std::string_view context, const Frame& frame);

}  // namespace corvin

#endif  // CORVIN_DIAG_PROTOCOL_ERROR_H_
