// The reliable UDP transport between two connections in one process, over a scripted datagram
// link (loss, reordering, duplication, delay) driven on the steered tick clock: the handshake and
// its time-out, segmentation, the sent-event gate, acknowledgements with their bitmap, the
// estimator tables, bulk transfers under loss and across the sequence wrap, idle and reset, and
// that a connection takes packets from its peer's address and port only.
// Packets on the wire are checked against records built here from the format tables.
#include "engine/net/rudp/udt.h"

#include "base/memory/pool.h"
#include "platform/sim_device.h"
#include "tests/base/support/pools.h"
#include "tests/engine/net/support/le_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

// Runs both ends of a connection against a fake host and checks what they put on the wire and what
// their owners are told. What the transport sends goes through host_send into Link's log and its
// queue of datagrams under way, and its timers go into a list beside that queue. run_until takes
// from both in order of due tick, moves the simulated clock and calls back into the transport, so
// nothing arrives or times out until a test runs the clock. Events land in two Owner records, a
// for the active side and b for the passive one. The link has to be in place before udt_start and
// stay until udt_stop, because the host functions reach it through a global.
KV_BASE_POOLS_ENVIRONMENT();

namespace {

using B = LeBytes;

constexpr uint32_t kAddrA = 0x0100007F;  // 127.0.0.1, network order
constexpr uint32_t kAddrB = 0x0200007F;  // 127.0.0.2
constexpr uint16_t kPortA = 40001;
constexpr uint16_t kPortB = 40002;
constexpr uint32_t kStart = 1000000;
const uint8_t kPeerId[17] = "0123456789ABCDEF";

// ---- The scripted link and the host ----------------------------------------------------------

struct Datagram {
    // Tick at which run_until hands the datagram over. Among datagrams due at the same tick the
    // lower order goes first.
    uint32_t due;
    uint64_t order;
    std::string bytes;
    uint32_t from;
    uint16_t from_port;
};

// A timer the transport asked for. A repeating one stays in the list and gets a new due tick and
// order at each firing; a one-shot leaves the list before its callback runs.
struct Timer {
    uint32_t id;
    uint32_t due;
    uint32_t interval;
    bool repeat;
    void (*fire)(void*);
    void* user;
    uint64_t order;
};

// The network and timer queue of one test, built anew with the fixture, so no datagram, timer or
// random state carries over to the next test.
struct Link {
    // What happens to each datagram: a verdict per datagram wins over the random script.
    double loss = 0;
    // Chance that a datagram which was not lost is queued twice. Each copy draws its own extra
    // delay, so the copies can arrive apart.
    double duplicate = 0;
    double reorder = 0;          // chance of an extra delay of up to jitter ms
    uint32_t delay = 2;
    uint32_t jitter = 0;
    // While this is set it alone decides and the loss rate is not consulted.
    std::function<bool(const std::string&, uint32_t to)> drop;  // true: lost
    // The fixed seed makes each run draw the same losses, delays and duplicates, so a failing
    // transfer can be repeated.
    std::mt19937 rng{1234};
    std::vector<Datagram> wire;
    std::vector<Timer> timers;
    // Filled before the loss verdict, so lost datagrams and retransmissions are listed too, while
    // a duplicate made by the link is not.
    std::vector<std::pair<uint32_t, std::string>> sent;  // destination address and bytes, in order
    uint32_t next_timer = 1;
    // One counter for datagrams and timers together, so that run_until can also order a timer
    // against a datagram due at the same tick.
    uint64_t order = 0;
    int64_t buffers_out = 0;     // receive buffers a data segment kept
    bool low_buffers = false;

    // The draw lies in [0, 1) and is compared with <, so a rate of 0 never hits.
    double chance() { return std::uniform_real_distribution<double>(0, 1)(rng); }
};

// The host functions are plain function pointers without a context argument and find the running
// test's link here. SetUp sets it and TearDown clears it.
Link* g_link = nullptr;

uint32_t host_now()
{
    return sim_clock_tick_ms();
}

// Logs the datagram, decides its fate and queues zero, one or two copies. Delivery happens later
// in run_until, never inside this call, so the transport is not re-entered while it is sending.
int32_t host_send(const uint8_t* bytes, uint32_t length, uint32_t address, uint16_t port)
{
    Link& l = *g_link;
    std::string b(reinterpret_cast<const char*>(bytes), length);
    l.sent.emplace_back(address, b);
    // A lost datagram still returns 0: as with real UDP, the sender gets no sign of the loss.
    if (l.drop ? l.drop(b, address) : l.chance() < l.loss)
        return 0;
    // The host is not told who sends, so the source is taken to be the other end: what goes to
    // kAddrA comes from kAddrB and kPortB, and the rest from kAddrA and kPortA.
    uint32_t from = address == kAddrA ? kAddrB : kAddrA;
    uint16_t from_port = address == kAddrA ? kPortB : kPortA;
    (void)port;
    int copies = l.chance() < l.duplicate ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
        // The extra delay is 1 to jitter ms. With delay 10 and jitter 40 a copy arrives after 10
        // ms, or after 11 to 50 ms when the reorder draw hits, and so may fall behind later
        // datagrams. The test for jitter above 0 also keeps the remainder from dividing by zero.
        uint32_t extra = l.jitter > 0 && l.chance() < l.reorder ? 1 + l.rng() % l.jitter : 0;
        l.wire.push_back({host_now() + l.delay + extra, l.order++, b, from, from_port});
    }
    return 0;
}

int32_t host_timer_start(uint32_t interval, bool repeat, void (*fire)(void*), void* user, uint32_t* id)
{
    Link& l = *g_link;
    *id = l.next_timer++;
    l.timers.push_back({*id, host_now() + interval, interval, repeat, fire, user, l.order++});
    return 0;
}

