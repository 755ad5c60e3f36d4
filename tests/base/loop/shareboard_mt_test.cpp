// A producer thread that never waits and a consumer thread that waits, sharing one table.
#include "base/loop/shareboard.h"
#include "tests/base/support/pools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

struct Table {
    uint32_t rows[64];  // every row holds the same generation number
};

}  // namespace

TEST(ShareBoardThreads, ConsumerAlwaysSeesAWholeTable)
{
    Table table{};
    ShareBoard* board = nullptr;
    ASSERT_EQ(sharebrd_create(&table, &board), 0);
    constexpr uint32_t kGenerations = 5000;
    std::atomic<bool> done{false};

    std::thread producer([&] {
        uint32_t gen = 1;
        while (gen <= kGenerations) {
            void* data = nullptr;
            if (sharebrd_try_lock_producer(board, &data) != 0)
                continue;  // the consumer holds it: this refresh is skipped
            auto* t = static_cast<Table*>(data);
            for (uint32_t& row : t->rows)
                row = gen;
            sharebrd_unlock_producer(board);
            ++gen;
        }
        done.store(true);
    });

    uint32_t last = 0;
    uint32_t reads = 0;
    while (!done.load() || reads == 0) {
        void* data = nullptr;
        sharebrd_lock_consumer(board, &data);
        auto* t = static_cast<Table*>(data);
        uint32_t gen = t->rows[0];
        for (uint32_t row : t->rows)
            ASSERT_EQ(row, gen);
        EXPECT_GE(gen, last);  // never an older table
        last = gen;
        sharebrd_unlock_consumer(board);
        ++reads;
    }
    producer.join();
    EXPECT_EQ(table.rows[63], kGenerations);
    EXPECT_EQ(pool_free(board), 0);
}

TEST(ShareBoardThreads, WaitingConsumerGetsTheBoardAfterTheRelease)
{
    int table = 0;
    ShareBoard* board = nullptr;
    ASSERT_EQ(sharebrd_create(&table, &board), 0);
    ASSERT_EQ(sharebrd_try_lock_producer(board, nullptr), 0);
    std::atomic<bool> got{false};
    std::thread consumer([&] {
        void* data = nullptr;
        sharebrd_lock_consumer(board, &data);
        EXPECT_EQ(data, &table);
        EXPECT_EQ(table, 7);  // the producer's write before its release is seen
        got.store(true);
        sharebrd_unlock_consumer(board);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(got.load());  // still waiting while the producer holds the board
    table = 7;
    sharebrd_unlock_producer(board);
    consumer.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(pool_free(board), 0);
}

// A reader waiting for the global board's next publication is woken by the producer's unlock,
// round after round: a lost wake-up leaves it asleep until its 5 s time-out (after one such
// wait it only looks, so that a failing run ends soon). A wait with nothing published ends at
// its time-out.
TEST(ShareBoardThreads, AReaderWaitingForThePublicationIsWokenByTheUnlock)
{
    Table table{};
    sharebrd_global_init(&table);
    constexpr uint32_t kRounds = 200;
    std::atomic<uint32_t> reader_at{0};  // the round the reader is about to wait in
    uint32_t slow_waits = 0;
    std::thread reader([&] {
        for (uint32_t round = 1; round <= kRounds; ++round) {
            uint32_t seen = sharebrd_global_published();
            reader_at.store(round);
            while (sharebrd_global_published() == seen) {
                if (slow_waits > 0) {
                    std::this_thread::yield();
                    continue;
                }
                auto start = std::chrono::steady_clock::now();
                sharebrd_global_wait_published(seen, 5000);
                if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(4500))
                    ++slow_waits;
            }
        }
    });
    for (uint32_t round = 1; round <= kRounds; ++round) {
        while (reader_at.load() < round)
            std::this_thread::yield();
        ASSERT_EQ(sharebrd_global_try_lock_producer(nullptr), 0);
        table.rows[0] = round;
        sharebrd_global_unlock_producer();
    }
    reader.join();
    EXPECT_EQ(slow_waits, 0u);
    uint32_t seen = sharebrd_global_published();
    sharebrd_global_wait_published(seen, 20);
    EXPECT_EQ(sharebrd_global_published(), seen);
    sharebrd_global_clear();
}
