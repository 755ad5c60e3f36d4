/*
 * Gives network tests an engine thread to call into and a place to collect its socket callbacks.
 * EngineNet brings up the settings store and then the loop with the socket layer, and run passes a
 * function to that loop and blocks until it has run. The static callbacks pack their arguments
 * into a SocketEvent and find their SocketEvents through the tag passed as user data. record then
 * queues the event under the tag's id, where the test thread takes it with wait. One mutex guards
 * tags, queues and counts.
 */
#include "tests/engine/net/support/engine_net.h"

#include "base/loop/event_loop.h"
#include "base/net/netconn.h"
#include "base/settings/settings.h"
#include "engine/net/socket_proxy.h"
#include "platform/sim_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>

// ---- Events ----------------------------------------------------------------------------------

void* SocketEvents::tag(int id, Then then)
{
    std::lock_guard<std::mutex> lock(mutex_);
    tags_.push_back(Tag{this, id, std::move(then)});
    // A deque keeps its elements in place when it grows at the end, so this pointer stays good
    // while later tags are added. It lasts as long as the SocketEvents, which must therefore
    // outlive the callbacks.
    return &tags_.back();
}

void SocketEvents::record(void* user_data, SocketEvent event)
{
    auto* t = static_cast<Tag*>(user_data);
    event.id = t->id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_[t->id].push_back(event);
        ++counts_[t->id];
    }
    // The lock is already released here, so the tag's function may itself call tag or count
    // without deadlocking. The event is queued first, so a waiting test can see it before that
    // function has run.
    arrived_.notify_all();
    if (t->then)
        t->then(event);
}

bool SocketEvents::wait(int id, SocketEvent* out, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!arrived_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !events_[id].empty(); }))
        return false;
    *out = events_[id].front();
    events_[id].pop_front();
    return true;
}

bool SocketEvents::none_within(int id, int ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // An event that arrived earlier and was not taken makes this false at once. The event stays
    // queued, so a later wait still gets it.
    return !arrived_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !events_[id].empty(); });
}

size_t SocketEvents::count(int id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts every event recorded for the id; wait takes events from the queue but does not lower
    // this.
    return counts_[id];
}

int32_t SocketEvents::on_connect(int32_t status, uint32_t pending, void* user_data)
{
    SocketEvent e;
    e.status = status;
    e.pending = pending;
    static_cast<Tag*>(user_data)->owner->record(user_data, e);
    return 0;
}

int32_t SocketEvents::on_accept(int32_t status, uint32_t pending, VzSocket accepted, void* user_data)
{
    SocketEvent e;
    e.status = status;
    e.pending = pending;
    e.accepted = accepted;
    static_cast<Tag*>(user_data)->owner->record(user_data, e);
    return 0;
}

int32_t SocketEvents::on_transfer(int32_t status, uint32_t pending, uint8_t* buffer, uint32_t bytes,
                                  void* user_data)
{
    SocketEvent e;
    e.status = status;
    e.pending = pending;
    e.buffer = buffer;
    e.bytes = bytes;
    static_cast<Tag*>(user_data)->owner->record(user_data, e);
    return 0;
}

int32_t SocketEvents::on_recv_from(int32_t status, uint32_t pending, uint8_t* buffer, uint32_t bytes,
                                   const SockAddr* from, void* user_data)
{
    SocketEvent e;
    e.status = status;
    e.pending = pending;
    e.buffer = buffer;
    e.bytes = bytes;
    // The address is copied into the event, and has_from tells a missing address from one that is
    // all zeros.
    if (from != nullptr) {
        e.has_from = true;
        e.from = *from;
    }
    static_cast<Tag*>(user_data)->owner->record(user_data, e);
    return 0;
}

// ---- The engine ----------------------------------------------------------------------------

EngineNet::~EngineNet()
{
    stop();
}

int32_t EngineNet::start()
{
    // Set before the loop starts, so that the socket layer is already restricted when it
    // initialises.
    socket_proxy_set_loopback_only(true);
    int32_t rc = settings_init();
    if (rc != 0)
        return rc;
    settings_up_ = true;
    rc = asyn_start([](void*) { return socket_proxy_init(); }, nullptr,
                    [](void*) { return socket_proxy_uninit(); }, nullptr);
    // When the loop fails to start, settings_up_ stays true and stop still takes the settings
    // store down.
    running_ = rc == 0;
    return rc;
}

void EngineNet::stop()
{
    // The loop goes down before the settings store it was started on. The flags let stop run
    // again, as the destructor does after an explicit stop, without a second shutdown of either.
    if (running_)
        asyn_stop();
    running_ = false;
    if (settings_up_)
        settings_uninit();
    settings_up_ = false;
    settings_preset_clear();
    netconn_stand_in_reset();
    sim_resolver_reset();
}

bool EngineNet::run(const std::function<void()>& fn)
{
    struct Job {
        const std::function<void()>* fn;
        std::promise<void> done;
    } job{&fn, {}};
    std::future<void> done = job.done.get_future();
    int32_t rc = asyn_post_notice(
        [](void* data) {
            auto* j = static_cast<Job*>(data);
            (*j->fn)();
            j->done.set_value();
        },
        &job);
    if (rc != 0)
        return false;
    // The job lives on this stack: wait for it whatever happens.
    done.wait();
    return true;
}

int32_t EngineNet::call(const std::function<int32_t()>& fn)
{
    // This value remains when the function could not be posted, so a caller sees a failure rather
    // than a stale 0.
    int32_t rc = -999;
    run([&] { rc = fn(); });
    return rc;
}

SockAddr loopback_addr(uint16_t port, uint8_t last_byte)
{
    return SockAddr{VZ_AF_INET, htons(port), loopback_ip(last_byte), {}};
}

uint32_t loopback_ip(uint8_t last_byte)
{
    return htonl(0x7F000000u | last_byte);
}

int tcp_connect_loopback(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    // Set after the connect, so it bounds receives only. The caller owns the returned descriptor
    // and closes it.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}
