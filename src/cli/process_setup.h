// What the program sets up about its own process before it does anything
// else, and undoes when it ends (main only; tests of corvinMain run without
// it).
//
// - Standard input, output and error that were closed at start are opened
//   on /dev/null, so no file the program opens later (a pipe of a library,
//   a fixture) can take their numbers and be read or written by accident.
// - Standard output is flushed at every line feed, so a report read through
//   a pipe shows each test as it finishes.
// - SIGINT and SIGTERM are taken by a thread of their own: it stops every
//   child server still running (its whole process group), writes
//   "corvin: interrupted by <SIGINT|SIGTERM>; the server under test was stopped"
//   on standard error and ends the process with exit code 2.
//
// Thread rules: construct once, first thing in main, before any other
// thread starts (the signal mask is inherited by threads created later).
#ifndef CORVIN_CLI_PROCESS_SETUP_H_
#define CORVIN_CLI_PROCESS_SETUP_H_

#include <thread>

namespace corvin {

// Opens each of descriptors 0-2 that is closed on /dev/null. Safe to call
// before any initializer of the program or its libraries has run, which is
// when main.cc calls it (some library initializers open descriptors).
void OpenClosedStandardStreams();

class ProcessSetup {
 public:
  ProcessSetup();
  ~ProcessSetup();
  ProcessSetup(const ProcessSetup&) = delete;
  ProcessSetup& operator=(const ProcessSetup&) = delete;

 private:
  int signalFd_ = -1;
  int stopFd_ = -1;
  std::jthread watcher_;
};

}  // namespace corvin

#endif  // CORVIN_CLI_PROCESS_SETUP_H_
