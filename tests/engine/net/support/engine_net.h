// Runs the engine thread with the socket layer for network tests, and records the socket
// layer's callbacks so that the test thread can wait for them.
//
// Tests call the engine's network code only on the engine thread: EngineNet::run hands it a
// function and waits. Callbacks land in SocketEvents under the tag given as user data; a tag may
// carry a function that runs inside the callback (on the engine thread) to chain the next step.
#pragma once

#include "base/net/socket.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

struct SocketEvent {
    int id = 0;
    int32_t status = 0;
    uint32_t pending = 0;
    uint8_t* buffer = nullptr;
    uint32_t bytes = 0;
    VzSocket accepted = VZ_INVALID_SOCKET;
    bool has_from = false;
    SockAddr from{};
};

class SocketEvents {
public:
    using Then = std::function<void(const SocketEvent&)>;

    // User data for the callbacks below: events are recorded under id, and then (when given)
    // runs on the engine thread inside the callback, after the event is recorded.
    void* tag(int id, Then then = nullptr);
    // Takes the oldest event of id not yet taken; false after timeout_ms (a bound that only ends
    // a hang).
    bool wait(int id, SocketEvent* out, int timeout_ms = 30000);
    // True when no event of id comes within ms.
    bool none_within(int id, int ms);
    size_t count(int id);

    static int32_t on_connect(int32_t status, uint32_t pending, void* user_data);
    static int32_t on_accept(int32_t status, uint32_t pending, VzSocket accepted, void* user_data);
    static int32_t on_transfer(int32_t status, uint32_t pending, uint8_t* buffer, uint32_t bytes,
                               void* user_data);
    static int32_t on_recv_from(int32_t status, uint32_t pending, uint8_t* buffer, uint32_t bytes,
                                const SockAddr* from, void* user_data);

private:
    struct Tag {
        SocketEvents* owner;
        int id;
        Then then;
    };
    void record(void* user_data, SocketEvent event);

    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Tag> tags_;
    std::map<int, std::deque<SocketEvent>> events_;
    std::map<int, size_t> counts_;
};

// The engine thread with the settings store and the socket layer, in loopback-only mode. Set
// presets (settings_preset_*) before start; they are cleared by stop.
class EngineNet {
public:
    EngineNet() = default;
    ~EngineNet();
    EngineNet(const EngineNet&) = delete;
    EngineNet& operator=(const EngineNet&) = delete;

    // 0, or the first error of the settings store, the loop or the socket layer.
    int32_t start();
    void stop();
    // Runs fn on the engine thread and waits until it has run (false when the loop is not running).
    bool run(const std::function<void()>& fn);
    // run for a call that returns a status.
    int32_t call(const std::function<int32_t()>& fn);

private:
    bool running_ = false;
    bool settings_up_ = false;
};

// Network byte order helpers for tests.
SockAddr loopback_addr(uint16_t port, uint8_t last_byte = 1);
uint32_t loopback_ip(uint8_t last_byte = 1);
// A blocking TCP connection to 127.0.0.1:port whose receives wait at most 5 s; -1 when refused.
int tcp_connect_loopback(uint16_t port);
