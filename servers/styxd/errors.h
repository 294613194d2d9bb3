// The error vocabulary of the server. Every refusal names one of the
// canonical strings the Linux v9fs client maps back to an errno (it compares
// them byte for byte, so they are spelled exactly as the kernel's table has
// them) and a detail sentence for people. Whether the detail reaches the wire
// is decided in one place only: Session::ErrorReply.
#ifndef STYXD_ERRORS_H_
#define STYXD_ERRORS_H_

#include <string>
#include <string_view>
#include <utility>

namespace corvin::styxd {

inline constexpr std::string_view kENOENT = "No such file or directory";
inline constexpr std::string_view kEEXIST = "File exists";
inline constexpr std::string_view kEACCES = "Permission denied";
inline constexpr std::string_view kENOTDIR = "Not a directory";
inline constexpr std::string_view kEISDIR = "Is a directory";
inline constexpr std::string_view kEINVAL = "Invalid argument";
inline constexpr std::string_view kEFBIG = "File too large";
inline constexpr std::string_view kEBADF = "Bad file descriptor";
inline constexpr std::string_view kENOTEMPTY = "Directory not empty";
inline constexpr std::string_view kEBUSY = "Device or resource busy";
inline constexpr std::string_view kEIO = "Input/output error";
inline constexpr std::string_view kENOSYS = "Function not implemented";
inline constexpr std::string_view kENOSPC = "No space left on device";

// One refusal: the canonical string and what exactly went wrong.
struct StyxError {
  std::string_view canonical;
  std::string detail;
};

inline StyxError Refuse(std::string_view canonical, std::string detail) {
  return StyxError{canonical, std::move(detail)};
}

}  // namespace corvin::styxd

#endif  // STYXD_ERRORS_H_
