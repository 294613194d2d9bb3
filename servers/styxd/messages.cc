/*
 * Turns request frames into Request values and builds the reply frames. DecodeRequest finds the
 * table row for the type byte and walks its fields in order, taking each off a Cursor whose
 * position advances as it reads, so the order within a row is the order on the wire. The first
 * field that fails ends decoding with a sentence instead of a Request. Replies go the other way:
 * the Build functions chain FrameBuilder writers that append to one buffer, and Finish fills in
 * the size once the length is known. The tables are constant, so calls share no changing state.
 */
#include "messages.h"

#include <array>
#include <fmt/format.h>

namespace corvin::styxd {
namespace {

using R = Request;

// The request half of 9P2000, one row per message. Adding a message means
// adding a row; no handler parses bytes of its own.
const std::vector<Layout>& Layouts() {
  // Built once, on first use. FindLayout hands out pointers into this vector, so it must stay
  // unchanged for the life of the process.
  static const std::vector<Layout> table = {
      {kTversion, "Tversion", {{"msize", &R::msize}, {"version", &R::version}}},
      {kTauth, "Tauth", {{"afid", &R::afid}, {"uname", &R::uname}, {"aname", &R::aname}}},
      {kTattach, "Tattach",
       {{"fid", &R::fid}, {"afid", &R::afid}, {"uname", &R::uname}, {"aname", &R::aname}}},
      {kTflush, "Tflush", {{"oldtag", &R::oldtag}}},
      {kTwalk, "Twalk", {{"fid", &R::fid}, {"newfid", &R::newfid}, {"wname", &R::wnames}}},
      {kTopen, "Topen", {{"fid", &R::fid}, {"mode", &R::mode}}},
      {kTcreate, "Tcreate",
       {{"fid", &R::fid}, {"name", &R::name}, {"perm", &R::perm}, {"mode", &R::mode}}},
      {kTread, "Tread", {{"fid", &R::fid}, {"offset", &R::offset}, {"count", &R::count}}},
      {kTwrite, "Twrite", {{"fid", &R::fid}, {"offset", &R::offset}, {"data", &R::data}}},
      {kTclunk, "Tclunk", {{"fid", &R::fid}}},
      {kTremove, "Tremove", {{"fid", &R::fid}}},
      {kTstat, "Tstat", {{"fid", &R::fid}}},
      {kTwstat, "Twstat", {{"fid", &R::fid}, {"stat", &R::stat}}},
  };
  return table;
}

// Indexed by type minus 100. The blank at index 6 holds the place of type 106; without it Rerror
// (107) and every later name would shift by one.
constexpr std::array<std::string_view, 28> kNames = {
    "Tversion", "Rversion", "Tauth",  "Rauth",  "Tattach", "Rattach", "",
    "Rerror",   "Tflush",   "Rflush", "Twalk",  "Rwalk",   "Topen",   "Ropen",
    "Tcreate",  "Rcreate",  "Tread",  "Rread",  "Twrite",  "Rwrite",  "Tclunk",
    "Rclunk",   "Tremove",  "Rremove", "Tstat", "Rstat",   "Twstat",  "Rwstat"};

// Reads fields off a byte range, refusing to run past its end. Each failure
// names the field so the client learns which length lied.
class Cursor {
 public:
  // The bytes are borrowed and must outlive the cursor, but msg is copied, which lets WrappedStat
  // pass a temporary string.
  Cursor(std::span<const uint8_t> bytes, std::string_view msg, bool clamp_strings = false)
      : bytes_(bytes), msg_(msg), clamp_strings_(clamp_strings) {}

  // Cannot wrap below zero: pos_ moves forward only after the bytes it skips were checked against
  // left().
  size_t left() const { return bytes_.size() - pos_; }

  // Reads a little-endian integer of up to 8 bytes: E8 03 gives 0xE8 + (0x03 << 8) = 1000. On
  // failure the position does not move.
  std::expected<uint64_t, std::string> Int(size_t width, std::string_view field) {
    if (left() < width) {
      return std::unexpected(fmt::format("{}.{}: needs {} bytes, only {} left in the body", msg_,
                                         field, width, left()));
    }
    uint64_t v = 0;
    // The byte is widened to 64 bits before the shift; as a plain int, the shifts of 32 and more
    // that 8-byte fields need would be undefined.
    for (size_t i = 0; i < width; ++i) v |= uint64_t{bytes_[pos_ + i]} << (8 * i);
    pos_ += width;
    return v;
  }

