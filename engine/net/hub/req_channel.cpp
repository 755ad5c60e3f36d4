/*
 * Drives queued requests one after another through socket operations whose completions call back
 * into the channel. The path runs from req_channel_send_next through on_connected,
 * req_channel_send_current and on_sent to on_data, where the module's received hook asks for more
 * bytes or ends the request. The state field guards that path: it is set before the matching
 * operation starts, and a completion that finds another state leaves the request alone. A request
 * ends in req_channel_finish, req_channel_drop or req_channel_retry, which free or requeue it and
 * move the channel on. Setup comes first, and forget follows the stop.
 */
#include "engine/net/hub/req_channel.h"

#include "base/loop/event_loop.h"
#include "base/memory/pool.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/net/hub/hub_packet.h"
#include "engine/net/socket_proxy.h"

#include <cstring>

namespace {

// Passed as the timer's user data, so that on_timer can tell which of the two timers fired.
enum : uintptr_t {
    TIMER_RETRY = 0,
    TIMER_START = 1,
};

ReqItem* pop_front(ReqChannel* c)
{
    ReqItem* r = c->head;
    if (r == nullptr)
        return nullptr;
    c->head = r->next;
    // Taking the last item must clear tail as well, or the next append would link behind an item
    // that has left the queue.
    if (c->head == nullptr)
        c->tail = nullptr;
    --c->queued;
    r->next = nullptr;
    return r;
}

// Frees waiting requests without calling any hook; the request in progress is not in the queue and
// is not touched.
void drop_queue(ReqChannel* c)
{
    while (ReqItem* r = pop_front(c))
        req_item_free(r);
}

// The connection of the request that is over: socket closed, buffer freed.
void release_connection(ReqChannel* c)
{
    // The fields are reset after the release, so a second call finds no socket to close and no
    // buffer left to free twice.
    if (c->socket != VZ_INVALID_SOCKET)
        socket_proxy_close(c->socket);
    c->socket = VZ_INVALID_SOCKET;
    pool_free(c->buffer);
    c->buffer = nullptr;
    c->capacity = 0;
    c->count = 0;
}

int32_t on_connected(int32_t status, uint32_t pending, void* user_data);
int32_t on_sent(int32_t status, uint32_t pending, uint8_t* buffer, uint32_t bytes, void* user_data);
int32_t on_data(int32_t status, uint32_t pending, uint8_t* buffer, uint32_t bytes, void* user_data);

// A completion for a channel the module's stop left behind: its socket is closed once nothing of
// it is pending any more.
bool stopped(ReqChannel* c, uint32_t pending)
{
    if (c->state != REQ_CHANNEL_STOPPED)
        return false;
    // A true result makes the completion return before it touches the request or the buffer,
    // whether or not the parked socket could be closed yet.
    if (pending == 0 && c->parked_socket != VZ_INVALID_SOCKET) {
        socket_proxy_close(c->parked_socket);
        c->parked_socket = VZ_INVALID_SOCKET;
    }
    return true;
}

int32_t on_timer(DeviceRequest* request, int32_t status, int16_t, uint32_t, uint32_t)
{
    auto* c = reinterpret_cast<ReqChannel*>(request->handle);
    if (status != ASYN_STATUS_TIMEOUT)
        return 0;  // cancelled
    if (request->user_data == TIMER_START) {
        // The id is cleared first so that a later req_channel_start_soon is not taken for a
        // repeat. If the channel has become busy meanwhile, req_channel_send_next does nothing.
        c->start_timer = 0;
        req_channel_send_next(c);
        return 0;
    }
    c->retry_timer = 0;
    if (c->state != REQ_CHANNEL_RETRY_WAIT)
        return 0;
    // req_channel_send_next acts only on an idle channel, so the wait has to end before the call.
    c->state = REQ_CHANNEL_IDLE;
    req_channel_send_next(c);
    return 0;
}

// ---- Completions, one per state ------------------------------------------------------------------------

int32_t on_connected(int32_t status, uint32_t pending, void* user_data)
{
    auto* c = static_cast<ReqChannel*>(user_data);
    if (stopped(c, pending) || c->state != REQ_CHANNEL_CONNECTING)
        return 0;
    if (status == ASYN_STATUS_CANCELLED) {
        req_channel_drop(c, status);  // cancelled under the channel: never in normal work
        return 0;
    }
    // A failed connect and a send that cannot be started share one way out: both count as a failed
    // send in req_channel_retry.
    if (status == 0)
        status = req_channel_send_current(c);
    if (status != 0)
        req_channel_retry(c, status);
    return 0;
}

int32_t on_sent(int32_t status, uint32_t pending, uint8_t*, uint32_t, void* user_data)
{
    auto* c = static_cast<ReqChannel*>(user_data);
    if (stopped(c, pending) || c->state != REQ_CHANNEL_SENDING)
        return 0;
    if (status == ASYN_STATUS_CANCELLED) {
        req_channel_drop(c, status);
        return 0;
    }
    // A buffer may already exist when the module sent the request again on the same connection; it
    // is then reused, whatever size it has grown to.
    if (status == 0 && c->buffer == nullptr) {
        void* memory = nullptr;
        status = pool_alloc(c->ops->buffer_size, &memory);
        c->buffer = static_cast<uint8_t*>(memory);
        c->capacity = status == 0 ? c->ops->buffer_size : 0;
    }
    if (status == 0) {
        c->count = 0;
        c->state = REQ_CHANNEL_RECEIVING;
        std::memset(c->buffer, 0, c->capacity);
        // The first receive stays short of the end by reserve bytes: a 4096-byte buffer with a
        // reserve of 1 takes at most 4095.
        status = req_channel_receive(c, c->capacity - c->ops->reserve);
    }
    if (status != 0)
        req_channel_retry(c, status);
    return 0;
}

int32_t on_data(int32_t status, uint32_t pending, uint8_t*, uint32_t bytes, void* user_data)
{
    auto* c = static_cast<ReqChannel*>(user_data);
    if (stopped(c, pending) || c->state != REQ_CHANNEL_RECEIVING)
        return 0;
    if (status == ASYN_STATUS_CANCELLED) {
        req_channel_drop(c, status);
        return 0;
    }
    // Zero bytes with a good status means the peer closed the connection; since there is no error
    // to pass on, the module's no_reply status stands in.
    if (status != 0 || bytes == 0) {
        // A close before the answer was whole, or a receive that failed.
        req_channel_retry(c, status != 0 ? status : c->ops->no_reply);
        return 0;
    }
    // count is raised before the hook runs, because the hook judges everything received so far and
    // further bytes are stored behind count.
    c->count += bytes;
    c->ops->received(c);
    return 0;
}

// ---- The stop ----------------------------------------------------------------------------------------------

// Keeps the request in progress and the buffer until the engine thread has ended; the socket too
// while operations are pending on it, else it is closed.
void park(ReqChannel* c, uint32_t pending)
{
    if (pending == 0) {
        socket_proxy_close(c->socket);
    } else {
        if (c->parked_socket != VZ_INVALID_SOCKET)
            KV_TRACE(TRACE_HUB, "%s: socket %ld left to the socket thread", c->name,
                     static_cast<long>(c->parked_socket));
        c->parked_socket = c->socket;
    }
    c->socket = VZ_INVALID_SOCKET;
    req_item_free(c->parked_item);
    pool_free(c->parked_buffer);
    c->parked_item = c->current;
    c->parked_buffer = c->buffer;
    // The parked fields own these now. Clearing them here keeps the general cleanup at the end of
    // req_channel_stop from freeing memory an operation may still use.
    c->current = nullptr;
    c->buffer = nullptr;
    c->capacity = 0;
    c->count = 0;
}

}  // namespace

