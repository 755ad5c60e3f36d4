#include "base/loop/asyn_msg.h"
#include "base/loop/timer_wheel.h"
#include "platform/sim_device.h"
#include "tests/base/support/pools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

class Wheel : public ::testing::Test {
protected:
    void start(uint32_t tick)
    {
        sim_clock_set_manual(tick);
        ASSERT_EQ(asyn_timer_init(&wheel_, mem_engine_side(), 256), 0);
        list_init(&out_);
    }
    void TearDown() override
    {
        list_clear(&out_);
        EXPECT_EQ(asyn_timer_uninit(&wheel_), 0);
        sim_clock_reset();
    }

    AsynMsg* msg(uint32_t id)
    {
        msgs_.push_back(std::make_unique<AsynMsg>());
        msgs_.back()->id = id;
        return msgs_.back().get();
    }
    int16_t arm(uint32_t timeout, uint32_t id)
    {
        int16_t slot = -9;
        EXPECT_EQ(asyn_timer_add(&wheel_, timeout, msg(id), &slot), 0);
        return slot;
    }
    // Moves the clock, updates the wheel and expires it; the ids that came out, in order.
    std::vector<uint32_t> advance(uint32_t ms)
    {
        sim_clock_advance(ms);
        asyn_timer_update_clock(&wheel_);
        EXPECT_EQ(asyn_timer_expire(&wheel_, &out_), 0);
        std::vector<uint32_t> ids;
        void* data = nullptr;
        while (list_size(&out_) > 0) {
            list_pop_front(&out_, &data);
            ids.push_back(static_cast<AsynMsg*>(data)->id);
        }
        return ids;
    }
    // Revolution counts of a slot's chain, as stored (relative).
    std::vector<uint32_t> chain(uint32_t slot)
    {
        std::vector<uint32_t> revs;
        for (TimerBucket* b = wheel_.slots[slot]; b != nullptr; b = b->next)
            revs.push_back(b->revolutions);
        return revs;
    }
    AsynMsg* remove(uint32_t id, int32_t slot, int32_t expect_rc = 0)
    {
        AsynMsg key{};
        key.id = id;
        AsynMsg* found = msg(0);  // overwritten: the out value is cleared first
        EXPECT_EQ(asyn_timer_remove(&wheel_, &key, asyn_msg_same_id, slot, &found), expect_rc);
        return found;
    }

    TimerWheel wheel_{};
    List out_{};
    std::vector<std::unique_ptr<AsynMsg>> msgs_;
};

using Ids = std::vector<uint32_t>;

}  // namespace

TEST_F(Wheel, ASecondLandsInTheCurrentSlotWhateverThePhase)
{
    for (uint32_t phase = 0; phase < 10; ++phase) {
        start(50000 + phase);
        ASSERT_EQ(arm(1000, 1), 0);
        EXPECT_EQ(chain(0), (std::vector<uint32_t>{1}));
        // Due on the 100th boundary after the one before the clock.
        EXPECT_EQ(advance(990 - phase - 1), Ids{}) << phase;
        EXPECT_EQ(advance(1), Ids{}) << phase;
        EXPECT_EQ(advance(9), Ids{}) << phase;
        EXPECT_EQ(advance(1), Ids{1}) << phase;
        TearDown();
    }
}

TEST_F(Wheel, ShortTimeOutOnABoundaryFiresAtTheNextExpiry)
{
    start(70000);
    for (uint32_t t = 0; t < 10; ++t)
        EXPECT_EQ(arm(t, t + 1), 0);
    EXPECT_EQ(chain(0), (std::vector<uint32_t>{0}));  // one bucket, count 0
    EXPECT_EQ(advance(0), (Ids{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));  // arming order
    EXPECT_EQ(chain(0), (std::vector<uint32_t>{}));

    // A phase of 5 pushes a 5 ms time-out over the next boundary.
    TearDown();
    start(70005);
    EXPECT_EQ(arm(5, 1), 1);
    EXPECT_EQ(advance(4), Ids{});
    EXPECT_EQ(advance(1), Ids{1});
}

TEST_F(Wheel, CatchUpAfterALongGap)
{
    start(100000);  // slot 0, phase 0
    // Due ticks 5, 49, 50, 100, 150, 249, 250, 251, 400 (ids are the due ticks).
    for (uint32_t due : {5u, 49u, 50u, 100u, 150u, 249u, 250u, 251u, 400u})
        arm(due * 10, due);
    // 2.5 s without an expiry: slots 0..49 passed three times, the others twice; everything
    // due by tick 250 comes out in one call, nothing later.
    Ids got = advance(2500);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (Ids{5, 49, 50, 100, 150, 249, 250}));
    EXPECT_EQ(wheel_.current_slot, 50u);
    EXPECT_EQ(advance(9), Ids{});
    EXPECT_EQ(advance(1), Ids{251});
    EXPECT_EQ(advance(1480), Ids{});
    EXPECT_EQ(advance(10), Ids{400});
}

