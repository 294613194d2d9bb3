#include "wire/message_encoder.h"

#include <gtest/gtest.h>

#include "wire/test_hex.h"

namespace corvin {
namespace {

Value J(std::string_view json) {
  auto v = ParseJson(json);
  if (!v) ADD_FAILURE() << "bad test JSON: " << json;
  return v ? *v : Value();
}

// The Tattach of the worked example with `extra` members merged over it.
std::string Tattach(std::string_view extra = "") {
  std::string base = R"("type": "Tattach", "tag": 1, "fid": 0, "afid": "NOFID", "aname": "", "n_uname": 1000)";
  return fmt::format("{{{}{}{}}}", base, extra.empty() ? "" : ", ", extra);
}

TEST(MessageEncoderTest, Frames) {
  struct Case { const char* name; std::string json; const char* want; };
  const Case cases[] = {
      {"tattach", Tattach(R"("uname": "user")"),
       "1b000000 68 0100 00000000 ffffffff 0400 75736572 0000 e8030000"},
      {"len_override", Tattach(R"("uname": {"value": "user", "len_override": 100})"),
       "1b000000 68 0100 00000000 ffffffff 6400 75736572 0000 e8030000"},
      {"value without override", Tattach(R"("uname": {"value": "user"})"),
       "1b000000 68 0100 00000000 ffffffff 0400 75736572 0000 e8030000"},
      {"len_override low 16 bits", Tattach(R"("uname": {"value": "", "len_override": 65537})"),
       "17000000 68 0100 00000000 ffffffff 0100 0000 e8030000"},
      {"uname_raw", Tattach(R"("uname_raw": "0500414243")"),
       "1a000000 68 0100 00000000 ffffffff 0500414243 0000 e8030000"},
      {"trailing_raw", Tattach(R"("uname": "user", "frame": {"trailing_raw": "00"})"),
       "1c000000 68 0100 00000000 ffffffff 0400 75736572 0000 e8030000 00"},
      {"trailing_raw then size_override",
       Tattach(R"("uname": "user", "frame": {"trailing_raw": "00", "size_override": 7})"),
       "07000000 68 0100 00000000 ffffffff 0400 75736572 0000 e8030000 00"},
      {"null frame is no frame", Tattach(R"("uname": "user", "frame": null)"),
       "1b000000 68 0100 00000000 ffffffff 0400 75736572 0000 e8030000"},
      {"generic tclunk", R"({"type": 120, "tag": "0x10", "body_raw": "01000000"})",
       "0b000000 78 1000 01000000"},
      {"generic empty body", R"({"type": 120, "tag": 1, "body_raw": ""})", "07000000 78 0100"},
      {"NOTAG", R"({"type": 120, "tag": "NOTAG", "body_raw": ""})", "07000000 78 ffff"},
      {"tag 65536 number", R"({"type": 120, "tag": 65536, "body_raw": ""})", "07000000 78 0000"},
      {"tag negative number", R"({"type": 120, "tag": -1, "body_raw": ""})", "07000000 78 ffff"},
      {"tag truncated toward zero", R"({"type": 120, "tag": 2.9, "body_raw": ""})", "07000000 78 0200"},
      {"tag beyond 64 bits", R"({"type": 120, "tag": 1e30, "body_raw": ""})", "07000000 78 0000"},
      {"hex tag upper prefix", R"({"type": 120, "tag": "0XfF", "body_raw": ""})", "07000000 78 ff00"},
      {"type low 8 bits", R"({"type": 376.5, "tag": 0, "body_raw": "AB"})", "08000000 78 0000 ab"},
      {"fid beyond 32 bits", Tattach(R"("uname": "", "fid": 4294967301)"),
       "17000000 68 0100 05000000 ffffffff 0000 0000 e8030000"},
      {"fid and afid as text", Tattach(R"("uname": "", "fid": "0xffffffff", "afid": "7")"),
       "17000000 68 0100 ffffffff 07000000 0000 0000 e8030000"},
      {"unknown keys ignored", R"({"type": 120, "tag": 1, "body_raw": "", "note": 5})",
       "07000000 78 0100"},
  };
  for (const auto& c : cases) {
    auto r = EncodeMessage(J(c.json));
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(HexEncode(*r), HexEncode(Hx(c.want))) << c.name;
  }
}

TEST(MessageEncoderTest, IntegerValuesFromTheProgram) {
  // Saved values made by the program are integers rather than doubles.
  Object m{{"type", Value(int64_t{120})}, {"tag", Value(int64_t{0x10001})}, {"body_raw", Value("")}};
  auto r = EncodeMessage(Value(m));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(HexEncode(*r), "0700000078" "0100");
}

TEST(MessageEncoderTest, Errors) {
  struct Case { const char* name; std::string json; const char* err; };
  const Case cases[] = {
      {"no type", R"({"tag": 1})", "message: missing required field \"type\""},
      {"named with body_raw", R"({"type": "Tattach", "body_raw": "00"})",
       "message: named type \"Tattach\" cannot be combined with body_raw (body_raw is for the generic "
       "numeric-type form)"},
      {"unknown name", R"({"type": "Twalk", "tag": 1})", "message: unknown type name \"Twalk\""},
      {"type bool", R"({"type": true})", "message: type must be string or number; got bool"},
      {"type null", R"({"type": null})", "message: type must be string or number; got <nil>"},
      {"generic with fid", R"({"type": 120, "tag": 1, "fid": 1, "uname": "u", "body_raw": ""})",
       "generic form (numeric type) does not accept named field \"fid\"; use body_raw"},
      {"generic with aname_raw", R"({"type": 120, "tag": 1, "aname_raw": "", "n_uname": 1})",
       "generic form (numeric type) does not accept named field \"aname_raw\"; use body_raw"},
      {"generic no tag", R"({"type": 120, "body_raw": ""})",
       "generic.tag: u16 field: unexpected type <nil>"},
      {"generic tag list", R"({"type": 120, "tag": [1], "body_raw": ""})",
       "generic.tag: u16 field: unexpected type []interface {}"},
      {"tag 65536 text", R"({"type": 120, "tag": "65536", "body_raw": ""})",
       "generic.tag: u16 field: cannot parse string \"65536\": value out of range"},
      {"tag bare 0x", R"({"type": 120, "tag": "0x", "body_raw": ""})",
       "generic.tag: u16 field: cannot parse string \"0x\": invalid syntax"},
      {"tag negative text", R"({"type": 120, "tag": "-1", "body_raw": ""})",
       "generic.tag: u16 field: cannot parse string \"-1\": invalid syntax"},
      {"tag empty text", R"({"type": 120, "tag": "", "body_raw": ""})",
       "generic.tag: u16 field: cannot parse string \"\": invalid syntax"},
      {"tag NOFID", R"({"type": 120, "tag": "NOFID", "body_raw": ""})",
       "generic.tag: u16 field: cannot parse string \"NOFID\": invalid syntax"},
      {"no body_raw", R"({"type": 120, "tag": 1})", "generic.body_raw: want hex string, got <nil>"},
      {"body_raw number", R"({"type": 120, "tag": 1, "body_raw": 1})",
       "generic.body_raw: want hex string, got float64"},
      {"body_raw odd", R"({"type": 120, "tag": 1, "body_raw": "010"})",
       "generic.body_raw: encoding/hex: odd length hex string"},
      {"tattach no tag", R"({"type": "Tattach"})", "Tattach.tag: u16 field: unexpected type <nil>"},
      {"fid out of range", Tattach(R"("uname": "", "fid": "0x100000000")"),
       "Tattach.fid: u32 field: cannot parse string \"0x100000000\": value out of range"},
      {"fid decimal out of range", Tattach(R"("uname": "", "fid": "99999999999999999999999")"),
       "Tattach.fid: u32 field: cannot parse string \"99999999999999999999999\": value out of range"},
      {"afid bool", Tattach(R"("uname": "", "afid": false)"),
       "Tattach.afid: u32 field: unexpected type bool"},
      {"no uname", Tattach(), "Tattach.uname: missing field uname (or uname_raw)"},
      {"uname number", Tattach(R"("uname": 5)"),
       "Tattach.uname: uname: want string or {value, len_override}, got float64"},
      {"uname value not string", Tattach(R"("uname": {"value": 5})"),
       "Tattach.uname: uname.value: want string, got float64"},
      {"uname no value", Tattach(R"("uname": {"len_override": 5})"),
       "Tattach.uname: uname.value: want string, got <nil>"},
      {"uname len_override text", Tattach(R"("uname": {"value": "x", "len_override": "3"})"),
       "Tattach.uname: uname.len_override: want int, got string"},
      {"uname_raw number", Tattach(R"("uname_raw": 12)"),
       "Tattach.uname: uname_raw: want hex string, got float64"},
      {"uname_raw bad hex", Tattach(R"("uname_raw": "zz")"),
       "Tattach.uname: uname_raw: encoding/hex: invalid byte: U+007A 'z'"},
      {"both aname forms", Tattach(R"("uname": "u", "aname_raw": "0000")"),
       "Tattach.aname: aname and aname_raw are mutually exclusive"},
      {"n_uname NOFID", R"({"type": "Tattach", "tag": 1, "fid": 0, "afid": 0, "uname": "", "aname": "", "n_uname": "NOFID"})",
       "Tattach.n_uname: u32 field: cannot parse string \"NOFID\": invalid syntax"},
      {"n_uname absent", R"({"type": "Tattach", "tag": 1, "fid": 0, "afid": 0, "uname": "", "aname": ""})",
       "Tattach.n_uname: u32 field: unexpected type <nil>"},
      {"frame not object", Tattach(R"("uname": "", "frame": "00")"), "frame: want object, got string"},
      {"trailing_raw number", Tattach(R"("uname": "", "frame": {"trailing_raw": 0})"),
       "frame.trailing_raw: want hex string, got float64"},
      {"trailing_raw odd", Tattach(R"("uname": "", "frame": {"trailing_raw": "0"})"),
       "frame.trailing_raw: encoding/hex: odd length hex string"},
      {"size_override text", Tattach(R"("uname": "", "frame": {"size_override": "7"})"),
       "frame.size_override: want int, got string"},
      // The message's own fields fail before the overrides are looked at.
      {"field error first", Tattach(R"("uname": 1, "frame": 1)"),
       "Tattach.uname: uname: want string or {value, len_override}, got float64"},
  };
  for (const auto& c : cases) {
    auto r = EncodeMessage(J(c.json));
    ASSERT_FALSE(r) << c.name << ": " << HexEncode(*r);
    EXPECT_EQ(r.error().message(), c.err) << c.name;
  }
}

}  // namespace
}  // namespace corvin
