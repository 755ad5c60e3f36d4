// Status codes of the peer protocol: the command readers and the P2P pipe (11269 and up; 11267
// belongs to the peer transport, ptl_status.h). Append only; numbers never change.
//
// A pipe that fails stores its code as its resource's last error; the connect manager reads
// P2P_PEER_BUSY (retried without limit) and P2P_HANDSHAKE_REFUSED (a CDN peer not reopened).
// Protocol violations (a short or oversized header, a version below 51, a data length of 0 or
// above 65536, more data than the unit needs, a reply for content no task has any more) fail a
// pipe with P2P_VIOLATION, which is no code of this list.
#pragma once

#include <cstdint>

enum : int32_t {
    P2P_HANDSHAKE_REFUSED = 11269,  // a handshake reply whose result is not 0 or PEER_REPLY_BUSY
    P2P_REQUEST_REFUSED = 11270,    // a request response with a non-zero result
    P2P_PEER_BUSY = 11271,          // a handshake reply with result PEER_REPLY_BUSY
    P2P_PEER_REJECTED = 11272,      // the peer sent PEER_CMD_REJECT
    P2P_BAD_COMMAND = 11276,        // a command too short for its fields, or an id, address or
                                    // range-entry length out of bounds
    P2P_CONNECT_FAILED = 11279,     // the transport could not reach the peer
};

// A protocol violation (see above).
inline constexpr int32_t P2P_VIOLATION = -1;
