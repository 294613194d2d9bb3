// Deliberate faults, at least one per level of the dotl suite plus six
// aimed at the introspection contract, switched on with --break=<name>.
// Each makes the server wrong in exactly one way, so a run against it shows
// the suite stopping at the level that teaches that rule. The correct server
// never consults anything here but Breaks::Has.
#ifndef DOTLD_BREAKS_H_
#define DOTLD_BREAKS_H_

#include <set>
#include <string_view>
#include <vector>

namespace corvin::dotld {

enum class Break {
  kMsizeGrow,
  kAttachChownsRoot,
  kRootNoUid,
  kDotdotStaysPut,
  kMkdirIgnoresMode,
  kReadIgnoresOffset,
  kLopenDirForWrite,
  kReaddirDropsLast,
  kSetattrSizeIgnored,
  kReadlinkDropsLastByte,
  kFifoAsFile,
  kLinkCopies,
  kRenameNewQid,
  kStatfsShortNames,
  kXattrFlagsIgnored,
  kFsyncEnosys,
  kChmodByAnyone,
  kLockEinval,
  kReadBumpsVersion,
  kTrailingBytesOk,
  kDoubleLopenOk,
  kPreVersionServed,
  kNoBootDump,
  kDeclaresWriteOnRead,
  kNondeterministicTable,
  kUndeclaredDecodeCode,
  kDeclaresUnusedCode,
  kUntracedRejection,
  kMistracedRead,
};

struct BreakInfo {
  Break id;
  std::string_view name;
  int level;  // the running order of the level it targets
  std::string_view description;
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

}  // namespace corvin::dotld

#endif  // DOTLD_BREAKS_H_
