#include "base/queue/event_queue.h"
#include "base/thread/selector.h"
#include "base/thread/thread.h"
#include "tests/base/support/pools.h"

#include <gtest/gtest.h>

#include <thread>

KV_BASE_POOLS_ENVIRONMENT();

// Two threads move a run of numbered items through one queue in each sizing discipline; the
// consumer waits on the queue's event through a selector, as the device threads do. Every item
// must arrive once and in order, and the ring must end within its bounds.
namespace {

#ifdef KV_SANITIZED
constexpr uintptr_t kItems = 50000;
#else
constexpr uintptr_t kItems = 200000;
#endif

void* item(uintptr_t v)
{
    return reinterpret_cast<void*>(v);
}

// Consumer loop: waits on the queue's event and pops until every item has come. A wait that
// times out means a wake-up was lost; it is counted as a wrong item.
template <typename Pop>
uintptr_t consume(EventQueue* q, Pop pop)
{
    EventSelector* sel = nullptr;
    EXPECT_EQ(selector_create(1, &sel), 0);
    EXPECT_EQ(vz_selector_add_event(sel, q->event_copy), 0);
    uintptr_t expected = 1;
    uintptr_t wrong = 0;
    while (expected <= kItems) {
        void* out = nullptr;
        pop(&out);
        if (out == nullptr) {
            if (selector_wait(sel, 5000) == 0)
                ++wrong;
            continue;
        }
        if (reinterpret_cast<uintptr_t>(out) != expected)
            ++wrong;
        ++expected;
    }
    selector_destroy(sel);
    return wrong;
}

}  // namespace

TEST(QueueThreads, ProducerSizedQueue)
{
    EventQueue q;
    ASSERT_EQ(event_queue_init(&q, 16), 0);
    std::thread producer([&] {
        for (uintptr_t i = 1; i <= kItems; ++i) {
            int32_t rc;
            while ((rc = event_queue_push(&q, item(i))) == QUEUE_NO_ROOM)
                vz_sleep(1);  // the ring is at its largest: let the consumer catch up
            ASSERT_EQ(rc, 0);
            queue_check_shrink(&q.queue);
        }
    });
    uintptr_t wrong = consume(&q, [&](void** out) { event_queue_pop_keep(&q, out); });
    producer.join();
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(queue_count(&q.queue), 0);
    event_queue_uninit(&q);
}

TEST(QueueThreads, ConsumerSizedQueueWithRoomEvent)
{
    EventQueue q;
    ASSERT_EQ(event_queue_init(&q, 16), 0);
    ASSERT_EQ(queue_reserve(&q.queue, 16), 0);
    VzEvent room;
    ASSERT_EQ(vz_create_event(&room), 0);
    std::atomic<int> waits{0};
    std::thread producer([&] {
        for (uintptr_t i = 1; i <= kItems; ++i) {
            int32_t rc;
            while ((rc = event_queue_push_bounded(&q, item(i))) == QUEUE_NO_ROOM) {
                ++waits;
                EXPECT_EQ(vz_wait_event(&room), 0);
            }
            ASSERT_EQ(rc, 0);
        }
    });
    uintptr_t wrong = consume(&q, [&](void** out) {
        event_queue_pop(&q, out);
        if (*out != nullptr) {
            EXPECT_EQ(queue_check_grow(&q.queue), 0);
            vz_set_event_handle(room);
        }
    });
    producer.join();
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(queue_count(&q.queue), 0);
    EXPECT_GE(queue_nodes(&q.queue), 2);
    event_queue_uninit(&q);
    vz_close_event_handle(room);
}

// A push raises the flag, then sets the event; an empty pop that comes in between takes the flag
// down first, and the push's set lands after it: an event set with no push behind it, which the
// drain alone never clears (every later wait would end at once). The consumer's reset after its
// wait clears that one and keeps a set that a push accounts for.
TEST(QueueThreads, AnEventSetWithNoPushBehindItIsResetAfterTheWait)
{
    EventQueue q;
    ASSERT_EQ(event_queue_init(&q, 16), 0);
    ASSERT_EQ(event_queue_push(&q, item(1)), 0);
    event_queue_reset_stale(&q);  // the push accounts for it
    EXPECT_TRUE(vz_try_event(q.event));
    void* out = nullptr;
    event_queue_pop(&q, &out);
    EXPECT_EQ(out, item(1));
    event_queue_pop(&q, &out);  // the empty pop: reset, flag down
    EXPECT_EQ(out, nullptr);
    EXPECT_FALSE(vz_try_event(q.event));
    ASSERT_EQ(vz_set_event_handle(q.event), 0);  // the racing push's late set
    event_queue_pop(&q, &out);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(vz_try_event(q.event));  // the drain leaves it
    event_queue_reset_stale(&q);
    EXPECT_FALSE(vz_try_event(q.event));
    ASSERT_EQ(event_queue_push(&q, item(2)), 0);  // the next push sets it again
    EXPECT_TRUE(vz_try_event(q.event));
    event_queue_uninit(&q);
}
