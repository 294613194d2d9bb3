// The client against a real 9P2000.L server: Debian's diod, started by the
// test on a loopback port. A missing diod is a failure, not a skip.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/linux_errno.h"
#include "p9/client.h"
#include "p9/file.h"
#include "p9/testing/diod_server.h"

namespace corvin::p9 {
namespace {

// A fresh server and connection serve each test. Tests put files straight into diod_.dir() on the
// host and look at them through root_, or the other way round, so both sides of an operation can
// be checked.
class DiodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = diod_.Start();
    ASSERT_TRUE(s) << s.error().message();
    auto conn = testing::DialLoopback(diod_.port());
    ASSERT_TRUE(conn) << conn.error().message();
    // The small message size is what makes the larger transfers below take several messages.
    auto c = Client::New(*conn, {WithMessageSize(8192), WithLegacyVersion()});
    ASSERT_TRUE(c) << c.error().message();
    client_ = *c;
    auto root = client_->AttachAs(diod_.dir(), ::getuid());
    ASSERT_TRUE(root) << root.error().message();
    root_ = std::move(*root);
  }
  // root_ goes while the connection is still up, because its destructor sends a Tclunk and waits
  // for the answer. gtest runs TearDown after a failed SetUp too, so client_ may be null here.
  void TearDown() override {
    root_.reset();
    if (client_) client_->Close();
  }

  // Walks from the root to a new fid; an empty list gives a clone of the root. gtest's ASSERT
  // macros need a void function, so a failed walk is recorded with EXPECT and reported to the
  // caller as null.
  std::unique_ptr<File> WalkTo(std::vector<std::string> names) {
    auto w = root_->Walk(names);
    EXPECT_TRUE(w) << w.error().message();
    if (!w) return nullptr;
    // A walk that stopped part way still yields a File, so the QID count is what shows that the
    // last name was reached.
    EXPECT_EQ(w->QIDs.size(), names.size());
    return std::move(w->File);
  }

  testing::DiodServer diod_;
  std::shared_ptr<Client> client_;
  std::unique_ptr<File> root_;
};

TEST_F(DiodTest, NegotiatesPlainVersion) {
  // Version 0 keeps Extended() false, so Create, Mkdir and Symlink below use the plain messages
  // without a uid.
  EXPECT_EQ(client_->version(), 0u);
  EXPECT_EQ(client_->messageSize(), 8192u);
}

TEST_F(DiodTest, CreateWriteReadBack) {
  // Create turns the fid it is called on into the new file. A clone is used up for that, and root_
  // stays a directory that can be walked from.
  auto dir = WalkTo({});
  auto c = dir->Create("data", O_RDWR, 0640, 0, 0);
  ASSERT_TRUE(c) << c.error().message();
  // With a payload of 7680 bytes this takes three writes: 7680, 7680 and 4640.
  Bytes data(20000);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7);
  IoResult w = dir->WriteAt(data, 0);
  ASSERT_FALSE(w.err) << w.err->message();
  EXPECT_EQ(w.n, data.size());
  ASSERT_TRUE(dir->Close());

  auto f = WalkTo({"data"});
  ASSERT_TRUE(f->Open(O_RDONLY));
  Bytes back(data.size());
  IoResult r = f->ReadAt(back, 0);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, data.size());
  EXPECT_EQ(back, data);
  Bytes tail(100);
  // Starting exactly at the end brings zero bytes for a non-empty buffer, which ReadOnce reports
  // as end of stream. The read above filled its buffer and so ended without an error.
  IoResult e = f->ReadAt(tail, data.size());
  EXPECT_EQ(e.n, 0u);
  ASSERT_TRUE(e.err);
  EXPECT_TRUE(e.err->IsEof());

  auto a = f->GetAttr(AttrMask::All());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Attr.Size, data.size());
  // Mode carries the file type bits as well; the mask leaves the permissions to compare.
  EXPECT_EQ(a->Attr.Mode & kPermissionMask, 0640u);
  EXPECT_EQ(a->QID.Type, 0);
}

