#include "base/loop/socket_reactor.h"

#include "base/containers/set.h"
#include "base/loop/device_ops.h"
#include "base/loop/device_thread.h"
#include "base/memory/slab.h"
#include "base/net/socket.h"
#include "base/trace/trace.h"
#include "platform/vz_errno.h"

#include <new>

namespace {

constexpr uint32_t kRecordCount = 64;

struct SocketReactor {
    DeviceThread thread;  // its selector also holds the busy sockets (socket thread only)
    Slab* record_slab;    // engine thread
    Set table;            // engine thread: ReactorSocket by handle
    List parked;          // socket thread: new operations waiting for a selector entry
    bool up;
};

SocketReactor g_reactor;

enum class Side { none, read, write };

Side side_of(const AsynMsg* msg)
{
    switch (device_op_number(&msg->request)) {
    case DEVICE_OP_ACCEPT:
    case DEVICE_OP_RECV:
    case DEVICE_OP_RECV_DATAGRAM:
        return Side::read;
    case DEVICE_OP_GATEWAY_CONNECT:
    case DEVICE_OP_SEND:
    case DEVICE_OP_SEND_DATAGRAM:
    case DEVICE_OP_CONNECT:
        return Side::write;
    default:
        return Side::none;
    }
}

bool aborted(const AsynMsg* msg)
{
    uint8_t state = msg->state.load(std::memory_order_acquire);
    return state == ASYN_STATE_CANCELLED || state == ASYN_STATE_TIMED_OUT;
}

// ---- Engine side -----------------------------------------------------------------------------

int32_t compare_records(const void* a, const void* b)
{
    intptr_t x = static_cast<const ReactorSocket*>(a)->handle;
    intptr_t y = static_cast<const ReactorSocket*>(b)->handle;
    return x < y ? -1 : x > y ? 1 : 0;
}

ReactorSocket* find_record(intptr_t handle)
{
    ReactorSocket key{};
    key.handle = handle;
    void* found = nullptr;
    set_find(&g_reactor.table, &key, &found);
    return static_cast<ReactorSocket*>(found);
}

int32_t make_record(intptr_t handle, ReactorSocket** out)
{
    void* object = nullptr;
    int32_t rc = slab_alloc(g_reactor.record_slab, &object);
    if (rc != 0)
        return rc;
    auto* r = static_cast<ReactorSocket*>(object);
    r->handle = handle;
    r->count = 0;
    r->write_head = r->read_head = r->write_tail = r->read_tail = r;
    r->connection_error = 0;
    list_init(&r->msgs);
    rc = set_insert(&g_reactor.table, r);
    if (rc != 0) {
        slab_free(g_reactor.record_slab, r);
        return rc;
    }
    *out = r;
    return 0;
}

void free_record(ReactorSocket* r)
{
    set_erase_key(&g_reactor.table, r);
    list_clear(&r->msgs);
    slab_free(g_reactor.record_slab, r);
}

// A record with nothing in the worker's hands is done with. (Its chains are empty then: the socket
// thread empties them before it returns the last message.)
void release_if_idle(ReactorSocket* r)
{
    if (r->count == 0 && list_size(&r->msgs) == 0)
        free_record(r);
}

void forget_msg(ReactorSocket* r, AsynMsg* msg)
{
    for (ListNode* n = list_first(&r->msgs); n != list_end(&r->msgs); n = n->next) {
        if (n->data == msg) {
            list_erase(&r->msgs, n);
            return;
        }
    }
}

// ---- Socket thread ---------------------------------------------------------------------------

AsynMsg* as_msg(void* link)
{
    return static_cast<AsynMsg*>(link);
}

struct Chain {
    void** head;
    void** tail;
};

Chain chain_of(ReactorSocket* r, Side side)
{
    return side == Side::read ? Chain{&r->read_head, &r->read_tail} : Chain{&r->write_head, &r->write_tail};
}

bool chain_empty(const ReactorSocket* r, Chain c)
{
    return *c.head == r;
}

bool record_idle(const ReactorSocket* r)
{
    return r->read_head == r && r->write_head == r;
}

void chain_append(ReactorSocket* r, Chain c, AsynMsg* msg)
{
    msg->next_op = r;
    if (chain_empty(r, c))
        *c.head = msg;
    else
        as_msg(*c.tail)->next_op = msg;
    *c.tail = msg;
}

AsynMsg* chain_pop(ReactorSocket* r, Chain c)
{
    AsynMsg* msg = as_msg(*c.head);
    *c.head = msg->next_op;
    if (*c.head == r)
        *c.tail = r;
    msg->next_op = r;
    return msg;
}

// The busy socket's record, found through its selector entry; null when it has none.
ReactorSocket* busy_record(intptr_t handle)
{
    EventSelector* s = g_reactor.thread.selector;
    int32_t i = selector_find(s, static_cast<int>(handle));
    if (i < 0)
        return nullptr;
    uintptr_t data = 0;
    selector_get_user_data(s, i, &data);
    return reinterpret_cast<ReactorSocket*>(data);
}

// Step 4: the entry waits for what the chains need; none when both are empty.
int32_t update_selector(ReactorSocket* r)
{
    EventSelector* s = g_reactor.thread.selector;
    int socket = static_cast<int>(r->handle);
    uint32_t want = (r->read_head != r ? SELECTOR_WANT_READ : 0) | (r->write_head != r ? SELECTOR_WANT_WRITE : 0);
    int32_t rc = 0;
    if (want == 0) {
        rc = selector_remove(s, -1, socket);
    } else {
        rc = selector_modify_socket(s, -1, socket, want, reinterpret_cast<uintptr_t>(r));
        if (rc == BAD_POLL_ARUMENT)
            rc = selector_add_socket(s, socket, want, reinterpret_cast<uintptr_t>(r));
    }
    return rc == BAD_POLL_ARUMENT ? 0 : rc;
}

int32_t complete(AsynMsg* msg, int32_t status)
{
    return device_worker_complete(&g_reactor.thread.worker, status, msg);
}

bool ends_connection(int32_t status)
{
    return status == VZ_WSAECONNRESET || status == VZ_WSAECONNABORTED || status == VZ_WSAETIMEDOUT;
}

// A finished operation's status as the socket's other side must see it too: the first error that
// ended the connection is kept, and a later plain close on the same socket reports it.
int32_t socket_outcome(ReactorSocket* r, int32_t status)
{
    if (status == SOCKET_CLOSED && r->connection_error != 0)
        return r->connection_error;
    if (ends_connection(status) && r->connection_error == 0)
        r->connection_error = status;
    return status;
}

// Runs the head of a chain on readiness; takes it off and completes it once it finished or was
// taken back meanwhile.
int32_t run_head(ReactorSocket* r, Side side)
{
    Chain c = chain_of(r, side);
    if (chain_empty(r, c))
        return REACTOR_LOGIC_ERROR_2;
    AsynMsg* msg = as_msg(*c.head);
    int32_t flag = 0;
    int32_t result = asyn_run_device_op(msg, &flag);
    if (flag == 0 && !aborted(msg))
        return 0;
    chain_pop(r, c);
    int32_t rc = update_selector(r);
    if (rc != 0)
        return rc;
    return complete(msg, socket_outcome(r, result));
}

// Step 2 for the entry the wait reported.
int32_t handle_entry(int32_t index)
{
    EventSelector* s = g_reactor.thread.selector;
    uintptr_t data = 0;
    selector_get_user_data(s, index, &data);
    // The request queue's event is reset by the empty pop that ends take_requests, which runs
    // after every wait; here only a set no push accounts for (event_queue_reset_stale).
    if (data == static_cast<uintptr_t>(g_reactor.thread.worker.requests.event)) {
        event_queue_reset_stale(&g_reactor.thread.worker.requests);
        return 0;
    }
    auto* r = reinterpret_cast<ReactorSocket*>(data);
    if (selector_has_error(s, index)) {
        if (record_idle(r))
            return REACTOR_LOGIC_ERROR_2;
        int32_t error = socket_outcome(r, selector_get_error(s, index));
        AsynMsg* read = chain_empty(r, chain_of(r, Side::read)) ? nullptr : chain_pop(r, chain_of(r, Side::read));
        AsynMsg* write = chain_empty(r, chain_of(r, Side::write)) ? nullptr : chain_pop(r, chain_of(r, Side::write));
        int32_t rc = update_selector(r);
        if (rc == 0 && read != nullptr)
            rc = complete(read, error);
        if (rc == 0 && write != nullptr)
            rc = complete(write, error);
        return rc;
    }
    // Both answers first: running the read side may move or remove the entry.
    bool readable = selector_is_readable(s, index) != 0;
    bool writable = selector_is_writable(s, index) != 0;
    int32_t rc = readable ? run_head(r, Side::read) : 0;
    if (rc == 0 && writable)
        rc = run_head(r, Side::write);
    return rc;
}

// A new operation: tried at once when its chain is empty, else queued behind the chain.
int32_t start_op(AsynMsg* msg)
{
    auto* r = static_cast<ReactorSocket*>(msg->next_op);
    Chain c = chain_of(r, side_of(msg));
    if (chain_empty(r, c)) {
        int32_t flag = 1;
        int32_t result = asyn_run_device_op(msg, &flag);
        if (flag != 0 || aborted(msg))
            return complete(msg, socket_outcome(r, result));
    }
    chain_append(r, c, msg);
    return update_selector(r);
}

// The first parked operation (in arrival order) of the parked list; null when none.
AsynMsg* unpark_front()
{
    void* item = nullptr;
    list_pop_front(&g_reactor.parked, &item);
    return static_cast<AsynMsg*>(item);
}

// Parked operations get their entries, in arrival order, while entries are free. One taken back
// meanwhile never runs.
int32_t start_parked()
{
    while (list_size(&g_reactor.parked) > 0 && !selector_is_full(g_reactor.thread.selector)) {
        AsynMsg* msg = unpark_front();
        int32_t rc = aborted(msg) ? complete(msg, ASYN_STATUS_TIMEOUT) : start_op(msg);
        if (rc != 0)
            return rc;
    }
    return 0;
}

bool unlink_parked(AsynMsg* msg)
{
    List* parked = &g_reactor.parked;
    for (ListNode* n = list_first(parked); n != list_end(parked); n = n->next) {
        if (n->data == msg) {
            list_erase(parked, n);
            return true;
        }
    }
    return false;
}

// Step 3b: the second entry of a take-back. The message's own entry, when it still waits in a
// chain or among the parked ones, completes with -1; so does this entry.
int32_t take_back(AsynMsg* msg)
{
    int32_t rc = 0;
    ReactorSocket* r = busy_record(msg->request.handle);
    bool found = false;
    if (r != nullptr) {
        for (Side side : {Side::read, Side::write}) {
            Chain c = chain_of(r, side);
            if (!found && asyn_socket_unlink_op(r, c.head, c.tail, msg) == 1) {
                found = true;
                rc = update_selector(r);
            }
        }
    }
    if (!found)
        found = unlink_parked(msg);
    if (rc == 0 && found)
        rc = complete(msg, ASYN_STATUS_TIMEOUT);
    if (rc == 0)
        rc = complete(msg, ASYN_STATUS_TIMEOUT);
    return rc;
}

// Step 3. With every selector entry taken, a new operation for a socket without an entry is
// parked (it waits for an entry as it would in the request queue), so that take-backs and
// operations of busy sockets behind it still get through.
int32_t take_requests()
{
    for (;;) {
        int32_t rc = start_parked();
        if (rc != 0)
            return rc;
        AsynMsg* msg = nullptr;
        device_worker_take_request(&g_reactor.thread.worker, &msg);
        if (msg == nullptr)
            return 0;
        uint8_t state = msg->state.load(std::memory_order_acquire);
        if (state == ASYN_STATE_SUBMITTED || state == ASYN_STATE_TAKEN) {
            if (side_of(msg) == Side::none)
                return REACTOR_LOGIC_ERROR_4;
            auto* r = static_cast<ReactorSocket*>(msg->next_op);
            bool wait_for_entry = record_idle(r) && (selector_is_full(g_reactor.thread.selector) ||
                                                     list_size(&g_reactor.parked) > 0);
            rc = wait_for_entry ? list_push_back(&g_reactor.parked, msg) : start_op(msg);
        } else if (state == ASYN_STATE_CANCELLED || state == ASYN_STATE_TIMED_OUT) {
            rc = take_back(msg);
        } else {
            rc = REACTOR_LOGIC_ERROR_3;
        }
        if (rc != 0)
            return rc;
    }
}

int32_t socket_thread(void*)
{
    DeviceThread* t = &g_reactor.thread;
    trace_set_thread_name("socket");
    vz_set_thread_state(&t->state, VZ_THREAD_RUNNING);
    int32_t rc = 0;
    while (rc == 0 && device_thread_running(t)) {
        selector_wait(t->selector, -1);
        int32_t cursor = -1;
        if (selector_next_ready(t->selector, &cursor) == 0)
            rc = handle_entry(cursor);
        if (rc == 0)
            rc = take_requests();
    }
    list_clear(&g_reactor.parked);
    device_thread_end(t, rc);
    return rc;
}

void tear_down()
{
    SocketReactor* re = &g_reactor;
    while (set_size(&re->table) > 0) {
        auto* r = static_cast<ReactorSocket*>(set_first(&re->table)->data);
        vz_close_socket(static_cast<VzSocket>(r->handle));
        free_record(r);
    }
    slab_destroy(re->record_slab);
    re->record_slab = nullptr;
    device_thread_uninit(&re->thread);
    re->up = false;
}

}  // namespace

