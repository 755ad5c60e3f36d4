// Throughput of one reliable-UDP connection over loopback: two UDP sockets on 127.0.0.1 in one
// thread, the transport driven by a small poll loop on the real clock, 8 MiB sent in 1407-byte
// packets (one full segment each) from one end to the other, with no loss and with 1% of the
// datagrams dropped on their way out. The reference in the same run is a TCP connection over
// loopback carrying the same bytes in the same writes. Reports bytes per second.
#include <benchmark/benchmark.h>

#include "base/containers/list.h"
#include "base/containers/map.h"
#include "base/containers/set.h"
#include "base/memory/pool.h"
#include "base/queue/queue.h"
#include "engine/net/rudp/udt.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kTotal = 8u << 20;
// At 1407 bytes a packet, 5962 packets make 8388534 bytes, 74 short of kTotal, so a 5963rd full
// packet is sent and the sender stops at 8389941.
constexpr uint32_t kChunk = UDT_MAX_PAYLOAD;
const uint8_t kPeerId[17] = "BENCHBENCHBENCHV";

struct Timer {
    uint32_t id;
    // On the now_ms clock, which wraps at 32 bits, so it is compared by signed difference and not
    // with a plain less-than.
    uint32_t due;
    uint32_t interval;
    bool repeat;
    void (*fire)(void*);
    void* user;
};

// The loop of one run: both sockets, the timers, the loss.
struct Loop {
    int fd[2] = {-1, -1};
    uint16_t port[2] = {};
    std::vector<Timer> timers;
    uint32_t next_id = 1;
    uint32_t drop_per_mille = 0;
    uint32_t rng = 12345;
    UdtConn* conn[2] = {};
    PtlSocket socket[2] = {};
    std::vector<uint8_t> sink;
    size_t received = 0;
    size_t sent = 0;
    bool connected[2] = {};
};

// The host callbacks get no context argument, so they reach the current run through this pointer.
// It must be set before udt_start and stay set until udt_stop has returned.
Loop* g_loop = nullptr;

