/*
 * Pins the exact text of the frame explanations, from a single layout line up to the complete
 * message. The tests of causes and hints use frames built by hand, so the word-matching rules are
 * exercised apart from the parser. The last test goes through ParseFrame instead, and so also
 * fixes the parser's error wording that those rules depend on.
 */
#include "diag/protocol_error.h"

#include <gtest/gtest.h>

#include "wire/test_hex.h"

namespace corvin {
namespace {

TEST(ProtocolErrorTest, FormatField) {
  EXPECT_EQ(formatField("size", 0, 4, "uint32 LE"), "  [0-3] size: uint32 LE");
  EXPECT_EQ(formatField("type", 4, 1, "uint8"), "  [4-4] type: uint8");
  EXPECT_EQ(formatField("body", 7, 0, "varies by type"), "  [7-]   body: varies by type");
  // A negative length takes the same open-ended form as zero.
  EXPECT_EQ(formatField("x", 3, -2, "d"), "  [3-]   x: d");
}

TEST(ProtocolErrorTest, HexDump) {
  Bytes b17;
  // Values run from a0 to b0, so a byte cannot be mistaken for its offset: the one at offset 16
  // prints as b0.
  for (int i = 0; i < 17; i++) b17.push_back(static_cast<uint8_t>(i + 0xa0));
  // Two copies of the first 16 bytes give a dump whose last byte also completes a row. It must get
  // one label and no newline after it.
  Bytes b32(b17.begin(), b17.begin() + 16);
  b32.insert(b32.end(), b17.begin(), b17.begin() + 16);
  struct Case { const char* name; Bytes in; std::string want; };
  const Case cases[] = {
      {"empty", {}, ""},
      {"one byte", {0x0b}, "0b  [0-0]"},
      {"seventeen", b17,
       "a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af  [0-15]\n b0  [16-16]"},
      {"two full rows", b32,
       "a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af  [0-15]\n"
       " a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af  [16-31]"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatHexWithAnnotations(c.in), c.want) << c.name;
}

// The bytes are all zero because the rules look at their number, to tell whether the seven-byte
// header is there, and never at their values. Size, Type and Tag are not set, since neither lookup
// reads them.
Frame WithErrors(size_t raw_len, std::vector<std::string> errors) {
  Frame f;
  f.Raw.resize(raw_len);
  f.Errors = std::move(errors);
  return f;
}

// Both functions run on the same frame, since they treat several errors differently: causes pile
// up error by error, while the hint search stops at its first match.
TEST(ProtocolErrorTest, CausesAndHints) {
  const std::string partial1 = "Possible cause: Partial frame received (connection closed early)";
  const std::string partial2 = "Check your read buffer size or connection stability";
  const std::string trunc1 = "Possible cause: Server sent fewer bytes than size field indicates";
  const std::string trunc2 = "Common mistake: Encoding error in body serialization";
  const std::string size1 = "Possible cause: Frame size field doesn't match actual data";
  const std::string size2 = "Check that size field is written before body encoding";
  const std::string tag_hint =
      "Your code may be reading only 1 byte for the tag instead of 2 bytes.\n"
      "  WRONG: tag = msgBuffer[5]  // reads 1 byte\n"
      "  CORRECT: tag = msgBuffer.readUInt16LE(5)  // reads 2 bytes";
  const std::string enc_hint =
      "Check your message encoding - ensure you're writing the size field\n"
      "after you've encoded the complete body, not before.";
  struct Case {
    const char* name;
    Frame f;
    std::vector<std::string> causes;
    std::vector<std::string> hints;
  };
  // In "duplicates stay" the frame has 2 bytes, so "x too short" counts as a short header, and the
  // two truncated errors add the same pair twice: six causes but one hint. In "hint from a later
  // error", "bad size" has causes but no hint, so the search moves on to "tail truncated".
  const Case cases[] = {
      {"no errors", WithErrors(11, {}), {}, {}},
      {"short header", WithErrors(3, {"Frame too short: 3 bytes, minimum header is 7"}),
       {partial1, partial2}, {tag_hint}},
      // "too short" explains nothing once the header is all there.
      {"too short with a whole header", WithErrors(9, {"body too short"}), {}, {}},
      {"truncated", WithErrors(12, {"Body truncated: expected 13 bytes, got 5"}), {trunc1, trunc2},
       {enc_hint}},
      {"size", WithErrors(7, {"Invalid size field: 5 (minimum is 7)"}), {size1, size2}, {}},
      {"one error, two rules", WithErrors(8, {"size truncated"}), {trunc1, trunc2, size1, size2},
       {enc_hint}},
      {"duplicates stay, first hint wins",
       WithErrors(2, {"x too short", "y truncated", "z truncated"}),
       {partial1, partial2, trunc1, trunc2, trunc1, trunc2}, {tag_hint}},
      {"hint from a later error", WithErrors(8, {"bad size", "tail truncated"}),
       {size1, size2, trunc1, trunc2}, {enc_hint}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CommonMistakes(c.f), c.causes) << c.name;
    EXPECT_EQ(formatSpecificHints(c.f), c.hints) << c.name;
  }
}

// A plain pointer, so the expected texts below must start with a std::string; two character
// pointers cannot be joined with +.
const char* kLayout =
    "Expected 9P2000.L frame layout:\n"
    "  [0-3] size: uint32 LE\n"
    "  [4-4] type: uint8\n"
    "  [5-6] tag: uint16 LE\n"
    "  [7-]   body: varies by type\n"
    "\n";

// Six bytes do not make a header, so the first case lists no fields under Analysis even though its
// bytes start with a size of 6. The second case has all seven: its size of 5 is shown, its zero
// type and tag are left out, and a size error brings causes but no Hint section.
TEST(ProtocolErrorTest, FullExplanations) {
  struct Case { const char* name; const char* context; const char* hex; std::string want; };
  const Case cases[] = {
      {"six bytes", "read", "060000006401",
       std::string("⚠ Protocol error at read\n\n") + kLayout +
           "Actual bytes received:\n"
           "06 00 00 00 64 01  [0-5]\n"
           "\n"
           "Analysis:\n"
           "\n"
           "  ✗ Frame too short: 6 bytes, minimum header is 7\n"
           "\n"
           "Likely causes:\n"
           "  → Possible cause: Partial frame received (connection closed early)\n"
           "  → Check your read buffer size or connection stability\n"
           "\n"
           "Hint:\n"
           "  Your code may be reading only 1 byte for the tag instead of 2 bytes.\n"
           "  WRONG: tag = msgBuffer[5]  // reads 1 byte\n"
           "  CORRECT: tag = msgBuffer.readUInt16LE(5)  // reads 2 bytes\n"
           "\n"
           "See: 9P2000.L wire format reference\n"},
      // Zero fields are left out of the analysis.
      {"size only", "validation", "0500000000 0000",
       std::string("⚠ Protocol error at validation\n\n") + kLayout +
           "Actual bytes received:\n"
           "05 00 00 00 00 00 00  [0-6]\n"
           "\n"
           "Analysis:\n"
           "  ✓ Size field: 5 bytes\n"
           "\n"
           "  ✗ Invalid size field: 5 (minimum is 7)\n"
           "\n"
           "Likely causes:\n"
           "  → Possible cause: Frame size field doesn't match actual data\n"
           "  → Check that size field is written before body encoding\n"
           "\n"
           "See: 9P2000.L wire format reference\n"},
  };
  for (const auto& c : cases) {
    // Hx accepts the space in the second case's hex, unlike the decoder behind runValidate, which
    // rejects spaces.
    EXPECT_EQ(formatProtocolError(c.context, ParseFrame(Hx(c.hex))), c.want) << c.name;
  }
}

}  // namespace
}  // namespace corvin
