// The --validate mode: explain one hex-encoded 9P frame.
#ifndef CORVIN_DIAG_VALIDATE_H_
#define CORVIN_DIAG_VALIDATE_H_

#include <iosfwd>
#include <string>

namespace corvin {

// Reads the first line of the file `fileName`, or of `in` when the name is
// empty, decodes it as hex and prints the frame's structure (exit code 0) or
// the explanation of what is wrong with it (1) to `out`. An unreadable file
// or bad hex is reported on `err` with exit code 2.
int runValidate(const std::string& fileName, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace corvin

#endif  // CORVIN_DIAG_VALIDATE_H_