// ---- Requests ---------------------------------------------------------------------------------------

int32_t req_item_new(size_t size, uint8_t* bytes, uint32_t length, void* owner, uint16_t command, uint32_t sequence,
                     ReqItem** out)
{
    // Module records that begin with a ReqItem pass their own size; a smaller size is raised so
    // the fields below always fit.
    if (size < sizeof(ReqItem))
        size = sizeof(ReqItem);
    void* memory = nullptr;
    int32_t rc = pool_alloc(size, &memory);
    if (rc != 0) {
        // Ownership of bytes passes to this function even when it fails, so the caller must not
        // free them afterwards. *out is not written in that case.
        pool_free(bytes);
        return rc;
    }
    std::memset(memory, 0, size);
    auto* r = static_cast<ReqItem*>(memory);
    r->bytes = bytes;
    r->length = length;
    r->owner = owner;
    r->command = command;
    r->sequence = sequence;
    *out = r;
    return 0;
}

void req_item_free(ReqItem* r)
{
    if (r == nullptr)
        return;
    pool_free(r->bytes);
    // Frees the module's larger record too, since the ReqItem stands at its start. Anything else
    // such a record points to is not released here.
    pool_free(r);
}

// ---- The channel ------------------------------------------------------------------------------------

void req_channel_setup(ReqChannel* c, const ReqChannelOps* ops, const char* name, const char* host, uint16_t port,
                       uint32_t max_sends)
{
    // Has to come before the memset, which would wipe the only pointers to parked memory. It reads
    // those fields, so a channel set up for the first time must be zeroed storage.
    req_channel_forget(c);
    std::memset(c, 0, sizeof *c);
    c->ops = ops;
    c->name = name;
    c->host = host;
    c->port = port;
    c->max_sends = max_sends;
    // A stopped channel accepts appended requests, but req_channel_send_next ignores them until
    // the state is idle.
    c->state = REQ_CHANNEL_STOPPED;
    c->socket = VZ_INVALID_SOCKET;
    c->parked_socket = VZ_INVALID_SOCKET;
}

