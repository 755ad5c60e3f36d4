/*
 * Holds limited socket transfers in one receive and one send queue and issues them as byte budgets
 * allow. A public call checks its arguments, builds an entry and passes it to queue_checked, which
 * restarts a resting timer; speed_limit_queue_on then copies the entry into a slab and runs that
 * queue at once. Whatever the budget refuses stays queued until a later tick or a later entry runs
 * the queue again. The *_on functions work on any SpeedLimiter record, the others on g_limiter.
 * Start must come before queueing, and after stop new entries are refused.
 */
#include "engine/net/speed_limit.h"

#include "base/loop/event_loop.h"
#include "base/trace/trace.h"
#include "engine/engine_settings.h"
#include "engine/net/socket_status.h"

#include <new>

namespace {

// Passed to slab_create for each direction's entry slab.
constexpr uint32_t kEntryPool = 16;

// Budget for the next second: the limit plus a tenth while the measured speed is below it, else
// nothing. A direction without a limit has no budget to spend (SPEED_LIMIT_NONE stays); a sum
// past 32 bits stops just below it rather than wrapping to a small budget.
uint32_t refreshed_budget(uint32_t limit, uint32_t speed)
{
    if (limit == SPEED_LIMIT_NONE)
        return SPEED_LIMIT_NONE;
    // At or above the limit the next second gets no budget, so the measured speed can fall; a
    // limit of 0 therefore never gets one.
    if (speed >= limit)
        return 0;
    // For example, a limit of 102400 gives 102400 + 10240 = 112640. The subtraction cannot wrap,
    // because SPEED_LIMIT_NONE has already returned above.
    return limit / 10 < SPEED_LIMIT_NONE - 1 - limit ? limit + limit / 10 : SPEED_LIMIT_NONE - 1;
}

uint32_t limit_from_kb(int32_t kb)
{
    // -1 is the only value meaning no limit; 0 is a real limit of no bytes, and 100 becomes
    // 102400.
    return kb == -1 ? SPEED_LIMIT_NONE : static_cast<uint32_t>(kb) * 1024u;
}

int32_t limit_to_kb(uint32_t limit)
{
    return limit == SPEED_LIMIT_NONE ? -1 : static_cast<int32_t>(limit / 1024);
}

uint32_t chunk_for(uint32_t download_limit)
{
    if (download_limit == SPEED_LIMIT_NONE)
        return SPEED_LIMIT_CHUNK_UNLIMITED;
    // The integer division drops the remainder: 102400 / 2 = 51200, which holds six whole steps,
    // so the chunk is 49152. At 10240 the half is 5120, less than one step, and the line below
    // raises the 0 to 8192.
    uint32_t chunk = download_limit / 2 / SPEED_LIMIT_CHUNK_STEP * SPEED_LIMIT_CHUNK_STEP;
    return chunk == 0 ? SPEED_LIMIT_CHUNK_STEP : chunk;
}

// send must be the direction the entry was queued with, since it selects the slab the memory goes
// back to.
void free_entry(SpeedLimiter* l, bool send, SpeedLimitEntry* e)
{
    e->~SpeedLimitEntry();
    slab_free(send ? l->send_entries : l->recv_entries, e);
}

// Issues an entry taken off its queue; a failed start reports the error through the callback at
// once (pending 0, nothing moved).
void issue(SpeedLimiter* l, bool send, SpeedLimitEntry* e)
{
    // The copy lets the slot go back to the slab before any outside code runs, so a callback that
    // queues a new transfer can already reuse it.
    SpeedLimitEntry copy = *e;
    free_entry(l, send, e);
    int32_t rc = l->ops->issue(&copy, send);
    if (rc != 0)
        socket_callback_call(&copy.callback, socket_result_failed(rc, 0, copy.buffer));
}

// Runs one queue against its budget, always looking at the head entry.
void run_queue(SpeedLimiter* l, bool send)
{
    List* queue = send ? &l->send_queue : &l->recv_queue;
    uint32_t* budget = send ? &l->upload_budget : &l->download_budget;
    uint32_t* refusals = send ? &l->send_refusals : &l->recv_refusals;
    bool unlimited = (send ? l->upload_limit : l->download_limit) == SPEED_LIMIT_NONE;
    void* popped = nullptr;
    // The head is fetched afresh on each pass because issue and the callbacks may queue more
    // entries and so run this same queue from inside the loop.
    while (list_size(queue) > 0) {
        auto* e = static_cast<SpeedLimitEntry*>(list_first(queue)->data);
        if (e->cancelled != 0) {
            // Popped before pending is asked for, so the completing entry is no longer in the
            // queue when the socket's operations are counted.
            list_pop_front(queue, &popped);
            SpeedLimitEntry copy = *e;
            free_entry(l, send, e);
            uint32_t pending = l->ops->pending(copy.socket, copy.device_class);
            // Nothing moved: the cancelled entry reports no bytes.
            socket_callback_call(&copy.callback, socket_result_failed(-2, pending, copy.buffer));
            continue;
        }
        // The comparison is strict: an entry exactly as long as the budget is refused. With a
        // budget of 112640 and entries of 65536 bytes, the first leaves 47104 and the second has
        // to wait.
        if (unlimited) {
            *refusals = 0;  // nothing to spend
        } else if (e->length < *budget) {
            *budget -= e->length;
            *refusals = 0;
        } else if (*refusals < SPEED_LIMIT_MAX_REFUSALS) {
            // Each run counts, whether from a tick or from a newly queued entry. Ten refusals are
            // allowed and the eleventh look issues the entry, so one longer than a whole budget
            // still gets through. Returning here keeps arrival order: a smaller entry behind the
            // head never overtakes it.
            ++*refusals;
            return;
        } else {
            *refusals = 0;  // issued without charging the budget
        }
        list_pop_front(queue, &popped);
        issue(l, send, e);
    }
}

// Cancelled entries are counted too, since their callbacks are still to come.
uint32_t count_in(const List* queue, VzSocket socket, uint16_t device_class)
{
    uint32_t n = 0;
    auto* q = const_cast<List*>(queue);
    for (ListNode* node = list_first(q); node != list_end(q); node = node->next) {
        auto* e = static_cast<const SpeedLimitEntry*>(node->data);
        if (e->socket == socket && e->device_class == device_class)
            ++n;
    }
    return n;
}

// Only sets the mark, so no callback runs inside a cancel call. The entry completes when a later
// run finds it at the head; behind a refused head it waits.
void mark_in(List* queue, VzSocket socket, uint16_t device_class)
{
    for (ListNode* node = list_first(queue); node != list_end(queue); node = node->next) {
        auto* e = static_cast<SpeedLimitEntry*>(node->data);
        if (e->socket == socket && e->device_class == device_class)
            e->cancelled = 1;
    }
}

// Pops and frees without looking at the callbacks; the slabs must still exist.
void drop_all(SpeedLimiter* l, bool send)
{
    List* queue = send ? &l->send_queue : &l->recv_queue;
    void* data = nullptr;
    while (list_size(queue) > 0) {
        list_pop_front(queue, &data);
        free_entry(l, send, static_cast<SpeedLimitEntry*>(data));
    }
}

// ---- The engine's instance ------------------------------------------------------------------

SpeedLimiter g_limiter{};

// Stream and datagram bytes share one download budget, so their totals are added. The sum may wrap
// at 32 bits, which the unsigned differences in speed_limit_tick_on tolerate.
uint32_t received_total()
{
    return asyn_get_tcp_recv_bytes() + asyn_get_udp_recv_bytes();
}

uint32_t sent_total()
{
    return asyn_get_tcp_send_bytes() + asyn_get_udp_send_bytes();
}

int32_t on_tick(DeviceRequest*, int32_t status, int16_t, uint32_t, uint32_t id)
{
    // A tick already on its way when its timer was cancelled carries an id that no longer matches,
    // and is dropped.
    if (!g_limiter.up || status == ASYN_STATUS_CANCELLED || id != g_limiter.timer_id)
        return 0;
    speed_limit_tick_on(&g_limiter, received_total(), sent_total());
    // Nothing moves: an idle engine does not tick.
    if (speed_limit_idle_on(&g_limiter)) {
        (void)asyn_cancel_timer(g_limiter.timer_id);  // the only failure is a full queue: it ticks on
        // The zero is what tells queue_checked to start the ticks again.
        g_limiter.timer_id = 0;
    }
    return 0;
}

// Stores the new id in g_limiter.timer_id, which on_tick compares with each tick it receives.
int32_t arm_ticks()
{
    return asyn_start_timer(on_tick, ASYN_REPEAT_FOREVER, SPEED_LIMIT_TICK_MS, 0, 0, &g_limiter.timer_id);
}

int32_t queue_checked(const SpeedLimitEntry& entry, bool send)
{
    if (!g_limiter.up)
        return SOCKET_PROXY_NO_CONTEXT;
    // Armed before queueing, because a refused head needs ticks to be looked at again. If arming
    // fails the entry is still queued and may be issued at once; the id stays 0, so the next entry
    // tries again.
    if (g_limiter.timer_id == 0 && arm_ticks() != 0) {
        KV_TRACE(TRACE_SOCKET, "speed limiter: the ticks cannot start again");
        g_limiter.timer_id = 0;
    }
    return speed_limit_queue_on(&g_limiter, &entry, send);
}

SpeedLimitEntry make_entry(VzSocket socket, uint16_t device_class, uint8_t* buffer, uint32_t length,
                           const SocketCallback& callback)
{
    // Zeroed first, so cancelled, receive_once and destination are 0 unless the caller sets them
    // afterwards.
    SpeedLimitEntry e{};
    e.socket = socket;
    e.device_class = device_class;
    e.buffer = buffer;
    e.length = length;
    e.callback = callback;
    return e;
}

}  // namespace

