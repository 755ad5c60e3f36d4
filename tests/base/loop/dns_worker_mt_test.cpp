// The name-lookup thread, resolving through the simulated device's name table (never a real
// resolver), with the test playing the engine thread.
#include "base/loop/dns_worker.h"
#include "platform/sim_device.h"
#include "tests/base/loop/support/device_harness.h"
#include "tests/base/support/pools.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

uint32_t ipv4(const char* text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// A resolver that stops at a gate before answering from the name table.
struct GatedResolver {
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    bool open = false;
    bool returned = false;
};
GatedResolver g_resolver;

int32_t gated_resolve(const char* name, uint32_t* addr)
{
    std::unique_lock<std::mutex> lock(g_resolver.m);
    ++g_resolver.calls;
    g_resolver.cv.notify_all();
    g_resolver.cv.wait(lock, [] { return g_resolver.open; });
    int32_t rc = sim_resolver_lookup(name, addr) == SIM_RESOLVE_FOUND ? 0 : -1;
    g_resolver.returned = true;
    return rc;
}

bool wait_calls(int n)
{
    std::unique_lock<std::mutex> lock(g_resolver.m);
    return g_resolver.cv.wait_for(lock, std::chrono::seconds(30), [n] { return g_resolver.calls >= n; });
}

void open_gate()
{
    std::lock_guard<std::mutex> lock(g_resolver.m);
    g_resolver.open = true;
    g_resolver.cv.notify_all();
}

class NameLookup : public ::testing::Test {
protected:
    DeviceHarness h;
    char names[4][32] = {};
    uint32_t addrs[4][4] = {};
    HostParams params[4] = {};

    void SetUp() override
    {
        sim_resolver_set("peer.example", ipv4("10.1.2.3"));
        sim_resolver_set("hub.example", ipv4("127.0.0.9"));
        {
            std::lock_guard<std::mutex> lock(g_resolver.m);
            g_resolver.calls = 0;
            g_resolver.open = false;
            g_resolver.returned = false;
        }
        ASSERT_EQ(h.start(), 0);
    }
    void TearDown() override
    {
        open_gate();
        sim_clock_reset();
        h.stop();
        asyn_dns_set_resolver(nullptr);
        sim_resolver_reset();
        EXPECT_EQ(h.critical_error.load(), 0);
        EXPECT_EQ(h.extra_pops, 0);
    }

    AsynMsg* post_lookup(int slot, const char* name, uint32_t wanted = 4)
    {
        std::strncpy(names[slot], name, sizeof names[slot] - 1);
        params[slot] = HostParams{names[slot], static_cast<uint32_t>(strlen(names[slot])), addrs[slot], wanted};
        return h.post(lookup_request(&params[slot]));
    }
    static uint32_t found_count(AsynMsg* msg) { return static_cast<HostParams*>(msg->request.params)->addr_count; }
};

TEST_F(NameLookup, NamesResolveThroughTheTableAndAFailureGives2148)
{
    struct Case {
        const char* name;
        int32_t status;
        const char* addr;
    };
    const Case cases[] = {
        {"peer.example", 0, "10.1.2.3"},
        {"HUB.Example", 0, "127.0.0.9"},            // names compare without regard to case
        {"127.0.0.1", 0, "127.0.0.1"},              // dotted numbers need no lookup
        {"missing.example", REACTOR_LOGIC_ERROR, nullptr},
    };
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(cases[i].name);
        AsynMsg* msg = post_lookup(i, cases[i].name);
        ASSERT_TRUE(h.wait_for(msg));
        EXPECT_EQ(DeviceHarness::status_of(msg), cases[i].status);
        if (cases[i].addr != nullptr) {
            EXPECT_EQ(found_count(msg), 1u);  // one IPv4 address per name
            EXPECT_EQ(addrs[i][0], ipv4(cases[i].addr));
        }
    }
}

TEST_F(NameLookup, TakeBacksBeforeAndDuringTheLookup)
{
    asyn_dns_set_resolver(gated_resolve);
    AsynMsg* running = post_lookup(0, "peer.example");
    ASSERT_TRUE(wait_calls(1));
    // Queued behind the running lookup and taken back: never resolved.
    AsynMsg* queued = post_lookup(1, "hub.example");
    ASSERT_EQ(h.abort(queued, ASYN_STATE_CANCELLED), 0);
    ASSERT_TRUE(h.wait_for(queued));
    EXPECT_EQ(DeviceHarness::status_of(queued), ASYN_STATUS_CANCELLED);
    EXPECT_EQ(addrs[1][0], 0u);

    // The running one taken back (timed out): reported as such once its lookup returns.
    ASSERT_EQ(h.abort(running, ASYN_STATE_TIMED_OUT), 0);
    open_gate();
    ASSERT_TRUE(h.wait_for(running));
    EXPECT_EQ(DeviceHarness::status_of(running), ASYN_STATUS_TIMEOUT);
    std::lock_guard<std::mutex> lock(g_resolver.m);
    EXPECT_EQ(g_resolver.calls, 1);
}

TEST_F(NameLookup, StopLeavesAHangingLookupItsRecord)
{
    asyn_dns_set_resolver(gated_resolve);
    post_lookup(0, "peer.example");
    ASSERT_TRUE(wait_calls(1));
    // The stop gives up after its bound of 10 s on the tick clock (steered here, in steps of
    // 100 ms) and returns; the thread keeps its own record.
    constexpr uint32_t kStart = 0xFFFFF000u;  // the bound is counted across the wrap
    sim_clock_set_manual(kStart);
    std::atomic<bool> stopped{false};
    std::thread steer([&] {
        while (!stopped.load()) {
            sim_clock_advance(100);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    asyn_dns_stop();
    stopped = true;
    steer.join();
    EXPECT_GE(sim_clock_tick_ms() - kStart, 10000u);
    sim_clock_reset();
    EXPECT_EQ(asyn_dns_records_alive(), 1);

    // A new thread starts and works meanwhile.
    asyn_dns_set_resolver(nullptr);
    VzEvent event = VZ_NO_EVENT;
    ASSERT_EQ(asyn_dns_start(&event, &h.critical_error), 0);
    h.events[3] = event;
    AsynMsg* fresh = post_lookup(1, "hub.example");
    ASSERT_TRUE(h.wait_for(fresh));
    EXPECT_EQ(DeviceHarness::status_of(fresh), 0);

    // The old lookup returns late: its thread touches nothing of the stopped worker and frees its
    // record.
    open_gate();
    for (int i = 0; i < 3000 && asyn_dns_records_alive() != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(asyn_dns_records_alive(), 1);  // only the new thread's
    EXPECT_EQ(addrs[0][0], 0u);
}

}  // namespace
