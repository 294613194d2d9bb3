/*
 * Turns a parsed frame and its error messages into a readable explanation. formatProtocolError
 * builds the text from top to bottom, taking causes and a hint from two lookups that search the
 * messages for fixed words. The wording of Frame::Errors is therefore an input here: rewording a
 * message can silently change or drop its advice.
 */
#include "diag/protocol_error.h"

#include <fmt/format.h>

namespace corvin {

namespace {

// Case-sensitive, and it also matches inside words: "Invalid size field" contains "size", but
// "Size" would not match.
bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// "too short" only explains a frame that really lacks its header.
bool IsShortHeader(const Frame& f, std::string_view err) {
  // Seven bytes are the whole header: size[4], type[1], tag[2].
  return Contains(err, "too short") && f.Raw.size() < 7;
}

}  // namespace

std::vector<std::string> CommonMistakes(const Frame& frame) {
  std::vector<std::string> out;
  for (const std::string& err : frame.Errors) {
    if (IsShortHeader(frame, err)) {
      out.push_back("Possible cause: Partial frame received (connection closed early)");
      out.push_back("Check your read buffer size or connection stability");
    }
    // The rules are separate ifs, so one error can match several: "size truncated" yields four
    // lines, the two here and the two below.
    if (Contains(err, "truncated")) {
      out.push_back("Possible cause: Server sent fewer bytes than size field indicates");
      out.push_back("Common mistake: Encoding error in body serialization");
    }
    // A "too short" message that also mentions size is left to the first rule.
    if (Contains(err, "size") && !Contains(err, "too short")) {
      out.push_back("Possible cause: Frame size field doesn't match actual data");
      out.push_back("Check that size field is written before body encoding");
    }
  }
  return out;
}

// The order of the errors decides, not the kind: a "truncated" error listed first wins over a
// later short header. An error about size alone gives no hint.
std::vector<std::string> formatSpecificHints(const Frame& frame) {
  for (const std::string& err : frame.Errors) {
    if (IsShortHeader(frame, err)) {
      return {
          "Your code may be reading only 1 byte for the tag instead of 2 bytes.\n"
          "  WRONG: tag = msgBuffer[5]  // reads 1 byte\n"
          "  CORRECT: tag = msgBuffer.readUInt16LE(5)  // reads 2 bytes"};
    }
    if (Contains(err, "truncated")) {
      return {
          "Check your message encoding - ensure you're writing the size field\n"
          "after you've encoded the complete body, not before."};
    }
  }
  return {};
}

std::string formatField(std::string_view name, int offset, int length, std::string_view description) {
  if (length < 1) return fmt::format("  [{}-]   {}: {}", offset, name, description);
  // The last offset is inclusive: offset 5 with length 2 prints [5-6].
  return fmt::format("  [{}-{}] {}: {}", offset, offset + length - 1, name, description);
}

std::string formatHexWithAnnotations(std::span<const uint8_t> bytes) {
  std::string out;
  size_t row_start = 0;
  for (size_t i = 0; i < bytes.size(); i++) {
    // This space also follows a row's newline, so rows after the first start with one, as in " 10
    // [16-16]".
    if (i > 0) out += ' ';
    out += fmt::format("{:02x}", bytes[i]);
    // When the last byte also fills a row, as with 32 bytes, this still runs once, so the label is
    // not doubled and no newline trails.
    if (i % 16 == 15 || i + 1 == bytes.size()) {
      out += fmt::format("  [{}-{}]", row_start, i);
      if (i + 1 < bytes.size()) out += '\n';
      row_start = i + 1;
    }
  }
  return out;
}

std::string formatProtocolError(std::string_view context, const Frame& frame) {
  std::string out = fmt::format("⚠ Protocol error at {}\n\n", context);
  out += "Expected 9P2000.L frame layout:\n";
  out += formatField("size", 0, 4, "uint32 LE") + "\n";
  out += formatField("type", 4, 1, "uint8") + "\n";
  out += formatField("tag", 5, 2, "uint16 LE") + "\n";
  out += formatField("body", 7, 0, "varies by type") + "\n";
  out += "\n";
  out += "Actual bytes received:\n";
  out += formatHexWithAnnotations(frame.Raw);
  out += "\n\n";
  out += "Analysis:\n";
  // Shown whenever non-zero, even when an error concerns the same field.
  if (frame.Size != 0) out += fmt::format("  ✓ Size field: {} bytes\n", frame.Size);
  if (frame.Type != 0) out += fmt::format("  ✓ Type: {} ({})\n", frame.Type.value, frame.Type.String());
  if (frame.Tag != 0) out += fmt::format("  ✓ Tag: {}\n", frame.Tag);
  out += "\n";
  for (const std::string& err : frame.Errors) out += fmt::format("  ✗ {}\n", err);
  auto causes = CommonMistakes(frame);
  if (!causes.empty()) {
    out += "\nLikely causes:\n";
    for (const std::string& c : causes) out += fmt::format("  → {}\n", c);
  }
  auto hints = formatSpecificHints(frame);
  if (!hints.empty()) {
    out += "\nHint:\n";
    // Indents the hint's first line; later lines print with whatever indent the hint text holds.
    out += fmt::format("  {}\n", hints.front());
  }
  out += "\nSee: 9P2000.L wire format reference\n";
  return out;
}

}  // namespace corvin
