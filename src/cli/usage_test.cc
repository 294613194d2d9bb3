/*
 * Pins down the help page: small helpers render a section into a string, and the tests compare it
 * with expected text written out in full. These constants repeat the wording of usage.cc, so a
 * change there has to be made here as well. The sections are checked alone first, then WholePages
 * joins the same constants in page order, which also shows that nothing else is printed between
 * them. The primer is checked for its layout and for selected facts, not for its full text. PROG,
 * TRACK and UNAME in the constants are placeholders that helpers fill in for each case.
 */
#include "cli/usage.h"

#include <sstream>

#include <gtest/gtest.h>

#include "cli/flags.h"

namespace corvin {
namespace {

// Takes the section as a plain function pointer, which fits those that need the track alone:
// primer, levels and tracks. The header and the examples also want the program name and have their
// own helpers below.
std::string render(void (*section)(std::ostream&, std::string_view), std::string_view track) {
  std::ostringstream out;
  section(out, track);
  return out.str();
}

std::string header(std::string_view program, std::string_view track) {
  std::ostringstream out;
  usageHeader(out, program, track);
  return out.str();
}

std::string examples(std::string_view program, std::string_view track) {
  std::ostringstream out;
  usageExamples(out, program, track);
  return out.str();
}

// Splits at line feeds and drops them. A final line feed adds no element, but a blank last line
// does: "a\n\n" gives "a" and "", which is how the primer test sees the closing blank line. Empty
// text gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Counts the characters of UTF-8 text and not its bytes, so an em dash, three bytes long, takes
// one column.
size_t columns(std::string_view s) {
  size_t n = 0;
  // A continuation byte has the form 10xxxxxx and adds 0; any other byte starts a character and
  // adds 1. The mask also clears the high bits that appear when a signed char is widened, so the
  // result does not depend on the signedness of char.
  for (char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The header without its title line, which depends on the track and is supplied by the cases. The
// wss and stdio entries are single lines here, so a stray line feed between the split literals of
// usageHeader would fail the comparison.
constexpr std::string_view kHeaderBody =
    R"(Runs protocol-level tests against a 9P server, level by level, stopping
at the first failure with a hint about what to fix. This teaches you how
to build a correct 9P server incrementally — fix the failure, re-run,
and progress to the next level.

Note: focus on passing one test at a time. The first failure is the only
one that matters — fix it, re-run, and let the next failure tell you what
to work on next. Don't try to fix multiple tests at once or skip ahead.

Usage:
  PROG [flags] <uri>              Run tests against a 9P server
  PROG --list [flags]             List all levels and tests
  PROG --validate [validate-flags]  Validate raw 9P message frames

The <uri> is the server address. Supported schemes:
  tcp://host:port           Connect to a TCP listener (bare host:port also works)
  wss://host/<id>           Connect through a 9P/WebSocket relay to server <id> (ws:// for plaintext)
  stdio://<binary>?args=... Spawn <binary> as a child and run 9P over its stdin/stdout

)";

// Puts the program name in place of each PROG; the header body has three.
std::string withProgram(std::string_view text, std::string_view program) {
  std::string s(text);
  for (size_t at = s.find("PROG"); at != std::string::npos; at = s.find("PROG", at)) {
    s.replace(at, 4, program);
    // Goes on behind the inserted name. Without this step a name that itself contains PROG would
    // be found again and replaced without end.
    at += program.size();
  }
  return s;
}

// The corvin case has an empty track and expects the 9P2000.L title, because usageHeader singles
// out styx and treats the rest alike. Title and body are compared as one string, so the blank line
// between them is checked too.
TEST(UsageTest, HeaderNamesTheProtocolOfTheInvocationName) {
  struct Case {
    std::string program, track, title;
  };
  const std::vector<Case> cases = {
      {"styx-test", "styx", "styx-test — stop-and-teach conformance tester for 9P2000 servers\n\n"},
      {"dotl-test", "dotl",
       "dotl-test — stop-and-teach conformance tester for 9P2000.L servers\n\n"},
      {"corvin", "", "corvin — stop-and-teach conformance tester for 9P2000.L servers\n\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(header(c.program, c.track), c.title + withProgram(kHeaderBody, c.program));
  }
}

// For the other tracks the primer must be an empty string and not a blank line, or their pages
// would gain a gap between header and levels. For styx the test checks the first and last lines,
// then the layout of what lies between.
TEST(UsageTest, PrimerOnlyForStyx) {
  EXPECT_EQ(render(usagePrimer, "dotl"), "");
  EXPECT_EQ(render(usagePrimer, ""), "");
  std::vector<std::string> got = lines(render(usagePrimer, "styx"));
  // The checks below index back from the end, so a shorter text has to stop the test here before
  // it reads out of range.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got.front(),
            "9P2000 wire survival kit (every line is load-bearing — read before coding):");
  // The text ends in a blank line, so the last element is empty and the two lines of the closing
  // topic are third and second from the end.
  EXPECT_EQ(got[got.size() - 3],
            "  Done?     the run ends with \"All <N> tests passed across <M> levels.\" —");
  EXPECT_EQ(got[got.size() - 2], "            any \"Stopped at Level ...\" output means keep going.");
  EXPECT_EQ(got.back(), "");

  // Twelve topics, in order, each label in ten columns after two spaces;
  // every other line is a continuation indented twelve spaces.
  const std::vector<std::string> labels = {"Framing", "Strings", "Types",  "Qids",
                                           "Stat",    "Decoder", "Replies", "Errors",
                                           "Attach",  "Fids",    "+verbose", "Done?"};
  std::vector<std::string> seen;
  // Leaves out the title at index 0 and the blank line at the end, neither of which follows the
  // column layout.
  for (size_t i = 1; i + 1 < got.size(); ++i) {
    const std::string& l = got[i];
    EXPECT_LE(columns(l), 80u) << l;
    // Twelve spaces are the margin of two plus the empty label column of ten.
    if (l.starts_with("            ")) continue;
    // This has to be an ASSERT, because the slicing below takes the label to start at index 2.
    ASSERT_TRUE(l.starts_with("  ") && l[2] != ' ') << l;
    // In "  Framing   every ..." the next space is at index 9, and 9 - 2 = 7 characters give
    // "Framing".
    std::string label = l.substr(2, l.find(' ', 2) - 2);
    EXPECT_LE(label.size(), 9u);
    // Indexes 2 to 11 are the label column: "Framing" needs 3 spaces to fill it. The check after
    // this one makes the text start exactly at index 12.
    EXPECT_EQ(l.substr(2, 10), label + std::string(10 - label.size(), ' ')) << l;
    EXPECT_NE(l[12], ' ') << l;
    seen.push_back(label);
  }
  // Order counts as well as content, so a topic that is moved, added or renamed fails here.
  EXPECT_EQ(seen, labels);
}

// Searches the primer as one joined text, so wrapping a paragraph at another word does not break
// the test, while a changed number or literal does.
TEST(UsageTest, PrimerStatesTheWireFacts) {
  std::string text = render(usagePrimer, "styx");
  std::string flat;  // continuation lines joined, to search across breaks
  for (const std::string& l : lines(text)) {
    std::string_view v(l);
    while (v.starts_with(' ')) v.remove_prefix(1);
    // The added space stands for the line break, so the stat layout, which runs over three lines
    // of the primer, is found as one run. Spaces inside a line are kept: a fact that began with a
    // label would have to spell out its padding.
    flat += std::string(v) + " ";
  }
  for (std::string_view fact : {
           "size[4] type[1] tag[2]",
           "little-endian",
           "len[2]",
           "Tversion=100,",
           "Tauth=102, Tattach=104, Rerror=107 (no Terror exists),",
           "Tflush=108, Twalk=110, Topen=112, Tcreate=114, Tread=116,",
           "Twrite=118, Tclunk=120, Tremove=122, Tstat=124, Twstat=126.",
           "type[1] version[4] path[8]",
           "size[2] type[2] dev[4] qid[13] mode[4] atime[4] mtime[4] length[8] name[s] uid[s] "
           "gid[s] muid[s]",
           "Tattach = [fid:4, afid:4, uname:s, aname:s]",
           "type 107, body = ename[s]",
           "\"No such file or directory\", \"File exists\", \"Permission denied\", \"Not a "
           "directory\", \"Is a directory\", \"Invalid argument\", \"File too large\", \"Bad "
           "file descriptor\", \"Directory not empty\", \"Device or resource busy\", "
           "\"Input/output error\", \"Function not implemented\".",
           "same file tree",
           "newfid",
           "\"9P2000+verbose\"",
           "'<canonical>: <detail>'",
       }) {
    // An EXPECT lets the loop go on, so one run reports all missing facts, each by its text.
    EXPECT_NE(flat.find(fact), std::string::npos) << fact;
  }
}

// Number, dot and name are padded as one unit to the longest, "22. Verbose Wire Robustness" with
// 27 characters, and one space follows before the dash. "1. Handshake" has 12 characters and so
// gets 16 spaces. A longer label would move the dash in the other rows too.
constexpr std::string_view kStyxLevels = R"(Levels (in order):
  1. Handshake                — Tversion negotiation for 9P2000
  2. Attach                   — Tattach returns a root fid
  3. Stat                     — Tstat root, DMDIR bit, name
  4. Walk                     — Twalk zero/one/N names; errors; +verbose foundation
  5. Open                     — Topen modes; iounit
  6. Create                   — Tcreate file/dir; duplicate-name EEXIST
  7. Read/Write               — Twrite/Tread roundtrip; offsets; EOF
  8. Readdir                  — Tread on a directory; empty-dir EOF
  9. Wstat                    — Rename, chmod, truncate via Twstat
  10. Clunk/Remove            — Tclunk releases; Tremove unlinks
  11. Flush                   — Tflush of known/unknown/completed tags
  12. Auth / No-Auth          — Tauth refusal; NOFID attach
  13. QID Semantics           — path stability; version on write; distinct paths
  14. DM Flags                — DMAPPEND append-only; DMEXCL exclusive open
  15. Permissions             — uname-based access control on Topen
  16. Wire Robustness         — malformed frames; unknown msg types
  17. Fid FSM                 — walked-vs-open lifecycle; unknown-fid errors
  18. Session FSM             — pre-Tversion rejection; mid-session Tversion
  19. Error Strings           — canonical Linux v9fs ename literals
  20. Verbose Session FSM     — session errors carry '<canonical>: <detail>' enames
  21. Verbose Fid FSM         — fid-lifecycle errors carry verbose detail
  22. Verbose Wire Robustness — frame/shape errors carry verbose detail
  23. Timestamps              — wallclock stamps; parent-dir mtime bumps
  24. Perturbations           — mid-session chmod, paginated readdir, stale afid
  25. Kernel Workflows        — end-to-end v9fs kernel client op sequences
  26. Large-File              — huge truncate; Twrite offset > 2 GiB

)";

// Same layout with a narrower label column: the longest label is "20. Wire Robustness" with 19
// characters, so "1. Handshake" gets 8 spaces here. The blank line at the end is printed by
// usageLevels after the table.
constexpr std::string_view kDotlLevels = R"(Levels (in order):
  1. Handshake        — Version negotiation and msize agreement
  2. Attach           — Tattach returns a root fid; multiple attaches see same fs
  3. Stat Root        — Tgetattr on the root fid returns a sane directory inode
  4. Walk             — Twalk navigates the directory tree and clones fids
  5. Mkdir            — Tmkdir creates directories with correct mode/uid/mtime
  6. Create & I/O     — Tlcreate, Twrite, and Tread for file operations
  7. Open             — Tlopen opens an existing file or directory for I/O
  8. Readdir          — Treaddir lists the contents of an open directory
  9. Setattr          — Tsetattr changes mode, uid, gid, size, and timestamps
  10. Symlink         — Tsymlink creates symbolic links; Treadlink reads targets
  11. Mknod           — Tmknod creates FIFOs, sockets, and device nodes
  12. Link            — Tlink creates hard links sharing the same inode
  13. Rename          — Trenameat renames files within or across directories
  14. Statfs          — Tstatfs returns filesystem statistics
  15. Xattr           — Extended attribute read/write with create/replace flags
  16. Durability      — Tfsync on open files; EBADF on unopened fid
  17. Permissions     — UID-based access control for chown, chmod, write, unlink
  18. Kernel Ops      — kernel-driven op coverage (mmap, lock, etc.)
  19. QID Version     — qid.version semantics on .L operations
  20. Wire Robustness — malformed frames; unknown msg types
  21. Fid FSM         — walked-vs-open lifecycle; unknown-fid errors
  22. Session FSM     — pre-Tversion rejection; mid-session Tversion
  23. Introspection   — fid-FSM table + decoder validation (requires --introspect)

)";

// Without a derived track there is no table, and the heading drops "(in order)". The double quotes
// around the commands are part of the output.
constexpr std::string_view kGeneralLevels = R"(Levels:
  Run "--list" for the active track's level list,
  or invoke as "styx-test" / "dotl-test" for a track-specific --help.

)";

