// The socket thread over loopback sockets, with the test playing the engine thread.
#include "base/loop/socket_reactor.h"
#include "base/net/socket.h"
#include "base/thread/selector.h"
#include "platform/vz_errno.h"
#include "tests/base/loop/support/device_harness.h"
#include "tests/base/support/pools.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

SockAddr loopback()
{
    // Port 0 lets the system choose a free port at bind. The tests use the same struct as a
    // destination afterwards, so they rely on vz_bind writing the chosen port back into it.
    return SockAddr{VZ_AF_INET, 0, htonl(INADDR_LOOPBACK), {}};
}

ShortAddr short_of(const SockAddr& a)
{
    return ShortAddr{a.family, a.port, a.addr};
}

bool wait_fd(int fd, short events, int ms = 30000)
{
    pollfd p{fd, events, 0};
    // A time-out (0) and a poll error (-1) both give false. True means only that something was
    // reported, which can be an error or hang-up as well as the requested event.
    return poll(&p, 1, ms) == 1;
}

// A listening loopback socket and its address.
struct Listener {
    VzSocket fd = VZ_INVALID_SOCKET;
    SockAddr addr = loopback();
    Listener()
    {
        EXPECT_EQ(vz_create_socket(VZ_AF_INET, VZ_SOCK_STREAM, 0, &fd), 0);
        EXPECT_EQ(vz_bind(fd, &addr), 0);
        EXPECT_EQ(vz_listen(fd, 64), 0);
    }
    ~Listener() { vz_close_socket(fd); }
    // The next connection, as a blocking socket for the test's side.
    int accept_blocking()
    {
        if (!wait_fd(fd, POLLIN))
            return -1;
        // accept4 is called without SOCK_NONBLOCK, and on Linux an accepted socket does not
        // inherit that flag from its listener, so the result blocks. A failure here gives -1, the
        // same as the time-out above.
        return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

// A connected pair: `local` (non-blocking, for the socket thread) and `peer` (blocking, for the
// test).
struct Pair {
    VzSocket local = VZ_INVALID_SOCKET;
    int peer = -1;
    Pair()
    {
        // The listener is needed only until the accept below. Its destructor closes it at the end
        // of this constructor, which does not touch the established connection.
        Listener l;
        EXPECT_EQ(vz_create_socket(VZ_AF_INET, VZ_SOCK_STREAM, 0, &local), 0);
        int32_t rc = vz_connect(local, &l.addr);
        EXPECT_TRUE(rc == 0 || rc == VZ_WOULD_BLOCK);
        EXPECT_TRUE(wait_fd(local, POLLOUT));
        peer = l.accept_blocking();
        // A blocking read that gets no data for 30 seconds returns -1, so the read loops fail
        // their ASSERT_GT instead of hanging the run.
        timeval limit{30, 0};
        setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~Pair()
    {
        if (local >= 0)
            vz_close_socket(local);
        // Tests that close the peer themselves set it to -1. Without that, this would close the
        // same number a second time, and by then it could belong to another socket.
        if (peer >= 0)
            close(peer);
    }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
};

int pending_bytes(int fd)
{
    // If the ioctl fails, n stays -1, so an error is not mistaken for an empty socket: drained()
    // looks for exactly 0, and the reset test keeps waiting on anything up to 0.
    int n = -1;
    ioctl(fd, FIONREAD, &n);
    return n;
}

// Waits until the socket thread has read everything that arrived on fd (bounded at ten seconds:
// a busy machine may leave the socket thread waiting for a while).
bool drained(int fd)
{
    for (int i = 0; i < 10000; ++i) {
        if (pending_bytes(fd) == 0)
            return true;
        usleep(1000);
    }
    return false;
}

std::string text_of(const uint8_t* p, size_t n)
{
    return std::string(reinterpret_cast<const char*>(p), n);
}

template <typename Record>
Record* params_of(AsynMsg* msg)
{
    // Nothing checks the record type: the caller has to name the one that goes with the request's
    // code. Results are read through the message because the helpers below post from a local
    // record that is gone once they return.
    return static_cast<Record*>(msg->request.params);
}

class SocketThread : public ::testing::Test {
protected:
    DeviceHarness h;
    void SetUp() override { ASSERT_EQ(h.start(), 0); }
    void TearDown() override
    {
        // Checking after the stop also covers errors and surplus pops that happen during the stop
        // itself.
        h.stop();
        EXPECT_EQ(h.critical_error.load(), 0);
        EXPECT_EQ(h.extra_pops, 0);
    }

    AsynMsg* post_recv(VzSocket s, uint8_t* buffer, uint32_t length, uint32_t partial)
    {
        // The record carries only the pointer, so the buffer must stay alive until the message is
        // delivered. The third value is the done count, starting at 0. With partial 0 the receive
        // needs all of length; with 1 the first bytes are enough.
        StreamParams p{buffer, length, 0, partial};
        return h.post(socket_request(s, DEVICE_CODE_RECV, &p));
    }
    AsynMsg* post_send(VzSocket s, const void* data, uint32_t length)
    {
        // Receives and sends share one record type with a writable pointer, hence the cast;
        // callers pass the data of their strings.
        StreamParams p{static_cast<uint8_t*>(const_cast<void*>(data)), length, 0, 0};
        return h.post(socket_request(s, DEVICE_CODE_SEND, &p));
    }
    // Fills every socket entry of the selector: 63 sockets, each with a receive waiting for data.
    void fill_entries(std::vector<std::unique_ptr<Pair>>* pairs, std::vector<AsynMsg*>* waiting, uint8_t* sink)
    {
        for (int i = 0; i < SELECTOR_MAX_ENTRIES - 1; ++i) {
            // Pair can be neither copied nor moved, so the vector holds pointers and can grow. The
            // pairs have to outlive their receives, because destroying one closes the socket being
            // waited on.
            pairs->push_back(std::make_unique<Pair>());
            // Each receive gets its own byte, so sink needs at least SELECTOR_MAX_ENTRIES - 1
            // bytes. With a length of 1, a single byte from the peer finishes it and nothing is
            // left over.
            waiting->push_back(post_recv(pairs->back()->local, &sink[i], 1, 0));
        }
    }
    AsynMsg* post_connect(VzSocket s, const SockAddr& to)
    {
        AddressParams p{short_of(to)};
        return h.post(socket_request(s, DEVICE_CODE_CONNECT, &p));
    }
};

TEST_F(SocketThread, AcceptAndConnect)
{
    Listener l;
    // An accept has no input, so the record is null; the new socket and the peer's address are
    // read back from the message's params.
    AsynMsg* accept = h.post(socket_request(l.fd, DEVICE_CODE_ACCEPT, nullptr));
    ASSERT_NE(accept, nullptr);
    VzSocket client = VZ_INVALID_SOCKET;
    ASSERT_EQ(vz_create_socket(VZ_AF_INET, VZ_SOCK_STREAM, 0, &client), 0);
    AsynMsg* connect = post_connect(client, l.addr);
    ASSERT_NE(connect, nullptr);

    ASSERT_TRUE(h.wait_for(accept));
    ASSERT_TRUE(h.wait_for(connect));
    EXPECT_EQ(DeviceHarness::status_of(connect), 0);
    EXPECT_EQ(DeviceHarness::status_of(accept), 0);
    auto* a = params_of<AcceptParams>(accept);
    SockAddr client_addr{};
    // The client was never bound, so the system chose its port during the connect. It has to be
    // asked for here before it can be compared with what the accept reported.
    ASSERT_EQ(vz_getsockname(client, &client_addr), 0);
    EXPECT_GE(a->socket, 0);
    EXPECT_EQ(a->peer.family, VZ_AF_INET);
    EXPECT_EQ(a->peer.port, client_addr.port);
    EXPECT_EQ(a->peer.addr, htonl(INADDR_LOOPBACK));
    // The accepted socket is non-blocking and connected to the client.
    uint8_t byte = 0;
    size_t n = 0;
    // A blocking socket would hang in this call, and a closed one would give a different result,
    // so VZ_WOULD_BLOCK shows both properties at once.
    EXPECT_EQ(vz_recv(static_cast<VzSocket>(a->socket), &byte, 1, &n), VZ_WOULD_BLOCK);
    vz_close_socket(static_cast<VzSocket>(a->socket));
    vz_close_socket(client);
}

TEST_F(SocketThread, ReceiveWholeAndPartialAndSendWithTrafficCounters)
{
    Pair pair;
    // Other tests in the same process may have moved the counters, so only differences are
    // compared. Unsigned subtraction keeps them right even if a counter wraps in between. The
    // expected 14 is the 10 bytes of the full receive plus the 4 of the partial one.
    uint32_t recv_before = asyn_get_tcp_recv_bytes();
    uint32_t send_before = asyn_get_tcp_send_bytes();

    // Without the partial flag the receive waits until its buffer is full.
    uint8_t whole[10] = {};
    AsynMsg* r1 = post_recv(pair.local, whole, sizeof whole, 0);
    ASSERT_EQ(write(pair.peer, "abc", 3), 3);
    // An empty kernel buffer proves that the socket thread already took the three bytes. The
    // silence that follows then means it is holding a receive with 3 of 10 bytes, not that it has
    // yet to look.
    ASSERT_TRUE(drained(pair.local));
    EXPECT_TRUE(h.quiet_for(50));
    ASSERT_EQ(write(pair.peer, "defghij", 7), 7);
    ASSERT_TRUE(h.wait_for(r1));
    EXPECT_EQ(DeviceHarness::status_of(r1), 0);
    EXPECT_EQ(params_of<StreamParams>(r1)->done, 10u);
    EXPECT_EQ(text_of(whole, 10), "abcdefghij");

    // With it, the first bytes finish it.
    uint8_t part[10] = {};
    AsynMsg* r2 = post_recv(pair.local, part, sizeof part, 1);
    ASSERT_EQ(write(pair.peer, "wxyz", 4), 4);
    ASSERT_TRUE(h.wait_for(r2));
    EXPECT_EQ(DeviceHarness::status_of(r2), 0);
    EXPECT_EQ(params_of<StreamParams>(r2)->done, 4u);
    EXPECT_EQ(text_of(part, 4), "wxyz");

    std::string out(5000, 'q');
    AsynMsg* s = post_send(pair.local, out.data(), static_cast<uint32_t>(out.size()));
    ASSERT_TRUE(h.wait_for(s));
    EXPECT_EQ(DeviceHarness::status_of(s), 0);
    EXPECT_EQ(params_of<StreamParams>(s)->done, 5000u);
    std::string got(5000, '\0');
    size_t have = 0;
    while (have < got.size()) {
        ssize_t n = read(pair.peer, got.data() + have, got.size() - have);
        ASSERT_GT(n, 0);
        have += static_cast<size_t>(n);
    }
    EXPECT_EQ(got, out);

    EXPECT_EQ(asyn_get_tcp_recv_bytes() - recv_before, 14u);
    EXPECT_EQ(asyn_get_tcp_send_bytes() - send_before, 5000u);
}

TEST_F(SocketThread, DatagramSendToAndReceiveFrom)
{
    VzSocket a = VZ_INVALID_SOCKET;
    VzSocket b = VZ_INVALID_SOCKET;
    ASSERT_EQ(vz_create_socket(VZ_AF_INET, VZ_SOCK_DGRAM, 0, &a), 0);
    ASSERT_EQ(vz_create_socket(VZ_AF_INET, VZ_SOCK_DGRAM, 0, &b), 0);
    SockAddr addr_a = loopback();
    SockAddr addr_b = loopback();
    ASSERT_EQ(vz_bind(a, &addr_a), 0);
    // The sender is bound too, so that its port is known and can be compared with the peer that
    // the receive reports.
    ASSERT_EQ(vz_bind(b, &addr_b), 0);
    uint32_t recv_before = asyn_get_udp_recv_bytes();
    uint32_t send_before = asyn_get_udp_send_bytes();

    uint8_t in[64] = {};
    // There is no partial flag here: one datagram finishes the receive, so 5 bytes in a 64-byte
    // buffer count as success. The peer field starts empty and is filled from the sender's
    // address.
    DatagramParams rp{in, sizeof in, 0, {}};
    AsynMsg* r = h.post(socket_request(a, DEVICE_CODE_RECV_DATAGRAM, &rp));
    char hello[] = "hello";
    DatagramParams sp{reinterpret_cast<uint8_t*>(hello), 5, 0, short_of(addr_a)};
    AsynMsg* s = h.post(socket_request(b, DEVICE_CODE_SEND_DATAGRAM, &sp));

    ASSERT_TRUE(h.wait_for(s));
    ASSERT_TRUE(h.wait_for(r));
    EXPECT_EQ(DeviceHarness::status_of(s), 0);
    EXPECT_EQ(params_of<DatagramParams>(s)->done, 5u);
    EXPECT_EQ(DeviceHarness::status_of(r), 0);
    auto* got = params_of<DatagramParams>(r);
    EXPECT_EQ(got->done, 5u);
    EXPECT_EQ(text_of(in, 5), "hello");
    EXPECT_EQ(got->peer.port, addr_b.port);
    EXPECT_EQ(got->peer.addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(asyn_get_udp_recv_bytes() - recv_before, 5u);
    EXPECT_EQ(asyn_get_udp_send_bytes() - send_before, 5u);
    vz_close_socket(a);
    vz_close_socket(b);
}

TEST_F(SocketThread, GatewayConnectLandsOnTheGatewayWhateverTheHost)
{
    Listener gateway;
    // The address is passed in network byte order but the port in host order, hence the ntohs on
    // one of them only.
    vz_set_gateway(gateway.addr.addr, ntohs(gateway.addr.port));
    VzSocket client = VZ_INVALID_SOCKET;
    ASSERT_EQ(vz_create_socket(VZ_AF_INET, VZ_SOCK_STREAM, 0, &client), 0);
    // The .example domain is reserved and does not resolve, so a connect that succeeds cannot have
    // reached an address looked up from this name.
    char host[] = "origin.example";
    HostParams p{host, static_cast<uint32_t>(strlen(host)), nullptr, 0};
    AsynMsg* c = h.post(socket_request(client, DEVICE_CODE_GATEWAY_CONNECT, &p));
    ASSERT_TRUE(h.wait_for(c));
    EXPECT_EQ(DeviceHarness::status_of(c), 0);
    int accepted = gateway.accept_blocking();
    EXPECT_GE(accepted, 0);
    SockAddr peer{};
    ASSERT_EQ(vz_getpeername(client, &peer), 0);
    EXPECT_EQ(peer.port, gateway.addr.port);
    close(accepted);
    vz_close_socket(client);
    // The gateway setting outlives this test, so it must not keep pointing at the port of a
    // listener that is about to close.
    vz_set_gateway(htonl(INADDR_LOOPBACK), 8080);
}

TEST_F(SocketThread, RefusedConnectReportsTheSocketError)
{
    // A loopback port nobody listens on.
    VzSocket probe = VZ_INVALID_SOCKET;
    ASSERT_EQ(vz_create_socket(VZ_AF_INET, VZ_SOCK_STREAM, 0, &probe), 0);
    SockAddr closed_port = loopback();
    // The bind finds a port that was free, and closing the probe leaves it with no listener. The
    // connect is then refused at once instead of running into a time-out.
    ASSERT_EQ(vz_bind(probe, &closed_port), 0);
    vz_close_socket(probe);

    VzSocket s = VZ_INVALID_SOCKET;
    ASSERT_EQ(vz_create_socket(VZ_AF_INET, VZ_SOCK_STREAM, 0, &s), 0);
    AsynMsg* c = post_connect(s, closed_port);
    ASSERT_TRUE(h.wait_for(c));
    EXPECT_EQ(DeviceHarness::status_of(c), VZ_WSAECONNREFUSED);
    vz_close_socket(s);
}

TEST_F(SocketThread, PeerCloseFinishesAWaitingReceiveWithSocketClosed)
{
    Pair pair;
    uint8_t buffer[16];
    AsynMsg* r = post_recv(pair.local, buffer, sizeof buffer, 0);
    // With nothing unread on the peer's side, this is an orderly close. The receive has 0 of its
    // 16 bytes and ends with SOCKET_CLOSED, not with the reset error of the next test.
    close(pair.peer);
    pair.peer = -1;
    ASSERT_TRUE(h.wait_for(r));
    EXPECT_EQ(DeviceHarness::status_of(r), SOCKET_CLOSED);
}

TEST_F(SocketThread, ResetFinishesTheHeadsOfBothSidesWithTheError)
{
    Pair pair;
    int small = 4096;
    setsockopt(pair.local, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(pair.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    uint8_t buffer[16];
    AsynMsg* r = post_recv(pair.local, buffer, sizeof buffer, 0);
    std::string big(4 << 20, 'x');
    AsynMsg* s = post_send(pair.local, big.data(), static_cast<uint32_t>(big.size()));
    // Both wait before the reset: the send's first bytes at the peer show that the socket thread
    // has taken both requests (in order); the send, far larger than both buffers, then waits for
    // room. A reset that came earlier would be read by the receive's first call, and the send
    // would find the connection already gone.
    for (int i = 0; i < 30000 && pending_bytes(pair.peer) <= 0; ++i)
        usleep(1000);
    ASSERT_GT(pending_bytes(pair.peer), 0);
    EXPECT_TRUE(h.quiet_for(50));  // nothing to read, no room to write
    // Linger switched on with zero seconds makes close drop the connection with a reset instead of
    // the normal shutdown.
    linger hard{1, 0};
    setsockopt(pair.peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(pair.peer);
    pair.peer = -1;
    ASSERT_TRUE(h.wait_for(r));
    ASSERT_TRUE(h.wait_for(s));
    // The kernel hands out a reset only once, to the first call that meets it. Equal codes on both
    // messages show that the one error was passed to the receive and the send alike.
    EXPECT_EQ(DeviceHarness::status_of(r), VZ_WSAECONNRESET);
    EXPECT_EQ(DeviceHarness::status_of(s), VZ_WSAECONNRESET);
}

TEST_F(SocketThread, TwoSendsLeaveInOrder)
{
    Pair pair;
    int small = 64 * 1024;
    setsockopt(pair.local, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // More than the socket buffers hold: the first send waits in its chain, the second behind it.
    const size_t n = 2 * 1024 * 1024;
    std::string first(n, 'A');
    std::string second(n, 'B');
    AsynMsg* s1 = post_send(pair.local, first.data(), static_cast<uint32_t>(n));
    AsynMsg* s2 = post_send(pair.local, second.data(), static_cast<uint32_t>(n));

    std::string got(2 * n, '\0');
    size_t have = 0;
    while (have < got.size()) {
        // The reading has to come before the deliveries are awaited: the sends can finish only as
        // the peer makes room for them.
        ssize_t k = read(pair.peer, got.data() + have, got.size() - have);
        ASSERT_GT(k, 0);
        have += static_cast<size_t>(k);
    }
    // The two halves use different letters, so any mixing of the sends would put a B within the
    // first 2 MiB and break this comparison.
    EXPECT_EQ(got, first + second);
    EXPECT_EQ(h.next_delivery(), s1);
    EXPECT_EQ(h.next_delivery(), s2);
    EXPECT_EQ(DeviceHarness::status_of(s1), 0);
    EXPECT_EQ(DeviceHarness::status_of(s2), 0);
}

TEST_F(SocketThread, TakeBackOfAWaitingReceiveIsDeliveredOnce)
{
    Pair pair;
    uint8_t buffer[8];
    AsynMsg* r = post_recv(pair.local, buffer, sizeof buffer, 0);
    // The pause gives the socket thread time to take up the receive, so the take-back meets one
    // that is already waiting.
    EXPECT_TRUE(h.quiet_for(30));
    ASSERT_EQ(h.abort(r, ASYN_STATE_CANCELLED), 0);
    ASSERT_TRUE(h.wait_for(r));
    EXPECT_EQ(DeviceHarness::status_of(r), ASYN_STATUS_CANCELLED);
    EXPECT_EQ(r->worker_refs, 0);
    // A second delivery of the same message would show up within this pause, before the count is
    // compared with 1.
    EXPECT_TRUE(h.quiet_for(50));
    EXPECT_EQ(h.deliveries[r], 1);
    // Starting from 99 shows that the call really wrote the 0.
    uint32_t count = 99;
    asyn_socket_count_ops(pair.local, &count);
    EXPECT_EQ(count, 0u);
    // The socket is free for new work: a receive after the take-back gets the data.
    AsynMsg* again = post_recv(pair.local, buffer, 1, 0);
    ASSERT_EQ(write(pair.peer, "z", 1), 1);
    ASSERT_TRUE(h.wait_for(again));
    EXPECT_EQ(DeviceHarness::status_of(again), 0);
}

void count_unarm(void* counter, AsynMsg*)
{
    // The cancel call passes its context pointer through unchanged, so it must point to an int.
    // One call is expected for each message taken back.
    ++*static_cast<int*>(counter);
}

TEST_F(SocketThread, CancelAllAndPendingCounts)
{
    Pair pair;
    uint8_t a[4];
    uint8_t b[4];
    AsynMsg* r1 = post_recv(pair.local, a, 1, 0);
    AsynMsg* r2 = post_recv(pair.local, b, 1, 0);
    uint32_t count = 0;
    // The count is read straight after posting, so it must include requests that the socket thread
    // may not have reached yet.
    asyn_socket_count_ops(pair.local, &count);
    EXPECT_EQ(count, 2u);

    // The first finishes with one more still pending on the socket.
    ASSERT_EQ(write(pair.peer, "1", 1), 1);
    // Both receives want one byte and only one was sent, so the older must finish and r2 is the
    // one still pending.
    ASSERT_EQ(h.next_delivery(), r1);
    EXPECT_EQ(r1->request.pending_count, 1);

    // Buffer a can be used again because r1 has been delivered. The cancel then finds r2 and r3,
    // which gives the expected 2.
    AsynMsg* r3 = post_recv(pair.local, a, 1, 0);
    int unarmed = 0;
    ASSERT_EQ(asyn_socket_cancel_all(pair.local, count_unarm, &unarmed), 0);
    EXPECT_EQ(unarmed, 2);
    ASSERT_TRUE(h.wait_for(r2));
    ASSERT_TRUE(h.wait_for(r3));
    EXPECT_EQ(DeviceHarness::status_of(r2), ASYN_STATUS_CANCELLED);
    EXPECT_EQ(DeviceHarness::status_of(r3), ASYN_STATUS_CANCELLED);
    asyn_socket_count_ops(pair.local, &count);
    EXPECT_EQ(count, 0u);
}

TEST_F(SocketThread, SixtyFourthBusySocketWaitsForAFreeEntry)
{
    constexpr int kBusy = SELECTOR_MAX_ENTRIES - 1;
    std::vector<std::unique_ptr<Pair>> pairs;
    std::vector<AsynMsg*> waiting;
    // One slot more than the busy sockets need: indexes 0 to 62 belong to them, and index 63 to
    // the extra socket.
    uint8_t sink[kBusy + 1] = {};
    fill_entries(&pairs, &waiting, sink);
    // The 64th socket has its data already: only the cap keeps its receive waiting.
    Pair extra;
    ASSERT_EQ(write(extra.peer, "!", 1), 1);
    AsynMsg* r64 = post_recv(extra.local, &sink[kBusy], 1, 0);
    EXPECT_TRUE(h.quiet_for(200));

    // A take-back of a busy socket's receive still gets through while the entries are taken.
    ASSERT_EQ(h.abort(waiting[5], ASYN_STATE_TIMED_OUT), 0);
    // next_delivery is used instead of wait_for because the order matters: r64 may come only after
    // the take-back has freed an entry.
    ASSERT_EQ(h.next_delivery(), waiting[5]);
    EXPECT_EQ(DeviceHarness::status_of(waiting[5]), ASYN_STATUS_TIMEOUT);
    // That socket's entry is free now: the 64th gets it and finishes.
    ASSERT_EQ(h.next_delivery(), r64);
    EXPECT_EQ(DeviceHarness::status_of(r64), 0);
    EXPECT_EQ(sink[kBusy], '!');

    // Full again with a new waiting socket: one busy socket that finishes makes room for the next.
    Pair late;
    uint8_t late_byte = 0;
    // With waiting[5] and r64 gone, 62 sockets are still busy. This receive makes it 63 again, so
    // the next socket has to wait although its byte has already arrived.
    AsynMsg* r65 = post_recv(late.local, &late_byte, 1, 0);
    Pair later;
    ASSERT_EQ(write(later.peer, "#", 1), 1);
    uint8_t later_byte = 0;
    AsynMsg* r66 = post_recv(later.local, &later_byte, 1, 0);
    EXPECT_TRUE(h.quiet_for(100));
    // This byte finishes waiting[0] and frees its entry, which goes to r66; r65 already has an
    // entry but no data, so it stays silent.
    ASSERT_EQ(write(pairs[0]->peer, "x", 1), 1);
    ASSERT_EQ(h.next_delivery(), waiting[0]);
    ASSERT_EQ(h.next_delivery(), r66);
    EXPECT_EQ(later_byte, '#');
    ASSERT_EQ(h.abort(r65, ASYN_STATE_CANCELLED), 0);
    ASSERT_TRUE(h.wait_for(r65));

    // Index 0 has finished and index 5 was taken back, which leaves 61 receives. All must be
    // delivered before the test returns, since they point into sink and use sockets that are
    // destroyed with the locals, before TearDown stops the thread.
    for (int i = 1; i < kBusy; ++i) {
        if (i != 5) {
            ASSERT_EQ(h.abort(waiting[i], ASYN_STATE_CANCELLED), 0);
        }
    }
    for (int i = 1; i < kBusy; ++i) {
        if (i != 5) {
            ASSERT_TRUE(h.wait_for(waiting[i]));
        }
    }
}

TEST_F(SocketThread, TakeBackOfAWaitingSixtyFourthIsDelivered)
{
    constexpr int kBusy = SELECTOR_MAX_ENTRIES - 1;
    std::vector<std::unique_ptr<Pair>> pairs;
    std::vector<AsynMsg*> waiting;
    uint8_t sink[kBusy + 1] = {};
    fill_entries(&pairs, &waiting, sink);
    Pair extra;
    AsynMsg* r64 = post_recv(extra.local, &sink[kBusy], 1, 0);
    EXPECT_TRUE(h.quiet_for(100));
    // Nothing was written to the extra socket and all entries are taken, so this take-back has to
    // work for a receive whose socket is still waiting for an entry.
    ASSERT_EQ(h.abort(r64, ASYN_STATE_CANCELLED), 0);
    ASSERT_TRUE(h.wait_for(r64));
    EXPECT_EQ(DeviceHarness::status_of(r64), ASYN_STATUS_CANCELLED);
    // Every take-back is posted before the first wait, so the socket thread can have many of them
    // outstanding together.
    for (AsynMsg* msg : waiting)
        ASSERT_EQ(h.abort(msg, ASYN_STATE_CANCELLED), 0);
    for (AsynMsg* msg : waiting)
        ASSERT_TRUE(h.wait_for(msg));
}

}  // namespace
