/*
 * Checks the lookup from 9P2000 reply type to name and the one from mode letter to bit, including
 * inputs that neither knows.
 */
#include "interp/styx/styx_names.h"

#include <gtest/gtest.h>

namespace corvin {
namespace {

TEST(StyxNamesTest, ReplyNames) {
  // The named replies are the odd numbers 101 to 127; even numbers and those outside that range,
  // -1 included, must give an empty name.
  const std::pair<int, const char*> cases[] = {
      {101, "Rversion"}, {103, "Rauth"},   {105, "Rattach"}, {107, "Rerror"},
      {109, "Rflush"},   {111, "Rwalk"},   {113, "Ropen"},   {115, "Rcreate"},
      {117, "Rread"},    {119, "Rwrite"},  {121, "Rclunk"},  {123, "Rremove"},
      {125, "Rstat"},    {127, "Rwstat"},
      {100, ""}, {102, ""}, {106, ""}, {126, ""}, {128, ""}, {129, ""}, {0, ""},
      {99, ""}, {7, ""}, {255, ""}, {-1, ""},
  };
  for (const auto& [type, name] : cases) EXPECT_EQ(StyxReplyName(type), name) << type;
}

TEST(StyxNamesTest, ModeLetters) {
  EXPECT_EQ(ModeLetterBit('d'), 0x80000000u);
  EXPECT_EQ(ModeLetterBit('a'), 0x40000000u);
  EXPECT_EQ(ModeLetterBit('l'), 0x20000000u);
  EXPECT_EQ(ModeLetterBit('t'), 0x04000000u);
  EXPECT_EQ(ModeLetterBit('s'), 0x02000000u);
  // The placeholder is a known letter with bit 0, which differs from the nullopt of unknown ones;
  // 'D' below shows that case matters.
  EXPECT_EQ(ModeLetterBit('-'), 0u);
  EXPECT_FALSE(ModeLetterBit('r').has_value());
  EXPECT_FALSE(ModeLetterBit('D').has_value());
  EXPECT_EQ(ModeLetters().size(), 6u);
}

}  // namespace
}  // namespace corvin