  std::expected<std::string, std::string> String(std::string_view field) {
    auto len = Int(2, fmt::format("{} length", field));
    if (!len) return std::unexpected(len.error());
    // With clamping on, a declared length of 10 with 4 bytes left becomes 4. The UTF-8 check below
    // still applies, so a cut through the middle of a character is refused.
    if (clamp_strings_ && left() < *len) *len = left();
    if (left() < *len) {
      return std::unexpected(fmt::format(
          "{}.{}: declared string length {} overruns the body ({} bytes left)", msg_, field, *len,
          left()));
    }
    std::string s(reinterpret_cast<const char*>(bytes_.data() + pos_), *len);
    pos_ += *len;
    if (!IsValidUtf8(s)) {
      return std::unexpected(fmt::format("{}.{}: string is not valid UTF-8", msg_, field));
    }
    return s;
  }

  // Returns a view into the frame, not a copy. The count is compared with what is left rather than
  // added to the position, so even 0xFFFFFFFF cannot overflow the check.
  std::expected<std::span<const uint8_t>, std::string> Counted(std::string_view field) {
    auto count = Int(4, "count");
    if (!count) return std::unexpected(count.error());
    if (left() < *count) {
      return std::unexpected(fmt::format(
          "{}.count: declares {} bytes of {} but the body holds {}", msg_, *count, field, left()));
    }
    auto data = bytes_.subspan(pos_, *count);
    pos_ += *count;
    return data;
  }

  // The list grows as names are decoded rather than being sized from the declared count. Each name
  // takes at least its 2 length bytes, so a large count in a short body fails as soon as the bytes
  // run out. A count of zero gives an empty list.
  std::expected<std::vector<std::string>, std::string> Names(std::string_view field) {
    auto n = Int(2, "nwname");
    if (!n) return std::unexpected(n.error());
    std::vector<std::string> names;
    for (uint64_t i = 0; i < *n; ++i) {
      auto s = String(fmt::format("{}[{}]", field, i));
      if (!s) return std::unexpected(s.error());
      names.push_back(std::move(*s));
    }
    return names;
  }

