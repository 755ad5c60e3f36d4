#include "tests/manager/support/manager_settle.h"

#include "manager/mgr_call.h"
#include "manager/mgr_thread.h"
#include "manager/task/task_manager.h"

#include <chrono>
#include <future>
#include <thread>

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

bool manager_settle()
{
    auto* done = new std::promise<void>;
    std::future<void> finished = done->get_future();
    int32_t armed = -1;
    int32_t rc = mgr_call_fn([&] {
        armed = mgr_timer_start(signal_promise, 1, 0, 0, reinterpret_cast<uintptr_t>(done), nullptr);
        return 0;
    });
    if (armed != 0) {
        delete done;  // no timer holds it
        return false;
    }
    return rc == 0 && finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

bool manager_task_list_loaded()
{
    if (!manager_settle())
        return false;
    for (int i = 0; i < 30000 && taskmgr_loading(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !taskmgr_loading();
}
