/*
 * Holds the catalogue of named faults, each a deliberate departure from correct 9P server
 * behaviour, and looks one up by its name. Nothing here carries out a fault; a row only ties a
 * Break value to its name, its level, a description and, for some, the fixtures that catch it.
 * FindBreak hands out pointers into the same table that BreakTable returns, so a list of all
 * faults and a lookup by name cannot disagree.
 */
#include "breaks.h"

namespace corvin::styxd {

// The table is built on the first call, and C++ makes that initialization happen once even when
// threads race for it. It is const afterwards, so it never reallocates, and references or pointers
// to its rows stay good until static destruction at exit.
const std::vector<BreakInfo>& BreakTable() {
  // The number is a level, not a key: read-unopened, double-clunk-ok and unknown-fid-remove-silent
  // all carry 17. Rows are not sorted by it either, and no row has 30, so neither a binary search
  // nor indexing by level would work. Names must stay unique, because the lookup stops at the
  // first match and a later row with the same name could not be reached. The optional fifth string
  // lists fixture names separated by single spaces; a row belongs in that group when only those
  // fixtures' claims expose its fault.
  static const std::vector<BreakInfo> table = {
      {Break::kMsizeGrow, "msize-grow", 1, "Rversion offers the server's own msize even when the client asked for less"},
      {Break::kAttachQidFile, "attach-qid-file", 2, "Rattach's qid lacks QTDIR, as if the root were a file"},
      {Break::kNoDmdir, "no-dmdir", 3, "stat modes forget DMDIR on directories"},
      {Break::kWalk0Qid, "walk0-qid", 4, "a walk of zero names answers with one qid instead of none"},
      {Break::kIounitOverMsize, "iounit-over-msize", 5, "Ropen and Rcreate report an iounit twice the msize"},
      {Break::kCreateQidFile, "create-qid-file", 6, "Rcreate reports a new directory with a plain file's qid type"},
      {Break::kWriteIgnoresOffset, "write-ignores-offset", 7, "Twrite always writes at offset 0"},
      {Break::kReaddirEmpty, "readdir-empty", 8, "directory reads always return no bytes"},
      {Break::kWstatIgnoresName, "wstat-ignores-name", 9, "Twstat reports success for a rename but keeps the old name"},
      {Break::kRemoveKeepsFile, "remove-keeps-file", 10, "Tremove answers Rremove but leaves the file in place"},
      {Break::kFlushRerror, "flush-rerror", 11, "Tflush is answered with Rerror instead of Rflush"},
      {Break::kAuthAccepted, "auth-accepted", 12, "Tauth is answered with Rauth as if authentication existed"},
      {Break::kQidVersionFrozen, "qid-version-frozen", 13, "qid.version never changes"},
      {Break::kDmappendIgnored, "dmappend-ignored", 14, "writes to DMAPPEND files land at the offset given"},
      {Break::kOpenIgnoresPerms, "open-ignores-perms", 15, "Topen skips the mode-bit permission check"},
      {Break::kLaxStrings, "lax-strings", 16, "a string length that overruns the body is cut to what is there"},
      {Break::kReadUnopened, "read-unopened", 17, "Tread works on a fid that was walked but never opened"},
      {Break::kVersionKeepsFids, "version-keeps-fids", 18, "a second Tversion keeps every fid bound"},
      {Break::kDecodeErrorString, "decode-error-string", 19, "decoding errors say \"bad message\" instead of the canonical string"},
      {Break::kPreVersionTerse, "pre-version-terse", 20, "errors before Tversion carry no detail"},
      {Break::kDoubleClunkOk, "double-clunk-ok", 17, "Tclunk of an unknown fid succeeds"},
      {Break::kDoubleOpenOk, "double-open-ok", 21, "a Topen on a fid that is already open succeeds and opens it again"},
      {Break::kFrameSizeUnchecked, "frame-size-unchecked", 22, "frames larger than the msize are read and served"},
      {Break::kCreateEpoch, "create-epoch", 23, "new files get atime and mtime 0 instead of the time of day"},
      {Break::kWriteRechecksPerms, "write-rechecks-perms", 24, "Twrite checks the mode bits again instead of trusting the open"},
      {Break::kOpenWriteTruncates, "open-write-truncates", 25, "opening for write truncates even without OTRUNC"},
      {Break::kNoLargeOffsets, "no-large-offsets", 26, "writes ending past 2 GiB fail with \"File too large\""},
      {Break::kCreateIgnoresParent, "create-ignores-parent", 27, "Tcreate does not ask for write permission on the directory"},
      {Break::kHalfDuplex, "half-duplex", 28, "the server stops reading requests while 64 KiB of replies wait to be sent"},
      {Break::kBlocksNeverFreed, "blocks-never-freed", 29, ".verbose/blocks/allocated never goes down"},
      {Break::kLatchNeverCloses, "latch-never-closes", 31, "a second Tversion leaves .relay visible"},
      {Break::kVersionNoTick, "version-no-tick", 32, ".verbose/version names the server but no suite"},
      {Break::kReaddirStopsAt128, "readdir-stops-at-128", 33, "a directory listing ends after 128 entries"},
      // Further faults for levels that already have one; each stops the run
      // in its level as the first ones do.
      {Break::kUnknownTypeSilent, "unknown-type-silent", 16, "a frame of an unknown type is swallowed without a reply while the connection stays open"},
      {Break::kWstatLengthResetsMode, "wstat-length-resets-mode", 9, "a Twstat that sets only the length also resets the mode bits to 0666"},
      {Break::kUnknownFidRemoveSilent, "unknown-fid-remove-silent", 17, "a Tremove of a fid that was never bound goes unanswered"},
      // Replies that only some fixtures' claims catch; each of those is run
      // alone against the fault (run_suite.sh break-at).
      {Break::kStatRefusedOnceModified, "stat-refused-once-modified", 13, "Tstat of a file that has changed since it was made is refused", "image blink stick"},
      {Break::kIounitIsMsize, "iounit-is-msize", 5, "Ropen and Rcreate report the whole msize as iounit, leaving no room for the header", "bleak"},
      {Break::kStatRefusedForUnixBits, "stat-refused-unix-bits", 14, "Tstat of a file created with a 9P2000.u-only mode bit (symlink, device, ...) is refused", "mute"},
      {Break::kDirentSizeOff, "dirent-size-off", 8, "each directory record's size field is one more than the record it heads", "omen agent"},
      {Break::kReaddirContinuationSkips, "readdir-continuation-skips", 22, "a directory read that continues a listing drops the entry it should start with", "pod"},
      {Break::kVerbosePrefixTitleCase, "verbose-prefix-title-case", 24, "an error sent with a detail (under 9P2000+verbose, or before Tversion) spells its canonical text in title case (\"No Such File Or Directory: ...\"), the right shape with the wrong words", "sharp owl ocean whiff outer word lazy pasta tug penny dab spoon ramp wife cheek dose smirk jumbo stud yam mount stew said remix edge untie stray spend gala boat claw zippy froth flame crepe wolf blot crust jury tutor tasty emu evade"},
      {Break::kBadNameMissing, "bad-name-missing", 25, "a walk through a malformed name (NUL, \".\", '/') answers \"No such file or directory\" instead of \"Invalid argument\"", "blot crust jury"},
  };
  // Returned by reference, which FindBreak relies on: were this a copy, the pointer it returns
  // would outlive the rows it points to.
  return table;
}

// Compares each name in table order, whole and case-sensitive: "msize-grow" matches the first row,
// while "msize" and "Msize-Grow" run through every row and match none. An empty name matches
// nothing, as every row has one. The table is short enough for a plain scan.
const BreakInfo* FindBreak(std::string_view name) {
  for (const BreakInfo& b : BreakTable()) {
    // b must remain a reference in this loop; with a copy, this would be the address of a local
    // that is gone on return.
    if (b.name == name) return &b;
  }
  // Null is the only sign of an unknown name, so a caller has to test for it before using the
  // result.
  return nullptr;
}

}  // namespace corvin::styxd