TEST_F(DiodTest, WalkMissingAndErrno) {
  // Walk takes a span, so the name sits in a temporary vector that lives until the call returns.
  auto w = root_->Walk(std::vector<std::string>{"nope"});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().LinuxErrno(), 2);
  EXPECT_EQ(w.error().message(), "no such file or directory");
}

// An entry takes 24 bytes plus its name, about 52 here, so 512 bytes hold roughly nine and the 62
// entries need several replies.
TEST_F(DiodTest, ReaddirAcrossPages) {
  constexpr int kFiles = 60;
  for (int i = 0; i < kFiles; i++) {
    std::ofstream(diod_.dir() + "/entry-with-a-longish-name-" + std::to_string(i)) << i;
  }
  auto d = WalkTo({});
  ASSERT_TRUE(d->Open(O_RDONLY));
  std::set<std::string> names;
  uint64_t offset = 0;
  int pages = 0;
  for (;;) {
    auto page = d->Readdir(offset, 512);  // a few entries per reply
    ASSERT_TRUE(page) << page.error().message();
    if (page->empty()) break;
    pages++;
    for (const auto& e : *page) names.insert(e.Name);
    // The offset is the server's own mark for an entry, not an index. Resuming from the last
    // entry's mark continues right after it.
    offset = page->back().Offset;
  }
  EXPECT_GT(pages, 3);
  EXPECT_EQ(names.size(), kFiles + 2u);  // with "." and ".."
  EXPECT_TRUE(names.contains("entry-with-a-longish-name-59"));
}

// One sequence on shared fids, so the order matters: f follows its file through both renames, and
// sub has to be empty again before it can be removed.
TEST_F(DiodTest, SetAttrSymlinkMkdirUnlinkRenameStatfs) {
  std::ofstream(diod_.dir() + "/f") << "hello world";
  auto f = WalkTo({"f"});
  SetAttrMask m;
  // MTimeNotSystemTime makes the server take the time from the request instead of its own clock.
  m.Permissions = m.Size = m.MTime = m.MTimeNotSystemTime = true;
  SetAttr sa;
  sa.Permissions = 0600;
  // Cuts the 11 bytes written above down to "hello".
  sa.Size = 5;
  sa.MTimeSeconds = 1'000'000;
  ASSERT_TRUE(f->SetAttr(m, sa));
  auto a = f->GetAttr(AttrMask::All());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Attr.Size, 5u);
  EXPECT_EQ(a->Attr.Mode & kPermissionMask, 0600u);
  EXPECT_EQ(a->Attr.MTimeSeconds, 1'000'000u);

  auto dir = WalkTo({});
  auto sq = dir->Symlink("f", "link", 0, 0);
  ASSERT_TRUE(sq) << sq.error().message();
  EXPECT_EQ(sq->Type & kQIDSymlink, kQIDSymlink);
  // The walk ends on the link itself and does not follow it, which Readlink depends on.
  auto l = WalkTo({"link"});
  auto target = l->Readlink();
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, "f");

  auto mq = dir->Mkdir("sub", 0755, 0, 0);
  ASSERT_TRUE(mq) << mq.error().message();
  EXPECT_EQ(mq->Type, kQIDDirectory);
  auto exists = dir->Mkdir("sub", 0755, 0, 0);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().LinuxErrno(), 17);

  auto sub = WalkTo({"sub"});
  ASSERT_TRUE(f->Rename(*sub, "moved"));  // f now lives in sub
  // Looking on the host's disk shows that the server really moved the file, beyond having answered
  // without an error.
  EXPECT_TRUE(std::filesystem::exists(diod_.dir() + "/sub/moved"));
  // diod leaves Trenameat to Trename: its refusal arrives as an Errno.
  Status ra = sub->RenameAt("moved", *dir, "back");
  ASSERT_FALSE(ra);
  EXPECT_EQ(ra.error().LinuxErrno(), 95);
  // The refused RenameAt left the file in sub. Moving it back through its own fid also empties sub
  // for the Remove below.
  ASSERT_TRUE(f->Rename(*dir, "back"));
  EXPECT_TRUE(std::filesystem::exists(diod_.dir() + "/back"));

  // diod answers Tunlinkat with EOPNOTSUPP; Tremove does the work.
  auto un = dir->UnlinkAt("sub", 0x200);
  ASSERT_FALSE(un);
  EXPECT_EQ(un.error().LinuxErrno(), 95);
  EXPECT_EQ(un.error().message(), "operation not supported");
  ASSERT_TRUE(sub->Remove());
  EXPECT_FALSE(std::filesystem::exists(diod_.dir() + "/sub"));
  EXPECT_EQ(sub->Close().error().LinuxErrno(), 9);  // removed means closed
  auto link = WalkTo({"link"});
  ASSERT_TRUE(link->Remove());
  auto gone = root_->Walk(std::vector<std::string>{"link"});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().LinuxErrno(), 2);

  auto st = dir->StatFS();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_GT(st->BlockSize, 0u);
  EXPECT_GT(st->NameLength, 0u);
  // f still refers to the file, now named "back"; it is opened here because FSync works on an open
  // file.
  ASSERT_TRUE(f->Open(O_RDWR));
  Status fs = f->FSync();
  EXPECT_TRUE(fs) << fs.error().message();
}

