// Outputs that need no server: the listing of a track's levels and tests,
// and the aligned level table of the help page.
#ifndef CORVIN_CLI_LISTING_H_
#define CORVIN_CLI_LISTING_H_

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fixtures/fixture.h"

namespace corvin {

// How listing and versions obtain a track's fixtures; the built-in tree's
// build-time catalog by default (levels and tests without their steps),
// small in-memory suites in tests.
using LevelLoader =
    std::function<Result<std::vector<Level>>(std::string_view track, bool extended)>;
LevelLoader builtinLevelLoader();

// Every level of `track` with every test; 0, or 2 after writing
// "startup: <error>" to `err` when loading fails.
int listAll(std::ostream& out, std::ostream& err, bool extended, std::string_view track,
            const LevelLoader& load = builtinLevelLoader());

// One test line; `index` is the test's 0-based position in its level.
void renderListLine(std::ostream& out, size_t index, const Test& test);

struct LevelRow {
  int64_t number;
  std::string_view name;
  std::string_view description;
};

// "  <n>. <name> — <description>" per row, the em dashes aligned.
void writeLevels(std::ostream& out, const std::vector<LevelRow>& rows);

}  // namespace corvin

#endif  // CORVIN_CLI_LISTING_H_