TEST_F(Wheel, ExactlyOneSecondGapDeliversWhatIsDueThen)
{
    start(100000);
    arm(1000, 1);
    arm(1010, 2);
    EXPECT_EQ(advance(1000), Ids{1});
    EXPECT_EQ(advance(10), Ids{2});
}

// A loop arms new messages before it reads the clock for its timers: a time-out armed after the
// clock moved on unread still counts from the moment it was armed, never from the last reading.
TEST_F(Wheel, ATimeOutCountsFromItsArmingNotFromTheLastReading)
{
    start(300000);
    arm(1000, 1);
    sim_clock_advance(20000);  // the loop waited or worked 20 s without a reading
    arm(20, 2);
    arm(30000, 3);
    EXPECT_EQ(advance(0), Ids{1});  // only what was due
    EXPECT_EQ(advance(19), Ids{});
    EXPECT_EQ(advance(1), Ids{2});
    EXPECT_EQ(advance(29979), Ids{});
    EXPECT_EQ(advance(1), Ids{3});
}

TEST_F(Wheel, ClockGoingBackwardsAddsNothing)
{
    start(200000);
    arm(100, 1);
    EXPECT_EQ(advance(50), Ids{});
    // Back by 30 ms: no ticks, the wheel keeps its clock.
    sim_clock_set_manual(200020);
    asyn_timer_update_clock(&wheel_);
    EXPECT_EQ(asyn_timer_now(&wheel_), 200050u);
    EXPECT_EQ(asyn_timer_elapsed_since(&wheel_, 200060), 0u);
    // Time counts again only once the clock is past the old one: the timer fires after 130 ms of
    // running time instead of 100 (late, never early).
    EXPECT_EQ(advance(30), Ids{});
    EXPECT_EQ(asyn_timer_now(&wheel_), 200050u);
    EXPECT_EQ(advance(49), Ids{});
    EXPECT_EQ(advance(1), Ids{1});
}

TEST_F(Wheel, TickCountWrap)
{
    // 25 ms before the wrap; 2^32 is not a multiple of 10, so the wheel's own phase (1 here)
    // carries the 10 ms grid across it.
    start(0xFFFFFFFFu - 24);
    EXPECT_EQ(wheel_.phase, 1u);
    arm(100, 1);   // due on the 10th boundary: 99 ms from now
    arm(1000, 2);  // 999 ms from now
    EXPECT_EQ(advance(20), Ids{});
    EXPECT_EQ(advance(20), Ids{});  // across the wrap: ticks still counted
    EXPECT_EQ(asyn_timer_now(&wheel_), 15u);
    EXPECT_EQ(asyn_timer_elapsed_since(&wheel_, 0xFFFFFFFFu - 24), 40u);
    EXPECT_EQ(advance(58), Ids{});
    EXPECT_EQ(advance(1), Ids{1});
    EXPECT_EQ(advance(899), Ids{});
    EXPECT_EQ(advance(1), Ids{2});
}

TEST_F(Wheel, RemovalKeepsLaterDueTimes)
{
    start(300000);
    arm(1000, 1);
    arm(2000, 2);
    arm(3000, 3);
    arm(3000, 4);
    EXPECT_EQ(chain(0), (std::vector<uint32_t>{1, 1, 1}));

    // The middle bucket's only message: its count goes to the next bucket.
    AsynMsg* found = remove(2, 0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->id, 2u);
    EXPECT_EQ(chain(0), (std::vector<uint32_t>{1, 2}));
    // One of two messages: the bucket stays.
    EXPECT_EQ(remove(4, 0)->id, 4u);
    EXPECT_EQ(chain(0), (std::vector<uint32_t>{1, 2}));
    // Not armed in that slot: nothing, and no error.
    EXPECT_EQ(remove(1, 5), nullptr);

    EXPECT_EQ(advance(1000), Ids{1});
    EXPECT_EQ(advance(1000), Ids{});
    EXPECT_EQ(advance(990), Ids{});
    EXPECT_EQ(advance(10), Ids{3});
}

