/*
 * Builds the help page from separate section writers that print to the stream they are handed and
 * share no state beyond two constant level tables. writeUsage fixes the order of the sections and
 * closes with the exit codes and the flag list taken from the FlagSet. The derived track travels
 * through as a string view: styx and dotl select a page of their own, an empty one selects the
 * general page. A section that prints anything ends with its own blank line, so writeUsage adds no
 * separators and a new section must do likewise. The tests compare almost all of this text
 * exactly, spaces included.
 */
#include "cli/usage.h"

#include <string>

#include <fmt/format.h>

#include "base/value.h"
#include "cli/flags.h"

namespace corvin {

// The rows are built on the first call and stay for the life of the program, so callers may keep
// the reference. Numbers must run from 1 without a gap: the test checks them against the row index
// and expects 23 rows. A number has meaning within its track alone, as level 11 is Mknod here and
// Flush in the styx table.
const std::vector<LevelRow>& dotlLevelTable() {
  static const std::vector<LevelRow> rows = {
      {1, "Handshake", "Version negotiation and msize agreement"},
      {2, "Attach", "Tattach returns a root fid; multiple attaches see same fs"},
      {3, "Stat Root", "Tgetattr on the root fid returns a sane directory inode"},
      {4, "Walk", "Twalk navigates the directory tree and clones fids"},
      {5, "Mkdir", "Tmkdir creates directories with correct mode/uid/mtime"},
      {6, "Create & I/O", "Tlcreate, Twrite, and Tread for file operations"},
      {7, "Open", "Tlopen opens an existing file or directory for I/O"},
      {8, "Readdir", "Treaddir lists the contents of an open directory"},
      {9, "Setattr", "Tsetattr changes mode, uid, gid, size, and timestamps"},
      {10, "Symlink", "Tsymlink creates symbolic links; Treadlink reads targets"},
      {11, "Mknod", "Tmknod creates FIFOs, sockets, and device nodes"},
      {12, "Link", "Tlink creates hard links sharing the same inode"},
      {13, "Rename", "Trenameat renames files within or across directories"},
      {14, "Statfs", "Tstatfs returns filesystem statistics"},
      {15, "Xattr", "Extended attribute read/write with create/replace flags"},
      {16, "Durability", "Tfsync on open files; EBADF on unopened fid"},
      {17, "Permissions", "UID-based access control for chown, chmod, write, unlink"},
      {18, "Kernel Ops", "kernel-driven op coverage (mmap, lock, etc.)"},
      {19, "QID Version", "qid.version semantics on .L operations"},
      {20, "Wire Robustness", "malformed frames; unknown msg types"},
      {21, "Fid FSM", "walked-vs-open lifecycle; unknown-fid errors"},
      {22, "Session FSM", "pre-Tversion rejection; mid-session Tversion"},
      {23, "Introspection", "fid-FSM table + decoder validation (requires --introspect)"},
  };
  return rows;
}

// Built and returned like the dotl table, with 26 rows. The text of usagePrimer leans on this
// list: its "two wire-robustness levels" are rows 16 and 22, so renaming or dropping one of them
// needs a change there too. The longest label, "22. Verbose Wire Robustness", sets the column of
// the dash for the whole printed list.
const std::vector<LevelRow>& styxLevelTable() {
  static const std::vector<LevelRow> rows = {
      {1, "Handshake", "Tversion negotiation for 9P2000"},
      {2, "Attach", "Tattach returns a root fid"},
      {3, "Stat", "Tstat root, DMDIR bit, name"},
      {4, "Walk", "Twalk zero/one/N names; errors; +verbose foundation"},
      {5, "Open", "Topen modes; iounit"},
      {6, "Create", "Tcreate file/dir; duplicate-name EEXIST"},
      {7, "Read/Write", "Twrite/Tread roundtrip; offsets; EOF"},
      {8, "Readdir", "Tread on a directory; empty-dir EOF"},
      {9, "Wstat", "Rename, chmod, truncate via Twstat"},
      {10, "Clunk/Remove", "Tclunk releases; Tremove unlinks"},
      {11, "Flush", "Tflush of known/unknown/completed tags"},
      {12, "Auth / No-Auth", "Tauth refusal; NOFID attach"},
      {13, "QID Semantics", "path stability; version on write; distinct paths"},
      {14, "DM Flags", "DMAPPEND append-only; DMEXCL exclusive open"},
      {15, "Permissions", "uname-based access control on Topen"},
      {16, "Wire Robustness", "malformed frames; unknown msg types"},
      {17, "Fid FSM", "walked-vs-open lifecycle; unknown-fid errors"},
      {18, "Session FSM", "pre-Tversion rejection; mid-session Tversion"},
      {19, "Error Strings", "canonical Linux v9fs ename literals"},
      {20, "Verbose Session FSM", "session errors carry '<canonical>: <detail>' enames"},
      {21, "Verbose Fid FSM", "fid-lifecycle errors carry verbose detail"},
      {22, "Verbose Wire Robustness", "frame/shape errors carry verbose detail"},
      {23, "Timestamps", "wallclock stamps; parent-dir mtime bumps"},
      {24, "Perturbations", "mid-session chmod, paginated readdir, stale afid"},
      {25, "Kernel Workflows", "end-to-end v9fs kernel client op sequences"},
      {26, "Large-File", "huge truncate; Twrite offset > 2 GiB"},
  };
  return rows;
}

// The title names 9P2000 for the styx track alone; dotl, an empty track and any other value get
// 9P2000.L. Below the title the text is the same for all tracks apart from the program name.
void usageHeader(std::ostream& out, std::string_view program, std::string_view derivedTrack) {
  out << fmt::format("{} — stop-and-teach conformance tester for {}\n\n", program,
                     derivedTrack == kTrackStyx ? "9P2000 servers" : "9P2000.L servers");
  out << "Runs protocol-level tests against a 9P server, level by level, stopping\n"
         "at the first failure with a hint about what to fix. This teaches you how\n"
         "to build a correct 9P server incrementally — fix the failure, re-run,\n"
         "and progress to the next level.\n"
         "\n"
         "Note: focus on passing one test at a time. The first failure is the only\n"
         "one that matters — fix it, re-run, and let the next failure tell you what\n"
         "to work on next. Don't try to fix multiple tests at once or skip ahead.\n"
         "\n"
         "Usage:\n";
  // The name comes before the part lined up by hand, so a longer name shifts these descriptions
  // together and needs no computed padding. The first two forms fill 27 columns (13 characters and
  // 14 spaces, 14 and 13); the third is itself 27 long and adds two spaces.
  out << fmt::format("  {} [flags] <uri>              Run tests against a 9P server\n", program);
  out << fmt::format("  {} --list [flags]             List all levels and tests\n", program);
  out << fmt::format("  {} --validate [validate-flags]  Validate raw 9P message frames\n",
                     program);
  // Adjacent literals join without a line feed, so the wss and stdio entries each come out as one
  // long line although the source splits them.
  out << "\n"
         "The <uri> is the server address. Supported schemes:\n"
         "  tcp://host:port           Connect to a TCP listener (bare host:port also works)\n"
         "  wss://host/<id>           Connect through a 9P/WebSocket relay to server <id> "
         "(ws:// for plaintext)\n"
         "  stdio://<binary>?args=... Spawn <binary> as a child and run 9P over its "
         "stdin/stdout\n"
         "\n";
}

// Prints nothing for a track other than styx, not even a blank line, so the dotl and general pages
// go straight from the header to the levels.
void usagePrimer(std::ostream& out, std::string_view derivedTrack) {
  if (derivedTrack != kTrackStyx) return;
  // Each topic: a ten-column label after two spaces, continuation lines
  // indented to the same text column.
  out << R"(9P2000 wire survival kit (every line is load-bearing — read before coding):
  Framing   every message is size[4] type[1] tag[2] body; size counts the whole
            frame, itself included; every integer is little-endian. Read all
            size bytes before parsing or dispatching: never run a type or tag
            check on a frame not yet fully received, and drop the session if
            the stream ends first.
  Strings   a string is len[2] followed by len bytes of UTF-8; no NUL
            terminator.
  Types     message type bytes, each R is its T plus one: Tversion=100,
            Tauth=102, Tattach=104, Rerror=107 (no Terror exists),
            Tflush=108, Twalk=110, Topen=112, Tcreate=114, Tread=116,
            Twrite=118, Tclunk=120, Tremove=122, Tstat=124, Twstat=126.
  Qids      exactly 13 bytes: type[1] version[4] path[8].
  Stat      Rstat and Twstat carry the stat doubly wrapped: n[2], then a stat
            that begins with its own size[2]. Field order: size[2] type[2]
            dev[4] qid[13] mode[4] atime[4] mtime[4] length[8] name[s] uid[s]
            gid[s] muid[s]; nothing else, no padding.
  Decoder   register each message body's layout as one row of a shared table
            (Tattach = [fid:4, afid:4, uname:s, aname:s]) and decode every
            message through one table-driven function that also checks the
            body was consumed exactly. That makes the two wire-robustness
            levels nearly free; parsing inline in each handler means
            rewriting all 13 under time pressure.
  Replies   every T-message gets exactly one R-message with the same tag. A
            request you do not recognise, or have not built yet, gets Rerror
            (type 107, body = ename[s]), never silence.
  Errors    ename literals are canonical Linux v9fs strings, matched exactly:
            "No such file or directory", "File exists", "Permission denied",
            "Not a directory", "Is a directory", "Invalid argument",
            "File too large", "Bad file descriptor", "Directory not empty",
            "Device or resource busy", "Input/output error",
            "Function not implemented".
  Attach    every Tattach on a connection binds into the same file tree.
  Fids      the client picks every fid number (in Tattach, and newfid in
            Twalk); bind and track whatever arrives, never hard-code a root
            fid. The fid shown in a failure's step results is the tester's
            own handle, not the wire value.
  +verbose  the version "9P2000+verbose" is 9P2000 plus one promise: FSM and
            protocol Rerrors carry ename = '<canonical>: <detail>'. Send every
            Rerror through one function that always receives both the
            canonical literal and a detail, with the only verbose check
            inside it.
  Done?     the run ends with "All <N> tests passed across <M> levels." —
            any "Stopped at Level ..." output means keep going.

)";
}

