// The optional observer of a run. The introspection overlay is the one
// implementation; without an observer the drivers skip every call.
#ifndef CORVIN_RUN_OBSERVER_H_
#define CORVIN_RUN_OBSERVER_H_

#include <ostream>
#include <string>
#include <vector>

#include "fixtures/fixture.h"
#include "transport/stderr_collector.h"

namespace corvin {

// A short machine-readable name of what went wrong, e.g. "malformed-table".
using FailureCode = std::string;

// One contract violation an observer reports.
struct Failure {
  FailureCode Code;
  std::string Detail;
  bool operator==(const Failure&) const = default;
};

class runObserver {
 public:
  virtual ~runObserver() = default;

  // Handed to every dial as the child server's standard-error observer;
  // null for none.
  virtual StderrCollector* stderrSink() = 0;
  // Just after a test's capture window begins, before its first frame.
  virtual void testStarting() = 0;
  // After the pass line of a passing test. Any failure stops the run. May
  // write lines of its own to `out`.
  virtual std::vector<Failure> testPassed(std::ostream& out, const Level& level,
                                          const Test& test) = 0;
  // After the last level; true fails the run (no summary). May write to `out`.
  virtual bool runFinished(std::ostream& out) = 0;
};

}  // namespace corvin

#endif  // CORVIN_RUN_OBSERVER_H_