TEST_F(Wheel, SlotRangeAndTheNoTimeOutList)
{
    start(400000);
    EXPECT_EQ(arm(ASYN_NO_TIMEOUT, 1), TIMER_SLOT_NO_TIMEOUT);
    arm(30, 2);
    EXPECT_EQ(remove(1, 100, INVALID_TIMER_INDEX), nullptr);
    EXPECT_EQ(remove(1, -3, INVALID_TIMER_INDEX), nullptr);
    EXPECT_EQ(advance(100000), Ids{2});  // the no-time-out message never expires
    EXPECT_EQ(remove(1, TIMER_SLOT_ANY)->id, 1u);
    EXPECT_EQ(remove(1, TIMER_SLOT_NO_TIMEOUT), nullptr);

    arm(ASYN_NO_TIMEOUT, 3);
    EXPECT_EQ(remove(3, TIMER_SLOT_NO_TIMEOUT)->id, 3u);
    arm(500, 4);
    EXPECT_EQ(remove(4, TIMER_SLOT_ANY)->id, 4u);
    EXPECT_EQ(advance(1000), Ids{});
}

// The model's next due time: ms from the clock (ms since the tick boundary 0) to the earliest due
// tick's boundary, 0 when one is due, ASYN_NO_TIMEOUT when nothing is armed.
uint32_t next_due(const std::map<uint32_t, uint64_t>& due, uint64_t clock)
{
    if (due.empty())
        return ASYN_NO_TIMEOUT;
    uint64_t earliest = UINT64_MAX;
    for (const auto& [id, tick] : due)
        earliest = std::min(earliest, tick * 10);
    return earliest > clock ? static_cast<uint32_t>(earliest - clock) : 0;
}

// Against a plain model: a message armed at virtual tick T (boundaries crossed so far) with
// time-out t and phase p is due at tick T + (t + p) / 10 and must come out at the first expiry
// at or after that tick, never before; the next due time is the earliest of those ticks. Random
// arms, removals and clock steps, across the wrap.
TEST_F(Wheel, MatchesTheDueTimeModel)
{
    std::mt19937 rng(12345);
    const uint32_t start_tick = 0xFFFFFFFFu - 123456;
    start(start_tick);
    uint64_t now = 0;  // virtual ms since start
    const uint64_t phase0 = start_tick % 10;
    std::map<uint32_t, uint64_t> due;  // id -> due tick
    std::map<uint32_t, int16_t> slot_of;
    uint32_t next_id = 1;

    for (int step = 0; step < 4000; ++step) {
        uint32_t what = rng() % 10;
        if (what < 5) {
            uint32_t t = rng() % 4 == 0 ? rng() % 20 : rng() % 6000;
            uint64_t tick = (phase0 + now) / 10;
            uint64_t p = (phase0 + now) % 10;
            uint32_t id = next_id++;
            slot_of[id] = arm(t, id);
            due[id] = tick + (t + p) / 10;
        } else if (what < 6 && !due.empty()) {
            auto it = std::next(due.begin(), static_cast<long>(rng() % due.size()));
            uint32_t id = it->first;
            AsynMsg* found = remove(id, rng() % 2 == 0 ? slot_of[id] : TIMER_SLOT_ANY);
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->id, id);
            due.erase(it);
        } else {
            uint32_t ms = rng() % 8 == 0 ? rng() % 3000 : rng() % 40;
            now += ms;
            uint64_t tick = (phase0 + now) / 10;
            // The clock moves first; the loop reads it at its next pass.
            sim_clock_advance(ms);
            ASSERT_EQ(asyn_timer_next_due(&wheel_), next_due(due, phase0 + now)) << "step " << step;
            Ids got = advance(0);
            Ids want;
            for (auto it = due.begin(); it != due.end();) {
                if (it->second <= tick) {
                    want.push_back(it->first);
                    it = due.erase(it);
                } else {
                    ++it;
                }
            }
            std::sort(got.begin(), got.end());
            ASSERT_EQ(got, want) << "step " << step << " tick " << tick;
        }
        ASSERT_EQ(asyn_timer_next_due(&wheel_), next_due(due, phase0 + now)) << "step " << step;
    }
}

TEST(UiWheelStorage, MadeOnceAndDroppedAgain)
{
    ASSERT_EQ(ui_record24_table_init(), 0);
    EXPECT_EQ(ui_record24_table_init(), ALREADY_QV_INIT);
    EXPECT_EQ(ui_record24_table_uninit(), 0);
    EXPECT_EQ(ui_record24_table_uninit(), 0);
    ASSERT_EQ(ui_record24_table_init(), 0);
    EXPECT_EQ(ui_record24_table_uninit(), 0);
}
