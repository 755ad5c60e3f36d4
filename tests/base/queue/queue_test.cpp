/*
 * Checks the node ring under the queue, and the event queue built on it, by exact node and item
 * counts on one thread. Room for items comes from a reserve or from pushes that grow the ring. Two
 * sizing routes are tested apart: the consumer calls queue_check_grow and its queue_pop frees
 * surplus nodes, or the producer pushes with growth and calls queue_check_shrink while the
 * consumer takes items with queue_pop_keep. Comparing the slab's free count before and after shows
 * that uninit gives the nodes back.
 */
#include "base/queue/event_queue.h"
#include "base/queue/queue.h"
#include "tests/base/support/pools.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

// Items are bare numbers cast to pointers, so the queue must never dereference or free what it
// carries. Numbering starts at 1 because an empty pop hands back null, which reads as 0.
void* item(uintptr_t v)
{
    return reinterpret_cast<void*>(v);
}

uintptr_t value(void* p)
{
    return reinterpret_cast<uintptr_t>(p);
}

// Nodes in the ring, counted by walking it.
int ring_length(const Queue& q)
{
    // The head is counted before the walk, which ends on returning to it; the links must not
    // change meanwhile.
    int n = 1;
    for (QueueNode* node = q.head->next; node != q.head; node = node->next)
        ++n;
    return n;
}

size_t free_queue_nodes()
{
    return test_slab_free_count(mem_engine_side()->queue_slab);
}

}  // namespace

TEST(Queue, RoomComesOnlyFromReserveOrGrowth)
{
    size_t before = free_queue_nodes();
    Queue q;
    ASSERT_EQ(queue_init(&q, 16), 0);
    EXPECT_EQ(queue_push(&q, item(1)), QUEUE_NO_ROOM);
    ASSERT_EQ(queue_reserve(&q, 16), 0);
    EXPECT_EQ(queue_nodes(&q), 16);
    // Two nodes beyond the 16 never count as room: 16 pushes fit and the 17th is refused.
    EXPECT_EQ(ring_length(q), 18);
    for (uintptr_t i = 1; i <= 16; ++i)
        ASSERT_EQ(queue_push(&q, item(i)), 0);
    EXPECT_EQ(queue_push(&q, item(17)), QUEUE_NO_ROOM);
    void* out = nullptr;
    queue_pop(&q, &out);
    EXPECT_EQ(value(out), 1u);
    EXPECT_EQ(queue_push(&q, item(17)), 0);
    EXPECT_EQ(queue_push(&q, item(18)), QUEUE_NO_ROOM);
    for (uintptr_t i = 2; i <= 17; ++i) {
        queue_pop(&q, &out);
        EXPECT_EQ(value(out), i);
    }
    out = item(5);
    queue_pop(&q, &out);
    EXPECT_EQ(out, nullptr);

    // Growth on push: one node at a time when full.
    ASSERT_EQ(queue_push_grow(&q, item(1)), 0);
    // The ring is empty here, so the push takes a node already there instead of adding one.
    EXPECT_EQ(queue_nodes(&q), 16);
    queue_uninit(&q);
    EXPECT_EQ(free_queue_nodes(), before);
}

