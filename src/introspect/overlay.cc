/*
 * Applies the contract checks during a test run, feeding them from one collector. On the
 * kTrackDotl track a mark is taken before each test, and when the test passes, the records since
 * that mark form its window. The boot dump and window are then judged against the projection built
 * at construction. At the end the whole trace is searched for declared codes that did not fire.
 */
#include "introspect/overlay.h"

#include <fmt/format.h>

#include "run/options.h"

namespace corvin::introspect {
Overlay::Overlay(std::string_view track, const std::vector<Level>& levels,
                 std::shared_ptr<ByteWriter> passthrough)
    : dotl_(track == kTrackDotl), collector_(std::move(passthrough)) {
  if (dotl_) projection_ = Project(metasFromLevels(levels));
}

void Overlay::testStarting() {
  if (dotl_) startMark_ = collector_.Mark();
}

std::vector<Failure> Overlay::testPassed(std::ostream& out, const Level& level, const Test& test) {
  if (!introspectableLevel(level.DirName)) return {};
  std::vector<Record> boot = collector_.BootDump();
  if (boot.empty()) {
    if (!noteWritten_) {
      out << "  introspect: server emitted no 9PI records — skipping introspection overlay (set "
             "9PTEST_INTROSPECT=1 / implement the contract).\n";
      noteWritten_ = true;
    }
    return {};
  }
  // Set before the track is looked at, so runFinished makes its suite check on other tracks too.
  checked_ = true;
  if (!dotl_) return {};
  std::vector<Record> window =
      collector_.Slice(static_cast<int64_t>(startMark_), static_cast<int64_t>(collector_.Mark()));
  std::vector<Failure> failures = CheckWellFormed(boot);
  auto append = [&](std::vector<Failure> more) {
    failures.insert(failures.end(), std::make_move_iterator(more.begin()),
                    std::make_move_iterator(more.end()));
  };
  append(CheckSubset(projection_, boot));
  append(CheckDeclarationVsObservation(boot, window));
  append(CheckProbeRejected(projection_, fixtureBase(test.Path), window));
  return failures;
}

// Returns true when failures were found, and false if no boot dump was ever seen.
bool Overlay::runFinished(std::ostream& out) {
  if (!checked_) return false;
  std::vector<Failure> failures = SuiteDeclaredCodesFired(
      collector_.BootDump(), collector_.Slice(0, static_cast<int64_t>(collector_.Mark())));
  std::string buf;
  for (const Failure& f : failures) buf += fmt::format("  introspect: {} — {}\n", f.Code, f.Detail);
  out << buf;
  return !failures.empty();
}

bool wantsOverlay(bool introspectFlag, const Target& target) {
  return introspectFlag && target.Scheme == "stdio";
}

}  // namespace corvin::introspect
