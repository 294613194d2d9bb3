// The introspection records a child server writes on its standard error
// when it runs with 9PTEST_INTROSPECT=1, and the collector that keeps them.
//
// A record is one line that begins with exactly "9PI " (nothing before it,
// case-sensitive); the rest is split at runs of white space (a trailing
// carriage return included):
//
//   9PI table <from> <event> <to>                  KindTable
//   9PI validates <reason>                         KindValidates
//   9PI fid <fid> <from> <event> <to>              KindFid (fid: u32 decimal)
//   9PI decode reject <reason> tag=<u16> type=<u8> KindDecodeReject
//
// Any other line, or a "9PI " line with the wrong word count or a number
// that does not parse or fit, is not a record.
//
// Thread rules: one mutex guards everything; Write comes from the
// transport's pump thread (from several pumps when children overlap, whose
// bytes may then mix within a line), Mark/Slice/BootDump from the driver's
// thread. Slices and boot dumps are copies. Records are only ever appended.
#ifndef CORVIN_INTROSPECT_COLLECTOR_H_
#define CORVIN_INTROSPECT_COLLECTOR_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transport/byte_writer.h"
#include "transport/stderr_collector.h"

namespace corvin::introspect {

enum class RecordKind : int { kNone = 0, kTable = 1, kValidates = 2, kFid = 3, kDecodeReject = 4 };

// Which fields a kind fills: table From/Event/To; validates Reason; fid
// Fid/From/Event/To; decode reject Reason/Tag/MsgType. The rest stay empty.
struct Record {
  RecordKind Kind = RecordKind::kNone;
  std::string From;
  std::string Event;
  std::string To;
  std::string Reason;
  uint32_t Fid = 0;
  uint16_t Tag = 0;
  uint8_t MsgType = 0;
  bool operator==(const Record&) const = default;
};

// The prefix test: the line begins with "9PI ".
bool IsIntrospectLine(std::string_view line);

// One line without its newline; nullopt when it is not a record.
std::optional<Record> ParseRecord(std::string_view line);

class Collector final : public StderrCollector {
 public:
  // `passthrough` (may be null) receives every complete line that is not a
  // record, followed by a newline; its write errors are ignored.
  explicit Collector(std::shared_ptr<ByteWriter> passthrough = nullptr)
      : passthrough_(std::move(passthrough)) {}

  void SetPassthrough(std::shared_ptr<ByteWriter> writer) override;
  // Bytes after the last newline wait for the next write; a final line that
  // never gets its newline is neither kept nor passed through. A line that
  // grows past kMaxRecordLine bytes cannot be a record: what is held of it
  // goes to the echo at once, and the rest of it as it arrives, so a server
  // writing without newlines never makes the collector grow.
  static constexpr size_t kMaxRecordLine = 4096;
  void Write(std::span<const uint8_t> data) override;

  // The number of records so far: the index the next record will get.
  size_t Mark() const;
  // Records [from, to), clamped to what exists; empty when the range is.
  std::vector<Record> Slice(int64_t from, int64_t to) const;
  // The leading records up to the first fid or decode-reject record.
  std::vector<Record> BootDump() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<ByteWriter> passthrough_;
  void echo(std::string_view bytes);

  std::string partial_;
  // Inside a line already found too long to be a record.
  bool overlong_ = false;
  std::vector<Record> records_;
};

}  // namespace corvin::introspect

#endif  // CORVIN_INTROSPECT_COLLECTOR_H_
