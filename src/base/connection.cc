#include "base/connection.h"

namespace corvin {

Status ReadFull(Connection& conn, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = conn.Read(buf.subspan(got));
    if (!n) {
      if (n.error().kind() == Error::Kind::kEof && got > 0) return Fail(Error::UnexpectedEof());
      return Fail(n.error());
    }
    got += *n;
  }
  return {};
}

}  // namespace corvin
