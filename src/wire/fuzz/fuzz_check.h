// A failed invariant in a harness: report it and stop with a crash that
// libFuzzer records together with the input.
#ifndef CORVIN_WIRE_FUZZ_FUZZ_CHECK_H_
#define CORVIN_WIRE_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                        \
  do {                                                                          \
    if (!(cond)) {                                                              \
      std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, \
                   #cond);                                                      \
      std::abort();                                                             \
    }                                                                           \
  } while (0)

#endif  // CORVIN_WIRE_FUZZ_FUZZ_CHECK_H_
