// The stand-alone handshake a dotl run makes against a TCP target before
// anything else: a 9P2000.L Tversion, then a Tattach, on a connection of
// its own. When it fails, the reason is explained on `out` in plain words
// with annotated hex dumps of what was sent, the layout that was expected
// and what came back; the caller adds nothing and ends the run.
//
// Dumps: the hex line behind four spaces, then a note line such as
//   "    └─size=21   └type=Tversion  └tag=65535  └msize=8192 └vlen=8  └\"9P2000.L\""
//
// Thread rules: one call on one thread; the connection is closed before
// the call returns.
#ifndef CORVIN_DIAG_PREFLIGHT_H_
#define CORVIN_DIAG_PREFLIGHT_H_

#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/connection.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/hex.h"

namespace corvin {

// Opens the pre-flight's TCP connection: dialTCP in the program.
using PreflightDialer = std::function<Result<DialResult>(Duration timeout, std::string_view host)>;

// Ok when the handshake completed; otherwise the failure has already been
// explained on `out`.
Status preflightCheck(std::string_view host, uint32_t msize, std::string_view aname, Duration timeout,
                      std::ostream& out, const PreflightDialer& dial);

// One reply: read until a whole frame (by its size field) is in. Fails
// with "size field too large (%d), likely not a 9P server" above 4 MiB and
// "read %d bytes without a valid 9P message" past 4095 bytes; a read error
// comes back with the bytes collected so far. A timeout of at least 1 ns
// bounds the reads.
struct preflightRead {
  Bytes data;
  std::optional<Error> err;
};
preflightRead read9PResponse(Connection& conn, Duration timeout);

// Ok for an Rattach (type 105) declaring more than 19 bytes.
Status parseRattach(std::span<const uint8_t> reply);

std::string formatHexAnnotated(std::span<const uint8_t> b);
std::string textPreview(std::span<const uint8_t> b);
bool isEOF(const Error* err);

void printVersionDiagnostic(std::ostream& out, std::span<const uint8_t> sent,
                            std::span<const uint8_t> received, const Error* err);
void printAttachDiagnostic(std::ostream& out, std::span<const uint8_t> sent,
                           std::span<const uint8_t> received, const Error* err);

}  // namespace corvin

#endif  // CORVIN_DIAG_PREFLIGHT_H_
