// The data buffer pool: one engine-wide pool from which all received data is carried.
//
// A buffer holds a whole number of range units, from data_buffer.min_block to data_buffer.max_block
// units; each such count is a size class with a free list. The pool counts the bytes of every
// buffer it made and has not released (free ones included): no new buffer is made once that count
// has reached data_buffer.max_alloc_buffer_size, and a freed buffer is kept on its class's free
// list only while the count is below data_buffer.max_cache_buffer_size, else its memory is given
// back. The memory comes from huge-page chunks (base/memory/chunks.h; heap blocks under
// AddressSanitizer or a host's own heap calls). A request that finds the limit reached gets
// DATA_BUFFER_EXHAUSTED, upon which its data manager flushes buffered data to the file so that
// written buffers come back.
//
// Since the check is made before the new buffer is counted, the count can pass the allocation
// limit by at most (max_block - 1) units: with the defaults (1 to 16 units of 16 KiB, an 8 MiB
// limit and cache) the pool holds at most 8 MiB + 15 units. Everything runs on the engine thread.
//
// A taker that found no buffer can wait for one: data_buffer_wait queues its waiter, and the
// first buffer freed after that wakes every queued waiter on the engine loop's next pass (a
// deferred call, so that a free never runs the taker's code inside the freer's).
#pragma once

#include "engine/data_buffer_status.h"

#include <cstdint>

// A taker waiting for a buffer; the record is the taker's (queued at most once).
struct DataBufferWaiter {
    void (*wake)(void* user);  // called on the engine thread once a buffer came back
    void* user;
    DataBufferWaiter* next;    // the queue's link
    uint32_t queued;           // 1 while in the queue
};

struct DataBufferPool {
    void** free_lists;     // one head per unit count from min to max; a free buffer's first word
                           // links to the next free buffer of its class
    uint32_t allocated;    // bytes of the buffers made and not released (free ones included)
    uint32_t alloc_limit;  // no new buffer once allocated has reached this
    uint32_t cache_limit;  // freed buffers are kept while allocated is below this
    uint32_t unit;         // bytes per unit (the range unit)
    uint32_t min_units;
    uint32_t max_units;
};

// Reads data_buffer.min_block, max_block, max_cache_buffer_size and max_alloc_buffer_size.
[[nodiscard]] int32_t data_buffer_read_settings();
// Makes the pool with the settings read and the range unit (free-list array from the page pool).
// INVALID_ARGUMENT when the settings make no sense: a class below 1 unit or below a pointer's size,
// max below min, a largest buffer over 32 bits, a negative limit.
[[nodiscard]] int32_t data_buffer_pool_init();
// Releases every free buffer and the array. Buffers still given out are the callers' to free
// before this.
int32_t data_buffer_pool_uninit();

// Takes a buffer of ceil(*size / unit) units and sets *size to its length. DATA_BUFFER_BAD_SIZE
// (out null) for a unit count outside the classes; DATA_BUFFER_EXHAUSTED when the class has no free
// buffer and the limit is reached; the page pool's error when it refuses; -1 while the pool is not
// made.
[[nodiscard]] int32_t data_buffer_alloc(uint32_t* size, void** out);
// Returns a buffer; size must be the size it was given out with. DATA_BUFFER_BAD_SIZE for a size
// outside the classes (the buffer is not taken); -1 while the pool is not made. *buffer is cleared.
int32_t data_buffer_free(uint32_t size, void** buffer);

// Queues the waiter (nothing when it is queued already). 0, or -1 while the pool is not made.
[[nodiscard]] int32_t data_buffer_wait(DataBufferWaiter* waiter);
// Takes the waiter out of the queue (a taker that goes away, or that got a buffer otherwise).
void data_buffer_unwait(DataBufferWaiter* waiter);

// Bytes of the largest buffer class (0 while the pool is not made).
uint32_t data_buffer_largest();
// The pool's figures (null while not made).
const DataBufferPool* data_buffer_pool();
