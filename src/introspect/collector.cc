/*
 * Splits a child's error stream into lines, keeps those that parse as records and echoes the rest
 * to the passthrough writer. Write gathers a line in partial_ across calls and hands it to
 * ParseRecord once its newline arrives. Mark, Slice and BootDump then read the stored records
 * under the same mutex.
 */
#include "introspect/collector.h"

#include <charconv>
#include <limits>

namespace corvin::introspect {
namespace {

constexpr std::string_view kPrefix = "9PI ";

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The returned views point into s and are valid only as long as its storage.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isBlank(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isBlank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Plain decimal digits only (no sign, no spaces) that fit in T.
template <typename T>
std::optional<T> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsing goes through 64 bits before the range check, so 256 is seen as too large for a uint8_t
  // instead of wrapping to 0. Values beyond 64 bits already fail through ec.
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (v > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(v);
}

template <typename T>
std::optional<T> prefixed(std::string_view field, std::string_view prefix) {
  if (!field.starts_with(prefix) || field.size() <= prefix.size()) return std::nullopt;
  return decimal<T>(field.substr(prefix.size()));
}

}  // namespace

bool IsIntrospectLine(std::string_view line) { return line.starts_with(kPrefix); }

// The first word and the exact word count choose the kind. The words are views into line, but
// storing them in the Record copies them.
std::optional<Record> ParseRecord(std::string_view line) {
  if (!IsIntrospectLine(line)) return std::nullopt;
  std::vector<std::string_view> f = fields(line.substr(kPrefix.size()));
  if (f.empty()) return std::nullopt;
  Record r;
  if (f[0] == "table" && f.size() == 4) {
    r.Kind = RecordKind::kTable;
    r.From = f[1];
    r.Event = f[2];
    r.To = f[3];
    return r;
  }
  if (f[0] == "validates" && f.size() == 2) {
    r.Kind = RecordKind::kValidates;
    r.Reason = f[1];
    return r;
  }
  if (f[0] == "fid" && f.size() == 5) {
    auto fid = decimal<uint32_t>(f[1]);
    if (!fid) return std::nullopt;
    r.Kind = RecordKind::kFid;
    r.Fid = *fid;
    r.From = f[2];
    r.Event = f[3];
    r.To = f[4];
    return r;
  }
  if (f[0] == "decode" && f.size() == 5 && f[1] == "reject") {
    auto tag = prefixed<uint16_t>(f[3], "tag=");
    auto type = prefixed<uint8_t>(f[4], "type=");
    if (!tag || !type) return std::nullopt;
    r.Kind = RecordKind::kDecodeReject;
    r.Reason = f[2];
    r.Tag = *tag;
    r.MsgType = *type;
    return r;
  }
  return std::nullopt;
}

void Collector::SetPassthrough(std::shared_ptr<ByteWriter> writer) {
  std::lock_guard lock(mu_);
  passthrough_ = std::move(writer);
}

// Takes no lock itself: it is called from Write, which already holds mu_, and locking again would
// deadlock.
void Collector::echo(std::string_view bytes) {
  // A failing echo must not cost the records that follow.
  if (passthrough_ && !bytes.empty()) {
    (void)passthrough_->Write(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
}

void Collector::Write(std::span<const uint8_t> data) {
  std::lock_guard lock(mu_);
  std::string_view rest(reinterpret_cast<const char*>(data.data()), data.size());
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    // A piece runs up to and including the next newline, or to the end of the data when there is
    // none.
    const std::string_view piece = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    rest.remove_prefix(piece.size());
    if (overlong_) {
      echo(piece);
      // The newline that ends an overlong line was echoed with its piece; the next piece starts a
      // fresh line.
      if (nl != std::string_view::npos) overlong_ = false;
      continue;
    }
    if (nl == std::string_view::npos) {
      partial_.append(piece);
      if (partial_.size() > kMaxRecordLine) {
        echo(partial_);
        partial_.clear();
        overlong_ = true;
      }
      continue;
    }
    // The newline is left off for parsing and put back below if the line is to be echoed.
    partial_.append(piece.substr(0, piece.size() - 1));
    if (auto rec = ParseRecord(partial_)) {
      records_.push_back(std::move(*rec));
    } else {
      partial_.push_back('\n');
      echo(partial_);
    }
    partial_.clear();
  }
}

size_t Collector::Mark() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

std::vector<Record> Collector::Slice(int64_t from, int64_t to) const {
  std::lock_guard lock(mu_);
  // The count is made signed so that it compares correctly with bounds that may be negative.
  // Clamping comes before the iterators are formed, which must not leave the vector.
  const auto n = static_cast<int64_t>(records_.size());
  if (from < 0) from = 0;
  if (to > n) to = n;
  if (from >= to) return {};
  return {records_.begin() + from, records_.begin() + to};
}

std::vector<Record> Collector::BootDump() const {
  std::lock_guard lock(mu_);
  std::vector<Record> out;
  for (const Record& r : records_) {
    // Stops at the first such record instead of filtering, so table or validates records that come
    // later are left out.
    if (r.Kind == RecordKind::kFid || r.Kind == RecordKind::kDecodeReject) break;
    out.push_back(r);
  }
  return out;
}

}  // namespace corvin::introspect
