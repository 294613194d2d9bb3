// The help page. Its shape follows the name the program was invoked under
// (styx-test and dotl-test get a track-specific page), never --track.
#ifndef CORVIN_CLI_USAGE_H_
#define CORVIN_CLI_USAGE_H_

#include <ostream>
#include <string_view>
#include <vector>

#include "cli/flag_set.h"
#include "cli/listing.h"

namespace corvin {

// The fixed level tables of the help page; not derived from the fixtures.
const std::vector<LevelRow>& dotlLevelTable();
const std::vector<LevelRow>& styxLevelTable();

void usageHeader(std::ostream& out, std::string_view program, std::string_view derivedTrack);
void usagePrimer(std::ostream& out, std::string_view derivedTrack);
void usageLevels(std::ostream& out, std::string_view derivedTrack);
void usageExamples(std::ostream& out, std::string_view program, std::string_view derivedTrack);
void usageTracks(std::ostream& out, std::string_view derivedTrack);

// The whole page: the sections above, the exit codes and the options of `fs`.
void writeUsage(std::ostream& out, std::string_view program, std::string_view derivedTrack,
                const FlagSet& fs);

}  // namespace corvin

#endif  // CORVIN_CLI_USAGE_H_