TEST(Queue, GrowsAfterTwelveFullChecksAndShrinksAfterTwelveIdleChecks)
{
    size_t before = free_queue_nodes();
    Queue q;
    ASSERT_EQ(queue_init(&q, 2), 0);
    ASSERT_EQ(queue_reserve(&q, 16), 0);
    for (uintptr_t i = 0; i < 16; ++i)
        ASSERT_EQ(queue_push(&q, item(i + 1)), 0);
    for (int check = 1; check <= 11; ++check) {
        ASSERT_EQ(queue_check_grow(&q), 0);
        EXPECT_EQ(queue_nodes(&q), 16) << check;
    }
    ASSERT_EQ(queue_check_grow(&q), 0);
    // The twelfth check on a full ring adds half its size, 16 + 8 = 24, and the target T follows.
    EXPECT_EQ(queue_nodes(&q), 24);
    EXPECT_EQ(q.target, 24);

    // Down to 3 items, taken without freeing, then 12 idle checks: T = 12.
    void* out = nullptr;
    for (int i = 0; i < 13; ++i)
        queue_pop_keep(&q, &out);
    ASSERT_EQ(queue_count(&q), 3);
    for (int check = 1; check <= 11; ++check)
        ASSERT_EQ(queue_check_grow(&q), 0);
    EXPECT_EQ(q.target, 24);
    ASSERT_EQ(queue_check_grow(&q), 0);
    EXPECT_EQ(q.target, 12);
    EXPECT_EQ(queue_nodes(&q), 24);  // lowering T frees nothing at once

    // Each pop now frees the gap node while N is above 12.
    for (int i = 0; i < 3; ++i) {
        queue_pop(&q, &out);
        EXPECT_EQ(value(out), static_cast<uintptr_t>(14 + i));
        EXPECT_EQ(queue_nodes(&q), 23 - i);
        EXPECT_EQ(ring_length(q), 25 - i);
    }
    // The three pops left 24 - 3 = 21 nodes, so 21 pushes fit and the next is refused.
    for (int i = 0; i < 21; ++i)
        ASSERT_EQ(queue_push(&q, item(100)), 0);
    EXPECT_EQ(queue_push(&q, item(100)), QUEUE_NO_ROOM);
    while (queue_count(&q) > 0)
        queue_pop(&q, &out);
    // Draining the 21 items frees nine nodes, 21 - 12, and then stops at T.
    EXPECT_EQ(queue_nodes(&q), 12);
    queue_uninit(&q);
    EXPECT_EQ(free_queue_nodes(), before);
}

TEST(Queue, ProducerSizedRingShrinksAfterIdleChecks)
{
    Queue q;
    ASSERT_EQ(queue_init(&q, 2), 0);
    void* out = nullptr;
    for (uintptr_t i = 0; i < 20; ++i)
        ASSERT_EQ(queue_push_grow(&q, item(i + 1)), 0);
    EXPECT_EQ(queue_nodes(&q), 20);
    for (int i = 0; i < 19; ++i)
        queue_pop_keep(&q, &out);
    EXPECT_EQ(queue_nodes(&q), 20);  // the consumer never frees
    for (int check = 1; check <= 11; ++check)
        queue_check_shrink(&q);
    EXPECT_EQ(queue_nodes(&q), 20);
    queue_check_shrink(&q);
    // Unlike the lowered target on the consumer's side, the twelfth idle check here halves the
    // ring at once, 20 to 10, and the one item still queued survives.
    EXPECT_EQ(queue_nodes(&q), 10);
    EXPECT_EQ(ring_length(q), 12);
    queue_pop_keep(&q, &out);
    EXPECT_EQ(value(out), 20u);
    queue_uninit(&q);
}

TEST(Queue, CountersWrapWithoutChangingTheCount)
{
    Queue q;
    ASSERT_EQ(queue_init(&q, 4), 0);
    // Equal push and pop counts mean an empty queue at any value; starting from 0xFFF0, the
    // sixteenth push wraps the counter to 0.
    q.push_count = 0xFFF0;
    q.pop_count = 0xFFF0;
    q.added = 0xFFFE;
    q.removed = 0xFFFE;
    ASSERT_EQ(queue_reserve(&q, 8), 0);  // added wraps past 0xFFFF
    // 0xFFFE + 8 wraps to 6, and 6 - 0xFFFE in 16 bits is 8 again.
    EXPECT_EQ(queue_nodes(&q), 8);
    std::deque<uintptr_t> model;
    std::mt19937 rng(5);
    uintptr_t next = 1;
    for (int step = 0; step < 200; ++step) {
        if (rng() % 2 == 0) {
            int32_t rc = queue_push(&q, item(next));
            EXPECT_EQ(rc, model.size() < 8 ? 0 : QUEUE_NO_ROOM);
            if (rc == 0)
                model.push_back(next++);
        } else {
            void* out = nullptr;
            queue_pop_keep(&q, &out);
            EXPECT_EQ(value(out), model.empty() ? 0 : model.front());
            if (!model.empty())
                model.pop_front();
        }
        ASSERT_EQ(queue_count(&q), static_cast<int16_t>(model.size()));
    }
    // At most 200 pushes reach 0xB8 after the wrap; without one the counter would still be 0xFFF0
    // or more.
    EXPECT_LT(q.push_count.load(), 0x100);  // the counters did wrap
    queue_uninit(&q);
}

