#include "engine/data_buffer.h"

#include "base/loop/event_loop.h"
#include "base/memory/chunks.h"
#include "base/memory/heap.h"
#include "base/memory/pool.h"
#include "base/trace/trace.h"
#include "engine/engine_settings.h"
#include "engine/range.h"

#include <cstring>

namespace {

// Defaults for a desktop: a pipe receives 256 KiB into one buffer (16 units of 16 KiB), and the
// pool keeps what it made, so that no buffer goes back to the system heap while data flows. The
// phone's values (1 to 5 units, a 512 KiB cache, a 2 MiB limit) assumed a few MB of memory.
struct DataBufferSettings {
    int32_t min_block = 1;
    int32_t max_block = 16;
    int32_t max_cache_buffer_size = 8 << 20;
    int32_t max_alloc_buffer_size = 8 << 20;
};

// The buffers' memory comes from huge-page chunks (base/memory/chunks.h): a buffer from the heap
// costs a mapping of its own and a page fault per 4 KiB on its first fill, which on a fast link
// costs more than the data's own copies. Under AddressSanitizer the buffers stay heap blocks, whose
// bounds it checks; so do they when a host installed its own heap calls, or when the unit does not
// divide a chunk.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kChunked = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kChunked = false;
#else
constexpr bool kChunked = true;
#endif
#else
constexpr bool kChunked = true;
#endif

DataBufferSettings g_settings;
DataBufferPool g_pool;
ChunkArena g_chunks;
bool g_chunked = false;  // the buffers come from g_chunks
bool g_pool_made = false;
DataBufferWaiter* g_waiters = nullptr;  // first queued waiter
DataBufferWaiter** g_waiters_tail = &g_waiters;
uint32_t g_wake_msg = 0;                // the posted wake-up, 0 when none is pending

void* next_of(void* buffer)
{
    void* next = nullptr;
    std::memcpy(&next, buffer, sizeof next);
    return next;
}

void set_next(void* buffer, void* next)
{
    std::memcpy(buffer, &next, sizeof next);
}

// The class of a size: its unit count, or 0 when outside min..max.
uint32_t units_of(uint32_t size)
{
    uint64_t units = (static_cast<uint64_t>(size) + g_pool.unit - 1) / g_pool.unit;
    if (units < g_pool.min_units || units > g_pool.max_units)
        return 0;
    return static_cast<uint32_t>(units);
}

int32_t take_memory(uint32_t units, void** out)
{
    if (g_chunked)
        return chunk_take(&g_chunks, units, out);
    return pool_alloc(static_cast<size_t>(units) * g_pool.unit, out);
}

void give_memory(void* buffer, uint32_t units)
{
    if (!g_chunked || !chunk_owns(&g_chunks, buffer)) {
        pool_free(buffer);
        return;
    }
    // A block inside a chunk that the arena refuses (given twice, or with another size) is left
    // alone: handing it to the heap would corrupt it.
    if (!chunk_give(&g_chunks, buffer, units))
        KV_TRACE(TRACE_DATA, "data buffer: %u units at address %llu refused by the chunks, kept", units,
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(buffer)));
}

DataBufferWaiter* pop_waiter()
{
    DataBufferWaiter* w = g_waiters;
    if (w == nullptr)
        return nullptr;
    g_waiters = w->next;
    if (g_waiters == nullptr)
        g_waiters_tail = &g_waiters;
    w->next = nullptr;
    w->queued = 0;
    return w;
}

// The wake-up: as many waiters as were queued are taken from the front of the queue and woken
// one at a time (a wake may take other waiters out of the queue, or put its own back when it
// still finds no buffer).
int32_t on_wake(DeviceRequest*, int32_t status, int16_t, uint32_t, uint32_t)
{
    if (status == ASYN_STATUS_CANCELLED)
        return 0;
    g_wake_msg = 0;
    uint32_t count = 0;
    for (DataBufferWaiter* w = g_waiters; w != nullptr; w = w->next)
        ++count;
    for (; count > 0; --count) {
        DataBufferWaiter* w = pop_waiter();
        if (w == nullptr)
            break;
        w->wake(w->user);
    }
    return 0;
}

// A buffer came back: the waiters are woken on the loop's next pass.
void wake_waiters_soon()
{
    if (g_waiters == nullptr || g_wake_msg != 0)
        return;
    DeviceRequest r{};
    if (asyn_post_msg(&r, on_wake, 1, 0, &g_wake_msg) != 0)
        g_wake_msg = 0;  // the takers' own timers retry
}

void forget_waiters()
{
    while (pop_waiter() != nullptr) {
    }
    if (g_wake_msg != 0)
        asyn_cancel_msg(g_wake_msg);
    g_wake_msg = 0;
}

}  // namespace

int32_t data_buffer_read_settings()
{
    DataBufferSettings s;
    const EngineSettingKey keys[] = {
        {"data_buffer.min_block", &s.min_block},
        {"data_buffer.max_block", &s.max_block},
        {"data_buffer.max_cache_buffer_size", &s.max_cache_buffer_size},
        {"data_buffer.max_alloc_buffer_size", &s.max_alloc_buffer_size},
    };
    int32_t rc = engine_settings_read(keys);
    if (rc == 0)
        g_settings = s;
    return rc;
}