// One case for each branch of usageLevels; the empty track takes the last one.
TEST(UsageTest, LevelSections) {
  EXPECT_EQ(render(usageLevels, "styx"), kStyxLevels);
  EXPECT_EQ(render(usageLevels, "dotl"), kDotlLevels);
  EXPECT_EQ(render(usageLevels, ""), kGeneralLevels);
}

// The number is stored in the row and not computed from its position, so inserting a level means
// renumbering the rows after it. A gap, a duplicate or a swapped pair fails here.
TEST(UsageTest, LevelTablesAreNumberedInOrder) {
  for (const auto* table : {&styxLevelTable(), &dotlLevelTable()}) {
    for (size_t i = 0; i < table->size(); ++i) EXPECT_EQ((*table)[i].number, int64_t(i + 1));
  }
  // The counts are fixed as well, because a row lost from the end would leave the numbering
  // intact.
  EXPECT_EQ(styxLevelTable().size(), 26u);
  EXPECT_EQ(dotlLevelTable().size(), 23u);
}

// Descriptions that fit start at index 2 + 9 + 32 = 43, counted from the margin, the name
// styx-test and the default column. The other two entries have 38 and 32 characters of arguments
// and put theirs on a line of its own at index 39, an indent that ignores the program name.
constexpr std::string_view kStyxExamples = R"(Examples:
  styx-test tcp://localhost:6667           Run styx tests against a 9P2000 server
  styx-test --scratch-dir=tmp tcp://localhost:6666
                                       Run against Inferno (root is read-only; writes go to /tmp)
  styx-test --list                         List styx levels and tests
  styx-test --uname bob tcp://localhost:6667
                                       Attach as user "bob"

)";

