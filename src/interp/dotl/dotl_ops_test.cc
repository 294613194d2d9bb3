/*
 * Runs the dotl operations against a child server and checks their results, and calls the pure
 * argument and result helpers directly. The DotlOpsTest cases go through run, which hands JSON
 * arguments to Dispatch on the child's session; must, errName and failure each pick out one kind
 * of ending. A refusal by the server arrives as a name in ErrName, while a bad argument or an
 * unregistered number arrives as the error of the Result. File numbers depend on the order of
 * calls, so a step added or moved inside a test can shift the numbers that later checks compare.
 */
#include "interp/dotl/dotl_ops.h"

#include <gtest/gtest.h>

#include "interp/dotl/testing/dotld_child.h"

namespace corvin::dotl {
namespace {

// Builds the table on first use and keeps it until the program ends, because a session holds just
// a pointer to its table and must not outlive it.
const DotlOpTable& ops() {
  static const DotlOpTable t = DotlOperations();
  return t;
}

// Parses a JSON object literal of a test case.
Object obj(const std::string& json) { return FromJson(nlohmann::json::parse(json)).as_object(); }

// gtest constructs a new fixture for each test, so each test has its own child_ and its own
// session, whose numbers begin again with the root as 1.
class DotlOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err = child_.Start(&ops());
    // A fatal failure in SetUp keeps the test body from running, so no test reaches session()
    // after a start that reported an error.
    ASSERT_EQ(err, "");
  }
  Session& s() { return child_.session(); }

  // Keeps both layers of the answer: the Result fails when the operation could not be carried out
  // as asked, and a successful Result can still carry a refusal in ErrName.
  Result<OpResult> run(const std::string& op, const std::string& args) {
    return Dispatch(s(), op, obj(args));
  }
  // The result of a step that must succeed.
  Value must(const std::string& op, const std::string& args) {
    auto r = run(op, args);
    // gtest evaluates the streamed text just when the check fails, so error() is not read from a
    // successful result.
    EXPECT_TRUE(r.has_value()) << op << ": " << r.error().message();
    if (!r) return Value();
    EXPECT_EQ(r->ErrName, "") << op << " " << args;
    return r->Result;
  }
  // For steps the server should refuse. A step that succeeds gives "", and a failed Result gives
  // "<error>", which matches no errno name.
  std::string errName(const std::string& op, const std::string& args) {
    auto r = run(op, args);
    EXPECT_TRUE(r.has_value()) << op << ": " << r.error().message();
    return r ? r->ErrName : "<error>";
  }
  // A refusal by the server counts as "<no error>" here, since the Result itself succeeded; use
  // errName for those.
  std::string failure(const std::string& op, const std::string& args) {
    auto r = run(op, args);
    return r ? "<no error>" : r.error().message();
  }
  // The value must hold "fid", as the results of walk and create do; the lookup is dereferenced
  // without a test.
  int64_t fidOf(const Value& v) { return v.Find("fid")->as_int(); }

  // Root holds directory "d" (0755) with regular file "f" holding "hello".
  int64_t makeTree() {
    must("mkdir", R"({"parent": 1, "name": "d", "mode": "0755", "gid": 0})");
    int64_t d = fidOf(must("walk", R"({"from": 1, "names": ["d"]})"));
    // create turns the directory's number into the new file's: d is withdrawn and the file is
    // known as d + 1. Reaching "d" again takes a new walk.
    Value c = must("create", R"({"parent": )" + std::to_string(d) +
                                 R"(, "name": "f", "flags": "O_RDWR", "mode": "0644", "gid": 0})");
    int64_t f = fidOf(c);
    // Without an "offset" the write starts at byte 0.
    must("write", R"({"fid": )" + std::to_string(f) + R"(, "data_hex": "68656C6C6F"})");
    must("clunk", R"({"fid": )" + std::to_string(f) + "}");
    // This number is already clunked, so a test that needs the file walks to it again.
    return f;
  }

  testing::DotldChild child_;
};

