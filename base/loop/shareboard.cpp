#include "base/loop/shareboard.h"

#include "base/memory/pool.h"
#include "base/thread/thread.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#include <new>

namespace {

ShareBoard g_board{};
// The global board's publications and the readers waiting for the next one (the producer makes
// the wake-up's system call only while one waits).
std::atomic<uint32_t> g_published{0};
std::atomic<uint32_t> g_published_waiters{0};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the publication count is a futex word");

uint32_t* futex_word(std::atomic<uint32_t>* word)
{
    return reinterpret_cast<uint32_t*>(word);
}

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
    // Both sides go in one order (count, then waiters here; waiters, then the kernel's look at
    // the count there), so a reader about to sleep either sees the new count or gets the wake.
    g_published.fetch_add(1, std::memory_order_seq_cst);
    if (g_published_waiters.load(std::memory_order_seq_cst) != 0)
        syscall(SYS_futex, futex_word(&g_published), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

uint32_t sharebrd_global_published()
{
    return g_published.load(std::memory_order_acquire);
}

void sharebrd_global_wait_published(uint32_t seen, uint32_t timeout_ms)
{
    timespec ts = {static_cast<time_t>(timeout_ms / 1000), static_cast<long>(timeout_ms % 1000) * 1000000L};
    g_published_waiters.fetch_add(1, std::memory_order_seq_cst);
    if (g_published.load(std::memory_order_seq_cst) == seen)
        syscall(SYS_futex, futex_word(&g_published), FUTEX_WAIT_PRIVATE, seen, &ts, nullptr, 0);
    g_published_waiters.fetch_sub(1, std::memory_order_seq_cst);
}

void sharebrd_global_lock_consumer(void** data)
{
    sharebrd_lock_consumer(&g_board, data);
}

void sharebrd_global_unlock_consumer()
{
    sharebrd_unlock_consumer(&g_board);
}
