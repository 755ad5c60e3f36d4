// Status codes of the connect manager. Append only; numbers never change.
#pragma once

#include <cstdint>

enum : int32_t {
    CONNECT_MANAGER_PIPE_REFUSED = 7169,       // an incoming pipe is refused
    CONNECT_MANAGER_PEER_PIPE_EXISTS = 7170,   // a pipe to that peer already exists
    CONNECT_MANAGER_NO_MANAGER = 7171,         // no manager for that file index
    CONNECT_MANAGER_SERVER_KNOWN = 7172,       // server resource already known (or discarded)
    CONNECT_MANAGER_PEER_KNOWN = 7173,         // peer resource already known (or discarded)
};