int32_t asyn_socket_unlink_op(ReactorSocket* r, void** head, void** tail, AsynMsg* msg)
{
    AsynMsg* prev = nullptr;
    for (void* p = *head; p != r; p = as_msg(p)->next_op) {
        if (p == msg) {
            if (prev == nullptr)
                *head = msg->next_op;
            else
                prev->next_op = msg->next_op;
            if (*tail == msg)
                *tail = prev != nullptr ? static_cast<void*>(prev) : static_cast<void*>(r);
            msg->next_op = r;
            return 1;
        }
        prev = as_msg(p);
    }
    return 0;
}

int32_t asyn_socket_reactor_start(VzEvent* completion_event, std::atomic<int32_t>* critical_error)
{
    SocketReactor* re = &g_reactor;
    if (re->up)
        return ALREADY_QV_INIT;
    int32_t rc = device_thread_init(&re->thread, critical_error);
    if (rc != 0)
        return rc;
    set_init(&re->table, compare_records);
    list_init(&re->parked);
    re->up = true;
    rc = slab_create(sizeof(ReactorSocket), kRecordCount, &re->record_slab);
    if (rc == 0)
        rc = vz_start_thread(&re->thread.state, socket_thread, 0, nullptr);
    if (rc != 0) {
        tear_down();
        return rc;
    }
    *completion_event = re->thread.worker.completions.event_copy;
    return 0;
}