void req_channel_append(ReqChannel* c, ReqItem* r)
{
    r->next = nullptr;
    if (c->tail != nullptr)
        c->tail->next = r;
    else
        c->head = r;
    c->tail = r;
    ++c->queued;
}

void req_channel_send_next(ReqChannel* c)
{
    if (c->state != REQ_CHANNEL_IDLE || c->current != nullptr)
        return;
    ReqItem* r = pop_front(c);
    // An empty queue ends the chain of sends; the state stays idle, so a later append needs a new
    // start.
    if (r == nullptr) {
        release_connection(c);
        return;
    }
    // Made current before the socket exists, so that a failure to create one is charged to this
    // request and requeues it through req_channel_retry.
    c->current = r;
    c->count = 0;
    VzSocket s = VZ_INVALID_SOCKET;
    int32_t rc = socket_proxy_create(&s, VZ_SOCK_STREAM);
    if (rc == 0) {
        c->socket = s;
        ++c->connections;
        // Set ahead of the connect because on_connected ignores a completion in any other state.
        c->state = REQ_CHANNEL_CONNECTING;
        rc = socket_proxy_connect_host(s, c->host, c->port, on_connected, c);
    }
    if (rc != 0)
        req_channel_retry(c, rc);
}

void req_channel_start_soon(ReqChannel* c)
{
    // A nonzero start_timer means a start is already due, so several calls in one loop pass lead
    // to one start.
    if (c->state != REQ_CHANNEL_IDLE || c->current != nullptr || c->start_timer != 0)
        return;
    int32_t rc =
        asyn_start_timer(on_timer, 1, 0, reinterpret_cast<uintptr_t>(c), TIMER_START, &c->start_timer);
    if (rc != 0) {
        c->start_timer = 0;
        req_channel_send_next(c);
    }
}

bool req_channel_cancel_owner(ReqChannel* c, void* owner)
{
    bool matched = false;
    if (c->current != nullptr && c->current->owner == owner) {
        // The request in progress cannot be freed here, as a socket operation may still be reading
        // its bytes. It runs on without an owner, which the wanted hook can see if it fails.
        c->current->owner = nullptr;
        matched = true;
    }
    // link points at the pointer that leads to the current item, so the head needs no special
    // case, and tail is rebuilt from the survivors. With A and C of owner x and B of owner y,
    // cancelling x leaves B as both head and tail and queued at 1.
    ReqItem** link = &c->head;
    c->tail = nullptr;
    while (*link != nullptr) {
        ReqItem* r = *link;
        if (r->owner == owner) {
            *link = r->next;
            --c->queued;
            req_item_free(r);
            matched = true;
        } else {
            c->tail = r;
            link = &r->next;
        }
    }
    if (c->start_timer != 0 && c->head == nullptr) {
        asyn_cancel_timer(c->start_timer);
        c->start_timer = 0;
    }
    // During the retry wait the failed request sits in the queue and current is null, so an empty
    // queue means there is nothing to wait for. The state must be reset here, since a cancelled
    // timer's callback returns without doing so and the channel would stay in the wait.
    if (c->retry_timer != 0 && c->head == nullptr && c->current == nullptr) {
        asyn_cancel_timer(c->retry_timer);
        c->retry_timer = 0;
        if (c->state == REQ_CHANNEL_RETRY_WAIT)
            c->state = REQ_CHANNEL_IDLE;
    }
    return matched;
}

