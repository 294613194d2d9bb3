// Which tests of a suite a run executes, skips or passes over, and the
// counters both drivers keep while they walk the levels.
#ifndef CORVIN_RUN_SELECTION_H_
#define CORVIN_RUN_SELECTION_H_

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "run/options.h"
#include "fixtures/fixture.h"

namespace corvin {

// The first of `tags`, in their order, that is in `skip`; "" for none.
std::string matchAnyTag(const std::vector<std::string>& tags, const std::set<std::string>& skip);

// Every entry of `required` is in `caps` (an empty list always is).
bool capsSatisfied(const std::vector<std::string>& required, const std::set<std::string>& caps);

// The number of tests in all levels, selected or not.
int64_t suiteTotals(const std::vector<Level>& levels);

// --caps, plus "introspect" under --introspect whatever the target.
std::set<std::string> capSetWithIntrospect(const cliFlags& flags);

// What a run does with one test.
struct Selection {
  enum class Kind {
    kPassOver,      // filtered out by --test or --codename: no line, no count
    kSkipTag,       // carries a --skip tag
    kSkipRequires,  // needs a capability the run lacks
    kRun,
  };
  Kind kind = Kind::kRun;
  std::string tag;  // the tag that caused kSkipTag
};

// The selection rules in their order: --test substring, --codename exact,
// skip tags, required capabilities.
Selection selectTest(const Test& test, const cliFlags& flags, const std::set<std::string>& skip,
                     const std::set<std::string>& caps);

// When --test or --codename is given and no test of `levels` passes both,
// the sentence that says so ("no test of the styx track matches --codename
// \"typo\""); empty otherwise. A selection that runs nothing must not read
// as a clean pass.
std::string emptySelectionMessage(const std::vector<Level>& levels, const cliFlags& flags);

// Kept by a driver for one run.
struct runCounters {
  int64_t passed = 0;
  int64_t skipped = 0;
  int64_t levelIndex = 0;  // 0-based; the number of levels once the loop ends
  int64_t totalTests = 0;
};

}  // namespace corvin

#endif  // CORVIN_RUN_SELECTION_H_