int32_t data_buffer_pool_init()
{
    if (g_pool_made)
        return 0;
    const DataBufferSettings& s = g_settings;
    uint64_t unit = range_get_unit_size();
    if (s.min_block < 1 || s.max_block < s.min_block || s.max_cache_buffer_size < 0 ||
        s.max_alloc_buffer_size < 0 || unit * s.min_block < sizeof(void*) ||
        unit * s.max_block > UINT32_MAX)
        return INVALID_ARGUMENT;
    size_t classes = static_cast<size_t>(s.max_block - s.min_block) + 1;
    void* array = nullptr;
    int32_t rc = pool_alloc(classes * sizeof(void*), &array);
    if (rc != 0)
        return rc;
    g_pool.free_lists = static_cast<void**>(array);
    for (size_t i = 0; i < classes; ++i)
        g_pool.free_lists[i] = nullptr;
    g_pool.allocated = 0;
    g_pool.alloc_limit = static_cast<uint32_t>(s.max_alloc_buffer_size);
    g_pool.cache_limit = static_cast<uint32_t>(s.max_cache_buffer_size);
    g_pool.unit = static_cast<uint32_t>(unit);
    g_pool.min_units = static_cast<uint32_t>(s.min_block);
    g_pool.max_units = static_cast<uint32_t>(s.max_block);
    g_chunked = kChunked && !vz_engine_heap_hooked() && chunk_arena_init(&g_chunks, g_pool.unit) &&
                g_pool.max_units <= g_chunks.units;
    g_pool_made = true;
    return 0;
}

int32_t data_buffer_pool_uninit()
{
    if (!g_pool_made)
        return 0;
    for (uint32_t units = g_pool.min_units; units <= g_pool.max_units; ++units) {
        void*& head = g_pool.free_lists[units - g_pool.min_units];
        while (head != nullptr) {
            void* buffer = head;
            head = next_of(buffer);
            give_memory(buffer, units);
            g_pool.allocated -= units * g_pool.unit;
        }
    }
    pool_free(g_pool.free_lists);
    if (g_chunked)
        chunk_arena_uninit(&g_chunks);
    g_chunked = false;
    g_pool = DataBufferPool{};
    g_pool_made = false;
    forget_waiters();
    return 0;
}

int32_t data_buffer_alloc(uint32_t* size, void** out)
{
    if (size == nullptr || out == nullptr)
        return INVALID_ARGUMENT;
    *out = nullptr;
    if (!g_pool_made)
        return -1;
    uint32_t units = units_of(*size);
    if (units == 0)
        return DATA_BUFFER_BAD_SIZE;
    uint32_t bytes = units * g_pool.unit;
    void*& head = g_pool.free_lists[units - g_pool.min_units];
    if (head != nullptr) {
        *out = head;
        head = next_of(*out);
    } else {
        if (g_pool.allocated >= g_pool.alloc_limit || bytes > UINT32_MAX - g_pool.allocated)
            return DATA_BUFFER_EXHAUSTED;
        int32_t rc = take_memory(units, out);
        if (rc != 0) {
            *out = nullptr;
            return rc;
        }
        g_pool.allocated += bytes;
    }
    *size = bytes;
    return 0;
}

int32_t data_buffer_free(uint32_t size, void** buffer)
{
    if (buffer == nullptr)
        return INVALID_ARGUMENT;
    if (!g_pool_made)
        return -1;
    uint32_t units = units_of(size);
    if (units == 0)
        return DATA_BUFFER_BAD_SIZE;
    if (*buffer == nullptr)
        return 0;
    uint32_t bytes = units * g_pool.unit;
    if (g_pool.allocated < g_pool.cache_limit) {
        void*& head = g_pool.free_lists[units - g_pool.min_units];
        set_next(*buffer, head);
        head = *buffer;
    } else {
        give_memory(*buffer, units);
        g_pool.allocated -= bytes < g_pool.allocated ? bytes : g_pool.allocated;
    }
    *buffer = nullptr;
    wake_waiters_soon();
    return 0;
}

int32_t data_buffer_wait(DataBufferWaiter* waiter)
{
    if (waiter == nullptr || waiter->wake == nullptr)
        return INVALID_ARGUMENT;
    if (!g_pool_made)
        return -1;
    if (waiter->queued != 0)
        return 0;
    waiter->next = nullptr;
    waiter->queued = 1;
    *g_waiters_tail = waiter;
    g_waiters_tail = &waiter->next;
    return 0;
}

void data_buffer_unwait(DataBufferWaiter* waiter)
{
    if (waiter == nullptr || waiter->queued == 0)
        return;
    DataBufferWaiter** at = &g_waiters;
    while (*at != nullptr && *at != waiter)
        at = &(*at)->next;
    if (*at == waiter) {
        *at = waiter->next;
        if (g_waiters_tail == &waiter->next)
            g_waiters_tail = at;
    }
    waiter->next = nullptr;
    waiter->queued = 0;
}

uint32_t data_buffer_largest()
{
    return g_pool_made ? g_pool.max_units * g_pool.unit : 0;
}

const DataBufferPool* data_buffer_pool()
{
    return g_pool_made ? &g_pool : nullptr;
}
