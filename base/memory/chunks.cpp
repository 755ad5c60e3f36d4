#include "base/memory/chunks.h"

#include "base/memory/heap.h"
#include "base/status.h"
#include "base/trace/trace.h"
#include "platform/sim_device.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>

namespace {

bool unit_taken(const ChunkRecord& r, uint32_t u)
{
    return (r.taken[u / 64] >> (u % 64) & 1) != 0;
}

void mark(ChunkRecord* r, uint32_t first, uint32_t n, bool taken)
{
    for (uint32_t u = first; u < first + n; ++u) {
        uint64_t bit = uint64_t{1} << (u % 64);
        r->taken[u / 64] = taken ? r->taken[u / 64] | bit : r->taken[u / 64] & ~bit;
    }
}

// The first unit of the first run of n free units in the chunk, or units when there is none.
uint32_t find_run(const ChunkRecord& r, uint32_t units, uint32_t n)
{
    uint32_t run = 0;
    for (uint32_t u = 0; u < units; ++u) {
        run = unit_taken(r, u) ? 0 : run + 1;
        if (run == n)
            return u + 1 - n;
    }
    return units;
}

// Maps a chunk aligned to its size: twice its size is mapped, and the parts before and after the
// aligned chunk go back at once.
int32_t map_chunk(uint8_t** out)
{
    *out = nullptr;
    if (sim_heap_should_fail())
        return OUT_OF_MEMORY;
    void* raw = mmap(nullptr, 2 * CHUNK_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) {
        KV_TRACE(TRACE_DATA, "chunks: a mapping of %u bytes was refused: errno %d", static_cast<uint32_t>(2 * CHUNK_BYTES),
                 errno);
        return OUT_OF_MEMORY;
    }
    auto start = reinterpret_cast<uintptr_t>(raw);
    uintptr_t aligned = (start + CHUNK_BYTES - 1) & ~static_cast<uintptr_t>(CHUNK_BYTES - 1);
    if (aligned > start)
        (void)munmap(raw, aligned - start);
    uintptr_t tail = start + 2 * CHUNK_BYTES - (aligned + CHUNK_BYTES);
    if (tail != 0)
        (void)munmap(reinterpret_cast<void*>(aligned + CHUNK_BYTES), tail);
    // Without huge pages (switched off on this system) the chunk still serves, in small pages.
    (void)madvise(reinterpret_cast<void*>(aligned), CHUNK_BYTES, MADV_HUGEPAGE);
    *out = reinterpret_cast<uint8_t*>(aligned);
    return 0;
}

// Room for one more record: the array doubles when full.
int32_t grow_records(ChunkArena* arena)
{
    if (arena->count < arena->capacity)
        return 0;
    uint32_t capacity = arena->capacity == 0 ? 8 : 2 * arena->capacity;
    void* block = nullptr;
    int32_t rc = vz_heap_alloc(capacity * sizeof(ChunkRecord), &block);
    if (rc != 0)
        return rc;
    if (arena->count != 0)
        std::memcpy(block, arena->records, arena->count * sizeof(ChunkRecord));
    (void)vz_heap_free(arena->records);
    arena->records = static_cast<ChunkRecord*>(block);
    arena->capacity = capacity;
    return 0;
}

// The index of the chunk holding p, or count.
uint32_t chunk_of(const ChunkArena* arena, const void* p)
{
    auto at = reinterpret_cast<uintptr_t>(p);
    for (uint32_t i = 0; i < arena->count; ++i) {
        auto base = reinterpret_cast<uintptr_t>(arena->records[i].base);
        if (at >= base && at - base < CHUNK_BYTES)
            return i;
    }
    return arena->count;
}

}  // namespace

bool chunk_arena_init(ChunkArena* arena, uint32_t unit)
{
    *arena = ChunkArena{};
    if (unit == 0 || CHUNK_BYTES % unit != 0 || CHUNK_BYTES / unit > CHUNK_MAX_UNITS)
        return false;
    arena->unit = unit;
    arena->units = static_cast<uint32_t>(CHUNK_BYTES / unit);
    return true;
}

void chunk_arena_uninit(ChunkArena* arena)
{
    for (uint32_t i = 0; i < arena->count; ++i) {
        if (arena->records[i].used == 0)
            (void)munmap(arena->records[i].base, CHUNK_BYTES);
    }
    (void)vz_heap_free(arena->records);
    *arena = ChunkArena{};
}

int32_t chunk_take(ChunkArena* arena, uint32_t n, void** out)
{
    *out = nullptr;
    if (arena->unit == 0 || n == 0 || n > arena->units)
        return INVALID_ARGUMENT;
    for (uint32_t i = 0; i < arena->count; ++i) {
        ChunkRecord& r = arena->records[i];
        if (arena->units - r.used < n)
            continue;
        uint32_t first = find_run(r, arena->units, n);
        if (first == arena->units)
            continue;
        mark(&r, first, n, true);
        r.used += n;
        *out = r.base + static_cast<size_t>(first) * arena->unit;
        return 0;
    }
    int32_t rc = grow_records(arena);
    uint8_t* base = nullptr;
    if (rc == 0)
        rc = map_chunk(&base);
    if (rc != 0)
        return rc;
    ChunkRecord& r = arena->records[arena->count++];
    r = ChunkRecord{};
    r.base = base;
    mark(&r, 0, n, true);
    r.used = n;
    *out = base;
    return 0;
}

bool chunk_give(ChunkArena* arena, void* p, uint32_t n)
{
    uint32_t i = chunk_of(arena, p);
    if (i == arena->count || n == 0)
        return false;
    ChunkRecord& r = arena->records[i];
    size_t offset = static_cast<size_t>(static_cast<uint8_t*>(p) - r.base);
    if (offset % arena->unit != 0)
        return false;
    auto first = static_cast<uint32_t>(offset / arena->unit);
    if (first + n > arena->units || n > r.used)
        return false;
    // Every unit must be out: a block given twice, or given with more units than it was taken
    // with, would free units another block holds and could unmap the chunk under it.
    for (uint32_t u = first; u < first + n; ++u) {
        if (!unit_taken(r, u)) {
            KV_TRACE(TRACE_DATA, "chunks: a give of %u units at unit %u of chunk %u finds unit %u free", n, first, i,
                     u);
            return false;
        }
    }
    mark(&r, first, n, false);
    r.used -= n;
    if (r.used != 0)
        return true;
    // The last block came back: the chunk goes, and the later chunks move up a place (the order
    // of mapping is the order of the first-fit search).
    (void)munmap(r.base, CHUNK_BYTES);
    for (uint32_t j = i + 1; j < arena->count; ++j)
        arena->records[j - 1] = arena->records[j];
    --arena->count;
    return true;
}

bool chunk_owns(const ChunkArena* arena, const void* p)
{
    return chunk_of(arena, p) != arena->count;
}
