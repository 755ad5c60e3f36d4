// The speed limiter's budget logic on its own, on the steered clock: limits and receive chunks,
// the once-a-second refresh from the loop's byte totals, the strictly-less rule, ten refusals
// then an uncharged issue, arrival order, cancelled entries and failed issues.
#include "base/loop/asyn_msg.h"
#include "engine/net/socket_status.h"
#include "engine/net/speed_limit.h"
#include "platform/sim_device.h"
#include "tests/base/support/pools.h"

#include <gtest/gtest.h>

#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

struct Issued {
    VzSocket socket;
    bool send;
    uint32_t length;
};

struct Called {
    int32_t status;
    uint32_t pending;
    uint32_t bytes;
    void* user_data;
};

std::vector<Issued> g_issued;
std::vector<Called> g_called;
int32_t g_issue_result = 0;

int32_t record_issue(const SpeedLimitEntry* e, bool send)
{
    g_issued.push_back(Issued{e->socket, send, e->length});
    return g_issue_result;
}

uint32_t seven_pending(VzSocket, uint16_t)
{
    return 7;
}

const SpeedLimitOps kRecordingOps = {
    record_issue,   // issue: recorded, answers g_issue_result
    seven_pending,  // pending: a fixed count
};

int32_t on_transfer(int32_t status, uint32_t pending, uint8_t*, uint32_t bytes, void* user_data)
{
    g_called.push_back(Called{status, pending, bytes, user_data});
    return 0;
}

constexpr uint32_t kStart = 1000000;  // ms, a whole number of half-second slots

class SpeedLimitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_issued.clear();
        g_called.clear();
        g_issue_result = 0;
        sim_clock_set_manual(kStart);
        ASSERT_EQ(speed_limit_init_on(&limiter, &kRecordingOps, received, sent), 0);
    }
    void TearDown() override
    {
        speed_limit_uninit_on(&limiter);
        sim_clock_reset();
    }

    // One 200 ms tick with the totals grown by the given bytes.
    void tick(uint32_t more_received = 0, uint32_t more_sent = 0)
    {
        sim_clock_advance(SPEED_LIMIT_TICK_MS);
        received += more_received;
        sent += more_sent;
        speed_limit_tick_on(&limiter, received, sent);
    }
    // Ticks up to and including the next refresh.
    void to_refresh(uint32_t more_received = 0, uint32_t more_sent = 0)
    {
        do
            tick();
        while (limiter.ticks % SPEED_LIMIT_TICKS_PER_REFRESH != SPEED_LIMIT_TICKS_PER_REFRESH - 1);
        tick(more_received, more_sent);
    }

    int32_t queue(VzSocket socket, uint32_t length, bool send, uint16_t device_class = ASYN_CLASS_STREAM)
    {
        SpeedLimitEntry e{};
        e.socket = socket;
        e.device_class = device_class;
        e.buffer = buffer;
        e.length = length;
        e.callback = socket_callback_transfer(on_transfer, &limiter);
        return speed_limit_queue_on(&limiter, &e, send);
    }

    SpeedLimiter limiter{};
    uint32_t received = 0xFFFFF000u;  // the process's totals wrap: only differences count
    uint32_t sent = 12345;
    uint8_t buffer[8] = {};
};

TEST_F(SpeedLimitTest, LimitsAndReceiveChunks)
{
    struct Case {
        int32_t download_kb, upload_kb;
        uint32_t download_limit, upload_limit, chunk;
    } const cases[] = {
        {100, -1, 102400, SPEED_LIMIT_NONE, 49152},
        {10, 20, 10240, 20480, 8192},
        {-1, 50, SPEED_LIMIT_NONE, 51200, 262144},
        {15, -1, 15360, SPEED_LIMIT_NONE, 8192},   // half the rate is below one step
        {16, -1, 16384, SPEED_LIMIT_NONE, 8192},
        {64, -1, 65536, SPEED_LIMIT_NONE, 32768},
        {1, 1, 1024, 1024, 8192},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.download_kb);
        speed_limit_set_on(&limiter, c.download_kb, c.upload_kb);
        EXPECT_EQ(limiter.download_limit, c.download_limit);
        EXPECT_EQ(limiter.upload_limit, c.upload_limit);
        EXPECT_EQ(limiter.recv_chunk, c.chunk);
        // The budgets take the new limits at once.
        EXPECT_EQ(limiter.download_budget, c.download_limit);
        EXPECT_EQ(limiter.upload_budget, c.upload_limit);
        int32_t d = 0;
        int32_t u = 0;
        speed_limit_get_on(&limiter, &d, &u);
        EXPECT_EQ(d, c.download_kb);
        EXPECT_EQ(u, c.upload_kb);
    }
    speed_limit_get_on(&limiter, nullptr, nullptr);
}

