// Status codes of the socket layer. Append only; numbers never change.
//
// Other codes its callbacks pass through: 0, -1 (time-out, or a name lookup without an address),
// -2 (cancelled), the event loop's and the name-lookup thread's codes (REACTOR_LOGIC_ERROR for a
// name that does not resolve), SOCKET_CLOSED when the peer closed, and the Winsock numbers of the
// socket calls (VZ_WSAECONNREFUSED, VZ_WSAECONNRESET, ...).
#pragma once

#include <cstdint>

enum : int32_t {
    SOCKET_PROXY_NO_CONTEXT = 12289,        // no context or record could be had for a new operation
    SOCKET_PROXY_MISSING_ARGUMENT = 12290,  // a required argument is missing, or a host text of
                                            // 2 characters or fewer for a connect
    // TLS: each failure of a secured connection has a code of its own.
    SOCKET_PROXY_TLS_HANDSHAKE_FAILED = 12291,  // the handshake broke off: alert, bad message,
                                                // no common protocol, the peer closed
    SOCKET_PROXY_TLS_CERT_UNTRUSTED = 12292,    // the certificate chain does not verify against the
                                                // trust store (unknown issuer, expired, ...)
    SOCKET_PROXY_TLS_HOST_MISMATCH = 12293,     // the certificate is not for the host name asked for
    SOCKET_PROXY_TLS_STREAM_FAILED = 12294,     // after the handshake: a bad record, an alert, or the
                                                // peer closed without closing the TLS session
    SOCKET_PROXY_TLS_VIA_GATEWAY = 12295,       // a secured connection on a WAP-gateway network,
                                                // which only passes plain HTTP
    SOCKET_PROXY_TLS_UNAVAILABLE = 12296,       // the TLS context could not be made
    SOCKET_PROXY_DESTINATION_REFUSED = 12297,   // loopback-only mode (test runs): a destination
                                                // outside 127.0.0.0/8, or a name that only the
                                                // system resolver could answer
    // HTTP tunnel (peer streams through the WAP gateway).
    SOCKET_PROXY_TUNNEL_BUSY = 12298,           // a second send or receive while one is in progress
    SOCKET_PROXY_TUNNEL_BAD_RESPONSE = 12299,   // a response header not whole within 128 bytes,
                                                // without Content-Length, or with a value over 7 digits
};
