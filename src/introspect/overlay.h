// The introspection overlay: the run observer installed under --introspect
// when the target is a child process (stdio). It owns the run's collector,
// hands it to every dial, cuts each test's window out of the trace, and
// turns contract violations into failures.
//
// Exact texts:
//   the once-per-run note when a checked test passes and the server wrote
//   no records at all:
//     "  introspect: server emitted no 9PI records — skipping introspection
//      overlay (set 9PTEST_INTROSPECT=1 / implement the contract).\n"
//     (one line)
//   each end-of-run failure: "  introspect: <code> — <detail>\n"
//
// Only tests of levels that introspectableLevel names are checked. On the
// dotl track a passing test's failures are, in order: CheckWellFormed,
// CheckSubset, CheckDeclarationVsObservation over its window, and the
// required-illegal probe check. On the styx track (one child per test, all
// writing into the one collector) the only check is at the end of the run:
// every declared decoder code fired.
//
// Thread rules: every call comes from the driver's thread; the collector
// takes writes from pump threads meanwhile.
#ifndef CORVIN_INTROSPECT_OVERLAY_H_
#define CORVIN_INTROSPECT_OVERLAY_H_

#include <memory>
#include <string>
#include <vector>

#include "fixtures/fixture.h"
#include "introspect/collector.h"
#include "introspect/contract.h"
#include "run/observer.h"
#include "transport/target.h"

namespace corvin::introspect {

class Overlay final : public runObserver {
 public:
  // `levels` are all loaded levels of `track`, selected or not; the
  // reference is projected from them on the dotl track. `passthrough`
  // receives the child's ordinary standard-error lines.
  Overlay(std::string_view track, const std::vector<Level>& levels,
          std::shared_ptr<ByteWriter> passthrough);

  StderrCollector* stderrSink() override { return &collector_; }
  void testStarting() override;
  std::vector<Failure> testPassed(std::ostream& out, const Level& level, const Test& test) override;
  bool runFinished(std::ostream& out) override;

  const Projection& projection() const { return projection_; }

 private:
  bool dotl_;
  Collector collector_;
  Projection projection_;
  size_t startMark_ = 0;
  bool noteWritten_ = false;
  bool checked_ = false;  // records were seen (styx) or checks ran (dotl)
};

// The run entry's rule: an overlay only with --introspect and a stdio target.
bool wantsOverlay(bool introspectFlag, const Target& target);

}  // namespace corvin::introspect

#endif  // CORVIN_INTROSPECT_OVERLAY_H_
