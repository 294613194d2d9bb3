// Old place of wire/styx/styx_types.h, for the one file outside the wire
// layer that still includes it here; delete together with that file.
#ifndef CORVIN_WIRE_STYX_TYPES_H_
#define CORVIN_WIRE_STYX_TYPES_H_

#include "wire/styx/styx_types.h"

#endif  // CORVIN_WIRE_STYX_TYPES_H_
