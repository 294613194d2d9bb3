/*
 * Writes the introspection records and holds the fid state machine that they declare. The table
 * behind FidMachine serves both NextState, which looks up whether an event is legal, and BootDump,
 * which prints each row, so lookups and declarations come from the same data. BootDump, Fid and
 * DecodeRejected test on_ first, then format a line and pass it to Emit, which adds the newline
 * and calls the sink under the mutex. The Break flags make chosen records deliberately wrong or
 * absent; they alter the text only, not the table.
 */
#include "introspect.h"

#include <fmt/format.h>

namespace corvin::dotld {

std::string_view StateName(FidState s) {
  switch (s) {
    case FidState::kClean: return "CLEAN";
    case FidState::kOpenRead: return "OPEN_READ";
    case FidState::kOpenWrite: return "OPEN_WRITE";
    case FidState::kOpenRdwr: return "OPEN_RDWR";
    case FidState::kOpenDir: return "OPEN_DIR";
    case FidState::kXattrRead: return "XATTR_READ";
    case FidState::kXattrWrite: return "XATTR_WRITE";
  }
  return "?";
}

std::string_view EventName(FidEvent e) {
  switch (e) {
    case FidEvent::kLopenRead: return "LOPEN_READ";
    case FidEvent::kLopenWrite: return "LOPEN_WRITE";
    case FidEvent::kLopenRdwr: return "LOPEN_RDWR";
    case FidEvent::kLopenDir: return "LOPEN_DIR";
    case FidEvent::kLcreate: return "LCREATE";
    case FidEvent::kLcreateRead: return "LCREATE_READ";
    case FidEvent::kLcreateRdwr: return "LCREATE_RDWR";
    case FidEvent::kXattrwalk: return "XATTRWALK";
    case FidEvent::kXattrcreate: return "XATTRCREATE";
    case FidEvent::kDirMutate: return "DIR_MUTATE";
    case FidEvent::kWalkFrom: return "WALK_FROM";
    case FidEvent::kRead: return "READ";
    case FidEvent::kWrite: return "WRITE";
    case FidEvent::kReaddir: return "READDIR";
  }
  return "?";
}

// Built once on first use, which C++ makes thread-safe, and kept until exit, so the pointers
// NextState hands out stay valid. Row order is also the order of the boot dump.
const std::vector<Edge>& FidMachine() {
  using S = FidState;
  using E = FidEvent;
  static const std::vector<Edge> machine = {
      {S::kClean, E::kLopenRead, S::kOpenRead},
      {S::kClean, E::kLopenWrite, S::kOpenWrite},
      {S::kClean, E::kLopenRdwr, S::kOpenRdwr},
      {S::kClean, E::kLopenDir, S::kOpenDir},
      {S::kClean, E::kLcreate, S::kOpenWrite},
      {S::kClean, E::kLcreateRead, S::kOpenRead},
      {S::kClean, E::kLcreateRdwr, S::kOpenRdwr},
      // Txattrwalk's new fid starts clean and becomes the attribute reader.
      {S::kClean, E::kXattrwalk, S::kXattrRead},
      {S::kClean, E::kXattrcreate, S::kXattrWrite},
      {S::kClean, E::kDirMutate, S::kClean},
      {S::kClean, E::kWalkFrom, S::kClean},
      {S::kOpenRead, E::kRead, S::kOpenRead},
      {S::kOpenWrite, E::kWrite, S::kOpenWrite},
      {S::kOpenRdwr, E::kRead, S::kOpenRdwr},
      {S::kOpenRdwr, E::kWrite, S::kOpenRdwr},
      {S::kOpenDir, E::kReaddir, S::kOpenDir},
      {S::kXattrRead, E::kRead, S::kXattrRead},
      {S::kXattrWrite, E::kWrite, S::kXattrWrite},
  };
  return machine;
}

// Scans linearly for the pair and takes the first match, so a second row with the same state and
// event would never be reached.
const FidState* NextState(FidState from, FidEvent event) {
  for (const Edge& e : FidMachine()) {
    if (e.from == from && e.event == event) return &e.to;
  }
  return nullptr;
}

void Introspector::BootDump() {
  if (!on_) return;
  if (breaks_.Has(Break::kNoBootDump)) return;
  for (const Edge& e : FidMachine()) {
    Emit(fmt::format("9PI table {} {} {}", StateName(e.from), EventName(e.event), StateName(e.to)));
  }
  // These extra lines go beyond the table: the first declares a write that NextState refuses, the
  // second gives OPEN_READ READ a second target besides OPEN_READ.
  if (breaks_.Has(Break::kDeclaresWriteOnRead)) Emit("9PI table OPEN_READ WRITE OPEN_READ");
  if (breaks_.Has(Break::kNondeterministicTable)) Emit("9PI table OPEN_READ READ CLEAN");
  for (DecodeCode code : AllDecodeCodes()) Emit(fmt::format("9PI validates {}", DecodeCodeName(code)));
  if (breaks_.Has(Break::kDeclaresUnusedCode)) Emit("9PI validates never-fires");
}

void Introspector::Fid(uint32_t fid, FidState from, FidEvent event, const FidState* to) {
  if (!on_) return;
  if (to == nullptr && breaks_.Has(Break::kUntracedRejection)) return;
  // Only an accepted read from OPEN_READ is misreported; a read on an OPEN_RDWR fid falls through
  // to the normal record.
  if (to != nullptr && breaks_.Has(Break::kMistracedRead) && from == FidState::kOpenRead &&
      event == FidEvent::kRead) {
    Emit(fmt::format("9PI fid {} OPEN_READ READ CLEAN", fid));
    return;
  }
  Emit(fmt::format("9PI fid {} {} {} {}", fid, StateName(from), EventName(event),
                   to == nullptr ? std::string_view("REJECTED") : StateName(*to)));
}

void Introspector::DecodeRejected(DecodeCode code, uint16_t tag, uint8_t type) {
  if (!on_) return;
  std::string_view name = DecodeCodeName(code);
  // The boot dump declares invalid-utf8, so the substituted name is one no reader was told about.
  if (breaks_.Has(Break::kUndeclaredDecodeCode) && code == DecodeCode::kInvalidUtf8) name = "bad-utf8";
  Emit(fmt::format("9PI decode reject {} tag={} type={}", name, tag, type));
}

void Introspector::Emit(std::string line) {
  line += '\n';
  // The sink runs with the lock held and std::mutex is not recursive, so a sink that calls back
  // into the same introspector would deadlock.
  std::lock_guard lock(mu_);
  sink_(line);
}

}  // namespace corvin::dotld
