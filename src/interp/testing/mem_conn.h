// Two Connections joined in memory, each direction a bounded byte queue, for
// tests that need a far end they control: a full queue makes the writer
// wait exactly as a full socket buffer does, and the size is the test's to
// choose.
#ifndef CORVIN_INTERP_TESTING_MEM_CONN_H_
#define CORVIN_INTERP_TESTING_MEM_CONN_H_

#include <cstddef>
#include <memory>

#include "base/connection.h"

namespace corvin::styxtest {

struct MemConnPair {
  std::unique_ptr<Connection> client;
  std::unique_ptr<Connection> server;
};

// Both ends support read deadlines and follow the Connection thread rules:
// Close on either end wakes every reader and writer of both; the other end
// then reads what was already queued, then EOF, and its writes fail.
MemConnPair NewMemConnPair(size_t capacity);

}  // namespace corvin::styxtest

#endif  // CORVIN_INTERP_TESTING_MEM_CONN_H_
