// What the engine thread reports back to a test thread, in order: events with a name, a status
// and a value, waited for with a time limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

struct Event {
    std::string what;
    int32_t status = 0;
    uint32_t value = 0;  // bytes, or a port
    uint32_t address = 0;
};

class Recorder {
public:
    void add(Event e)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(std::move(e));
        }
        cv_.notify_all();
    }
    // The bound only ends a hang (a sanitizer build on a busy machine can be slow).
    bool wait(Event* out, int timeout_ms = 30000)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !events_.empty(); }))
            return false;
        *out = events_.front();
        events_.pop_front();
        return true;
    }
    bool none_within(int ms)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return !cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !events_.empty(); });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Event> events_;
};
