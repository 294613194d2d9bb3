/*
 * Turns a request frame into a Request and builds reply frames. DecodeRequest finds the message's
 * row in Layouts, then walks its fields in order; FieldReader reads each one according to the type
 * of the Request member it targets, and the field's Role adds a check on the stored value. The
 * first broken rule ends decoding with a DecodeReject that holds a code and a sentence of detail.
 * Replies go the other way: ReplyBuilder appends fields behind a size placeholder, and Finish
 * fills the size in last.
 */
#include "messages.h"

#include <fmt/format.h>

#include "base/byte_cursor.h"
#include "base/byte_order.h"

namespace corvin::dotld {
namespace {

using R = Request;

// The request half of 9P2000.L, one row per message. Adding a message means
// adding a row; no handler parses bytes of its own.
const std::vector<Layout>& Layouts() {
  // Field order is the order on the wire, and the member's type decides how many bytes are read.
  // The quoted names appear only in refusal details, so they may differ from the member, as with
  // olddirfid and dfid. Names without kEntryName, such as that of Txattrwalk, skip the dot and
  // slash checks.
  static const std::vector<Layout> table = {
      {kTversion, "Tversion", {{"msize", &R::msize}, {"version", &R::version}}},
      {kTauth, "Tauth",
       {{"afid", &R::afid}, {"uname", &R::uname}, {"aname", &R::aname}, {"n_uname", &R::n_uname}}},
      {kTattach, "Tattach",
       {{"fid", &R::fid, Role::kNewFid}, {"afid", &R::afid}, {"uname", &R::uname},
        {"aname", &R::aname}, {"n_uname", &R::n_uname}}},
      {kTflush, "Tflush", {{"oldtag", &R::oldtag}}},
      {kTwalk, "Twalk",
       {{"fid", &R::fid}, {"newfid", &R::newfid, Role::kNewFid}, {"wname", &R::wnames}}},
      {kTread, "Tread",
       {{"fid", &R::fid}, {"offset", &R::offset}, {"count", &R::count, Role::kIoCount}}},
      {kTwrite, "Twrite", {{"fid", &R::fid}, {"offset", &R::offset}, {"data", &R::data}}},
      {kTclunk, "Tclunk", {{"fid", &R::fid}}},
      {kTremove, "Tremove", {{"fid", &R::fid}}},
      {kTstatfs, "Tstatfs", {{"fid", &R::fid}}},
      {kTlopen, "Tlopen", {{"fid", &R::fid}, {"flags", &R::flags}}},
      {kTlcreate, "Tlcreate",
       {{"fid", &R::fid}, {"name", &R::name, Role::kEntryName}, {"flags", &R::flags},
        {"mode", &R::mode}, {"gid", &R::gid}}},
      {kTsymlink, "Tsymlink",
       {{"dfid", &R::dfid}, {"name", &R::name, Role::kEntryName}, {"symtgt", &R::target},
        {"gid", &R::gid}}},
      {kTmknod, "Tmknod",
       {{"dfid", &R::dfid}, {"name", &R::name, Role::kEntryName}, {"mode", &R::mode},
        {"major", &R::major}, {"minor", &R::minor}, {"gid", &R::gid}}},
      {kTrename, "Trename",
       {{"fid", &R::fid}, {"dfid", &R::dfid}, {"name", &R::name, Role::kEntryName}}},
      {kTreadlink, "Treadlink", {{"fid", &R::fid}}},
      {kTgetattr, "Tgetattr", {{"fid", &R::fid}, {"request_mask", &R::mask}}},
      {kTsetattr, "Tsetattr",
       {{"fid", &R::fid}, {"valid", &R::valid}, {"mode", &R::sa_mode}, {"uid", &R::sa_uid},
        {"gid", &R::sa_gid}, {"size", &R::sa_size}, {"atime_sec", &R::atime_sec},
        {"atime_nsec", &R::atime_nsec}, {"mtime_sec", &R::mtime_sec},
        {"mtime_nsec", &R::mtime_nsec}}},
      {kTxattrwalk, "Txattrwalk",
       {{"fid", &R::fid}, {"newfid", &R::newfid, Role::kNewFid}, {"name", &R::name}}},
      {kTxattrcreate, "Txattrcreate",
       {{"fid", &R::fid}, {"name", &R::name}, {"attr_size", &R::size, Role::kXattrSize},
        {"flags", &R::flags}}},
      {kTreaddir, "Treaddir",
       {{"fid", &R::fid}, {"offset", &R::offset}, {"count", &R::count, Role::kIoCount}}},
      // The Linux client sends datasync; some clients send the fid alone.
      {kTfsync, "Tfsync", {{"fid", &R::fid}, {"datasync", &R::datasync, Role::kOptional}}},
      {kTlock, "Tlock",
       {{"fid", &R::fid}, {"type", &R::lock_type}, {"flags", &R::flags}, {"start", &R::start},
        {"length", &R::length}, {"proc_id", &R::proc_id}, {"client_id", &R::client_id}}},
      {kTgetlock, "Tgetlock",
       {{"fid", &R::fid}, {"type", &R::lock_type}, {"start", &R::start}, {"length", &R::length},
        {"proc_id", &R::proc_id}, {"client_id", &R::client_id}}},
      {kTlink, "Tlink",
       {{"dfid", &R::dfid}, {"fid", &R::fid}, {"name", &R::name, Role::kEntryName}}},
      {kTmkdir, "Tmkdir",
       {{"dfid", &R::dfid}, {"name", &R::name, Role::kEntryName}, {"mode", &R::mode},
        {"gid", &R::gid}}},
      {kTrenameat, "Trenameat",
       {{"olddirfid", &R::dfid}, {"oldname", &R::name, Role::kEntryName},
        {"newdirfid", &R::newdfid}, {"newname", &R::newname, Role::kEntryName}}},
      {kTunlinkat, "Tunlinkat",
       {{"dirfd", &R::dfid}, {"name", &R::name, Role::kEntryName}, {"flags", &R::flags}}},
  };
  return table;
}

struct CodeRow {
  DecodeCode code;
  std::string_view name;
};

// The only list of codes: DecodeCodeName searches it and AllDecodeCodes copies its order, which is
// then the order of the boot dump's validates lines.
constexpr CodeRow kCodes[] = {
    {DecodeCode::kFrameSizeUnderflow, "frame-size-underflow"},
    {DecodeCode::kFrameSizeOverCap, "frame-size-over-cap"},
    {DecodeCode::kFrameSizeLies, "frame-size-lies"},
    {DecodeCode::kTrailingBytes, "trailing-bytes"},
    {DecodeCode::kInvalidUtf8, "invalid-utf8"},
    {DecodeCode::kOversizeCountAlloc, "oversize-count-alloc"},
    {DecodeCode::kNwnameOver16, "nwname-over-16"},
    {DecodeCode::kLengthPrefixLies, "length-prefix-lies"},
    {DecodeCode::kEmbeddedNul, "embedded-nul"},
    {DecodeCode::kDotName, "dot-name"},
    {DecodeCode::kDotdotName, "dotdot-name"},
    {DecodeCode::kSlashInName, "slash-in-name"},
    {DecodeCode::kNotagMisuse, "notag-misuse"},
    {DecodeCode::kNofidMisuse, "nofid-misuse"},
};

std::unexpected<DecodeReject> Reject(DecodeCode code, std::string detail) {
  return std::unexpected(DecodeReject{code, std::move(detail)});
}

// Reads one field after another off the body; every refusal names the field
// and carries the code of the rule it broke.
class FieldReader {
 public:
  // The reader keeps views of the body and the message name, so both must outlive it.
  FieldReader(std::span<const uint8_t> body, std::string_view msg) : in_(body), msg_(msg) {}

