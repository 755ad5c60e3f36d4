// Status codes of the peer transport (17408 to 18008 in steps of 100, and 11267). Append only;
// numbers never change.
#pragma once

#include <cstdint>

enum : int32_t {
    PTL_CLOSE_PENDING = 11267,      // a TCP device's close waits for its pending operations
    PTL_RUDP_RESET = 17408,         // the reliable-UDP connection was reset by the peer
    PTL_RUDP_IDLE = 17508,          // the reliable-UDP connection heard nothing for 180000 ms
    PTL_TCP_CONNECT_FAILED = 17608, // a TCP connect failed (the pipe may fall back to reliable UDP)
    PTL_UDP_OLD_VERSION = 17708,    // a UDP command below version 50
    PTL_UDP_UNKNOWN_TYPE = 17808,   // a UDP command of a type the transport does not know
    PTL_PUNCH_NO_ADDRESS = 17908,   // a hole-punching partner answered without addresses
    PTL_NO_SUPER_NODE = 18008,      // a super-node lookup answered without success
};
