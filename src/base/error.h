// Errors are values: a message plus an optional wrapped cause. Layers add
// context in front ("read body: EOF") and the inner error stays reachable, so
// callers can ask the chain whether an errno, a timeout or end of stream lies
// underneath without parsing text.
#ifndef CORVIN_BASE_ERROR_H_
#define CORVIN_BASE_ERROR_H_

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace corvin {

class Error {
 public:
  enum class Kind {
    kPlain,
    kSysErrno,       // an operating-system errno (connect, read, write, ...)
    kLinuxErrno,     // a Linux errno a 9P2000.L server sent back (Rlerror)
    kTimeout,        // a deadline passed
    kEof,            // the stream ended cleanly between frames
    kUnexpectedEof,  // the stream ended inside a frame
    kCanceled,       // the run's context was cancelled or ran out of time
  };

  explicit Error(std::string message, Kind kind = Kind::kPlain, int code = 0)
      : message_(std::move(message)), kind_(kind), code_(code) {}

  // The platform's reason for errno `err`, e.g. "connection refused".
  static Error FromErrno(int err);
  // "<op>: <reason>", keeping `err` findable in the chain.
  static Error FromErrno(std::string_view op, int err);
  static Error Timeout() { return Error("i/o timeout", Kind::kTimeout); }
  static Error Eof() { return Error("EOF", Kind::kEof); }
  static Error UnexpectedEof() { return Error("unexpected EOF", Kind::kUnexpectedEof); }
  static Error Canceled(std::string message = "context deadline exceeded") {
    return Error(std::move(message), Kind::kCanceled);
  }

  // A new error whose text is "<context>: <this text>" and whose cause is this.
  Error Wrap(std::string_view context) const;
  // A new error with an unrelated text that still keeps this one as its cause
  // (for messages that put the inner text somewhere other than the end).
  Error WrapAs(std::string message) const;

  const std::string& message() const { return message_; }
  Kind kind() const { return kind_; }
  int code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  // The first node in the chain (this one included) of the given kind.
  const Error* Find(Kind kind) const;
  bool IsTimeout() const { return Find(Kind::kTimeout) != nullptr; }
  bool IsEof() const { return Find(Kind::kEof) != nullptr; }
  bool IsUnexpectedEof() const { return Find(Kind::kUnexpectedEof) != nullptr; }
  std::optional<int> SysErrno() const;
  std::optional<int> LinuxErrno() const;

 private:
  std::string message_;
  Kind kind_ = Kind::kPlain;
  int code_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace corvin

template <>
struct fmt::formatter<corvin::Error> : fmt::formatter<std::string_view> {
  auto format(const corvin::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

#endif  // CORVIN_BASE_ERROR_H_