// An id no longer in the list removes nothing, so cancelling a one-shot that has already fired has
// no effect.
void host_timer_cancel(uint32_t id)
{
    auto& t = g_link->timers;
    t.erase(std::remove_if(t.begin(), t.end(), [id](const Timer& x) { return x.id == id; }), t.end());
}

// Takes back a receive buffer that udt_on_datagram kept. It balances the count raised in
// run_until, and TearDown expects the balance to be zero.
void host_buffer_give(uint8_t* buffer)
{
    --g_link->buffers_out;
    (void)pool_free(buffer);
}

bool host_low_buffers()
{
    return g_link->low_buffers;
}

// What to do with a SYN that matches no connection. SetUp installs the handler that creates b's
// connection.
std::function<void(const UdtSyn&, uint32_t, uint16_t)> g_on_syn;

void host_unmatched_syn(const UdtSyn& syn, uint32_t address, uint16_t port)
{
    if (g_on_syn)
        g_on_syn(syn, address, port);
}

// The entries are matched to UdtHost by position, so their order must follow that struct.
const UdtHost kHost = {host_send,        host_now,          host_timer_start, host_timer_cancel,
                       host_buffer_give, host_low_buffers, host_unmatched_syn, nullptr};

// Runs timers and deliveries in time order up to the absolute tick.
void run_until(uint32_t until)
{
    Link& l = *g_link;
    for (;;) {
        // Both searches start afresh on each turn because the callbacks below may add or remove
        // timers and datagrams. Ticks are compared with the sequence helpers rather than <, so the
        // order holds when the 32-bit tick wraps.
        auto t = std::min_element(l.timers.begin(), l.timers.end(), [](const Timer& a, const Timer& b) {
            return a.due != b.due ? udt_seq_lt(a.due, b.due) : a.order < b.order;
        });
        auto d = std::min_element(l.wire.begin(), l.wire.end(), [](const Datagram& a, const Datagram& b) {
            return a.due != b.due ? udt_seq_lt(a.due, b.due) : a.order < b.order;
        });
        // An entry due exactly at the limit still runs in this call.
        bool has_t = t != l.timers.end() && udt_seq_le(t->due, until);
        bool has_d = d != l.wire.end() && udt_seq_le(d->due, until);
        if (!has_t && !has_d)
            break;
        // On the same tick the entry queued first wins: a timer with order 7 fires before a
        // datagram with order 9 due at that tick.
        bool timer_first = has_t && (!has_d || udt_seq_lt(t->due, d->due) || (t->due == d->due && t->order < d->order));
        uint32_t due = timer_first ? t->due : d->due;
        // The clock only moves forward. An entry already overdue, because a test moved the clock
        // itself or the wire was filled late, runs at the current tick.
        if (udt_seq_lt(host_now(), due))
            sim_clock_advance(due - host_now());
        if (timer_first) {
            // Work on a copy: the callback may start or cancel timers, which moves the vector's
            // elements and would leave t dangling.
            Timer fired = *t;
            if (fired.repeat) {
                // Re-armed before the callback so that the callback can cancel it. The minimum of
                // 1 ms keeps a repeating timer of interval 0 from firing forever on one tick,
                // which would never let this loop end.
                t->due = host_now() + std::max(fired.interval, 1u);
                t->order = l.order++;
            } else {
                l.timers.erase(t);
            }
            fired.fire(fired.user);
        } else {
            // Copied and taken off the wire first, since handling it may send a reply and grow the
            // vector.
            Datagram dg = *d;
            l.wire.erase(d);
            void* mem = nullptr;
            // Each delivery gets a pool block of its own, because the transport may keep it. 1600
            // bytes hold the largest data segment, 33 + 1407 = 1440.
            ASSERT_EQ(pool_alloc(1600, &mem), 0);
            std::memcpy(mem, dg.bytes.data(), dg.bytes.size());
            auto* buf = static_cast<uint8_t*>(mem);
            // True means the transport kept the buffer and owes it back through host_buffer_give;
            // on false it stays with this function and is freed here.
            if (udt_on_datagram(buf, static_cast<uint32_t>(dg.bytes.size()), dg.from, dg.from_port))
                ++l.buffers_out;
            else
                (void)pool_free(buf);
        }
    }
    // With nothing left to run, the clock still goes to the limit, so run_for(100) takes exactly
    // 100 ms on an idle link.
    if (udt_seq_lt(host_now(), until))
        sim_clock_advance(until - host_now());
}

void run_for(uint32_t ms)
{
    run_until(host_now() + ms);
}

// ---- An owner --------------------------------------------------------------------------------

struct Owner {
    // Its user field points back at this Owner, so an Owner must stay where it is while a
    // connection uses the socket.
    PtlSocket socket{};
    UdtConn* conn = nullptr;
    std::vector<int32_t> connected;
    // Byte counts from the sent events. They include the header room: a packet with 1407 bytes of
    // payload is reported as 1440.
    std::vector<uint32_t> sent;
    std::vector<std::pair<uint32_t, int32_t>> received;  // kind, status
    std::string data;                                    // every byte received
    // Target of the pending receive. It must not be touched between post and the receive event.
    std::vector<uint8_t> buffer;
    // Size of one receive. The tests rely on a receive completing when all of it has arrived, so
    // the bytes expected must fill whole chunks.
    uint32_t chunk = 4096;
    bool keep_receiving = false;
    std::function<void()> on_sent;

    // Replaces the buffer's contents, so the bytes of the previous receive must have been appended
    // to data before.
    void post()
    {
        buffer.assign(chunk, 0);
        ASSERT_EQ(udt_recv(conn, PTL_RECV_DATA, buffer.data(), chunk), 0);
    }
};

