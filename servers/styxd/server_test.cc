// The server driven through its real connection code over a socketpair,
// with every request written byte by byte.
#include <sys/socket.h>

#include <ctime>
#include <fstream>
#include <list>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "connection.h"
#include "test_client.h"

namespace corvin::styxd {
namespace {

using testing::RawClient;
using testing::Reply;
using testing::WstatFields;

// Stays clear of the small fid numbers that the tests bind for their first user.
constexpr uint32_t kNobodyFid = 100;

// Runs real connections against one shared tree, so a file made by one client is visible to the
// next. Connect() starts a connection on its own thread, Attached() adds the handshake, and the
// static helpers wrap common request sequences. Reply types are compared as numbers: a 9P reply is
// its request's type plus one, so 101 answers Tversion (100), 105 Tattach, 111 Twalk, 113 Topen,
// 115 Tcreate, 117 Tread, 119 Twrite, 121 Tclunk, 123 Tremove, 125 Tstat and 127 Twstat.
class StyxdTest : public ::testing::Test {
 protected:
  StyxdTest() : tree_(TreeOptions()) {}
  ~StyxdTest() override {
    // Destroying served_ joins its threads, and a join waits until Serve() returns. The
    // connections are therefore stopped here, before any member is destroyed.
    for (auto& s : served_) s.connection->Stop();
  }

  // Static, because the constructor calls it while tree_ is still being built. The default of 1 <<
  // 18 blocks of 4096 bytes allows 1 GiB of written data, and BlockAccounting expects to read back
  // that same 262144.
  static TreeConfig TreeOptions(uint64_t max_blocks = 1 << 18) {
    TreeConfig c;
    c.block_size = 4096;
    c.max_blocks = max_blocks;
    c.max_file_length = uint64_t{1} << 40;
    c.version_line = "styxd/test styx/7\n";
    c.relay_uri = "ws://relay.invalid/x";
    c.relay_token = "s3cret";
    return c;
  }

  RawClient Connect() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Served& s = served_.emplace_back();
    // One end of the pair serves the connection for both reading and writing, as an accepted
    // socket would. The other end goes to the client.
    s.connection = std::make_unique<Connection>(tree_, config_, sv[0], sv[0], true);
    // The lambda copies the raw pointer instead of referring to s. The pointer stays valid because
    // served_ keeps the connection until this thread has been joined.
    s.thread = std::jthread([c = s.connection.get()] { c->Serve(); });
    return RawClient(sv[1]);
  }

  // A connection that negotiated `version` and attached `user` on fid 0.
  RawClient Attached(const std::string& user = "alice", const std::string& version = "9P2000",
                     uint32_t msize = 8192) {
    RawClient c = Connect();
    Reply v = c.Rpc(testing::Tversion(msize, version));
    EXPECT_EQ(v.type, 101);
    Reply a = c.Rpc(testing::Tattach(1, 0, user));
    EXPECT_EQ(a.type, 105) << a.ename();
    return c;
  }

  // Walks a clone of `dir` to `fid` and creates `name` there, opened with `mode`.
  static Reply Create(RawClient& c, uint32_t dir, uint32_t fid, const std::string& name, uint32_t perm,
                      uint8_t mode = kORDWR) {
    // Tcreate turns its fid from the directory into the new, open file. Working on a clone keeps
    // dir usable, and fid must be unbound when this is called.
    Reply w = c.Rpc(testing::Twalk(1, dir, fid, {}));
    EXPECT_EQ(w.type, 111) << w.ename();
    return c.Rpc(testing::Tcreate(2, fid, name, perm, mode));
  }

  static testing::StatView Stat(RawClient& c, uint32_t fid) {
    Reply r = c.Rpc(testing::Tstat(1, fid));
    EXPECT_EQ(r.type, 125) << r.ename();
    // An error reply has no stat record to parse, so a failed request gives an empty view.
    if (r.type != 125) return {};
    // The record starts at 2, after the nstat[2] that opens an Rstat body.
    return testing::ParseStat(r.body, 2);
  }

  static std::string ReadAll(RawClient& c, uint32_t fid, uint32_t count = 4096) {
    // A single read from offset 0, so the result is cut at count bytes and a longer file would not
    // be read to its end.
    Reply r = c.Rpc(testing::Tread(1, fid, 0, count));
    EXPECT_EQ(r.type, 117) << r.ename();
    return r.type == 117 ? r.read_data() : "";
  }

  // Opens path (walked from fid 0 to `fid`) for reading and returns its text.
  static std::string ReadPath(RawClient& c, uint32_t fid, const std::vector<std::string>& path) {
    Reply w = c.Rpc(testing::Twalk(1, 0, fid, path));
    EXPECT_EQ(w.type, 111) << w.ename();
    Reply o = c.Rpc(testing::Topen(1, fid, kOREAD));
    EXPECT_EQ(o.type, 113) << o.ename();
    std::string text = ReadAll(c, fid);
    // Frees the fid, which lets callers pass the same number again for the next path.
    c.Rpc(testing::Tclunk(1, fid));
    return text;
  }

