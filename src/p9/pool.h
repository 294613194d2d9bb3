// A number allocator for tags and fids: numbers from start up to (not
// including) limit, preferring the most recently returned one. Put takes a
// number back without any check; callers return only what they got.
//
// Thread rules: every method may be called from any thread.
#ifndef CORVIN_P9_POOL_H_
#define CORVIN_P9_POOL_H_

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace corvin::p9 {

class Pool {
 public:
  Pool(uint64_t start, uint64_t limit) : start_(start), limit_(limit) {}

  // nullopt when every number is in use.
  std::optional<uint64_t> Get();
  void Put(uint64_t n);

 private:
  std::mutex mu_;
  std::vector<uint64_t> cache_;
  uint64_t start_;
  uint64_t limit_;
};

}  // namespace corvin::p9

#endif  // CORVIN_P9_POOL_H_
