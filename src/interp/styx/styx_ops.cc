#include "interp/styx/styx_ops.h"

#include <algorithm>
#include <vector>

#include "interp/args.h"
#include "interp/styx/flood.h"
#include "interp/styx/frame_ops.h"
#include "interp/plan9_mode.h"
#include "interp/styx/styx_args.h"
#include "interp/utf8_text.h"
#include "interp/styx/write_storm.h"
#include "wire/frame_reader.h"
#include "wire/rversion.h"
#include "wire/styx/styx_build.h"
#include "wire/styx/styx_reply.h"
#include "wire/styx/styx_stat.h"
#include "wire/styx/styx_types.h"

namespace corvin {

namespace {

constexpr uint32_t kScratchDirPerm = 0x800001ED;  // DMDIR | 0755

OpResult refused(std::string ename) { return OpResult{Value(), std::move(ename)}; }

// Reads an ID argument and finds the server fid it names.
Result<uint32_t> fidArg(const StyxSession& s, const Object& args, std::string_view key) {
  auto id = intArg(args, key);
  if (!id) return Fail(id.error());
  return s.FidByID(*id);
}

template <typename T>
Result<T> parsed(Result<T> r, std::string_view parser) {
  if (!r) return Fail(r.error().Wrap(parser));
  return r;
}

// A request's outcome: the parsed reply, or the ename of an Rerror.
template <typename T>
struct answer {
  T reply{};
  std::string ename;  // set when the server refused; reply is then unset
};

// The one request/reply exchange of the request operations: roundTrip, then
// the reply's parser unless the server refused. "<parser>: %w" for a reply
// that does not parse.
template <typename T>
Result<answer<T>> exchange(StyxSession& s, std::span<const uint8_t> req,
                           Result<T> (*parse)(std::span<const uint8_t>), std::string_view parser) {
  auto r = roundTrip(s, req);
  if (!r) return Fail(r.error());
  if (!r->ename.empty()) return answer<T>{T{}, std::move(r->ename)};
  auto p = parsed(parse(r->frame), parser);
  if (!p) return Fail(p.error());
  return answer<T>{std::move(*p), ""};
}

Result<OpResult> opTversion(StyxSession& s, const Object& args) {
  ArgReader a(args);
  const uint32_t msize = a.Read(uint32Arg, "msize", 8192u);
  const std::string version = a.Read(stringArgDefault, "version", std::string("9P2000"));
  if (!a.ok()) return a.Failure();

  const Bytes req = BuildStyxTversion(NOTAG, msize, version);
  if (auto w = s.Conn->Write(req); !w) return Fail(w.error().Wrap("write Tversion"));
  auto frame = awaitReply(s);
  if (!frame) return Fail(frame.error().Wrap("read Rversion"));
  if (frame->size() > 4) {
    s.NoteReply((*frame)[4]);
    if ((*frame)[4] == styx::kRerror) {
      // An Rerror that does not even parse still says "no": nothing to
      // report beyond the reply type the expectation can see.
      auto ename = ParseStyxRerror(*frame);
      return refused(ename ? *ename : std::string());
    }
  }
  auto rv = parsed(ParseRversion(*frame), "ParseRversion");
  if (!rv) return Fail(rv.error());
  s.Version = rv->version;
  s.Msize = rv->msize;
  return OpResult{Object{{"msize", Value(rv->msize)}, {"version", Value(rv->version)}}, ""};
}

Result<OpResult> opTattach(StyxSession& s, const Object& args) {
  ArgReader a(args);
  const std::string uname = a.Read(stringArg, "uname");
  if (!a.ok()) return a.Failure();
  const std::string aname = optStringArg(args, "aname", "");
  // The tag is taken before the optional numbers are read, as a request
  // that fails on them still used one.
  const uint16_t tag = s.NextTag();
  const auto root = static_cast<uint32_t>(a.Read(intArgDefault, "fid", int64_t{0}));
  const auto afid = static_cast<uint32_t>(a.Read(intArgDefault, "afid", int64_t{NOFID}));
  if (!a.ok()) return a.Failure();

  auto ra = exchange(s, BuildStyxTattach(tag, root, afid, uname, aname), ParseStyxRattach,
                     "ParseStyxRattach");
  if (!ra) return Fail(ra.error());
  if (!ra->ename.empty()) return refused(std::move(ra->ename));

  if (s.ScratchDir.empty() || s.Version.find('+') != std::string::npos) {
    int64_t id = s.RegisterFid(root);
    return OpResult{Object{{"fid", Value(id)}, {"qid", Value(styxQidToMap(ra->reply.qid))}}, ""};
  }
  auto sc = redirectIntoScratchDir(s, root, s.ScratchDir);
  if (!sc) return Fail(sc.error());
  if (!sc->ename.empty()) return refused(std::move(sc->ename));
  // The redirect's own exchanges are not the fixture's: what it sees last is
  // the attach's reply, as it would without a scratch directory.
  s.NoteReply(styx::kRattach);
  int64_t id = s.RegisterFid(sc->fid);
  return OpResult{Object{{"fid", Value(id)}, {"qid", Value(styxQidToMap(sc->qid))}}, ""};
}

Result<OpResult> opTauth(StyxSession& s, const Object& args) {
  ArgReader a(args);
  const auto afid = static_cast<uint32_t>(a.Read(intArg, "afid"));
  const std::string uname = a.Read(stringArg, "uname");
  if (!a.ok()) return a.Failure();
  const std::string aname = optStringArg(args, "aname", "");

  auto ra = exchange(s, BuildStyxTauth(s.NextTag(), afid, uname, aname), ParseStyxRauth,
                     "ParseStyxRauth");
  if (!ra) return Fail(ra.error());
  if (!ra->ename.empty()) return refused(std::move(ra->ename));
  return OpResult{Object{{"qid", Value(styxQidToMap(ra->reply.qid))}}, ""};
}

Result<OpResult> opTwalk(StyxSession& s, const Object& args) {
  ArgReader a(args);
  const uint32_t from = a.Check(fidArg(s, args, "from"));
  const std::vector<std::string> names = a.Read(stringsArg, "names");
  if (!a.ok()) return a.Failure();
  const uint32_t newfid = s.AllocServerFid();

  auto ans = exchange(s, BuildStyxTwalk(s.NextTag(), from, newfid, names), ParseStyxRwalk,
                      "ParseStyxRwalk");
  if (!ans) return Fail(ans.error());
  if (!ans->ename.empty()) return refused(std::move(ans->ename));
  const StyxWalkReply* rw = &ans->reply;

  List qids;
  qids.reserve(rw->qids.size());
  for (const StyxQid& q : rw->qids) qids.emplace_back(styxQidToMap(q));
  Object result{{"qids", Value(std::move(qids))}};
  // Only a walk that reached its last name binds newfid; after a partial
  // walk the server has not created it, and the number stays free.
  if (rw->qids.size() == names.size()) result["fid"] = Value(s.RegisterFid(newfid));
  return OpResult{std::move(result), ""};
}

Result<OpResult> opTstat(StyxSession& s, const Object& args) {
  auto fid = fidArg(s, args, "fid");
  if (!fid) return Fail(fid.error());
  auto r = roundTrip(s, BuildStyxTstat(s.NextTag(), *fid));
  if (!r) return Fail(r.error());
  if (!r->ename.empty()) return refused(std::move(r->ename));
  auto rs = parsed(ParseStyxRstat(r->frame), "ParseStyxRstat");
  if (!rs) return Fail(rs.error());
  return OpResult{styxStatToMap(rs->stat), ""};
}

Result<OpResult> opTclunk(StyxSession& s, const Object& args) {
  auto id = intArg(args, "fid");
  if (!id) return Fail(id.error());
  auto fid = s.FidByID(*id);
  if (!fid) return Fail(fid.error());
  auto r = roundTrip(s, BuildStyxTclunk(s.NextTag(), *fid));
  if (!r) return Fail(r.error());
  // The server forgets a clunked fid whatever it answers.
  s.ReleaseFid(*id);
  if (!r->ename.empty()) return refused(std::move(r->ename));
  auto rc = parsed(ParseStyxRclunk(r->frame), "ParseStyxRclunk");
  if (!rc) return Fail(rc.error());
  return OpResult{Object{}, ""};
}

Result<OpResult> opTremove(StyxSession& s, const Object& args) {
  auto id = intArg(args, "fid");
  if (!id) return Fail(id.error());
  auto fid = s.FidByID(*id);
  if (!fid) return Fail(fid.error());
  auto r = roundTrip(s, BuildStyxTremove(s.NextTag(), *fid));
  // Tremove clunks the fid even when the removal fails.
  s.ReleaseFid(*id);
  if (!r) return Fail(r.error());
  if (!r->ename.empty()) return refused(std::move(r->ename));
  auto rr = parsed(ParseStyxRremove(r->frame), "ParseStyxRremove");
  if (!rr) return Fail(rr.error());
  return OpResult{Object{}, ""};
}

Result<OpResult> opTopen(StyxSession& s, const Object& args) {
  ArgReader a(args);
  const uint32_t fid = a.Check(fidArg(s, args, "fid"));
  const auto mode = static_cast<uint8_t>(a.Read(intArg, "mode"));
  if (!a.ok()) return a.Failure();

  auto ro = exchange(s, BuildStyxTopen(s.NextTag(), fid, mode), ParseStyxRopen, "ParseStyxRopen");
  if (!ro) return Fail(ro.error());
  if (!ro->ename.empty()) return refused(std::move(ro->ename));
  return OpResult{
      Object{{"qid", Value(styxQidToMap(ro->reply.qid))}, {"iounit", Value(ro->reply.iounit)}},
      ""};
}

Result<OpResult> opTcreate(StyxSession& s, const Object& args) {
  ArgReader a(args);
  const uint32_t fid = a.Check(fidArg(s, args, "fid"));
  const std::string name = a.Read(stringArg, "name");
  const uint32_t perm = a.Read(permArg, "perm");
  const auto mode = static_cast<uint8_t>(a.Read(intArg, "mode"));
  if (!a.ok()) return a.Failure();

  auto rc = exchange(s, BuildStyxTcreate(s.NextTag(), fid, name, perm, mode), ParseStyxRcreate,
                     "ParseStyxRcreate");
  if (!rc) return Fail(rc.error());
  if (!rc->ename.empty()) return refused(std::move(rc->ename));
  return OpResult{
      Object{{"qid", Value(styxQidToMap(rc->reply.qid))}, {"iounit", Value(rc->reply.iounit)}},
      ""};
}

// The names of the stat records that make up a directory read, in order;
// null unless the bytes are whole records back to back, each decoding and
// each with a non-empty name, so that expectations can tell a well-formed
// listing from bytes that merely contain the right names.
Value directoryEntries(std::span<const uint8_t> data) {
  List names;
  while (!data.empty()) {
    auto rec = DecodeStyxStat(data);
    if (!rec || rec->value.Name.empty() || rec->consumed > data.size()) return Value();
    names.emplace_back(std::move(rec->value.Name));
    data = data.subspan(rec->consumed);
  }
  return Value(std::move(names));
}

Result<OpResult> opTread(StyxSession& s, const Object& args) {
  ArgReader a(args);
  const uint32_t fid = a.Check(fidArg(s, args, "fid"));
  const auto offset = static_cast<uint64_t>(a.Read(intArgDefault, "offset", int64_t{0}));
  const auto count = static_cast<uint32_t>(a.Read(intArg, "count"));
  if (!a.ok()) return a.Failure();

  auto rr = exchange(s, BuildStyxTread(s.NextTag(), fid, offset, count), ParseStyxRread,
                     "ParseStyxRread");
  if (!rr) return Fail(rr.error());
  if (!rr->ename.empty()) return refused(std::move(rr->ename));
  std::string data(rr->reply.data.begin(), rr->reply.data.end());
  Object result{{"trimmed", Value(TrimWhiteSpace(data))},
                {"nread", Value(static_cast<int64_t>(rr->reply.data.size()))},
                {"entries", directoryEntries(rr->reply.data)}};
  result["data"] = Value(std::move(data));
  return OpResult{std::move(result), ""};
}

Result<OpResult> opTwrite(StyxSession& s, const Object& args) {
  ArgReader a(args);
  const uint32_t fid = a.Check(fidArg(s, args, "fid"));
  const auto offset = static_cast<uint64_t>(a.Read(intArgDefault, "offset", int64_t{0}));
  const std::string data = a.Read(stringArg, "data");
  if (!a.ok()) return a.Failure();

  auto bytes = std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  auto rw = exchange(s, BuildStyxTwrite(s.NextTag(), fid, offset, bytes), ParseStyxRwrite,
                     "ParseStyxRwrite");
  if (!rw) return Fail(rw.error());
  if (!rw->ename.empty()) return refused(std::move(rw->ename));
  return OpResult{Object{{"nwrite", Value(rw->reply.count)}}, ""};
}

Result<OpResult> opTwstat(StyxSession& s, const Object& args) {
  auto fid = fidArg(s, args, "fid");
  if (!fid) return Fail(fid.error());

  // 9P2000's "don't touch" stat: every field the server must leave alone.
  StyxStat st;
  st.Type = 0xFFFF;
  st.Dev = 0xFFFFFFFF;
  st.Qid = StyxQid{0xFF, 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFF};
  st.Mode = 0xFFFFFFFF;
  st.Atime = 0xFFFFFFFF;
  st.Mtime = 0xFFFFFFFF;
  st.Length = 0xFFFFFFFFFFFFFFFF;

  if (auto it = args.find("name"); it != args.end()) {
    if (!it->second.is_string()) {
      return Failf("twstat.name: want string, got {}", KindName(it->second));
    }
    st.Name = it->second.as_string();
  }
  if (args.contains("mode")) {
    auto mode = permArg(args, "mode");
    if (!mode) return Fail(mode.error());
    st.Mode = *mode;
  }
  if (args.contains("length")) {
    auto length = intArg(args, "length");
    if (!length) return Fail(length.error());
    st.Length = static_cast<uint64_t>(*length);
  }
  if (args.contains("mtime")) {
    auto mtime = intArg(args, "mtime");
    if (!mtime) return Fail(mtime.error());
    st.Mtime = static_cast<uint32_t>(*mtime);
  }
  if (args.contains("atime")) {
    auto atime = intArg(args, "atime");
    if (!atime) return Fail(atime.error());
    st.Atime = static_cast<uint32_t>(*atime);
  }

  auto r = roundTrip(s, BuildStyxTwstat(s.NextTag(), *fid, st));
  if (!r) return Fail(r.error());
  if (!r->ename.empty()) return refused(std::move(r->ename));
  auto rw = parsed(ParseStyxRwstat(r->frame), "ParseStyxRwstat");
  if (!rw) return Fail(rw.error());
  return OpResult{Object{}, ""};
}

Result<OpResult> opTflush(StyxSession& s, const Object& args) {
  auto oldtag = intArg(args, "oldtag");
  if (!oldtag) return Fail(oldtag.error());

  auto rf = exchange(s, BuildStyxTflush(s.NextTag(), static_cast<uint16_t>(*oldtag)),
                     ParseStyxRflush, "ParseStyxRflush");
  if (!rf) return Fail(rf.error());
  if (!rf->ename.empty()) return refused(std::move(rf->ename));
  return OpResult{Object{}, ""};
}

// Clunks the fid an attach produced once the scratch directory has its own.
// Whatever happens to the clunk, the redirect has what it needs.
void clunkQuietly(StyxSession& s, uint32_t fid) {
  (void)roundTrip(s, BuildStyxTclunk(s.NextTag(), fid));
}

}  // namespace

Result<Bytes> awaitReply(StyxSession& s) {
  // The whole reply must be in by one deadline, so a server dripping bytes
  // cannot stretch a request past it either. Connections without read
  // deadlines (a child's pipes) keep their own silence limit.
  (void)s.Conn->SetReadDeadline(s.RequestDeadline());
  Result<Bytes> frame = ReadFrame(*s.Conn);
  (void)s.Conn->SetReadDeadline(std::nullopt);
  // Without a whole frame the stream has lost its place (a late reply, a
  // half frame, a size that cannot be right): nothing read from it later
  // could be trusted, so it is closed, and the fixture's cleanup steps fail
  // at once instead of waiting on it.
  if (!frame) (void)s.Conn->Close();
  if (!frame && frame.error().IsTimeout()) {
    return Fail(frame.error().Wrap(fmt::format(
        "no reply within {} \u2014 the server did not answer this request (every T-message "
        "must be answered with exactly one R-message; --timeout sets how long corvin waits)",
        FormatDuration(s.Timeout))));
  }
  return frame;
}

Result<StyxReply> roundTrip(StyxSession& s, std::span<const uint8_t> frame) {
  if (auto w = s.Conn->Write(frame); !w) return Fail(w.error().Wrap("write"));
  auto reply = awaitReply(s);
  if (!reply) return Fail(reply.error().Wrap("read"));
  StyxReply out{std::move(*reply), ""};
  if (out.frame.size() > 4) {
    s.NoteReply(out.frame[4]);
    if (out.frame[4] == styx::kRerror) {
      auto ename = ParseStyxRerror(out.frame);
      if (!ename) return Fail(ename.error().Wrap("Rerror parse"));
      out.ename = std::move(*ename);
    }
  }
  return out;
}

Result<ScratchAttach> redirectIntoScratchDir(StyxSession& s, uint32_t attach_fid,
                                             std::string_view dir) {
  // A helper fid for the moves below. The attach fid is not in the fid table
  // yet, so a plain allocation could hand out its very number when a fixture
  // attached on a fid other than 0.
  uint32_t tmp = s.AllocServerFid();
  if (tmp == attach_fid) {
    const auto& table = s.Fids();
    do {
      ++tmp;
    } while (std::ranges::any_of(table, [&](const auto& e) { return e.second == tmp; }));
  }
  const std::vector<std::string> names{std::string(dir)};
  auto walkIn = [&]() { return roundTrip(s, BuildStyxTwalk(s.NextTag(), attach_fid, tmp, names)); };

  auto walk = walkIn();
  if (!walk) return Fail(walk.error());
  if (!walk->ename.empty()) {
    // The directory does not exist yet: clone the root onto the helper (the
    // failed walk bound nothing), create the directory through it, and let
    // go of the clone, which the create left open.
    auto clone = roundTrip(s, BuildStyxTwalk(s.NextTag(), attach_fid, tmp, {}));
    if (!clone) return Fail(clone.error());
    if (!clone->ename.empty()) {
      return ScratchAttach{0, {}, fmt::format("scratch-dir clone-root: {}", clone->ename)};
    }
    auto create =
        roundTrip(s, BuildStyxTcreate(s.NextTag(), tmp, dir, kScratchDirPerm, /*mode=*/0));
    if (!create) return Fail(create.error());
    if (!create->ename.empty()) {
      clunkQuietly(s, tmp);
      return ScratchAttach{0, {}, fmt::format("scratch-dir create {}: {}", Quote(dir), create->ename)};
    }
    clunkQuietly(s, tmp);
    walk = walkIn();
    if (!walk) return Fail(walk.error());
    if (!walk->ename.empty()) {
      return ScratchAttach{0, {}, fmt::format("scratch-dir walk {}: {}", Quote(dir), walk->ename)};
    }
  }
  auto rw = parsed(ParseStyxRwalk(walk->frame), "ParseStyxRwalk");
  if (!rw) return Fail(rw.error());
  if (rw->qids.size() != 1) {
    return Failf("scratch-dir walk: expected 1 qid, got {}", rw->qids.size());
  }

  // The fixture must find its root where it attached it: on the attach fid,
  // unopened, so hand-written frames that name that fid reach the scratch
  // directory. The root gives up its number, the walked fid is cloned onto
  // it, and the helper goes.
  clunkQuietly(s, attach_fid);
  auto move = roundTrip(s, BuildStyxTwalk(s.NextTag(), tmp, attach_fid, {}));
  if (!move) return Fail(move.error());
  clunkQuietly(s, tmp);
  if (!move->ename.empty()) {
    return ScratchAttach{0, {}, fmt::format("scratch-dir move to the attach fid: {}", move->ename)};
  }
  return ScratchAttach{attach_fid, rw->qids[0], ""};
}

Object styxQidToMap(const StyxQid& q) {
  return Object{{"type", Value(int64_t{q.Type})},
                {"version", Value(q.Version)},
                {"path", Value(q.Path)}};
}

Object styxStatToMap(const StyxStat& st) {
  return Object{
      {"type", Value(int64_t{st.Type})},
      {"dev", Value(st.Dev)},
      {"qid", Value(styxQidToMap(st.Qid))},
      {"mode", Value(st.Mode)},
      {"mode_str", Value(formatPlan9Mode(st.Mode))},
      {"atime", Value(st.Atime)},
      {"mtime", Value(st.Mtime)},
      {"length", Value(st.Length)},
      {"name", Value(st.Name)},
      {"uid", Value(st.Uid)},
      {"gid", Value(st.Gid)},
      {"muid", Value(st.Muid)},
  };
}

StyxOpTable StyxOperations() {
  return StyxOpTable(StyxOpTable::Entries{
      {"tversion", opTversion},
      {"tattach", opTattach},
      {"tauth", opTauth},
      {"twalk", opTwalk},
      {"tstat", opTstat},
      {"tclunk", opTclunk},
      {"topen", opTopen},
      {"tcreate", opTcreate},
      {"tread", opTread},
      {"twrite", opTwrite},
      {"twstat", opTwstat},
      {"tremove", opTremove},
      {"tflush", opTflush},
      {"send_raw_frame", opSendRawFrame},
      {"send_session_frame", opSendSessionFrame},
      {"send_session_frames", opSendSessionFrames},
      {"flood", opFlood},
      {"write_storm", opWriteStorm},
      {"sleep", opSleep},
      {"now", opNow},
  });
}

}  // namespace corvin
