// Codes of the packet-data connection and of the manager's engine control that concern it. Append
// only; numbers never change.
#pragma once

#include <cstdint>

enum : int32_t {
    DCONN_NOT_CONNECTED = 1726,  // the data connection is not up (an attempt has been started)
    DCONN_CANCELLED = 1727,      // the connection manager cancelled the connection
};
