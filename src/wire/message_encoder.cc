/*
 * Turns a message Value into the bytes of one 9P frame. EncodeMessage picks the form by "type": a
 * number goes to encodeGeneric, which puts a header before a hex body, and the name "Tattach" goes
 * to encodeTattach, which builds the body field by field. Overrides are applied last, to the
 * finished frame, because they may make its size field disagree with its length. A failure returns
 * an error naming the field and no partial frame.
 */
#include "wire/message_encoder.h"

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "base/byte_order.h"
#include "base/frame_header.h"
#include "wire/styx/styx_types.h"

namespace corvin {

namespace {

// Truncation toward zero. A value outside the 64-bit range (or NaN) gives
// the minimum 64-bit integer, whose low bits are all zero, rather than the
// undefined behaviour of a plain cast.
int64_t TruncToInt64(double d) {
  // 2^63 is exact as a double but INT64_MAX is not, so the upper test is >= 2^63. The lower one is
  // strict because -2^63 itself fits.
  if (std::isnan(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// The low bits of an integer or number Value; nullopt for other kinds.
std::optional<uint64_t> IntegerBits(const Value& v) {
  // A negative integer keeps its two's complement bits, so -1 becomes 0xFFFF in a u16 field and
  // 0xFFFFFFFF in a u32 field.
  if (v.is_int()) return static_cast<uint64_t>(v.as_int());
  if (v.is_number()) return static_cast<uint64_t>(TruncToInt64(v.as_number()));
  return std::nullopt;
}

const Value kAbsent;

const Value& Member(const Value& obj, std::string_view key) {
  const Value* v = obj.Find(key);
  return v ? *v : kAbsent;
}

bool Has(const Value& obj, std::string_view key) { return obj.Find(key) != nullptr; }

int Digit(char c, int base) {
  int d = -1;
  if (c >= '0' && c <= '9') d = c - '0';
  else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
  // A letter has a value of 10 or more, so base 10 rejects it here.
  return d < base ? d : -1;
}

// Integers and numbers are cut to the width of T, while strings are range-checked: for a u16, the
// number 65537 gives 1 but the string "65537" is an error.
template <typename T>
Result<T> ResolveField(const Value& v, std::string_view label, std::string_view symbol, T symbol_value,
                       int bits) {
  if (auto b = IntegerBits(v)) return static_cast<T>(*b);
  if (v.is_string()) {
    const std::string& s = v.as_string();
    // An empty symbol means that the caller allows none. Without the first test, an empty string
    // would match it and yield symbol_value.
    if (!symbol.empty() && s == symbol) return symbol_value;
    auto n = parseUint(s, bits);
    if (!n) return Fail(n.error().WrapAs(fmt::format("{} field: cannot parse string {}: {}", label,
                                                       Quote(s), n.error().message())));
    return static_cast<T>(*n);
  }
  return Failf("{} field: unexpected type {}", label, KindName(v));
}

Error Wrapped(const Error& e, std::string_view context) { return e.Wrap(context); }

}  // namespace

Result<uint64_t> parseUint(std::string_view s, int bits) {
  int base = 10;
  std::string_view digits = s;
  // A bare "0x" is too short to count as a prefix; it stays decimal and fails on the 'x'.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    digits = s.substr(2);
  }
  if (digits.empty()) return Fail("invalid syntax");
  // Syntax is checked over the whole string first, so "99999x" reports invalid syntax and not a
  // range error.
  for (char c : digits) {
    if (Digit(c, base) < 0) return Fail("invalid syntax");
  }
  // Shifting a 64-bit value by 64 is undefined, hence the separate case.
  const uint64_t max = bits >= 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  uint64_t v = 0;
  for (char c : digits) {
    uint64_t d = static_cast<uint64_t>(Digit(c, base));
    // Tests v * base + d > max without overflowing. With max 65535 and v 6553, a digit 5 passes
    // (65530 / 10 = 6553) and a digit 6 fails (65529 / 10 = 6552).
    if (v > (max - d) / static_cast<uint64_t>(base)) return Fail("value out of range");
    v = v * static_cast<uint64_t>(base) + d;
  }
  return v;
}

Result<uint16_t> resolveU16(const Value& v, bool allow_notag) {
  return ResolveField<uint16_t>(v, "u16", allow_notag ? "NOTAG" : "", NOTAG, 16);
}

Result<uint32_t> resolveU32(const Value& v, bool allow_nofid) {
  return ResolveField<uint32_t>(v, "u32", allow_nofid ? "NOFID" : "", NOFID, 32);
}

Result<StringField> unpackStringField(const Value& v, std::string_view key) {
  if (v.is_string()) {
    return StringField{v.as_string(), static_cast<uint16_t>(v.as_string().size())};
  }
  if (v.is_object()) {
    const Value& value = Member(v, "value");
    if (!value.is_string()) return Failf("{}.value: want string, got {}", key, KindName(value));
    StringField f{value.as_string(), static_cast<uint16_t>(value.as_string().size())};
    // Changes only the length prefix, never the bytes: "abc" with an override of 10 is sent as
    // length 10 followed by three bytes.
    if (const Value* ov = v.Find("len_override")) {
      auto bits = IntegerBits(*ov);
      if (!bits) return Failf("{}.len_override: want int, got {}", key, KindName(*ov));
      f.len = static_cast<uint16_t>(*bits);
    }
    return f;
  }
  return Failf("{}: want string or {{value, len_override}}, got {}", key, KindName(v));
}

Result<Bytes> encodeStringField(const Value& message, std::string_view key) {
  std::string raw_key = std::string(key) + "_raw";
  const Value* text = message.Find(key);
  const Value* raw = message.Find(raw_key);
  if (text && raw) return Failf("{} and {} are mutually exclusive", key, raw_key);
  if (raw) {
    if (!raw->is_string()) return Failf("{}: want hex string, got {}", raw_key, KindName(*raw));
    auto bytes = HexDecode(raw->as_string());
    if (!bytes) return Fail(Wrapped(bytes.error(), raw_key));
    // Raw bytes stand for the whole field, so no length prefix is added; the hex must contain one
    // if the message is to have it.
    return std::move(*bytes);
  }
  if (!text) return Failf("missing field {} (or {})", key, raw_key);
  auto f = unpackStringField(*text, key);
  if (!f) return Fail(f.error());
  Bytes out;
  out.reserve(2 + f->value.size());
  AppendU16(&out, f->len);
  out.insert(out.end(), f->value.begin(), f->value.end());
  return out;
}

Result<Bytes> encodeGeneric(const Value& message, uint8_t type) {
  // These fields would have no effect on a generic body, so they are refused instead of being
  // silently dropped.
  for (std::string_view k : {"fid", "afid", "uname", "uname_raw", "aname", "aname_raw", "n_uname"}) {
    if (Has(message, k)) {
      return Failf("generic form (numeric type) does not accept named field {}; use body_raw",
                   Quote(k));
    }
  }
  auto tag = resolveU16(Member(message, "tag"), true);
  if (!tag) return Fail(Wrapped(tag.error(), "generic.tag"));
  const Value& body_raw = Member(message, "body_raw");
  if (!body_raw.is_string()) {
    return Failf("generic.body_raw: want hex string, got {}", KindName(body_raw));
  }
  auto body = HexDecode(body_raw.as_string());
  if (!body) return Fail(Wrapped(body.error(), "generic.body_raw"));
  Bytes out;
  // The size field counts the header as well as the body.
  const size_t total = kFrameHeaderSize + body->size();
  out.reserve(total);
  AppendFrameHeader(&out, FrameHeader{static_cast<uint32_t>(total), type, *tag});
  AppendBytes(&out, *body);
  return out;
}

Result<Bytes> encodeTattach(const Value& message) {
  auto tag = resolveU16(Member(message, "tag"), true);
  if (!tag) return Fail(Wrapped(tag.error(), "Tattach.tag"));
  auto fid = resolveU32(Member(message, "fid"), true);
  if (!fid) return Fail(Wrapped(fid.error(), "Tattach.fid"));
  auto afid = resolveU32(Member(message, "afid"), true);
  if (!afid) return Fail(Wrapped(afid.error(), "Tattach.afid"));
  auto uname = encodeStringField(message, "uname");
  if (!uname) return Fail(Wrapped(uname.error(), "Tattach.uname"));
  auto aname = encodeStringField(message, "aname");
  if (!aname) return Fail(Wrapped(aname.error(), "Tattach.aname"));
  // The name "NOFID" is not accepted here, though the same value can be given as a number or as
  // "0xffffffff".
  auto n_uname = resolveU32(Member(message, "n_uname"), false);
  if (!n_uname) return Fail(Wrapped(n_uname.error(), "Tattach.n_uname"));

  Bytes out;
  // 19 is the 7-byte header plus fid, afid and n_uname at 4 bytes each. The strings bring their
  // own prefixes: uname "abc" and aname "x" add 5 and 3, for 27. The actual bytes are counted,
  // whatever a len_override claims.
  size_t total = 19 + uname->size() + aname->size();
  out.reserve(total);
  AppendFrameHeader(&out, FrameHeader{static_cast<uint32_t>(total), styx::kTattach, *tag});
  AppendU32(&out, *fid);
  AppendU32(&out, *afid);
  AppendBytes(&out, *uname);
  AppendBytes(&out, *aname);
  AppendU32(&out, *n_uname);
  return out;
}

// Trailing bytes come first and update the size field; size_override follows so that it has the
// last word. A 27-byte frame with 2 trailing bytes gets size 29, and an override of 5 then
// replaces that with 5.
Status applyFrameOverrides(Bytes* frame, const Value& overrides) {
  if (!overrides.is_object()) return Failf("frame: want object, got {}", KindName(overrides));
  if (const Value* t = overrides.Find("trailing_raw")) {
    if (!t->is_string()) return Failf("frame.trailing_raw: want hex string, got {}", KindName(*t));
    auto extra = HexDecode(t->as_string());
    if (!extra) return Fail(Wrapped(extra.error(), "frame.trailing_raw"));
    AppendBytes(frame, *extra);
    PutU32(frame, 0, static_cast<uint32_t>(frame->size()));
  }
  if (const Value* s = overrides.Find("size_override")) {
    auto bits = IntegerBits(*s);
    if (!bits) return Failf("frame.size_override: want int, got {}", KindName(*s));
    PutU32(frame, 0, static_cast<uint32_t>(*bits));
  }
  return {};
}

Result<Bytes> EncodeMessage(const Value& message) {
  const Value* type = message.Find("type");
  if (!type) return Fail("message: missing required field \"type\"");
  Result<Bytes> frame;
  if (auto bits = IntegerBits(*type)) {
    // A number selects the generic form whatever its value, and its low 8 bits become the type
    // byte: 300 is sent as 44.
    frame = encodeGeneric(message, static_cast<uint8_t>(*bits));
  } else if (type->is_string()) {
    const std::string& name = type->as_string();
    // Checked before the name, so an unknown name with body_raw gets this error.
    if (Has(message, "body_raw")) {
      return Failf(
          "message: named type {} cannot be combined with body_raw (body_raw is for the generic "
          "numeric-type form)",
          Quote(name));
    }
    if (name != "Tattach") return Failf("message: unknown type name {}", Quote(name));
    frame = encodeTattach(message);
  } else {
    return Failf("message: type must be string or number; got {}", KindName(*type));
  }
  // The overrides below dereference frame, so an encoding error has to leave first.
  if (!frame) return frame;
  // A null "frame" reads as absent: no overrides.
  if (const Value* overrides = message.Find("frame"); overrides && !overrides->is_absent()) {
    if (auto s = applyFrameOverrides(&*frame, *overrides); !s) return Fail(s.error());
  }
  return frame;
}

}  // namespace corvin
