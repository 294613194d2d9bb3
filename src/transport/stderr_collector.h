// The observer a run may attach to a child server's standard error (the
// introspection collector is the one implementation). The child-process
// transport calls SetPassthrough once, then hands over every byte the child
// writes, in order, from the one thread that pumps the stream.
#ifndef CORVIN_TRANSPORT_STDERR_COLLECTOR_H_
#define CORVIN_TRANSPORT_STDERR_COLLECTOR_H_

#include <cstdint>
#include <memory>
#include <span>

#include "transport/byte_writer.h"

namespace corvin {

class StderrCollector {
 public:
  virtual ~StderrCollector() = default;

  // Where the lines the collector does not keep should go. Shared ownership:
  // the collector outlives each child, and the writer must stay valid until
  // the next child replaces it.
  virtual void SetPassthrough(std::shared_ptr<ByteWriter> writer) = 0;
  // Takes all of data; never fails.
  virtual void Write(std::span<const uint8_t> data) = 0;
};

}  // namespace corvin

#endif  // CORVIN_TRANSPORT_STDERR_COLLECTOR_H_