  // The thread is declared after the connection and so is destroyed first. It joins while the
  // connection it is serving still exists.
  struct Served {
    std::unique_ptr<Connection> connection;
    std::jthread thread;
  };
  // config_ and tree_ come before served_ because the connections hold on to both. Members are
  // destroyed in reverse, so the connections are gone before the tree and the configuration.
  ServerConfig config_;
  Tree tree_;
  std::list<Served> served_;
};

// --- handshake and session ---------------------------------------------------

TEST_F(StyxdTest, VersionNegotiation) {
  // The granted msize is the smaller of the offer and the server's maximum: 0xFFFFFFFF comes back
  // as 1 << 20. Suffixes that are not supported are dropped and the rest is kept, so
  // "+invalid+verbose" becomes "+verbose". "9P20001" begins with the right letters yet is still
  // unknown, and an msize of 100 is an error, not a version reply.
  struct Case {
    uint32_t msize;
    std::string offer;
    std::string agreed;  // empty: refused with Rerror
    uint32_t msize_back;
  } cases[] = {
      {8192, "9P2000", "9P2000", 8192},
      {0xFFFFFFFF, "9P2000", "9P2000", 1 << 20},
      {8192, "9P2000.u", "9P2000", 8192},
      {8192, "9P2000.L", "9P2000", 8192},
      {8192, "9P2000+verbose", "9P2000+verbose", 8192},
      {8192, "9P2000+invalid+verbose", "9P2000+verbose", 8192},
      {8192, "9P9000", "unknown", 8192},
      {8192, "9P20001", "unknown", 8192},
      {8192, "", "unknown", 8192},
      {100, "9P2000", "", 0},
  };
  for (const Case& c : cases) {
    // A new connection per case, so no case starts from a session that an earlier one negotiated.
    RawClient client = Connect();
    Reply r = client.Rpc(testing::Tversion(c.msize, c.offer));
    EXPECT_EQ(r.tag, kNoTag) << c.offer;
    if (c.agreed.empty()) {
      EXPECT_TRUE(r.is_error()) << c.offer;
      continue;
    }
    ASSERT_EQ(r.type, 101) << c.offer << ": " << r.ename();
    EXPECT_EQ(r.u32(0), c.msize_back) << c.offer;
    // The version string follows the 4-byte msize in the reply body.
    EXPECT_EQ(r.string_at(4), c.agreed) << c.offer;
  }
}

TEST_F(StyxdTest, RequestsOutsideANegotiatedSessionAreRefusedWithDetail) {
  RawClient c = Connect();
  Reply early = c.Rpc(testing::Tattach(1, 0, "alice"));
  EXPECT_EQ(early.tag, 1);
  // Before a version is agreed the error carries its detail after the canonical string. Once plain
  // 9P2000 is agreed, the detail is gone.
  EXPECT_EQ(early.ename(), "Invalid argument: Tattach before Tversion: negotiate a version first");

  EXPECT_EQ(c.Rpc(testing::Tversion(8192, "9P9000")).string_at(4), "unknown");
  EXPECT_TRUE(c.Rpc(testing::Tattach(1, 0, "alice")).is_error()) << "\"unknown\" leaves the session unnegotiated";

  EXPECT_TRUE(c.Rpc(testing::Tversion(8192, "9P2000", /*tag=*/5)).is_error()) << "Tversion needs NOTAG";
  ASSERT_EQ(c.Rpc(testing::Tversion(8192, "9P2000")).type, 101);
  Reply notag = c.Rpc(testing::Tattach(kNoTag, 0, "alice"));
  EXPECT_EQ(notag.ename(), "Invalid argument");  // plain 9P2000: the canonical string alone
  // The refused attach with NOTAG did not bind fid 0, so the same fid is free for this one.
  EXPECT_EQ(c.Rpc(testing::Tattach(7, 0, "alice")).type, 105);
  EXPECT_EQ(c.Rpc(testing::Tstat(9, 0)).tag, 9);
}

TEST_F(StyxdTest, SecondVersionClunksEveryFid) {
  RawClient c = Attached();
  // Fid 1 stays open on the exclusive file, which would keep a second open out until the fid is
  // released.
  ASSERT_EQ(Create(c, 0, 1, "excl", kDMEXCL | 0644).type, 115);
  ASSERT_EQ(c.Rpc(testing::Tversion(8192, "9P2000")).type, 101);
  EXPECT_EQ(c.Rpc(testing::Tstat(1, 0)).ename(), "Bad file descriptor");
  // The DMEXCL hold went with the fid.
  ASSERT_EQ(c.Rpc(testing::Tattach(1, 0, "alice")).type, 105);
  ASSERT_EQ(c.Rpc(testing::Twalk(1, 0, 1, {"excl"})).type, 111);
  // Succeeds only if the reset released the hold, since an exclusive file that is still open
  // answers "Device or resource busy".
  EXPECT_EQ(c.Rpc(testing::Topen(1, 1, kOREAD)).type, 113);
}

TEST_F(StyxdTest, AttachAndRootStat) {
  RawClient c = Attached();
  // A second attach in the same session, as another user on another fid. Users belong to fids
  // here, not to the connection, and later tests use that to compare an owner with a stranger.
  Reply a = c.Rpc(testing::Tattach(2, 5, "bob"));
  ASSERT_EQ(a.type, 105);
  EXPECT_EQ(a.body[0], kQTDIR);
  testing::StatView root = Stat(c, 0);
  EXPECT_EQ(root.qid_type, kQTDIR);
  EXPECT_TRUE(root.mode & kDMDIR);
  EXPECT_EQ(root.name, "/");
  EXPECT_EQ(root.uid, "adm");
  EXPECT_EQ(root.gid, "adm");

  EXPECT_EQ(c.Rpc(testing::Tattach(1, 0, "alice")).ename(), "Bad file descriptor") << "fid 0 is bound";
  EXPECT_EQ(c.Rpc(testing::Tattach(1, 9, "alice", /*afid=*/5)).ename(), "Function not implemented");
  EXPECT_EQ(c.Rpc(testing::Tauth(1, 9, "alice")).ename(), "Function not implemented");
  // Fid 9 appeared in two refused requests above and is still unbound, so this attach can take it.
  EXPECT_EQ(c.Rpc(testing::Tattach(1, 9, "alice")).type, 105) << "attach still works after a refused Tauth";
}

// --- walk -------------------------------------------------------------------

// Makes /d (0755) holding the file /d/f (0644), both alice's; leaves only fid 0 bound.
void MakeTree(RawClient& c) {
  // The assertions return from this helper alone, so after a failure here the calling test carries
  // on.
  ASSERT_EQ(c.Rpc(testing::Twalk(1, 0, 1, {})).type, 111);
  ASSERT_EQ(c.Rpc(testing::Tcreate(1, 1, "d", kDMDIR | 0755, kOREAD)).type, 115);
  ASSERT_EQ(c.Rpc(testing::Tclunk(1, 1)).type, 121);
  // The create left fid 1 open on d, and an open fid cannot be used to create inside the
  // directory. It is clunked and walked to again, this time unopened.
  ASSERT_EQ(c.Rpc(testing::Twalk(1, 0, 1, {"d"})).type, 111);
  ASSERT_EQ(c.Rpc(testing::Tcreate(1, 1, "f", 0644, kOWRITE)).type, 115);
  ASSERT_EQ(c.Rpc(testing::Twrite(1, 1, 0, "hello")).type, 119);
  ASSERT_EQ(c.Rpc(testing::Tclunk(1, 1)).type, 121);
}

TEST_F(StyxdTest, Walk) {
  RawClient c = Attached();
  MakeTree(c);
  // A walk that fails at its first name is an error. One that fails later succeeds with the qids
  // gathered so far and leaves newfid unbound: {"d", "nope"} gives 1 qid and no fid 7. Malformed
  // names are refused as a whole, which is why {"d", ""} is an error and not a partial walk with 1
  // qid.
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::string error;   // expected ename, or empty
    size_t qids;         // on success
    bool binds_newfid;
  } cases[] = {
      {"zero names clone", {}, "", 0, true},
      {"one name", {"d"}, "", 1, true},
      {"a qid per name", {"d", "f"}, "", 2, true},
      {"dot-dot from a subdirectory", {"d", ".."}, "", 2, true},
      {"dot-dot at the root stays there", {".."}, "", 1, true},
      {"missing first name", {"nope"}, "No such file or directory", 0, false},
      {"missing later name: partial", {"d", "nope"}, "", 1, false},
      {"through a file: partial", {"d", "f", "x"}, "", 2, false},
      {"a file first, then a name", {"d"}, "", 1, true},
      {"dot", {"."}, "Invalid argument", 0, false},
      {"empty component", {"d", ""}, "Invalid argument", 0, false},
      {"slash inside a name", {"d/f"}, "Invalid argument", 0, false},
      {"embedded NUL", {std::string("d\0x", 3)}, "Invalid argument", 0, false},
      {"seventeen names", std::vector<std::string>(17, ".."), "Invalid argument", 0, false},
      {"sixteen names are fine", std::vector<std::string>(16, ".."), "", 16, true},
  };
  for (const Case& k : cases) {
    Reply r = c.Rpc(testing::Twalk(3, 0, 7, k.names));
    if (!k.error.empty()) {
      EXPECT_EQ(r.ename(), k.error) << k.what;
    } else {
      ASSERT_EQ(r.type, 111) << k.what << ": " << r.ename();
      EXPECT_EQ(r.Le(0, 2), k.qids) << k.what;
    }
    // A stat on fid 7 shows whether the walk bound it, which a partial walk's success reply does
    // not say by itself.
    Reply probe = c.Rpc(testing::Tstat(4, 7));
    EXPECT_EQ(probe.type == 125, k.binds_newfid) << k.what;
    // Fid 7 has to be free for the next case. The reply is ignored because after a failed walk
    // there is nothing to clunk.
    c.Rpc(testing::Tclunk(5, 7));
  }
  // Dot-dot really lands on the parent.
  ASSERT_EQ(c.Rpc(testing::Twalk(3, 0, 7, {"d", ".."})).type, 111);
  EXPECT_EQ(Stat(c, 7).name, "/");

  // Fid 99 is not bound, so the walk has no starting point even though it names nothing.
  EXPECT_EQ(c.Rpc(testing::Twalk(3, 99, 8, {})).ename(), "Bad file descriptor");
  ASSERT_EQ(c.Rpc(testing::Twalk(3, 0, 8, {})).type, 111);
  EXPECT_TRUE(c.Rpc(testing::Twalk(3, 0, 8, {"d"})).is_error()) << "newfid 8 is in use";
  EXPECT_TRUE(c.Rpc(testing::Twalk(3, 0, kNoFid, {})).is_error());
  ASSERT_EQ(c.Rpc(testing::Topen(3, 8, kOREAD)).type, 113);
  // Fid 8 could be walked until the Topen just above. Opening it is what rules this out.
  EXPECT_TRUE(c.Rpc(testing::Twalk(3, 8, 9, {"d"})).is_error()) << "an open fid cannot be walked";
}

