// The socket layer: the engine's only road to sockets. Pipes, hub queries, report channels and
// the peer transport create, connect, send, receive and close their sockets here.
//
// Everything runs on the engine thread. Each call becomes one device operation of the event
// loop (or a name lookup first); when it ends the layer calls the caller's callback on the
// engine thread with a status and the number of operations still pending on that socket.
// Status: 0 done, -1 timed out (or a lookup without an address), -2 cancelled, else the error
// of the operation (socket_status.h lists the layer's own codes). The pending count covers the
// socket's device operations in the loop, the name lookups made for it, its entries waiting in
// the speed limiter and the operations its TLS filter holds; the completing operation is no
// longer counted. A caller closes a socket once a callback reports 0 pending.
//
// Connects go through the operator's WAP gateway when the live network needs it (network type
// bit 0x10000), and a socket marked with socket_proxy_set_tls speaks TLS: the handshake (server
// name, certificate chain and host name checked) runs after the TCP connect and before the
// connect callback, and every send and receive form passes through the filter.
//
// Sends and receives come in two forms: the limited ones wait in the global speed limiter's
// queues (speed_limit.h) while the engine-wide budget is spent; the direct ones are posted at
// once.
#pragma once

#include "base/net/socket.h"

#include <cstdint>

// Callbacks: status first, then the pending count, user data last. Their result is ignored.
using SocketConnectCallback = int32_t (*)(int32_t status, uint32_t pending, void* user_data);
using SocketAcceptCallback = int32_t (*)(int32_t status, uint32_t pending, VzSocket accepted,
                                         void* user_data);
// Send, receive, send-to: the caller's buffer and the bytes moved.
using SocketTransferCallback = int32_t (*)(int32_t status, uint32_t pending, uint8_t* buffer,
                                           uint32_t bytes, void* user_data);
// Receive-from: the sender's address (null when nothing was received).
using SocketRecvFromCallback = int32_t (*)(int32_t status, uint32_t pending, uint8_t* buffer,
                                           uint32_t bytes, const SockAddr* from, void* user_data);

// Time-outs of the operations (ms).
constexpr uint32_t SOCKET_PROXY_CONNECT_TIMEOUT = 5000;
constexpr uint32_t SOCKET_PROXY_GATEWAY_TIMEOUT = 10000;
constexpr uint32_t SOCKET_PROXY_LOOKUP_TIMEOUT = 300000;
constexpr uint32_t SOCKET_PROXY_RECV_TIMEOUT = 600000;       // receive until the length is filled
constexpr uint32_t SOCKET_PROXY_RECV_SOME_TIMEOUT = 60000;   // receive whatever arrives

// ---- Module ------------------------------------------------------------------------------------
// Engine thread, after the event loop runs. Makes the context pools, the lookup maps, the TLS
// context (system trust store plus the file named by "socket_proxy.tls_ca_file", absolute or
// relative to the program folder) and starts the speed limiter with the limits of
// "system.download_limit_speed" and "system.upload_limit_speed". The WAP gateway's address comes
// from "system.wap_gateway" ("a.b.c.d:port", default 127.0.0.1:8080). 0 or the first error
// (nothing stays made).
[[nodiscard]] int32_t socket_proxy_init();
// Stops the limiter (queued entries freed without callbacks), closes every socket that still
// waits for a connect lookup, frees the TLS records and the pools. Callbacks of operations still
// in the loop never come.
int32_t socket_proxy_uninit();

// ---- Sockets -----------------------------------------------------------------------------------
// type: VZ_SOCK_STREAM or VZ_SOCK_DGRAM. A non-blocking IPv4 socket; on failure *out is -1 and
// the system's error is returned.
[[nodiscard]] int32_t socket_proxy_create(VzSocket* out, int32_t type);
// A stream socket for the HTTP tunnel (tunnel/http_tunnel.h): its stream sends and receives through
// socket_proxy_send, _recv and _recv_some travel as HTTP requests and responses.
// SOCKET_PROXY_MISSING_ARGUMENT for another type, SOCKET_PROXY_NO_CONTEXT when no tunnel record can
// be had (the socket is then closed).
[[nodiscard]] int32_t socket_proxy_create_tunnelled(VzSocket* out, int32_t type);
// Binds (the system chooses the port, written back into addr->port); three attempts.
[[nodiscard]] int32_t socket_proxy_bind(VzSocket socket, SockAddr* addr);
[[nodiscard]] int32_t socket_proxy_listen(VzSocket socket, int32_t backlog);
// Marks a stream socket, before its connect, as a TLS connection to server_name (a host name for
// SNI and the certificate check, or a dotted address checked against the certificate's addresses).
// SOCKET_PROXY_MISSING_ARGUMENT for a null or empty name, SOCKET_PROXY_TLS_UNAVAILABLE without a
// TLS context, SOCKET_PROXY_NO_CONTEXT when no record can be had.
[[nodiscard]] int32_t socket_proxy_set_tls(VzSocket socket, const char* server_name);
// Drops the socket's TLS and tunnel records, if any, then closes the socket.
int32_t socket_proxy_close(VzSocket socket);

// ---- Connects ----------------------------------------------------------------------------------
// Accepts one connection (no time-out). SOCKET_PROXY_MISSING_ARGUMENT without callback.
[[nodiscard]] int32_t socket_proxy_accept(VzSocket socket, SocketAcceptCallback callback,
                                          void* user_data);