namespace {
int32_t pop_completion_at_stop(AsynMsg** out);
}  // namespace

void asyn_socket_reactor_stop()
{
    SocketReactor* re = &g_reactor;
    if (!re->up)
        return;
    // The thread never blocks for long (its waits end on the wake event and on the stop).
    device_thread_stop(&re->thread, pop_completion_at_stop);
    tear_down();
}

int32_t asyn_socket_submit(AsynMsg* msg)
{
    if (msg->state.load(std::memory_order_relaxed) != ASYN_STATE_IDLE || msg->worker_refs != 0)
        return REACTOR_LOGIC_ERROR;
    ReactorSocket* r = find_record(msg->request.handle);
    int32_t rc = r == nullptr ? make_record(msg->request.handle, &r) : 0;
    if (rc != 0)
        return rc;
    rc = list_push_back(&r->msgs, msg);
    if (rc == 0) {
        ++r->count;
        msg->next_op = r;
        rc = device_worker_submit(&g_reactor.thread.worker, msg, nullptr);
        if (rc != 0) {
            --r->count;
            forget_msg(r, msg);
        }
    }
    if (rc != 0)
        release_if_idle(r);
    return rc;
}

int32_t asyn_socket_abort(AsynMsg* msg, uint8_t new_state)
{
    uint8_t state = msg->state.load(std::memory_order_acquire);
    if (state != ASYN_STATE_SUBMITTED && state != ASYN_STATE_TAKEN)
        return REACTOR_LOGIC_ERROR;
    ReactorSocket* r = find_record(msg->request.handle);
    if (r == nullptr)
        return REACTOR_LOGIC_ERROR_1;
    ++r->count;
    int32_t rc = device_worker_abort(&g_reactor.thread.worker, msg, new_state);
    if (rc != 0) {
        --r->count;
        release_if_idle(r);
    }
    return rc;
}

