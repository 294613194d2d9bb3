// The operation table of one track: operation name → handler. A table is a
// value built once (the program builds each track's table at start-up, a
// test builds its own) and read-only afterwards, so nothing a test does can
// change the operations another run sees.
//
// Thread rules: a built table is never written, so any number of threads
// may look operations up at once.
#ifndef CORVIN_INTERP_OP_TABLE_H_
#define CORVIN_INTERP_OP_TABLE_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/value.h"
#include "interp/step_loop.h"

namespace corvin {

template <typename SessionT>
class OpTable {
 public:
  // An operation: (session, interpolated arguments) → result and error
  // name, or an error when the exchange could not be carried out.
  using Func = std::function<Result<OpResult>(SessionT& s, const Object& args)>;
  using Entries = std::map<std::string, Func, std::less<>>;

  OpTable() : OpTable(Entries{}) {}
  // "assert" is always known: the step loop judges it without dispatching,
  // and a fixture naming it must not read as an unknown operation.
  explicit OpTable(Entries entries) : entries_(std::move(entries)) {
    entries_.try_emplace("assert", [](SessionT&, const Object&) -> Result<OpResult> {
      return OpResult{};
    });
  }

  // Null when the table has no such operation.
  const Func* Find(std::string_view op) const {
    auto it = entries_.find(op);
    return it == entries_.end() ? nullptr : &it->second;
  }

  // A copy with `name` added or replaced; the original stays as it was.
  OpTable With(std::string name, Func fn) const {
    Entries e = entries_;
    e.insert_or_assign(std::move(name), std::move(fn));
    return OpTable(std::move(e));
  }

  const Entries& entries() const { return entries_; }

 private:
  Entries entries_;
};

}  // namespace corvin

#endif  // CORVIN_INTERP_OP_TABLE_H_
