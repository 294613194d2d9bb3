// The server driven through its real connection code over a socketpair,
// every request written byte by byte, with introspection records captured.
#include <sys/socket.h>
#include <sys/sysmacros.h>

#include <set>

#include <list>
#include <thread>

#include <gtest/gtest.h>

#include "connection.h"
#include "test_client.h"

namespace corvin::dotld {
namespace {

namespace t = testing;
using t::RawClient;
using t::Reply;

// Wire values for Tlopen and Tlcreate access modes, and the Tunlinkat flag that asks for a
// directory to be removed rather than a file.
constexpr uint32_t kRdonly = 0, kWronly = 1, kRdwr = 2, kRemoveDir = 0x200;

// Every connection a test opens shares one tree, one config and one introspector, but has its own
// socketpair, serving thread and fid table. Two clients can therefore use the same fid number for
// different things while seeing each other's files. A request is a blocking round trip, so once a
// reply is in hand a test can inspect records_ or tree_ directly.
class DotldTest : public ::testing::Test {
 protected:
  // The pool holds 65536 blocks of 4096 bytes, 256 MiB in all, while one file may reach 1 TiB, so
  // a test can write far past the pool's size only if holes cost nothing. The stall limit drops
  // from one second to 100 ms to keep the half-sent frame case quick.
  DotldTest()
      : tree_(TreeConfig{.block_size = 4096, .max_blocks = 1 << 16, .max_file_size = uint64_t{1} << 40}),
        introspector_([this](std::string_view line) { records_.emplace_back(line); }, breaks_) {
    config_.frame_stall = std::chrono::milliseconds(100);
  }
  // The thread function takes no stop token, so the stop request that jthread makes on destruction
  // never reaches Serve. Each connection is stopped here first; otherwise the join could wait on a
  // Serve that is still reading.
  ~DotldTest() override {
    for (auto& s : served_) s.connection->Stop();
  }

  // Starts a server connection on one end of a new socketpair and returns a client holding the
  // other. Nothing is negotiated yet, so the tests of Tversion and of framing begin here and the
  // others mostly use Attached.
  RawClient Connect() {
    int sv[2];
    // A gtest ASSERT returns void and cannot be used in a function that returns a value, hence
    // EXPECT here and in the other helpers with a result.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Served& s = served_.emplace_back();
    // A socketpair end carries both directions, so the same descriptor is passed for reading and
    // for writing.
    s.connection = std::make_unique<Connection>(tree_, config_, introspector_, sv[0], sv[0], true);
    s.thread = std::jthread([c = s.connection.get()] { c->Serve(); });
    return RawClient(sv[1]);
  }

  // Negotiated, with fid 0 attached as uid.
  RawClient Attached(uint32_t uid = 0) {
    RawClient c = Connect();
    // A reply's type is its request's plus one, here 100 and 101, and a refusal comes back as type
    // 7 with an errno. Tversion has to come first because the session refuses Tattach until a
    // version is agreed.
    EXPECT_EQ(c.Rpc(t::Tversion(8192, "9P2000.L")).type, 101);
    EXPECT_EQ(c.Rpc(t::Tattach(0, uid)).type, 105);
    return c;
  }

  static t::Attr Getattr(RawClient& c, uint32_t fid) {
    Reply r = c.Rpc(t::Tgetattr(fid));
    EXPECT_EQ(r.type, 25) << "errno " << r.ecode();
    // An error reply has no attribute body to parse, so the failure is reported above and the
    // caller goes on with a default Attr.
    if (r.type != 25) return {};
    return t::ParseAttr(r);
  }

  // Creates name in the root, open read-write on fid.
  static void MakeFile(RawClient& c, uint32_t fid, const std::string& name, uint32_t mode = 0644,
                       uint32_t flags = kRdwr) {
    // Tlcreate turns the directory fid it is given into the new open file. Cloning the root onto
    // fid first keeps fid 0 a clean directory that later walks can start from. A failed ASSERT
    // here leaves only this helper, not the calling test.
    ASSERT_EQ(c.Rpc(t::Twalk(0, fid, {})).type, 111);
    Reply r = c.Rpc(t::Tlcreate(fid, name, flags, mode, 0));
    ASSERT_EQ(r.type, 15) << "errno " << r.ecode();
  }

  // The records written since the last call.
  std::vector<std::string> NewRecords() {
    // Moves a cursor instead of clearing records_, so the full history stays for the test that
    // compares it whole. With 7 records and seen_ at 5, this returns the last two and sets seen_
    // to 7.
    std::vector<std::string> out(records_.begin() + static_cast<ptrdiff_t>(seen_), records_.end());
    seen_ = records_.size();
    return out;
  }

  // The thread is declared after the connection so that it is destroyed, and joined, before the
  // connection it runs on is freed.
  struct Served {
    std::unique_ptr<Connection> connection;
    std::jthread thread;
  };

