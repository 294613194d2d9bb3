#include "base/error.h"

#include <cstring>

namespace corvin {

namespace {

// strerror's texts start with a capital ("Connection refused"); reasons read
// inside a longer message, so they are written the way the rest of ours are.
std::string ReasonFor(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' &&
      !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

}  // namespace

Error Error::FromErrno(int err) { return Error(ReasonFor(err), Kind::kSysErrno, err); }

Error Error::FromErrno(std::string_view op, int err) { return FromErrno(err).Wrap(op); }

Error Error::Wrap(std::string_view context) const {
  Error outer(std::string(context) + ": " + message_);
  outer.cause_ = std::make_shared<const Error>(*this);
  return outer;
}

Error Error::WrapAs(std::string message) const {
  Error outer(std::move(message));
  outer.cause_ = std::make_shared<const Error>(*this);
  return outer;
}

const Error* Error::Find(Kind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return e;
  }
  return nullptr;
}

std::optional<int> Error::SysErrno() const {
  if (const Error* e = Find(Kind::kSysErrno)) return e->code_;
  return std::nullopt;
}

std::optional<int> Error::LinuxErrno() const {
  if (const Error* e = Find(Kind::kLinuxErrno)) return e->code_;
  return std::nullopt;
}

}  // namespace corvin