Owner* owner_of(PtlSocket* s)
{
    return static_cast<Owner*>(s->user);
}

void ev_connected(int32_t status, PtlSocket* s)
{
    owner_of(s)->connected.push_back(status);
}

void ev_sent(int32_t, PtlSocket* s, uint32_t bytes)
{
    Owner* o = owner_of(s);
    o->sent.push_back(bytes);
    if (o->on_sent)
        o->on_sent();
}

// Common end of the three receive events. A failure is recorded but adds no data and posts
// nothing, so a keep_receiving loop stops at the first error.
void ev_received(uint32_t kind, int32_t status, PtlSocket* s, uint32_t bytes)
{
    Owner* o = owner_of(s);
    o->received.emplace_back(kind, status);
    if (status != 0)
        return;
    // Append before posting again, because post overwrites the buffer.
    o->data.append(reinterpret_cast<const char*>(o->buffer.data()), bytes);
    if (o->keep_receiving)
        o->post();
}

const PtlSocketEvents kEvents = {
    ev_connected,
    ev_sent,
    [](int32_t st, PtlSocket* s, uint32_t n) { ev_received(PTL_RECV_HEADER, st, s, n); },
    [](int32_t st, PtlSocket* s, uint32_t n) { ev_received(PTL_RECV_DATA, st, s, n); },
    [](int32_t st, PtlSocket* s, uint32_t n) { ev_received(PTL_RECV_TRAILER, st, s, n); },
    nullptr,
};

// A packet as ptl_alloc_packet makes it: header room, then the bytes.
uint8_t* packet(const std::string& bytes)
{
    // Tests give this block to udt_send and do not free it afterwards. The length passed along
    // counts the header room as well, hence 133 for 100 bytes.
    void* mem = nullptr;
    EXPECT_EQ(pool_alloc(UDT_DATA_HEADER + bytes.size(), &mem), 0);
    std::memcpy(static_cast<uint8_t*>(mem) + UDT_DATA_HEADER, bytes.data(), bytes.size());
    return static_cast<uint8_t*>(mem);
}

// Reads a little-endian u32, taking the highest byte first: 3B 00 00 00 gives 59. There is no
// bounds check, so callers test the record type before using an offset.
uint32_t u32_at(const std::string& b, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<uint8_t>(b[at + i]);
    return v;
}

// The type byte follows the u32 version. A datagram too short to have one gives 0, which is none
// of the types compared against here.
uint8_t type_of(const std::string& b)
{
    return b.size() > 4 ? static_cast<uint8_t>(b[4]) : 0;
}

// Repeatable pseudo-random bytes: the same seed gives the same string, and different seeds show up
// swapped or misplaced segments that a constant fill would hide.
std::string pattern(size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    std::mt19937 r(seed);
    for (char& c : s)
        c = static_cast<char>(r());
    return s;
}

class UdtTest : public ::testing::Test {
protected:
    Link link;
    Owner a;  // active side, at kAddrA
    Owner b;  // passive side, at kAddrB

    void SetUp() override
    {
        // The link and the steered clock come before udt_start, so that the host functions have
        // something to work on from the first call.
        g_link = &link;
        sim_clock_set_manual(kStart);
        ASSERT_EQ(udt_start(&kHost, kPeerId), 0);
        for (Owner* o : {&a, &b}) {
            o->socket.kind = PTL_KIND_RUDP;
            o->socket.user = o;
            o->socket.events = &kEvents;
        }
        // The passive side: every unmatched SYN makes b's connection, as the peer transport does.
        g_on_syn = [this](const UdtSyn& syn, uint32_t address, uint16_t port) {
            // One passive connection at a time: once b has one, further unmatched SYNs are left
            // unanswered.
            if (b.conn != nullptr)
                return;
            // The ids change sides: the receiver id in the SYN becomes b's own id and the sender's
            // id becomes its peer's. As open passes 0 for the peer, b's own id is 0.
            ASSERT_EQ(udt_conn_create(syn.receiver_id, syn.sender_id, syn.sender_key, &b.socket, &b.conn), 0);
            ASSERT_EQ(udt_conn_register(b.conn), 0);
            ASSERT_EQ(udt_accept(b.conn, syn, address, port), 0);
        };
    }

    void TearDown() override
    {
        // The connections and the module go first, while g_link is still set, since they give back
        // buffers and cancel timers through it. Only then do the checks below show what was left
        // behind.
        udt_conn_close(a.conn);
        udt_conn_close(b.conn);
        udt_stop();
        // Closing may have queued farewell packets that nobody will receive.
        link.wire.clear();
        EXPECT_EQ(link.buffers_out, 0) << "receive buffers not given back";
        EXPECT_TRUE(link.timers.empty()) << "timers left running";
        g_on_syn = nullptr;
        g_link = nullptr;
        sim_clock_reset();
    }

    // Starts the active side only. The SYN is on the wire afterwards, but b has no connection
    // until the clock runs.
    void open()
    {
        ASSERT_EQ(udt_conn_create(udt_next_local_id(), 0, udt_own_key(), &a.socket, &a.conn), 0);
        ASSERT_EQ(udt_conn_register(a.conn), 0);
        ASSERT_EQ(udt_connect(a.conn, kAddrB, kPortB), 0);
    }

    void connect()
    {
        open();
        // Far more than the handshake needs: three datagrams at 2 ms each.
        run_for(100);
        ASSERT_EQ(a.connected, std::vector<int32_t>{0});
        ASSERT_NE(b.conn, nullptr);
        ASSERT_EQ(b.connected, std::vector<int32_t>{0});
        // Drops the handshake from the log, so that tests see only what follows it.
        link.sent.clear();
    }