TEST(Queue, GrowthStopsWhereSixteenBitCountsWouldWrap)
{
    Queue q;
    ASSERT_EQ(queue_init(&q, 2), 0);
    for (uintptr_t i = 0; i < QUEUE_MAX_NODES; ++i)
        ASSERT_EQ(queue_push_grow(&q, item(i + 1)), 0);
    EXPECT_EQ(queue_push_grow(&q, item(1)), QUEUE_NO_ROOM);
    EXPECT_EQ(queue_count(&q), static_cast<int16_t>(QUEUE_MAX_NODES));
    void* out = nullptr;
    queue_pop_keep(&q, &out);
    EXPECT_EQ(value(out), 1u);
    EXPECT_EQ(queue_push_grow(&q, item(2)), 0);
    // A reserve beyond the limit succeeds but is cut to QUEUE_MAX_NODES.
    ASSERT_EQ(queue_reserve(&q, 0xFFFF), 0);
    EXPECT_EQ(queue_nodes(&q), static_cast<int16_t>(QUEUE_MAX_NODES));
    queue_uninit(&q);
}

TEST(Queue, UninitFreesEveryNodeButNotTheItems)
{
    size_t before = free_queue_nodes();
    Queue q;
    ASSERT_EQ(queue_init(&q, 2), 0);
    for (uintptr_t i = 0; i < 300; ++i)  // beyond the slab's 256 nodes
        ASSERT_EQ(queue_push_grow(&q, item(i + 1)), 0);
    queue_uninit(&q);
    EXPECT_EQ(free_queue_nodes(), before);

    Queue u;  // UI side: nodes from the UI pool
    ASSERT_EQ(ui_queue_init(&u, 2), 0);
    for (uintptr_t i = 0; i < 50; ++i)
        ASSERT_EQ(queue_push_grow(&u, item(i + 1)), 0);
    EXPECT_TRUE(test_in_pool(mem_ui_side(), u.tail));
    queue_uninit(&u);
}

TEST(EventQueue, EventFollowsPushesAndEmptyPops)
{
    EventQueue q;
    ASSERT_EQ(event_queue_init(&q, 4), 0);
    EXPECT_EQ(q.event, q.event_copy);
    // Manual reset lets vz_try_event look at the event without clearing it, which the repeated
    // checks below depend on.
    EXPECT_TRUE(vz_event_is_manual(q.event));
    EXPECT_EQ(vz_try_event(q.event), 0);
    EXPECT_EQ(event_queue_push_bounded(&q, item(1)), QUEUE_NO_ROOM);
    EXPECT_EQ(vz_try_event(q.event), 0);  // a refused push leaves the event alone
    ASSERT_EQ(event_queue_push(&q, item(1)), 0);
    ASSERT_EQ(event_queue_push(&q, item(2)), 0);
    EXPECT_EQ(vz_try_event(q.event), 1);
    void* out = nullptr;
    event_queue_pop(&q, &out);
    event_queue_pop_keep(&q, &out);
    EXPECT_EQ(value(out), 2u);
    EXPECT_EQ(vz_try_event(q.event), 1);  // still set: only an empty pop resets it
    event_queue_pop(&q, &out);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(vz_try_event(q.event), 0);
    event_queue_uninit(&q);
    EXPECT_EQ(q.event, VZ_NO_EVENT);
}
