/*
 * Keeps the client's state for one session: the table from IDs to server fids, the tag counter,
 * the last reply's type and the deadline for a request. RunTest passes each step through its hooks
 * to StyxDispatch, which looks up the operation and hands it the session. fids_ and bound_ must
 * change together, because AllocServerFid finds a free number from bound_ alone.
 */
#include "interp/styx/styx_session.h"

#include "interp/styx/styx_names.h"

namespace corvin {

StyxSession NewStyxSession(Context* ctx, Connection* conn, const StyxOpTable* ops) {
  return StyxSession(ctx, conn, ops);
}

Result<OpResult> StyxDispatch(StyxSession& s, std::string_view op, const Object& args) {
  const StyxOpFunc* fn = s.Ops ? s.Ops->Find(op) : nullptr;
  if (fn == nullptr) return Failf("unknown styx op {}", Quote(op));
  return (*fn)(s, args);
}

TestOutcome StyxSession::RunTest(const Runnable& r) {
  StepHooks hooks{
      .interpolation_hint = kStyxInterpolationHint,
      .dispatch = [this](std::string_view op, const Object& args) {
        return StyxDispatch(*this, op, args);
      },
      .reply_data = [this] {
        return Object{{"type", Value(int64_t{lastReplyType_})},
                      {"type_name", Value(lastReplyTypeName_)}};
      },
  };
  return RunSteps(Saved, r, hooks);
}

Clock::time_point StyxSession::RequestDeadline() const {
  return Ctx ? Ctx->DeadlineWithin(Timeout) : DeadlineAfter(Timeout);
}

uint16_t StyxSession::NextTag() {
  // The counter goes from 0xFFFE to 0, because 9P reserves 0xFFFF as the "no tag" value that
  // Tversion carries.
  if (nextTag_ == 0xFFFF) nextTag_ = 0;
  return nextTag_++;
}

uint32_t StyxSession::AllocServerFid() const {
  // Every fid below lowFree_ is bound, so the search starts there and walks
  // only the run of bound fids that follows: a test that binds thousands of
  // fids does not pay for all of them at every walk.
  uint32_t n = lowFree_;
  for (auto it = bound_.lower_bound(n); it != bound_.end() && it->first == n; ++it) ++n;
  lowFree_ = n;
  return n;
}

int64_t StyxSession::RegisterFid(uint32_t server_fid) {
  int64_t id = nextID_++;
  fids_[id] = server_fid;
  // Several IDs may share a server fid, so this counts bindings; the fid is free again only at
  // zero.
  ++bound_[server_fid];
  return id;
}

void StyxSession::ReleaseFid(int64_t id) {
  auto it = fids_.find(id);
  if (it == fids_.end()) return;
  const uint32_t fid = it->second;
  fids_.erase(it);
  auto b = bound_.find(fid);
  if (--b->second > 0) return;
  bound_.erase(b);
  // With lowFree_ at 4, releasing fid 2 moves the next search back to 2.
  if (fid >= 1 && fid < lowFree_) lowFree_ = fid;
}

Result<uint32_t> StyxSession::FidByID(int64_t id) const {
  auto it = fids_.find(id);
  if (it == fids_.end()) {
    return Failf("no styx fid with id {} (clunked or never registered?)", id);
  }
  return it->second;
}

void StyxSession::NoteReply(int type) {
  lastReplyType_ = type;
  lastReplyTypeName_ = std::string(StyxReplyName(type));
}

}  // namespace corvin