// The access names combine by OR, so O_WRONLY|O_RDWR is 1 | 2 = 3. O_CREAT and O_TRUNC are
// accepted but add no bits, blanks around a name are dropped, and empty parts are skipped, so
// "O_RDWR||" is still 2. Names are case-sensitive.
TEST(DotlArgsTest, OpenFlags) {
  struct Case {
    std::string text;
    uint32_t bits;
    std::string err;
  } cases[] = {
      {"", 0, ""},
      {"O_RDONLY", 0, ""},
      {"O_WRONLY|O_RDWR", 3, ""},
      {" O_WRONLY | O_CREAT|O_TRUNC ", 1, ""},
      {"O_RDWR||", 2, ""},
      {"o_rdonly", 0, R"(unknown flag "o_rdonly")"},
      {"O_RDWR|O_APPEND", 0, R"(unknown flag "O_APPEND")"},
  };
  for (const auto& c : cases) {
    auto r = parseOpenFlags(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, c.bits) << c.text;
    } else {
      // Must be fatal: the next line reads error(), which a successful result does not have.
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

// The type byte is compared as a whole and not bit by bit: 0x84 contains the directory bit 0x80
// but equals no named value, so it is "regular".
TEST(DotlArgsTest, QidTypeNamesMatchTheWholeByte) {
  struct Case {
    uint8_t type;
    std::string name;
  } cases[] = {{0x80, "dir"}, {0x40, "append"}, {0x20, "exclusive"}, {0x02, "symlink"},
               {0x00, "regular"}, {0x84, "regular"}, {0x01, "regular"}};
  for (const auto& c : cases) {
    Object m = qidToMap(p9::QID{c.type, 7, 0x8000000000000001ull});
    // The cast to int makes a failure print the type as a number, not as a character.
    EXPECT_EQ(m["type"], Value(c.name)) << int(c.type);
    EXPECT_EQ(m["version"], Value(int64_t{7}));
    // Values hold signed 64-bit integers, so a path above the signed range wraps:
    // 0x8000000000000001 comes out as -9223372036854775807.
    EXPECT_EQ(m["path"], Value(static_cast<int64_t>(0x8000000000000001ull)));
  }
}

// octalMode puts one leading zero before the digits, except that zero itself stays "0" and does
// not become "00". A lock status without a name keeps its number in the text, as 9 does.
TEST(DotlArgsTest, ModesAndLockStatus) {
  EXPECT_EQ(octalMode(0), "0");
  EXPECT_EQ(octalMode(0755), "0755");
  EXPECT_EQ(octalMode(040755), "040755");
  EXPECT_EQ(lockStatusName(0), "ok");
  EXPECT_EQ(lockStatusName(3), "grace");
  EXPECT_EQ(lockStatusName(9), "unknown(9)");
}

TEST(DotlArgsTest, TableKnowsEveryOperation) {
  for (const char* op : {"attach", "walk", "mkdir", "create", "getattr", "clunk", "unlinkat", "remove",
                         "write", "read", "lopen", "readdir", "setattr", "symlink", "readlink",
                         "mknod", "link", "renameat", "statfs", "setxattr", "getxattr",
                         "listxattrs", "fsync", "lock", "rename", "removexattr", "version",
                         "send_raw_frame", "send_message", "assert"}) {
    EXPECT_NE(ops().Find(op), nullptr) << op;
  }
  EXPECT_EQ(ops().Find("tversion"), nullptr);
}

// The cases share one session, so the numbers keep rising from case to case. Each is therefore
// compared with the next number read just before its walk.
TEST_F(DotlOpsTest, WalkOutcomes) {
  makeTree();
  struct Case {
    std::string names;
    std::string err;
    size_t qids;
  } cases[] = {
      {R"(["d"])", "", 1},
      {R"(["d", "f"])", "", 2},
      {R"([])", "", 0},
      {R"(["d", "missing"])", "ENOENT", 0},  // one directory qid came back
      {R"(["d", "f", "x"])", "ENOTDIR", 0},  // the last qid is a regular file
      {R"(["missing", "x"])", "ENOENT", 0},  // nothing came back
  };
  for (const auto& c : cases) {
    int64_t before = s().NextFileNumber();
    auto r = run("walk", R"({"from": 1, "names": )" + c.names + "}");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->ErrName, c.err) << c.names;
    if (!c.err.empty()) {
      // A refused walk yields no value and uses up no number, so fixtures can predict the number
      // of the next successful walk.
      EXPECT_TRUE(r->Result.is_absent());
      EXPECT_EQ(s().NextFileNumber(), before) << c.names << " registered a number";
      continue;
    }
    EXPECT_EQ(r->Result.Find("qids")->as_list().size(), c.qids) << c.names;
    // An empty walk takes a number too: it gives a second file for the same place.
    EXPECT_EQ(fidOf(r->Result), before);
  }
  // An unregistered number is a failure of the step, not an errno, because the lookup stops it
  // before a request is made.
  EXPECT_EQ(failure("walk", R"({"from": 99, "names": []})"),
            "no open file with id 99 (did a prior clunk close it?)");
  EXPECT_EQ(failure("walk", R"({"from": 1, "names": "d"})"),
            R"(arg "names": want []string, got string)");
}

TEST_F(DotlOpsTest, CreateMovesTheParentsNumber) {
  // The empty walk makes a second file for the root, so create uses up d and leaves number 1 valid
  // for the mkdir calls below.
  int64_t d = fidOf(must("walk", R"({"from": 1, "names": []})"));
  Value c = must("create", R"({"parent": )" + std::to_string(d) +
                               R"(, "name": "n", "flags": "O_WRONLY|O_CREAT", "mode": "0600", "gid": 0})");
  EXPECT_EQ(c.Find("qid")->Find("type")->as_string(), "regular");
  EXPECT_EQ(fidOf(c), d + 1);
  // The path is the parent's path plus the new name; the root's path is empty, so just "n"
  // remains.
  EXPECT_EQ(s().PathOf(d + 1), std::vector<std::string>{"n"});
  EXPECT_EQ(failure("getattr", R"({"fid": )" + std::to_string(d) + "}"),
            "no open file with id " + std::to_string(d) + " (did a prior clunk close it?)");
  // A directory without a group is an argument fault, not a refusal.
  EXPECT_EQ(failure("mkdir", R"({"parent": 1, "name": "x", "mode": "0755"})"), R"(missing arg "gid")");
  EXPECT_EQ(failure("mkdir", R"({"parent": 1, "name": "x", "mode": "0789", "gid": 0})"),
            R"(mode "0789": non-octal digit '8')");
}

TEST_F(DotlOpsTest, ReadWrite) {
  makeTree();
  // makeTree has clunked its file, so a new walk is needed, followed by lopen before any reading
  // or writing.
  int64_t f = fidOf(must("walk", R"({"from": 1, "names": ["d", "f"]})"));
  std::string fs = std::to_string(f);
  must("lopen", R"({"fid": )" + fs + R"(, "flags": "O_RDWR"})");
  // The file holds 68 65 6c 6c 6f. Offset 1 with count 3 gives 65 6c 6c, and offset 3 with count
  // 10 stops at the end with 6c 6f. A count may be a string of digits, unlike an offset.
  struct Case {
    std::string args;
    std::string data;
  } cases[] = {
      {R"("count": 5)", "68656c6c6f"},
      {R"("offset": 1, "count": "3")", "656c6c"},
      {R"("offset": "3", "count": 2)", "6865"},  // a string offset is 0
      {R"("offset": 3, "count": 10)", "6c6f"},
      {R"("offset": 5, "count": 4)", ""},  // end of file is not a refusal
  };
  for (const auto& c : cases) {
    Value r = must("read", R"({"fid": )" + fs + ", " + c.args + "}");
    EXPECT_EQ(r.Find("data")->as_string(), c.data) << c.args;
    // Two hex digits stand for one byte, so ten digits mean a count of 5.
    EXPECT_EQ(r.Find("count")->as_int(), static_cast<int64_t>(c.data.size() / 2)) << c.args;
  }
  // Comparing the whole object also shows that write returns nothing besides the count.
  EXPECT_EQ(must("write", R"({"fid": )" + fs + R"(, "offset": 5, "data_hex": "21"})"),
            Value(Object{{"count", Value(int64_t{1})}}));
  EXPECT_EQ(failure("write", R"({"fid": )" + fs + R"(, "data_hex": "abc"})"),
            "data_hex: encoding/hex: odd length hex string");
  EXPECT_EQ(failure("read", R"({"fid": )" + fs + R"(, "count": -1})"), R"(arg "count": -1 out of range)");
}

TEST_F(DotlOpsTest, GetattrAndSetattr) {
  makeTree();
  int64_t d = fidOf(must("walk", R"({"from": 1, "names": ["d"]})"));
  std::string ds = std::to_string(d);
  Value a = must("getattr", R"({"fid": )" + ds + R"(, "mask": 1})");
  // The result has its full set of members even though the mask asks for one bit.
  EXPECT_EQ(a.as_object().size(), 15u);
  EXPECT_EQ(a.Find("type")->as_string(), "dir");
  EXPECT_EQ(a.Find("mode")->as_string(), "0755");
  // "mode" holds the permission bits alone, while "full_mode" adds the directory type bits: 040000
  // + 0755 = 040755.
  EXPECT_EQ(a.Find("full_mode")->as_string(), "040755");
  EXPECT_EQ(a.Find("qid")->Find("type")->as_string(), "dir");

  // "mtime": true is what makes mtime_sec and mtime_nsec count; the lone atime_sec is there to be
  // ignored.
  must("setattr", R"({"fid": )" + ds + R"(, "mode": "0700", "mtime": true, "mtime_sec": 42, "mtime_nsec": 7,
                     "atime_sec": 99})");
  a = must("getattr", R"({"fid": )" + ds + "}");
  EXPECT_EQ(a.Find("mode")->as_string(), "0700");
  EXPECT_EQ(a.Find("mtime")->as_int(), 42);
  EXPECT_EQ(a.Find("mtime_nsec")->as_int(), 7);
  EXPECT_NE(a.Find("atime")->as_int(), 99);  // without "atime" the seconds mean nothing

  // With "atime_now" the server sets its current time, so the 5 seconds given beside it must not
  // show up.
  must("setattr", R"({"fid": )" + ds + R"(, "atime": true, "atime_now": true, "atime_sec": 5})");
  a = must("getattr", R"({"fid": )" + ds + "}");
  EXPECT_GT(a.Find("atime")->as_int(), 5);

  // setattr reports an unregistered number as the refusal EBADF, where getattr and clunk make the
  // step fail.
  EXPECT_EQ(errName("setattr", R"({"fid": 77, "mode": "0700"})"), "EBADF");
  // 448 is 0700 in decimal, but a mode has to be an octal string, so the number is rejected
  // whatever its value.
  EXPECT_EQ(failure("setattr", R"({"fid": )" + ds + R"(, "mode": 448})"),
            "arg mode: want string, got float64");
}

