// The worker queues between two threads under take-backs: every message comes back exactly once
// per entry, and a message blanked before the device side took it never reaches that side.
#include "base/loop/device_worker.h"
#include "tests/base/support/pools.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

constexpr int kMessages = 20000;

struct Rig {
    DeviceWorker w{};
    VzThreadState state{VZ_THREAD_RUNNING};
    std::vector<std::unique_ptr<AsynMsg>> msgs;
    std::vector<std::atomic<int>> seen;  // how often the device side took each message
    std::vector<int> delivered;

    Rig() : seen(kMessages), delivered(kMessages, 0)
    {
        for (int i = 0; i < kMessages; ++i) {
            msgs.push_back(std::make_unique<AsynMsg>());
            msgs.back()->id = static_cast<uint32_t>(i);
        }
    }

    // The device side: takes every entry and completes it, until asked to stop.
    void serve(bool locked_take)
    {
        while (state.load() == VZ_THREAD_RUNNING) {
            AsynMsg* msg = nullptr;
            if (locked_take)
                device_worker_next_request(&w, &msg);
            else
                device_worker_take_request(&w, &msg);
            if (msg == nullptr) {
                pollfd p{vz_event_fd(w.requests.event), POLLIN, 0};
                poll(&p, 1, 5);
                continue;
            }
            seen[msg->id].fetch_add(1);
            EXPECT_EQ(device_worker_complete(&w, 0, msg), 0);
        }
    }

    // Pops until every message was delivered, or for at most 60 s: a count of spins ran out on a
    // machine whose device thread waited for a core (12252 of 20000 delivered). The messages
    // delivered by these pops.
    int finish(int done)
    {
        int more = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (done + more < kMessages && std::chrono::steady_clock::now() < end) {
            more += pop_all();
            std::this_thread::yield();
        }
        return more;
    }

    // The engine side's pops until nothing is left to deliver.
    int pop_all()
    {
        int n = 0;
        for (AsynMsg* msg = nullptr; device_worker_pop_completion(&w, &msg) == 0 && msg != nullptr;) {
            if (msg->worker_refs == 0) {
                ++delivered[msg->id];
                ++n;
            }
        }
        return n;
    }
};

TEST(WorkerThreads, BlankedTakeBacksAndTakenMessagesEachComeBackOnce)
{
    Rig rig;
    ASSERT_EQ(device_worker_init(&rig.w), 0);
    rig.w.run_state = &rig.state;
    std::thread device([&rig] { rig.serve(true); });
    std::vector<QueueNode*> nodes(kMessages, nullptr);
    int done = 0;
    for (int i = 0; i < kMessages; ++i) {
        ASSERT_EQ(device_worker_submit(&rig.w, rig.msgs[i].get(), &nodes[i]), 0);
        // Take back every third message at once, when the device side may or may not have it.
        if (i % 3 == 0) {
            ASSERT_EQ(device_worker_set_state(&rig.w, rig.msgs[i].get(), ASYN_STATE_CANCELLED, nodes[i]), 0);
        }
        done += rig.pop_all();
    }
    done += rig.finish(done);
    rig.state = VZ_THREAD_STOP_REQUESTED;
    device.join();
    EXPECT_EQ(done, kMessages);
    int blanked = 0;
    for (int i = 0; i < kMessages; ++i) {
        ASSERT_EQ(rig.delivered[i], 1) << i;
        int seen = rig.seen[i].load();
        ASSERT_LE(seen, 1) << i;
        if (seen == 0) {
            ++blanked;
            EXPECT_EQ(i % 3, 0) << i;  // only a taken-back message can skip the device side
        }
    }
    EXPECT_GT(blanked, 0);
    device_worker_uninit(&rig.w);
}

TEST(WorkerThreads, SecondEntriesOfTakeBacksComeBackWithTheFirst)
{
    Rig rig;
    ASSERT_EQ(device_worker_init(&rig.w), 0);
    rig.w.run_state = &rig.state;
    std::thread device([&rig] { rig.serve(false); });
    int done = 0;
    for (int i = 0; i < kMessages; ++i) {
        AsynMsg* msg = rig.msgs[i].get();
        ASSERT_EQ(device_worker_submit(&rig.w, msg, nullptr), 0);
        // Taken back whether or not the device side has finished it: both entries come back.
        if (i % 3 == 0) {
            ASSERT_EQ(device_worker_abort(&rig.w, msg, ASYN_STATE_TIMED_OUT), 0);
        }
        done += rig.pop_all();
    }
    done += rig.finish(done);
    rig.state = VZ_THREAD_STOP_REQUESTED;
    device.join();
    EXPECT_EQ(done, kMessages);
    for (int i = 0; i < kMessages; ++i) {
        ASSERT_EQ(rig.delivered[i], 1) << i;
        EXPECT_EQ(rig.seen[i].load(), i % 3 == 0 ? 2 : 1) << i;
    }
    device_worker_uninit(&rig.w);
}

// A device thread that finds the completion queue full waits until the engine side pops: the pop
// that frees a place wakes it, also when the engine side only pops after waiting for the
// completion event (no look of its own would find the waiter). A lost wake-up leaves the rest
// undelivered.
TEST(WorkerThreads, AFullCompletionQueueWakesItsWaiterOnThePopThatFreesAPlace)
{
    Rig rig;
    ASSERT_EQ(device_worker_init(&rig.w), 0);
    rig.w.run_state = &rig.state;
    constexpr int kCount = 3000;
    for (int i = 0; i < kCount; ++i)
        ASSERT_EQ(device_worker_submit(&rig.w, rig.msgs[i].get(), nullptr), 0);
    std::thread device([&rig] { rig.serve(false); });
    int done = 0;
    // Each round: wait for the completion event (bounded), pop everything, and pause between
    // some rounds so that the queue fills and the device side must wait for room.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int rounds = 0; done < kCount && std::chrono::steady_clock::now() < deadline; ++rounds) {
        pollfd p{vz_event_fd(rig.w.completions.event), POLLIN, 0};
        poll(&p, 1, 10);
        done += rig.pop_all();
        if (rounds % 4 == 0)
            std::this_thread::yield();
    }
    rig.state = VZ_THREAD_STOP_REQUESTED;
    device.join();
    EXPECT_EQ(done, kCount);
    for (int i = 0; i < kCount; ++i)
        ASSERT_EQ(rig.delivered[i], 1) << i;
    device_worker_uninit(&rig.w);
}

}  // namespace