// The spacing follows from writeExample: 21 characters of arguments leave 10 spaces, 28 leave 3,
// and the 6 of --list leave 25. The --test entry has 35 and overflows.
constexpr std::string_view kDotlExamples = R"(Examples:
  dotl-test tcp://localhost:19564          Run dotl tests against a 9P2000.L server
  dotl-test stdio://./ostra?args=--stdio   Spawn ./ostra as a child over stdin/stdout
  dotl-test --list                         List dotl levels and tests
  dotl-test --test attach tcp://localhost:19564
                                       Run only tests matching "attach"

)";

// Covers the columns that differ from the default: --track asks for 37 and keeps 3 spaces after 33
// characters, --file asks for 34 and keeps 6 after 27. The --verbose entry is the boundary case,
// as 31 characters and the space before them make exactly 32, which counts as too long. The pipe
// example overflows whatever its length.
constexpr std::string_view kGeneralExamples = R"(Examples:
  corvin tcp://localhost:19564          Run all dotl tests against local server
  corvin localhost:19564                Same as above (tcp:// is default)
  corvin stdio://./ostra?args=--stdio   Spawn ./ostra as a child over stdin/stdout
  corvin --list                         Show all levels and tests without running
  corvin --track=styx tcp://localhost:6667   Run styx (9P2000) tests
  corvin --verbose tcp://localhost:19564
                                       Print every request/response pair
  echo '0000001c14000001ffff0000' | corvin --validate
                                       Validate a hex-encoded 9P frame from stdin
  corvin --validate --file frame.hex      Validate frames from a file

)";

