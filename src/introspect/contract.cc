/*
 * Judges what a server declares about itself, and what its trace shows, against a reference
 * derived from the loaded fixtures. Fixture base names are looked up in two fixed tables, and
 * Project folds the hits into sets of required legal edges, required illegal edges and mandated
 * codes. The checks turn boot dump records into an edge table and a code set, then compare these
 * with the projection or with a test's window of records. A table that contradicts itself ends
 * such a check early, with that one failure as its whole result.
 */
#include "introspect/contract.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>

namespace corvin::introspect {
namespace {

// Compared with a record's To field. CheckDeclarationVsObservation passes over fid records with
// this target, while TraceHasRejected looks for them.
constexpr std::string_view kRejected = "REJECTED";

// Keyed by the full base name because number prefixes repeat: 05_double_tlopen is found here,
// 05_frame_lies_about_body in mandatedTable. std::less<> lets find take a string_view without
// building a string first.
const std::map<std::string, Probe, std::less<>>& probeTable() {
  static const std::map<std::string, Probe, std::less<>> table = [] {
    // Makes a probe with a single setup edge. The state that edge leads to is not stored, so later
    // checks can only ask whether the state and event pair is declared.
    auto p = [](std::string_view setFrom, std::string_view setEvent, std::string_view from,
                std::string_view event) {
      return Probe{{Transition{std::string(setFrom), std::string(setEvent)}},
                   Transition{std::string(from), std::string(event)}};
    };
    const Probe doubleRead = p("CLEAN", "LOPEN_READ", "OPEN_READ", "LOPEN_READ");
    const Probe doubleDir = p("CLEAN", "LOPEN_DIR", "OPEN_DIR", "LOPEN_DIR");
    // OPEN_WRITE is reached through LCREATE here. 09_tread_on_o_wronly thus makes CLEAN with
    // LCREATE required legal and OPEN_WRITE with READ required illegal.
    const Probe readOnWrite = p("CLEAN", "LCREATE", "OPEN_WRITE", "READ");
    const Probe writeOnRead = p("CLEAN", "LOPEN_READ", "OPEN_READ", "WRITE");
    const Probe createOnDir = p("CLEAN", "LOPEN_DIR", "OPEN_DIR", "LCREATE");
    // Making a directory, symlink, node or link is the one event DIR_MUTATE, so these fixtures
    // share a probe and together add one illegal edge.
    const Probe mutateOnDir = p("CLEAN", "LOPEN_DIR", "OPEN_DIR", "DIR_MUTATE");
    const Probe readdirOnFile = p("CLEAN", "LOPEN_READ", "OPEN_READ", "READDIR");
    return std::map<std::string, Probe, std::less<>>{
        {"05_double_tlopen", doubleRead},
        {"06_double_tlopen_diod", doubleRead},
        {"07_double_tlopen_attach_fid_diod", doubleRead},
        {"08_double_tlopen_odirectory_diod", doubleDir},
        {"09_tread_on_o_wronly", readOnWrite},
        {"10_tread_on_o_wronly_diod", readOnWrite},
        {"11_twrite_on_o_rdonly", writeOnRead},
        {"12_twrite_on_o_rdonly_diod", writeOnRead},
        {"13_tlcreate_on_open_dir", createOnDir},
        {"14_tlcreate_on_open_dir_diod", createOnDir},
        {"15_tmkdir_on_open_dir", mutateOnDir},
        {"16_tmkdir_on_open_dir_diod", mutateOnDir},
        {"17_tsymlink_on_open_dir", mutateOnDir},
        {"18_tsymlink_on_open_dir_diod", mutateOnDir},
        {"19_tmknod_on_open_dir_diod", mutateOnDir},
        {"20_tlink_on_open_dir_diod", mutateOnDir},
        {"21_treaddir_on_regfile", readdirOnFile},
        {"22_treaddir_on_regfile_diod", readdirOnFile},
    };
  }();
  return table;
}

// Several fixtures may map to one code, and the Mandated set then holds it once. The strings live
// as long as the program, which is what lets MandatedCodeFor hand out views of them.
const std::map<std::string, std::string, std::less<>>& mandatedTable() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"01_frame_size_zero", "frame-size-underflow"},
      {"02_frame_size_six", "frame-size-underflow"},
      {"03_frame_size_too_large", "frame-size-over-cap"},
      {"04_frame_size_max_u32", "frame-size-over-cap"},
      {"05_frame_lies_about_body", "frame-size-lies"},
      {"28_offset_at_int64_max", "frame-size-lies"},
      {"06_trailing_bytes_after_tclunk", "trailing-bytes"},
      {"07_trailing_bytes_after_tgetattr", "trailing-bytes"},
      {"08_trailing_bytes_after_tattach", "trailing-bytes"},
      {"09_trailing_bytes_after_tstatfs", "trailing-bytes"},
      {"10_trailing_bytes_after_twrite_zerolen", "trailing-bytes"},
      {"11_invalid_utf8_in_tattach_uname", "invalid-utf8"},
      {"12_invalid_utf8_in_walk_wname", "invalid-utf8"},
      {"13_invalid_utf8_in_mkdir_name", "invalid-utf8"},
      {"14_invalid_utf8_in_lcreate_name", "invalid-utf8"},
      {"15_invalid_utf8_in_symlink_target", "invalid-utf8"},
      {"16_invalid_utf8_in_xattrwalk_name", "invalid-utf8"},
      {"17_invalid_utf8_in_xattrcreate_name", "invalid-utf8"},
      {"18_twrite_oversize_count", "oversize-count-alloc"},
      {"29_count_int_max", "oversize-count-alloc"},
      {"32_twrite_count_overruns_body", "oversize-count-alloc"},
      {"19_twalk_seventeen_names", "nwname-over-16"},
      {"23_twalk_huge_nwname", "nwname-over-16"},
      {"20_xattrcreate_huge_size", "length-prefix-lies"},
      {"21_symlink_name_len_lies", "length-prefix-lies"},
      {"22_lcreate_name_len_max_u16_truncated", "length-prefix-lies"},
      {"24_name_embedded_nul", "embedded-nul"},
      {"25_name_is_dot", "dot-name"},
      {"26_name_is_dotdot", "dotdot-name"},
      {"27_name_contains_slash", "slash-in-name"},
      {"30_tag_is_NOTAG", "notag-misuse"},
      {"31_fid_is_NOFID_in_walk_newfid", "nofid-misuse"},
  };
  return table;
}

