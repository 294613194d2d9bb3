/*
 * Ties each deliberate fault's enum value to its command-line name, the level it targets and a
 * one-line description. The rows live in one constant table, built the first time it is asked for;
 * the lookup by name scans that same table and hands out pointers into it. Nothing here switches a
 * fault on: a row only describes it, and its id has to be added to a Breaks set before Has reports
 * it.
 */
#include "breaks.h"

namespace corvin::dotld {

const std::vector<BreakInfo>& BreakTable() {
  // Rows follow the order of the enum: levels 1 to 22 have one fault each, and the remaining rows
  // share level 23. The compiler does not check that every enum value has a row, so a new Break
  // without one still builds but cannot be found by name. As a function-local static the table is
  // initialized once, even when several threads call at the same time.
  static const std::vector<BreakInfo> table = {
      {Break::kMsizeGrow, "msize-grow", 1, "Rversion offers the server's own msize even when the client asked for less"},
      {Break::kAttachChownsRoot, "attach-chowns-root", 2, "Tattach hands the root to the attaching user"},
      {Break::kRootNoUid, "root-nouid", 3, "Rgetattr of the root reports uid and gid 4294967295"},
      {Break::kDotdotStaysPut, "dotdot-stays-put", 4, "walking \"..\" stays in the same directory"},
      {Break::kMkdirIgnoresMode, "mkdir-ignores-mode", 5, "Tmkdir makes every directory 0755 whatever mode was asked"},
      {Break::kReadIgnoresOffset, "read-ignores-offset", 6, "Tread always reads from offset 0"},
      {Break::kLopenDirForWrite, "lopen-dir-for-write", 7, "Tlopen of a directory for writing succeeds"},
      {Break::kReaddirDropsLast, "readdir-drops-last", 8, "directory listings leave out their last entry"},
      {Break::kSetattrSizeIgnored, "setattr-size-ignored", 9, "Tsetattr reports success for a size change but keeps the size"},
      {Break::kReadlinkDropsLastByte, "readlink-drops-last-byte", 10, "Treadlink returns the target without its last byte"},
      {Break::kFifoAsFile, "fifo-as-file", 11, "Tmknod of a FIFO makes a regular file"},
      {Break::kLinkCopies, "link-copies", 12, "Tlink makes a copy with an inode of its own"},
      {Break::kRenameNewQid, "rename-new-qid", 13, "a renamed entry gets a new qid.path"},
      {Break::kStatfsShortNames, "statfs-short-names", 14, "Rstatfs reports a name length limit of 14"},
      {Break::kXattrFlagsIgnored, "xattr-flags-ignored", 15, "XATTR_CREATE and XATTR_REPLACE are ignored"},
      {Break::kFsyncEnosys, "fsync-enosys", 16, "Tfsync is answered ENOSYS"},
      {Break::kChmodByAnyone, "chmod-by-anyone", 17, "any user may change any file's mode"},
      {Break::kLockEinval, "lock-einval", 18, "Tlock is answered EINVAL"},
      {Break::kReadBumpsVersion, "read-bumps-version", 19, "Tread bumps the file's qid.version"},
      {Break::kTrailingBytesOk, "trailing-bytes-ok", 20, "bytes after a body's last field are ignored"},
      {Break::kDoubleLopenOk, "double-lopen-ok", 21, "Tlopen of an already open fid opens it again"},
      {Break::kPreVersionServed, "pre-version-served", 22, "requests before Tversion are served as if a version had been agreed"},
      {Break::kNoBootDump, "no-boot-dump", 23, "introspection writes fid and decode records but no boot dump"},
      {Break::kDeclaresWriteOnRead, "declares-write-on-read", 23, "the boot dump declares OPEN_READ --WRITE--> legal"},
      {Break::kNondeterministicTable, "nondeterministic-table", 23, "the boot dump gives OPEN_READ --READ--> two targets"},
      {Break::kUndeclaredDecodeCode, "undeclared-decode-code", 23, "invalid UTF-8 is reported as bad-utf8, a code the boot dump never declared"},
      {Break::kDeclaresUnusedCode, "declares-unused-code", 23, "the boot dump declares the code never-fires, which no frame ever triggers"},
      {Break::kUntracedRejection, "untraced-rejection", 23, "refused fid transitions are refused on the wire but never traced as REJECTED"},
      {Break::kMistracedRead, "mistraced-read", 23, "a read on a read-only fid is traced as leading to CLEAN, an edge the boot dump never declared"},
  };
  return table;
}

// The match is exact and case-sensitive, and the name must come without its "--break=" prefix:
// "lock-einval" passes 17 rows and returns the 18th, while "Lock-Einval" or an empty name gives
// nullptr. The row belongs to the table, so callers must not free it.
const BreakInfo* FindBreak(std::string_view name) {
  // Bound by reference because the address of b is returned; a copy would be gone once the
  // function returns.
  for (const BreakInfo& b : BreakTable()) {
    if (b.name == name) return &b;
  }
  return nullptr;
}

}  // namespace corvin::dotld
