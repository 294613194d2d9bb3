// A fixture test handed to the step engine: its runnable steps, and its
// cleanup steps run exactly once per test, whether the test passes, fails
// or is abandoned by an exception unwinding through the driver.
#ifndef CORVIN_RUN_TEST_STEPS_H_
#define CORVIN_RUN_TEST_STEPS_H_

#include <functional>
#include <vector>

#include "fixtures/fixture.h"
#include "interp/step_loop.h"

namespace corvin {

// The engine's form of fixture steps (op, args, save, expect).
std::vector<RunnableStepInput> toRunnableSteps(const std::vector<Step>& steps);

// Runs each cleanup step of `test` alone, as a test named "_cleanup", on
// `session` (so it sees what the test saved). Outcomes are ignored: a
// failing cleanup step does not stop the next one.
template <typename SessionT>
void runCleanupSteps(SessionT& session, const Test& test) {
  for (const Step& step : test.Cleanup) {
    session.RunTest(NewRunnable("_cleanup", "", "", std::vector<Step>{step}));
  }
}

// Runs `fn` at most once: explicitly through Run(), or from the destructor
// when Run() was never reached. A disarmed guard (--no-cleanup) never runs it.
class cleanupOnce {
 public:
  cleanupOnce(bool armed, std::function<void()> fn) : armed_(armed), fn_(std::move(fn)) {}
  cleanupOnce(const cleanupOnce&) = delete;
  cleanupOnce& operator=(const cleanupOnce&) = delete;

  ~cleanupOnce() {
    // Reached with the flag clear only when the test's execution was
    // abandoned; whatever goes wrong here must not end the process while
    // another exception is already on its way out.
    try {
      Run();
    } catch (...) {
    }
  }

  void Run() {
    if (done_) return;
    done_ = true;
    if (armed_ && fn_) fn_();
  }
  bool done() const { return done_; }

 private:
  bool armed_;
  bool done_ = false;
  std::function<void()> fn_;
};

}  // namespace corvin

#endif  // CORVIN_RUN_TEST_STEPS_H_