int32_t speed_limit_init_on(SpeedLimiter* l, const SpeedLimitOps* ops, uint32_t received, uint32_t sent)
{
    l->ops = ops;
    // Both pointers are cleared first so that the failure path can tell whether the first slab was
    // made.
    l->recv_entries = nullptr;
    l->send_entries = nullptr;
    int32_t rc = slab_create(sizeof(SpeedLimitEntry), kEntryPool, &l->recv_entries);
    if (rc == 0)
        rc = slab_create(sizeof(SpeedLimitEntry), kEntryPool, &l->send_entries);
    if (rc != 0) {
        if (l->recv_entries != nullptr)
            slab_destroy(l->recv_entries);
        l->recv_entries = nullptr;
        return rc;
    }
    list_init(&l->recv_queue);
    list_init(&l->send_queue);
    l->recv_refusals = l->send_refusals = 0;
    l->ticks = 0;
    speed_counter_init(&l->download_counter);
    speed_counter_init(&l->upload_counter);
    // Measure from the totals as they stand: the loop's counters run for the whole process.
    l->last_received = received;
    l->last_sent = sent;
    l->download_speed = l->upload_speed = 0;
    l->timer_id = 0;
    l->download_speed_now.store(0, std::memory_order_release);
    l->up = true;
    // Also fills the budgets and the receive chunk, so the record is usable before any limits are
    // given.
    speed_limit_set_on(l, -1, -1);
    return 0;
}

