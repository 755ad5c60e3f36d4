// The notice table on its own, without a loop thread: what happens to notices at the close.
#include "base/loop/asyn_notice.h"
#include "tests/base/support/pools.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<int> g_ran;
std::vector<int> g_dropped;

void ran(void* data)
{
    g_ran.push_back(*static_cast<int*>(data));
}

void dropped(void* data)
{
    g_dropped.push_back(*static_cast<int*>(data));
}

class AsynNoticeTest : public PoolsTest {};

}  // namespace

TEST_F(AsynNoticeTest, CloseHandsQueuedNoticesToTheDropCallbackInOrder)
{
    AsynNotices notices = ASYN_NOTICES_INITIALIZER;
    VzEvent wake = VZ_NO_EVENT;
    ASSERT_EQ(vz_create_event(&wake), 0);
    ASSERT_EQ(asyn_notices_open(&notices, mem_engine_side(), wake), 0);
    int values[4] = {1, 2, 3, 4};
    for (int& v : values)
        ASSERT_EQ(asyn_notice_post(&notices, ran, &v), 0);
    int32_t one = 0;
    ASSERT_EQ(asyn_notice_run_next(&notices, &one), 0);
    EXPECT_EQ(one, 1);

    g_dropped.clear();
    EXPECT_EQ(asyn_notices_close(&notices, dropped), 0);
    EXPECT_EQ(g_ran, std::vector<int>{1});
    EXPECT_EQ(g_dropped, (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(asyn_notice_post(&notices, ran, &values[0]), ASYN_LOOP_NOT_RUNNING);

    // Opened again, every entry is free: the dropped ones came back.
    ASSERT_EQ(asyn_notices_open(&notices, mem_engine_side(), wake), 0);
    int more[ASYN_NOTICE_ENTRIES] = {};
    for (int& v : more)
        ASSERT_EQ(asyn_notice_post(&notices, ran, &v), 0);
    EXPECT_EQ(asyn_notices_close(&notices, nullptr), 0);
    vz_close_event_handle(wake);
}