  size_t left() const { return in_.remaining(); }

  // The width comes from T alone: a uint32_t member takes 4 bytes, and a body with 3 left is
  // refused with kFrameSizeLies.
  template <typename T>
  std::expected<T, DecodeReject> Int(std::string_view field) {
    uint64_t v = 0;
    bool ok = false;
    if constexpr (sizeof(T) == 1) { uint8_t x; ok = in_.U8(&x); v = x; }
    if constexpr (sizeof(T) == 2) { uint16_t x; ok = in_.U16(&x); v = x; }
    if constexpr (sizeof(T) == 4) { uint32_t x; ok = in_.U32(&x); v = x; }
    if constexpr (sizeof(T) == 8) { uint64_t x; ok = in_.U64(&x); v = x; }
    if (!ok) {
      // The size field promised a body long enough for the message.
      return Reject(DecodeCode::kFrameSizeLies,
                    fmt::format("{}.{}: needs {} bytes, the body ends first", msg_, field, sizeof(T)));
    }
    return static_cast<T>(v);
  }

  // Reads a 16-bit length, then that many bytes, and copies them out. A body too short for the
  // length itself gives kFrameSizeLies; a length of 5 with 3 bytes left gives kLengthPrefixLies.
  std::expected<std::string, DecodeReject> String(std::string_view field) {
    auto len = Int<uint16_t>(fmt::format("{} length", field));
    if (!len) return std::unexpected(len.error());
    std::span<const uint8_t> bytes;
    // Taken before Take, so the message reports what was available after the length field.
    const size_t have = left();
    if (!in_.Take(*len, &bytes)) {
      return Reject(DecodeCode::kLengthPrefixLies,
                    fmt::format("{}.{}: declared length {} overruns the body ({} bytes left)", msg_,
                                field, *len, have));
    }
    std::string s(bytes.begin(), bytes.end());
    if (!IsValidUtf8(s)) {
      return Reject(DecodeCode::kInvalidUtf8, fmt::format("{}.{}: not valid UTF-8", msg_, field));
    }
    // NUL is valid UTF-8, so the check above lets it through and it needs a test of its own.
    if (s.find('\0') != std::string::npos) {
      return Reject(DecodeCode::kEmbeddedNul, fmt::format("{}.{}: contains a NUL byte", msg_, field));
    }
    return s;
  }

