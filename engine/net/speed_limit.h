// The global speed limiter: limited sends and receives of every socket wait in two queues and
// are issued only while the engine-wide upload or download budget of the current second allows,
// so that the measured engine-wide speeds stay under the configured limits.
//
// Budget: a 200 ms timer runs the queues while transfers go on (it rests once a measurement
// finds no byte moved and nothing waits); every fifth tick (once a second) it measures the
// speeds from the event loop's byte totals (wire bytes, TLS records included) and sets each
// budget to limit + limit / 10 while the measured speed is below the limit, else to 0. A queue
// issues its head entry when the entry's length is strictly less than the budget (charging it),
// holds it while refused fewer than ten times in a row, and then issues it without charge.
// Entries are issued strictly in arrival order; a cancelled entry completes with
// ASYN_STATUS_CANCELLED when it reaches the head. A limited transfer thus proceeds in bursts of at
// most a second's budget.
//
// The limiter is a record (SpeedLimiter) so that tests can drive its budget logic on their own
// with a steered clock; the engine's instance is started by the socket layer and reached through
// the speed_limit_* calls. Everything runs on the engine thread, except
// speed_limit_get_download_speed, which any thread may call: each tick measures the download
// speed and publishes it.
#pragma once

#include "base/containers/list.h"
#include "base/device/speed_counter.h"
#include "base/loop/device_ops.h"
#include "base/memory/slab.h"
#include "engine/net/socket_callback.h"

#include <atomic>
#include <cstdint>

constexpr uint32_t SPEED_LIMIT_NONE = 0xFFFFFFFFu;       // a direction without a limit
constexpr uint32_t SPEED_LIMIT_TICK_MS = 200;
constexpr uint32_t SPEED_LIMIT_TICKS_PER_REFRESH = 5;
constexpr uint32_t SPEED_LIMIT_MAX_REFUSALS = 10;
constexpr uint32_t SPEED_LIMIT_CHUNK_UNLIMITED = 262144;
constexpr uint32_t SPEED_LIMIT_CHUNK_STEP = 8192;

// A queued send or receive.
struct SpeedLimitEntry {
    VzSocket socket;
    uint16_t device_class;  // ASYN_CLASS_STREAM or ASYN_CLASS_DATAGRAM
    uint8_t cancelled;
    uint8_t receive_once;   // stream receive: 1 complete with whatever arrives, 0 fill the length
    uint8_t* buffer;
    uint32_t length;
    ShortAddr destination;  // datagram sends
    SocketCallback callback;
};

// How a limiter issues its entries; the socket layer's table posts device operations, tests'
// tables record them.
struct SpeedLimitOps {
    // Starts the entry's operation (the entry is freed afterwards); non-zero: it could not be
    // started, and the limiter calls the entry's callback with that error at once.
    int32_t (*issue)(const SpeedLimitEntry* entry, bool send);
    // The socket's pending count for the callback of a cancelled entry.
    uint32_t (*pending)(VzSocket socket, uint16_t device_class);
};

struct SpeedLimiter {
    uint32_t download_limit;   // bytes per second; SPEED_LIMIT_NONE none
    uint32_t upload_limit;
    uint32_t download_budget;  // bytes limited receives may still take this second
    uint32_t upload_budget;
    uint32_t recv_chunk;       // largest receive a pipe should post at once
    List recv_queue;           // SpeedLimitEntry*, arrival order
    List send_queue;
    uint32_t recv_refusals;    // times in a row the head entry was refused
    uint32_t send_refusals;
    uint32_t ticks;            // 200 ms ticks since start
    SpeedCounter download_counter;
    SpeedCounter upload_counter;
    uint32_t last_received;    // the loop's totals at the previous measurement
    uint32_t last_sent;
    uint32_t download_speed;   // bytes per second at the last measurement
    uint32_t upload_speed;
    uint32_t timer_id;         // the engine instance's 200 ms timer; 0 none
    Slab* recv_entries;
    Slab* send_entries;
    const SpeedLimitOps* ops;
    // The download counter's speed as of the last tick, for other threads.
    std::atomic<uint32_t> download_speed_now;
    bool up;
};

// ---- A limiter record (tests drive one directly) ------------------------------------------------
// Empty queues, entry slabs (16 each), no limits, cleared counters that start from the given
// byte totals. 0 or the slab's error (nothing stays made).
[[nodiscard]] int32_t speed_limit_init_on(SpeedLimiter* limiter, const SpeedLimitOps* ops,
                                          uint32_t received_total, uint32_t sent_total);