// Compares with the exact track names. An empty or unknown track has no single table to show, so
// that page tells the reader how to get one instead.
void usageLevels(std::ostream& out, std::string_view derivedTrack) {
  if (derivedTrack == kTrackDotl) {
    out << "Levels (in order):\n";
    writeLevels(out, dotlLevelTable());
  } else if (derivedTrack == kTrackStyx) {
    out << "Levels (in order):\n";
    writeLevels(out, styxLevelTable());
  } else {
    // The double quotes around the commands come from Quote, so the format strings hold none.
    out << "Levels:\n";
    out << fmt::format("  Run {} for the active track's level list,\n", Quote("--list"));
    out << fmt::format("  or invoke as {} / {} for a track-specific --help.\n",
                       Quote("styx-test"), Quote("dotl-test"));
  }
  // Shared by the three branches: the blank line that ends the section.
  out << '\n';
}

namespace {

// One entry of the Examples section. The views do not own their text, which is fine for the string
// literals used below. The arguments start one column after the program name, so the default of 32
// leaves room for 30 characters and one space.
struct Example {
  std::string_view args;
  std::string_view description;
  // Where the description starts, counted from the end of the program name.
  size_t column = 32;
};

// Descriptions that do not fit after their arguments move to a line of
// their own at this indent.
constexpr size_t kOverflowIndent = 39;

// Neither the lead nor the length of the program name enters the column sum, so descriptions that
// fit move right together under a longer name. The overflow indent is fixed and does not move.
void writeExample(std::ostream& out, std::string_view lead, std::string_view program,
                  const Example& e) {
  std::string head = fmt::format("  {}{} {}", lead, program, e.args);
  if (1 + e.args.size() >= e.column) {
    out << head << '\n' << std::string(kOverflowIndent, ' ') << e.description << '\n';
  } else {
    out << head << std::string(e.column - 1 - e.args.size(), ' ') << e.description << '\n';
  }
}

}  // namespace