  // Reads a 16-bit count and then that many strings. Unlike CheckEntryName it refuses only a
  // slash, so "." and ".." pass through to the walk.
  std::expected<std::vector<std::string>, DecodeReject> Names(std::string_view field) {
    auto n = Int<uint16_t>("nwname");
    if (!n) return std::unexpected(n.error());
    // Checked before anything is read, so a huge count costs nothing.
    if (*n > kMaxWalkNames) {
      return Reject(DecodeCode::kNwnameOver16,
                    fmt::format("{}.nwname: {} names, at most {} allowed", msg_, *n, kMaxWalkNames));
    }
    std::vector<std::string> names;
    for (uint16_t i = 0; i < *n; ++i) {
      // The index goes into the label, so a refusal names the element at fault, for example
      // wname[2].
      std::string label = fmt::format("{}[{}]", field, i);
      auto s = String(label);
      if (!s) return std::unexpected(s.error());
      if (s->find('/') != std::string::npos) {
        return Reject(DecodeCode::kSlashInName, fmt::format("{}.{}: contains '/'", msg_, label));
      }
      names.push_back(std::move(*s));
    }
    return names;
  }

  // Reads a 32-bit count and then a view of that many bytes. Nothing is allocated from the count:
  // one of 4096 with 10 bytes left is refused at once. The span owns no memory, so the frame must
  // stay alive and unchanged while the request's data is in use.
  std::expected<std::span<const uint8_t>, DecodeReject> Counted(std::string_view field) {
    auto count = Int<uint32_t>("count");
    if (!count) return std::unexpected(count.error());
    const size_t have = left();
    std::span<const uint8_t> data;
    if (!in_.Take(*count, &data)) {
      return Reject(DecodeCode::kOversizeCountAlloc,
                    fmt::format("{}.count: declares {} bytes of {} but the body holds {}", msg_,
                                *count, field, have));
    }
    return data;
  }

