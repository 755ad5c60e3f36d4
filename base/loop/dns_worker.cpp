#include "base/loop/dns_worker.h"

#include "base/loop/device_ops.h"
#include "base/loop/device_thread.h"
#include "base/net/socket.h"
#include "base/trace/trace.h"

#include <cstring>
#include <new>

namespace {

constexpr size_t kStackSize = 32 * 1024;
constexpr size_t kMaxName = 255;          // longer names never resolve
constexpr uint32_t kStopDrainSleepMs = 100;

// Shared by the engine thread and the name-lookup thread, and freed by whichever lets go last.
struct DnsThread {
    DeviceThread thread;
    std::atomic<int32_t> refs;
    VzLock lock;                   // the thread's own lock: taking a request, finishing a lookup
    bool in_lookup;                // under lock: the thread is inside the resolver
    bool abandoned;                // under lock: the stopper gave up; worker and messages are gone
    char name[kMaxName + 1];       // the name being resolved (the thread's own copy)
};

DnsThread* g_dns = nullptr;
std::atomic<DnsResolveFn> g_resolve{nullptr};
std::atomic<int32_t> g_records{0};

void release(DnsThread* d)
{
    if (d->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        vz_uninit_lock(&d->lock);
        delete d;
        g_records.fetch_sub(1, std::memory_order_acq_rel);
    }
}

bool in_device(const AsynMsg* msg)
{
    uint8_t state = msg->state.load(std::memory_order_acquire);
    return state == ASYN_STATE_SUBMITTED || state == ASYN_STATE_TAKEN;
}

int32_t resolve(const char* name, uint32_t* addr)
{
    DnsResolveFn fn = g_resolve.load(std::memory_order_acquire);
    return fn != nullptr ? fn(name, addr) : vz_gethostbyname(name, addr);
}

// Copies the message's host name for the lookup: false when it has none or it is too long.
bool take_name(DnsThread* d, const AsynMsg* msg)
{
    auto* p = static_cast<const HostParams*>(msg->request.params);
    if (p == nullptr || p->name == nullptr || p->name_length > kMaxName)
        return false;
    std::memcpy(d->name, p->name, p->name_length);
    d->name[p->name_length] = '\0';
    return true;
}

void store_address(AsynMsg* msg, uint32_t addr)
{
    auto* p = static_cast<HostParams*>(msg->request.params);
    uint32_t count = p->addr_count > 0 && p->addrs != nullptr ? 1 : 0;
    if (count == 1)
        p->addrs[0] = addr;
    p->addr_count = count;
}

// Takes the next request and, for one still wanted, resolves its name. false when the stopper
// abandoned the thread meanwhile (nothing of the worker may be touched then); *msg null when the
// queue is empty.
bool lookup_next(DnsThread* d, AsynMsg** out, int32_t* status)
{
    vz_lock(&d->lock);
    AsynMsg* msg = nullptr;
    device_worker_next_request(&d->thread.worker, &msg);
    *out = msg;
    *status = ASYN_STATUS_TIMEOUT;  // a message taken back before its lookup
    if (msg != nullptr && in_device(msg)) {
        *status = REACTOR_LOGIC_ERROR;
        if (take_name(d, msg)) {
            d->in_lookup = true;
            vz_unlock(&d->lock);
            uint32_t addr = 0;
            int32_t found = resolve(d->name, &addr);
            vz_lock(&d->lock);
            d->in_lookup = false;
            if (d->abandoned) {
                vz_unlock(&d->lock);
                return false;
            }
            if (found == 0) {
                store_address(msg, addr);
                *status = 0;
            }
        }
    }
    vz_unlock(&d->lock);
    return true;
}

int32_t dns_thread(void* arg)
{
    auto* d = static_cast<DnsThread*>(arg);
    DeviceThread* t = &d->thread;
    trace_set_thread_name("lookup");
    vz_set_thread_state(&t->state, VZ_THREAD_RUNNING);
    int32_t rc = 0;
    while (rc == 0 && device_thread_running(t)) {
        device_thread_wait_requests(t);
        while (rc == 0 && device_thread_running(t)) {
            AsynMsg* msg = nullptr;
            int32_t status = 0;
            if (!lookup_next(d, &msg, &status)) {
                release(d);
                return 0;
            }
            if (msg == nullptr)
                break;
            rc = device_worker_complete(&t->worker, status, msg);
        }
    }
    device_thread_end(t, rc);
    release(d);
    return rc;
}

}  // namespace

int32_t asyn_dns_start(VzEvent* completion_event, std::atomic<int32_t>* critical_error)
{
    if (g_dns != nullptr)
        return ALREADY_QV_INIT;
    auto* d = new (std::nothrow) DnsThread{};
    if (d == nullptr)
        return OUT_OF_MEMORY;
    g_records.fetch_add(1, std::memory_order_acq_rel);
    d->refs.store(1, std::memory_order_relaxed);
    vz_init_lock(&d->lock);
    int32_t rc = device_thread_init(&d->thread, critical_error);
    if (rc != 0) {
        release(d);
        return rc;
    }
    d->refs.fetch_add(1, std::memory_order_relaxed);  // the thread's
    rc = vz_start_thread(&d->thread.state, dns_thread, kStackSize, d);
    if (rc != 0) {
        d->refs.fetch_sub(1, std::memory_order_relaxed);
        device_thread_uninit(&d->thread);
        release(d);
        return rc;
    }
    g_dns = d;
    *completion_event = d->thread.worker.completions.event_copy;
    return 0;
}

void asyn_dns_stop()
{
    DnsThread* d = g_dns;
    if (d == nullptr)
        return;
    g_dns = nullptr;
    DeviceThread* t = &d->thread;
    device_thread_request_stop(&t->state);
    for (AsynMsg* msg = nullptr; device_worker_pop_completion(&t->worker, &msg) == 0 && msg != nullptr;)
        vz_sleep(kStopDrainSleepMs);
    while (vz_wait_thread_ended(&t->state, t->worker.requests.event) == VZ_WAIT_TIMEOUT) {
        vz_lock(&d->lock);
        bool stuck = d->in_lookup;
        d->abandoned = stuck;
        vz_unlock(&d->lock);
        // Outside a lookup the thread ends soon: wait for it. Inside one, leave it the record.
        if (stuck)
            break;
    }
    device_thread_uninit(t);
    release(d);
}

int32_t asyn_dns_submit(AsynMsg* msg)
{
    if (g_dns == nullptr)
        return REACTOR_LOGIC_ERROR;
    QueueNode* node = nullptr;
    int32_t rc = device_worker_submit(&g_dns->thread.worker, msg, &node);
    // The take-back blanks the entry in place: keep its node (next_op is free for lookups).
    if (rc == 0)
        msg->next_op = node;
    return rc;
}

int32_t asyn_dns_abort(AsynMsg* msg, uint8_t new_state)
{
    if (g_dns == nullptr)
        return REACTOR_LOGIC_ERROR;
    return device_worker_set_state(&g_dns->thread.worker, msg, new_state, static_cast<QueueNode*>(msg->next_op));
}

int32_t asyn_dns_pop_completion(AsynMsg** out)
{
    *out = nullptr;
    return g_dns != nullptr ? device_worker_pop_completion(&g_dns->thread.worker, out) : 0;
}

int32_t asyn_dns_records_alive()
{
    return g_records.load(std::memory_order_acquire);
}

void asyn_dns_set_resolver(DnsResolveFn fn)
{
    g_resolve.store(fn, std::memory_order_release);
}