TEST_F(DiodTest, Xattrs) {
  std::ofstream(diod_.dir() + "/x") << "x";
  auto f = WalkTo({"x"});
  const std::string v = "value";
  Status s = f->SetXattr("user.corvin", std::span(reinterpret_cast<const uint8_t*>(v.data()), v.size()), 0);
  if (!s) {
    // A file system without user xattrs (tmpfs on older kernels) refuses
    // with an errno; nothing more can be shown then.
    ASSERT_TRUE(s.error().LinuxErrno()) << s.error().message();
    GTEST_LOG_(INFO) << "xattrs refused: " << s.error().message();
    return;
  }
  auto got = f->GetXattr("user.corvin");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(std::string(got->begin(), got->end()), v);
  auto names = f->ListXattrs();
  ASSERT_TRUE(names) << names.error().message();
  // The file system may add attributes of its own, so the name is searched for and the list is not
  // compared whole.
  EXPECT_TRUE(std::find(names->begin(), names->end(), "user.corvin") != names->end());
  auto missing = f->GetXattr("user.none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().LinuxErrno(), 61);
}

// Many requests in flight on one client from several threads: every caller
// must get its own answer.
TEST_F(DiodTest, ConcurrentRequests) {
  constexpr int kThreads = 6, kRounds = 40;
  for (int t = 0; t < kThreads; t++) {
    // Length and letter differ per file: c0 holds 1000 times 'a', c5 holds 1005 times 'f'. An
    // answer that reached the wrong thread would show in either.
    std::ofstream(diod_.dir() + "/c" + std::to_string(t)) << std::string(1000 + t, 'a' + t);
  }
  std::atomic<int> failures{0};
  {
    // The threads are joined at the end of this block, before failures is read.
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; t++) {
      // t is captured by value because the loop goes on changing it while the thread runs.
      ts.emplace_back([&, t] {
        auto w = root_->Walk(std::vector<std::string>{"c" + std::to_string(t)});
        if (!w) { failures++; return; }
        auto& f = w->File;
        if (!f->Open(O_RDONLY)) { failures++; return; }
        for (int i = 0; i < kRounds; i++) {
          auto a = f->GetAttr(AttrMask::All());
          if (!a || a->Attr.Size != 1000u + t) failures++;
          Bytes b(2000);
          // The buffer is larger than the file, so the short first answer ends the read without an
          // end-of-stream error.
          IoResult r = f->ReadAt(b, 0);
          if (r.err || r.n != 1000u + t || b[0] != 'a' + t) failures++;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace corvin::p9
