// The socket layer over loopback sockets, and the host-name resolution it offers the name-lookup
// thread.
#include "base/net/socket.h"
#include "platform/sim_device.h"
#include "platform/vz_errno.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

SockAddr loopback(uint16_t port_host = 0)
{
    // Address and port are stored in network byte order; port 0 is the default.
    return SockAddr{VZ_AF_INET, htons(port_host), htonl(INADDR_LOOPBACK), {}};
}

bool wait_fd(int fd, short events)
{
    pollfd p{fd, events, 0};
    // Waits up to five seconds, since the sockets do not block. A timeout (0) or a poll error (-1)
    // gives false; an error or hang-up on the socket also counts as ready.
    return poll(&p, 1, 5000) == 1;
}

TEST(Socket, BindIgnoresTheRequestedPortAndReportsTheChosenOne)
{
    VzSocket s = VZ_INVALID_SOCKET;
    ASSERT_EQ(vz_create_socket(VZ_AF_INET, VZ_SOCK_STREAM, 0, &s), 0);
    SockAddr a = loopback(4000);
    ASSERT_EQ(vz_bind(s, &a), 0);
    SockAddr named{};
    ASSERT_EQ(vz_getsockname(s, &named), 0);
    // The bind writes the chosen port back into its argument. The later tests rely on this to
    // learn where to connect or send.
    EXPECT_NE(a.port, 0);
    EXPECT_EQ(a.port, named.port);
    EXPECT_EQ(named.addr, htonl(INADDR_LOOPBACK));
    vz_close_socket(s);
}

TEST(Socket, StreamCallsReportWouldBlockPeerCloseAndRefusal)
{
    VzSocket l = VZ_INVALID_SOCKET;
    ASSERT_EQ(vz_create_socket(VZ_AF_INET, VZ_SOCK_STREAM, 0, &l), 0);
    SockAddr la = loopback();
    ASSERT_EQ(vz_bind(l, &la), 0);
    ASSERT_EQ(vz_listen(l, 4), 0);

    VzSocket accepted = VZ_INVALID_SOCKET;
    // Nobody has connected yet, so accept returns at once instead of waiting; the peer address may
    // be null.
    EXPECT_EQ(vz_accept(l, &accepted, nullptr), VZ_WOULD_BLOCK);
    VzSocket c = VZ_INVALID_SOCKET;
    ASSERT_EQ(vz_create_socket(VZ_AF_INET, VZ_SOCK_STREAM, 0, &c), 0);
    int32_t rc = vz_connect(c, &la);
    // A non-blocking connect may finish at once or still be under way, and both are fine here.
    // Writability then signals the end of the attempt, and the pending socket error tells whether
    // it succeeded.
    EXPECT_TRUE(rc == 0 || rc == VZ_WOULD_BLOCK);
    ASSERT_TRUE(wait_fd(c, POLLOUT));
    EXPECT_EQ(vz_get_socket_error(c), 0);
    ASSERT_TRUE(wait_fd(l, POLLIN));
    SockAddr peer{};
    ASSERT_EQ(vz_accept(l, &accepted, &peer), 0);
    SockAddr mine{};
    ASSERT_EQ(vz_getsockname(c, &mine), 0);
    // The address accept reports for the peer is the client's own local one, so the ports must
    // agree.
    EXPECT_EQ(peer.port, mine.port);

    // Idle: would block with length 0.
    char buf[8];
    // 99 is a marker: it shows that the call itself stores the 0.
    size_t n = 99;
    EXPECT_EQ(vz_recv(accepted, buf, sizeof buf, &n), VZ_WOULD_BLOCK);
    EXPECT_EQ(n, 0u);
    size_t sent = 0;
    ASSERT_EQ(vz_send(c, "ping", 4, &sent), 0);
    EXPECT_EQ(sent, 4u);
    ASSERT_TRUE(wait_fd(accepted, POLLIN));
    ASSERT_EQ(vz_recv(accepted, buf, sizeof buf, &n), 0);
    EXPECT_EQ(std::string(buf, n), "ping");

    // Closed by the peer: 0 with length 0. A send to a reset peer fails without a signal.
    vz_close_socket(c);
    ASSERT_TRUE(wait_fd(accepted, POLLIN));
    n = 99;
    EXPECT_EQ(vz_recv(accepted, buf, sizeof buf, &n), 0);
    EXPECT_EQ(n, 0u);
    int32_t send_rc = 0;
    // The first send after the peer closed can still succeed, because the reset only comes back in
    // answer to it. The loop repeats until a send reports the failure, with a bound so that it
    // cannot run forever.
    for (int i = 0; i < 100 && send_rc == 0; ++i)
        send_rc = vz_send(accepted, "x", 1, &sent);
    EXPECT_TRUE(send_rc == 10058 || send_rc == VZ_WSAECONNRESET) << send_rc;
    vz_close_socket(accepted);

    // Nobody listens any more: the connect is refused (at once or through the pending error).
    vz_close_socket(l);
    VzSocket r = VZ_INVALID_SOCKET;
    ASSERT_EQ(vz_create_socket(VZ_AF_INET, VZ_SOCK_STREAM, 0, &r), 0);
    // la still holds the closed listener's port, so the connect goes to an address where nothing
    // listens.
    rc = vz_connect(r, &la);
    // When the refusal is not immediate, it is picked up from the socket's pending error once poll
    // reports the socket ready.
    if (rc == VZ_WOULD_BLOCK) {
        ASSERT_TRUE(wait_fd(r, POLLOUT));
        rc = vz_get_socket_error(r);
    }
    EXPECT_EQ(rc, VZ_WSAECONNREFUSED);
    vz_close_socket(r);
}

