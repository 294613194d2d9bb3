// The table of 9P2000.L message types the client knows: 65 types, each with
// a constructor of an empty message, and the largest fixed body size among
// them (153, Rgetattr), from which the client derives its smallest message
// size and its data chunk size. Built once, on first use, read-only after.
// A type registered twice stops the program with
// "duplicate message type %d: first is %s, second is %s".
//
// Thread rules: Get() is safe from any thread; the table never changes.
#ifndef CORVIN_P9_REGISTRY_H_
#define CORVIN_P9_REGISTRY_H_

#include <array>
#include <cstdint>
#include <memory>

#include "p9/messages.h"

namespace corvin::p9 {

class Registry {
 public:
  using Constructor = std::unique_ptr<Message> (*)();

  static const Registry& Get();

  // An empty message of the type, or nullptr when the type is not known.
  std::unique_ptr<Message> New(uint8_t type) const;
  bool Known(uint8_t type) const { return slots_[type] != nullptr; }
  size_t Count() const;
  size_t maxFixedBodySize() const { return max_fixed_body_size_; }

 private:
  Registry();
  void Register(uint8_t type, Constructor make);

  std::array<Constructor, 256> slots_{};
  size_t max_fixed_body_size_ = 0;
};

inline constexpr size_t kMaxFixedBodySize = 153;

}  // namespace corvin::p9

#endif  // CORVIN_P9_REGISTRY_H_