    // Sends the bytes from a in packets of chunk bytes (after the room), each after the last sent
    // event; b receives everything in 4096-byte receives (1407 when the size is not a multiple).
    void transfer(const std::string& bytes, uint32_t chunk, uint32_t limit_ms)
    {
        size_t at = 0;
        a.on_sent = [&] {
            if (at >= bytes.size())
                return;
            size_t n = std::min<size_t>(chunk, bytes.size() - at);
            ASSERT_EQ(udt_send(a.conn, packet(bytes.substr(at, n)), static_cast<uint32_t>(UDT_DATA_HEADER + n)), 0);
            at += n;
        };
        b.keep_receiving = true;
        // The receives must divide the transfer evenly or its tail would never complete one. 8 *
        // 1407 = 11256 is no multiple of 4096 and is read in eight receives of 1407; sizes passed
        // here must be a multiple of one or the other.
        b.chunk = bytes.size() % 4096 == 0 ? 4096 : 1407;
        b.post();
        a.on_sent();
        uint32_t end = host_now() + limit_ms;
        // Running out of time is not reported here; the caller has to compare b.data with what was
        // sent.
        while (b.data.size() < bytes.size() && udt_seq_lt(host_now(), end))
            run_for(1000);
    }

    // Datagrams of the type on their way to b are held back (not delivered) from now on.
    void hold_back_to_b(uint8_t type)
    {
        // This takes the place of any other drop rule. Returning true makes host_send treat the
        // datagram as lost, so the copy in held is the only one left; other types and the way back
        // to a pass freely.
        link.drop = [this, type](const std::string& bytes, uint32_t to) {
            if (to != kAddrB || type_of(bytes) != type)
                return false;
            held.push_back(bytes);
            return true;
        };
    }
    // The first datagram held back, delivered to b as if it came from the address and port.
    void deliver_held_from(uint32_t address, uint16_t port)
    {
        ASSERT_FALSE(held.empty());
        // Put straight on the wire, past host_send, so that the source can be chosen and the drop
        // rule does not catch it again. The held copy stays, and the same bytes can be delivered
        // several times.
        link.wire.push_back({host_now() + 1, link.order++, held.front(), address, port});
        run_for(2);
    }
    // In sending order, with retransmissions behind the first copy.
    std::vector<std::string> held;

    // The data segments that went to the address, as (sequence, payload length, counter).
    std::vector<std::array<uint32_t, 3>> data_to(uint32_t address) const
    {
        // In the data header the sequence is at offset 13, the payload length at 25 and the
        // counter at 29. Lost segments and retransmissions are included, since the log is.
        std::vector<std::array<uint32_t, 3>> out;
        for (const auto& [to, bytes] : link.sent) {
            if (to == address && type_of(bytes) == UDT_TYPE_DATA)
                out.push_back({u32_at(bytes, 13), u32_at(bytes, 25), u32_at(bytes, 29)});
        }
        return out;
    }
};

// ---- Wire records ------------------------------------------------------------------------------

TEST(UdtPacket, WritersMatchTheTables)
{
    uint8_t out[UDT_MAX_PACKET];
    // The field values differ from one another, so two fields written in the wrong order change
    // the bytes.
    UdtDataHeader h{0x1234, 0x5678, 0xA1B2C3D4, 0xFFFFFFF0, 77, 327680, 5, 9};
    std::string got(reinterpret_cast<char*>(out), udt_write_data_header(out, sizeof out, h));
    EXPECT_EQ(got, B{}.u32(59).u8(18).u16(0x1234).u16(0x5678).u32(0xA1B2C3D4).u32(0xFFFFFFF0).u32(77).u32(327680).u32(5).u32(9).bytes);

    const uint8_t bitmap[2] = {0xA0, 0x80};
    // Nine bits need (9 + 7) / 8 = 2 bitmap bytes, which makes the record 37 + 2 = 39 bytes long.
    UdtAck a{1, 2, 3, 4, 5, 6, 7, 8, 9, bitmap};
    got.assign(reinterpret_cast<char*>(out), udt_write_ack(out, sizeof out, a));
    EXPECT_EQ(got, B{}.u32(59).u8(17).u16(1).u16(2).u32(3).u32(4).u32(5).u32(6).u32(7).u32(8).u32(9).u8(0xA0).u8(0x80).bytes);

    // The record ends in a u32 of 0 that has no field in UdtSyn; the writer adds it, bringing the
    // length to 33.
    UdtSyn s{1, 7, 8, 9, 10, 11, 12};
    got.assign(reinterpret_cast<char*>(out), udt_write_syn(out, sizeof out, s));
    EXPECT_EQ(got, B{}.u32(59).u8(6).u32(1).u16(7).u16(8).u32(9).u32(10).u32(11).u32(12).u32(0).bytes);

    UdtControl k{3, 4, 5};
    got.assign(reinterpret_cast<char*>(out), udt_write_control(out, sizeof out, UDT_TYPE_RESET, k));
    EXPECT_EQ(got, B{}.u32(59).u8(7).u16(3).u16(4).u32(5).bytes);
}

