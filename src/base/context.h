// The run's cancellation context: one deadline for the whole run (300 s)
// plus an explicit cancel. Shared read-mostly by every part of a run.
#ifndef CORVIN_BASE_CONTEXT_H_
#define CORVIN_BASE_CONTEXT_H_

#include <atomic>
#include <chrono>
#include <optional>

#include "base/connection.h"
#include "base/error.h"

namespace corvin {

class Context {
 public:
  Context() = default;
  explicit Context(Clock::time_point deadline) : deadline_(deadline) {}

  static Context WithTimeout(Clock::duration d) { return Context(DeadlineAfter(d)); }

  std::optional<Clock::time_point> deadline() const { return deadline_; }
  void Cancel() { canceled_.store(true); }
  bool Done() const {
    return canceled_.load() || (deadline_ && Clock::now() >= *deadline_);
  }
  // Why Done() is true: "context canceled" or "context deadline exceeded".
  Error Err() const {
    return canceled_.load() ? Error::Canceled("context canceled") : Error::Canceled();
  }
  // The earlier of the context's deadline and now + d.
  Clock::time_point DeadlineWithin(Clock::duration d) const {
    Clock::time_point t = DeadlineAfter(d);
    return deadline_ && *deadline_ < t ? *deadline_ : t;
  }

 private:
  std::optional<Clock::time_point> deadline_;
  std::atomic<bool> canceled_{false};
};

}  // namespace corvin

#endif  // CORVIN_BASE_CONTEXT_H_
