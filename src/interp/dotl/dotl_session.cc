/*
 * Keeps the files of one test under small numbers and sends each step to its operation. NewSession
 * registers the root first, RunTest hands the steps to RunSteps, and RunSteps calls back into
 * Dispatch, whose operations use the two tables here. Those tables change together, in
 * RegisterFile and WithdrawFile, so a number is in both or in neither.
 */
#include "interp/dotl/dotl_session.h"

#include "interp/error_names.h"

namespace corvin::dotl {

Session NewSession(Context* ctx, std::shared_ptr<p9::Client> client,
                   std::unique_ptr<p9::File> root, const DotlOpTable* ops) {
  Session s(ctx, std::move(client), ops);
  // Must be the first registration, since fixtures count on the root being number 1.
  int64_t id = s.RegisterFile(std::move(root), {});
  s.Saved["root"] = Value(id);
  return s;
}

Result<OpResult> Dispatch(Session& s, std::string_view op, const Object& args) {
  const OpFunc* fn = s.Ops ? s.Ops->Find(op) : nullptr;
  if (fn == nullptr) return Failf("unknown op {}", Quote(op));
  return (*fn)(s, args);
}

TestOutcome Session::RunTest(const Runnable& r) {
  StepHooks hooks{
      .interpolation_hint = kDotlInterpolationHint,
      .dispatch = [this](std::string_view op, const Object& args) {
        return Dispatch(*this, op, args);
      },
      .reply_data = nullptr,
  };
  return RunSteps(Saved, r, hooks);
}

// The session keeps ownership; the pointer is good until the number is withdrawn.
Result<p9::File*> Session::FileByID(int64_t id) const {
  auto it = openFiles_.find(id);
  if (it == openFiles_.end()) {
    return Failf("no open file with id {} (did a prior clunk close it?)", id);
  }
  return it->second.get();
}

std::vector<std::string> Session::PathOf(int64_t id) const {
  auto it = filePaths_.find(id);
  return it == filePaths_.end() ? std::vector<std::string>{} : it->second;
}

int64_t Session::RegisterFile(std::unique_ptr<p9::File> file, std::vector<std::string> path) {
  int64_t id = nextFid_++;
  openFiles_[id] = std::move(file);
  filePaths_[id] = std::move(path);
  return id;
}

std::unique_ptr<p9::File> Session::WithdrawFile(int64_t id) {
  std::unique_ptr<p9::File> f;
  if (auto it = openFiles_.find(id); it != openFiles_.end()) {
    f = std::move(it->second);
    openFiles_.erase(it);
  }
  filePaths_.erase(id);
  return f;
}

std::string PartialWalkName(const std::vector<p9::QID>& qids) {
  if (!qids.empty() && qids.back().Type != p9::kQIDDirectory) return "ENOTDIR";
  return "ENOENT";
}

WalkOutcome Session::WalkPath(p9::File& from, const std::vector<std::string>& names) {
  auto w = from.Walk(names);
  if (!w) return {nullptr, werrno(w.error())};
  if (w->QIDs.size() < names.size()) {
    // The partial file stands for a place nobody asked for, so it is closed here and its close
    // error dropped; the caller gets the walk's error name.
    if (w->File) (void)w->File->Close();
    return {nullptr, PartialWalkName(w->QIDs)};
  }
  return {std::move(w->File), ""};
}

}  // namespace corvin::dotl
