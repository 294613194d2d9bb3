// Introspection records on standard error, written only when the server was
// started with 9PTEST_INTROSPECT=1: one boot dump that declares the fid state
// machine and every decoder validation code, then one line per fid
// transition and per rejected frame. Exact lines:
//
//   9PI table <FROM> <EVENT> <TO>
//   9PI validates <code>
//   9PI fid <fid> <FROM> <EVENT> <TO>        (<TO> is REJECTED for a refusal)
//   9PI decode reject <code> tag=<tag> type=<type>
//
// Thread rules: every record is one write(2) of one whole line under a
// mutex, so lines from concurrent connections never interleave.
#ifndef DOTLD_INTROSPECT_H_
#define DOTLD_INTROSPECT_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "breaks.h"
#include "messages.h"

namespace corvin::dotld {

// States and events of a fid, in the words the records use.
enum class FidState { kClean, kOpenRead, kOpenWrite, kOpenRdwr, kOpenDir, kXattrRead, kXattrWrite };
enum class FidEvent {
  kLopenRead, kLopenWrite, kLopenRdwr, kLopenDir,
  kLcreate, kLcreateRead, kLcreateRdwr,  // Tlcreate leaving the fid write-only, read-only, read-write
  kXattrwalk, kXattrcreate, kDirMutate, kWalkFrom, kRead, kWrite, kReaddir,
};

std::string_view StateName(FidState s);
std::string_view EventName(FidEvent e);

struct Edge {
  FidState from;
  FidEvent event;
  FidState to;
};

// The machine the server implements: every legal (state, event) pair and
// where it leads. Anything absent is refused. Deterministic by construction.
const std::vector<Edge>& FidMachine();
// Where event leads from state, or null when the pair is illegal.
const FidState* NextState(FidState from, FidEvent event);

class Introspector {
 public:
  using Sink = std::function<void(std::string_view line)>;
  // A disabled introspector writes nothing and costs a branch per call.
  Introspector() = default;
  Introspector(Sink sink, const Breaks& breaks) : sink_(std::move(sink)), breaks_(breaks), on_(true) {}

  bool enabled() const { return on_; }
  void BootDump();
  void Fid(uint32_t fid, FidState from, FidEvent event, const FidState* to);  // null to: REJECTED
  void DecodeRejected(DecodeCode code, uint16_t tag, uint8_t type);

 private:
  void Emit(std::string line);

  Sink sink_;
  Breaks breaks_;
  bool on_ = false;
  std::mutex mu_;
};

}  // namespace corvin::dotld

#endif  // DOTLD_INTROSPECT_H_
