// Feeds arbitrary bytes to a P2P pipe's receive states as the peer's side of a connection: the
// pipe runs on a reliable-UDP socket whose device is this file's stand-in, which gives each posted
// receive exactly the bytes it asks for from the input and ends every send at once. The first
// byte picks the file (1..16 units, the last one whole or 1000..15000 bytes), the second after
// how many receives the dispatcher takes the pipe's ranges away (0: never); the rest is what the
// peer sends. The owner hands out the units the peer has, in order, as a dispatcher would.
//
// Whatever comes, the pipe keeps its promises: one receive and one send at a time; each receive
// lands inside the buffer it belongs to, a unit's data never past what the unit needs; at most 12
// requests out; each delivery is one whole unit of its exact length that was not delivered
// before; a closed pipe holds at most the one buffer of the unit it was receiving, and it is freed.
#include "base/loop/event_loop.h"
#include "base/settings/settings.h"
#include "engine/data_buffer.h"
#include "engine/net/data_pipe.h"
#include "engine/net/peer/p2p_pipe.h"
#include "engine/net/peer/peer_resource.h"
#include "engine/net/peer/ptl.h"
#include "engine/net/pipe_interface.h"
#include "engine/range.h"
#include "tests/engine/net/support/fuzz_support.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// One input's run: the stream, the stand-in device's pending operations, the owner's record.
struct Run {
    const uint8_t* stream = nullptr;
    size_t left = 0;
    uint32_t cancel_after = 0;  // receives before the ranges are taken away; 0 never
    uint32_t receives = 0;
    uint64_t size = 0;          // the file
    uint32_t units = 0;
    std::vector<uint8_t> done;  // per unit: delivered
    DataPipe* pipe = nullptr;
    // The receive posted and not yet ended.
    bool receiving = false;
    uint32_t what = 0;
    uint8_t* into = nullptr;
    uint32_t length = 0;
    // The send under way (its bytes), 0 none.
    uint32_t sending = 0;
    uint32_t buffers = 0;  // data buffers the owner gave out and has not had back
    bool asked = false;    // the pipe asked for ranges
};

Run* g_run = nullptr;
int g_device;  // the stand-in device's address marks the socket as having one

P2pPipe* p2p(DataPipe* pipe)
{
    return reinterpret_cast<P2pPipe*>(pipe);
}

// ---- The device ----------------------------------------------------------------------------------

// The buffer and length of a receive must lie inside the command buffer or the unit's data buffer,
// and data must not pass what the unit still needs.
void check_receive_target(const P2pPipe* p, uint32_t what, const uint8_t* buffer, uint32_t length)
{
    const P2pState* s = p->state;
    if (what == PTL_RECV_DATA && p->rx_state == P2P_RX_DATA) {
        fuzz_check(s->data != nullptr && buffer == s->data + s->data_received);
        fuzz_check(uint64_t{s->data_received} + length <= s->data_expected && s->data_expected <= s->data_capacity);
        return;
    }
    fuzz_check(s->receive != nullptr && buffer >= s->receive &&
               buffer + length <= s->receive + s->receive_capacity);
}

int32_t device_send(PtlSocket*, uint8_t* buffer, uint32_t length)
{
    fuzz_check(g_run->sending == 0);  // one send at a time
    ptl_free_packet(buffer);
    g_run->sending = length;
    return 0;
}

int32_t device_recv(PtlSocket* socket, uint32_t what, uint8_t* buffer, uint32_t length)
{
    fuzz_check(!g_run->receiving && length > 0);  // one receive at a time, never empty
    check_receive_target(static_cast<P2pPipe*>(socket->user), what, buffer, length);
    g_run->receiving = true;
    g_run->what = what;
    g_run->into = buffer;
    g_run->length = length;
    return 0;
}

int32_t device_close(PtlSocket*)
{
    g_run->receiving = false;
    g_run->sending = 0;
    return 0;  // gone at once
}