void speed_limit_uninit_on(SpeedLimiter* l)
{
    if (!l->up)
        return;
    // Cleared first, which makes a second call do nothing. The queues are emptied before the slabs
    // go, because the entries live in them.
    l->up = false;
    drop_all(l, false);
    drop_all(l, true);
    slab_destroy(l->recv_entries);
    slab_destroy(l->send_entries);
    l->recv_entries = l->send_entries = nullptr;
    l->download_speed_now.store(0, std::memory_order_release);
}

// Replaces the budgets outright, forgetting what was spent this second. Waiting entries are not
// run here; they meet the new budget at the next run of their queue.
void speed_limit_set_on(SpeedLimiter* l, int32_t download_kb, int32_t upload_kb)
{
    l->download_limit = limit_from_kb(download_kb);
    l->upload_limit = limit_from_kb(upload_kb);
    l->recv_chunk = chunk_for(l->download_limit);
    l->download_budget = l->download_limit;
    l->upload_budget = l->upload_limit;
}

void speed_limit_get_on(const SpeedLimiter* l, int32_t* download_kb, int32_t* upload_kb)
{
    if (download_kb != nullptr)
        *download_kb = limit_to_kb(l->download_limit);
    if (upload_kb != nullptr)
        *upload_kb = limit_to_kb(l->upload_limit);
}