TEST_F(DotlOpsTest, ClunkAndRemoveWithdrawNumbers) {
  makeTree();
  int64_t d = fidOf(must("walk", R"({"from": 1, "names": ["d"]})"));
  std::string ds = std::to_string(d);
  must("clunk", R"({"fid": )" + ds + "}");
  EXPECT_EQ(failure("clunk", R"({"fid": )" + ds + "}"),
            "no open file with id " + ds + " (did a prior clunk close it?)");
  // A directory with an entry cannot go, but its number goes anyway.
  d = fidOf(must("walk", R"({"from": 1, "names": ["d"]})"));
  // The new walk gave a new number, so the text form has to be rebuilt before it is used.
  ds = std::to_string(d);
  EXPECT_EQ(errName("remove", R"({"fid": )" + ds + "}"), "ENOTEMPTY");
  EXPECT_FALSE(s().Has(d));
  // The file can.
  int64_t f = fidOf(must("walk", R"({"from": 1, "names": ["d", "f"]})"));
  must("remove", R"({"fid": )" + std::to_string(f) + "}");
  EXPECT_EQ(errName("walk", R"({"from": 1, "names": ["d", "f"]})"), "ENOENT");
}

// Pure conversion, no server. "." and ".." go to a list of their own and are left out of "count",
// but they still count towards "total_count", "done" and "next_offset". "done" means that the
// reply held no entries at all, so a reply with just the two dot entries is not the end.
TEST(DotlArgsTest, ReaddirSplitsDotEntries) {
  auto ent = [](std::string name, uint64_t off) { return p9::Dirent{p9::QID{0x80, 0, 1}, off, 4, name}; };
  Object r = readdirToMap({ent(".", 1), ent("..", 2)});
  EXPECT_EQ(r["dirents"].as_list().size(), 0u);
  EXPECT_EQ(r["dot_entries"].as_list().size(), 2u);
  EXPECT_EQ(r["count"], Value(int64_t{0}));
  EXPECT_EQ(r["total_count"], Value(int64_t{2}));
  EXPECT_EQ(r["done"], Value(false));
  EXPECT_EQ(r["next_offset"], Value(int64_t{2}));
  r = readdirToMap({ent("b", 5), ent(".", 6), ent("a", 9)});
  EXPECT_EQ(r["dirents"].as_list()[0].Find("name")->as_string(), "b");  // the server's order
  EXPECT_EQ(r["nondot_count"], Value(int64_t{2}));
  // The offset to go on from is that of the last entry received, here 9 from "a".
  EXPECT_EQ(r["next_offset"], Value(int64_t{9}));
  r = readdirToMap({});
  EXPECT_EQ(r["done"], Value(true));
  EXPECT_EQ(r["next_offset"], Value(int64_t{0}));
}