TEST(UdtPacket, ReadersRefuseWhatDoesNotFit)
{
    // The pointer is into the argument's own string. For the temporaries below it is valid until
    // the end of the statement, long enough for the reader call.
    auto bytes = [](const B& b) { return reinterpret_cast<const uint8_t*>(b.bytes.data()); };
    auto len = [](const B& b) { return static_cast<uint32_t>(b.bytes.size()); };
    // Acknowledgements: the bitmap holds exactly the bytes its bit count needs.
    struct AckCase {
        uint32_t bits;
        size_t map_bytes;
        // The bytes needed are (bits + 7) / 8: 9 bits in one byte are too few, 16 bits in three
        // bytes one too many, and 0 bits allow no bitmap at all.
        bool ok;
    } acks[] = {{0, 0, true}, {1, 1, true}, {8, 1, true}, {9, 1, false}, {9, 2, true}, {16, 3, false}, {0, 1, false}};
    for (const AckCase& c : acks) {
        B b = B{}.u32(59).u8(17).u16(1).u16(2).u32(3).u32(4).u32(5).u32(6).u32(7).u32(8).u32(c.bits);
        b.raw(std::string(c.map_bytes, '\x80'));
        UdtAck a{};
        EXPECT_EQ(udt_read_ack(bytes(b), len(b), &a) == 0, c.ok) << c.bits << " bits in " << c.map_bytes;
    }
    // Data: the stated payload length equals what follows; SYN 33 bytes or 35; version >= 50.
    B data = B{}.u32(59).u8(18).u16(1).u16(2).u32(3).u32(4).u32(5).u32(6).u32(3).u32(1).raw("abc");
    UdtDataHeader h{};
    const uint8_t* payload = nullptr;
    ASSERT_EQ(udt_read_data(bytes(data), len(data), &h, &payload), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(payload), 3), "abc");
    // One byte less leaves two bytes of payload against a stated length of 3.
    EXPECT_NE(udt_read_data(bytes(data), len(data) - 1, &h, &payload), 0);
    B syn = B{}.u32(59).u8(6).u32(0).u16(1).u16(0).u32(3).u32(4).u32(0).u32(5).u32(0);
    UdtSyn s{};
    EXPECT_EQ(udt_read_syn(bytes(syn), len(syn), &s), 0);
    EXPECT_EQ(udt_read_syn(bytes(B(syn).u16(0)), len(syn) + 2, &s), 0);
    EXPECT_NE(udt_read_syn(bytes(B(syn).u8(0)), len(syn) + 1, &s), 0);
    B old = B{}.u32(49).u8(8).u16(1).u16(2).u32(3);
    UdtControl k{};
    EXPECT_NE(udt_read_control(bytes(old), len(old), UDT_TYPE_KEEPALIVE, &k), 0);
}

// ---- Estimators --------------------------------------------------------------------------------

TEST(UdtEstimators, RetransmissionTimeOut)
{
    // The last row's time-out is replaced by index after the table, giving 412, so new rows belong
    // behind it.
    struct Case {
        std::vector<uint32_t> samples;
        int32_t rto;
    } cases[] = {
        {{10}, 30},              // first sample: at least 30
        {{100}, 100},
        {{0}, 30},               // a sample of 0 counts as 1
        {{100, 100}, 112},       // smoothed 0 + 100/8 = 12, variation 100 + 0 = 100 -> 12 + 400 = 412? see below
    };
    // The later-sample rule worked by hand: smoothed 0 -> 12, variation 100 -> 100 + (100-100)/4.
    cases[3].rto = 12 + 4 * 100;
    for (const Case& c : cases) {
        UdtRtt r{};
        udt_rtt_init(&r);
        EXPECT_EQ(r.rto, 3000);
        for (uint32_t s : c.samples)
            udt_rtt_sample(&r, s);
        EXPECT_EQ(r.rto, c.rto) << c.samples.size() << " samples, first " << c.samples[0];
    }
    UdtRtt r{};
    udt_rtt_init(&r);
    udt_rtt_sample(&r, 10);
    // Samples of 60000 would carry the estimate far past the upper limit; the time-out has to stop
    // at 15000.
    for (int i = 0; i < 50; ++i)
        udt_rtt_sample(&r, 60000);
    EXPECT_EQ(r.rto, 15000);
}

TEST(UdtEstimators, BackOffDoublesAfterTenTicksUpTo1024)
{
    UdtRtt r{};
    udt_rtt_init(&r);
    // The wait before any sample is the starting factor 2 times 3000 ms.
    EXPECT_EQ(r.backoff * r.rto, 6000u);
    std::vector<uint32_t> factors;
    // Calls 1 to 10 leave the factor at 2, call 11 makes it 4, call 19 reaches 1024, and calls 20
    // to 22 show that it stays there.
    for (int i = 0; i < 22; ++i) {
        udt_rtt_backoff(&r);
        factors.push_back(r.backoff);
    }
    std::vector<uint32_t> want(10, 2);
    for (uint32_t f : {4, 8, 16, 32, 64, 128, 256, 512, 1024, 1024, 1024, 1024})
        want.push_back(f);
    EXPECT_EQ(factors, want);
    udt_rtt_reset_backoff(&r);
    EXPECT_EQ(r.backoff, 2u);
    EXPECT_EQ(r.timeouts, 0u);
}

TEST(UdtEstimators, CongestionWindow)
{
    const uint32_t s = 1407;
    // The first rows worked out: a time-out takes the window to 3/4 (140700 to 105525) and the
    // threshold to 7/8 of the old window (123112, rounded down); a loss sets both to 7/8. The
    // threshold does not go below 16 segments. In avoidance a window of 20 segments grows by 1407
    // / 20 = 70 bytes.
    struct Case {
        uint32_t window;
        uint32_t threshold;
        void (*react)(UdtCongestion*);
        uint32_t want_window;
        uint32_t want_threshold;
    } cases[] = {
        {140700, 450240, udt_congestion_timeout, 105525, 123112},
        {140700, 450240, udt_congestion_loss, 123112, 123112},
        {s, 450240, udt_congestion_timeout, s, 16 * s},          // floors
        {2 * s, 450240, udt_congestion_loss, 16 * s, 16 * s},
        {10 * s, 20 * s, udt_congestion_grow, 11 * s, 20 * s},   // slow start: one segment
        {20 * s, 20 * s, udt_congestion_grow, 20 * s + s / 20, 20 * s},  // avoidance: s*s/window
        {320 * s, 20 * s, udt_congestion_grow, 320 * s, 20 * s},  // ceiling
    };
    for (const Case& c : cases) {
        UdtCongestion cc{};
        // The starting values are checked before the row's own window and threshold are put in.
        udt_congestion_init(&cc);
        EXPECT_EQ(cc.window, s);
        EXPECT_EQ(cc.threshold, 320 * s);
        cc.window = c.window;
        cc.threshold = c.threshold;
        c.react(&cc);
        EXPECT_EQ(cc.window, c.want_window) << c.window;
        EXPECT_EQ(cc.threshold, c.want_threshold) << c.window;
    }
}

