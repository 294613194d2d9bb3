// The ws/wss row of dialTarget's table.
#ifndef CORVIN_TRANSPORT_WS_CONN_H_
#define CORVIN_TRANSPORT_WS_CONN_H_

#include "base/connection.h"
#include "base/duration.h"
#include "transport/target.h"

namespace corvin {

// Dials target.URL within `timeout`; the release does nothing.
Result<DialResult> dialWebSocket(Duration timeout, const Target& target);

}  // namespace corvin

#endif  // CORVIN_TRANSPORT_WS_CONN_H_
