/*
 * Tests runValidate from input text to exit code, with standard input replaced by a string stream
 * and files placed in a temporary directory. RunOn makes the call and gathers the code and both
 * output streams, which the tests compare in full. Because the reports are written out whole, a
 * change of wording in the hex decoder, the frame parser or the explanation text shows up here as
 * well.
 */
#include "diag/validate.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace corvin {
namespace {

// The cases fill this by position as {code, out, err}. The two strings have the same type, so
// swapping them would still compile.
struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// With no file name, runValidate reads the input string. With one, the string is still supplied,
// so a test can show that it was ignored.
Outcome RunOn(const std::string& input, const std::string& file = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  int code = runValidate(file, in, out, err);
  return {code, out.str(), err.str()};
}

// A std::string, so a literal can be joined to it directly. It must stay above kEmptyReport, which
// uses it during static initialisation, and that runs in order of definition within a file.
const std::string kLayout =
    "Expected 9P2000.L frame layout:\n"
    "  [0-3] size: uint32 LE\n"
    "  [4-4] type: uint8\n"
    "  [5-6] tag: uint16 LE\n"
    "  [7-]   body: varies by type\n"
    "\n";

// The result for a line with no bytes. The dump is empty, which leaves two blank lines before
// Analysis, and the final blank line is the newline runValidate adds after the explanation.
const std::string kEmptyReport =
    "⚠ Protocol error at validation\n\n" + kLayout +
    "Actual bytes received:\n"
    "\n"
    "\n"
    "Analysis:\n"
    "\n"
    "  ✗ Frame too short: 0 bytes, minimum header is 7\n"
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
    "See: 9P2000.L wire format reference\n"
    "\n";

// The frame 0b000000 7c 0100 00000000: size 11 is the 7-byte header plus 4 body bytes, and 0x7c is
// type 124. The body is only counted, as types other than 100 and 101 are not decoded.
const std::string kTstatReport =
    "✅ Valid 9P2000.L frame\n"
    "\n"
    "Frame structure:\n"
    "  Size: 11 bytes\n"
    "  Type: Tflushf (124)\n"
    "  Tag: 1\n"
    "  Body: 4 bytes\n";

// Code 0 goes with a report on out, 1 with an explanation on out, and 2 with a message on err and
// nothing on out.
TEST(ValidateTest, StandardInput) {
  struct Case { const char* name; std::string in; Outcome want; };
  // Bytes beyond the size field do not make a frame invalid: "extra bytes only warn" still reports
  // a 4-byte body. "Header only" ends in a blank line because the newline closing the body line is
  // written even without a body. In the rversion that does not fit, the version claims 6 bytes and
  // 2 are left, so the decoded part is dropped and the frame stays valid. For truncated frames the
  // expected body is the size minus 7: size 20 needs 13 and 12 bytes supply 5; size 21 needs 14
  // and 17 bytes supply 10.
  const Case cases[] = {
      {"tstat, named by the 9P2000.L table", "0b0000007c010000000000\n", {0, kTstatReport, ""}},
      {"no line break", "0b0000007c010000000000", {0, kTstatReport, ""}},
      {"CRLF and upper case", "0B0000007C010000000000\r\n", {0, kTstatReport, ""}},
      {"only the first line counts", "0b0000007c010000000000\nzz\n", {0, kTstatReport, ""}},
      {"extra bytes only warn", "0b0000007c01000000000001020304050607080900\n", {0, kTstatReport, ""}},
      {"empty input", "", {1, kEmptyReport, ""}},
      {"empty first line", "\n0b0000007c010000000000\n", {1, kEmptyReport, ""}},
      {"header only", "07000000780000\n",
       {0,
        "✅ Valid 9P2000.L frame\n\nFrame structure:\n  Size: 7 bytes\n  Type: Tclunk (120)\n"
        "  Tag: 0\n\n",
        ""}},
      {"tversion", "13000000 64ffff 00200000 0600 395032303030",  // spaces are not hex
       {2, "", "Error decoding hex: encoding/hex: invalid byte: U+0020 ' '\n"}},
      {"tversion body decoded", "1300000064ffff002000000600395032303030",
       {0,
        "✅ Valid 9P2000.L frame\n\nFrame structure:\n  Size: 19 bytes\n  Type: Tversion (100)\n"
        "  Tag: 65535\n  Body: 12 bytes -> T/Rversion: msize=8192, version=\"9P2000\"\n",
        ""}},
      {"rversion with a version that does not fit the body", "0f00000065ffff0020000006003950",
       {0,
        "✅ Valid 9P2000.L frame\n\nFrame structure:\n  Size: 15 bytes\n  Type: Rversion (101)\n"
        "  Tag: 65535\n  Body: 8 bytes\n",
        ""}},
      {"rversion empty version", "0d00000065ffff000001000000",
       {0,
        "✅ Valid 9P2000.L frame\n\nFrame structure:\n  Size: 13 bytes\n  Type: Rversion (101)\n"
        "  Tag: 65535\n  Body: 6 bytes -> T/Rversion: msize=65536, version=\"\"\n",
        ""}},
      {"odd length", "0b0000007c01000000000\n",
       {2, "", "Error decoding hex: encoding/hex: odd length hex string\n"}},
      {"size field 5", "05000000640100\n",
       {1,
        "⚠ Protocol error at validation\n\n" + kLayout +
            "Actual bytes received:\n"
            "05 00 00 00 64 01 00  [0-6]\n"
            "\n"
            "Analysis:\n"
            "  ✓ Size field: 5 bytes\n"
            "  ✓ Type: 100 (Tversion)\n"
            "  ✓ Tag: 1\n"
            "\n"
            "  ✗ Invalid size field: 5 (minimum is 7)\n"
            "\n"
            "Likely causes:\n"
            "  → Possible cause: Frame size field doesn't match actual data\n"
            "  → Check that size field is written before body encoding\n"
            "\n"
            "See: 9P2000.L wire format reference\n"
            "\n",
        ""}},
      {"size 20, 12 bytes", "140000007502000100000061\n",
       {1,
        "⚠ Protocol error at validation\n\n" + kLayout +
            "Actual bytes received:\n"
            "14 00 00 00 75 02 00 01 00 00 00 61  [0-11]\n"
            "\n"
            "Analysis:\n"
            "  ✓ Size field: 20 bytes\n"
            "  ✓ Type: 117 (Rread)\n"
            "  ✓ Tag: 2\n"
            "\n"
            "  ✗ Body truncated: expected 13 bytes, got 5\n"
            "\n"
            "Likely causes:\n"
            "  → Possible cause: Server sent fewer bytes than size field indicates\n"
            "  → Common mistake: Encoding error in body serialization\n"
            "\n"
            "Hint:\n"
            "  Check your message encoding - ensure you're writing the size field\n"
            "after you've encoded the complete body, not before.\n"
            "\n"
            "See: 9P2000.L wire format reference\n"
            "\n",
        ""}},
      {"seventeen bytes", "1500000078030001020304050607080910\n",
       {1,
        "⚠ Protocol error at validation\n\n" + kLayout +
            "Actual bytes received:\n"
            "15 00 00 00 78 03 00 01 02 03 04 05 06 07 08 09  [0-15]\n"
            " 10  [16-16]\n"
            "\n"
            "Analysis:\n"
            "  ✓ Size field: 21 bytes\n"
            "  ✓ Type: 120 (Tclunk)\n"
            "  ✓ Tag: 3\n"
            "\n"
            "  ✗ Body truncated: expected 14 bytes, got 10\n"
            "\n"
            "Likely causes:\n"
            "  → Possible cause: Server sent fewer bytes than size field indicates\n"
            "  → Common mistake: Encoding error in body serialization\n"
            "\n"
            "Hint:\n"
            "  Check your message encoding - ensure you're writing the size field\n"
            "after you've encoded the complete body, not before.\n"
            "\n"
            "See: 9P2000.L wire format reference\n"
            "\n",
        ""}},
  };
  for (const auto& c : cases) {
    Outcome got = RunOn(c.in);
    EXPECT_EQ(got.code, c.want.code) << c.name;
    EXPECT_EQ(got.out, c.want.out) << c.name;
    EXPECT_EQ(got.err, c.want.err) << c.name;
  }
}

// The reader gives up when a further byte arrives with 65535 already held, but it looks for the
// newline first, so a line of exactly 65535 characters passes.
TEST(ValidateTest, LineLimit) {
  // 65535 characters fit the line reader (and are odd, so decoding fails);
  // one more, or a carriage return after them, does not, and the line reads
  // as empty.
  Outcome fits = RunOn(std::string(65535, 'a') + "\n");
  // The odd-length error shows that the line reached the decoder: an empty line would have given
  // code 1.
  EXPECT_EQ(fits.code, 2);
  EXPECT_EQ(fits.err, "Error decoding hex: encoding/hex: odd length hex string\n");
  // The carriage return counts towards the limit because it is stripped only after the whole line
  // is read. The other two inputs have an even number of hex digits, so they would decode if the
  // limit did not apply.
  for (const std::string& in : {std::string(65536, 'a'), std::string(65535, 'a') + "\r\n",
                                std::string(200000, '0') + "\n"}) {
    Outcome over = RunOn(in);
    // An overlong line becomes an empty one, which decodes to zero bytes, so the result is a bad
    // frame and not a hex error.
    EXPECT_EQ(over.code, 1) << in.size();
    EXPECT_EQ(over.out, kEmptyReport) << in.size();
    EXPECT_EQ(over.err, "") << in.size();
  }
}

TEST(ValidateTest, File) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("corvin_validate_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::path file = dir / "frame.hex";
  {
    // The inner block closes the stream, which flushes the text to disk before runValidate opens
    // the file.
    std::ofstream f(file);
    f << "0b0000007c010000000000\nffff\n";
  }
  // The file wins over standard input.
  Outcome got = RunOn("zz\n", file.string());
  // "zz" is not hex and would give code 2, so success proves that the file was read.
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.out, kTstatReport);
  EXPECT_EQ(got.err, "");

  // Standard input holds a valid frame here and in the directory case below, so falling back to it
  // would show up as code 0.
  std::string missing = (dir / "missing.hex").string();
  Outcome none = RunOn("0b0000007c010000000000\n", missing);
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "Error opening file: open " + missing + ": no such file or directory\n");

  // A directory opens but cannot be read: bad input, not an empty frame.
  Outcome directory = RunOn("0b0000007c010000000000\n", dir.string());
  // On Linux fopen accepts a directory for reading and the first getc fails. Without the stream
  // error check in runValidate, this would look like an empty line and give code 1.
  EXPECT_EQ(directory.code, 2);
  EXPECT_EQ(directory.out, "");
  EXPECT_EQ(directory.err, "Error reading file: read " + dir.string() + ": is a directory\n");

  // Reached even after a failed check, because EXPECT macros record the failure and carry on.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvin
