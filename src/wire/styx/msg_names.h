// The 9P2000 message names, kept in one table, and the three ways the system
// prints a type byte with them. They differ on purpose, and their outputs are
// exact:
//   styxMsgTypeName  protocol logs, failure reports: every name, 106 reads
//                    "Terror", any other byte "Unknown(n)";
//   styxMsgName      the reply parsers' type errors: 106 and any other byte
//                    without a message read "unknown";
//   StyxReplyName    the "type_name" an expectation sees: replies only
//                    (odd bytes 101..127), empty for anything else.
//
// Thread rules: the table is built at compile time and never written.
#ifndef CORVIN_WIRE_STYX_MSG_NAMES_H_
#define CORVIN_WIRE_STYX_MSG_NAMES_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace corvin {

std::string styxMsgTypeName(uint8_t type);
std::string_view styxMsgName(uint8_t type);
// Takes an int so that a missing reply (-1) reads as empty too.
std::string_view StyxReplyName(int type);

}  // namespace corvin

#endif  // CORVIN_WIRE_STYX_MSG_NAMES_H_
