// UTF-8 text helpers: decoding one character, and Unicode white space (what
// separates the fields of "split" and what an integer argument may be padded
// with).
#ifndef CORVIN_INTERP_UTF8_TEXT_H_
#define CORVIN_INTERP_UTF8_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvin {

// Decodes the character starting at s[i] into *r and returns its byte
// length; a byte that does not start a valid sequence decodes as U+FFFD with
// length 1.
size_t DecodeRune(std::string_view s, size_t i, char32_t* r);

// The byte length of the white-space character that starts s[i], 0 when
// s[i] does not start one. White space: \t \n \v \f \r, space, U+0085,
// U+00A0 and the Unicode space separators (Zs, Zl, Zp). Bytes that are not
// valid UTF-8 are never white space.
size_t WhiteSpaceAt(std::string_view s, size_t i);

// The maximal runs of non-white-space characters of s.
std::vector<std::string> SplitFields(std::string_view s);

// s without leading and trailing white space.
std::string_view TrimWhiteSpace(std::string_view s);

}  // namespace corvin

#endif  // CORVIN_INTERP_UTF8_TEXT_H_
