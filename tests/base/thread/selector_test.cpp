#include "base/thread/selector.h"
#include "tests/base/support/pools.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

constexpr int32_t kWaitMs = 2000;  // bound for readiness that is due at once

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

uint16_t port_of(int s)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

int make_listener()
{
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    EXPECT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(l, 8), 0);
    return l;
}

// Starts a non-blocking connect to port; the connect is usually still in progress on return.
int start_connect(uint16_t port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    int r = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    EXPECT_TRUE(r == 0 || errno == EINPROGRESS);
    return s;
}

// A connected pair: the client end and the accepted server end.
struct Pair {
    int client = -1;
    int server = -1;
    Pair()
    {
        int l = make_listener();
        int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(port_of(l));
        EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        client = c;
        server = accept(l, nullptr, nullptr);
        close(l);
    }
    ~Pair()
    {
        if (client >= 0)
            close(client);
        if (server >= 0)
            close(server);
    }
};

struct Selector {
    EventSelector* s = nullptr;
    explicit Selector(int32_t n = SELECTOR_MAX_ENTRIES) { EXPECT_EQ(selector_create(n, &s), 0); }
    ~Selector() { selector_destroy(s); }
    // Waits, examines the reported entry and returns its index (-1 when nothing came).
    int32_t next(int32_t timeout = kWaitMs)
    {
        if (selector_wait(s, timeout) != 1)
            return -1;
        int32_t cursor = -1;
        EXPECT_EQ(selector_next_ready(s, &cursor), 0);
        return cursor;
    }
};

}  // namespace

TEST(Selector, HoldsAtMostSixtyFourEntries)
{
    EventSelector* none = nullptr;
    EXPECT_EQ(selector_create(65, &none), NO_ROOM_OF_POLL);
    EXPECT_EQ(none, nullptr);

    Selector sel;
    std::vector<VzEvent> events(65);
    for (VzEvent& e : events)
        ASSERT_EQ(vz_create_event(&e), 0);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(selector_is_full(sel.s), 0);
        ASSERT_EQ(vz_selector_add_event(sel.s, events[i]), 0) << i;
    }
    EXPECT_EQ(selector_is_full(sel.s), 1);
    EXPECT_EQ(vz_selector_add_event(sel.s, events[64]), NO_ROOM_OF_POLL);
    EXPECT_EQ(sel.s->count, 64);
    EXPECT_EQ(sel.s->highest, 63);

    // The last entry still works, and a duplicate is refused once there is room.
    vz_set_event_handle(events[63]);
    EXPECT_EQ(sel.next(), 63);
    ASSERT_EQ(selector_remove(sel.s, -1, events[10]), 0);
    EXPECT_EQ(vz_selector_add_event(sel.s, events[11]), BAD_POLL_ARUMENT);
    EXPECT_EQ(selector_remove(sel.s, -1, events[10]), BAD_POLL_ARUMENT);
    for (VzEvent e : events)
        vz_close_event_handle(e);
}

