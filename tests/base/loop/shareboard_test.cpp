/*
 * Checks on a single thread that a board has one holder at a time: while either side holds it, a
 * try by the other returns LOCK_SHAREBRD_FAILED and nulls the caller's pointer. The waiting
 * consumer lock is called only while the board is free, since no second thread could release it.
 * The global board goes through the same steps and is cleared once in the middle of a hold.
 */
#include "base/loop/shareboard.h"
#include "tests/base/support/pools.h"

#include <gtest/gtest.h>

KV_BASE_POOLS_ENVIRONMENT();

TEST(ShareBoard, SidesExcludeEachOther)
{
    int table = 0;
    ShareBoard* board = nullptr;
    ASSERT_EQ(sharebrd_create(&table, &board), 0);
    // The variable's own address is neither null nor &table, so the checks below can tell a
    // written pointer from an untouched one.
    void* data = &data;

    // Producer try while the consumer holds: LOCK_SHAREBRD_FAILED and nothing changes.
    ASSERT_EQ(sharebrd_try_lock_consumer(board, &data), 0);
    EXPECT_EQ(data, &table);
    EXPECT_EQ(sharebrd_try_lock_producer(board, &data), LOCK_SHAREBRD_FAILED);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(board->flags.load(), SHAREBRD_CONSUMER);
    sharebrd_unlock_consumer(board);
    ASSERT_EQ(sharebrd_try_lock_producer(board, &data), 0);
    EXPECT_EQ(data, &table);

    // Consumer try while the producer holds: LOCK_SHAREBRD_FAILED.
    data = &data;
    EXPECT_EQ(sharebrd_try_lock_consumer(board, &data), LOCK_SHAREBRD_FAILED);
    EXPECT_EQ(data, nullptr);
    sharebrd_unlock_producer(board);
    EXPECT_EQ(board->flags.load(), 0u);

    // Null out-data pointers are accepted everywhere.
    EXPECT_EQ(sharebrd_try_lock_producer(board, nullptr), 0);
    EXPECT_EQ(sharebrd_try_lock_consumer(board, nullptr), LOCK_SHAREBRD_FAILED);
    sharebrd_unlock_producer(board);
    sharebrd_lock_consumer(board, nullptr);
    sharebrd_unlock_consumer(board);
    EXPECT_EQ(pool_free(board), 0);
}

TEST(ShareBoard, GlobalBoard)
{
    int snapshot = 0;
    void* data = nullptr;
    sharebrd_global_init(&snapshot);
    ASSERT_EQ(sharebrd_global_try_lock_producer(&data), 0);
    EXPECT_EQ(data, &snapshot);
    sharebrd_global_unlock_producer();
    sharebrd_global_lock_consumer(&data);
    EXPECT_EQ(sharebrd_global_try_lock_producer(nullptr), LOCK_SHAREBRD_FAILED);
    sharebrd_global_unlock_consumer();
    // Clearing drops the data and any flag left raised.
    ASSERT_EQ(sharebrd_global_try_lock_producer(nullptr), 0);
    sharebrd_global_clear();
    // If the clear had left the producer's flag raised, this lock would wait forever.
    sharebrd_global_lock_consumer(&data);
    EXPECT_EQ(data, nullptr);
    sharebrd_global_unlock_consumer();
}
