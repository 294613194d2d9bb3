/*
 * Drives the handshake in preflightCheck and turns each failure into a written explanation. Both
 * requests share one connection and go strictly in turn: Tversion is sent, its reply read and
 * checked, and only then is Tattach sent. read9PResponse hands back the bytes together with an
 * optional error, so the two print functions can show a partial reply as well as say why reading
 * stopped. They tell a closed connection, a foreign protocol and a 9P refusal apart by looking at
 * both.
 */
#include "diag/preflight.h"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/byte_order.h"
#include "base/value.h"
#include "wire/rversion.h"

namespace corvin {

namespace {

constexpr uint32_t kMaxPreflightFrame = 4194304;

// Names just the types that this handshake sends or expects; another type, say 111, reads
// "Unknown(111)".
std::string msgTypeName(uint8_t t) {
  switch (t) {
    case 7: return "Rlerror";
    case 100: return "Tversion";
    case 101: return "Rversion";
    case 104: return "Tattach";
    case 105: return "Rattach";
    default: return fmt::format("Unknown({})", t);
  }
}

Bytes buildTversion(uint32_t msize) {
  Bytes b;
  // The whole frame length: 7 header bytes, 4 for msize, 2 for the string length and 8 for
  // "9P2000.L" make 21.
  AppendU32(&b, 21);
  AppendU8(&b, 100);
  AppendU16(&b, 0xFFFF);
  AppendU32(&b, msize);
  AppendString(&b, "9P2000.L");
  return b;
}

// n_uname is the runner's own numeric user, as in the run's own attach:
// real servers refuse an attach that names no numeric user and a user name
// they cannot look up.
Bytes buildTattach(std::string_view uname, std::string_view aname) {
  Bytes b;
  // The fixed part is 7 header bytes, 4 + 4 for fid and afid, 2 + 2 for the string lengths and 4
  // for n_uname, 23 in all. With user "none" and an empty aname the size is 27.
  AppendU32(&b, static_cast<uint32_t>(23 + uname.size() + aname.size()));
  AppendU8(&b, 104);
  AppendU16(&b, 0);
  AppendU32(&b, 0);
  // The 9P NOFID value as afid: no authentication fid is offered.
  AppendU32(&b, 0xFFFFFFFF);
  AppendString(&b, uname);
  AppendString(&b, aname);
  AppendU32(&b, static_cast<uint32_t>(::getuid()));
  return b;
}

// Indents the first line only; the note line from formatHexAnnotated brings its own four spaces.
void dump(std::ostream& out, std::span<const uint8_t> b) {
  out << "    " << formatHexAnnotated(b) << "\n";
}

// Shows whatever arrived even when reading failed, with the error after it. `eofNothing` is used
// only for a close before the first byte. With neither bytes nor an error it prints nothing.
void receivedPart(std::ostream& out, std::span<const uint8_t> received, const Error* err,
                  std::string_view eofNothing) {
  const bool eof = isEOF(err);
  if (eof && received.empty()) {
    out << eofNothing << "\n";
  } else if (!received.empty()) {
    dump(out, received);
    if (std::string p = textPreview(received); !p.empty()) out << "    Text: " << Quote(p) << "\n";
    if (err) out << "    (then: " << err->message() << ")\n";
  } else if (err) {
    out << "    (error: " << err->message() << ")\n";
  }
}

// A reply that does not parse gives an empty version.
std::string parsedVersion(std::span<const uint8_t> b) {
  auto rv = ParseRversion(b);
  return rv ? rv->version : "";
}

bool looksHTTP(std::span<const uint8_t> b) {
  return b.size() >= 4 && b[0] == 'H' && b[1] == 'T' && b[2] == 'T' && b[3] == 'P';
}

}  // namespace

// Null means no error and gives false. The message is searched as well as the kind, so a reset
// connection, or an error of another kind whose text mentions EOF, is explained as a close by the
// server.
bool isEOF(const Error* err) {
  if (err == nullptr) return false;
  if (err->kind() == Error::Kind::kEof) return true;
  const std::string& m = err->message();
  return m.find("EOF") != std::string::npos || m.find("connection reset") != std::string::npos;
}

// Returns the bytes as trimmed text, or an empty string if they are not plain ASCII. NUL, tab,
// newline and carriage return are tolerated, but NULs alone do not count as text. A 21-byte 9P
// reply starts with 0x15 and so gets no preview, whereas an HTTP status line does.
std::string textPreview(std::span<const uint8_t> b) {
  bool any = false;
  for (uint8_t c : b) {
    if (c != 0 && c != '\t' && c != '\n' && c != '\r' && (c < 0x20 || c > 0x7E)) return "";
    if (c != 0) any = true;
  }
  if (!any) return "";
  std::string s(b.begin(), b.end());
  const char* ws = " \t\n\r\v\f";
  size_t first = s.find_first_not_of(ws);
  if (first == std::string::npos) return "";
  s = s.substr(first, s.find_last_not_of(ws) - first + 1);
  // Only ASCII gets this far, so cutting at 80 cannot split a multi-byte character.
  if (s.size() > 80) s = s.substr(0, 80) + "...";
  return s;
}

// Adds a note line that decodes the header and, for some types, the body. Under 7 bytes only the
// hex is returned. The lengths inside the frame come from the bytes themselves, so each field is
// checked against `n` before it is read, and a cut-off frame is annotated as far as it goes.
std::string formatHexAnnotated(std::span<const uint8_t> b) {
  std::string s = FormatHex(b);
  if (b.size() < 7) return s;
  const uint8_t type = b[4];
  s += fmt::format("\n    \u2514\u2500size={}   \u2514type={}  \u2514tag={}", GetU32(b, 0),
                   msgTypeName(type), GetU16(b, 5));
  if (b.size() == 7) return s;
  const size_t n = b.size();
  if (type == 7 && n >= 11) {
    s += fmt::format("  \u2514ecode={}", GetU32(b, 7));
  } else if ((type == 100 || type == 101) && n >= 13) {
    const size_t vlen = GetU16(b, 11);
    s += fmt::format("  \u2514msize={} \u2514vlen={}", GetU32(b, 7), vlen);
    // The text starts at 13, after the header, msize and the length. With vlen 8 it needs 21
    // bytes.
    if (13 + vlen <= n) s += "  \u2514" + Quote(std::string(b.begin() + 13, b.begin() + 13 + vlen));
  } else if (type == 104 && n >= 17) {
    const size_t ulen = GetU16(b, 15);
    s += fmt::format("  \u2514fid={} \u2514afid={} \u2514ulen={}", GetU32(b, 7), GetU32(b, 11), ulen);
    if (19 + ulen <= n) {
      // The aname length follows the uname. For "none" it sits at offset 21, which is why 19 + 4 =
      // 23 bytes are required first.
      const size_t alen = GetU16(b, 17 + ulen);
      s += fmt::format("  \u2514{} \u2514alen={}",
                       Quote(std::string(b.begin() + 17, b.begin() + 17 + ulen)), alen);
      if (23 + ulen + alen <= n) s += fmt::format("  \u2514n_uname={}", GetU32(b, 19 + ulen + alen));
    }
  }
  return s;
}

preflightRead read9PResponse(Connection& conn, Duration timeout) {
  // A zero or negative timeout sets no deadline, so the reads may then block indefinitely. The
  // deadline is set once and covers the whole reply, not each read.
  const bool bounded = timeout >= Duration(1);
  if (bounded) (void)conn.SetReadDeadline(DeadlineAfter(timeout));
  preflightRead r;
  auto done = [&](std::optional<Error> err) {
    // Cleared on every return, so that this deadline does not carry over to the next exchange on
    // the same connection.
    if (bounded) (void)conn.SetReadDeadline(std::nullopt);
    r.err = std::move(err);
    return r;
  };
  uint8_t buf[4096];
  for (;;) {
    auto got = conn.Read(buf);
    if (!got) return done(got.error());
    r.data.insert(r.data.end(), buf, buf + *got);
    if (r.data.size() > 6) {
      const uint32_t size = GetU32(r.data, 0);
      // Refuses at once instead of waiting for bytes that will not come. "HTTP" read as a
      // little-endian size is 1347703880, far above the limit.
      if (size > kMaxPreflightFrame) {
        return done(Error(fmt::format("size field too large ({}), likely not a 9P server", size)));
      }
      // A size of 6 or less cannot hold a header and never counts as complete. This test precedes
      // the cap below, so a whole frame of 4096 bytes is still accepted. Bytes past the frame's
      // end stay in `data`.
      if (size > 6 && r.data.size() >= size) return done(std::nullopt);
      if (r.data.size() > 4095) {
        return done(Error(fmt::format("read {} bytes without a valid 9P message", r.data.size())));
      }
    }
  }
}

Status parseRattach(std::span<const uint8_t> b) {
  if (b.size() < 7) return Failf("short Rattach ({} bytes)", b.size());
  if (b[4] == 7) {
    if (b.size() >= 11) return Failf("attach rejected: Rlerror ecode={}", GetU32(b, 7));
    return Fail("attach rejected: Rlerror");
  }
  if (b[4] != 105) return Failf("unexpected reply type {} to Tattach", b[4]);
  // A full Rattach is 20 bytes, 7 of header and 13 of qid, so 19 is the largest size refused.
  if (GetU32(b, 0) <= 19) return Failf("Rattach too short (size {})", GetU32(b, 0));
  return {};
}

void printVersionDiagnostic(std::ostream& out, std::span<const uint8_t> sent,
                            std::span<const uint8_t> received, const Error* err) {
  const bool eof = isEOF(err);
  const bool rversion = received.size() >= 7 && received[4] == 101;
  out << "\n";
  // The order matters: a close is reported ahead of what the bytes look like, and the branches
  // after the `err` test can assume that reading succeeded.
  if (eof && received.empty()) {
    out << "  Error: Server closed the connection during 9P version negotiation.\n";
  } else if (eof) {
    out << "  Error: Server closed the connection during 9P version negotiation (sent incomplete data).\n";
  } else if (looksHTTP(received)) {
    // Before the read error: an HTTP status line always reads as an
    // oversized frame, and that error would hide the plainer diagnosis.
    out << "  Error: Server sent unexpected data during 9P version negotiation.\n";
  } else if (err) {
    out << "  Error: Failed to read version response: " << err->message() << "\n";
  } else if (received.empty()) {
    out << "  Error: No response received during 9P version negotiation.\n";
  } else if (rversion) {
    std::string v = parsedVersion(received);
    if (v != "9P2000.L") {
      out << "  Error: Server does not support 9P2000.L (responded with version " << Quote(v) << ").\n";
    }
  } else {
    out << "  Error: Server sent unexpected data during 9P version negotiation.\n";
  }
  out << "\n  Sent (Tversion):\n";
  dump(out, sent);
  out << "\n  Expected (Rversion):\n"
      << "    size[4] | type=101 | tag[2] | msize[4] | version_len[2] | version=\"9P2000.L\"\n"
      << "\n  Received:\n";
  receivedPart(out, received, err,
               "    (EOF \u2014 server closed the connection without sending any data)");
  // Chosen mainly by the bytes, not the error, so it may add to the line above. "HTTP" followed by
  // a close is reported as incomplete data there and as HTTP here.
  out << "\n  Hint: ";
  if (eof && received.empty()) {
    out << "The server accepted TCP but closed the connection before responding to Tversion.\n"
        << "        Is the server speaking 9P2000.L?\n";
  } else if (received.empty()) {
    out << "Read error: " << (err ? err->message() : std::string("<nil>")) << "\n";
  } else if (looksHTTP(received)) {
    out << "The response looks like HTTP, not 9P. Are you connecting to the right port?\n";
  } else if (rversion) {
    out << "The server replied with version " << Quote(parsedVersion(received))
        << ", meaning it doesn't support 9P2000.L.\n"
        << "        It may only support 9P2000 (the older protocol).\n";
  } else {
    out << "The response is not a valid 9P Rversion message. The server may not be speaking 9P.\n";
  }
  out << "\n";
}

void printAttachDiagnostic(std::ostream& out, std::span<const uint8_t> sent,
                           std::span<const uint8_t> received, const Error* err) {
  const bool eof = isEOF(err);
  // Five bytes are enough to see the type, so the hint below can recognise an Rlerror that was cut
  // off before its header ended.
  const bool rlerror = received.size() >= 5 && received[4] == 7;
  // An Rlerror too short to hold its ecode names none rather than reading
  // past what arrived.
  const std::string ecode =
      received.size() >= 11 ? std::to_string(GetU32(received, 7)) : std::string("?");
  out << "\n";
  if (eof) {
    out << "  Error: Server closed the connection during attach.\n";
  } else if (err) {
    out << "  Error: Failed to read attach response: " << err->message() << "\n";
  } else if (received.size() >= 7 && received[4] == 7) {
    out << "  Error: Server rejected the attach request (Rlerror ecode=" << ecode << ").\n";
  } else {
    out << "  Error: Unexpected response during attach.\n";
  }
  out << "\n  Sent (Tattach):\n";
  dump(out, sent);
  out << "\n  Expected (Rattach):\n"
      << "    size[4] | type=105 | tag[2] | qid[13]\n"
      << "\n  Received:\n";
  receivedPart(out, received, err, "    (EOF \u2014 server closed the connection)");
  out << "\n  Hint: ";
  // Tested before `eof`: a server that sends an Rlerror and then closes has given the more useful
  // reason.
  if (rlerror) {
    out << "The server rejected the attach with error code " << ecode << ".\n"
        << "        Check that the aname and authentication are correct.\n\n";
    // This hint has already written the closing blank line.
    return;
  }
  if (eof) {
    out << "Server closed the connection during attach. Check server logs.\n";
  } else {
    out << "Unexpected response. Raw bytes shown above.\n";
  }
  out << "\n";
}

Status preflightCheck(std::string_view host, uint32_t msize, std::string_view aname, Duration timeout,
                      std::ostream& out, const PreflightDialer& dial) {
  auto dialed = dial(timeout, host);
  if (!dialed) {
    out << "\n  Error: Cannot connect to " << host << ": " << dialed.error().message() << "\n"
        << "\n  Hint: Is the server running? Check the address and port.\n\n";
    return Fail(dialed.error());
  }
  OwnedConnection conn(std::move(*dialed));  // closed on every way out

  const Bytes tv = buildTversion(msize);
  if (auto w = conn.Write(tv); !w) {
    out << "\n  Error: Failed to send Tversion to server.\n\n  Sent (Tversion):\n";
    dump(out, tv);
    out << "\n  Write error: " << w.error().message() << "\n\n";
    return Fail(w.error());
  }
  preflightRead rv = read9PResponse(conn, timeout);
  // The bytes are passed on even with an error, since a partial reply often shows what kind of
  // server answered.
  if (rv.err || rv.data.empty()) {
    printVersionDiagnostic(out, tv, rv.data, rv.err ? &*rv.err : nullptr);
    if (rv.err) return Fail(*rv.err);
    return Fail("empty response to Tversion");
  }
  auto parsed = ParseRversion(rv.data);
  if (!parsed) {
    printVersionDiagnostic(out, tv, rv.data, nullptr);
    return Fail(parsed.error());
  }
  // The match is exact, so a server answering "9P2000" is refused before any Tattach is sent.
  if (parsed->version != "9P2000.L") {
    printVersionDiagnostic(out, tv, rv.data, nullptr);
    return Failf("server offers version {}", Quote(parsed->version));
  }

  const char* user = std::getenv("USER");
  // An unset and an empty USER both fall back to "none".
  const Bytes ta = buildTattach(user != nullptr && *user != '\0' ? user : "none", aname);
  if (auto w = conn.Write(ta); !w) {
    printAttachDiagnostic(out, ta, {}, &w.error());
    return Fail(w.error());
  }
  preflightRead ra = read9PResponse(conn, timeout);
  if (ra.err) {
    printAttachDiagnostic(out, ta, ra.data, &*ra.err);
    return Fail(*ra.err);
  }
  if (Status st = parseRattach(ra.data); !st) {
    printAttachDiagnostic(out, ta, ra.data, nullptr);
    return st;
  }
  return {};
}

}  // namespace corvin