TEST_F(StyxdTest, VerboseErrorsCarryADetail) {
  RawClient c = Attached("alice", "9P2000+verbose");
  // Fid 0 is attached but not open, so the Tread on it fails as a bad descriptor even though the
  // fid exists.
  struct Case {
    testing::Bytes frame;
    std::string canonical;
  } cases[] = {
      {testing::Twalk(1, 42, 43, {}), "Bad file descriptor"},
      {testing::Twalk(1, 0, 43, {"missing"}), "No such file or directory"},
      {testing::Tread(1, 0, 0, 10), "Bad file descriptor"},
      {testing::Tauth(1, 5, "alice"), "Function not implemented"},
      {testing::Tclunk(kNoTag, 0), "Invalid argument"},
  };
  for (const Case& k : cases) {
    std::string e = c.Rpc(k.frame).ename();
    EXPECT_TRUE(e.starts_with(k.canonical + ": ")) << e;
    // The 2 stands for ": ", so a canonical string with nothing after the separator fails here.
    EXPECT_GT(e.size(), k.canonical.size() + 2) << e;
  }
}

// --- open, create, read, write ------------------------------------------------

TEST_F(StyxdTest, CreateWriteReadRoundTrip) {
  RawClient c = Attached();
  Reply cr = Create(c, 0, 1, "f", 0644);
  ASSERT_EQ(cr.type, 115) << cr.ename();
  EXPECT_EQ(cr.body[0], 0);  // a plain file's qid type
  // The iounit follows the 13-byte qid in the Rcreate body.
  EXPECT_LE(cr.u32(13), 8192u) << "iounit";
  EXPECT_EQ(c.Rpc(testing::Twrite(1, 1, 0, "hello")).u32(0), 5u);
  EXPECT_EQ(c.Rpc(testing::Twrite(1, 1, 5, " world")).u32(0), 6u);
  // Writes past the end at 11. The gap from 11 to 19 must read as nine zero bytes, giving 11 + 9 +
  // 1 = 21 in all.
  EXPECT_EQ(c.Rpc(testing::Twrite(1, 1, 20, "!")).u32(0), 1u);
  EXPECT_EQ(ReadAll(c, 1), std::string("hello world\0\0\0\0\0\0\0\0\0!", 21));
  EXPECT_EQ(c.Rpc(testing::Tread(1, 1, 21, 100)).u32(0), 0u) << "end of file reads as count 0";
  // An offset far past the end also reads as count 0 and is not an error.
  EXPECT_EQ(c.Rpc(testing::Tread(1, 1, 5000, 100)).u32(0), 0u);
  testing::StatView st = Stat(c, 1);
  EXPECT_EQ(st.length, 21u);
  EXPECT_EQ(st.uid, "alice");
  EXPECT_EQ(st.gid, "adm") << "a new file takes its directory's group";
  EXPECT_EQ(st.mode, 0644u);

  EXPECT_EQ(Create(c, 0, 2, "f", 0644).ename(), "File exists");
  EXPECT_EQ(Create(c, 0, 3, ".verbose", 0644).ename(), "File exists");
  for (std::string bad : {".", "..", "", "a/b"}) {
    // The fid varies with the name's length: 5, 6, 4 and 7. A refused create leaves the clone
    // bound to the directory, so reusing one number would make the next walk fail instead.
    EXPECT_EQ(Create(c, 0, 4 + bad.size(), bad, 0644).ename(), "Invalid argument") << bad;
  }
  ASSERT_EQ(c.Rpc(testing::Twalk(1, 0, 9, {"f"})).type, 111);
  EXPECT_EQ(c.Rpc(testing::Tcreate(1, 9, "g", 0644, kORDWR)).ename(), "Not a directory");
}

TEST_F(StyxdTest, OpenModes) {
  RawClient c = Attached();
  MakeTree(c);
  // Undefined mode bits are refused outright. For a directory, asking to write, truncate or remove
  // on close is refused even when the access part is OREAD, and the owner gets no exception.
  struct Case {
    const char* what;
    std::vector<std::string> path;
    uint8_t mode;
    std::string error;
  } cases[] = {
      {"root for reading", {}, kOREAD, ""},
      {"file for read and write", {"d", "f"}, kORDWR, ""},
      {"an undefined mode bit", {"d", "f"}, 0x04, "Invalid argument"},
      {"OCEXEC is no 9P2000 bit", {"d", "f"}, 0x20, "Invalid argument"},
      {"directory for writing", {"d"}, kOWRITE, "Is a directory"},
      {"directory with OTRUNC", {"d"}, kOREAD | kOTRUNC, "Is a directory"},
      {"directory with ORCLOSE", {"d"}, kOREAD | kORCLOSE, "Is a directory"},
  };
  for (const Case& k : cases) {
    ASSERT_EQ(c.Rpc(testing::Twalk(1, 0, 5, k.path)).type, 111) << k.what;
    Reply r = c.Rpc(testing::Topen(2, 5, k.mode));
    if (k.error.empty()) {
      EXPECT_EQ(r.type, 113) << k.what << ": " << r.ename();
    } else {
      EXPECT_EQ(r.ename(), k.error) << k.what;
    }
    // Frees fid 5 for the next case, whether the open succeeded or the fid is still unopened.
    c.Rpc(testing::Tclunk(3, 5));
  }
  // A second open of the same fid, and I/O that does not match the open mode.
  ASSERT_EQ(c.Rpc(testing::Twalk(1, 0, 5, {"d", "f"})).type, 111);
  EXPECT_EQ(c.Rpc(testing::Tread(1, 5, 0, 10)).ename(), "Bad file descriptor") << "not open yet";
  ASSERT_EQ(c.Rpc(testing::Topen(1, 5, kOWRITE)).type, 113);
  // A fid can be opened once. Repeating the very same mode is refused with the same string as
  // using an unopened fid.
  EXPECT_EQ(c.Rpc(testing::Topen(1, 5, kOWRITE)).ename(), "Bad file descriptor");
  EXPECT_EQ(c.Rpc(testing::Tread(1, 5, 0, 10)).ename(), "Bad file descriptor");
  ASSERT_EQ(c.Rpc(testing::Twalk(1, 0, 6, {"d", "f"})).type, 111);
  ASSERT_EQ(c.Rpc(testing::Topen(1, 6, kOREAD)).type, 113);
  EXPECT_EQ(c.Rpc(testing::Twrite(1, 6, 0, "x")).ename(), "Bad file descriptor");
  // 1 << 63 is one more than a signed 64-bit offset can hold, and 0x80000000 one more than a
  // signed 32-bit count. Both are refused as invalid, whereas a merely large offset reads as end
  // of file.
  EXPECT_EQ(c.Rpc(testing::Tread(1, 6, uint64_t{1} << 63, 10)).ename(), "Invalid argument");
  EXPECT_EQ(c.Rpc(testing::Tread(1, 6, 0, 0x80000000u)).ename(), "Invalid argument");
  // OTRUNC empties the file.
  ASSERT_EQ(c.Rpc(testing::Twalk(1, 0, 7, {"d", "f"})).type, 111);
  ASSERT_EQ(c.Rpc(testing::Topen(1, 7, kOWRITE | kOTRUNC)).type, 113);
  // The file held "hello", and the length is already 0 after the open, before any write.
  EXPECT_EQ(Stat(c, 7).length, 0u);
  // Writing to a directory fid.
  ASSERT_EQ(c.Rpc(testing::Twalk(1, 0, 8, {"d"})).type, 111);
  ASSERT_EQ(c.Rpc(testing::Topen(1, 8, kOREAD)).type, 113);
  // The fid is open for reading, yet the error names the directory. A file opened the same way
  // answers "Bad file descriptor".
  EXPECT_EQ(c.Rpc(testing::Twrite(1, 8, 0, "x")).ename(), "Is a directory");
}

// --- directories ---------------------------------------------------------------