// ---- Handshake ---------------------------------------------------------------------------------

TEST_F(UdtTest, HandshakeEstablishesBothEndsWithTheWireFields)
{
    open();
    run_for(100);
    ASSERT_EQ(a.connected, std::vector<int32_t>{0});
    ASSERT_EQ(b.connected, std::vector<int32_t>{0});
    ASSERT_GE(link.sent.size(), 3u);
    const std::string& syn = link.sent[0].second;
    const std::string& syn_ack = link.sent[1].second;
    // The SYN carries 0 for the peer's id and for the acknowledgement, as a knows neither yet.
    EXPECT_EQ(syn, B{}.u32(59).u8(6).u32(0).u16(a.conn->local_id).u16(0).u32(udt_own_key()).u32(a.conn->isn).u32(0)
                       .u32(327680).u32(0).bytes);
    // Both ends live in one process, so both records carry the same key. The SYN-ACK acknowledges
    // a's initial sequence plus one.
    EXPECT_EQ(syn_ack, B{}.u32(59).u8(6).u32(1).u16(0).u16(a.conn->local_id).u32(udt_own_key()).u32(b.conn->isn)
                           .u32(a.conn->isn + 1).u32(327680).u32(0).bytes);
    EXPECT_EQ(type_of(link.sent[2].second), UDT_TYPE_ACK);
    // The SYN itself uses up one sequence number, so data starts at isn + 1.
    EXPECT_EQ(a.conn->send_seq, a.conn->isn + 1);
    EXPECT_EQ(a.conn->receive_seq, b.conn->isn + 1);
    // The initial sequence moves on by 16000 from one connection to the next, and b's is created
    // second.
    EXPECT_EQ(b.conn->isn, a.conn->isn + 16000);
}

TEST_F(UdtTest, UnansweredSynFailsAfterElevenSendsFourSecondsApart)
{
    link.drop = [](const std::string&, uint32_t) { return true; };
    open();
    // The sends go out at 0, 4, ... 40 s and the last one gets its 4 s too: 11 * 4000 = 44000. One
    // millisecond earlier nothing may have been reported.
    run_for(43999);
    EXPECT_TRUE(a.connected.empty());
    run_for(1);
    EXPECT_EQ(a.connected, std::vector<int32_t>{-1});
    EXPECT_EQ(link.sent.size(), 11u);
    EXPECT_EQ(a.conn->state, UDT_CLOSED);
}

TEST_F(UdtTest, LostHandshakeAcknowledgementIsRecovered)
{
    // The acknowledgement of the SYN-ACK is lost: the passive side resends its SYN-ACK and the
    // established side acknowledges it again.
    int acks_to_b = 0;
    // The counter moves only for acknowledgements to b, because the conditions before it stop the
    // evaluation; the first is lost and later ones pass.
    link.drop = [&](const std::string& b, uint32_t to) {
        return to == kAddrB && type_of(b) == UDT_TYPE_ACK && acks_to_b++ == 0;
    };
    open();
    run_for(100);
    EXPECT_EQ(a.connected, std::vector<int32_t>{0});
    EXPECT_TRUE(b.connected.empty());
    // Long enough for a resend 4 s after b accepted, and for the two datagrams that follow from
    // it.
    run_for(4000);
    EXPECT_EQ(b.connected, std::vector<int32_t>{0});
}

// A connection takes acknowledgements, data and resets from its peer's address and port only:
// the same packet from another port or another address changes nothing, from the peer it acts.
TEST_F(UdtTest, PacketsFromAnotherAddressOrPortAreIgnored)
{
    struct Case {
        const char* name;
        std::function<void()> send;     // the packet goes and is held back before b
        std::function<bool()> arrived;  // whether b acted on it
    } cases[] = {
        {"handshake acknowledgement",
         [this] {
             // Held back before open, since the acknowledgement leaves as soon as the SYN-ACK
             // arrives. The SYN still passes, so b has a connection that waits.
             hold_back_to_b(UDT_TYPE_ACK);
             open();
         },
         [this] { return b.connected == std::vector<int32_t>{0}; }},
        {"data",
         [this] {
             connect();
             // Exactly the length of the text, so its arrival completes the receive.
             b.chunk = 5;
             b.post();
             hold_back_to_b(UDT_TYPE_DATA);
             ASSERT_EQ(udt_send(a.conn, packet("hello"), UDT_DATA_HEADER + 5), 0);
         },
         [this] { return b.data == "hello"; }},
        {"reset",
         [this] {
             connect();
             b.post();
             hold_back_to_b(UDT_TYPE_RESET);
             udt_conn_close(a.conn);
             // The connection is gone; clearing the pointer keeps the next round and TearDown from
             // closing it again.
             a.conn = nullptr;
         },
         [this] { return b.conn->state == UDT_CLOSED && b.received.size() == 1; }},
    };
    constexpr uint32_t kAddrC = 0x0300007F;  // 127.0.0.3
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh pair of connections for each case.
        udt_conn_close(a.conn);
        udt_conn_close(b.conn);
        // Packets from closing the previous pair must not reach the new one.
        link.wire.clear();
        link.drop = nullptr;
        held.clear();
        // Emptying b also clears its conn, which lets the SYN handler create a connection again.
        // The socket fields have to be set anew afterwards.
        for (Owner* o : {&a, &b}) {
            *o = Owner{};
            o->socket.kind = PTL_KIND_RUDP;
            o->socket.user = o;
            o->socket.events = &kEvents;
        }
        c.send();
        run_for(100);
        // Shows that the packet was really sent and caught; otherwise the checks for no effect
        // would prove nothing.
        ASSERT_FALSE(held.empty());
        ASSERT_FALSE(c.arrived());
        deliver_held_from(kAddrA, kPortA + 1);
        deliver_held_from(kAddrC, kPortA);
        EXPECT_FALSE(c.arrived());
        // The same bytes from the right source must still work, so the two strays may not have
        // used up or damaged anything.
        deliver_held_from(kAddrA, kPortA);
        EXPECT_TRUE(c.arrived());
    }
}

