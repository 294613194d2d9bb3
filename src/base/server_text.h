// Text that came from the server under test (error strings, names, a child's
// standard error) on its way into a report or log. A server must not be able
// to move the cursor, clear the screen, hide lines or forge a summary line,
// so every control character and every byte that is not valid UTF-8 is
// written as a visible escape; plain printable text passes unchanged, which
// keeps the quoted report formats exact for every honest server.
//
// Escapes: \a \b \f \n \r \v for their bytes, \xNN for any other C0 control,
// DEL and each invalid byte, \uNNNN for the C1 controls (U+0080..U+009F) and
// the bidirectional overrides and isolates (U+202A..U+202E, U+2066..U+2069).
// Tab and space stay as they are; a backslash stays a single backslash.
//
// Thread rules: pure functions; ServerTextStream is used by one thread.
#ifndef CORVIN_BASE_SERVER_TEXT_H_
#define CORVIN_BASE_SERVER_TEXT_H_

#include <string>
#include <string_view>

namespace corvin {

enum class LineFeeds { kEscape, kKeep };

// The whole of `text`, escaped. With LineFeeds::kKeep a line feed stays a
// line break (multi-line texts whose lines are each escaped).
std::string EscapeServerText(std::string_view text, LineFeeds lf = LineFeeds::kEscape);

// The same for a stream that arrives in pieces: a UTF-8 sequence cut by a
// piece boundary is held (at most 3 bytes) until the next piece decides it.
class ServerTextStream {
 public:
  explicit ServerTextStream(LineFeeds lf) : lf_(lf) {}
  // Appends the escaped form of what can be decided so far to *out.
  void Feed(std::string_view piece, std::string* out);
  // Escapes whatever is still held (an incomplete sequence is invalid).
  void Finish(std::string* out);

 private:
  LineFeeds lf_;
  std::string held_;
};

}  // namespace corvin

#endif  // CORVIN_BASE_SERVER_TEXT_H_
