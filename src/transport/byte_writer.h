// A byte sink: where a child server's standard error is echoed, and where an
// observer of that stream forwards the lines it does not keep.
#ifndef CORVIN_TRANSPORT_BYTE_WRITER_H_
#define CORVIN_TRANSPORT_BYTE_WRITER_H_

#include <cstdint>
#include <memory>
#include <ostream>
#include <span>

#include "base/error.h"

namespace corvin {

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Takes all of data or fails.
  virtual Status Write(std::span<const uint8_t> data) = 0;
};

// Writes to `out`, which must outlive the writer. Fails once the stream has
// gone bad. The standard streams are safe to share between threads this way;
// other streams must not be touched elsewhere while the writer is in use.
std::shared_ptr<ByteWriter> OstreamWriter(std::ostream& out);

// The runner's own standard error (std::cerr).
std::shared_ptr<ByteWriter> StderrWriter();

}  // namespace corvin

#endif  // CORVIN_TRANSPORT_BYTE_WRITER_H_