uint32_t now_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint32_t>(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

int32_t host_send(const uint8_t* bytes, uint32_t length, uint32_t, uint16_t port)
{
    Loop& l = *g_loop;
    // The generator starts from the same seed in each iteration, so the drop decisions follow the
    // same sequence by order of sending.
    l.rng = l.rng * 1664525u + 1013904223u;
    // The low bits of such a generator repeat quickly, hence the shift. With 10 per mille,
    // remainders 0 to 9 of 1000 are dropped; with 0 none is. A drop still returns 0, so the
    // transport takes the datagram as sent.
    if ((l.rng >> 8) % 1000 < l.drop_per_mille)
        return 0;
    // The sending side is told by the destination: what goes to side 1's port leaves from side 0's
    // socket, and the reverse.
    int from = port == l.port[1] ? 0 : 1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)sendto(l.fd[from], bytes, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return 0;
}

int32_t host_timer_start(uint32_t interval, bool repeat, void (*fire)(void*), void* user, uint32_t* id)
{
    *id = g_loop->next_id++;
    // Ids count up from 1, so a timer is not given 0. The callback is run by pump, not from here.
    g_loop->timers.push_back({*id, now_ms() + interval, interval, repeat, fire, user});
    return 0;
}

void host_timer_cancel(uint32_t id)
{
    auto& t = g_loop->timers;
    t.erase(std::remove_if(t.begin(), t.end(), [id](const Timer& x) { return x.id == id; }), t.end());
}

// Uses pool_free because the buffers handed to the transport come from pool_alloc, in send_next
// and in pump.
void host_buffer_give(uint8_t* buffer)
{
    (void)pool_free(buffer);
}

bool host_low_buffers()
{
    return false;
}

void host_unmatched_syn(const UdtSyn& syn, uint32_t address, uint16_t port)
{
    Loop& l = *g_loop;
    // Only the first SYN creates the accepting connection; a later one that arrives here is
    // ignored.
    if (l.conn[1] != nullptr)
        return;
    // The ids swap roles here: the SYN's receiver id becomes this end's own id and its sender id
    // the peer's. The three calls run in this order and stop at the first failure.
    if (udt_conn_create(syn.receiver_id, syn.sender_id, syn.sender_key, &l.socket[1], &l.conn[1]) != 0 ||
        udt_conn_register(l.conn[1]) != 0 || udt_accept(l.conn[1], syn, address, port) != 0)
        std::abort();
}

const UdtHost kHost = {host_send,        now_ms,           host_timer_start,   host_timer_cancel,
                       host_buffer_give, host_low_buffers, host_unmatched_syn, nullptr};

int side_of(PtlSocket* s)
{
    return s == &g_loop->socket[0] ? 0 : 1;
}

// Sending is a chain: rudp_transfer queues the first packet and each sent event queues the next,
// until l.sent reaches kTotal. The payload is written behind the space left for the data header.
void send_next()
{
    Loop& l = *g_loop;
    if (l.sent >= kTotal)
        return;
    void* mem = nullptr;
    if (pool_alloc(UDT_MAX_PACKET, &mem) != 0)
        std::abort();
    std::memset(static_cast<uint8_t*>(mem) + UDT_DATA_HEADER, 0x5A, kChunk);
    if (udt_send(l.conn[0], static_cast<uint8_t*>(mem), UDT_MAX_PACKET) != 0)
        std::abort();
    l.sent += kChunk;
}

// One receive is outstanding at a time, and each reuses the same sink. ev_received posts the next
// one until kTotal bytes have come in.
void post_receive()
{
    Loop& l = *g_loop;
    if (udt_recv(l.conn[1], PTL_RECV_DATA, l.sink.data(), kChunk) != 0)
        std::abort();
}

void ev_connected(int32_t status, PtlSocket* s)
{
    if (status != 0)
        std::abort();
    g_loop->connected[side_of(s)] = true;
}

void ev_sent(int32_t, PtlSocket*, uint32_t)
{
    send_next();
}

void ev_received(int32_t status, PtlSocket*, uint32_t bytes)
{
    if (status != 0)
        std::abort();
    g_loop->received += bytes;
    if (g_loop->received < kTotal)
        post_receive();
}

const PtlSocketEvents kEvents = {ev_connected, ev_sent, ev_received, ev_received, ev_received, nullptr};

int udp_socket(uint16_t* port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int big = 4 << 20;
    // A large buffer keeps bursts between two passes of pump from overflowing the socket, which
    // would add loss beyond the configured rate. The system may grant less.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    // The port was left 0, so bind picks a free one and getsockname then reads which.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        std::abort();
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    *port = ntohs(a.sin_port);
    return fd;
}

// One pass: datagrams waiting on either socket, then the timers that fell due.
void pump()
{
    Loop& l = *g_loop;
    uint32_t t = now_ms();
    int wait = 1;
    // The wait ends up 0 or 1 ms: a timer due in 5 ms leaves it at 1, while one overdue by 3 ms
    // gives max(0, -3) = 0.
    for (const Timer& x : l.timers)
        wait = std::min<int>(wait, std::max<int>(0, static_cast<int32_t>(x.due - t)));
    pollfd p[2] = {{l.fd[0], POLLIN, 0}, {l.fd[1], POLLIN, 0}};
    poll(p, 2, wait);
    for (int i = 0; i < 2; ++i) {
        // Empties the socket before going on. Each datagram gets a fresh buffer, because the
        // transport keeps the one it accepts; only when udt_on_datagram returns false is it freed
        // here.
        for (;;) {
            void* mem = nullptr;
            if (pool_alloc(1600, &mem) != 0)
                std::abort();
            sockaddr_in from{};
            socklen_t n = sizeof from;
            ssize_t got = recvfrom(l.fd[i], mem, 1600, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &n);
            if (got <= 0) {
                (void)pool_free(mem);
                break;
            }
            if (!udt_on_datagram(static_cast<uint8_t*>(mem), static_cast<uint32_t>(got), from.sin_addr.s_addr,
                                 ntohs(from.sin_port)))
                (void)pool_free(mem);
        }
    }
    // Read again, since waiting and handling datagrams took time and more timers may have fallen
    // due.
    t = now_ms();
    for (size_t k = 0; k < l.timers.size();) {
        // The signed difference survives the clock's wrap: with t at 0xFFFFFFFE and due at 5 it is
        // -7, so the timer is still 7 ms away.
        if (static_cast<int32_t>(t - l.timers[k].due) < 0) {
            ++k;
            continue;
        }
        // A copy is needed because the callback may start or cancel timers, which moves or erases
        // entries of the vector. For the same reason the list is brought up to date before the
        // callback runs.
        Timer fired = l.timers[k];
        if (fired.repeat) {
            // Counted from now and not from the old due time, so missed periods are not made up.
            // The minimum of 1 ms keeps a zero interval from being due all the time.
            l.timers[k].due = t + std::max(fired.interval, 1u);
            ++k;
        } else {
            // The next timer slides into slot k, so k does not advance.
            l.timers.erase(l.timers.begin() + static_cast<long>(k));
        }
        fired.fire(fired.user);
    }
}

void pools_once()
{
    // A static initialiser runs once per process, so the loss variants share the pools, which stay
    // up between them.
    static bool up = [] {
        return pool_init() == 0 && list_pool_init() == 0 && set_pool_init() == 0 && map_pool_init() == 0 &&
               queue_pool_init() == 0;
    }();
    if (!up)
        std::abort();
}

void rudp_transfer(benchmark::State& state)
{
    pools_once();
    // Connection set-up and closing fall inside the timed iteration, here as in the TCP reference.
    for (auto _ : state) {
        Loop l;
        g_loop = &l;
        l.drop_per_mille = static_cast<uint32_t>(state.range(0));
        l.sink.resize(kChunk);
        l.fd[0] = udp_socket(&l.port[0]);
        l.fd[1] = udp_socket(&l.port[1]);
        for (PtlSocket& s : l.socket) {
            s.kind = PTL_KIND_RUDP;
            s.events = &kEvents;
        }
        // The peer's id is not known yet, hence 0. The other end comes into being in
        // host_unmatched_syn, once pump delivers the SYN.
        if (udt_start(&kHost, kPeerId) != 0 ||
            udt_conn_create(udt_next_local_id(), 0, udt_own_key(), &l.socket[0], &l.conn[0]) != 0 ||
            udt_conn_register(l.conn[0]) != 0 || udt_connect(l.conn[0], htonl(INADDR_LOOPBACK), l.port[1]) != 0)
            std::abort();
        // l.conn[1] is null until the SYN has arrived, so post_receive must wait for both ends.
        while (!(l.connected[0] && l.connected[1]))
            pump();
        post_receive();
        send_next();
        while (l.received < kTotal)
            pump();
        // Connections close before the transport stops, and the sockets and g_loop go last, as the
        // host callbacks depend on them.
        udt_conn_close(l.conn[0]);
        udt_conn_close(l.conn[1]);
        udt_stop();
        close(l.fd[0]);
        close(l.fd[1]);
        g_loop = nullptr;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kTotal));
}

