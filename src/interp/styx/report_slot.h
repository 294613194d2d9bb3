// A one-place mailbox between a worker thread of a load probe and the
// caller that waits for it with a time limit. The worker never blocks on
// reporting; the caller gives up at its deadline and the report, if it ever
// comes, stays in the slot unread.
#ifndef CORVIN_INTERP_STYX_REPORT_SLOT_H_
#define CORVIN_INTERP_STYX_REPORT_SLOT_H_

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/connection.h"

namespace corvin {

template <typename T>
class ReportSlot {
 public:
  // Keeps the first report; a second one is dropped.
  void Put(T report) {
    {
      std::lock_guard lock(mu_);
      if (report_) return;
      report_ = std::move(report);
    }
    cv_.notify_all();
  }

  // The report, or nullopt when the deadline passes first.
  std::optional<T> WaitUntil(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return report_.has_value(); });
    return report_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> report_;
};

// A fixture's millisecond setting as a point in time from now. Negative
// values mean now; absurdly large ones are held to about a year, which no
// run outlives, instead of overflowing the clock.
inline Clock::time_point MillisFromNow(int64_t ms) {
  constexpr int64_t kYearMs = int64_t{365} * 24 * 3600 * 1000;
  return Clock::now() + std::chrono::milliseconds(std::clamp<int64_t>(ms, 0, kYearMs));
}

}  // namespace corvin

#endif  // CORVIN_INTERP_STYX_REPORT_SLOT_H_