  // n[2] and a stat record that must fill exactly those n bytes, its own
  // size[2] agreeing.
  std::expected<Stat, std::string> WrappedStat() {
    auto n = Int(2, "nstat");
    if (!n) return std::unexpected(n.error());
    if (left() < *n) {
      return std::unexpected(fmt::format("{}.nstat: declares {} stat bytes but the body holds {}",
                                         msg_, *n, left()));
    }
    // A second cursor limited to the n bytes keeps a string inside the record from reading past it
    // into the rest of the body. It does not inherit clamp_strings, so strings in a stat are
    // checked strictly even when clamping is on.
    Cursor inner(bytes_.subspan(pos_, *n), fmt::format("{}.stat", msg_));
    pos_ += *n;
    Stat st;
    auto size = inner.Int(2, "size");
    if (!size) return std::unexpected(size.error());
    // The inner size does not count itself. A record with four empty strings is 49 bytes, so nstat
    // is 49 and size must be 47. The subtraction cannot wrap, because reading size has already
    // proved that n is at least 2.
    if (*size != *n - 2) {
      return std::unexpected(fmt::format("{}.stat.size: says {} but nstat leaves {} bytes", msg_,
                                         *size, *n - 2));
    }
    std::expected<uint64_t, std::string> v;
    if (!(v = inner.Int(2, "type"))) return std::unexpected(v.error());
    st.type = static_cast<uint16_t>(*v);
    if (!(v = inner.Int(4, "dev"))) return std::unexpected(v.error());
    st.dev = static_cast<uint32_t>(*v);
    if (!(v = inner.Int(1, "qid.type"))) return std::unexpected(v.error());
    st.qid.type = static_cast<uint8_t>(*v);
    if (!(v = inner.Int(4, "qid.version"))) return std::unexpected(v.error());
    st.qid.version = static_cast<uint32_t>(*v);
    if (!(v = inner.Int(8, "qid.path"))) return std::unexpected(v.error());
    st.qid.path = *v;
    if (!(v = inner.Int(4, "mode"))) return std::unexpected(v.error());
    st.mode = static_cast<uint32_t>(*v);
    if (!(v = inner.Int(4, "atime"))) return std::unexpected(v.error());
    st.atime = static_cast<uint32_t>(*v);
    if (!(v = inner.Int(4, "mtime"))) return std::unexpected(v.error());
    st.mtime = static_cast<uint32_t>(*v);
    if (!(v = inner.Int(8, "length"))) return std::unexpected(v.error());
    st.length = *v;
    // The strings close the record in exactly this order, so reordering the pairs would swap their
    // values without any error.
    for (auto [field, dest] : {std::pair{"name", &st.name}, std::pair{"uid", &st.uid},
                               std::pair{"gid", &st.gid}, std::pair{"muid", &st.muid}}) {
      auto s = inner.String(field);
      if (!s) return std::unexpected(s.error());
      *dest = std::move(*s);
    }
    // Agreeing sizes do not prove that the strings fill the record: lengths that add up to too
    // little leave bytes here, and they are refused.
    if (inner.left() != 0) {
      return std::unexpected(
          fmt::format("{}.stat: {} bytes left over after muid", msg_, inner.left()));
    }
    return st;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
  std::string msg_;
  bool clamp_strings_;
};

}  // namespace

// Replies have no row, so a client that sends an R-type byte gets null here just as for an unknown
// number.
const Layout* FindLayout(uint8_t type) {
  for (const Layout& l : Layouts()) {
    if (l.type == type) return &l;
  }
  return nullptr;
}

// The range test keeps the index within kNames, 100 mapping to 0 and 127 to 27; 106 is inside the
// range but names no message.
std::string_view MsgName(uint8_t type) {
  if (type < kTversion || type > kRwstat || type == 106) return "unknown";
  return kNames[type - kTversion];
}

// Checks the header, then the type, then the fields, then that nothing is left over. The result's
// data member points into frame, while its strings are copies.
std::expected<Request, std::string> DecodeRequest(std::span<const uint8_t> frame,
                                                  bool clamp_strings) {
  if (frame.size() < kHeaderSize) {
    return std::unexpected(fmt::format("frame of {} bytes is shorter than the 7-byte header",
                                       frame.size()));
  }
  Request req;
  req.type = frame[4];
  req.tag = static_cast<uint16_t>(frame[5] | (frame[6] << 8));
  const Layout* layout = FindLayout(req.type);
  if (layout == nullptr) {
    return std::unexpected(fmt::format("message type {} is not a 9P2000 request", req.type));
  }
  Cursor in(frame.subspan(kHeaderSize), layout->name, clamp_strings);
  for (const Field& field : layout->fields) {
    // The visitor cannot return from DecodeRequest, so it leaves its error here. Every error
    // sentence has text, so empty means the field was decoded.
    std::string failure;
    // The member's type selects the reader at compile time, and sizeof(T) gives an integer's wire
    // width, so changing a Request integer's type also changes how many bytes are read. The last
    // branch takes Stat; a new kind of field needs its own branch before it.
    std::visit(
        [&](auto member) {
          using T = std::remove_reference_t<decltype(req.*member)>;
          if constexpr (std::is_integral_v<T>) {
            auto v = in.Int(sizeof(T), field.name);
            if (v) req.*member = static_cast<T>(*v);
            else failure = v.error();
          } else if constexpr (std::is_same_v<T, std::string>) {
            auto v = in.String(field.name);
            if (v) req.*member = std::move(*v);
            else failure = v.error();
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            auto v = in.Names(field.name);
            if (v) req.*member = std::move(*v);
            else failure = v.error();
          } else if constexpr (std::is_same_v<T, std::span<const uint8_t>>) {
            auto v = in.Counted(field.name);
            if (v) req.*member = *v;
            else failure = v.error();
          } else {
            auto v = in.WrappedStat();
            if (v) req.*member = std::move(*v);
            else failure = v.error();
          }
        },
        field.target);
    if (!failure.empty()) return std::unexpected(failure);
  }
  // Catches a body longer than its layout, such as a Tclunk with more than the 4 bytes of its fid.
  if (in.left() != 0) {
    return std::unexpected(fmt::format("{}: {} trailing bytes after the last field", layout->name,
                                       in.left()));
  }
  // The Twrite row has no count field because Counted consumes it along with the data. Setting it
  // here makes count usable for writes as it is for reads.
  if (req.type == kTwrite) req.count = static_cast<uint32_t>(req.data.size());
  return req;
}

// Decodes one code point per turn: the lead byte gives the number of continuation bytes and the
// first bits, and each continuation byte adds six more. Empty text is valid.
bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<uint8_t>(text[i]);
    size_t extra;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; }
    else return false;
    // i + extra is the index of the sequence's last byte, so it must lie inside the text. For C3
    // A9 alone that is 1 against a size of 2, which passes.
    if (i + extra >= text.size()) return false;  // sequence cut short
    for (size_t k = 1; k <= extra; ++k) {
      auto cc = static_cast<uint8_t>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The smallest code point that needs each number of continuation bytes; anything lower is an
    // overlong form. C0 80 decodes to 0, below 0x80, and is refused. Index 0 is not reached, since
    // ASCII is handled earlier.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // The upper bound is still needed after the lead byte tests, which let F4 90 80 80 through as
    // 0x110000. The last range refuses surrogates, such as ED A0 80 for 0xD800.
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Four placeholder bytes, then type and tag, make up the 7-byte header, so whatever is appended
// next starts the body.
FrameBuilder::FrameBuilder(MsgType type, uint16_t tag) {
  out_.resize(4);  // size, filled by Finish
  U8(type);
  U16(tag);
}

FrameBuilder& FrameBuilder::U8(uint8_t v) {
  out_.push_back(v);
  return *this;
}
FrameBuilder& FrameBuilder::U16(uint16_t v) {
  for (int i = 0; i < 2; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}
FrameBuilder& FrameBuilder::U32(uint32_t v) {
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}
FrameBuilder& FrameBuilder::U64(uint64_t v) {
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}
FrameBuilder& FrameBuilder::Str(std::string_view s) {
  U16(static_cast<uint16_t>(s.size()));
  out_.insert(out_.end(), s.begin(), s.end());
  return *this;
}
FrameBuilder& FrameBuilder::Raw(std::span<const uint8_t> bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return *this;
}
// Adds 13 bytes: type 1, version 4, path 8.
FrameBuilder& FrameBuilder::PutQid(const Qid& q) { return U8(q.type).U32(q.version).U64(q.path); }
// Two lengths end up in front of the fields: n, then the record's own size, which is 2 less. For a
// 49-byte record they are 49 and 47.
FrameBuilder& FrameBuilder::WrappedStat(const Stat& st) {
  Bytes record = EncodeStat(st);
  U16(static_cast<uint16_t>(record.size()));
  return Raw(record);
}
// The size includes its own four bytes, so a reply with no body says 7. The buffer is moved out,
// so call this once, as the last step.
Bytes FrameBuilder::Finish() {
  auto size = static_cast<uint32_t>(out_.size());
  for (int i = 0; i < 4; ++i) out_[i] = static_cast<uint8_t>(size >> (8 * i));
  return std::move(out_);
}

Bytes EncodeStat(const Stat& st) {
  // Borrow the builder's little-endian writers, then cut the header off.
  FrameBuilder b(kRstat, 0);
  // The leading zero holds the place of size[2], which is written once the record's length is
  // known.
  b.U16(0)
      .U16(st.type)
      .U32(st.dev)
      .PutQid(st.qid)
      .U32(st.mode)
      .U32(st.atime)
      .U32(st.mtime)
      .U64(st.length)
      .Str(st.name)
      .Str(st.uid)
      .Str(st.gid)
      .Str(st.muid);
  Bytes frame = b.Finish();
  // Dropping the header makes the record start at its size field; the type and tag given to the
  // builder above therefore do not matter.
  Bytes record(frame.begin() + kHeaderSize, frame.end());
  auto size = static_cast<uint16_t>(record.size() - 2);
  record[0] = static_cast<uint8_t>(size);
  record[1] = static_cast<uint8_t>(size >> 8);
  return record;
}

Bytes BuildRversion(uint16_t tag, uint32_t msize, std::string_view version) {
  return FrameBuilder(kRversion, tag).U32(msize).Str(version).Finish();
}
Bytes BuildRerror(uint16_t tag, std::string_view ename) {
  return FrameBuilder(kRerror, tag).Str(ename).Finish();
}
Bytes BuildRqid(MsgType type, uint16_t tag, const Qid& qid) {
  return FrameBuilder(type, tag).PutQid(qid).Finish();
}
// The count comes first, then 13 bytes per qid: two qids make a frame of 7 + 2 + 26 = 35 bytes,
// and an empty list one of 9.
Bytes BuildRwalk(uint16_t tag, const std::vector<Qid>& qids) {
  FrameBuilder b(kRwalk, tag);
  b.U16(static_cast<uint16_t>(qids.size()));
  for (const Qid& q : qids) b.PutQid(q);
  return b.Finish();
}
Bytes BuildRopen(MsgType type, uint16_t tag, const Qid& qid, uint32_t iounit) {
  return FrameBuilder(type, tag).PutQid(qid).U32(iounit).Finish();
}
// The frame is kReadOverhead (11) bytes longer than the data, so 100 bytes of data make a frame of
// 111. Empty data gives a valid reply with a count of 0.
Bytes BuildRread(uint16_t tag, std::span<const uint8_t> data) {
  return FrameBuilder(kRread, tag).U32(static_cast<uint32_t>(data.size())).Raw(data).Finish();
}
Bytes BuildRwrite(uint16_t tag, uint32_t count) {
  return FrameBuilder(kRwrite, tag).U32(count).Finish();
}
Bytes BuildRstat(uint16_t tag, const Stat& st) {
  return FrameBuilder(kRstat, tag).WrappedStat(st).Finish();
}
Bytes BuildEmpty(MsgType type, uint16_t tag) { return FrameBuilder(type, tag).Finish(); }

}  // namespace corvin::styxd
