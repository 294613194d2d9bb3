#include "diag/validate.h"

#include <cerrno>
#include <cstdio>
#include <istream>
#include <ostream>

#include <fmt/format.h>

#include "base/error.h"
#include "base/hex.h"
#include "base/value.h"
#include "diag/frame.h"
#include "diag/protocol_error.h"
#include "base/byte_cursor.h"

namespace corvin {

namespace {

// The line reader holds 64 KiB, the line break included; a longer first
// line reads as no line at all, as does an empty input or a read error.
constexpr size_t kLineBuffer = 64 * 1024;

// `next` yields a byte as an int, or a negative value at the end.
template <typename Next>
std::string ReadFirstLine(Next next) {
  std::string line;
  for (;;) {
    int c = next();
    if (c < 0 || c == '\n') break;
    if (line.size() + 1 >= kLineBuffer) return "";
    line += static_cast<char>(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string ValidReport(const Frame& f) {
  std::string out = "✅ Valid 9P2000.L frame\n\nFrame structure:\n";
  out += fmt::format("  Size: {} bytes\n", f.Size);
  out += fmt::format("  Type: {} ({})\n", f.Type.String(), f.Type.value);
  out += fmt::format("  Tag: {}\n", f.Tag);
  if (!f.Body.empty()) {
    out += fmt::format("  Body: {} bytes", f.Body.size());
    // msize[4] version[s]: shown only when the whole string is there.
    ByteCursor c(f.Body);
    uint32_t msize = 0;
    std::string version;
    if ((f.Type == 100 || f.Type == 101) && c.U32(&msize) && c.String(&version)) {
      out += fmt::format(" -> T/Rversion: msize={}, version={}", msize, Quote(version));
    }
  }
  out += "\n";
  return out;
}

}  // namespace

int runValidate(const std::string& fileName, std::istream& in, std::ostream& out, std::ostream& err) {
  std::string line;
  if (!fileName.empty()) {
    std::FILE* f = std::fopen(fileName.c_str(), "rb");
    if (f == nullptr) {
      err << "Error opening file: " << Error::FromErrno("open " + fileName, errno).message() << "\n";
      return 2;
    }
    errno = 0;
    line = ReadFirstLine([f] { return std::getc(f); });
    // A directory opens like a file and fails only on the first read; that
    // is a wrong input, not a frame with no bytes in it.
    const int readErr = std::ferror(f) ? errno : 0;
    std::fclose(f);
    if (readErr != 0) {
      err << "Error reading file: " << Error::FromErrno("read " + fileName, readErr).message()
          << "\n";
      return 2;
    }
  } else {
    line = ReadFirstLine([&in] {
      char c;
      if (!in.get(c)) return -1;
      return static_cast<int>(static_cast<unsigned char>(c));
    });
  }

  auto bytes = HexDecode(line);
  if (!bytes) {
    err << "Error decoding hex: " << bytes.error().message() << "\n";
    return 2;
  }
  Frame frame = ParseFrame(*bytes);
  if (!frame.Valid()) {
    out << formatProtocolError("validation", frame) << "\n";
    return 1;
  }
  out << ValidReport(frame);
  return 0;
}

}  // namespace corvin