// Reads a whole directory page by page, as a client must: each read at the
// previous offset plus the bytes returned. Returns the names.
std::vector<std::string> ReadDirectory(RawClient& c, uint32_t fid, uint32_t count) {
  std::vector<std::string> names;
  uint64_t offset = 0;
  while (true) {
    Reply r = c.Rpc(testing::Tread(1, fid, offset, count));
    EXPECT_EQ(r.type, 117) << r.ename();
    // A count of 0 ends the directory. Leaving on an error reply as well keeps a failure from
    // looping forever at the same offset.
    if (r.type != 117 || r.u32(0) == 0) break;
    // The records start after the 4-byte count, so both bounds are shifted by 4.
    size_t at = 4, end = 4 + r.u32(0);
    while (at < end) {
      testing::StatView st = testing::ParseStat(r.body, at);
      names.push_back(st.name);
      at += st.record_size;
    }
    EXPECT_EQ(at, end) << "a page holds whole stat records only";
    // The next offset must be the exact sum of the counts returned so far, since the server
    // refuses a directory offset that is not on a record boundary.
    offset += r.u32(0);
  }
  return names;
}

TEST_F(StyxdTest, DirectoryReads) {
  RawClient c = Attached("alice", "9P2000", 4096);
  ASSERT_EQ(Create(c, 0, 1, "big", kDMDIR | 0755, kOREAD).type, 115);
  EXPECT_EQ(c.Rpc(testing::Tread(1, 1, 0, 4000)).u32(0), 0u) << "an empty directory reads as nothing";
  std::set<std::string> made;
  // Fid 1 stays open on the directory while the entries are made. Fid 2 is walked there again each
  // time, because a create moves it onto the new file.
  for (int i = 0; i < 200; ++i) {
    std::string name = fmt::format("entry_with_a_longish_name_{:03}", i);
    ASSERT_EQ(c.Rpc(testing::Twalk(1, 0, 2, {"big"})).type, 111);
    ASSERT_EQ(c.Rpc(testing::Tcreate(1, 2, name, 0644, kOREAD)).type, 115);
    ASSERT_EQ(c.Rpc(testing::Tclunk(1, 2)).type, 121);
    made.insert(name);
  }
  // An Rread spends 11 bytes on size, type, tag and count, so 4085 is the most data a 4096-byte
  // msize can carry. A record takes at least 49 bytes plus the 29-character name, so 200 of them
  // exceed 15000 bytes and need several pages.
  std::vector<std::string> names = ReadDirectory(c, 1, 4096 - 11);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), made);
  // The set comparison would hide an entry returned twice, at a page boundary for instance. The
  // count catches it.
  EXPECT_EQ(names.size(), 200u);

  Reply first = c.Rpc(testing::Tread(1, 1, 0, 200));
  ASSERT_EQ(first.type, 117);
  // got is the length of the whole records that fitted in 200 bytes. It is a valid place to
  // continue, and got + 1 falls inside a record.
  uint32_t got = first.u32(0);
  EXPECT_EQ(c.Rpc(testing::Tread(1, 1, got + 1, 200)).ename(), "Invalid argument") << "not on a record boundary";
  EXPECT_EQ(c.Rpc(testing::Tread(1, 1, 1 << 20, 200)).ename(), "Invalid argument") << "past the end";
  EXPECT_EQ(c.Rpc(testing::Tread(1, 1, got, 200)).type, 117) << "the continuation offset works";
  // The smallest stat record is 49 bytes. A count of 0 would look like the end of the directory,
  // so the server has to report an error.
  EXPECT_TRUE(c.Rpc(testing::Tread(1, 1, 0, 20)).is_error()) << "a count too small for one record";

  // The root lists .verbose but not .relay.
  ASSERT_EQ(c.Rpc(testing::Twalk(1, 0, 3, {})).type, 111);
  ASSERT_EQ(c.Rpc(testing::Topen(1, 3, kOREAD)).type, 113);
  std::vector<std::string> root = ReadDirectory(c, 3, 4085);
  EXPECT_EQ(root, (std::vector<std::string>{".verbose", "big"}));
}

// --- wstat ------------------------------------------------------------------------

TEST_F(StyxdTest, Wstat) {
  RawClient c = Attached();
  MakeTree(c);
  ASSERT_EQ(c.Rpc(testing::Tattach(1, kNobodyFid, "nobody")).type, 105);
  ASSERT_EQ(Create(c, 0, 3, "other", 0644).type, 115);
  ASSERT_EQ(c.Rpc(testing::Tclunk(1, 3)).type, 121);

  // Returns a WstatFields with just the fields changed by set. The others keep their defaults,
  // which ask the server to leave those attributes alone.
  auto with = [](auto set) {
    WstatFields f;
    set(f);
    return f;
  };
  // The cases run in order on the same files, and successful changes last. The owner's chmod
  // leaves f at 0600, and the refused 0666 after it must not undo that. Refused renames keep
  // "other" in place for the cases that follow.
  struct Case {
    const char* what;
    uint32_t from;  // fid 0 (alice) or kNobodyFid
    std::vector<std::string> path;
    WstatFields fields;
    std::string error;
  } cases[] = {
      {"no-op by the owner", 0, {"d", "f"}, {}, ""},
      {"no-op by anyone", kNobodyFid, {"d", "f"}, {}, ""},
      {"chmod", 0, {"d", "f"}, with([](auto& f) { f.mode = 0600; }), ""},
      {"chmod by a non-owner", kNobodyFid, {"d", "f"}, with([](auto& f) { f.mode = 0666; }), "Permission denied"},
      {"rename by a non-owner", kNobodyFid, {"d", "f"}, with([](auto& f) { f.name = "g"; }), "Permission denied"},
      {"truncate by a non-owner", kNobodyFid, {"d", "f"}, with([](auto& f) { f.length = 0; }), "Permission denied"},
      {"mtime by a non-owner", kNobodyFid, {"d", "f"}, with([](auto& f) { f.mtime = 5; }), "Permission denied"},
      {"length on a directory", 0, {"d"}, with([](auto& f) { f.length = 0; }), "Is a directory"},
      {"rename onto an existing name", 0, {"other"}, with([](auto& f) { f.name = "d"; }), "File exists"},
      {"rename to dot", 0, {"other"}, with([](auto& f) { f.name = "."; }), "Invalid argument"},
      {"rename to dot-dot", 0, {"other"}, with([](auto& f) { f.name = ".."; }), "Invalid argument"},
      {"rename to itself", 0, {"other"}, with([](auto& f) { f.name = "other"; }), ""},
      {"rename the root", 0, {}, with([](auto& f) { f.name = "root"; }), "Permission denied"},
      {"flip DMDIR", 0, {"other"}, with([](auto& f) { f.mode = kDMDIR | 0644; }), "Invalid argument"},
      {"change the owner", 0, {"other"}, with([](auto& f) { f.uid = "bob"; }), "Permission denied"},
      {"truncate to a petabyte", 0, {"other"}, with([](auto& f) { f.length = uint64_t{1} << 50; }), "File too large"},
  };
  for (const Case& k : cases) {
    // Nobody can still walk to f after it becomes 0600, because walking needs search permission on
    // the directories and none on the file itself.
    ASSERT_EQ(c.Rpc(testing::Twalk(1, k.from, 9, k.path)).type, 111) << k.what;
    Reply r = c.Rpc(testing::Twstat(2, 9, k.fields));
    if (k.error.empty()) {
      EXPECT_EQ(r.type, 127) << k.what << ": " << r.ename();
    } else {
      EXPECT_EQ(r.ename(), k.error) << k.what;
    }
    c.Rpc(testing::Tclunk(3, 9));
  }

  ASSERT_EQ(c.Rpc(testing::Twalk(1, 0, 9, {"d", "f"})).type, 111);
  EXPECT_EQ(Stat(c, 9).mode, 0600u) << "the owner's chmod took effect";
  // The fid follows the file through its rename, so the later requests on fid 9 still reach it.
  ASSERT_EQ(c.Rpc(testing::Twstat(1, 9, with([](auto& f) { f.name = "renamed"; }))).type, 127);
  ASSERT_EQ(c.Rpc(testing::Twstat(1, 9, with([](auto& f) { f.length = 2; }))).type, 127);
  // "hello" was cut to "he" and now grows to 10 bytes. The read at the end expects eight zeros, so
  // the cut-off "llo" must not reappear.
  ASSERT_EQ(c.Rpc(testing::Twstat(1, 9, with([](auto& f) { f.length = 10; }))).type, 127);
  // Set last, so that no later change to the file can move the time before it is checked.
  ASSERT_EQ(c.Rpc(testing::Twstat(1, 9, with([](auto& f) { f.mtime = 1234567; }))).type, 127);
  testing::StatView st = Stat(c, 9);
  EXPECT_EQ(st.name, "renamed");
  EXPECT_EQ(st.length, 10u);
  EXPECT_EQ(st.mtime, 1234567u) << "an explicit mtime is kept as given";
  // One qid for two names is a partial walk: the old name f no longer exists.
  EXPECT_EQ(c.Rpc(testing::Twalk(1, 0, 10, {"d", "f"})).Le(0, 2), 1u) << "only d is left to walk to";
  ASSERT_EQ(c.Rpc(testing::Topen(1, 9, kOREAD)).type, 113);
  EXPECT_EQ(ReadAll(c, 9), std::string("he\0\0\0\0\0\0\0\0", 10)) << "extending adds zeros";
}