const PtlDeviceOps kDevice = {
    device_send,   // send: taken, ended by the run's next step
    device_recv,   // recv: filled from the input by the run's next step
    device_close,  // close: nothing pending survives it
};

const PtlExtensions kExtensions = {
    nullptr,   // start
    nullptr,   // stop
    &kDevice,  // rudp: the stand-in device
    nullptr,   // connect_rudp
    nullptr,   // broker_start
    nullptr,   // broker_detach
    nullptr,   // datagram
    nullptr,   // tcp_broker_back
};

// ---- The owner -----------------------------------------------------------------------------------

uint64_t owner_file_size(DataPipe*)
{
    return g_run->size;
}

int32_t owner_report_size(DataPipe*, uint64_t)
{
    return 0;
}

int32_t owner_take_buffer(DataPipe*, uint32_t* size, void** buffer)
{
    int32_t rc = data_buffer_alloc(size, buffer);
    if (rc == 0)
        ++g_run->buffers;
    return rc;
}

int32_t owner_free_buffer(DataPipe*, uint32_t size, void** buffer)
{
    fuzz_check(*buffer != nullptr && g_run->buffers > 0);
    --g_run->buffers;
    return data_buffer_free(size, buffer);
}

int32_t owner_put_data(DataPipe* pipe, const Range* range, void** buffer, uint32_t length, uint32_t buffer_size,
                       Resource*)
{
    Run* r = g_run;
    fuzz_check(range->count == 1 && range->first < r->units && r->done[range->first] == 0);
    fuzz_check(length == range_get_length(range, r->size) && length <= buffer_size);
    r->done[range->first] = 1;
    return owner_free_buffer(pipe, buffer_size, buffer);
}

int32_t owner_ask(DataPipe*)
{
    g_run->asked = true;
    return 0;
}

PipeInterface g_table{};
PipeBinding g_binding{};

// As the dispatcher: an idle working pipe gets the first run of units it can deliver that nobody
// has yet.
void dispatch(Run* r)
{
    DataPipe* pipe = r->pipe;
    bool idle = pipe->current.count == 0 && data_pipe_assigned_count(pipe) == 0;
    if (pipe->state != PIPE_STATE_WORKING || !idle || p2p(pipe)->cancelling)
        return;
    auto usable = [&](uint32_t u) {
        Range one{u, 1};
        return r->done[u] == 0 && range_list_contains(&pipe->available, &one);
    };
    uint32_t first = 0;
    while (first < r->units && !usable(first))
        ++first;
    uint32_t count = 0;
    while (first + count < r->units && usable(first + count))
        ++count;
    if (count == 0)
        return;
    Range given{first, count};
    (void)pipe_change_ranges(pipe, &given, 0);  // a failed pipe refuses: the run ends below
}

// ---- One run ---------------------------------------------------------------------------------------

