/*
 * Packs the bools of two attribute masks into integers and back. Array position is bit number, so
 * Bits and FromBits of a mask must list the fields in the same order, or a round trip would swap
 * attributes.
 */
#include "p9/types.h"

namespace corvin::p9 {

uint64_t AttrMask::Bits() const {
  const bool bits[] = {Mode, NLink, UID,  GID,    RDev,  ATime, MTime,
                       CTime, INo,  Size, Blocks, BTime, Gen,   DataVersion};
  uint64_t w = 0;
  // Mode (bit 0) and Size (bit 9) alone give 0x201.
  for (int i = 0; i < 14; i++) w |= uint64_t{bits[i]} << i;
  return w;
}

AttrMask AttrMask::FromBits(uint64_t w) {
  AttrMask m;
  bool* bits[] = {&m.Mode,  &m.NLink, &m.UID,  &m.GID,    &m.RDev,  &m.ATime, &m.MTime,
                  &m.CTime, &m.INo,   &m.Size, &m.Blocks, &m.BTime, &m.Gen,   &m.DataVersion};
  for (int i = 0; i < 14; i++) *bits[i] = (w >> i) & 1;
  return m;
}

uint32_t SetAttrMask::Bits() const {
  const bool bits[] = {Permissions, UID,   GID,   Size,
                       ATime,       MTime, CTime, ATimeNotSystemTime, MTimeNotSystemTime};
  uint32_t w = 0;
  for (int i = 0; i < 9; i++) w |= uint32_t{bits[i]} << i;
  return w;
}

SetAttrMask SetAttrMask::FromBits(uint32_t w) {
  SetAttrMask m;
  bool* bits[] = {&m.Permissions, &m.UID,   &m.GID,   &m.Size,
                  &m.ATime,       &m.MTime, &m.CTime, &m.ATimeNotSystemTime,
                  &m.MTimeNotSystemTime};
  // 0x90 sets ATime (bit 4) and ATimeNotSystemTime (bit 7); bits above 8 are ignored.
  for (int i = 0; i < 9; i++) *bits[i] = (w >> i) & 1;
  return m;
}

}  // namespace corvin::p9