TEST_F(DotlOpsTest, Readdir) {
  makeTree();
  int64_t d = fidOf(must("walk", R"({"from": 1, "names": ["d"]})"));
  std::string ds = std::to_string(d);
  must("lopen", R"({"fid": )" + ds + R"(, "flags": "O_RDONLY"})");
  Value r = must("readdir", R"({"fid": )" + ds + "}");
  ASSERT_EQ(r.Find("dirents")->as_list().size(), 1u);
  // e refers into r, so its checks must come before r is assigned again below.
  const Value& e = r.Find("dirents")->as_list()[0];
  EXPECT_EQ(e.Find("name")->as_string(), "f");
  EXPECT_EQ(e.Find("qid")->Find("type")->as_string(), "regular");
  EXPECT_EQ(r.Find("done")->as_bool(), false);
  // A listing ends with an empty reply, so a second read from next_offset is needed to see "done"
  // turn true.
  r = must("readdir", R"({"fid": )" + ds + R"(, "offset": )" +
                          std::to_string(r.Find("next_offset")->as_int()) + "}");
  EXPECT_EQ(r.Find("done")->as_bool(), true);
  EXPECT_EQ(r.Find("total_count")->as_int(), 0);
}

TEST_F(DotlOpsTest, LinksNodesAndNames) {
  makeTree();
  int64_t d = fidOf(must("walk", R"({"from": 1, "names": ["d"]})"));
  std::string ds = std::to_string(d);
  Value q = must("symlink", R"({"parent": )" + ds + R"(, "target": "f", "name": "l"})");
  EXPECT_EQ(q.Find("type")->as_string(), "symlink");
  // The walk ends on the link itself and does not follow it to "f", which is what readlink needs.
  int64_t l = fidOf(must("walk", R"({"from": 1, "names": ["d", "l"]})"));
  EXPECT_EQ(must("readlink", R"({"fid": )" + std::to_string(l) + "}"),
            Value(Object{{"target", Value("f")}}));
  q = must("mknod", R"({"parent": )" + ds + R"(, "name": "p", "mode": "010644"})");
  // Mode 010644 asks for a FIFO, but the qid type byte has no value for one, so it shows as
  // "regular".
  EXPECT_EQ(q.Find("type")->as_string(), "regular");
  int64_t f = fidOf(must("walk", R"({"from": 1, "names": ["d", "f"]})"));
  // "hard" becomes a second name of the same file in the root, and renameat moves it to d/h2.
  // rename then moves the file's first name from d/f to "moved", so the two walks below must find
  // both names.
  must("link", R"({"dir": 1, "target": )" + std::to_string(f) + R"(, "name": "hard"})");
  must("renameat", R"({"olddir": 1, "oldname": "hard", "newdir": )" + ds + R"(, "newname": "h2"})");
  must("rename", R"({"fid": )" + std::to_string(f) + R"(, "newdir": 1, "newname": "moved"})");
  must("walk", R"({"from": 1, "names": ["moved"]})");
  must("walk", R"({"from": 1, "names": ["d", "h2"]})");
  must("mkdir", R"({"parent": 1, "name": "gone", "mode": "0755", "gid": 0})");
  // Without AT_REMOVEDIR a directory is refused and stays in place, which lets the next call
  // remove it.
  EXPECT_EQ(errName("unlinkat", R"({"dfid": 1, "name": "gone"})"), "EISDIR");
  must("unlinkat", R"({"dfid": 1, "name": "gone", "flags": "AT_REMOVEDIR"})");
  EXPECT_EQ(errName("walk", R"({"from": 1, "names": ["gone"]})"), "ENOENT");
  Value st = must("statfs", R"({"fid": 1})");
  EXPECT_EQ(st.as_object().size(), 9u);
  EXPECT_GT(st.Find("namelen")->as_int(), 0);
}