TEST(UsageTest, Examples) {
  EXPECT_EQ(examples("styx-test", "styx"), kStyxExamples);
  EXPECT_EQ(examples("dotl-test", "dotl"), kDotlExamples);
  EXPECT_EQ(examples("corvin", ""), kGeneralExamples);
}

// The fixed texts above cover names of 6 and 9 characters; this repeats the column check with
// names of 1 and 26.
TEST(UsageTest, ExampleDescriptionsKeepTheirColumnWhateverTheName) {
  // The description column moves with the end of the program name.
  for (std::string program : {"x", "a-much-longer-program-name"}) {
    // The empty track selects the general examples, the set that uses the three columns 32, 37 and
    // 34.
    for (const std::string& l : lines(examples(program, ""))) {
      if (l.ends_with("Run all dotl tests against local server")) {
        // The index found equals the number of characters before the description: the margin of 2,
        // the name, then the column. With "x" that is 2 + 1 + 32 = 35, with the long name 2 + 26 +
        // 32 = 60.
        EXPECT_EQ(l.find("Run all"), 2 + program.size() + 32) << l;
      }
      if (l.ends_with("Run styx (9P2000) tests")) {
        EXPECT_EQ(l.find("Run styx"), 2 + program.size() + 37) << l;
      }
      if (l.ends_with("Validate frames from a file")) {
        EXPECT_EQ(l.find("Validate frames"), 2 + program.size() + 34) << l;
      }
    }
  }
}

