#include "wire/msg_type.h"

#include <gtest/gtest.h>

namespace corvin {
namespace {

TEST(MsgTypeTest, NamesByBothNumberings) {
  struct Case { int type; const char* dotl; const char* styx; };
  const Case cases[] = {
      {0, "Unknown(0)", "Unknown(0)"},
      {7, "Rlerror", "Unknown(7)"},
      {8, "Tstatfs", "Unknown(8)"},
      {28, "Unknown(28)", "Unknown(28)"},
      {33, "Rxattrcreate", "Unknown(33)"},
      {77, "Runlinkat", "Unknown(77)"},
      {99, "Unknown(99)", "Unknown(99)"},
      {100, "Tversion", "Tversion"},
      {105, "Rattach", "Rattach"},
      {106, "Unknown(106)", "Terror"},
      {107, "Unknown(107)", "Rerror"},
      {112, "Unknown(112)", "Topen"},
      {115, "Unknown(115)", "Rcreate"},
      {116, "Tread", "Tread"},
      {123, "Rremove", "Rremove"},
      {124, "Tflushf", "Tstat"},
      {125, "Rflushf", "Rstat"},
      {126, "Twalkgetattr", "Twstat"},
      {127, "Rwalkgetattr", "Rwstat"},
      {128, "Tucreate", "Unknown(128)"},
      {135, "Rusymlink", "Unknown(135)"},
      {136, "Unknown(136)", "Unknown(136)"},
      {255, "Unknown(255)", "Unknown(255)"},
  };
  for (const auto& c : cases) {
    auto t = static_cast<uint8_t>(c.type);
    EXPECT_EQ(MsgType(t).String(), c.dotl) << c.type;
    EXPECT_EQ(styxMsgTypeName(t), c.styx) << c.type;
  }
}

}  // namespace
}  // namespace corvin
