/*
 * Adapts a std::ostream to the byte sink, flushing on each write so that the bytes do not wait in
 * the stream's buffer.
 */
#include "transport/byte_writer.h"

#include <iostream>

namespace corvin {

namespace {

class ostreamWriter : public ByteWriter {
 public:
  explicit ostreamWriter(std::ostream& out) : out_(out) {}

  Status Write(std::span<const uint8_t> data) override {
    out_.write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    out_.flush();
    // Tested after the flush, so an error that shows only when buffered bytes are pushed out is
    // caught too. The stream keeps its error state, so later writes fail as well.
    if (!out_) return Fail("write: output stream failed");
    return {};
  }

 private:
  std::ostream& out_;
};

}  // namespace

std::shared_ptr<ByteWriter> OstreamWriter(std::ostream& out) {
  return std::make_shared<ostreamWriter>(out);
}

std::shared_ptr<ByteWriter> StderrWriter() { return OstreamWriter(std::cerr); }

}  // namespace corvin