namespace {

// One completion off the queue (see asyn_socket_pop_completion). At the stop nobody hears of a
// completion, so a socket it leaves with nothing in flight is closed then (close_idle), as
// tear_down closes those whose operations are still out: their owners wait for a callback that
// never comes and never close them.
int32_t pop_completion(AsynMsg** out, bool close_idle)
{
    int32_t rc = device_worker_pop_completion(&g_reactor.thread.worker, out);
    AsynMsg* msg = *out;
    if (rc != 0 || msg == nullptr)
        return rc;
    ReactorSocket* r = find_record(msg->request.handle);
    if (r == nullptr)
        return 0;
    --r->count;
    if (msg->worker_refs == 0) {
        forget_msg(r, msg);
        msg->request.pending_count = static_cast<int16_t>(list_size(&r->msgs));
    }
    if (close_idle && r->count == 0 && list_size(&r->msgs) == 0)
        vz_close_socket(static_cast<VzSocket>(r->handle));
    release_if_idle(r);
    return 0;
}

int32_t pop_completion_at_stop(AsynMsg** out)
{
    return pop_completion(out, true);
}

}  // namespace

int32_t asyn_socket_pop_completion(AsynMsg** out)
{
    return pop_completion(out, false);
}

int32_t asyn_socket_cancel_all(intptr_t socket, AsynUnarmFn unarm, void* loop)
{
    ReactorSocket* r = find_record(socket);
    if (r == nullptr)
        return 0;
    for (ListNode* n = list_first(&r->msgs); n != list_end(&r->msgs); n = n->next) {
        auto* msg = static_cast<AsynMsg*>(n->data);
        uint8_t state = msg->state.load(std::memory_order_acquire);
        if (state == ASYN_STATE_SUBMITTED || state == ASYN_STATE_TAKEN) {
            if (unarm != nullptr)
                unarm(loop, msg);
            int32_t rc = asyn_socket_abort(msg, ASYN_STATE_CANCELLED);
            if (rc != 0)
                return rc;
        } else {
            msg->state.store(ASYN_STATE_CANCELLED, std::memory_order_release);
        }
    }
    return 0;
}

void asyn_socket_count_ops(intptr_t socket, uint32_t* count)
{
    ReactorSocket* r = find_record(socket);
    *count = r != nullptr ? list_size(&r->msgs) : 0;
}