void speed_limit_tick_on(SpeedLimiter* l, uint32_t received, uint32_t sent)
{
    // The refresh comes before the queues run, so this tick already spends the new budget. Budgets
    // are assigned, not added to, so unspent bytes do not carry over.
    if (++l->ticks % SPEED_LIMIT_TICKS_PER_REFRESH == 0) {
        // The unsigned difference stays right when the total wraps: from 4294967290 to 10 it gives
        // 16.
        speed_counter_add(&l->download_counter, received - l->last_received);
        speed_counter_get(&l->download_counter, &l->download_speed);
        l->last_received = received;
        l->download_budget = refreshed_budget(l->download_limit, l->download_speed);

        speed_counter_add(&l->upload_counter, sent - l->last_sent);
        speed_counter_get(&l->upload_counter, &l->upload_speed);
        l->last_sent = sent;
        l->upload_budget = refreshed_budget(l->upload_limit, l->upload_speed);
    }
    uint32_t now = 0;
    speed_counter_get(&l->download_counter, &now);
    // Other threads read only this atomic; the counter itself stays with the engine thread.
    l->download_speed_now.store(now, std::memory_order_release);
    run_queue(l, false);
    run_queue(l, true);
}

bool speed_limit_idle_on(const SpeedLimiter* l)
{
    // The speeds are fresh only on a refresh tick; on the four between, bytes moved since would go
    // unnoticed. Resting here also means that the first refresh after a restart comes five full
    // ticks later.
    return l->ticks % SPEED_LIMIT_TICKS_PER_REFRESH == 0 && l->download_speed == 0 && l->upload_speed == 0 &&
           list_size(&l->recv_queue) == 0 && list_size(&l->send_queue) == 0;
}

int32_t speed_limit_queue_on(SpeedLimiter* l, const SpeedLimitEntry* entry, bool send)
{
    void* object = nullptr;
    if (slab_alloc(send ? l->send_entries : l->recv_entries, &object) != 0)
        return SOCKET_PROXY_NO_CONTEXT;
    auto* e = new (object) SpeedLimitEntry(*entry);
    // Cleared so that a new entry never starts out cancelled, whatever the caller's record held.
    e->cancelled = 0;
    List* queue = send ? &l->send_queue : &l->recv_queue;
    if (list_push_back(queue, e) != 0) {
        free_entry(l, send, e);
        return SOCKET_PROXY_NO_CONTEXT;
    }
    // The entry may be issued before this returns. If its start fails, the callback gets the error
    // from inside this call, and the result is still 0.
    run_queue(l, send);
    return 0;
}

void speed_limit_cancel_on(SpeedLimiter* l, VzSocket socket, uint16_t device_class)
{
    mark_in(&l->recv_queue, socket, device_class);
    mark_in(&l->send_queue, socket, device_class);
}

uint32_t speed_limit_count_on(const SpeedLimiter* l, VzSocket socket, uint16_t device_class)
{
    return count_in(&l->recv_queue, socket, device_class) + count_in(&l->send_queue, socket, device_class);
}

uint32_t speed_limit_download_speed_on(const SpeedLimiter* l)
{
    return l->download_speed_now.load(std::memory_order_acquire);
}

// ---- The engine's limiter -------------------------------------------------------------------

int32_t speed_limit_start(const SpeedLimitOps* ops)
{
    int32_t download_kb = -1;
    int32_t upload_kb = -1;
    const EngineSettingKey keys[] = {
        {"system.download_limit_speed", &download_kb},
        {"system.upload_limit_speed", &upload_kb},
    };
    int32_t rc = engine_settings_read(keys);
    if (rc != 0)
        return rc;
    // The settings are read before this, so a failure there leaves nothing to undo. The timer
    // comes last, and its failure takes the record down again.
    rc = speed_limit_init_on(&g_limiter, ops, received_total(), sent_total());
    if (rc != 0)
        return rc;
    speed_limit_set_on(&g_limiter, download_kb, upload_kb);
    rc = arm_ticks();
    if (rc != 0)
        speed_limit_uninit_on(&g_limiter);
    return rc;
}