// Chooses by track as usageLevels does, with the general set for an empty or unknown one. The
// layout is left to writeExample, so a new entry needs no spaces of its own.
void usageExamples(std::ostream& out, std::string_view program, std::string_view derivedTrack) {
  out << "Examples:\n";
  if (derivedTrack == kTrackDotl) {
    for (const Example& e : {
             Example{"tcp://localhost:19564", "Run dotl tests against a 9P2000.L server"},
             Example{"stdio://./ostra?args=--stdio", "Spawn ./ostra as a child over stdin/stdout"},
             Example{"--list", "List dotl levels and tests"},
             Example{"--test attach tcp://localhost:19564", "Run only tests matching \"attach\""},
         }) {
      writeExample(out, "", program, e);
    }
  } else if (derivedTrack == kTrackStyx) {
    // The --scratch-dir arguments have 38 characters and the --uname ones 32, both too long for
    // column 32, so these two descriptions go to the next line.
    for (const Example& e : {
             Example{"tcp://localhost:6667", "Run styx tests against a 9P2000 server"},
             Example{"--scratch-dir=tmp tcp://localhost:6666",
                     "Run against Inferno (root is read-only; writes go to /tmp)"},
             Example{"--list", "List styx levels and tests"},
             Example{"--uname bob tcp://localhost:6667", "Attach as user \"bob\""},
         }) {
      writeExample(out, "", program, e);
    }
  } else {
    // The --track entry asks for column 37 because its 33 characters would overflow at 32; now 37
    // - 1 - 33 leaves 3 spaces.
    for (const Example& e : {
             Example{"tcp://localhost:19564", "Run all dotl tests against local server"},
             Example{"localhost:19564", "Same as above (tcp:// is default)"},
             Example{"stdio://./ostra?args=--stdio", "Spawn ./ostra as a child over stdin/stdout"},
             Example{"--list", "Show all levels and tests without running"},
             Example{"--track=styx tcp://localhost:6667", "Run styx (9P2000) tests", 37},
             Example{"--verbose tcp://localhost:19564", "Print every request/response pair"},
         }) {
      writeExample(out, "", program, e);
    }
    // The pipe example has no room after its arguments whatever the name.
    writeExample(out, "echo '0000001c14000001ffff0000' | ", program,
                 Example{"--validate", "Validate a hex-encoded 9P frame from stdin", 0});
    // Column 34 leaves 34 - 1 - 27 = 6 spaces. The pipe example before it asks for column 0, which
    // forces the overflow line for any arguments.
    writeExample(out, "", program,
                 Example{"--validate --file frame.hex", "Validate frames from a file", 34});
  }
  out << '\n';
}