// --- clunk, remove -------------------------------------------------------------------

TEST_F(StyxdTest, ClunkAndRemove) {
  RawClient c = Attached();
  MakeTree(c);
  ASSERT_EQ(c.Rpc(testing::Twalk(1, 0, 1, {"d", "f"})).type, 111);
  ASSERT_EQ(c.Rpc(testing::Tclunk(1, 1)).type, 121);
  EXPECT_EQ(c.Rpc(testing::Tclunk(1, 1)).ename(), "Bad file descriptor");
  EXPECT_EQ(c.Rpc(testing::Twalk(1, 1, 2, {})).ename(), "Bad file descriptor");

  ASSERT_EQ(c.Rpc(testing::Twalk(1, 0, 1, {"d"})).type, 111);
  EXPECT_EQ(c.Rpc(testing::Tremove(1, 1)).ename(), "Directory not empty");
  // The remove failed, yet its fid is gone. That is why fid 1 can be walked to a new place just
  // below.
  EXPECT_EQ(c.Rpc(testing::Tstat(1, 1)).ename(), "Bad file descriptor") << "a failed remove still clunks";

  ASSERT_EQ(c.Rpc(testing::Twalk(1, 0, 1, {"d", "f"})).type, 111);
  ASSERT_EQ(c.Rpc(testing::Twalk(1, 0, 2, {"d", "f"})).type, 111);
  EXPECT_EQ(c.Rpc(testing::Tremove(1, 2)).type, 123);
  EXPECT_EQ(c.Rpc(testing::Twalk(1, 0, 3, {"d", "f"})).Le(0, 2), 1u) << "a partial walk: f is gone";
  // Fid 1 is still bound, but the file behind it was removed through fid 2. The error therefore
  // differs from the "Bad file descriptor" of a clunked fid.
  EXPECT_EQ(c.Rpc(testing::Tstat(1, 1)).ename(), "No such file or directory") << "another fid of the removed file";

  ASSERT_EQ(c.Rpc(testing::Twalk(1, 0, 4, {})).type, 111);
  EXPECT_TRUE(c.Rpc(testing::Tremove(1, 4)).is_error()) << "the root stays";

  // ORCLOSE: the file goes when the fid is clunked.
  ASSERT_EQ(Create(c, 0, 5, "temp", 0644, kORDWR | kORCLOSE).type, 115);
  ASSERT_EQ(c.Rpc(testing::Twalk(1, 0, 6, {"temp"})).type, 111);
  // Fid 6 was not opened with ORCLOSE. Clunking it frees the number for the final walk, and the
  // removal hangs on fid 5.
  ASSERT_EQ(c.Rpc(testing::Tclunk(1, 6)).type, 121);
  ASSERT_EQ(c.Rpc(testing::Tclunk(1, 5)).type, 121);
  EXPECT_EQ(c.Rpc(testing::Twalk(1, 0, 6, {"temp"})).ename(), "No such file or directory");
}

TEST_F(StyxdTest, FlushIsAlwaysAnsweredRflush) {
  RawClient c = Attached();
  // No request with tag 999 was sent. The second flush below names a tag whose reply has already
  // arrived, and both get Rflush instead of an error.
  EXPECT_EQ(c.Rpc(testing::Tflush(3, 999)).type, 109);
  ASSERT_EQ(c.Rpc(testing::Tstat(4, 0)).type, 125);
  Reply r = c.Rpc(testing::Tflush(5, 4));
  EXPECT_EQ(r.type, 109);
  EXPECT_EQ(r.tag, 5);
}

// --- qids and DM flags ---------------------------------------------------------------

TEST_F(StyxdTest, QidPathsAndVersions) {
  RawClient c = Attached();
  testing::StatView root_before = Stat(c, 0);
  ASSERT_EQ(Create(c, 0, 1, "a", 0644).type, 115);
  ASSERT_EQ(Create(c, 0, 2, "b", 0644).type, 115);
  testing::StatView a = Stat(c, 1), b = Stat(c, 2);
  EXPECT_NE(a.qid_path, b.qid_path);
  EXPECT_GT(Stat(c, 0).qid_version, root_before.qid_version) << "a directory's version follows its entries";
  ASSERT_EQ(c.Rpc(testing::Twrite(1, 1, 0, "x")).type, 119);
  // A write changes the qid's version and keeps its path, which identifies the file. The version
  // is only compared for being different, not for a particular step.
  testing::StatView a2 = Stat(c, 1);
  EXPECT_EQ(a2.qid_path, a.qid_path);
  EXPECT_NE(a2.qid_version, a.qid_version);
  EXPECT_EQ(Stat(c, 1).qid_version, a2.qid_version) << "reading stat changes nothing";
}

TEST_F(StyxdTest, DmFlags) {
  RawClient c = Attached();
  Reply append = Create(c, 0, 1, "log", kDMAPPEND | 0644);
  ASSERT_EQ(append.type, 115);
  EXPECT_EQ(append.body[0], kQTAPPEND);
  ASSERT_EQ(c.Rpc(testing::Twrite(1, 1, 0, "abc")).type, 119);
  // Both writes name offset 0. An append-only file ignores the offset and adds at the end, where
  // an ordinary file would be left with "def".
  ASSERT_EQ(c.Rpc(testing::Twrite(1, 1, 0, "def")).type, 119);
  EXPECT_EQ(ReadAll(c, 1), "abcdef");

  Reply excl = Create(c, 0, 2, "lock", kDMEXCL | 0666);
  ASSERT_EQ(excl.type, 115);
  EXPECT_EQ(excl.body[0], kQTEXCL);
  // A second connection to the same tree, so the exclusive hold is tested between clients and not
  // just between fids.
  RawClient other = Attached("bob");
  ASSERT_EQ(other.Rpc(testing::Twalk(1, 0, 1, {"lock"})).type, 111);
  EXPECT_EQ(other.Rpc(testing::Topen(1, 1, kOREAD)).ename(), "Device or resource busy");
  ASSERT_EQ(c.Rpc(testing::Tclunk(1, 2)).type, 121);
  // The refused open left fid 1 walked and unopened, so the same request can be repeated without
  // another walk.
  EXPECT_EQ(other.Rpc(testing::Topen(1, 1, kOREAD)).type, 113) << "the clunk released it";

  EXPECT_EQ(Create(c, 0, 3, "tmp", kDMTMP | 0644).body[0], kQTTMP);
  Reply symlinkish = Create(c, 0, 4, "odd", 0x02000000 | 0644);  // a 9P2000.u bit
  ASSERT_EQ(symlinkish.type, 115);
  // qid.type mirrors the top byte of the mode, so a bit passed through unfiltered would show up
  // here as 0x02.
  EXPECT_EQ(symlinkish.body[0], 0) << "no 9P2000.u bit in qid.type";
}

