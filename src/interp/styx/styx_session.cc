#include "interp/styx/styx_session.h"

#include <set>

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
  if (nextTag_ == 0xFFFF) nextTag_ = 0;
  return nextTag_++;
}

uint32_t StyxSession::AllocServerFid() const {
  std::set<uint32_t> used;
  for (const auto& [id, fid] : fids_) used.insert(fid);
  uint32_t n = 1;
  for (uint32_t fid : used) {
    if (fid < n) continue;
    if (fid != n) break;
    ++n;
  }
  return n;
}

int64_t StyxSession::RegisterFid(uint32_t server_fid) {
  int64_t id = nextID_++;
  fids_[id] = server_fid;
  return id;
}

void StyxSession::ReleaseFid(int64_t id) { fids_.erase(id); }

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