 private:
  ByteCursor in_;
  std::string_view msg_;
};

// For names of entries to be created, removed or renamed, where "." and ".." would mean an
// existing directory and a slash would make the name a path.
std::expected<void, DecodeReject> CheckEntryName(std::string_view msg, std::string_view field,
                                                 const std::string& name) {
  if (name == ".") return Reject(DecodeCode::kDotName, fmt::format("{}.{}: \".\" cannot be created or removed", msg, field));
  if (name == "..") return Reject(DecodeCode::kDotdotName, fmt::format("{}.{}: \"..\" cannot be created or removed", msg, field));
  if (name.find('/') != std::string::npos) {
    return Reject(DecodeCode::kSlashInName, fmt::format("{}.{}: {:?} contains '/'", msg, field, name));
  }
  return {};
}

}  // namespace

std::string_view DecodeCodeName(DecodeCode code) {
  for (const CodeRow& row : kCodes) {
    if (row.code == code) return row.name;
  }
  return "unknown";
}

// Derived from kCodes on first use, so a code added there is declared in the boot dump without a
// change here.
const std::vector<DecodeCode>& AllDecodeCodes() {
  static const std::vector<DecodeCode> all = [] {
    std::vector<DecodeCode> v;
    for (const CodeRow& row : kCodes) v.push_back(row.code);
    return v;
  }();
  return all;
}

// The pointer leads into the static table and stays valid; null means the type is not a request.
const Layout* FindLayout(uint8_t type) {
  for (const Layout& l : Layouts()) {
    if (l.type == type) return &l;
  }
  return nullptr;
}

// Rlerror is a reply and has no row in Layouts, so it is matched by hand. Other reply types come
// out as "unknown".
std::string_view MsgName(uint8_t type) {
  if (type == kRlerror) return "Rlerror";
  for (const Layout& l : Layouts()) {
    if (l.type == type) return l.name;
  }
  return "unknown";
}

// Expects a whole frame including its header and reads bytes 4 to 6 unchecked, so the caller must
// have made sure of at least 7 bytes. The size field is not looked at here; the span's length
// stands for it. With keep_trailing set, bytes after the last field are ignored instead of
// refused.
std::expected<Request, DecodeReject> DecodeRequest(std::span<const uint8_t> frame, bool keep_trailing) {
  Request req;
  // The type follows the 4-byte size, and the tag takes the two bytes after it.
  req.type = frame[4];
  req.tag = GetU16(frame, 5);
  const Layout* layout = FindLayout(req.type);
  if (layout == nullptr) {
    return Reject(DecodeCode::kFrameSizeLies, fmt::format("message type {} is no request", req.type));
  }
  if (req.type == kTversion && req.tag != kNoTag) {
    return Reject(DecodeCode::kNotagMisuse, fmt::format("Tversion must carry NOTAG, not tag {}", req.tag));
  }
  if (req.type != kTversion && req.tag == kNoTag) {
    return Reject(DecodeCode::kNotagMisuse, fmt::format("NOTAG belongs to Tversion alone, not {}", layout->name));
  }
  FieldReader in(frame.subspan(kHeaderSize), layout->name);
  for (const Field& field : layout->fields) {
    // An optional field may be missing only as a whole: with nothing left the member keeps its
    // default, while a body that holds just part of the field is read and refused.
    if (field.role == Role::kOptional && in.left() == 0) continue;
    // The visitor cannot return from DecodeRequest, so it leaves its error here for the test after
    // the visit.
    std::optional<DecodeReject> failure;
    std::visit(
        [&](auto member) {
          using T = std::remove_reference_t<decltype(req.*member)>;
          // Works for each reader's result type: a value moves into the request, an error goes to
          // failure.
          auto store = [&](auto v) {
            if (v) req.*member = std::move(*v);
            else failure = v.error();
          };
          // The member's type picks the reader. What is neither integer, string nor list of names
          // is read as counted data, so a new kind of member needs a branch before the last one.
          if constexpr (std::is_integral_v<T>) store(in.Int<T>(field.name));
          else if constexpr (std::is_same_v<T, std::string>) store(in.String(field.name));
          else if constexpr (std::is_same_v<T, std::vector<std::string>>) store(in.Names(field.name));
          else store(in.Counted(field.name));
        },
        field.target);
    if (failure) return std::unexpected(std::move(*failure));
    // Runs after the field is stored, since the checks read the value from req. std::get throws if
    // a row pairs a role with the wrong member type: kEntryName needs a string and kNewFid a
    // uint32_t.
    switch (field.role) {
      case Role::kEntryName: {
        const auto& name = req.*std::get<std::string Request::*>(field.target);
        if (auto ok = CheckEntryName(layout->name, field.name, name); !ok) return std::unexpected(ok.error());
        break;
      }
      case Role::kNewFid:
        if (req.*std::get<uint32_t Request::*>(field.target) == kNoFid) {
          return Reject(DecodeCode::kNofidMisuse, fmt::format("{}.{}: NOFID cannot be bound", layout->name, field.name));
        }
        break;
      case Role::kIoCount:
        // Reads req.count directly, so kIoCount fits only a field that targets count; kXattrSize
        // is tied to size in the same way. Checking here stops a huge count before a handler can
        // size a buffer by it.
        if (req.count > kMaxIoCount) {
          return Reject(DecodeCode::kOversizeCountAlloc,
                        fmt::format("{}.count: {} bytes is more than any reply can carry", layout->name, req.count));
        }
        break;
      case Role::kXattrSize:
        if (req.size > kMaxXattrSize) {
          return Reject(DecodeCode::kLengthPrefixLies,
                        fmt::format("{}.attr_size: {} passes the attribute limit of {}", layout->name, req.size, kMaxXattrSize));
        }
        break;
      default:
        break;
    }
  }
  if (in.left() != 0 && !keep_trailing) {
    return Reject(DecodeCode::kTrailingBytes,
                  fmt::format("{}: {} trailing bytes after the last field", layout->name, in.left()));
  }
  // Counted consumes the count of Twrite without storing it, so it is restored from the data. The
  // cast loses nothing, because the length came from a 32-bit field.
  if (req.type == kTwrite) req.count = static_cast<uint32_t>(req.data.size());
  return req;
}

// Decodes each sequence to a code point and checks it, since the bit patterns alone would let bad
// values through. Empty text is valid.
bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<uint8_t>(text[i]);
    size_t extra;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    // The lead byte gives the number of bytes to follow and the top bits of the code point. A
    // stray continuation byte such as 0x80 matches no pattern and is refused.
    if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; }
    else return false;
    // Keeps the loop below inside the text: a lone 0xC3 at the end has extra 1, and 0 + 1 >= 1
    // refuses it.
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      auto cc = static_cast<uint8_t>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: 0xC3 0xA9 starts with 3 and becomes 3 * 64 + 0x29 =
      // 0xE9.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The smallest code point that needs each length, indexed by extra. 0xC0 0x80 decodes to 0,
    // below 0x80, so this overlong form is refused. The same test refuses surrogates, such as 0xED
    // 0xA0 0x80 for 0xD800, and values above 0x10FFFF.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

