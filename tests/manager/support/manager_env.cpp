#include "tests/manager/support/manager_env.h"

#include "manager/mgr_thread.h"
#include "platform/sim_device.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

int32_t run_on_manager(const std::function<void()>& fn)
{
    return mgr_call_fn([&] {
        fn();
        return 0;
    });
}

namespace {

// The promise is the callback's: the waiter keeps only the future, so the promise may go as soon
// as it is set (the waiter can return while set_value still runs).
int32_t signal_promise(DeviceRequest* request, int32_t, int16_t, uint32_t, uint32_t)
{
    auto* done = reinterpret_cast<std::promise<void>*>(request->user_data);
    done->set_value();
    delete done;
    return 0;
}

}  // namespace

void settle()
{
    auto* done = new std::promise<void>;
    std::future<void> finished = done->get_future();
    ASSERT_EQ(run_on_manager([&] {
                  ASSERT_EQ(mgr_timer_start(signal_promise, 1, 0, 0, reinterpret_cast<uintptr_t>(done), nullptr), 0);
              }),
              0);
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

void advance(uint32_t ms)
{
    sim_clock_advance(ms);
    settle();
}

bool printf_file(const std::string& path, const std::string& format)
{
    return run_to_file({"printf", format}, path);
}

ManagerHold::ManagerHold()
{
    std::future<void> entered = entered_.get_future();
    std::shared_future<void> released = release_.get_future().share();
    holder_ = std::thread([this, released] {
        EXPECT_EQ(run_on_manager([&] {
                      entered_.set_value();
                      released.wait();
                  }),
                  0);
    });
    entered.wait();
}

void ManagerHold::release()
{
    if (released_)
        return;
    released_ = true;
    release_.set_value();
    holder_.join();
}