TEST_F(SpeedLimitTest, BudgetsAreRefreshedOnceASecondFromTheMeasuredSpeeds)
{
    speed_limit_set_on(&limiter, 100, 20);
    limiter.download_budget = limiter.upload_budget = 5;
    for (int i = 0; i < 4; ++i)
        tick(1000, 1000);
    EXPECT_EQ(limiter.download_budget, 5u);  // no refresh between the once-a-second ticks

    // Below the limits: limit plus a tenth.
    tick(1000, 1000);
    EXPECT_EQ(limiter.ticks, 5u);
    EXPECT_LT(limiter.download_speed, 102400u);
    EXPECT_GT(limiter.download_speed, 0u);
    EXPECT_EQ(limiter.download_budget, 112640u);
    EXPECT_EQ(limiter.upload_budget, 22528u);

    // At or above a limit: nothing for the next second.
    to_refresh(1u << 20, 0);
    EXPECT_GE(limiter.download_speed, 102400u);
    EXPECT_EQ(limiter.download_budget, 0u);
    EXPECT_EQ(limiter.upload_budget, 22528u);

    // Without a limit there is no budget to spend (it does not wrap to 429,496,728 bytes a
    // second): entries of any size go out at once and charge nothing.
    speed_limit_set_on(&limiter, -1, -1);
    to_refresh(1u << 20, 1u << 20);
    EXPECT_EQ(limiter.download_budget, SPEED_LIMIT_NONE);
    EXPECT_EQ(limiter.upload_budget, SPEED_LIMIT_NONE);
    ASSERT_EQ(queue(3, 0xF0000000u, false), 0);
    ASSERT_EQ(g_issued.size(), 1u);
    EXPECT_EQ(limiter.download_budget, SPEED_LIMIT_NONE);
    // A limit whose tenth more passes 32 bits stops just below them.
    speed_limit_set_on(&limiter, 4000000, -1);
    to_refresh(0, 0);
    EXPECT_EQ(limiter.download_budget, SPEED_LIMIT_NONE - 1);
}

TEST_F(SpeedLimitTest, AnEntryMustBeStrictlyBelowTheBudget)
{
    speed_limit_set_on(&limiter, 1, -1);  // 1024 bytes
    ASSERT_EQ(queue(3, 1023, false), 0);
    ASSERT_EQ(g_issued.size(), 1u);
    EXPECT_EQ(g_issued[0].length, 1023u);
    EXPECT_EQ(limiter.download_budget, 1u);
    EXPECT_EQ(limiter.recv_refusals, 0u);

    speed_limit_set_on(&limiter, 1, -1);
    ASSERT_EQ(queue(3, 1024, false), 0);  // equal to the budget: refused
    EXPECT_EQ(g_issued.size(), 1u);
    EXPECT_EQ(limiter.recv_refusals, 1u);
    EXPECT_EQ(speed_limit_count_on(&limiter, 3, ASYN_CLASS_STREAM), 1u);
}

// While the measured speed keeps the budget at 0, the head entry is refused ten times in a row
// and then issued without charging the budget; the entry behind it waits its turn.
TEST_F(SpeedLimitTest, TenRefusalsThenIssuedWithoutCharge)
{
    speed_limit_set_on(&limiter, 1, -1);
    ASSERT_EQ(queue(3, 1024, false), 0);  // refusal 1
    ASSERT_EQ(queue(4, 1, false), 0);     // refusal 2: strictly in arrival order
    EXPECT_TRUE(g_issued.empty());
    int runs = 2;
    while (g_issued.empty()) {
        tick(1u << 20);  // the speed stays far above 1 KB/s: each refresh gives 0
        ++runs;
        ASSERT_LE(runs, 20);
    }
    EXPECT_EQ(runs, 11);  // issued on the run after the tenth refusal
    EXPECT_EQ(limiter.download_budget, 0u);
    ASSERT_EQ(g_issued.size(), 1u);
    EXPECT_EQ(g_issued[0].socket, 3);
    EXPECT_EQ(limiter.recv_refusals, 1u);  // the next head starts its own count
    EXPECT_EQ(speed_limit_count_on(&limiter, 4, ASYN_CLASS_STREAM), 1u);
}