// --- permissions ------------------------------------------------------------------------

TEST_F(StyxdTest, Permissions) {
  RawClient c = Attached();
  ASSERT_EQ(c.Rpc(testing::Tattach(1, kNobodyFid, "nobody")).type, 105);
  // Alice owns these, so the last octal digit decides for nobody. The group digit equals it
  // throughout, so group membership makes no difference. 0711 lets others search but not list, and
  // 0766 lets them list but not search.
  struct File {
    const char* name;
    uint32_t perm;
  } files[] = {{"private", 0600}, {"public", 0644}, {"shared", 0666}, {"closed", kDMDIR | 0700},
               {"noread", kDMDIR | 0711}, {"nosearch", kDMDIR | 0766}, {"readonly", kDMDIR | 0755}};
  uint32_t fid = 1;
  for (const File& f : files) {
    // A directory opened for writing is refused, even while it is being created, so directories
    // use OREAD.
    uint8_t mode = (f.perm & kDMDIR) ? kOREAD : kORDWR;
    ASSERT_EQ(Create(c, 0, fid, f.name, f.perm, mode).type, 115) << f.name;
    ASSERT_EQ(c.Rpc(testing::Tclunk(1, fid++)).type, 121);
  }
  ASSERT_EQ(c.Rpc(testing::Twalk(1, 0, 1, {"readonly"})).type, 111);
  ASSERT_EQ(c.Rpc(testing::Tcreate(1, 1, "inside", 0644, kOREAD)).type, 115);
  ASSERT_EQ(c.Rpc(testing::Tclunk(1, 1)).type, 121);

  struct Case {
    const char* what;
    std::vector<std::string> path;
    uint8_t mode;
    bool allowed;
  } opens[] = {
      {"owner-only file for writing", {"private"}, kOWRITE, false},
      {"owner-only file for reading", {"private"}, kOREAD, false},
      {"world-readable file for reading", {"public"}, kOREAD, true},
      {"world-readable file for writing", {"public"}, kOWRITE, false},
      {"world-writable file for writing", {"shared"}, kOWRITE, true},
      {"directory without r", {"noread"}, kOREAD, false},
      {"directory with r", {"readonly"}, kOREAD, true},
  };
  for (const Case& k : opens) {
    // The walk succeeds even to a file that nobody may not read. Its permissions are checked when
    // it is opened.
    ASSERT_EQ(c.Rpc(testing::Twalk(1, kNobodyFid, 9, k.path)).type, 111) << k.what;
    Reply r = c.Rpc(testing::Topen(2, 9, k.mode));
    EXPECT_EQ(r.type == 113, k.allowed) << k.what << ": " << r.ename();
    if (!k.allowed) {
      EXPECT_EQ(r.ename(), "Permission denied") << k.what;
    }
    c.Rpc(testing::Tclunk(3, 9));
  }
  for (std::string dir : {"closed", "nosearch"}) {
    // The directory itself can be reached, so the first walk is partial with 1 qid. Starting from
    // that directory, x is the first name, and the same refusal becomes an error. It says
    // "Permission denied" although x does not exist, so the missing name is not revealed.
    Reply partial = c.Rpc(testing::Twalk(1, kNobodyFid, 9, {dir, "x"}));
    EXPECT_EQ(partial.Le(0, 2), 1u) << dir << ": the walk stops at the directory it may not search";
    ASSERT_EQ(c.Rpc(testing::Twalk(1, kNobodyFid, 9, {dir})).type, 111);
    EXPECT_EQ(c.Rpc(testing::Twalk(1, 9, 10, {"x"})).ename(), "Permission denied") << dir;
    c.Rpc(testing::Tclunk(1, 9));
  }
  ASSERT_EQ(c.Rpc(testing::Twalk(1, kNobodyFid, 9, {"readonly"})).type, 111);
  // "readonly" is 0755, which gives others search and read but no write. Creating in a directory
  // and removing from it both need the write bit.
  EXPECT_EQ(c.Rpc(testing::Tcreate(1, 9, "mine", 0644, kOREAD)).ename(), "Permission denied");
  ASSERT_EQ(c.Rpc(testing::Twalk(1, kNobodyFid, 10, {"readonly", "inside"})).type, 111);
  EXPECT_EQ(c.Rpc(testing::Tremove(1, 10)).ename(), "Permission denied");
  // The refused remove still clunked fid 10, so it has to be walked to again.
  ASSERT_EQ(c.Rpc(testing::Twalk(1, kNobodyFid, 10, {"readonly", "inside"})).type, 111);
  // "inside" is 0644 and nobody could open it for plain reading. It is the promise to remove it on
  // close that is refused.
  EXPECT_EQ(c.Rpc(testing::Topen(1, 10, kOREAD | kORCLOSE)).ename(), "Permission denied") << "ORCLOSE needs the parent's w";

  // A mode change after open does not take back what the open granted.
  ASSERT_EQ(c.Rpc(testing::Twalk(1, kNobodyFid, 11, {"shared"})).type, 111);
  ASSERT_EQ(c.Rpc(testing::Topen(1, 11, kOWRITE)).type, 113);
  ASSERT_EQ(c.Rpc(testing::Twalk(1, 0, 12, {"shared"})).type, 111);
  WstatFields chmod;
  chmod.mode = 0600;
  ASSERT_EQ(c.Rpc(testing::Twstat(1, 12, chmod)).type, 127);
  // The chmod to 0600 would refuse nobody a new open for writing. Fid 11 was opened before that
  // and its access is not checked again.
  EXPECT_EQ(c.Rpc(testing::Twrite(1, 11, 0, "still")).type, 119);

  // Create permissions are masked by the directory's.
  ASSERT_EQ(c.Rpc(testing::Twalk(1, 0, 13, {"closed"})).type, 111);
  ASSERT_EQ(c.Rpc(testing::Tcreate(1, 13, "masked", 0666, kOREAD)).type, 115);
  // The directory is 0700, so the requested 0666 keeps just the owner's bits: 0666 & 0700 = 0600.
  // The subdirectory below goes from 0777 to 0700 in the same way.
  EXPECT_EQ(Stat(c, 13).mode, 0600u);
  ASSERT_EQ(c.Rpc(testing::Twalk(1, 0, 14, {"closed"})).type, 111);
  ASSERT_EQ(c.Rpc(testing::Tcreate(1, 14, "sub", kDMDIR | 0777, kOREAD)).type, 115);
  EXPECT_EQ(Stat(c, 14).mode, kDMDIR | 0700u);
}

// --- timestamps -------------------------------------------------------------------------------

TEST_F(StyxdTest, Timestamps) {
  RawClient c = Attached();
  ASSERT_EQ(Create(c, 0, 1, "dir", kDMDIR | 0755, kOREAD).type, 115);
  ASSERT_EQ(c.Rpc(testing::Tclunk(1, 1)).type, 121);
  WstatFields old;
  // Moves the directory's time far into the past. It was created moments ago, so without this its
  // mtime could pass the check below even if the create left it untouched.
  old.mtime = 1000;
  ASSERT_EQ(c.Rpc(testing::Twalk(1, 0, 1, {"dir"})).type, 111);
  ASSERT_EQ(c.Rpc(testing::Twstat(1, 1, old)).type, 127);
  // Times are whole seconds, so the checks allow equality: the create can fall in the same second.
  const uint32_t before = static_cast<uint32_t>(std::time(nullptr));
  ASSERT_EQ(c.Rpc(testing::Twalk(1, 1, 2, {})).type, 111);
  ASSERT_EQ(c.Rpc(testing::Tcreate(1, 2, "f", 0644, kORDWR)).type, 115);
  testing::StatView f = Stat(c, 2);
  EXPECT_GE(f.mtime, before);
  EXPECT_GE(f.atime, before);
  EXPECT_GE(Stat(c, 1).mtime, before) << "creating bumps the parent's mtime";
  // Set back again, or the time left by the create would satisfy the check meant for the remove.
  ASSERT_EQ(c.Rpc(testing::Twstat(1, 1, old)).type, 127);
  ASSERT_EQ(c.Rpc(testing::Tremove(1, 2)).type, 123);
  EXPECT_GE(Stat(c, 1).mtime, before) << "removing bumps the parent's mtime";
}