  // Order matters here. Members are destroyed in reverse, so served_ goes first and joins its
  // threads while the introspector, records, config and tree they use still exist. introspector_
  // is also built from breaks_ and writes to records_, so both must stand above it.
  Tree tree_;
  ServerConfig config_;
  Breaks breaks_;
  std::vector<std::string> records_;  // written under the introspector's lock, read after replies
  size_t seen_ = 0;
  Introspector introspector_;
  std::list<Served> served_;
};

TEST_F(DotldTest, VersionNegotiatesAndSessionStateMachine) {
  RawClient c = Connect();
  Reply early = c.Rpc(t::Tattach(0, 1000));
  EXPECT_EQ(early.ecode(), kEINVAL) << "nothing is served before Tversion";
  Reply v = c.Rpc(t::Tversion(8192, "9P2000.L"));
  ASSERT_EQ(v.type, 101);
  EXPECT_EQ(v.tag, 0xFFFF);
  EXPECT_EQ(v.u32(0), 8192u) << "an offered msize is never exceeded";
  EXPECT_EQ(v.string_at(4), "9P2000.L");
  // The offer of 1 GiB is cut to 1 MiB, the default max_msize, which the fixture leaves alone.
  // Tversion may be repeated on a live connection, and each one replaces what was agreed before.
  EXPECT_EQ(c.Rpc(t::Tversion(1 << 30, "9P2000.L")).u32(0), 1u << 20) << "capped at the server's msize";
  // A dialect the server does not speak gets a normal Rversion naming "unknown", not an error. It
  // also cancels the earlier agreement, which is why the Tstatfs after it fails with EINVAL
  // instead of the EBADF an unbound fid would give.
  EXPECT_EQ(c.Rpc(t::Tversion(8192, "9P2000")).string_at(4), "unknown");
  EXPECT_EQ(c.Rpc(t::Tstatfs(0)).ecode(), kEINVAL) << "an unknown version leaves the session unnegotiated";

  ASSERT_EQ(c.Rpc(t::Tversion(8192, "9P2000.L")).type, 101);
  ASSERT_EQ(c.Rpc(t::Tattach(5, 1000)).type, 105);
  EXPECT_EQ(c.Rpc(t::Tgetattr(5)).type, 25);
  ASSERT_EQ(c.Rpc(t::Tversion(8192, "9P2000.L")).type, 101);
  // EBADF rather than EINVAL shows that the session is negotiated again and only the fid table was
  // emptied.
  EXPECT_EQ(c.Rpc(t::Tgetattr(5)).ecode(), kEBADF) << "a mid-session Tversion drops every fid";
  EXPECT_EQ(c.Rpc(t::Tstatfs(77)).ecode(), kEBADF);
}

TEST_F(DotldTest, MalformedBodiesAreRefusedWithTheirCode) {
  RawClient c = Attached();
  ASSERT_EQ(c.Rpc(t::Twalk(0, 1, {})).type, 111);
  // Throws away the records of the setup so that each case below sees only its own.
  NewRecords();
  // Adds a byte and corrects the size field to match, so the framing is valid and only the body
  // decoder can object. Only the lowest size byte is rewritten, which limits this to frames under
  // 256 bytes; a Tclunk goes from 11 to 12.
  auto trailing = [](t::Bytes f) {
    f.push_back(0);
    f[0] = static_cast<uint8_t>(f.size());
    return f;
  };
  t::Bytes bad_utf8 = t::Tmkdir(1, "ab", 0755, 0);
  // The name starts at offset 13: size 4, type 1, tag 2, directory fid 4 and name length 2. The
  // "b" that follows is not a continuation byte.
  bad_utf8[13] = 0xC3;  // "a" becomes the start of a two-byte form cut short
  std::vector<std::string> seventeen(17, "x");
  // All these frames have an honest size, so they reach the decoder, and all get the same EINVAL;
  // the record is what tells the causes apart. The nwname 65535 case carries a single name yet is
  // expected as nwname-over-16, so the count is judged before the missing names are noticed.
  struct Case {
    const char* what;
    t::Bytes frame;
    const char* record;
  } cases[] = {
      {"trailing byte after Tclunk", trailing(t::Tclunk(1)), "trailing-bytes tag=1 type=120"},
      {"trailing byte after Twrite of nothing", trailing(t::Twrite(1, 0, "")), "trailing-bytes tag=1 type=118"},
      {"invalid UTF-8 in a name", bad_utf8, "invalid-utf8 tag=1 type=72"},
      {"Twrite count past the body", t::Frame(118, 1, t::Body().U32(1).U64(0).U32(0xFFFFFFFF)), "oversize-count-alloc tag=1 type=118"},
      {"Tread count INT32_MAX", t::Tread(1, 0, 0x7FFFFFFF), "oversize-count-alloc tag=1 type=116"},
      {"17 walk names", t::Twalk(1, 2, seventeen), "nwname-over-16 tag=1 type=110"},
      {"nwname 65535", t::Frame(110, 1, t::Body().U32(1).U32(2).U16(0xFFFF).Str("a")), "nwname-over-16 tag=1 type=110"},
      {"symlink name length lies", t::Frame(16, 1, t::Body().U32(1).U16(65534).Raw({'a', 'b'})), "length-prefix-lies tag=1 type=16"},
      {"xattrcreate INT64_MAX", t::Txattrcreate(1, "user.x", 0x7FFFFFFFFFFFFFFF, 0), "length-prefix-lies tag=1 type=32"},
      {"NUL in a name", t::Tmkdir(1, std::string("a\0b", 3), 0755, 0), "embedded-nul tag=1 type=72"},
      {"name \".\"", t::Tmkdir(1, ".", 0755, 0), "dot-name tag=1 type=72"},
      {"name \"..\"", t::Tmkdir(1, "..", 0755, 0), "dotdot-name tag=1 type=72"},
      {"slash in a name", t::Tmkdir(1, "a/b", 0755, 0), "slash-in-name tag=1 type=72"},
      {"Tattach on NOTAG", t::Tattach(9, 0, "", 0xFFFF), "notag-misuse tag=65535 type=104"},
      {"Tversion on a tag", t::Tversion(8192, "9P2000.L", 3), "notag-misuse tag=3 type=100"},
      {"newfid NOFID", t::Twalk(1, 0xFFFFFFFF, {}), "nofid-misuse tag=1 type=110"},
      {"short fixed field", t::Frame(120, 1, t::Body().U16(1)), "frame-size-lies tag=1 type=120"},
  };
  for (const Case& k : cases) {
    Reply r = c.Rpc(k.frame);
    EXPECT_EQ(r.ecode(), kEINVAL) << k.what;
    // Comparing the whole list also proves that a refused decode leaves exactly one record and
    // that no fid step follows it.
    EXPECT_EQ(NewRecords(), std::vector<std::string>{std::string("9PI decode reject ") + k.record + "\n"}) << k.what;
  }
  EXPECT_EQ(c.Rpc(t::Tgetattr(1)).type, 25) << "the session goes on after a refused body";
}

TEST_F(DotldTest, FramingFaultsAnswerOnceAndClose) {
  // A 9P header is 7 bytes, so sizes 0 and 6 cannot hold one. With size 0 only four bytes arrive,
  // and the record falls back to tag 65535 and type 0. The last case announces 64 bytes, sends 11
  // and is refused once the 100 ms stall limit passes. No Tversion is sent, so the cap in force is
  // the server's maximum.
  struct Case {
    const char* what;
    t::Bytes bytes;
    const char* record;
  } cases[] = {
      {"size 0", {0, 0, 0, 0}, "frame-size-underflow tag=65535 type=0"},
      {"size 6", {6, 0, 0, 0, 120, 4, 0}, "frame-size-underflow tag=4 type=120"},
      {"size 0xFFFFFFFF", {0xFF, 0xFF, 0xFF, 0xFF, 120, 2, 0}, "frame-size-over-cap tag=2 type=120"},
      {"size overshoots what is sent", {0x40, 0, 0, 0, 120, 5, 0, 1, 0, 0, 0}, "frame-size-lies tag=5 type=120"},
  };
  for (const Case& k : cases) {
    // Each case needs its own connection because a wrong size ends it: the start of the next frame
    // can no longer be found. A bad body inside a correct frame, by contrast, leaves the session
    // usable.
    RawClient c = Connect();
    NewRecords();
    ASSERT_TRUE(c.Send(k.bytes));
    auto r = c.Recv();
    ASSERT_TRUE(r.has_value()) << k.what;
    EXPECT_EQ(r->ecode(), kEINVAL) << k.what;
    EXPECT_TRUE(c.Closed()) << k.what;
    EXPECT_EQ(NewRecords(), std::vector<std::string>{std::string("9PI decode reject ") + k.record + "\n"}) << k.what;
  }
}

TEST_F(DotldTest, FidStateMachineRefusesIllegalEventsAndRecordsThem) {
  RawClient c = Attached(1000);
  MakeFile(c, 1, "f", 0644, kWronly);
  EXPECT_EQ(c.Rpc(t::Tread(1, 0, 10)).ecode(), kEBADF) << "read on a write-only fid";
  ASSERT_EQ(c.Rpc(t::Twalk(0, 2, {"f"})).type, 111);
  ASSERT_EQ(c.Rpc(t::Tlopen(2, kRdonly)).type, 13);
  EXPECT_EQ(c.Rpc(t::Tlopen(2, kRdonly)).ecode(), kEINVAL) << "double open";
  EXPECT_EQ(c.Rpc(t::Twrite(2, 0, "x")).ecode(), kEBADF) << "write on a read-only fid";
  // The errno depends on the fid's state: an open file answers ENOTDIR, while the directory on fid
  // 3, not yet opened, answers EBADF.
  EXPECT_EQ(c.Rpc(t::Treaddir(2, 0, 100)).ecode(), kENOTDIR);
  EXPECT_EQ(c.Rpc(t::Tread(2, 0, 10)).type, 117);
  ASSERT_EQ(c.Rpc(t::Twalk(0, 3, {})).type, 111);
  EXPECT_EQ(c.Rpc(t::Treaddir(3, 0, 100)).ecode(), kEBADF) << "readdir before Tlopen";
  ASSERT_EQ(c.Rpc(t::Tlopen(3, kRdonly)).type, 13);
  // Creating entries and walking need a fid that has not been opened, so opening a directory to
  // list it gives up both uses. A client keeps a second, unopened fid for them.
  EXPECT_EQ(c.Rpc(t::Tmkdir(3, "d", 0755, 0)).ecode(), kEBADF) << "mkdir on an open directory fid";
  EXPECT_EQ(c.Rpc(t::Tlcreate(3, "g", kRdwr, 0644, 0)).ecode(), kEBADF);
  EXPECT_EQ(c.Rpc(t::Twalk(3, 4, {})).ecode(), kEBADF) << "walk from an open fid";
  EXPECT_EQ(c.Rpc(t::Treaddir(3, 0, 100)).type, 41);
  EXPECT_EQ(c.Rpc(t::Twalk(2, 9, {"x"})).ecode(), kEBADF);
  // A partial walk through a file binds nothing.
  ASSERT_EQ(c.Rpc(t::Twalk(0, 5, {"f"})).type, 111);
  // The walk finds "f" but cannot go below a file, so the reply is a success holding one qid out
  // of two names. A client must compare the counts, because fid 6 is bound only when every name is
  // found.
  Reply partial = c.Rpc(t::Twalk(0, 6, {"f", "deeper"}));
  EXPECT_EQ(partial.type, 111);
  EXPECT_EQ(partial.Le(0, 2), 1u);
  EXPECT_EQ(c.Rpc(t::Tgetattr(6)).ecode(), kEBADF);

  // The full fid history in order, refusals included. A walk is recorded against the fid it starts
  // from, so binding a new fid adds no line of its own, and attaching adds none either. The event
  // name carries the access mode and the node's kind: LCREATE for write-only, LCREATE_RDWR for
  // read-write, LOPEN_DIR for a directory.
  const std::vector<std::string> want = {
      "9PI fid 0 CLEAN WALK_FROM CLEAN\n",
      "9PI fid 1 CLEAN LCREATE OPEN_WRITE\n",
      "9PI fid 1 OPEN_WRITE READ REJECTED\n",
      "9PI fid 0 CLEAN WALK_FROM CLEAN\n",
      "9PI fid 2 CLEAN LOPEN_READ OPEN_READ\n",
      "9PI fid 2 OPEN_READ LOPEN_READ REJECTED\n",
      "9PI fid 2 OPEN_READ WRITE REJECTED\n",
      "9PI fid 2 OPEN_READ READDIR REJECTED\n",
      "9PI fid 2 OPEN_READ READ OPEN_READ\n",
      "9PI fid 0 CLEAN WALK_FROM CLEAN\n",
      "9PI fid 3 CLEAN READDIR REJECTED\n",
      "9PI fid 3 CLEAN LOPEN_DIR OPEN_DIR\n",
      "9PI fid 3 OPEN_DIR DIR_MUTATE REJECTED\n",
      "9PI fid 3 OPEN_DIR LCREATE_RDWR REJECTED\n",
      "9PI fid 3 OPEN_DIR WALK_FROM REJECTED\n",
      "9PI fid 3 OPEN_DIR READDIR OPEN_DIR\n",
      "9PI fid 2 OPEN_READ WALK_FROM REJECTED\n",
      "9PI fid 0 CLEAN WALK_FROM CLEAN\n",
      "9PI fid 0 CLEAN WALK_FROM CLEAN\n",
  };
  std::vector<std::string> got;
  for (const std::string& r : records_) {
    if (r.starts_with("9PI fid")) got.push_back(r);
  }
  EXPECT_EQ(got, want);
}

TEST_F(DotldTest, FilesRoundTripSparselyAndVersionsMove) {
  RawClient c = Attached(1000);
  MakeFile(c, 1, "f");
  // 2^31 + 5 does not fit a signed 32-bit offset, so a narrowed offset anywhere on the path would
  // show up here.
  const uint64_t far = (uint64_t{2} << 30) + 5;
  const t::Attr empty = Getattr(c, 1);
  EXPECT_EQ(c.Rpc(t::Tread(1, 0, 100)).read_data(), "");
  ASSERT_EQ(c.Rpc(t::Twrite(1, 0, "hello world")).u32(0), 11u);
  EXPECT_GT(Getattr(c, 1).qid_version, empty.qid_version) << "a write bumps qid.version";
  EXPECT_EQ(c.Rpc(t::Tread(1, 6, 3)).read_data(), "wor");
  EXPECT_EQ(c.Rpc(t::Tread(1, 11, 10)).read_data(), "");
  ASSERT_EQ(c.Rpc(t::Twrite(1, far, "Z")).type, 119);
  // One block holds "hello world" and one holds "Z". The second lies at block index 524288, beyond
  // the pool's 65536 blocks, so the gap cannot have been filled in.
  EXPECT_EQ(tree_.pool.allocated, 2u) << "a byte above 2 GiB costs one block";
  // The file ends at far + 1, so a read of 10 from far - 1 is cut to two bytes: a zero from the
  // hole and the "Z".
  EXPECT_EQ(c.Rpc(t::Tread(1, far - 1, 10)).read_data(), std::string("\0Z", 2));
  const t::Attr before_read = Getattr(c, 1);
  c.Rpc(t::Tread(1, 0, 5));
  EXPECT_EQ(Getattr(c, 1).qid_version, before_read.qid_version) << "a read changes nothing";
  EXPECT_EQ(c.Rpc(t::Twrite(1, 0x7FFFFFFFFFFFFFFF, "")).ecode(), kEFBIG);

  // The valid bit 8 selects the size. Shrinking to 3 and growing to 8 must yield "hel" and five
  // zeros; if the shrink left the rest of the kept block alone, the old "lo wo" would reappear.
  t::SetattrArgs shrink{.valid = 8, .size = 3};
  ASSERT_EQ(c.Rpc(t::Tsetattr(1, shrink)).type, 27);
  t::SetattrArgs grow{.valid = 8, .size = 8};
  ASSERT_EQ(c.Rpc(t::Tsetattr(1, grow)).type, 27);
  EXPECT_EQ(c.Rpc(t::Tread(1, 0, 100)).read_data(), std::string("hel\0\0\0\0\0", 8)) << "truncated bytes come back as zeros";
  t::SetattrArgs huge{.valid = 8, .size = uint64_t{1} << 62};
  // 2^62 is above the 1 TiB file limit the fixture sets.
  EXPECT_EQ(c.Rpc(t::Tsetattr(1, huge)).ecode(), kEFBIG);
  const t::Attr a = Getattr(c, 1);
  EXPECT_EQ(c.Rpc(t::Tsetattr(1, t::SetattrArgs{})).type, 27);
  EXPECT_EQ(Getattr(c, 1).qid_version, a.qid_version) << "valid 0 changes nothing";
  EXPECT_EQ(Getattr(c, 1).size, 8u);
}

TEST_F(DotldTest, SetattrModesTimesAndCtime) {
  RawClient c = Attached(1000);
  MakeFile(c, 1, "f");
  const t::Attr start = Getattr(c, 1);
  // The valid bits used here are 1 for mode, 16 for atime, 32 for mtime and 64 for ctime. Adding
  // 128 or 256 makes the server take the given atime or mtime; without them it uses its own clock.
  ASSERT_EQ(c.Rpc(t::Tsetattr(1, {.valid = 1, .mode = 07755})).type, 27);
  t::Attr a = Getattr(c, 1);
  EXPECT_EQ(a.mode, 0100000u | 07755) << "type kept, special bits kept";
  // Two requests can fall within the same second, so nanoseconds decide when the seconds are
  // equal.
  EXPECT_TRUE(a.ctime > start.ctime || (a.ctime == start.ctime && a.ctime_nsec > start.ctime_nsec));
  ASSERT_EQ(c.Rpc(t::Tsetattr(1, {.valid = 16 | 32 | 128 | 256, .atime_sec = 1000, .atime_nsec = 7, .mtime_sec = 2000, .mtime_nsec = 9})).type, 27);
  t::Attr b = Getattr(c, 1);
  EXPECT_EQ(std::tuple(b.atime, b.atime_nsec, b.mtime, b.mtime_nsec), std::tuple(1000u, 7u, 2000u, 9u));
  EXPECT_TRUE(b.ctime > a.ctime || (b.ctime == a.ctime && b.ctime_nsec > a.ctime_nsec))
      << "setting times is an inode change: ctime moves to now";
  EXPECT_NE(std::tuple(b.ctime, b.ctime_nsec), std::tuple(2000u, 9u)) << "the given mtime is not copied into ctime";
  // Bit 16 without 128 means "now", so the 5 sent along must be ignored.
  ASSERT_EQ(c.Rpc(t::Tsetattr(1, {.valid = 16, .atime_sec = 5})).type, 27);
  EXPECT_GT(Getattr(c, 1).atime, 1000000u) << "atime now ignores the given value";
  ASSERT_EQ(c.Rpc(t::Tsetattr(1, {.valid = 64})).type, 27);
  t::Attr d = Getattr(c, 1);
  EXPECT_EQ(d.mtime, 2000u) << "ctime only leaves mtime";
  EXPECT_TRUE(d.ctime > b.ctime || d.ctime_nsec > b.ctime_nsec);
}

TEST_F(DotldTest, CreationRules) {
  RawClient root = Attached(0);
  ASSERT_EQ(root.Rpc(t::Twalk(0, 1, {})).type, 111);
  ASSERT_EQ(root.Rpc(t::Tmkdir(1, "sg", 02777, 1234)).type, 73);
  ASSERT_EQ(root.Rpc(t::Twalk(0, 2, {"sg"})).type, 111);
  EXPECT_EQ(Getattr(root, 2).mode, 040000u | 02777);
  const t::Attr root_before = Getattr(root, 0);
  ASSERT_EQ(root.Rpc(t::Tmkdir(1, "plain", 0700, 55)).type, 73);
  const t::Attr root_after = Getattr(root, 0);
  // A new subdirectory adds a link to its parent, since its \"..\" refers there.
  EXPECT_EQ(root_after.nlink, root_before.nlink + 1);
  EXPECT_GT(root_after.qid_version, root_before.qid_version);

  RawClient user = Attached(1000);
  ASSERT_EQ(user.Rpc(t::Twalk(0, 1, {"sg"})).type, 111);
  // Every request asks for group 99 inside a set-group-id directory of group 1234, and 1234 must
  // win. Only the new directory also inherits the bit itself, turning 0755 into 02755. A symlink
  // has mode 0777 whatever is asked.
  struct Case {
    const char* what;
    t::Bytes frame;
    uint32_t want_mode;
  } made[] = {
      {"mkdir", t::Tmkdir(1, "d", 040755, 99), 040000 | 02755},
      {"symlink", t::Tsymlink(1, "l", "nowhere", 99), 0120777},
      {"fifo", t::Tmknod(1, "p", 010644, 0, 0, 99), 010644},
      {"socket", t::Tmknod(1, "s", 0140600, 0, 0, 99), 0140600},
  };
  uint32_t fid = 10;
  for (const Case& k : made) {
    Reply r = user.Rpc(k.frame);
    ASSERT_NE(r.type, 7) << k.what << " errno " << r.ecode();
    // Recovers the name used in the frame from the label: "mkdir" gives d, "symlink" gives l by
    // its second letter, "fifo" gives p and "socket" falls through to s.
    std::string name(1, k.what[0] == 'm' ? 'd' : k.what[0] == 's' && k.what[1] == 'y' ? 'l' : k.what[0] == 'f' ? 'p' : 's');
    ASSERT_EQ(user.Rpc(t::Twalk(1, fid, {name})).type, 111) << k.what;
    t::Attr a = Getattr(user, fid++);
    EXPECT_EQ(a.mode, k.want_mode) << k.what;
    EXPECT_EQ(a.uid, 1000u) << k.what;
    EXPECT_EQ(a.gid, 1234u) << k.what << ": a set-group-id parent hands down its group";
  }
  // The directory is writable by all, so the refusal comes from the device rule, EPERM, and not
  // from directory permission, which would be EACCES.
  EXPECT_EQ(user.Rpc(t::Tmknod(1, "c", 020644, 1, 3, 0)).ecode(), kEPERM) << "devices need root";
  // The largest numbers that fit Linux's 12-bit major and 20-bit minor, so a packing that drops
  // high bits would fail the comparison with makedev.
  ASSERT_EQ(root.Rpc(t::Tmknod(2, "c", 020644, 4095, 1048575, 0)).type, 19);
  ASSERT_EQ(root.Rpc(t::Twalk(2, 20, {"c"})).type, 111);
  EXPECT_EQ(Getattr(root, 20).rdev, makedev(4095, 1048575));
  // Walking to "plain" needs search permission on the root only. Its own mode, 0700 for uid 0,
  // comes into play when something is created inside it.
  ASSERT_EQ(user.Rpc(t::Twalk(0, 21, {"plain"})).type, 111);
  EXPECT_EQ(user.Rpc(t::Tlcreate(21, "x", kRdwr, 0644, 7)).ecode(), kEACCES);
  EXPECT_EQ(user.Rpc(t::Tlcreate(1, std::string(256, 'n'), kRdwr, 0644, 7)).ecode(), kENAMETOOLONG);
  EXPECT_EQ(user.Rpc(t::Tmkdir(1, "d", 0755, 0)).ecode(), kEEXIST);
  // A successful Tlcreate would turn fid 1 into the file, and the directory is still needed below,
  // so the 255-byte name, the longest allowed, is created through a clone.
  ASSERT_EQ(user.Rpc(t::Twalk(1, 23, {})).type, 111);
  ASSERT_EQ(user.Rpc(t::Tlcreate(23, std::string(255, 'n'), kRdwr, 0100644, 7)).type, 15);
  ASSERT_EQ(user.Rpc(t::Twalk(1, 22, {"l"})).type, 111);
  EXPECT_EQ(user.Rpc(t::Treadlink(22)).string_at(0), "nowhere");
  EXPECT_EQ(Getattr(user, 22).size, 7u);
  EXPECT_EQ(user.Rpc(t::Treadlink(1)).ecode(), kEINVAL) << "readlink of a directory";
  EXPECT_EQ(user.Rpc(t::Treadlink(23)).ecode(), kEINVAL) << "readlink of a file";
}

TEST_F(DotldTest, PermissionModel) {
  RawClient owner = Attached(1000);
  RawClient other = Attached(5678);
  MakeFile(owner, 1, "f", 0644);
  ASSERT_EQ(other.Rpc(t::Twalk(0, 1, {"f"})).type, 111);
  // Fid 1 names the same file on both connections, so only the caller's identity differs. Changes
  // reserved to the owner or to root fail with EPERM, while truncation counts as writing data and
  // fails with EACCES.
  struct Case {
    const char* what;
    RawClient* who;
    t::SetattrArgs args;
    uint32_t want;  // 0: allowed
  } cases[] = {
      {"other chmod", &other, {.valid = 1, .mode = 0777}, kEPERM},
      {"other chown", &other, {.valid = 2, .uid = 5678}, kEPERM},
      {"owner gives the file away", &owner, {.valid = 2, .uid = 5678}, kEPERM},
      {"owner chgrp to a foreign group", &owner, {.valid = 4, .gid = 5678}, kEPERM},
      {"other truncates without write permission", &other, {.valid = 8, .size = 0}, kEACCES},
      {"other sets explicit times", &other, {.valid = 32 | 256, .mtime_sec = 1}, kEPERM},
      {"owner truncates", &owner, {.valid = 8, .size = 0}, 0},
      {"owner chmod keeps set-user-id", &owner, {.valid = 1, .mode = 04755}, 0},
  };
  for (const Case& k : cases) {
    Reply r = k.who->Rpc(t::Tsetattr(1, k.args));
    EXPECT_EQ(r.ecode(), k.want) << k.what;
  }
  // The refused chmod and chown must have left no trace: the mode is the owner's 04755 and the uid
  // is still 1000.
  t::Attr a = Getattr(owner, 1);
  EXPECT_EQ(a.mode, 0104755u);
  EXPECT_EQ(a.uid, 1000u);

  ASSERT_EQ(owner.Rpc(t::Tsetattr(1, {.valid = 1, .mode = 0444})).type, 27);
  ASSERT_EQ(owner.Rpc(t::Twalk(0, 2, {"f"})).type, 111);
  EXPECT_EQ(owner.Rpc(t::Tlopen(2, kWronly)).ecode(), kEACCES) << "a read-only file refuses its owner writing";
  ASSERT_EQ(owner.Rpc(t::Twalk(0, 3, {})).type, 111);
  ASSERT_EQ(owner.Rpc(t::Tmkdir(3, "ro", 0755, 0)).type, 73);
  ASSERT_EQ(owner.Rpc(t::Twalk(0, 4, {"ro"})).type, 111);
  ASSERT_EQ(owner.Rpc(t::Tmknod(4, "p", 010644, 0, 0, 0)).type, 19);
  ASSERT_EQ(other.Rpc(t::Twalk(0, 4, {"ro"})).type, 111);
  // Removing or linking a name is decided by write permission on the directory, which 0755 denies
  // to uid 5678.
  EXPECT_EQ(other.Rpc(t::Tunlinkat(4, "p", 0)).ecode(), kEACCES);
  EXPECT_EQ(other.Rpc(t::Tlink(4, 1, "l")).ecode(), kEACCES);

  // A fid stamps the uid of its own attach, not the latest one.
  RawClient both = Connect();
  ASSERT_EQ(both.Rpc(t::Tversion(8192, "9P2000.L")).type, 101);
  ASSERT_EQ(both.Rpc(t::Tattach(0, 1234)).type, 105);
  // Attaching again on the same connection adds a second identity. Fid 2, cloned from fid 0, must
  // still act as 1234.
  ASSERT_EQ(both.Rpc(t::Tattach(1, 4321)).type, 105);
  ASSERT_EQ(both.Rpc(t::Twalk(0, 2, {})).type, 111);
  ASSERT_EQ(both.Rpc(t::Tlcreate(2, "mine", kRdwr, 0644, 0xFFFFFFFF)).type, 15);
  t::Attr mine = Getattr(both, 2);
  // The gid of 0xFFFFFFFF means none was given, so the group falls back to the attach's own id.
  EXPECT_EQ(std::pair(mine.uid, mine.gid), std::pair(1234u, 1234u));
  // No numeric id and no name: the server's own identity, never 4294967295.
  ASSERT_EQ(both.Rpc(t::Tattach(3, 0xFFFFFFFF)).type, 105);
  ASSERT_EQ(both.Rpc(t::Tmkdir(3, "nouid", 0755, 0xFFFFFFFF)).type, 73);
  ASSERT_EQ(both.Rpc(t::Twalk(3, 4, {"nouid"})).type, 111);
  t::Attr n = Getattr(both, 4);
  EXPECT_EQ(std::pair(n.uid, n.gid), std::pair(0u, 0u));
  t::Attr r = Getattr(both, 3);
  EXPECT_EQ(std::pair(r.uid, r.gid), std::pair(0u, 0u));
  // The root is writable by all, which is why other tests can create files in it as uid 1000
  // without any setup.
  EXPECT_EQ(r.mode, 040777u);
}

TEST_F(DotldTest, ReaddirPaginatesByStableOffsets) {
  RawClient c = Attached();
  ASSERT_EQ(c.Rpc(t::Twalk(0, 1, {})).type, 111);
  ASSERT_EQ(c.Rpc(t::Tmkdir(1, "d", 0755, 0)).type, 73);
  ASSERT_EQ(c.Rpc(t::Twalk(0, 2, {"d"})).type, 111);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(c.Rpc(t::Tmknod(2, "e" + std::to_string(i), 010644, 0, 0, 0)).type, 19);
  ASSERT_EQ(c.Rpc(t::Twalk(0, 3, {"d"})).type, 111);
  // Fid 3 is opened for the listing, while fid 2 stays unopened so that it can still add and
  // remove entries during it.
  ASSERT_EQ(c.Rpc(t::Tlopen(3, kRdonly)).type, 13);
  std::vector<std::string> names;
  uint64_t offset = 0;
  bool removed = false;
  while (true) {
    Reply r = c.Rpc(t::Treaddir(3, offset, 24 + 2 + 3));  // exactly one dirent of a 2-3 byte name
    ASSERT_EQ(r.type, 41);
    if (r.u32(0) == 0) break;
    size_t at = 4, n = 0;
    // The reply holds a 4-byte length and then the entries. In each, 13 bytes of qid come before
    // the next offset, one type byte follows it, and the name's length sits at 22, so an entry
    // takes 24 bytes plus its name.
    while (at < 4 + r.u32(0)) {
      uint64_t next = r.u64(at + 13);
      EXPECT_GT(next, offset) << "offsets only grow";
      offset = next;
      names.push_back(r.string_at(at + 22));
      at += 24 + names.back().size();
      ++n;
    }
    if (names.back() == "e3") EXPECT_EQ(n, 1u);
    // At this point e0 has been listed already and e30 is still to come, so one removal falls
    // behind the current offset and one ahead of it.
    if (!removed && names.size() == 10) {
      // Entries going away and appearing mid-listing never make one repeat.
      ASSERT_EQ(c.Rpc(t::Tunlinkat(2, "e0", 0)).type, 77);
      ASSERT_EQ(c.Rpc(t::Tunlinkat(2, "e30", 0)).type, 77);
      ASSERT_EQ(c.Rpc(t::Tmknod(2, "new", 010644, 0, 0, 0)).type, 19);
      removed = true;
    }
  }
  // The count also shows that \".\" and \"..\" are not listed.
  EXPECT_EQ(names.size(), 40u) << "39 of the first 40, less e30, plus new";
  EXPECT_EQ(names.back(), "new");
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  EXPECT_GT(c.Rpc(t::Treaddir(3, 0, 4096)).u32(0), 0u) << "offset 0 starts over";
}

TEST_F(DotldTest, LinkRenameUnlink) {
  RawClient c = Attached();
  MakeFile(c, 1, "a");
  ASSERT_EQ(c.Rpc(t::Twrite(1, 0, "data")).type, 119);
  ASSERT_EQ(c.Rpc(t::Twalk(0, 2, {})).type, 111);
  ASSERT_EQ(c.Rpc(t::Tlink(2, 1, "b")).type, 71);
  ASSERT_EQ(c.Rpc(t::Twalk(0, 3, {"b"})).type, 111);
  t::Attr b = Getattr(c, 3);
  // Equal qid paths mean both names lead to one inode.
  EXPECT_EQ(b.qid_path, Getattr(c, 1).qid_path);
  EXPECT_EQ(b.nlink, 2u);
  EXPECT_EQ(c.Rpc(t::Tlink(2, 2, "dirlink")).ecode(), kEPERM);
  // Fids 1 and 3 share an inode, so the server has to go by the name fid 3 was walked through;
  // going by the inode alone could remove "a".
  ASSERT_EQ(c.Rpc(t::Tremove(3)).type, 123) << "removes the walked name b";
  EXPECT_EQ(c.Rpc(t::Twalk(0, 4, {"a"})).type, 111);
  EXPECT_EQ(c.Rpc(t::Twalk(0, 5, {"b"})).ecode(), kENOENT);
  EXPECT_EQ(Getattr(c, 4).nlink, 1u);

  ASSERT_EQ(c.Rpc(t::Tmkdir(2, "p", 0755, 0)).type, 73);
  ASSERT_EQ(c.Rpc(t::Twalk(0, 6, {"p"})).type, 111);
  ASSERT_EQ(c.Rpc(t::Tmkdir(6, "q", 0755, 0)).type, 73);
  ASSERT_EQ(c.Rpc(t::Twalk(6, 7, {"q"})).type, 111);
  // Moving p below its own child q would cut both off from the root in a loop.
  EXPECT_EQ(c.Rpc(t::Trenameat(2, "p", 7, "inside")).ecode(), kEINVAL) << "into its own subtree";
  EXPECT_EQ(c.Rpc(t::Trenameat(2, "missing", 2, "x")).ecode(), kENOENT);
  const uint64_t path = Getattr(c, 4).qid_path;
  ASSERT_EQ(c.Rpc(t::Trenameat(2, "a", 7, "moved")).type, 75);
  ASSERT_EQ(c.Rpc(t::Twalk(0, 8, {"p", "q", "moved"})).type, 111);
  EXPECT_EQ(Getattr(c, 8).qid_path, path);
  ASSERT_EQ(c.Rpc(t::Twalk(7, 9, {".."})).type, 111);
  EXPECT_EQ(Getattr(c, 9).qid_path, Getattr(c, 6).qid_path) << "\"..\" is the parent";
  EXPECT_EQ(c.Rpc(t::Trenameat(2, "p", 2, "p2")).type, 75);
  // The flag has to agree with the kind of entry: a directory without it is EISDIR and a file with
  // it is ENOTDIR. With the right flag, p2 is still refused because it contains q.
  EXPECT_EQ(c.Rpc(t::Tunlinkat(2, "p2", 0)).ecode(), kEISDIR);
  EXPECT_EQ(c.Rpc(t::Tunlinkat(2, "p2", kRemoveDir)).ecode(), kENOTEMPTY);
  EXPECT_EQ(c.Rpc(t::Tunlinkat(7, "moved", kRemoveDir)).ecode(), kENOTDIR);
}

TEST_F(DotldTest, XattrsStatfsFsyncLocks) {
  RawClient c = Attached();
  MakeFile(c, 1, "f");
  ASSERT_EQ(c.Rpc(t::Twalk(0, 2, {"f"})).type, 111);
  EXPECT_EQ(c.Rpc(t::Txattrwalk(2, 3, "user.x")).ecode(), kENODATA);
  EXPECT_EQ(c.Rpc(t::Txattrwalk(2, 3, "")).u64(0), 0u) << "a new file lists nothing";
  c.Rpc(t::Tclunk(3));
  // Stores an attribute the way a client must: clone the fid, announce name and size, write the
  // value, then clunk. The value is applied only at the clunk, so that is where the flags are
  // checked and whose errno is returned. Fid 4 is free again even after a failed clunk, which lets
  // the next call reuse it.
  auto set = [&](uint32_t flags, const std::string& value) {
    EXPECT_EQ(c.Rpc(t::Twalk(2, 4, {})).type, 111);
    EXPECT_EQ(c.Rpc(t::Txattrcreate(4, "user.x", value.size(), flags)).type, 33);
    EXPECT_EQ(c.Rpc(t::Twrite(4, 0, value)).type, 119);
    return c.Rpc(t::Tclunk(4)).ecode();
  };
  EXPECT_EQ(set(2, "v"), kENODATA) << "XATTR_REPLACE of nothing";
  EXPECT_EQ(set(0, "value"), 0u);
  EXPECT_EQ(set(1, "v"), kEEXIST) << "XATTR_CREATE over an attribute";
  // Five bytes, still "value": the refused create just before did not overwrite it.
  ASSERT_EQ(c.Rpc(t::Txattrwalk(2, 5, "user.x")).u64(0), 5u);
  EXPECT_EQ(c.Rpc(t::Tread(5, 0, 100)).read_data(), "value");

  Reply s1 = c.Rpc(t::Tstatfs(0));
  ASSERT_EQ(s1.type, 9);
  EXPECT_NE(s1.u32(0), 0u);
  // Offset 56 is the longest name length, after two 4-byte and six 8-byte fields. The free block
  // count read below is at 16.
  EXPECT_EQ(s1.u32(56), 255u);
  ASSERT_EQ(c.Rpc(t::Tmkdir(0, "more", 0755, 0)).type, 73);
  EXPECT_LT(c.Rpc(t::Tstatfs(0)).u64(16), s1.u64(16)) << "free blocks fall as inodes are made";

  EXPECT_EQ(c.Rpc(t::Tfsync(1)).type, 51);
  EXPECT_EQ(c.Rpc(t::Tfsync(2)).type, 51) << "an unopened fid syncs too";
  // Lock types are 0 for read, 1 for write and 2 for unlock. A conflict is not an error: the reply
  // is normal and its first byte is the status, 0 for granted and 1 for blocked. Both owners use
  // fid 1, so they are told apart by the process and client ids in the request.
  EXPECT_EQ(c.Rpc(t::Tlock(1, 1, 10, "a")).body.at(0), 0) << "write lock granted";
  EXPECT_EQ(c.Rpc(t::Tlock(1, 0, 11, "b")).body.at(0), 1) << "another owner is blocked";
  EXPECT_EQ(c.Rpc(t::Tlock(1, 2, 10, "a")).body.at(0), 0);
  EXPECT_EQ(c.Rpc(t::Tlock(1, 0, 11, "b")).body.at(0), 0) << "granted after the unlock";
}

}  // namespace
}  // namespace corvin::dotld