void speed_limit_stop()
{
    if (!g_limiter.up)
        return;
    // The id is 0 while the ticks rest, and then there is no timer to cancel.
    if (g_limiter.timer_id != 0)
        asyn_cancel_timer(g_limiter.timer_id);
    g_limiter.timer_id = 0;
    speed_limit_uninit_on(&g_limiter);
}

void speed_limit_set(int32_t download_kb, int32_t upload_kb)
{
    speed_limit_set_on(&g_limiter, download_kb, upload_kb);
}

void speed_limit_get(int32_t* download_kb, int32_t* upload_kb)
{
    speed_limit_get_on(&g_limiter, download_kb, upload_kb);
}

uint32_t speed_limit_get_download_speed()
{
    return speed_limit_download_speed_on(&g_limiter);
}

uint32_t speed_limit_get_recv_chunk()
{
    // A plain field without an atomic, so for the engine thread only.
    return g_limiter.recv_chunk;
}

int32_t speed_limit_send(VzSocket socket, uint8_t* buffer, uint32_t length,
                         SocketTransferCallback callback, void* user_data)
{
    // The entry keeps the buffer pointer, not the bytes, so the buffer must stay valid until the
    // callback comes or the limiter is stopped.
    if (buffer == nullptr || length == 0 || callback == nullptr)
        return SOCKET_PROXY_MISSING_ARGUMENT;
    return queue_checked(make_entry(socket, ASYN_CLASS_STREAM, buffer, length,
                                    socket_callback_transfer(callback, user_data)),
                         true);
}

int32_t speed_limit_recv(VzSocket socket, uint8_t* buffer, uint32_t length,
                         SocketTransferCallback callback, void* user_data, uint8_t receive_once)
{
    if (buffer == nullptr || callback == nullptr)
        return SOCKET_PROXY_MISSING_ARGUMENT;
    SpeedLimitEntry e = make_entry(socket, ASYN_CLASS_STREAM, buffer, length,
                                   socket_callback_transfer(callback, user_data));
    // Any non-zero value is stored as 1. Unlike the other calls, this one accepts a length of 0.
    e.receive_once = receive_once != 0 ? 1 : 0;
    return queue_checked(e, false);
}

int32_t speed_limit_sendto(VzSocket socket, uint8_t* buffer, uint32_t length,
                           const SockAddr* destination, SocketTransferCallback callback,
                           void* user_data)
{
    if (buffer == nullptr || length == 0 || callback == nullptr || destination == nullptr)
        return SOCKET_PROXY_MISSING_ARGUMENT;
    SpeedLimitEntry e = make_entry(socket, ASYN_CLASS_DATAGRAM, buffer, length,
                                   socket_callback_transfer(callback, user_data));
    // The address is copied into the entry, so the caller's SockAddr need not outlive the call.
    e.destination = ShortAddr{destination->family, destination->port, destination->addr};
    return queue_checked(e, true);
}

int32_t speed_limit_recvfrom(VzSocket socket, uint8_t* buffer, uint32_t length,
                             SocketRecvFromCallback callback, void* user_data)
{
    if (buffer == nullptr || length == 0 || callback == nullptr)
        return SOCKET_PROXY_MISSING_ARGUMENT;
    // Datagram receives share the queue and the budget with stream receives, so either kind can
    // hold up the other.
    return queue_checked(make_entry(socket, ASYN_CLASS_DATAGRAM, buffer, length,
                                    socket_callback_recv_from(callback, user_data)),
                         false);
}

uint32_t speed_limit_count(VzSocket socket, uint16_t device_class)
{
    // While the limiter is down its queues are not walked and the count is 0.
    return g_limiter.up ? speed_limit_count_on(&g_limiter, socket, device_class) : 0;
}

void speed_limit_cancel(VzSocket socket, uint16_t device_class)
{
    if (g_limiter.up)
        speed_limit_cancel_on(&g_limiter, socket, device_class);
}