// Tests for emptiness, not for known names as the other sections do, so any track that is not
// empty is echoed as given.
void usageTracks(std::ostream& out, std::string_view derivedTrack) {
  if (!derivedTrack.empty()) {
    out << fmt::format("Track: {} (set by binary name; override with --track if needed)\n",
                       derivedTrack);
  } else {
    out << "Tracks:\n"
           "  --track=dotl   9P2000.L training corpus\n"
           "  --track=styx   9P2000 training corpus (default)\n";
  }
  out << '\n';
}

// The flags must be defined in fs before the call, since the options at the end are printed from
// it. The sections decide by themselves what the track means for them, so there is no branching
// here.
void writeUsage(std::ostream& out, std::string_view program, std::string_view derivedTrack,
                const FlagSet& fs) {
  usageHeader(out, program, derivedTrack);
  usagePrimer(out, derivedTrack);
  usageLevels(out, derivedTrack);
  usageExamples(out, program, derivedTrack);
  usageTracks(out, derivedTrack);
  // Plain text that is not tied to any constant: a changed exit code has to be repeated here and
  // in the test. ProcessSetup also ends the process with 2, on SIGINT or SIGTERM.
  out << "Exit codes:\n"
         "  0  all selected tests passed\n"
         "  1  a test failed (stop-and-teach: fix the hint and re-run)\n"
         "  2  connection error or startup failure\n"
         "  3  server returned a protocol violation\n"
         "\n"
         "Options:\n";
  // Comes last with no blank line after it, so the page ends where the flag list ends.
  fs.PrintDefaults(out);
}

}  // namespace corvin