TEST(Selector, MiddleRemovalMovesTheLastEntryAndLowestReadyComesFirst)
{
    Selector sel;
    VzEvent e[3];
    ASSERT_EQ(vz_create_event(&e[0]), 0);
    VzEvent copy;
    ASSERT_EQ(vz_create_manual_event(&e[1], &copy), 0);
    ASSERT_EQ(vz_create_event(&e[2]), 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(selector_add_event(sel.s, e[i], 100 + static_cast<uintptr_t>(i)), 0);

    // Both set: the lower index is reported; the manual event stays set, the auto one is taken.
    vz_set_event_handle(e[2]);
    vz_set_event_handle(e[1]);
    EXPECT_EQ(sel.next(), 1);
    EXPECT_EQ(sel.next(), 1);
    vz_reset_event_handle(e[1]);
    EXPECT_EQ(sel.next(), 2);
    EXPECT_EQ(sel.next(0), -1);  // e[2] was consumed by the wait that reported it

    ASSERT_EQ(selector_remove(sel.s, 1, e[1]), 0);
    EXPECT_EQ(sel.s->count, 2);
    vz_set_event_handle(e[2]);
    int32_t i = sel.next();
    EXPECT_EQ(i, 1);
    uintptr_t user = 0;
    selector_get_user_data(sel.s, i, &user);
    EXPECT_EQ(user, 102u);
    EXPECT_EQ(sel.s->entries[i].ready, SELECTOR_READY_EVENT);
    EXPECT_EQ(selector_has_error(sel.s, i), 0);

    int32_t cursor = -1;
    EXPECT_EQ(selector_next_ready(sel.s, &cursor), NOT_FOUND_POLL_EVENT);
    for (VzEvent x : e)
        vz_close_event_handle(x);
}

TEST(Selector, WaitOnTimeOutLeavesTheOutputAlone)
{
    Selector sel;
    EXPECT_EQ(selector_wait(sel.s, 0), 0);  // no entries
    VzEvent e;
    ASSERT_EQ(vz_create_event(&e), 0);
    ASSERT_EQ(vz_selector_add_event(sel.s, e), 0);
    uintptr_t out[2] = {7, 7};
    EXPECT_EQ(vz_selector_wait(sel.s, 2, out, 10), 0);
    EXPECT_EQ(out[0], 7u);
    vz_set_event_handle(e);
    EXPECT_EQ(vz_selector_wait(sel.s, 2, out, kWaitMs), 0);
    EXPECT_EQ(out[0], static_cast<uintptr_t>(e));
    EXPECT_EQ(out[1], 7u);
    vz_close_event_handle(e);
}

TEST(Selector, ReadableAndWritableInOneExamination)
{
    Pair p;
    Selector sel;
    ASSERT_EQ(selector_add_socket(sel.s, p.server, SELECTOR_WANT_READ | SELECTOR_WANT_WRITE, 42), 0);
    EXPECT_NE(fcntl(p.server, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(selector_add_socket(sel.s, p.server, SELECTOR_WANT_READ, 42), BAD_POLL_ARUMENT);

    // Writable only at first.
    int32_t i = sel.next();
    ASSERT_EQ(i, 0);
    EXPECT_EQ(selector_is_readable(sel.s, i), 0);
    EXPECT_NE(selector_is_writable(sel.s, i), 0);
    EXPECT_EQ(sel.s->entries[i].ready, SELECTOR_READY_WRITE);  // accepted, not connecting

    ASSERT_EQ(send(p.client, "x", 1, 0), 1);
    i = sel.next();
    ASSERT_EQ(i, 0);
    EXPECT_EQ(sel.s->entries[i].ready, SELECTOR_READY_READ | SELECTOR_READY_WRITE);
    EXPECT_EQ(selector_has_error(sel.s, i), 0);

    // Read interest only: the writable side no longer wakes the wait once the byte is read.
    char c;
    ASSERT_EQ(recv(p.server, &c, 1, 0), 1);
    ASSERT_EQ(selector_modify_socket(sel.s, -1, p.server, SELECTOR_WANT_READ, 43), 0);
    EXPECT_EQ(sel.s->entries[0].ready, 0);
    EXPECT_EQ(sel.next(20), -1);
    EXPECT_EQ(selector_modify_socket(sel.s, -1, p.client, SELECTOR_WANT_READ, 0), BAD_POLL_ARUMENT);
}

TEST(Selector, PeerCloseGivesSocketClosedOnlyWhenNothingIsLeftToRead)
{
    Pair p;
    Selector sel;
    ASSERT_EQ(selector_add_socket(sel.s, p.server, SELECTOR_WANT_READ, 0), 0);
    ASSERT_EQ(send(p.client, "ab", 2, 0), 2);
    close(p.client);
    p.client = -1;

    int32_t i = sel.next();
    ASSERT_EQ(i, 0);
    EXPECT_EQ(selector_has_error(sel.s, i), 0);
    EXPECT_EQ(sel.s->entries[i].ready, SELECTOR_READY_READ);
    char buf[4];
    ASSERT_EQ(recv(p.server, buf, sizeof buf, 0), 2);

    i = sel.next();
    ASSERT_EQ(i, 0);
    EXPECT_EQ(selector_get_error(sel.s, i), SOCKET_CLOSED);
    EXPECT_EQ(selector_is_readable(sel.s, i), 0);
}

TEST(Selector, AcceptConnectAndRefusedConnect)
{
    int listener = make_listener();
    int refused_port_holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    ASSERT_EQ(bind(refused_port_holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    uint16_t closed_port = port_of(refused_port_holder);
    close(refused_port_holder);  // nothing listens there now

    Selector sel;
    ASSERT_EQ(selector_add_socket(sel.s, listener, SELECTOR_WANT_READ, 1), 0);
    int connecting = start_connect(port_of(listener));
    ASSERT_EQ(selector_add_socket(sel.s, connecting, SELECTOR_WANT_WRITE, 2), 0);
    int refused = start_connect(closed_port);
    ASSERT_EQ(selector_add_socket(sel.s, refused, SELECTOR_WANT_WRITE, 3), 0);

    // One wait, then walk every entry it found ready.
    ASSERT_EQ(selector_wait(sel.s, kWaitMs), 1);
    uint16_t ready[3] = {};
    int32_t errors[3] = {};
    int32_t cursor = -1;
    while (selector_next_ready(sel.s, &cursor) == 0) {
        ready[cursor] = sel.s->entries[cursor].ready;
        errors[cursor] = selector_get_error(sel.s, cursor);
    }
    // All three are due at once on loopback; a slow machine may report fewer, so wait again.
    for (int round = 0; round < 3 && (ready[0] == 0 || ready[1] == 0 || errors[2] == 0); ++round) {
        int32_t i = sel.next();
        if (i >= 0) {
            ready[i] = sel.s->entries[i].ready;
            errors[i] = selector_get_error(sel.s, i);
        }
    }
    EXPECT_EQ(ready[0], SELECTOR_READY_ACCEPT);
    EXPECT_EQ(errors[0], 0);
    // Writable; marked as a finished connect too when the handshake was still under way when the
    // entry was added (on loopback it often is not).
    EXPECT_EQ(ready[1] & ~SELECTOR_READY_CONNECT, SELECTOR_READY_WRITE);
    EXPECT_EQ(errors[1], 0);
    EXPECT_EQ(errors[2], 10061);  // connection refused, as the Winsock number
    EXPECT_EQ(ready[2], 0);

    // A finished connect is reported once; later the socket is only writable.
    ASSERT_EQ(selector_remove(sel.s, -1, listener), 0);
    ASSERT_EQ(selector_remove(sel.s, -1, refused), 0);
    int32_t i = sel.next();
    ASSERT_EQ(i, 0);
    EXPECT_EQ(sel.s->entries[i].ready, SELECTOR_READY_WRITE);

    // A socket added before its connect starts is reported as a finished connect, once.
    int late = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(selector_add_socket(sel.s, late, SELECTOR_WANT_WRITE, 4), 0);
    sockaddr_in target = loopback(port_of(listener));
    int r = connect(late, reinterpret_cast<sockaddr*>(&target), sizeof target);
    ASSERT_TRUE(r == 0 || errno == EINPROGRESS);
    ASSERT_EQ(selector_remove(sel.s, -1, connecting), 0);
    i = sel.next();
    ASSERT_EQ(i, 0);
    EXPECT_EQ(sel.s->entries[i].ready, SELECTOR_READY_CONNECT | SELECTOR_READY_WRITE);
    i = sel.next();
    EXPECT_EQ(sel.s->entries[i].ready, SELECTOR_READY_WRITE);

    close(late);
    close(listener);
    close(connecting);
    close(refused);
}
