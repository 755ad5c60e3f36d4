#include "base/loop/shareboard.h"

#include "base/memory/pool.h"
#include "base/thread/thread.h"

#include <new>

namespace {

ShareBoard g_board{};

// Raises own when other is clear, as one step against the other side's take.
bool try_take(ShareBoard* board, uint32_t own, uint32_t other)
{
    uint32_t seen = board->flags.load(std::memory_order_relaxed);
    while ((seen & other) == 0) {
        if (board->flags.compare_exchange_weak(seen, seen | own, std::memory_order_acquire,
                                               std::memory_order_relaxed))
            return true;
    }
    return false;
}

int32_t take(ShareBoard* board, uint32_t own, uint32_t other, void** data)
{
    if (data != nullptr)
        *data = nullptr;
    if (!try_take(board, own, other))
        return LOCK_SHAREBRD_FAILED;
    if (data != nullptr)
        *data = board->data;
    return 0;
}

}  // namespace

int32_t sharebrd_create(void* data, ShareBoard** out)
{
    *out = nullptr;
    void* block = nullptr;
    int32_t rc = pool_alloc(sizeof(ShareBoard), &block);
    if (rc != 0)
        return rc;
    auto* board = new (block) ShareBoard{};
    board->flags.store(0, std::memory_order_relaxed);
    board->data = data;
    *out = board;
    return 0;
}

int32_t sharebrd_try_lock_producer(ShareBoard* board, void** data)
{
    return take(board, SHAREBRD_PRODUCER, SHAREBRD_CONSUMER, data);
}

void sharebrd_unlock_producer(ShareBoard* board)
{
    board->flags.fetch_and(~SHAREBRD_PRODUCER, std::memory_order_release);
}

int32_t sharebrd_try_lock_consumer(ShareBoard* board, void** data)
{
    return take(board, SHAREBRD_CONSUMER, SHAREBRD_PRODUCER, data);
}

void sharebrd_lock_consumer(ShareBoard* board, void** data)
{
    while (take(board, SHAREBRD_CONSUMER, SHAREBRD_PRODUCER, data) != 0)
        vz_sleep(1);
}

void sharebrd_unlock_consumer(ShareBoard* board)
{
    board->flags.fetch_and(~SHAREBRD_CONSUMER, std::memory_order_release);
}

void sharebrd_global_init(void* data)
{
    // The data is published by the release store: a side's acquiring take sees it.
    g_board.data = data;
    g_board.flags.store(0, std::memory_order_release);
}

void sharebrd_global_clear()
{
    g_board.data = nullptr;
    g_board.flags.store(0, std::memory_order_release);
}

int32_t sharebrd_global_try_lock_producer(void** data)
{
    return sharebrd_try_lock_producer(&g_board, data);
}

void sharebrd_global_unlock_producer()
{
    sharebrd_unlock_producer(&g_board);
}

void sharebrd_global_lock_consumer(void** data)
{
    sharebrd_lock_consumer(&g_board, data);
}

void sharebrd_global_unlock_consumer()
{
    sharebrd_unlock_consumer(&g_board);
}
