// The thin socket layer: IPv4 BSD sockets, every one non-blocking. Every call returns 0 or the
// Winsock number of the failure (platform/vz_errno.h); an interrupted call is simply repeated,
// and a call that would block (or a connect still in progress) returns VZ_WOULD_BLOCK (-2).
// Sends never raise SIGPIPE.
//
// Used by the socket thread and, for creation, bind, listen, close and address queries, by the
// engine thread; one socket is used by one of them at a time.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int32_t VZ_WOULD_BLOCK = -2;

// A socket is the system's descriptor.
using VzSocket = int32_t;
constexpr VzSocket VZ_INVALID_SOCKET = -1;

constexpr uint16_t VZ_AF_INET = 2;
constexpr int32_t VZ_SOCK_STREAM = 1;
constexpr int32_t VZ_SOCK_DGRAM = 2;
constexpr int32_t VZ_IPPROTO_TCP = 6;
constexpr int32_t VZ_IPPROTO_UDP = 17;

// IPv4 socket address in the system's 16-byte form. The calls read and write only family, port
// and address.
struct SockAddr {
    uint16_t family;  // VZ_AF_INET
    uint16_t port;    // network byte order
    uint32_t addr;    // network byte order
    uint8_t zero[8];
};
static_assert(sizeof(SockAddr) == 16, "the system's socket address form");

// Protocol 0 becomes TCP for a stream and UDP for a datagram socket. The socket is non-blocking.
[[nodiscard]] int32_t vz_create_socket(int32_t family, int32_t type, int32_t protocol,
                                       VzSocket* out);
// Sets address reuse and binds to the address's family and address with a port the system
// chooses (the caller's port is ignored), then stores the bound port in addr->port.
[[nodiscard]] int32_t vz_bind(VzSocket socket, SockAddr* addr);
[[nodiscard]] int32_t vz_listen(VzSocket socket, int32_t backlog);
void vz_close_socket(VzSocket socket);
// One waiting connection: the new socket (non-blocking) and the peer's address (may be null).
[[nodiscard]] int32_t vz_accept(VzSocket listening, VzSocket* out, SockAddr* peer);
// Starts a connect: 0 when it completed at once, VZ_WOULD_BLOCK while in progress.
[[nodiscard]] int32_t vz_connect(VzSocket socket, const SockAddr* addr);
// Starts a connect to the operator's WAP gateway (vz_get_gateway) whatever the caller meant to
// reach; the HTTP layer then speaks the gateway's request form.
[[nodiscard]] int32_t vz_connect_gateway(VzSocket socket);
// *length 0 first; 0 with *length 0 means the peer closed.
[[nodiscard]] int32_t vz_recv(VzSocket socket, void* buffer, size_t size, size_t* length);
// peer may be null.
[[nodiscard]] int32_t vz_recvfrom(VzSocket socket, void* buffer, size_t size, SockAddr* peer,
                                  size_t* length);
[[nodiscard]] int32_t vz_send(VzSocket socket, const void* data, size_t length, size_t* sent);
[[nodiscard]] int32_t vz_sendto(VzSocket socket, const void* data, size_t length,
                                const SockAddr* to, size_t* sent);
[[nodiscard]] int32_t vz_getpeername(VzSocket socket, SockAddr* addr);
[[nodiscard]] int32_t vz_getsockname(VzSocket socket, SockAddr* addr);
// The socket's pending error (0 none, cleared by reading it); the system's error when it cannot
// be read.
[[nodiscard]] int32_t vz_get_socket_error(VzSocket socket);
// The bytes received on a stream socket and not yet read, into *bytes; the system's error when
// they cannot be counted. Any thread may ask while another reads.
[[nodiscard]] int32_t vz_pending_bytes(VzSocket socket, uint32_t* bytes);

// Resolves a host name to its first IPv4 address (network order): dotted numbers directly, else
// the simulated device's name table when it is in use, else the system resolver
// (getaddrinfo, IPv4 only; may block for the resolver's time-outs). 0, or -1 when the name does
// not resolve. Only the name-lookup thread calls it.
[[nodiscard]] int32_t vz_gethostbyname(const char* name, uint32_t* addr);

// The WAP gateway: IPv4 address (network order) and port (host order). 127.0.0.1:8080 until
// set; the settings feed it. Any thread.
void vz_set_gateway(uint32_t addr, uint16_t port);
void vz_get_gateway(uint32_t* addr, uint16_t* port);