void run_pipe(Run* r)
{
    PeerResource* resource = nullptr;
    const uint8_t peer[16] = {'P', 'E', 'E', 'R'};
    const uint8_t content[20] = {'G'};
    if (peer_resource_create(&resource, peer, content, r->size, PTL_CAP_RUDP, 0x0100007F, 0, 7000, 0,
                             PEER_SOURCE_PEER_HUB) != 0)
        return;
    PtlSocket* socket = nullptr;
    fuzz_check(ptl_socket_create(&socket, nullptr, nullptr) == 0);
    fuzz_check(p2p_pipe_create(r, &resource->head, &r->pipe, socket) == 0);
    socket->kind = PTL_KIND_RUDP;
    socket->device = &g_device;
    socket->method = PTL_METHOD_RUDP;
    data_pipe_set_interface(r->pipe, &g_binding);
    P2pPipe* p = p2p(r->pipe);
    socket->events->connected(0, socket);
    for (uint32_t steps = 0; steps < 100000 && r->pipe->state != PIPE_STATE_FAILED; ++steps) {
        fuzz_check(list_size(&p->outstanding) <= P2P_MAX_OUTSTANDING);
        if (r->sending != 0) {
            uint32_t bytes = r->sending;
            r->sending = 0;
            socket->events->sent(0, socket, bytes);
            continue;
        }
        if (r->asked) {
            r->asked = false;
            dispatch(r);
            continue;
        }
        dispatch(r);
        if (r->cancel_after != 0 && r->receives == r->cancel_after) {
            r->cancel_after = 0;
            (void)p2p_pipe_change_ranges(r->pipe, nullptr, 1);  // the pipe fails on its own errors
        }
        if (!r->receiving || r->left < r->length)
            break;
        r->receiving = false;
        std::memcpy(r->into, r->stream, r->length);
        r->stream += r->length;
        r->left -= r->length;
        ++r->receives;
        auto event = r->what == PTL_RECV_HEADER ? socket->events->header_received
                     : r->what == PTL_RECV_DATA ? socket->events->data_received
                                                : socket->events->trailer_received;
        event(0, socket, r->length);
    }
    // A closed pipe gives the unit's buffer it holds straight back to the pool.
    fuzz_check(r->buffers == (p->state->data != nullptr ? 1u : 0u));
    fuzz_check(p2p_pipe_close(r->pipe) == 0);
    Resource* gone = &resource->head;
    (void)peer_resource_destroy(&gone);  // a peer resource: always freed
    fuzz_check(p2p_pipe_live_count() == 0);
}

bool always_has(const uint8_t*)
{
    return true;
}

ConnectManager* never_found(const uint8_t*, int32_t*)
{
    return nullptr;
}

const P2pContentLookup kAlways = {always_has, never_found};

int32_t engine_up(void*)
{
    int32_t rc = range_module_init();
    if (rc == 0)
        rc = data_buffer_read_settings();
    if (rc == 0)
        rc = data_buffer_pool_init();
    if (rc == 0)
        rc = p2p_pipe_module_init();
    if (rc != 0)
        return rc;
    p2p_pipe_set_content_lookup(&kAlways);
    ptl_set_extensions(&kExtensions);
    g_table.assign_ranges = pipe_change_ranges;
    g_table.owner_to_pipe_range = pipe_range_copy;
    g_table.pipe_to_owner_range = pipe_range_copy;
    g_table.file_size = owner_file_size;
    g_table.report_file_size = owner_report_size;
    g_table.take_buffer = owner_take_buffer;
    g_table.free_buffer = owner_free_buffer;
    g_table.put_data = owner_put_data;
    g_table.ask_for_ranges = owner_ask;
    pipe_binding_init(&g_binding, PIPE_OWNER_P2SP, -1, nullptr, &g_table);
    return 0;
}

// The engine thread runs for the whole fuzzing session (the pipe's timers need its loop); each
// input runs there and this thread waits for it.
void start_engine()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    fuzz_check(settings_init() == 0);
    fuzz_check(asyn_start(engine_up, nullptr, nullptr, nullptr) == 0);
}

struct Job {
    Run* run;
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 300000)
        return 0;
    start_engine();
    Run r;
    uint32_t unit = range_get_unit_size();
    r.units = 1 + (data[0] & 15u);
    uint32_t tail = (data[0] >> 4) == 0 ? unit : (data[0] >> 4) * 1000u;
    r.size = uint64_t{r.units - 1} * unit + tail;
    r.done.assign(r.units, 0);
    r.cancel_after = data[1];
    r.stream = data + 2;
    r.left = size - 2;
    Job job;
    job.run = &r;
    int32_t rc = asyn_post_notice(
        [](void* arg) {
            auto* j = static_cast<Job*>(arg);
            g_run = j->run;
            run_pipe(j->run);
            g_run = nullptr;
            std::lock_guard<std::mutex> lock(j->mutex);
            j->done = true;
            j->ended.notify_one();
        },
        &job);
    fuzz_check(rc == 0);
    std::unique_lock<std::mutex> lock(job.mutex);
    job.ended.wait(lock, [&] { return job.done; });
    return 0;
}