void req_channel_stop(ReqChannel* c)
{
    if (c->retry_timer != 0)
        asyn_cancel_timer(c->retry_timer);
    if (c->start_timer != 0)
        asyn_cancel_timer(c->start_timer);
    c->retry_timer = 0;
    c->start_timer = 0;
    // Without a socket no operation can hold the request or the buffer, so the cleanup below is
    // enough.
    if (c->socket != VZ_INVALID_SOCKET) {
        uint32_t pending = 0;
        if (c->ops->cancel_at_stop) {
            // Cancelled operations come back with ASYN_STATUS_CANCELLED and find the channel
            // stopped; until the last has, they may still touch the buffer and the request.
            (void)socket_proxy_cancel(c->socket, ASYN_CLASS_STREAM);
            // A count that fails leaves pending at 0: nothing to wait for.
            (void)socket_proxy_pending_count(c->socket, ASYN_CLASS_STREAM, &pending);
            if (pending > 0)
                park(c, pending);
        } else if (c->current != nullptr) {
            // Counting hands operations still waiting in the loop to the socket thread first. An
            // operation the socket thread holds is left to end (it may still fill the buffer):
            // the socket goes when the operation comes back, or with the socket thread's stop.
            (void)asyn_count_device_ops(c->socket, ASYN_CLASS_STREAM, &pending);
            park(c, pending);
        }
    }
    // After park these fields are empty and the frees do nothing. Otherwise the request, the
    // socket and the buffer go right here.
    req_item_free(c->current);
    c->current = nullptr;
    release_connection(c);
    drop_queue(c);
    c->state = REQ_CHANNEL_STOPPED;
}

void req_channel_forget(ReqChannel* c)
{
    // The ids are dropped without a close. Clearing the parked pointers as well lets
    // req_channel_setup call this again after the module has.
    c->socket = VZ_INVALID_SOCKET;
    c->parked_socket = VZ_INVALID_SOCKET;
    req_item_free(c->parked_item);
    pool_free(c->parked_buffer);
    c->parked_item = nullptr;
    c->parked_buffer = nullptr;
}

// ---- For the module's hooks -----------------------------------------------------------------------------

int32_t req_channel_receive(ReqChannel* c, uint32_t room)
{
    // room must not exceed capacity - count, and the state must be receiving for on_data to accept
    // the result.
    return socket_proxy_recv_some(c->socket, c->buffer + c->count, room, on_data, c);
}

int32_t req_channel_send_current(ReqChannel* c)
{
    // Going back to the sending state lets a received hook repeat the request on the same
    // connection; on_sent then starts the answer over at count 0. The request's bytes must stay
    // alive until that completion.
    c->state = REQ_CHANNEL_SENDING;
    return socket_proxy_send(c->socket, c->current->bytes, c->current->length, on_sent, c);
}