// ---- Sending -----------------------------------------------------------------------------------

TEST_F(UdtTest, PacketsAreCutIntoSegmentsOf1407Bytes)
{
    connect();
    std::string one = pattern(1407, 1);
    std::string two = pattern(1408, 2);
    ASSERT_EQ(udt_send(a.conn, packet(one), 1440), 0);
    run_for(1);
    ASSERT_EQ(udt_send(a.conn, packet(two), 1441), 0);
    // One receive over both packets: it completes only when all 2815 bytes are there, in order.
    b.chunk = 1407 + 1408;
    b.post();
    run_for(1000);
    uint32_t s0 = a.conn->isn + 1;
    using T = std::array<uint32_t, 3>;
    // Sequences count bytes and counters count segments. The second packet is cut into 1407 + 1
    // and is not joined to the first, and the exact list also shows that nothing was sent twice.
    EXPECT_EQ(data_to(kAddrB), (std::vector<T>{{s0, 1407, 1}, {s0 + 1407, 1407, 2}, {s0 + 2814, 1, 3}}));
    EXPECT_EQ(b.data, one + two);
    EXPECT_EQ(a.sent, (std::vector<uint32_t>{1440, 1441}));
}

TEST_F(UdtTest, SentEventWaitsWhileEightSegmentsAreOut)
{
    connect();
    // No acknowledgement reaches a: the ninth segment's send is not reported.
    link.drop = [](const std::string& b, uint32_t to) { return to == kAddrA && type_of(b) == UDT_TYPE_ACK; };
    for (int i = 0; i < 7; ++i) {
        ASSERT_EQ(udt_send(a.conn, packet(pattern(100, i)), 133), 0);
        run_for(1);
    }
    EXPECT_EQ(a.sent.size(), 7u);
    // The eighth segment without an acknowledgement: the packet is accepted, but its sent event is
    // withheld.
    ASSERT_EQ(udt_send(a.conn, packet(pattern(100, 8)), 133), 0);
    run_for(1000);
    EXPECT_EQ(a.sent.size(), 7u) << "reported with eight segments out";
    link.drop = nullptr;
    // 8 * 100 bytes, so a single receive takes everything sent.
    b.chunk = 800;
    b.post();
    run_for(20000);
    EXPECT_EQ(a.sent.size(), 8u);
    EXPECT_EQ(b.data.size(), 800u);
}

TEST_F(UdtTest, OutOfOrderSegmentIsAcknowledgedAtOnceWithItsBit)
{
    connect();
    // Eight segments open the congestion window; then the first of a burst of three is lost once.
    std::string warm = pattern(8 * 1407, 3);
    transfer(warm, 1407, 60000);
    ASSERT_EQ(b.data, warm);
    // The whole burst must fit the window, or its later segments would wait and no gap would
    // appear at b.
    ASSERT_GE(a.conn->send_window, 3 * 1407u);
    // The counter the next segment will carry, which is the first of the burst.
    const uint32_t lost = a.conn->next_counter;
    int drops = 0;
    link.drop = [&](const std::string& p, uint32_t to) {
        return to == kAddrB && type_of(p) == UDT_TYPE_DATA && u32_at(p, 29) == lost && drops++ == 0;
    };
    link.sent.clear();
    std::string burst = pattern(3 * 1407, 4);
    ASSERT_EQ(udt_send(a.conn, packet(burst), UDT_DATA_HEADER + 3 * 1407), 0);
    run_for(5);
    // The first packet b sends after the burst arrives is an acknowledgement over base `lost`
    // whose bit 1 names the next segment.
    auto first_to_a = std::find_if(link.sent.begin(), link.sent.end(), [](auto& p) { return p.first == kAddrA; });
    ASSERT_NE(first_to_a, link.sent.end());
    const std::string& ack = first_to_a->second;
    ASSERT_EQ(type_of(ack), UDT_TYPE_ACK);
    // In an acknowledgement the base counter is at offset 29, the bit count at 33 and the bitmap
    // from 37. Two bits cover the lost segment and the one after it; bits run from the top of the
    // byte, so bit 0 clear and bit 1 set give 0x40.
    EXPECT_EQ(u32_at(ack, 29), lost);
    EXPECT_EQ(u32_at(ack, 33), 2u);
    ASSERT_EQ(ack.size(), 38u);
    EXPECT_EQ(static_cast<uint8_t>(ack[37]), 0x40);
    run_for(20000);
    EXPECT_EQ(b.data, warm + burst);
}

