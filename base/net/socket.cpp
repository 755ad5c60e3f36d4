/*
 * Wraps the system's IPv4 socket calls so that callers get a result code and need not look at
 * errno. Addresses pass through to_system and from_system; errors of calls that may have to wait
 * pass through failure, the others go straight to vz_errno_to_wsa. The calls that move bytes share
 * transfer, which handles interruption and the byte count. Name look-up stands apart and reports
 * only 0 or -1. The only state kept here is the gateway setting, packed into one atomic word.
 */
#include "base/net/socket.h"

#include "platform/sim_device.h"
#include "platform/vz_errno.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>

namespace {

// The gateway's address (network order) in the low 32 bits and its port above, so that a reader
// never pairs one setting's address with another's port.
constexpr uint64_t gateway_word(uint32_t addr, uint16_t port)
{
    return static_cast<uint64_t>(port) << 32 | addr;
}

constexpr uint8_t kLoopback[4] = {127, 0, 0, 1};
// bit_cast keeps the four bytes in memory order, which gives a network-order address whatever the
// machine's byte order.
std::atomic<uint64_t> g_gateway{gateway_word(std::bit_cast<uint32_t>(kLoopback), 8080)};

// The result of a failed call: would-block and in-progress become VZ_WOULD_BLOCK.
int32_t failure(int err)
{
    int32_t wsa = vz_errno_to_wsa(err);
    return wsa == VZ_WSAEWOULDBLOCK ? VZ_WOULD_BLOCK : wsa;
}

sockaddr_in to_system(const SockAddr& a)
{
    // Port and address are in network order in both structures, so they are copied without
    // swapping.
    sockaddr_in s{};
    s.sin_family = a.family;
    s.sin_port = a.port;
    s.sin_addr.s_addr = a.addr;
    return s;
}

void from_system(const sockaddr_in& s, SockAddr* a)
{
    // Accepting null here lets vz_accept and vz_recvfrom pass on their optional peer unchecked.
    if (a == nullptr)
        return;
    a->family = s.sin_family;
    a->port = s.sin_port;
    a->addr = s.sin_addr.s_addr;
}

int32_t connect_to(VzSocket socket, const sockaddr_in& target)
{
    for (;;) {
        if (connect(socket, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0)
            return 0;
        if (errno != EINTR)
            return failure(errno);
        // An interrupted connect goes on in the background; asking again reports its progress.
    }
}

// Runs a call that returns a byte count or -1, repeating it while it is interrupted.
template <typename Call>
int32_t transfer(Call call, size_t* count)
{
    *count = 0;
    for (;;) {
        ssize_t n = call();
        // Zero bytes is a success, so an empty datagram also comes back as 0 with *count 0. After
        // a failure *count is still 0.
        if (n >= 0) {
            *count = static_cast<size_t>(n);
            return 0;
        }
        if (errno != EINTR)
            return failure(errno);
    }
}

// One of the socket's addresses (its own or its peer's).
int32_t address_of(int (*query)(int, sockaddr*, socklen_t*), VzSocket socket, SockAddr* addr)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (query(socket, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return vz_errno_to_wsa(errno);
    from_system(a, addr);
    return 0;
}

}  // namespace

int32_t vz_create_socket(int32_t family, int32_t type, int32_t protocol, VzSocket* out)
{
    *out = VZ_INVALID_SOCKET;
    // Types other than stream and datagram keep protocol 0, which leaves the choice to the system.
    if (protocol == 0)
        protocol = type == VZ_SOCK_STREAM ? VZ_IPPROTO_TCP : type == VZ_SOCK_DGRAM ? VZ_IPPROTO_UDP : 0;
    // Setting both flags in the creating call leaves no gap in which another thread's fork and
    // exec could inherit the descriptor.
    int fd = socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd < 0)
        return vz_errno_to_wsa(errno);
    *out = fd;
    return 0;
}

int32_t vz_bind(VzSocket socket, SockAddr* addr)
{
    int on = 1;
    // Address reuse has to be set before bind to affect it. The result is not checked, so a
    // refused option does not stop the bind.
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Port 0 asks the system to pick a free port, which getsockname then reads back. The caller's
    // structure is changed at once, so addr->port is 0 after a failure.
    addr->port = 0;
    sockaddr_in local = to_system(*addr);
    if (bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return vz_errno_to_wsa(errno);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &len) != 0)
        return vz_errno_to_wsa(errno);
    addr->port = bound.sin_port;
    return 0;
}

int32_t vz_listen(VzSocket socket, int32_t backlog)
{
    return listen(socket, backlog) == 0 ? 0 : vz_errno_to_wsa(errno);
}

void vz_close_socket(VzSocket socket)
{
    // Linux closes the descriptor even when close reports an interruption: never repeat it.
    close(socket);
}