TEST_F(DotlOpsTest, XattrsLockAndFsync) {
  makeTree();
  int64_t f = fidOf(must("walk", R"({"from": 1, "names": ["d", "f"]})"));
  std::string fs = std::to_string(f);
  must("setxattr", R"({"fid": )" + fs + R"(, "name": "user.k", "data_hex": "0102", "flags": "XATTR_CREATE"})");
  // XATTR_CREATE refuses a name that already exists. The getxattr below still finds 0102, so the
  // refused call did not store 03.
  EXPECT_EQ(errName("setxattr", R"({"fid": )" + fs + R"(, "name": "user.k", "data_hex": "03",
                                   "flags": "XATTR_CREATE"})"),
            "EEXIST");
  // The fixture's own file is still usable: the attribute went out on a fresh walk.
  EXPECT_EQ(must("getxattr", R"({"fid": )" + fs + R"(, "name": "user.k"})"),
            Value(Object{{"data", Value("0102")}, {"size", Value(int64_t{2})}}));
  Value l = must("listxattrs", R"({"fid": )" + fs + "}");
  EXPECT_EQ(l.Find("count")->as_int(), 1);
  EXPECT_EQ(errName("getxattr", R"({"fid": )" + fs + R"(, "name": "user.none"})"), "ENODATA");

  // The attribute calls above work on a file that has not been opened; fsync and lock are tried
  // after lopen.
  must("lopen", R"({"fid": )" + fs + R"(, "flags": "O_RDWR"})");
  must("fsync", R"({"fid": )" + fs + "}");
  EXPECT_EQ(must("lock", R"({"fid": )" + fs + R"(, "locktype": "write", "pid": 1, "client": "c"})"),
            Value(Object{{"status", Value("ok")}}));
  // An unknown lock type is a bad argument and fails the step; it does not become a lock status.
  EXPECT_EQ(failure("lock", R"({"fid": )" + fs + R"(, "locktype": "exclusive"})"),
            R"(arg locktype: unknown "exclusive")");
}

TEST_F(DotlOpsTest, AttachRegistersANewRoot) {
  Value id = must("attach", R"({"aname": ""})");
  // attach returns the bare number, not an object with "fid". The session's own root has 1, so
  // this one is 2.
  EXPECT_EQ(id, Value(int64_t{2}));
  EXPECT_EQ(s().PathOf(2), std::vector<std::string>{});
  must("attach", R"({"uid": 1000})");
  EXPECT_EQ(failure("attach", R"({"uid": "1000"})"), "arg uid: want int, got string");
}

TEST_F(DotlOpsTest, BrokenConnectionIsEIO) {
  (void)child_.client().Close();
  // Number 1 is still registered, so the lookup succeeds and the request itself fails. That
  // failure carries no errno, so it is reported as the refusal EIO and not as a failed step.
  EXPECT_EQ(errName("getattr", R"({"fid": 1})"), "EIO");
}

}  // namespace
}  // namespace corvin::dotl
