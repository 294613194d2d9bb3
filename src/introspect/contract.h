// The introspection contract: what a server's self-declaration (the boot
// dump of collector.h) must say, judged against a reference projected from
// the loaded fixtures, and what its traced behaviour must agree with.
//
// Vocabulary of the reference: states CLEAN (where every fid starts),
// OPEN_READ, OPEN_WRITE, OPEN_RDWR, OPEN_DIR, XATTR_READ, XATTR_WRITE;
// events LOPEN_READ, LOPEN_WRITE, LOPEN_RDWR, LOPEN_DIR, LCREATE, XATTRWALK,
// XATTRCREATE, DIR_MUTATE, WALK_FROM, READ, WRITE, READDIR. A fid record
// whose target is REJECTED says the fid did not move.
//
// Failure codes and their exact details:
//   malformed-table               "nondeterministic edge %s --%s--> {%s, %s}"
//   malformed-table               "state %s appears in the table but is unreachable from CLEAN"
//   looser-than-reference         "declared legal %s --%s--> but the reference requires it illegal"
//   stricter-than-required-legal  "required-legal edge %s --%s--> is missing from the declared table"
//   missing-mandated-decode-code  "decoder does not declare the mandated reason \"%s\" (no '9PI validates %s')"
//   trace-contradicts-table       "traced fid %d %s --%s--> %s is not a declared edge"
//   trace-contradicts-table       "required-illegal probe %s --%s--> produced no '9PI fid ... REJECTED' record in the trace"
//   undeclared-code-fired         "decode reject fired with reason \"%s\" (tag=%d type=%d) but it was never in the boot dump"
//   declared-code-never-fires     "declared '9PI validates %s' but no level-20 mutation ever triggered it"
// Where several failures of one step arise, they come in the sets' sorted
// order, so a report is the same from run to run.
//
// The probe and mandated-code tables are built on first use and read-only.
// Every function here is pure; safe from any thread.
#ifndef CORVIN_INTROSPECT_CONTRACT_H_
#define CORVIN_INTROSPECT_CONTRACT_H_

#include <compare>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures/fixture.h"
#include "introspect/collector.h"
#include "run/observer.h"

namespace corvin::introspect {

struct Transition {
  std::string From;
  std::string Event;
  auto operator<=>(const Transition&) const = default;
};

// A fixture's way to its probe state (each edge required legal) and the
// edge it then attempts (required illegal).
struct Probe {
  std::vector<Transition> Setup;
  Transition Attempt;
};

// One test of the loaded suite, as the reference sees it.
struct FixtureMeta {
  std::string Path;
  std::string Base;               // file name without directory and ".json"
  std::vector<std::string> Tags;  // level tags included
};

struct Projection {
  std::set<Transition> RequiredLegal;
  std::set<Transition> RequiredIllegal;
  std::set<std::string> Mandated;
};

// A fixture's file name without directory and without a final ".json".
std::string fixtureBase(std::string_view path);

// Every test of every level, selected or not, in load order.
std::vector<FixtureMeta> metasFromLevels(const std::vector<Level>& levels);

// The probe a fixture of this base name makes, if the reference knows it.
std::optional<Probe> ProbeFor(std::string_view base);
// The decoder code a fixture of this base name must make fire, if any.
std::optional<std::string_view> MandatedCodeFor(std::string_view base);

// Fixtures tagged diod, target-diod or spec-ambiguous do not contribute.
Projection Project(const std::vector<FixtureMeta>& metas);

using DeclaredTable = std::map<Transition, std::string>;
// The table records of `records` as a map; the first conflicting target
// ends the walk with the nondeterministic-edge failure.
DeclaredTable declaredTable(const std::vector<Record>& records, std::optional<Failure>* failure);

std::vector<Failure> CheckWellFormed(const std::vector<Record>& bootDump);
std::vector<Failure> CheckSubset(const Projection& projection, const std::vector<Record>& bootDump);
std::vector<Failure> CheckDeclarationVsObservation(const std::vector<Record>& bootDump,
                                                   const std::vector<Record>& window);
// Whether the window holds a fid record whose target is REJECTED.
bool TraceHasRejected(const std::vector<Record>& window);
// The required-illegal probe check of one passing test.
std::vector<Failure> CheckProbeRejected(const Projection& projection, std::string_view base,
                                        const std::vector<Record>& window);
std::vector<Failure> SuiteDeclaredCodesFired(const std::vector<Record>& bootDump,
                                             const std::vector<Record>& trace);

// Whether the overlay checks tests of the level in this directory.
bool introspectableLevel(std::string_view dirName);

}  // namespace corvin::introspect

#endif  // CORVIN_INTROSPECT_CONTRACT_H_