// One matching tag is enough to drop a fixture, whatever its other tags say.
bool dontCare(const FixtureMeta& m) {
  return std::ranges::any_of(m.Tags, [](const std::string& t) {
    return t == "diod" || t == "target-diod" || t == "spec-ambiguous";
  });
}

// Collects the reasons of the validates records. Being a set, it drops repeats and gives the
// callers that walk it a sorted order.
std::set<std::string> declaredCodes(const std::vector<Record>& bootDump) {
  std::set<std::string> codes;
  for (const Record& r : bootDump) {
    if (r.Kind == RecordKind::kValidates) codes.insert(r.Reason);
  }
  return codes;
}

}  // namespace

// The directory goes first, then at most one ".json", so "a/b.json.json" gives "b.json". A path
// without a slash keeps its whole name, and one ending in a slash gives an empty string.
std::string fixtureBase(std::string_view path) {
  if (size_t slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (path.ends_with(".json")) path.remove_suffix(5);
  return std::string(path);
}

// Copies only the test's own tag list, so a level's tag can filter a fixture in Project only if
// that list already carries it.
std::vector<FixtureMeta> metasFromLevels(const std::vector<Level>& levels) {
  std::vector<FixtureMeta> metas;
  for (const Level& level : levels) {
    for (const Test& t : level.Tests) metas.push_back({t.Path, fixtureBase(t.Path), t.Tags});
  }
  return metas;
}

// Returns a copy, so callers may change or keep the probe without touching the shared table.
std::optional<Probe> ProbeFor(std::string_view base) {
  const auto& table = probeTable();
  auto it = table.find(base);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string_view> MandatedCodeFor(std::string_view base) {
  const auto& table = mandatedTable();
  auto it = table.find(base);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// Legal edges are removed from the illegal set only after every fixture has been read, since a
// later fixture's setup may match an earlier one's attempt. Doing it inside the loop would make
// the result depend on load order.
Projection Project(const std::vector<FixtureMeta>& metas) {
  Projection p;
  for (const FixtureMeta& m : metas) {
    if (dontCare(m)) continue;
    if (auto probe = ProbeFor(m.Base)) {
      p.RequiredIllegal.insert(probe->Attempt);
      p.RequiredLegal.insert(probe->Setup.begin(), probe->Setup.end());
    }
    if (auto code = MandatedCodeFor(m.Base)) p.Mandated.emplace(*code);
  }
  // A fixture's setup outranks another's probe: an edge some test needs to
  // take cannot also be one the reference forbids.
  for (const Transition& t : p.RequiredLegal) p.RequiredIllegal.erase(t);
  return p;
}

// A null `failure` is allowed: a conflict then still stops the walk but goes unreported. Otherwise
// it is cleared first, so a value left from an earlier call cannot pass for a new conflict.
DeclaredTable declaredTable(const std::vector<Record>& records, std::optional<Failure>* failure) {
  DeclaredTable table;
  if (failure) failure->reset();
  for (const Record& r : records) {
    if (r.Kind != RecordKind::kTable) continue;
    Transition key{r.From, r.Event};
    auto it = table.find(key);
    // Repeating an edge with the same target is harmless. OPEN_READ with READ going first to
    // OPEN_READ and then to CLEAN is a conflict, and is printed as {OPEN_READ, CLEAN}, the earlier
    // target first.
    if (it != table.end() && it->second != r.To) {
      if (failure) {
        *failure = Failure{"malformed-table", fmt::format("nondeterministic edge {} --{}--> {{{}, {}}}",
                                                          r.From, r.Event, it->second, r.To)};
      }
      // The table is partial at this point, holding the edges read before the conflict. The checks
      // below return on the failure and do not use it.
      return table;
    }
    table[key] = r.To;
  }
  return table;
}

// Searches outward from CLEAN, then reports the states that the search did not reach.
std::vector<Failure> CheckWellFormed(const std::vector<Record>& bootDump) {
  std::optional<Failure> bad;
  DeclaredTable table = declaredTable(bootDump, &bad);
  if (bad) return {*bad};
  std::set<std::string> reachable{"CLEAN"};
  // Repeats until a pass adds no state, because the map's sorted order need not follow the edges.
  // With CLEAN to OPEN_READ, OPEN_READ to OPEN_DIR and OPEN_DIR to XATTR_READ, the first pass
  // meets OPEN_DIR's edge too early, the second adds XATTR_READ and the third ends the loop.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [edge, to] : table) {
      // The insert runs only when the source is reachable, and its `second` is false for a known
      // state, so cycles and self-loops do not keep the loop going.
      if (reachable.contains(edge.From) && reachable.insert(to).second) grew = true;
    }
  }
  std::vector<Failure> out;
  auto unreachable = [&](const std::string& state) {
    if (!reachable.contains(state)) {
      out.push_back({"malformed-table",
                     fmt::format("state {} appears in the table but is unreachable from CLEAN", state)});
    }
  };
  // Reports once per mention rather than once per state: a lone self-loop on OPEN_DIR gives two
  // equal failures, one as source and one as target.
  for (const auto& [edge, to] : table) {
    unreachable(edge.From);
    unreachable(to);
  }
  return out;
}

// Edges are looked up by state and event alone, so a row counts as declared whatever its target.
// Failures come in three groups: illegal edges, then legal edges, then codes.
std::vector<Failure> CheckSubset(const Projection& projection, const std::vector<Record>& bootDump) {
  std::optional<Failure> bad;
  DeclaredTable table = declaredTable(bootDump, &bad);
  if (bad) return {*bad};
  std::set<std::string> codes = declaredCodes(bootDump);
  std::vector<Failure> out;
  for (const Transition& t : projection.RequiredIllegal) {
    if (table.contains(t)) {
      out.push_back({"looser-than-reference",
                     fmt::format("declared legal {} --{}--> but the reference requires it illegal",
                                 t.From, t.Event)});
    }
  }
  for (const Transition& t : projection.RequiredLegal) {
    if (!table.contains(t)) {
      out.push_back({"stricter-than-required-legal",
                     fmt::format("required-legal edge {} --{}--> is missing from the declared table",
                                 t.From, t.Event)});
    }
  }
  for (const std::string& code : projection.Mandated) {
    if (!codes.contains(code)) {
      out.push_back({"missing-mandated-decode-code",
                     fmt::format("decoder does not declare the mandated reason \"{}\" (no '9PI "
                                 "validates {}')",
                                 code, code)});
    }
  }
  return out;
}

// Declarations are taken from the boot dump only; table and validates records inside the window
// are ignored. Failures keep the order of the window.
std::vector<Failure> CheckDeclarationVsObservation(const std::vector<Record>& bootDump,
                                                   const std::vector<Record>& window) {
  std::optional<Failure> bad;
  DeclaredTable table = declaredTable(bootDump, &bad);
  if (bad) return {*bad};
  std::set<std::string> codes = declaredCodes(bootDump);
  std::vector<Failure> out;
  for (const Record& r : window) {
    if (r.Kind == RecordKind::kFid && r.To != kRejected) {
      // The target must match too. If CLEAN with LOPEN_READ is declared to reach OPEN_READ, a
      // trace showing OPEN_WRITE fails just like an undeclared pair.
      auto it = table.find(Transition{r.From, r.Event});
      if (it == table.end() || it->second != r.To) {
        out.push_back({"trace-contradicts-table",
                       fmt::format("traced fid {} {} --{}--> {} is not a declared edge", r.Fid,
                                   r.From, r.Event, r.To)});
      }
    } else if (r.Kind == RecordKind::kDecodeReject && !codes.contains(r.Reason)) {
      out.push_back({"undeclared-code-fired",
                     fmt::format("decode reject fired with reason \"{}\" (tag={} type={}) but it "
                                 "was never in the boot dump",
                                 r.Reason, r.Tag, r.MsgType)});
    }
  }
  return out;
}

bool TraceHasRejected(const std::vector<Record>& window) {
  return std::ranges::any_of(
      window, [](const Record& r) { return r.Kind == RecordKind::kFid && r.To == kRejected; });
}

// Expects the window of one test. The probe is tested for presence before its Attempt is read, and
// a probe whose edge was filtered out or outranked in Project is not checked.
std::vector<Failure> CheckProbeRejected(const Projection& projection, std::string_view base,
                                        const std::vector<Record>& window) {
  std::optional<Probe> probe = ProbeFor(base);
  if (!probe || !projection.RequiredIllegal.contains(probe->Attempt) || TraceHasRejected(window)) {
    return {};
  }
  return {Failure{"trace-contradicts-table",
                  fmt::format("required-illegal probe {} --{}--> produced no '9PI fid ... REJECTED' "
                              "record in the trace",
                              probe->Attempt.From, probe->Attempt.Event)}};
}

// Needs the trace of the whole run, since a code may fire in any one test. Codes that fired
// without being declared are left to CheckDeclarationVsObservation.
std::vector<Failure> SuiteDeclaredCodesFired(const std::vector<Record>& bootDump,
                                             const std::vector<Record>& trace) {
  std::set<std::string> fired;
  for (const Record& r : trace) {
    if (r.Kind == RecordKind::kDecodeReject) fired.insert(r.Reason);
  }
  std::vector<Failure> out;
  for (const std::string& code : declaredCodes(bootDump)) {
    if (!fired.contains(code)) {
      out.push_back({"declared-code-never-fires",
                     fmt::format("declared '9PI validates {}' but no level-20 mutation ever "
                                 "triggered it",
                                 code)});
    }
  }
  return out;
}

// Matches a marker anywhere in the name, so text around it does not matter. The same three level
// names are listed under two numberings, such as 21_fid_fsm and 17_fid_fsm.
bool introspectableLevel(std::string_view dirName) {
  static constexpr std::array<std::string_view, 6> kMarkers = {
      "20_wire_robustness", "21_fid_fsm", "23_introspection",
      "16_wire_robustness", "17_fid_fsm", "19_introspection"};
  return std::ranges::any_of(kMarkers,
                             [&](std::string_view m) { return dirName.find(m) != std::string_view::npos; });
}

}  // namespace corvin::introspect