TEST_F(SpeedLimitTest, ReceivesSpendTheDownloadBudgetAndSendsTheUpload)
{
    speed_limit_set_on(&limiter, -1, 1);
    ASSERT_EQ(queue(3, 2000, true), 0);
    ASSERT_EQ(queue(3, 2000, false), 0);
    ASSERT_EQ(g_issued.size(), 1u);
    EXPECT_FALSE(g_issued[0].send);
    EXPECT_EQ(limiter.send_refusals, 1u);
    EXPECT_EQ(speed_limit_count_on(&limiter, 3, ASYN_CLASS_STREAM), 1u);
    EXPECT_EQ(speed_limit_count_on(&limiter, 3, ASYN_CLASS_DATAGRAM), 0u);
    to_refresh(0, 0);  // nothing was sent: 1126 bytes of budget, still too few
    EXPECT_EQ(limiter.upload_budget, 1126u);
}

TEST_F(SpeedLimitTest, CancelledEntriesCompleteWhenTheyReachTheHead)
{
    speed_limit_set_on(&limiter, 1, -1);
    ASSERT_EQ(queue(3, 1024, false), 0);                       // refused head
    ASSERT_EQ(queue(5, 10, false), 0);                         // behind it
    ASSERT_EQ(queue(5, 10, false, ASYN_CLASS_DATAGRAM), 0);    // other class: stays
    speed_limit_cancel_on(&limiter, 5, ASYN_CLASS_STREAM);
    tick();
    EXPECT_TRUE(g_called.empty());  // still behind the refused head
    EXPECT_EQ(speed_limit_count_on(&limiter, 5, ASYN_CLASS_STREAM), 1u);

    speed_limit_cancel_on(&limiter, 3, ASYN_CLASS_STREAM);
    tick();
    ASSERT_EQ(g_called.size(), 2u);
    for (const Called& c : g_called) {
        EXPECT_EQ(c.status, -2);
        EXPECT_EQ(c.pending, 7u);
        EXPECT_EQ(c.bytes, 0u);
    }
    ASSERT_EQ(g_issued.size(), 1u);  // the datagram receive fits the budget
    EXPECT_EQ(speed_limit_count_on(&limiter, 5, ASYN_CLASS_STREAM), 0u);
}

TEST_F(SpeedLimitTest, AnEntryThatCannotBeStartedReportsAtOnce)
{
    g_issue_result = 10054;
    ASSERT_EQ(queue(3, 100, true), 0);
    ASSERT_EQ(g_called.size(), 1u);
    EXPECT_EQ(g_called[0].status, 10054);
    EXPECT_EQ(g_called[0].pending, 0u);
    EXPECT_EQ(g_called[0].bytes, 0u);
    EXPECT_EQ(speed_limit_count_on(&limiter, 3, ASYN_CLASS_STREAM), 0u);
}

// The counters run for the whole process: the first measurement only counts what came after
// the start.
// The ticks may rest only at a measurement that found no byte moved while no entry waits.
TEST_F(SpeedLimitTest, IdleOnlyWhenNothingMovesNorWaits)
{
    speed_limit_set_on(&limiter, 1, -1);
    EXPECT_TRUE(speed_limit_idle_on(&limiter));  // nothing has moved yet
    to_refresh(3000, 0);
    EXPECT_FALSE(speed_limit_idle_on(&limiter));  // a speed measured
    tick();
    EXPECT_FALSE(speed_limit_idle_on(&limiter));  // between measurements
    for (int i = 0; i < 10 && limiter.download_speed != 0; ++i)
        to_refresh();
    ASSERT_EQ(limiter.download_speed, 0u);
    EXPECT_TRUE(speed_limit_idle_on(&limiter));
    // An entry the budget holds back keeps the ticks going; sends count as well.
    ASSERT_EQ(queue(3, 5000, false), 0);
    ASSERT_TRUE(g_issued.empty());
    EXPECT_FALSE(speed_limit_idle_on(&limiter));
    to_refresh(0, 100);
    EXPECT_FALSE(speed_limit_idle_on(&limiter));
}

TEST_F(SpeedLimitTest, MeasuresFromTheTotalsAtItsStart)
{
    speed_limit_set_on(&limiter, 100, -1);
    to_refresh(3000, 0);
    EXPECT_LT(limiter.download_speed, 3000u);
    EXPECT_EQ(limiter.download_budget, 112640u);
    EXPECT_EQ(speed_limit_download_speed_on(&limiter), limiter.download_speed);
}

}  // namespace