// Frees every queued entry without a callback, then the slabs.
void speed_limit_uninit_on(SpeedLimiter* limiter);
// Limits in KB/s, -1 none: stored as bytes per second (x 1024); the receive chunk becomes 262144
// without a download limit, else half the byte rate rounded down to a multiple of 8192, at least
// 8192; both budgets become the new limits at once.
void speed_limit_set_on(SpeedLimiter* limiter, int32_t download_kb, int32_t upload_kb);
// The limits in KB/s, -1 for a direction without one; either output may be null.
void speed_limit_get_on(const SpeedLimiter* limiter, int32_t* download_kb, int32_t* upload_kb);
// One 200 ms tick with the event loop's current byte totals (stream plus datagram): every fifth
// tick measures and refreshes the budgets; then runs the receive queue and the send queue.
void speed_limit_tick_on(SpeedLimiter* limiter, uint32_t received_total, uint32_t sent_total);
// Whether the ticks can rest: the tick just measured both speeds at 0 and no entry waits. The
// engine's limiter then stops its timer, and the next queued entry starts it again (the speeds
// stay 0 meanwhile: no byte moves without an entry).
bool speed_limit_idle_on(const SpeedLimiter* limiter);
// Queues an entry (copied) and runs its queue: receives (stream and datagram) on the receive
// queue, sends on the send queue. SOCKET_PROXY_NO_CONTEXT when no entry can be had.
[[nodiscard]] int32_t speed_limit_queue_on(SpeedLimiter* limiter, const SpeedLimitEntry* entry,
                                           bool send);
// Marks the socket's entries of the class cancelled (they complete when they reach the head).
void speed_limit_cancel_on(SpeedLimiter* limiter, VzSocket socket, uint16_t device_class);
// The socket's entries of the class in both queues.
uint32_t speed_limit_count_on(const SpeedLimiter* limiter, VzSocket socket, uint16_t device_class);
// Bytes per second over the download counter's window as of the last tick. Any thread.
uint32_t speed_limit_download_speed_on(const SpeedLimiter* limiter);

// ---- The engine's limiter -------------------------------------------------------------------
// Socket-layer start: the record with the layer's issue table, the limits from the settings and
// the 200 ms timer. 0 or the first error.
[[nodiscard]] int32_t speed_limit_start(const SpeedLimitOps* ops);
void speed_limit_stop();

// KB/s, -1 none (see speed_limit_set_on).
void speed_limit_set(int32_t download_kb, int32_t upload_kb);
void speed_limit_get(int32_t* download_kb, int32_t* upload_kb);
// Bytes per second over the download counter's window, measured at each 200 ms tick; 0 while
// not started. Any thread.
uint32_t speed_limit_get_download_speed();
uint32_t speed_limit_get_recv_chunk();

// Stream send. SOCKET_PROXY_MISSING_ARGUMENT without buffer, length or callback.
[[nodiscard]] int32_t speed_limit_send(VzSocket socket, uint8_t* buffer, uint32_t length,
                                       SocketTransferCallback callback, void* user_data);
// Stream receive: receive_once 1 completes with whatever arrives (60000 ms), 0 fills the length
// (600000 ms). SOCKET_PROXY_MISSING_ARGUMENT without buffer or callback.
[[nodiscard]] int32_t speed_limit_recv(VzSocket socket, uint8_t* buffer, uint32_t length,
                                       SocketTransferCallback callback, void* user_data,
                                       uint8_t receive_once);
// Datagram send to destination. SOCKET_PROXY_MISSING_ARGUMENT without buffer, length or callback.
[[nodiscard]] int32_t speed_limit_sendto(VzSocket socket, uint8_t* buffer, uint32_t length,
                                         const SockAddr* destination,
                                         SocketTransferCallback callback, void* user_data);
// Datagram receive. SOCKET_PROXY_MISSING_ARGUMENT without buffer, length or callback.
[[nodiscard]] int32_t speed_limit_recvfrom(VzSocket socket, uint8_t* buffer, uint32_t length,
                                           SocketRecvFromCallback callback, void* user_data);
// The engine limiter's entries of the socket and class; marking them cancelled.
uint32_t speed_limit_count(VzSocket socket, uint16_t device_class);
void speed_limit_cancel(VzSocket socket, uint16_t device_class);