// --- malformed frames -------------------------------------------------------------------------

TEST_F(StyxdTest, MalformedFramesInsideTheBodyAreAnsweredAndTheSessionGoesOn) {
  RawClient c = Attached();
  testing::Bytes trailing = testing::Tstat(6, 0);
  trailing.push_back(0);
  // The declared size grows with the frame, from 11 to 12. The framing stays right and just the
  // body is wrong, so the server knows where the next request begins.
  trailing[0] += 1;
  Reply r = c.Rpc(trailing);
  EXPECT_EQ(r.tag, 6);
  EXPECT_EQ(r.ename(), "Input/output error");
  EXPECT_EQ(c.Rpc(testing::Frame(200, 8, testing::Body())).ename(), "Function not implemented");
  EXPECT_EQ(c.Rpc(testing::Tstat(7, 0)).type, 125) << "the stream kept its place";
}

TEST_F(StyxdTest, FramesWhoseSizeCannotBeHonouredCloseTheConnection) {
  // A frame needs at least 7 bytes for size, type and tag. Below that no tag can be relied on, and
  // the error carries NOTAG. An oversized frame still has a readable header, so its tag is echoed:
  // 01 00 01 00 is 65537, above the agreed 8192.
  struct Case {
    const char* what;
    testing::Bytes bytes;
    uint16_t tag;
  } cases[] = {
      {"size 0", {0, 0, 0, 0, 100, 0xff, 0xff}, kNoTag},
      {"size 6", {6, 0, 0, 0, 100, 0xff}, kNoTag},
      {"size above the msize", {0x01, 0x00, 0x01, 0x00, 124, 3, 0}, 3},
      {"size 0xFFFFFFFF", {0xff, 0xff, 0xff, 0xff, 124, 4, 0}, 4},
  };
  for (const Case& k : cases) {
    RawClient c = Attached("alice", "9P2000+verbose");
    ASSERT_TRUE(c.Send(k.bytes));
    auto r = c.Recv();
    ASSERT_TRUE(r.has_value()) << k.what;
    EXPECT_EQ(r->tag, k.tag) << k.what;
    EXPECT_TRUE(r->ename().starts_with("Input/output error: ")) << k.what << ": " << r->ename();
    // After a size that cannot be followed there is no telling where the next frame starts, so the
    // stream ends after the error.
    EXPECT_TRUE(c.ClosedByPeer()) << k.what;
  }
  // A frame cut short: the server waits for the rest and gives up when the client goes.
  RawClient cut = Attached();
  // Declares 100 bytes and sends 7. No reply may come while the other 93 are missing, and 200 ms
  // without one is taken as proof.
  ASSERT_TRUE(cut.Send({100, 0, 0, 0, 124, 1, 0}));
  EXPECT_FALSE(cut.Recv(std::chrono::milliseconds(200)).has_value());
  cut.Close();
}

// --- pipelining ---------------------------------------------------------------------------------

TEST_F(StyxdTest, PipelinedRequestsWithoutReadingNeverWedgeTheServer) {
  RawClient c = Attached();
  ASSERT_EQ(Create(c, 0, 1, "data", 0644).type, 115);
  ASSERT_EQ(c.Rpc(testing::Twrite(1, 1, 0, std::string(1024, 'x'))).type, 119);
  // Each reply is 11 + 1024 bytes, so about 20 MB of replies pile up against roughly 460 kB of
  // requests. The count also fits a 16-bit tag, so the tags do not repeat and stay below NOTAG.
  constexpr int kCount = 20000;
  // Everything is written before a single reply is read. A server that stops
  // reading while its replies back up would leave this thread blocked.
  std::jthread sender([&] {
    for (int i = 1; i <= kCount; ++i) ASSERT_TRUE(c.Send(testing::Tread(static_cast<uint16_t>(i), 1, 0, 1024)));
  });
  // Joining before the first Recv() is what guarantees that no reply is read while requests are
  // still being sent.
  sender.join();
  for (int i = 1; i <= kCount; ++i) {
    auto r = c.Recv();
    ASSERT_TRUE(r.has_value()) << i;
    // Replies must come back in the order of the requests, so the tag has to equal the loop
    // counter.
    ASSERT_EQ(r->tag, i);
    ASSERT_EQ(r->u32(0), 1024u);
  }
  // A flush inside a batch is answered in turn, its neighbours untouched.
  ASSERT_TRUE(c.Send(testing::Tstat(5, 0)));
  ASSERT_TRUE(c.Send(testing::Tflush(6, 5)));
  ASSERT_TRUE(c.Send(testing::Tstat(7, 0)));
  // The stat named by the flush is answered first, then the flush, then the stat after it. A
  // server that dropped the flushed request would fail here.
  EXPECT_EQ(c.Recv()->type, 125);
  EXPECT_EQ(c.Recv()->type, 109);
  EXPECT_EQ(c.Recv()->tag, 7);
}

// --- large files and block accounting ------------------------------------------------------------

