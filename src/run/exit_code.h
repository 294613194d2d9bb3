// The process exit codes, named once for every mode.
#ifndef CORVIN_RUN_EXIT_CODE_H_
#define CORVIN_RUN_EXIT_CODE_H_

namespace corvin {

enum ExitCode : int {
  kExitOK = 0,            // every selected test passed; also help, version, list
  kExitTestFailed = 1,    // a test or an introspection check failed
  kExitStartup = 2,       // options, target, fixtures, dialling, pre-flight, --set
  kExitProtocol = 3,      // the 9P2000.L version exchange or attach went wrong
};

}  // namespace corvin

#endif  // CORVIN_RUN_EXIT_CODE_H_