// A derived track gives one line that names it; the empty one gives the list of both choices. All
// three forms end in a blank line.
TEST(UsageTest, Tracks) {
  EXPECT_EQ(render(usageTracks, "styx"),
            "Track: styx (set by binary name; override with --track if needed)\n\n");
  EXPECT_EQ(render(usageTracks, "dotl"),
            "Track: dotl (set by binary name; override with --track if needed)\n\n");
  EXPECT_EQ(render(usageTracks, ""),
            "Tracks:\n"
            "  --track=dotl   9P2000.L training corpus\n"
            "  --track=styx   9P2000 training corpus (default)\n"
            "\n");
}

// This block is printed by writeUsage itself and not by a section function, so it is compared as
// part of WholePages. Its blank last line parts it from the options.
constexpr std::string_view kExitCodes = R"(Exit codes:
  0  all selected tests passed
  1  a test failed (stop-and-teach: fix the hint and re-run)
  2  connection error or startup failure
  3  server returned a protocol violation

)";

// Tabs written as <TAB> so the expected text stays readable.
std::string untab(std::string_view s) {
  std::string out(s);
  // Searching again from the same position is enough here, since the tab put there cannot form a
  // new marker. The 5 is the length of "<TAB>".
  for (size_t at = out.find("<TAB>"); at != std::string::npos; at = out.find("<TAB>", at)) {
    out.replace(at, 5, "\t");
  }
  return out;
}

// The flags in alphabetical order, with a type word after those that take a value. A flag added to
// defineFlags, or a changed help text or default, has to be repeated here. TRACK and UNAME are
// filled in by options below.
constexpr std::string_view kOptions = R"(Options:
  -aname string
    <TAB>attach aname
  -caps string
    <TAB>comma-separated server capabilities (default "permissions,xattr_writable,rename_cycle_detect")
  -codename string
    <TAB>run only the test with this exact codename (the single-word handle shown in [brackets])
  -expect string
    <TAB>expected response type (used with --validate)
  -extended
    <TAB>include extended levels
  -file string
    <TAB>read messages from file (used with --validate)
  -help
    <TAB>print help
  -introspect
    <TAB>force fid-FSM + validating-decoder structure via stderr introspection (stdio:// only; sets 9PTEST_INTROSPECT=1 in the child)
  -list
    <TAB>list levels/tests and exit
  -msize uint
    <TAB>client msize (default 8192)
  -no-cleanup
    <TAB>skip fixtures' cleanup blocks, leaving test artifacts on the server for post-mortem inspection (only observable against persistent targets like tcp://; a stdio:// server dies with the fixture anyway)
  -no-color
    <TAB>disable ANSI color
  -scratch-dir string
    <TAB>styx only: name of a writable subdir under the export root; on every Tattach the runner transparently walks (or creates+walks) into it and aliases the saved root fid to it, so fixtures' creates target this subdir instead of the export root. Use against servers whose root is read-only (e.g. Inferno's 0555 /). Empty (default) = no redirect.
  -send string
    <TAB>expected request type (used with --validate)
  -set value
    <TAB>set key=value in session.Saved (repeatable; available to fixtures via {{/key}})
  -skip string
    <TAB>comma-separated tags; tests carrying ANY of these are skipped
  -test string
    <TAB>run only tests whose name contains this substring (case-sensitive)
  -timeout duration
    <TAB>per-op timeout (default 5s)
  -track string
    <TAB>training track: dotl (9P2000.L) or styx (9P2000); default is styx, or the track named by argv[0] (e.g. styx-test → styx, dotl-test → dotl) (default "TRACK")
  -uname string
    <TAB>attach uname UNAME
  -validate
    <TAB>validate raw 9P messages
  -verbose
    <TAB>print every op's request/response, and each passing test's wall time
  -version
    <TAB>print version and exit
)";

