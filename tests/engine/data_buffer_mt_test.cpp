// Waiting for a data buffer on the running engine loop: a freed buffer wakes the queued waiters
// on the loop's next pass, in queue order; one that still finds none waits again.
#include "engine/data_buffer.h"
#include "base/settings/settings.h"
#include "tests/engine/support/data_path_env.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr uint32_t kUnit = 16384;

struct Taker {
    DataBufferWaiter waiter{};
    std::string name;
    std::vector<std::string>* log = nullptr;
    void* buffer = nullptr;
};

// Takes a buffer when it can, else waits again.
void wake(void* user)
{
    auto* t = static_cast<Taker*>(user);
    uint32_t size = kUnit;
    if (data_buffer_alloc(&size, &t->buffer) == 0) {
        t->log->push_back(t->name + " took");
        return;
    }
    t->log->push_back(t->name + " waits");
    EXPECT_EQ(data_buffer_wait(&t->waiter), 0);
}

TEST(DataBufferLoop, AFreedBufferWakesTheWaitersOnTheNextPass)
{
    settings_preset_clear();
    EXPECT_EQ(settings_preset_int("data_buffer.max_block", 1), 0);
    EXPECT_EQ(settings_preset_int("data_buffer.max_alloc_buffer_size", 4 * kUnit), 0);
    DataPathEnv env;
    ASSERT_EQ(env.start(), 0);
    std::vector<std::string> log;
    Taker a{{}, "a", &log};
    Taker b{{}, "b", &log};
    Taker c{{}, "c", &log};
    std::vector<void*> held;
    env.run([&] {
        for (Taker* t : {&a, &b, &c}) {
            t->waiter.wake = wake;
            t->waiter.user = t;
        }
        uint32_t size = kUnit;
        void* buffer = nullptr;
        while (data_buffer_alloc(&size, &buffer) == 0)
            held.push_back(buffer);
        ASSERT_EQ(held.size(), 4u);
        ASSERT_EQ(data_buffer_wait(&a.waiter), 0);
        ASSERT_EQ(data_buffer_wait(&b.waiter), 0);
        ASSERT_EQ(data_buffer_wait(&b.waiter), 0);  // queued once only
        ASSERT_EQ(data_buffer_wait(&c.waiter), 0);
        data_buffer_unwait(&c.waiter);              // c goes away
        ASSERT_EQ(data_buffer_free(kUnit, &held.back()), 0);
        held.pop_back();
        EXPECT_TRUE(log.empty());  // never inside the free
    });
    env.settle();
    env.run([&] {
        EXPECT_EQ(log, (std::vector<std::string>{"a took", "b waits"}));
        log.clear();
        ASSERT_EQ(data_buffer_free(kUnit, &held.back()), 0);
        held.pop_back();
    });
    env.settle();
    env.run([&] {
        EXPECT_EQ(log, (std::vector<std::string>{"b took"}));
        EXPECT_EQ(c.waiter.queued, 0u);
        for (void*& buffer : held)
            data_buffer_free(kUnit, &buffer);
        data_buffer_free(kUnit, &a.buffer);
        data_buffer_free(kUnit, &b.buffer);
    });
    env.stop();
    settings_preset_clear();
}

}  // namespace