long ResidentBytes() {
  // The first two numbers in statm are the total and the resident size, both counted in pages.
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

TEST_F(StyxdTest, WritesPastTwoGibibytesAreStoredSparsely) {
  RawClient c = Attached();
  ASSERT_EQ(Create(c, 0, 1, "huge", 0644).type, 115);
  const long before = ResidentBytes();
  // Just over 3 GiB, beyond what a signed 32-bit offset can hold. The extra 17 puts the write
  // inside a block instead of at its start.
  const uint64_t offset = (uint64_t{3} << 30) + 17;
  ASSERT_EQ(c.Rpc(testing::Twrite(1, 1, offset, "far away")).type, 119);
  // The allowance of 64 MiB leaves room for unrelated growth of the process, yet is far below the
  // 3 GiB that filling the gap would take.
  EXPECT_LT(ResidentBytes() - before, 64L << 20);
  EXPECT_EQ(Stat(c, 1).length, offset + 8);
  // Starts two bytes before the data and asks for more than is left: two zeros from the hole and
  // the eight bytes written.
  Reply r = c.Rpc(testing::Tread(1, 1, offset - 2, 100));
  EXPECT_EQ(r.read_data(), std::string("\0\0far away", 10));
}

// stoull stops at the first character that is not a digit, so the newline at the end of these
// files does no harm.
uint64_t Number(const std::string& text) { return std::stoull(text); }

TEST_F(StyxdTest, BlockAccounting) {
  // The larger msize lets the three-block write of 12288 bytes travel in one frame.
  RawClient c = Attached("alice", "9P2000+verbose", 65536);
  EXPECT_EQ(ReadPath(c, 20, {".verbose", "blocks", "size"}), "4096\n");
  EXPECT_EQ(ReadPath(c, 20, {".verbose", "blocks", "maximum"}), "262144\n");
  // The checks are relative to this reading, so the test does not depend on a new tree having no
  // blocks in use.
  const uint64_t start = Number(ReadPath(c, 20, {".verbose", "blocks", "allocated"}));
  ASSERT_EQ(Create(c, 0, 1, "blocks", 0644).type, 115);
  ASSERT_EQ(c.Rpc(testing::Twrite(1, 1, 0, std::string(3 * 4096, 'b'))).type, 119);
  ASSERT_EQ(c.Rpc(testing::Twrite(1, 1, 1 << 30, "x")).type, 119);
  ASSERT_EQ(c.Rpc(testing::Tclunk(1, 1)).type, 121);
  // Three blocks at the start and one at 1 << 30. The hole between them costs nothing, although
  // the file is over 1 GiB long.
  EXPECT_EQ(Number(ReadPath(c, 20, {".verbose", "blocks", "allocated"})), start + 4);
  ASSERT_EQ(c.Rpc(testing::Twalk(1, 0, 1, {"blocks"})).type, 111);
  WstatFields shrink;
  // One byte past the first block, so two blocks must remain. The third and the distant one are
  // given back.
  shrink.length = 4097;
  ASSERT_EQ(c.Rpc(testing::Twstat(1, 1, shrink)).type, 127);
  EXPECT_EQ(Number(ReadPath(c, 20, {".verbose", "blocks", "allocated"})), start + 2);
  ASSERT_EQ(c.Rpc(testing::Tremove(1, 1)).type, 123);
  EXPECT_EQ(Number(ReadPath(c, 20, {".verbose", "blocks", "allocated"})), start);

  EXPECT_EQ(ReadPath(c, 20, {".verbose", "version"}), "styxd/test styx/7\n");
}

TEST(StyxdLimits, FileTooLargeWinsOverNoSpace) {
  Tree tree([] {
    TreeConfig c;
    c.block_size = 4096;
    c.max_blocks = 4;
    c.max_file_length = uint64_t{1} << 40;
    return c;
  }());
  ServerConfig config;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // Teardown runs backwards through these locals. The client goes first, which ends the
  // conversation and lets Serve() return. Then the thread joins, and after that the connection,
  // the configuration and the tree are destroyed.
  Connection conn(tree, config, sv[0], sv[0], true);
  std::jthread serve([&] { conn.Serve(); });
  RawClient c(sv[1]);
  ASSERT_EQ(c.Rpc(testing::Tversion(65536, "9P2000")).type, 101);
  ASSERT_EQ(c.Rpc(testing::Tattach(1, 0, "alice")).type, 105);
  ASSERT_EQ(c.Rpc(testing::Twalk(1, 0, 1, {})).type, 111);
  ASSERT_EQ(c.Rpc(testing::Tcreate(1, 1, "a", 0644, kOWRITE)).type, 115);
  ASSERT_EQ(c.Rpc(testing::Twalk(1, 0, 2, {})).type, 111);
  ASSERT_EQ(c.Rpc(testing::Tcreate(1, 2, "b", 0644, kOWRITE)).type, 115);
  // Takes three of the four blocks, leaving one.
  ASSERT_EQ(c.Rpc(testing::Twrite(1, 1, 0, std::string(3 * 4096, 'a'))).type, 119);
  EXPECT_EQ(c.Rpc(testing::Twrite(1, 2, 0, std::string(2 * 4096, 'b'))).ename(), "No space left on device");
  // Two more blocks would fit in an empty tree, so that write ran out of space. Five exceed the
  // limit of four whatever else is stored, and that is reported as a file too large, although
  // space is short as well.
  EXPECT_EQ(c.Rpc(testing::Twrite(1, 2, 0, std::string(5 * 4096, 'b'))).ename(), "File too large");
  // The one free block is still available, so neither refused write kept anything it had reserved.
  EXPECT_EQ(c.Rpc(testing::Twrite(1, 2, 0, std::string(4096, 'b'))).type, 119);
}

TEST_F(StyxdTest, VerboseTreeIsReadOnly) {
  RawClient c = Attached("adm", "9P2000+verbose");  // even its owner cannot change it
  for (std::vector<std::string> path : {std::vector<std::string>{".verbose", "version"},
                                        std::vector<std::string>{".verbose", "blocks", "allocated"}}) {
    ASSERT_EQ(c.Rpc(testing::Twalk(1, 0, 1, path)).type, 111);
    // "Permission denied" is 17 characters long. The detail that follows it in a verbose session
    // is cut off before comparing.
    EXPECT_EQ(c.Rpc(testing::Topen(1, 1, kOWRITE)).ename().substr(0, 17), "Permission denied");
    EXPECT_EQ(c.Rpc(testing::Topen(1, 1, kOREAD | kORCLOSE)).ename().substr(0, 17), "Permission denied");
    WstatFields chmod;
    chmod.mode = 0666;
    EXPECT_EQ(c.Rpc(testing::Twstat(1, 1, chmod)).ename().substr(0, 17), "Permission denied");
    // Comes last in the loop because a remove clunks its fid even when refused. The other refusals
    // leave fid 1 in place, and the next round needs it unbound.
    EXPECT_EQ(c.Rpc(testing::Tremove(1, 1)).ename().substr(0, 17), "Permission denied");
  }
  ASSERT_EQ(c.Rpc(testing::Twalk(1, 0, 1, {".verbose"})).type, 111);
  EXPECT_EQ(c.Rpc(testing::Tcreate(1, 1, "new", 0644, kOWRITE)).ename().substr(0, 17), "Permission denied");
}

// --- relay latch -----------------------------------------------------------------------------------

TEST_F(StyxdTest, RelayLatch) {
  // Access to .relay takes two things: a connection whose first agreed version included "+relay",
  // and the user "relay". The test removes one at a time, and then checks that a later Tversion
  // shuts the connection out.
  RawClient relay = Connect();
  Reply v = relay.Rpc(testing::Tversion(8192, "9P2000+relay"));
  ASSERT_EQ(v.string_at(4), "9P2000+relay");
  ASSERT_EQ(relay.Rpc(testing::Tattach(1, 0, "relay")).type, 105);
  EXPECT_EQ(ReadPath(relay, 1, {".relay", "uri"}), "ws://relay.invalid/x");
  EXPECT_EQ(ReadPath(relay, 1, {".relay", "token"}), "s3cret") << "seeded by the operator";

  ASSERT_EQ(relay.Rpc(testing::Twalk(1, 0, 2, {".relay", "token"})).type, 111);
  ASSERT_EQ(relay.Rpc(testing::Topen(1, 2, kOWRITE | kOTRUNC)).type, 113);
  // The length is given because the text begins with a NUL. The bytes are not valid UTF-8 either,
  // so they come back intact only if file data is stored untouched.
  std::string opaque("\x00\xff token \x01", 10);
  ASSERT_EQ(relay.Rpc(testing::Twrite(1, 2, 0, opaque)).type, 119);
  ASSERT_EQ(relay.Rpc(testing::Tclunk(1, 2)).type, 121);
  EXPECT_EQ(ReadPath(relay, 1, {".relay", "token"}), opaque);

  // Another user on the same latched connection is kept out.
  ASSERT_EQ(relay.Rpc(testing::Tattach(1, kNobodyFid, "nobody")).type, 105);
  ASSERT_EQ(relay.Rpc(testing::Twalk(1, kNobodyFid, 3, {".relay"})).type, 111);
  // Nobody may walk to .relay but not into it. On a connection without the latch the directory is
  // reported as missing instead of forbidden.
  EXPECT_EQ(relay.Rpc(testing::Twalk(1, 3, 4, {"token"})).ename(), "Permission denied");

  // Other connections never see it.
  RawClient plain = Attached();
  EXPECT_EQ(plain.Rpc(testing::Twalk(1, 0, 1, {".relay"})).ename(), "No such file or directory");
  // The right user name on a connection that did not negotiate "+relay" gains nothing.
  RawClient late = Attached("relay", "9P2000+verbose");
  EXPECT_TRUE(late.Rpc(testing::Twalk(1, 0, 1, {".relay", "token"})).is_error());

  // The second Tversion closes the latch for good.
  ASSERT_EQ(relay.Rpc(testing::Tversion(8192, "9P2000")).type, 101);
  ASSERT_EQ(relay.Rpc(testing::Tattach(1, 0, "relay")).type, 105);
  EXPECT_EQ(relay.Rpc(testing::Twalk(1, 0, 1, {".relay"})).ename(), "No such file or directory");
  Reply again = relay.Rpc(testing::Tversion(8192, "9P2000+relay"));
  // Asking again is not an error. The suffix is dropped from the answer, just as an unsupported
  // one would be, and the attach that follows still finds no .relay.
  EXPECT_EQ(again.string_at(4), "9P2000");
  ASSERT_EQ(relay.Rpc(testing::Tattach(1, 0, "relay")).type, 105);
  EXPECT_EQ(relay.Rpc(testing::Twalk(1, 0, 1, {".relay", "token"})).ename(), "No such file or directory");
}

}  // namespace
}  // namespace corvin::styxd
