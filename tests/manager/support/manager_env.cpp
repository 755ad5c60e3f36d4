/*
 * Lets a test thread drive the manager thread and the simulated clock in step. Work is handed over
 * as manager calls, and clock moves are followed by a settle so that due timers have run before
 * the test looks at results. The HTTP wait and the online start are built on that pair, while
 * ManagerHold blocks the manager thread inside one call until it is released.
 */
#include "tests/manager/support/manager_env.h"

#include "manager/http/http_service.h"
#include "manager/net/data_connection.h"
#include "manager/qvm_api.h"
#include "platform/sim_conn_manager.h"
#include "platform/sim_device.h"
#include "tests/manager/support/manager_settle.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

int32_t run_on_manager(const std::function<void()>& fn)
{
    return mgr_call_fn([&] {
        fn();
        return 0;
    });
}

void settle()
{
    // A failed ASSERT leaves only this function, so callers such as advance() carry on after it.
    ASSERT_TRUE(manager_settle()) << "the manager thread ran no timers pass";
}

void wait_task_list()
{
    ASSERT_TRUE(manager_task_list_loaded()) << "the task list did not load";
}

std::string manager_driver_path()
{
    const char* bin = std::getenv("KV_BINARY_DIR");
    return std::string(bin != nullptr ? bin : ".") + "/tests/manager_driver";
}

bool wait_until(const std::function<bool()>& done, int seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void advance(uint32_t ms)
{
    sim_clock_advance(ms);
    settle();
}

bool run_http_until(const std::function<bool()>& done)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        // With nothing under way there is no real time to wait for, so the clock jumps without a
        // sleep; otherwise each 10 ms tick is paid for with a 10 ms sleep.
        if (http_service_all_ended()) {
            advance(50);
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        advance(10);
    }
    return true;
}

int32_t create_url_task(const std::string& url, const char* folder, uint32_t* id, uint32_t start_paused)
{
    QvmCreateTaskParam p{};
    p.kind = QVM_KIND_URL;
    p.save_folder = folder;
    p.save_folder_length = static_cast<uint32_t>(std::strlen(folder));
    p.url = url.c_str();
    p.url_length = static_cast<uint32_t>(url.size());
    p.start_paused = start_paused;
    return qvm_create_task(&p, id);
}

std::string simulated_connection()
{
    sim_conn_reset();
    sim_conn_set_addresses(CM_OK, {inet_addr("192.168.1.20")});
    return "netconn.connection=simulated\n";
}

void start_manager_online(const std::string& card, const std::string& settings)
{
    static constexpr char kFolder[] = "\\Storage Card";
    sim_clock_set_manual(1000);
    (void)simulated_connection();
    // The line returned above is dropped, so settings must itself contain it for the manager to
    // use the simulated connection.
    ASSERT_TRUE(printf_file(card + "/qvm.cfg", settings));
    ASSERT_EQ(qvm_init(kFolder, static_cast<uint32_t>(sizeof kFolder - 1)), 0);
    settle();
    ASSERT_EQ(qvm_connect_network(-1), 0);
    settle();
    advance(1000);
    ASSERT_EQ(qvm_get_network_state(), DCONN_CONNECTED);
}

bool printf_file(const std::string& path, const std::string& format)
{
    // The text is printf's format argument, so a literal percent sign must be written as %%.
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
    // The destructor calls this again after an explicit release; a second set_value or join would
    // throw.
    if (released_)
        return;
    released_ = true;
    // Must come before the join, since the holder thread ends only once its call has been let go.
    release_.set_value();
    holder_.join();
}
