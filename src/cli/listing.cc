#include "cli/listing.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "fixtures/catalog.h"

namespace corvin {

LevelLoader builtinLevelLoader() {
  // The build has loaded and checked every fixture already and kept what a
  // listing and the versions show; nothing is parsed here.
  return [](std::string_view track, bool /*extended*/) -> Result<std::vector<Level>> {
    return catalogLevelsForTrack(track);
  };
}

int listAll(std::ostream& out, std::ostream& err, bool extended, std::string_view track,
            const LevelLoader& load) {
  auto levels = load(track, extended);
  if (!levels) {
    err << "startup: " << levels.error().message() << '\n';
    return 2;
  }
  for (const Level& level : *levels) {
    out << fmt::format("Level {}: {}\n", level.Order, level.Name);
    for (size_t i = 0; i < level.Tests.size(); ++i) renderListLine(out, i, level.Tests[i]);
    out << '\n';
  }
  return 0;
}

void renderListLine(std::ostream& out, size_t index, const Test& test) {
  std::string prefix = test.Codename.empty() ? "" : "[" + test.Codename + "] ";
  if (test.Tags.empty()) {
    out << fmt::format("  {}. {}{}\n", index + 1, prefix, test.Name);
  } else {
    out << fmt::format("  {}. {}{} (tags: {})\n", index + 1, prefix, test.Name,
                       fmt::join(test.Tags, ","));
  }
}

namespace {

// Columns as a terminal counts them: UTF-8 continuation bytes take none.
size_t columns(std::string_view s) {
  return static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace

void writeLevels(std::ostream& out, const std::vector<LevelRow>& rows) {
  std::vector<std::string> heads;
  size_t width = 0;
  for (const LevelRow& row : rows) {
    heads.push_back(fmt::format("{}. {}", row.number, row.name));
    width = std::max(width, columns(heads.back()));
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    out << "  " << heads[i] << std::string(width - columns(heads[i]), ' ') << " — "
        << rows[i].description << '\n';
  }
}

}  // namespace corvin