// Connects to addr (5000 ms); on a WAP-gateway network through the gateway instead.
// SOCKET_PROXY_MISSING_ARGUMENT without address or callback; SOCKET_PROXY_TLS_VIA_GATEWAY for a TLS
// socket on a WAP-gateway network.
[[nodiscard]] int32_t socket_proxy_connect(VzSocket socket, const SockAddr* addr,
                                           SocketConnectCallback callback, void* user_data);
// port in host order. A host text of 2 characters or fewer: SOCKET_PROXY_MISSING_ARGUMENT. WAP
// gateway: through the gateway with the text as given (no lookup). Dotted address:
// socket_proxy_connect. Otherwise a name lookup (300000 ms), then a connect to the first address
// found.
[[nodiscard]] int32_t socket_proxy_connect_host(VzSocket socket, const char* host, uint16_t port,
                                                SocketConnectCallback callback, void* user_data);
// Connects to the operator's WAP gateway (10000 ms), whatever host and port name.
// SOCKET_PROXY_MISSING_ARGUMENT without callback or host.
[[nodiscard]] int32_t socket_proxy_connect_gateway(VzSocket socket, const char* host, uint16_t port,
                                                   SocketConnectCallback callback, void* user_data);

// ---- Streams -----------------------------------------------------------------------------------
// Limited forms: queued on the speed limiter. SOCKET_PROXY_MISSING_ARGUMENT without buffer, length
// or callback.
[[nodiscard]] int32_t socket_proxy_send(VzSocket socket, uint8_t* buffer, uint32_t length,
                                        SocketTransferCallback callback, void* user_data);
// Receive until the length is filled (600000 ms).
[[nodiscard]] int32_t socket_proxy_recv(VzSocket socket, uint8_t* buffer, uint32_t length,
                                        SocketTransferCallback callback, void* user_data);
// Receive whatever the socket has, at most length (60000 ms).
[[nodiscard]] int32_t socket_proxy_recv_some(VzSocket socket, uint8_t* buffer, uint32_t length,
                                             SocketTransferCallback callback, void* user_data);
// Direct forms: posted at once, past the limiter (TLS sockets still pass their filter).
[[nodiscard]] int32_t socket_proxy_send_direct(VzSocket socket, uint8_t* buffer, uint32_t length,
                                               SocketTransferCallback callback, void* user_data);
[[nodiscard]] int32_t socket_proxy_recv_direct(VzSocket socket, uint8_t* buffer, uint32_t length,
                                               SocketTransferCallback callback, void* user_data);
[[nodiscard]] int32_t socket_proxy_recv_some_direct(VzSocket socket, uint8_t* buffer,
                                                    uint32_t length,
                                                    SocketTransferCallback callback,
                                                    void* user_data);

// ---- Datagrams ---------------------------------------------------------------------------------
// port in host order. Dotted address: speed_limit_sendto to it; otherwise a name lookup first.
// SOCKET_PROXY_MISSING_ARGUMENT without buffer, length, host or callback.
[[nodiscard]] int32_t socket_proxy_sendto(VzSocket socket, uint8_t* buffer, uint32_t length,
                                          const char* host, uint16_t port,
                                          SocketTransferCallback callback, void* user_data);
// Queues a datagram receive on the limiter (no time-out). SOCKET_PROXY_MISSING_ARGUMENT without
// buffer, length or callback.
[[nodiscard]] int32_t socket_proxy_recvfrom(VzSocket socket, uint8_t* buffer, uint32_t length,
                                            SocketRecvFromCallback callback, void* user_data);

// ---- Counting and cancelling -------------------------------------------------------------------
// The pending count of the socket for a device class (ASYN_CLASS_STREAM or ASYN_CLASS_DATAGRAM);
// the event loop's error for another class.
[[nodiscard]] int32_t socket_proxy_pending_count(VzSocket socket, uint16_t device_class,
                                                 uint32_t* count);
// Marks the socket's limiter entries of the class cancelled, asks the loop to cancel every device
// operation of the socket, cancels the name lookups made for it in that class and, for a stream,
// what its TLS filter holds. Each cancelled operation later completes with -2.
int32_t socket_proxy_cancel(VzSocket socket, uint16_t device_class);

// ---- The reporter's host table ----------------------------------------------------------------
// One host and port per report channel, indexed by the channel number (entry 0 is not used); the
// reporter fills it from its settings at its init and reads it for every connect.
constexpr uint32_t REPORTER_HOST_ENTRIES = 6;
constexpr uint32_t REPORTER_HOST_SIZE = 64;  // at most 63 bytes of text
struct ReporterHost {
    char host[REPORTER_HOST_SIZE];
    uint16_t port;  // host order
};
ReporterHost* reporter_get_host_table();

// ---- Test runs ---------------------------------------------------------------------------------
// Loopback-only mode: connects, gateway connects and datagram sends to an address outside
// 127.0.0.0/8 fail with SOCKET_PROXY_DESTINATION_REFUSED, and so does a name lookup that the
// simulated device's resolver table cannot answer. Turned on by the test bench, and by
// socket_proxy_init when the environment variable KV_LOOPBACK_ONLY is 1 (the test runner sets it
// for every test); socket_proxy_init then also fills the resolver table from KV_RESOLVER_NAMES
// ("name=a.b.c.d" entries), so that a run of the program can meet a host that does not exist.
// Any thread.
void socket_proxy_set_loopback_only(bool on);
bool socket_proxy_loopback_only();