// The reference: the same bytes over a loopback TCP connection, written in the same pieces.
void tcp_transfer(benchmark::State& state)
{
    for (auto _ : state) {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener, 1);
        socklen_t n = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
        // The reader needs its own thread: with blocking sockets, a single thread would hang in
        // send once the socket buffers were full.
        std::thread reader([listener] {
            int fd = accept(listener, nullptr, nullptr);
            std::vector<char> buf(kChunk);
            size_t got = 0;
            while (got < kTotal) {
                ssize_t r = recv(fd, buf.data(), buf.size(), 0);
                if (r <= 0)
                    break;
                got += static_cast<size_t>(r);
            }
            close(fd);
        });
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            std::abort();
        std::vector<char> chunk(kChunk, 0x5A);
        for (size_t sent = 0; sent < kTotal;) {
            // The last write is cut to the 74 bytes left after 5962 full ones. A short write only
            // moves sent on by what was taken.
            ssize_t w = send(fd, chunk.data(), std::min<size_t>(kChunk, kTotal - sent), 0);
            if (w <= 0)
                std::abort();
            sent += static_cast<size_t>(w);
        }
        close(fd);
        // Joining inside the iteration makes the time include the reader's last bytes, not just
        // the last send.
        reader.join();
        close(listener);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kTotal));
}

}  // namespace

// The arguments are drops per thousand. Wall time is used because the run spends part of its time
// waiting in poll, which CPU time would leave out.
BENCHMARK(rudp_transfer)->Name("rudp_8MiB_loss_per_mille")->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(tcp_transfer)->Name("tcp_8MiB_reference")->Unit(benchmark::kMillisecond)->UseRealTime();
