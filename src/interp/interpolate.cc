/*
 * Builds new values in which references are replaced by saved ones, leaving its inputs untouched.
 * Interpolate chooses by kind: lists and objects recurse element by element, strings go to
 * InterpolateString, and other kinds are returned as they are. InterpolateString cuts the pointer
 * text out with a regular expression and hands it to Resolve, whose Walk follows one token at a
 * time. Errors come back as results; a container stops at its first failing element, while a
 * string goes on to try its later references.
 */
#include "interp/interpolate.h"

#include <charconv>
#include <optional>
#include <string>

#include <re2/re2.h>

namespace corvin {

namespace {

// Both patterns are greedy, so blanks before the closing braces land inside
// the captured pointer; Reference() trims them so that "{{ /a }}" reads like
// "{{/a}}", as blanks after the opening braces already do.
const RE2& WholePattern() {
  // As [^}]* cannot cross a closing brace, "{{/a}}{{/b}}" does not match here and is handled as
  // text holding two references.
  static const RE2 re(R"(^\{\{\s*(/[^}]*)\s*\}\}$)");
  return re;
}

const RE2& EmbeddedPattern() {
  static const RE2 re(R"(\{\{\s*(/[^}]*)\s*\}\})");
  return re;
}

// The characters \s matches.
bool IsPatternSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::string_view Reference(std::string_view captured) {
  while (!captured.empty() && IsPatternSpace(captured.back())) captured.remove_suffix(1);
  return captured;
}

// The two passes must keep this order. "~01" holds no "~1" pair, so the first pass leaves it alone
// and the second gives "~1"; swapped, they would end at "/". A "~" before any other character, or
// at the end, is kept.
std::string Unescape(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size() && token[i + 1] == '1') {
      out += '/';
      ++i;
    } else {
      out += token[i];
    }
  }
  std::string done;
  done.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '~' && i + 1 < out.size() && out[i + 1] == '0') {
      done += '~';
      ++i;
    } else {
      done += out[i];
    }
  }
  return done;
}

// A decimal integer with an optional sign, as an index token is read.
bool ParseIndex(std::string_view s, int64_t* out) {
  // from_chars accepts a minus but not a plus, so one plus is dropped first: "+1" reads as 1,
  // "++1" is refused.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, 10);
  // Comparing p with the end refuses trailing characters, as in "1x"; a number too big for int64_t
  // is refused through ec.
  return ec == std::errc() && p == s.data() + s.size();
}

// One step of the walk from cur by the (unescaped) token.
Result<const Value*> Descend(const Value& cur, std::string_view pointer, const std::string& token) {
  if (cur.is_list()) {
    const List& l = cur.as_list();
    int64_t n = 0;
    // ParseIndex lets "-1" through, so the negative test has to come before the cast to size_t
    // below.
    if (!ParseIndex(token, &n) || n < 0 || n >= static_cast<int64_t>(l.size())) {
      return Failf("pointer {}: bad index {} (len={})", Quote(pointer), Quote(token), l.size());
    }
    return &l[static_cast<size_t>(n)];
  }
  if (cur.is_object()) {
    const Value* next = cur.Find(token);
    if (next == nullptr) return Failf("pointer {}: no key {}", Quote(pointer), Quote(token));
    return next;
  }
  return Failf("pointer {}: cannot descend into {} at {}", Quote(pointer), KindName(cur),
               Quote(token));
}

// Walks pointer from a root that is either an object (the saved values) or
// any value. Exactly one of root_obj and root_val is set.
Result<Value> Walk(const Object* root_obj, const Value* root_val, std::string_view pointer) {
  if (pointer.empty()) return root_obj != nullptr ? Value(*root_obj) : *root_val;
  if (pointer[0] != '/') return Failf("pointer {}: must start with '/'", Quote(pointer));
  // Null here means the walk still stands at root_obj; the first token is then looked up there,
  // and cur is set from that point on.
  const Value* cur = root_val;
  size_t pos = 1;
  while (true) {
    // For "/a/0" the first round finds the slash at 2 and takes "a"; the second starts at 3, finds
    // none and takes "0" as the last token. "/" alone gives one empty token.
    size_t slash = pointer.find('/', pos);
    std::string token =
        Unescape(pointer.substr(pos, slash == std::string_view::npos ? slash : slash - pos));
    if (cur == nullptr) {
      auto it = root_obj->find(token);
      if (it == root_obj->end()) return Failf("pointer {}: no key {}", Quote(pointer), Quote(token));
      cur = &it->second;
    } else {
      Result<const Value*> next = Descend(*cur, pointer, token);
      if (!next) return std::unexpected(next.error());
      cur = *next;
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return *cur;
}

Result<Value> InterpolateString(const std::string& s, const Object& saved) {
  if (s.find("{{") == std::string::npos) return Value(s);
  re2::StringPiece group;
  if (RE2::FullMatch(s, WholePattern(), &group)) {
    return Resolve(saved, Reference(std::string_view(group.data(), group.size())));
  }
  const RE2& re = EmbeddedPattern();
  re2::StringPiece input(s);
  re2::StringPiece m[2];
  std::string out;
  size_t pos = 0;
  std::optional<Error> last_err;
  // Matching runs over s and not out, so substituted text is not scanned again. With root saved as
  // 1, "fid={{/root}}" gives start 4, appends "fid=" and "1", and moves pos to 13, the end of s.
  while (pos <= s.size() && re.Match(input, pos, s.size(), RE2::UNANCHORED, m, 2)) {
    size_t start = static_cast<size_t>(m[0].data() - s.data());
    out.append(s, pos, start - pos);
    Result<Value> v = Resolve(saved, Reference(std::string_view(m[1].data(), m[1].size())));
    if (v) {
      out += FormatValue(*v);
    } else {
      last_err = v.error();
      out.append(m[0].data(), m[0].size());
    }
    pos = start + m[0].size();  // a match is never empty
  }
  // Checked only after the loop, so a later failure replaces an earlier one; the partly built text
  // is then dropped.
  if (last_err) return std::unexpected(*last_err);
  out.append(s, pos, std::string::npos);
  return Value(std::move(out));
}

}  // namespace

Result<Value> Resolve(const Value& root, std::string_view pointer) {
  return Walk(nullptr, &root, pointer);
}

Result<Value> Resolve(const Object& root, std::string_view pointer) {
  return Walk(&root, nullptr, pointer);
}

Result<Object> InterpolateArgs(const Object& args, const Object& saved) {
  Object out;
  for (const auto& [k, e] : args) {
    Result<Value> r = Interpolate(e, saved);
    if (!r) return std::unexpected(r.error());
    out.emplace_hint(out.end(), k, std::move(*r));
  }
  return out;
}

Result<Value> Interpolate(const Value& v, const Object& saved) {
  switch (v.kind()) {
    case Value::Kind::kString:
      return InterpolateString(v.as_string(), saved);
    case Value::Kind::kList: {
      List out;
      out.reserve(v.as_list().size());
      for (const Value& e : v.as_list()) {
        Result<Value> r = Interpolate(e, saved);
        if (!r) return r;
        out.push_back(std::move(*r));
      }
      return Value(std::move(out));
    }
    case Value::Kind::kObject: {
      Result<Object> o = InterpolateArgs(v.as_object(), saved);
      if (!o) return std::unexpected(o.error());
      return Value(std::move(*o));
    }
    default:
      return v;
  }
}

}  // namespace corvin