void req_channel_read_packet(ReqChannel* c)
{
    // The answer is framed afresh from its first byte each time data arrives, so no parsing
    // position has to be kept between receives.
    HubFrame f = hub_packet_frame(c->buffer, c->count, c->ops->limit);
    int32_t rc = 0;
    switch (f.state) {
    case HUB_FRAME_NEED_HEADER:
    case HUB_FRAME_NEED_PREFIX:
        // A header that fills the buffer is no hub's.
        rc = c->count < c->capacity ? req_channel_receive(c, c->capacity - c->count) : c->ops->too_large;
        break;
    case HUB_FRAME_TOO_LARGE:
        KV_TRACE(TRACE_HUB, "%s: answer to request %u is over %u bytes", c->name, c->current->sequence,
                 c->ops->limit);
        rc = c->ops->too_large;
        break;
    case HUB_FRAME_NEED_BODY:
        // The announced size is known now, so the buffer grows once to exactly that. With a
        // 4096-byte buffer, a 200-byte header and a body length of 10000, the total is 10212; the
        // limit check in hub_packet_frame bounds this allocation.
        if (c->capacity < f.total) {
            void* memory = nullptr;
            rc = pool_alloc(f.total, &memory);
            if (rc != 0)
                break;
            std::memcpy(memory, c->buffer, c->count);
            pool_free(c->buffer);
            c->buffer = static_cast<uint8_t*>(memory);
            c->capacity = f.total;
        }
        // Asks for no more than the missing part, which is above zero because a packet with enough
        // bytes would have been complete.
        rc = socket_proxy_recv(c->socket, c->buffer + c->count, f.total - c->count, on_data, c);
        break;
    case HUB_FRAME_COMPLETE:
    default:
        // Bytes beyond the announced total are not looked at.
        c->ops->answered(c, c->buffer + f.header_length, f.total - f.header_length);
        req_channel_finish(c);
        return;
    }
    if (rc != 0)
        req_channel_retry(c, rc);
}

void req_channel_finish(ReqChannel* c)
{
    ReqItem* r = c->current;
    // The channel lets go of the request and its connection before it turns idle, as
    // req_channel_send_next refuses to run while current is set.
    c->current = nullptr;
    req_item_free(r);
    release_connection(c);
    c->state = REQ_CHANNEL_IDLE;
    req_channel_send_next(c);
}

void req_channel_retry(ReqChannel* c, int32_t status)
{
    // The connection is given up first, so a retry starts on a new socket with an empty buffer.
    release_connection(c);
    ReqItem* r = c->current;
    c->current = nullptr;
    c->state = REQ_CHANNEL_IDLE;
    if (r == nullptr) {
        req_channel_send_next(c);
        return;
    }
    KV_TRACE(TRACE_HUB, "%s %s:%u: request %u (command %u) failed: %d %s", c->name, c->host, c->port, r->sequence,
             r->command, status, status_name(status));
    // Asked before the send is counted, so an unwanted request is freed without reaching the
    // given_up hook.
    if (c->ops->wanted != nullptr && !c->ops->wanted(r)) {
        req_item_free(r);  // nobody waits for it any more: no retry
        req_channel_send_next(c);
        return;
    }
    // With max_sends at 3, the first two failures requeue the request and the third makes sends 3
    // and gives it up.
    if (++r->sends >= c->max_sends) {
        KV_TRACE(TRACE_HUB, "%s: request %u (command %u) given up after %u sends", c->name, r->sequence, r->command,
                 r->sends);
        if (c->ops->given_up != nullptr)
            c->ops->given_up(c, r);
        req_item_free(r);
        req_channel_send_next(c);
        return;
    }
    // Others already waiting go first: if A fails while B and C are queued, the order becomes B,
    // C, A. The pause still holds up all of them.
    req_channel_append(c, r);
    int32_t rc = asyn_start_timer(on_timer, 1, REQ_CHANNEL_RETRY_DELAY_MS, reinterpret_cast<uintptr_t>(c), TIMER_RETRY,
                                  &c->retry_timer);
    if (rc != 0) {
        // Without a timer the channel goes on at once rather than stand still.
        KV_TRACE(TRACE_HUB, "%s: no retry timer: %d %s", c->name, rc, status_name(rc));
        c->retry_timer = 0;
        req_channel_send_next(c);
        return;
    }
    // In this state neither req_channel_send_next nor req_channel_start_soon does anything, so
    // newly added requests wait out the pause too.
    c->state = REQ_CHANNEL_RETRY_WAIT;
}

void req_channel_drop(ReqChannel* c, int32_t status)
{
    if (c->current != nullptr)
        KV_TRACE(TRACE_HUB, "%s: request %u (command %u) dropped: %d %s", c->name, c->current->sequence,
                 c->current->command, status, status_name(status));
    // Goes on to the next request at once, with no pause and without calling wanted or given_up.
    req_channel_finish(c);
}