TEST(Socket, DatagramsCarryTheirSender)
{
    VzSocket a = VZ_INVALID_SOCKET;
    VzSocket b = VZ_INVALID_SOCKET;
    ASSERT_EQ(vz_create_socket(VZ_AF_INET, VZ_SOCK_DGRAM, 0, &a), 0);
    ASSERT_EQ(vz_create_socket(VZ_AF_INET, VZ_SOCK_DGRAM, 0, &b), 0);
    SockAddr aa = loopback();
    SockAddr ba = loopback();
    ASSERT_EQ(vz_bind(a, &aa), 0);
    ASSERT_EQ(vz_bind(b, &ba), 0);
    char buf[16];
    size_t n = 0;
    SockAddr from{};
    // An empty datagram socket also reports would-block rather than waiting.
    EXPECT_EQ(vz_recvfrom(a, buf, sizeof buf, &from, &n), VZ_WOULD_BLOCK);
    size_t sent = 0;
    ASSERT_EQ(vz_sendto(b, "dgram", 5, &aa, &sent), 0);
    EXPECT_EQ(sent, 5u);
    ASSERT_TRUE(wait_fd(a, POLLIN));
    ASSERT_EQ(vz_recvfrom(a, buf, sizeof buf, &from, &n), 0);
    EXPECT_EQ(std::string(buf, n), "dgram");
    // The sender is identified by the port that b received from its bind, which is why b is bound
    // before it sends.
    EXPECT_EQ(from.port, ba.port);
    EXPECT_EQ(from.family, VZ_AF_INET);
    vz_close_socket(a);
    vz_close_socket(b);
}

TEST(Socket, ProtocolZeroFollowsTheType)
{
    VzSocket s = VZ_INVALID_SOCKET;
    ASSERT_EQ(vz_create_socket(VZ_AF_INET, VZ_SOCK_DGRAM, 0, &s), 0);
    int protocol = 0;
    socklen_t len = sizeof protocol;
    // Asks the system directly which protocol was picked: 0 together with the datagram type must
    // come out as UDP.
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_PROTOCOL, &protocol, &len), 0);
    EXPECT_EQ(protocol, IPPROTO_UDP);
    vz_close_socket(s);
    EXPECT_NE(vz_create_socket(99, VZ_SOCK_STREAM, 0, &s), 0);
    // s still held the closed socket's value, so this shows that a failed create overwrites it
    // with the invalid marker.
    EXPECT_EQ(s, VZ_INVALID_SOCKET);
}

TEST(Socket, GatewayDefaultsToLoopbackAndKeepsAddressWithPort)
{
    uint32_t addr = 0;
    uint16_t port = 0;
    vz_get_gateway(&addr, &port);
    EXPECT_EQ(addr, htonl(INADDR_LOOPBACK));
    // The port is in host byte order, unlike the address beside it.
    EXPECT_EQ(port, 8080);
    vz_set_gateway(htonl(0x7F000002), 9000);
    vz_get_gateway(&addr, &port);
    EXPECT_EQ(addr, htonl(0x7F000002));
    EXPECT_EQ(port, 9000);
    // The gateway is kept for the whole process, so the default is put back for whoever reads it
    // next.
    vz_set_gateway(htonl(INADDR_LOOPBACK), 8080);
}

TEST(Socket, HostNamesResolveThroughTheDeviceTable)
{
    in_addr expected{};
    inet_pton(AF_INET, "10.9.8.7", &expected);
    // Enters the name in the simulated device's table, so the lookup of this name does not depend
    // on a real name server.
    sim_resolver_set("tracker.example", expected.s_addr);
    uint32_t addr = 0;
    EXPECT_EQ(vz_gethostbyname("tracker.example", &addr), 0);
    EXPECT_EQ(addr, expected.s_addr);
    EXPECT_EQ(vz_gethostbyname("nowhere.example", &addr), -1);
    EXPECT_EQ(vz_gethostbyname("192.168.1.20", &addr), 0);
    EXPECT_EQ(addr, htonl(0xC0A80114));
    EXPECT_EQ(vz_gethostbyname("", &addr), -1);
    sim_resolver_reset();
}

}  // namespace
