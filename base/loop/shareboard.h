// ShareBoard: data that one thread (the producer, the engine thread) publishes and another (the
// consumer) reads, without the producer ever waiting. The two sides hold the board in turn: the
// producer only tries and skips its update when the board is taken; the consumer may wait.
// Exactly one producer thread and one consumer thread per board. The board does not copy or own
// its data.
//
// Every lock call accepts a null out-data pointer; when given, *data is cleared first and
// receives the board's data on success.
#pragma once

#include "base/loop/loop_status.h"

#include <atomic>
#include <cstdint>

// Both flags in one word, so that looking at the other side's flag and raising one's own is a
// single compare-and-exchange.
constexpr uint32_t SHAREBRD_CONSUMER = 0x0001;  // low half: the consumer holds the board
constexpr uint32_t SHAREBRD_PRODUCER = 0x10000;  // high half: the producer holds the board

struct ShareBoard {
    std::atomic<uint32_t> flags;
    void* data;
};

// A board from the engine-side pool, flags clear, pointing at data; freed with pool_free.
[[nodiscard]] int32_t sharebrd_create(void* data, ShareBoard** out);
// LOCK_SHAREBRD_FAILED while the consumer holds the board.
[[nodiscard]] int32_t sharebrd_try_lock_producer(ShareBoard* board, void** data);
// Made after every write to the shared data.
void sharebrd_unlock_producer(ShareBoard* board);
// LOCK_SHAREBRD_FAILED while the producer holds the board.
[[nodiscard]] int32_t sharebrd_try_lock_consumer(ShareBoard* board, void** data);
// Sleeps 1 ms at a time while the producer holds the board; always 0.
void sharebrd_lock_consumer(ShareBoard* board, void** data);
void sharebrd_unlock_consumer(ShareBoard* board);

// The process-wide board of the task snapshots: set up by the engine's task manager at its start
// (flags cleared, data set) and cleared at its end.
void sharebrd_global_init(void* data);
void sharebrd_global_clear();
[[nodiscard]] int32_t sharebrd_global_try_lock_producer(void** data);
void sharebrd_global_unlock_producer();
void sharebrd_global_lock_consumer(void** data);
void sharebrd_global_unlock_consumer();
// The number of producer unlocks of the global board so far (each may have changed the
// snapshots); any thread.
[[nodiscard]] uint32_t sharebrd_global_published();
// Waits until the number differs from seen or timeout_ms have passed, without polling: a reader
// that waits for the next snapshot (a task's end is published at once). It may return early.
void sharebrd_global_wait_published(uint32_t seen, uint32_t timeout_ms);