ReplyBuilder::ReplyBuilder(MsgType type, uint16_t tag) {
  out_.resize(4);  // size, filled by Finish
  AppendU8(&out_, type);
  AppendU16(&out_, tag);
}
// The setters append in call order, so calls must follow the field order of the message. Each
// returns the builder, which allows a reply to be written as one chain.
ReplyBuilder& ReplyBuilder::U8(uint8_t v) { AppendU8(&out_, v); return *this; }
ReplyBuilder& ReplyBuilder::U16(uint16_t v) { AppendU16(&out_, v); return *this; }
ReplyBuilder& ReplyBuilder::U32(uint32_t v) { AppendU32(&out_, v); return *this; }
ReplyBuilder& ReplyBuilder::U64(uint64_t v) { AppendU64(&out_, v); return *this; }
ReplyBuilder& ReplyBuilder::Str(std::string_view s) { AppendString(&out_, s); return *this; }
ReplyBuilder& ReplyBuilder::Raw(std::span<const uint8_t> bytes) { AppendBytes(&out_, bytes); return *this; }
// A qid takes 13 bytes: 1 for the type, 4 for the version and 8 for the path.
ReplyBuilder& ReplyBuilder::PutQid(const Qid& q) { return U8(q.type).U32(q.version).U64(q.path); }
// The size counts its own four bytes, so it is known only now. The buffer is moved out, so Finish
// must be the last call on a builder.
Bytes ReplyBuilder::Finish() {
  PutU32(&out_, 0, static_cast<uint32_t>(out_.size()));
  return std::move(out_);
}

// The frame is 11 bytes long: 7 of header and 4 of errno.
Bytes BuildRlerror(uint16_t tag, uint32_t errno_value) {
  return ReplyBuilder(kRlerror, tag).U32(errno_value).Finish();
}
// For replies without fields: the header alone, with a size of 7.
Bytes BuildEmpty(MsgType type, uint16_t tag) { return ReplyBuilder(type, tag).Finish(); }

}  // namespace corvin::dotld
