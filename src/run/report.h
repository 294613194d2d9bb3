// Every line a run writes about levels and tests: headers, pass and skip
// lines, the failure report that teaches what to fix, the stop notice, the
// summary and the introspection report. The drivers decide what happened;
// these functions decide how it reads. No colour, ever.
#ifndef CORVIN_RUN_REPORT_H_
#define CORVIN_RUN_REPORT_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/value.h"
#include "fixtures/fixture.h"
#include "interp/step_loop.h"
#include "run/observer.h"

namespace corvin {

// "[codename] " or "" for a test without one.
std::string codenameTag(const Test& test);

// "\n Level <order>: <name>\n"
void printLevelHeader(std::ostream& out, const Level& level);

// "   ok  [c] name", with "  (<duration>)" when verbose.
void printTestPass(std::ostream& out, const Test& test, Duration elapsed, bool verbose);

// "  skip  [c] name (requires: a, b)" with the test's whole requires list.
void printTestSkip(std::ostream& out, const Test& test, const std::vector<std::string>& required);

// "  skip  [c] name (tag: t)"
void printTestSkipTag(std::ostream& out, const Test& test, std::string_view tag);

// The failure report: the steps that ran with their statuses, the reason,
// the expectation that failed (if that is what failed) and the hint.
void printTestFail(std::ostream& out, const Level& level, const Test& test,
                   const TestOutcome& outcome);

// Where the run stopped and how far it got. `position` is 1-based among all
// of the level's tests, filtered or not; `levelIndex` is 0-based.
void printStoppedAt(std::ostream& out, const Level& level, int64_t position,
                    int64_t levelTestCount, int64_t passed, int64_t skipped, int64_t levelIndex,
                    int64_t totalTests, int64_t levelCount);

// The report of an introspection check that failed after a passing test.
void printIntrospectFailure(std::ostream& out, const Level& level, const Test& test,
                            const std::vector<Failure>& failures);

// "\n All <n> tests passed across <l> levels[, <s> skipped].\n"
void printSummary(std::ostream& out, int64_t passed, int64_t levelCount, int64_t skipped);

// "999ms" below one second, "1.50s" from one second on.
std::string formatTestDuration(Duration elapsed);

// "k=v, k=v" in key order; "" for no arguments. Whole numbers print as
// integers; strings inside lists and maps are quoted ("names=[\"\"]").
std::string renderArgs(const Object& args);
// A map through renderMap, anything else in its default text form.
std::string renderResult(const Value& result);
// Compact JSON, sorted keys, web-escaped; renderMap when it cannot be JSON.
std::string renderExpect(const Object& expect);
// "{k=v, k=v}" in key order.
std::string renderMap(const Object& m);

}  // namespace corvin

#endif  // CORVIN_RUN_REPORT_H_