TEST_F(UdtTest, AcknowledgementBeyondTheSendSequenceIsRefused)
{
    connect();
    ASSERT_EQ(udt_send(a.conn, packet(pattern(100, 4)), 133), 0);
    link.wire.clear();  // the segment never arrives
    uint32_t una = a.conn->oldest_unacked;
    // Builds an acknowledgement as b would send it and hands it to the transport directly, without
    // the link or the clock. An acknowledgement's buffer is not kept, so it is freed here.
    auto inject = [&](uint32_t ack) {
        B p = B{}.u32(59).u8(17).u16(b.conn->local_id).u16(a.conn->local_id).u32(udt_own_key()).u32(327680)
                  .u32(b.conn->send_seq).u32(ack).u32(0).u32(1).u32(0);
        void* mem = nullptr;
        ASSERT_EQ(pool_alloc(1600, &mem), 0);
        std::memcpy(mem, p.bytes.data(), p.bytes.size());
        EXPECT_FALSE(udt_on_datagram(static_cast<uint8_t*>(mem), static_cast<uint32_t>(p.bytes.size()), kAddrB, kPortB));
        (void)pool_free(mem);
    };
    // One past the last sequence sent: it acknowledges bytes that do not exist, so the segment
    // must stay in flight.
    inject(a.conn->send_seq + 1);
    EXPECT_EQ(a.conn->oldest_unacked, una);
    EXPECT_EQ(a.conn->in_flight.count, 1u);
    inject(una - 1);  // behind the left edge
    EXPECT_EQ(a.conn->oldest_unacked, una);
    // Exactly the send sequence covers everything sent and empties the flight.
    inject(a.conn->send_seq);
    EXPECT_EQ(a.conn->in_flight.count, 0u);
}

// ---- Bulk transfers ----------------------------------------------------------------------------

TEST_F(UdtTest, OneMegabyteArrivesIntactUnderLossReorderingAndDuplicates)
{
    connect();
    link.loss = 0.10;
    link.duplicate = 0.05;
    link.reorder = 0.2;
    link.jitter = 40;
    link.delay = 10;
    std::string bytes = pattern(1 << 20, 7);
    uint32_t began = host_now();
    transfer(bytes, 1407, 3600000);
    ASSERT_EQ(b.data.size(), bytes.size());
    // Lost segments went again; the whole took simulated seconds, not the limit.
    size_t segments = (bytes.size() + 1406) / 1407;
    EXPECT_GT(data_to(kAddrB).size(), segments + segments / 20);
    EXPECT_LT(host_now() - began, 60000u);
    EXPECT_TRUE(b.data == bytes);
    EXPECT_TRUE(std::all_of(b.received.begin(), b.received.end(), [](auto& r) { return r.second == 0; }));
}

TEST_F(UdtTest, TransferCrossesTheSequenceWrap)
{
    // The sequence reaches zero after about 100000 bytes of the 307200 sent, so it ends near
    // 207200.
    udt_set_next_isn(0xFFFFFFFFu - 100000);
    connect();
    link.loss = 0.05;
    link.reorder = 0.1;
    link.jitter = 20;
    std::string bytes = pattern(75 * 4096, 9);
    transfer(bytes, 1407, 3600000);
    ASSERT_EQ(b.data.size(), bytes.size());
    // Looks for the first differing byte, so that a failure names the offset instead of printing
    // both strings.
    size_t diff = 0;
    while (diff < bytes.size() && b.data[diff] == bytes[diff])
        ++diff;
    EXPECT_EQ(diff, bytes.size());
    // Together these show the wrap: in sequence order the end lies after 0xFFFFFFF0, yet as a
    // plain number it is small.
    EXPECT_TRUE(udt_seq_lt(0xFFFFFFF0u, a.conn->send_seq));
    EXPECT_LT(a.conn->send_seq, 300000u);
}

// ---- Idle and reset ------------------------------------------------------------------------------

TEST_F(UdtTest, SilenceOf180SecondsFailsThePendingReceive)
{
    connect();
    b.post();
    // Everything is lost both ways, keep-alives included, so b hears nothing more.
    link.drop = [](const std::string&, uint32_t) { return true; };
    run_for(179000);
    EXPECT_TRUE(b.received.empty());
    // 180.1 s in all, just past the limit, while the check before it fell a second short.
    run_for(1100);
    ASSERT_FALSE(b.received.empty());
    EXPECT_EQ(b.received[0], (std::pair<uint32_t, int32_t>{PTL_RECV_DATA, PTL_RUDP_IDLE}));
}

TEST_F(UdtTest, KeepAlivesKeepAQuietConnectionUp)
{
    connect();
    b.post();
    // More than twice the 180 s limit, with no data sent in either direction.
    run_for(400000);
    EXPECT_TRUE(b.received.empty());
    size_t keepalives = 0;
    for (const auto& [to, bytes] : link.sent)
        keepalives += to == kAddrB && type_of(bytes) == UDT_TYPE_KEEPALIVE;
    // 400000 / 15000 gives 26 whole intervals; one is allowed for where the first falls, so at
    // least 25 are expected.
    EXPECT_GE(keepalives, 400000u / 15000 - 1);
}

TEST_F(UdtTest, ResetReachesThePendingReceive)
{
    connect();
    b.post();
    udt_conn_close(a.conn);
    // Only a's end is gone. b's connection is closed in state but still exists, and TearDown
    // releases it.
    a.conn = nullptr;
    run_for(100);
    ASSERT_EQ(b.received.size(), 1u);
    EXPECT_EQ(b.received[0].second, PTL_RUDP_RESET);
    EXPECT_EQ(b.conn->state, UDT_CLOSED);
}

}  // namespace
