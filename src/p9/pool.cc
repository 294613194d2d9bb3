/*
 * Serves numbers from a mutex-guarded stack of returned ones first, then from a counter that only
 * rises.
 */
#include "p9/pool.h"

namespace corvin::p9 {

std::optional<uint64_t> Pool::Get() {
  std::lock_guard lk(mu_);
  if (!cache_.empty()) {
    uint64_t n = cache_.back();
    cache_.pop_back();
    return n;
  }
  // With start 1 and limit 3, the counter yields 1 and 2, then nothing.
  if (start_ >= limit_) return std::nullopt;
  return start_++;
}

void Pool::Put(uint64_t n) {
  std::lock_guard lk(mu_);
  cache_.push_back(n);
}

}  // namespace corvin::p9