// Builds the expected option list for one case. The user has to be given as it appears between the
// quotes of the output, with its escapes already in place; an empty user means that no default is
// shown.
std::string options(std::string_view track, std::string_view user) {
  std::string s = untab(kOptions);
  // If the placeholder were gone from kOptions, find would return npos and replace would throw, so
  // the test could not pass with the wrong text.
  s.replace(s.find("TRACK"), 5, track);
  // The placeholder includes the space before it, six characters in all, so an empty user leaves
  // "attach uname" without a trailing space. For tester the line ends in (default "tester").
  s.replace(s.find(" UNAME"), 6, user.empty() ? "" : " (default \"" + std::string(user) + "\")");
  return s;
}

// Runs the real path from flag definitions to finished page. defineFlags has to come before
// writeUsage, because the options are printed from what fs holds by then.
std::string page(std::string_view program, std::string_view derivedTrack, std::string_view user) {
  cliFlags f;
  FlagSet fs;
  defineFlags(fs, f, derivedTrack, user);
  std::ostringstream out;
  writeUsage(out, program, derivedTrack, fs);
  return out.str();
}

// Three invocations cover the two track pages and the general one, and along the way a plain user
// name, an empty one and one with quotes in it.
TEST(UsageTest, WholePages) {
  // The primer is taken from the function itself, as its content is tested above; what counts here
  // is its place in the page.
  std::string primer = render(usagePrimer, "styx");
  // An empty primer would be missing from the expected and the actual page alike, and the
  // comparison would not notice.
  ASSERT_FALSE(primer.empty());
  struct Case {
    std::string program, derived, user, expected;
  };
  // The expected pages are put together in the order of writeUsage, and styx is the one case with
  // a primer. The last case shows that the -track default reads styx when no track is derived, and
  // that double quotes in the user name come out with a backslash while a single quote stays as it
  // is.
  const std::vector<Case> cases = {
      {"styx-test", "styx", "tester",
       "styx-test — stop-and-teach conformance tester for 9P2000 servers\n\n" +
           withProgram(kHeaderBody, "styx-test") + primer + std::string(kStyxLevels) +
           std::string(kStyxExamples) +
           "Track: styx (set by binary name; override with --track if needed)\n\n" +
           std::string(kExitCodes) + options("styx", "tester")},
      {"dotl-test", "dotl", "",
       "dotl-test — stop-and-teach conformance tester for 9P2000.L servers\n\n" +
           withProgram(kHeaderBody, "dotl-test") + std::string(kDotlLevels) +
           std::string(kDotlExamples) +
           "Track: dotl (set by binary name; override with --track if needed)\n\n" +
           std::string(kExitCodes) + options("dotl", "")},
      {"corvin", "", "o'neil \"x\"",
       "corvin — stop-and-teach conformance tester for 9P2000.L servers\n\n" +
           withProgram(kHeaderBody, "corvin") + std::string(kGeneralLevels) +
           std::string(kGeneralExamples) +
           "Tracks:\n  --track=dotl   9P2000.L training corpus\n"
           "  --track=styx   9P2000 training corpus (default)\n\n" +
           std::string(kExitCodes) + options("styx", "o'neil \\\"x\\\"")},
  };
  for (const Case& c : cases) {
    // Adds the program name to a failure message, since the compared pages are long and much
    // alike.
    SCOPED_TRACE(c.program);
    EXPECT_EQ(page(c.program, c.derived, c.user), c.expected);
  }
}

}  // namespace
}  // namespace corvin
