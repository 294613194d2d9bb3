// Deliberate faults, at least one per level of the styx suite, switched on with
// --break=<name>. Each makes the server wrong in exactly one way, so a run
// against it shows the suite stopping at the level that teaches that rule.
// The correct server never consults anything here but Breaks::Has.
#ifndef STYXD_BREAKS_H_
#define STYXD_BREAKS_H_

#include <set>
#include <string_view>
#include <vector>

namespace corvin::styxd {

enum class Break {
  kMsizeGrow,
  kAttachQidFile,
  kNoDmdir,
  kWalk0Qid,
  kIounitOverMsize,
  kCreateQidFile,
  kWriteIgnoresOffset,
  kReaddirEmpty,
  kWstatIgnoresName,
  kRemoveKeepsFile,
  kFlushRerror,
  kAuthAccepted,
  kQidVersionFrozen,
  kDmappendIgnored,
  kOpenIgnoresPerms,
  kLaxStrings,
  kReadUnopened,
  kVersionKeepsFids,
  kDecodeErrorString,
  kPreVersionTerse,
  kDoubleClunkOk,
  kFrameSizeUnchecked,
  kCreateEpoch,
  kWriteRechecksPerms,
  kOpenWriteTruncates,
  kNoLargeOffsets,
  kCreateIgnoresParent,
  kHalfDuplex,
  kBlocksNeverFreed,
  kLatchNeverCloses,
  kVersionNoTick,
  kReaddirStopsAt128,
  kUnknownTypeSilent,
  kStatRefusedOnceModified,
  kIounitIsMsize,
  kBadNameMissing,
  kStatRefusedForUnixBits,
  kDirentSizeOff,
  kReaddirContinuationSkips,
  kUnknownFidRemoveSilent,
  kDoubleOpenOk,
  kWstatLengthResetsMode,
  kVerbosePrefixTitleCase,
};

struct BreakInfo {
  Break id;
  std::string_view name;
  int level;  // the running order of the level it targets
  std::string_view description;
  // Space-separated codenames when the fault is one that only those
  // fixtures' claims catch: the check runs each of them alone and expects
  // it to fail, rather than expecting a whole run to stop in `level`.
  std::string_view catches = {};
};

const std::vector<BreakInfo>& BreakTable();
const BreakInfo* FindBreak(std::string_view name);

class Breaks {
 public:
  void Add(Break b) { on_.insert(b); }
  bool Has(Break b) const { return on_.contains(b); }
  bool empty() const { return on_.empty(); }

 private:
  std::set<Break> on_;
};

}  // namespace corvin::styxd

#endif  // STYXD_BREAKS_H_