int32_t vz_accept(VzSocket listening, VzSocket* out, SockAddr* peer)
{
    *out = VZ_INVALID_SOCKET;
    for (;;) {
        sockaddr_in from{};
        // accept4 reads len as the buffer size and overwrites it, so each attempt starts with a
        // fresh one.
        socklen_t len = sizeof from;
        // On Linux an accepted socket does not inherit the listener's non-blocking mode, so the
        // flags are given again.
        int fd = accept4(listening, reinterpret_cast<sockaddr*>(&from), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            *out = fd;
            from_system(from, peer);
            return 0;
        }
        if (errno != EINTR)
            return failure(errno);
    }
}

int32_t vz_connect(VzSocket socket, const SockAddr* addr)
{
    return connect_to(socket, to_system(*addr));
}

int32_t vz_connect_gateway(VzSocket socket)
{
    uint32_t addr = 0;
    uint16_t port = 0;
    vz_get_gateway(&addr, &port);
    // The gateway's address is already in network order but its port is in host order, so only the
    // port is converted.
    SockAddr gateway{VZ_AF_INET, htons(port), addr, {}};
    return vz_connect(socket, &gateway);
}

int32_t vz_recv(VzSocket socket, void* buffer, size_t size, size_t* length)
{
    return transfer([&] { return recv(socket, buffer, size, 0); }, length);
}

int32_t vz_recvfrom(VzSocket socket, void* buffer, size_t size, SockAddr* peer, size_t* length)
{
    sockaddr_in from{};
    socklen_t len = sizeof from;
    int32_t rc = transfer([&] { return recvfrom(socket, buffer, size, 0, reinterpret_cast<sockaddr*>(&from), &len); },
                          length);
    // After a failure peer keeps what the caller had in it. A datagram longer than size is cut to
    // fit, and its remainder is lost.
    if (rc == 0)
        from_system(from, peer);
    return rc;
}

int32_t vz_send(VzSocket socket, const void* data, size_t length, size_t* sent)
{
    // A nearly full send buffer may take only part of the data: *sent can be less than length with
    // a result of 0, and the caller must send the rest.
    return transfer([&] { return send(socket, data, length, MSG_NOSIGNAL); }, sent);
}

int32_t vz_sendto(VzSocket socket, const void* data, size_t length, const SockAddr* to, size_t* sent)
{
    sockaddr_in target = to_system(*to);
    return transfer(
        [&] { return sendto(socket, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&target), sizeof target); },
        sent);
}

int32_t vz_getpeername(VzSocket socket, SockAddr* addr)
{
    return address_of(getpeername, socket, addr);
}

int32_t vz_getsockname(VzSocket socket, SockAddr* addr)
{
    return address_of(getsockname, socket, addr);
}

int32_t vz_get_socket_error(VzSocket socket)
{
    int err = 0;
    socklen_t len = sizeof err;
    // A failed query reports through errno, while the socket's own error arrives in err. This is
    // how the outcome of a connect that returned VZ_WOULD_BLOCK is learned once the socket becomes
    // writable.
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return vz_errno_to_wsa(errno);
    return err == 0 ? 0 : vz_errno_to_wsa(err);
}

int32_t vz_pending_bytes(VzSocket socket, uint32_t* bytes)
{
    int pending = 0;
    if (ioctl(socket, FIONREAD, &pending) != 0) {
        *bytes = 0;
        return vz_errno_to_wsa(errno);
    }
    *bytes = pending > 0 ? static_cast<uint32_t>(pending) : 0;
    return 0;
}

int32_t vz_gethostbyname(const char* name, uint32_t* addr)
{
    *addr = 0;
    if (name == nullptr || name[0] == '\0')
        return -1;
    in_addr numeric{};
    // inet_pton takes only the full four-part form, so a shorthand such as "127.1" goes on to the
    // look-ups below.
    if (inet_pton(AF_INET, name, &numeric) == 1) {
        *addr = numeric.s_addr;
        return 0;
    }
    // An unknown name ends here without asking the system resolver; answers other than found and
    // unknown fall through to getaddrinfo.
    switch (sim_resolver_lookup(name, addr)) {
    case SIM_RESOLVE_FOUND:
        return 0;
    case SIM_RESOLVE_UNKNOWN:
        return -1;
    default:
        break;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr)
        return -1;
    int32_t rc = -1;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
            *addr = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
            rc = 0;
            break;
        }
    }
    // The loop leaves by break rather than return so that the list is freed whether or not an
    // address was found.
    freeaddrinfo(found);
    return rc;
}

void vz_set_gateway(uint32_t addr, uint16_t port)
{
    g_gateway.store(gateway_word(addr, port), std::memory_order_release);
}

void vz_get_gateway(uint32_t* addr, uint16_t* port)
{
    // Both halves come from a single load: 0x1F900100007F splits into address 0x0100007F and port
    // 0x1F90, which is 8080.
    uint64_t word = g_gateway.load(std::memory_order_acquire);
    *addr = static_cast<uint32_t>(word);
    *port = static_cast<uint16_t>(word >> 32);
}
