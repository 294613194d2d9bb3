// The errno vocabulary of the server. 9P2000.L carries a bare Linux errno in
// Rlerror, so a refusal is a number; the detail sentence exists for people
// reading traces and tests and never reaches the wire. Session::ErrorReply
// is the one place an Rlerror is built.
#ifndef DOTLD_ERRORS_H_
#define DOTLD_ERRORS_H_

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace corvin::dotld {

inline constexpr uint32_t kEPERM = 1;
inline constexpr uint32_t kENOENT = 2;
inline constexpr uint32_t kEIO = 5;
inline constexpr uint32_t kE2BIG = 7;
inline constexpr uint32_t kEBADF = 9;
inline constexpr uint32_t kEACCES = 13;
inline constexpr uint32_t kEEXIST = 17;
inline constexpr uint32_t kEBUSY = 16;
inline constexpr uint32_t kEXDEV = 18;
inline constexpr uint32_t kENOTDIR = 20;
inline constexpr uint32_t kEISDIR = 21;
inline constexpr uint32_t kEINVAL = 22;
inline constexpr uint32_t kEFBIG = 27;
inline constexpr uint32_t kENOSPC = 28;
inline constexpr uint32_t kEMLINK = 31;
inline constexpr uint32_t kERANGE = 34;
inline constexpr uint32_t kENAMETOOLONG = 36;
inline constexpr uint32_t kENOSYS = 38;
inline constexpr uint32_t kENOTEMPTY = 39;
inline constexpr uint32_t kENODATA = 61;
inline constexpr uint32_t kEPROTO = 71;

struct Refusal {
  uint32_t errno_value;
  std::string detail;
};

inline std::unexpected<Refusal> Refuse(uint32_t errno_value, std::string detail) {
  return std::unexpected(Refusal{errno_value, std::move(detail)});
}

}  // namespace corvin::dotld

#endif  // DOTLD_ERRORS_H_
