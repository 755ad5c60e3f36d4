// A caller's callback of the socket layer as the layer keeps it (in completion contexts, limiter
// entries and TLS operations), and the one call that invokes it in the shape of its operation.
#pragma once

#include "engine/net/socket_proxy.h"

#include <cstdint>

enum : uint8_t {
    SOCKET_CALLBACK_CONNECT = 1,
    SOCKET_CALLBACK_ACCEPT = 2,
    SOCKET_CALLBACK_TRANSFER = 3,   // send, receive, send-to
    SOCKET_CALLBACK_RECV_FROM = 4,
};

struct SocketCallback {
    uint8_t kind;  // SOCKET_CALLBACK_*
    union {
        SocketConnectCallback connect;
        SocketAcceptCallback accept;
        SocketTransferCallback transfer;
        SocketRecvFromCallback recv_from;
    } fn;
    void* user_data;
};

// What an operation ended with; each callback shape takes the fields it has.
struct SocketResult {
    int32_t status;
    uint32_t pending;
    uint8_t* buffer;
    uint32_t bytes;
    VzSocket accepted;     // accept: -1 unless it succeeded
    const SockAddr* from;  // receive-from: null unless a datagram came
};

inline SocketCallback socket_callback_connect(SocketConnectCallback fn, void* user_data)
{
    SocketCallback c{SOCKET_CALLBACK_CONNECT, {}, user_data};
    c.fn.connect = fn;
    return c;
}

inline SocketCallback socket_callback_accept(SocketAcceptCallback fn, void* user_data)
{
    SocketCallback c{SOCKET_CALLBACK_ACCEPT, {}, user_data};
    c.fn.accept = fn;
    return c;
}

inline SocketCallback socket_callback_transfer(SocketTransferCallback fn, void* user_data)
{
    SocketCallback c{SOCKET_CALLBACK_TRANSFER, {}, user_data};
    c.fn.transfer = fn;
    return c;
}

inline SocketCallback socket_callback_recv_from(SocketRecvFromCallback fn, void* user_data)
{
    SocketCallback c{SOCKET_CALLBACK_RECV_FROM, {}, user_data};
    c.fn.recv_from = fn;
    return c;
}

// Calls the callback with the fields its shape takes.
void socket_callback_call(const SocketCallback* callback, const SocketResult& result);

// A failure or cancel result: status, pending, the buffer and no bytes.
inline SocketResult socket_result_failed(int32_t status, uint32_t pending, uint8_t* buffer)
{
    return SocketResult{status, pending, buffer, 0, VZ_INVALID_SOCKET, nullptr};
}
