/*
 * Cuts one heap block into blocks of size classes and serves requests from free lists and a carved
 * area, with the heap for the rest. pool_build lays the block out, pool_alloc_in picks a class and
 * pool_take_class finds a block; pool_free_in works from the address alone and reads the class
 * from a back word. These functions take no lock. The mem_side functions wrap them in the side's
 * lock and use the side's heap while no pool is built. Pool blocks must come back before their
 * side's pool is released.
 */
#include "base/memory/pool.h"

#include "base/memory/heap.h"
#include "base/memory/slab.h"

#include <algorithm>
#include <functional>
#include <cstring>

static_assert(sizeof(void*) == 8, "the pool layout is written for 64-bit pointers");
static_assert(alignof(MemPool) <= POOL_BACK_WORD, "the header is placed at an 8-aligned block start");
static_assert(sizeof(MemPool) % alignof(uint32_t) == 0, "the class table follows the header directly");
// Header and class table stay in page 0 with room left for UI-side slab headers.
static_assert(sizeof(MemPool) + POOL_CLASS_COUNT * sizeof(uint32_t) + 64 * sizeof(Slab) <= POOL_PAGE_SIZE,
              "header page overflow");
static_assert(POOL_UNIT_SIZE % POOL_BACK_WORD == 0, "units keep blocks 8-aligned");

namespace {

// Adding 7 and clearing the low three bits rounds up: 4 becomes 8, while 8 stays 8. Among class
// sizes only class 0 changes.
size_t round8(size_t n)
{
    return (n + 7) & ~static_cast<size_t>(7);
}

// The narrowing loses nothing for addresses in the pool, because pool_build keeps the pool under 4
// GiB.
uint32_t offset_of(const MemPool* pool, const void* p)
{
    return static_cast<uint32_t>(static_cast<const uint8_t*>(p) - reinterpret_cast<const uint8_t*>(pool));
}

uint8_t* at_offset(MemPool* pool, uint32_t off)
{
    return reinterpret_cast<uint8_t*>(pool) + off;
}

uint32_t read_link(const uint8_t* block)
{
    uint32_t v;
    std::memcpy(&v, block, sizeof v);
    return v;
}

void write_link(uint8_t* block, uint32_t v)
{
    std::memcpy(block, &v, sizeof v);
}

uint64_t read_back(const uint8_t* word)
{
    uint64_t v;
    std::memcpy(&v, word, sizeof v);
    return v;
}

void write_back(uint8_t* word, uint64_t k)
{
    std::memcpy(word, &k, sizeof k);
}

// Pushes a block on its class's free list.
void push_block(MemPool* pool, uint32_t k, uint8_t* block)
{
    // The old head must be saved in the block before the slot is overwritten, or the rest of the
    // list would be lost. The link fits even a 4-byte block of class 0.
    write_link(block, pool->class_table[k]);
    pool->class_table[k] = offset_of(pool, block);
}

// Pops the head of class k's list; null when empty.
uint8_t* pop_block(MemPool* pool, uint32_t k)
{
    uint32_t head = pool->class_table[k];
    // Page 0 holds the header, so no block has offset 0 and the value can mean an empty list.
    if (head == 0)
        return nullptr;
    uint8_t* block = at_offset(pool, head);
    pool->class_table[k] = read_link(block);
    return block;
}

}  // namespace

uint32_t pool_class_of(size_t n)
{
    // This also keeps n = 1 away from __builtin_clzll, whose result for zero is undefined.
    if (n <= 4)
        return 0;
    // Smallest k with 4 << k >= n: the bit length of n - 1, less 2.
    uint32_t bits = 64 - static_cast<uint32_t>(__builtin_clzll(static_cast<unsigned long long>(n - 1)));
    // For n = 100, 99 has 7 bits, which gives class 5 and a 128-byte block; n = 129 needs 8 bits
    // and moves to class 6.
    return bits - 2;
}

size_t pool_class_size(uint32_t k)
{
    if (k <= POOL_SCAN_TOP)
        return static_cast<size_t>(4) << k;
    // Class 10 would be 4096 by either formula; above it sizes grow by one page, so class 11 is
    // 8192.
    return static_cast<size_t>(k - 9) * POOL_PAGE_SIZE;
}

int32_t pool_build(const PoolHeap* heap, uint32_t pages, uint32_t class_count, const uint16_t* counts,
                   MemPool** out)
{
    *out = nullptr;
    if (pages < 2)
        return TOO_FEW_MPAGE;
    // Free-list links are 32-bit offsets from the pool start.
    if (pages > UINT32_MAX / POOL_PAGE_SIZE)
        return INVALID_ARGUMENT;
    if (sizeof(MemPool) + static_cast<size_t>(class_count) * sizeof(uint32_t) > POOL_PAGE_SIZE)
        return OUT_OF_MEMORY;

    size_t total = static_cast<size_t>(pages) * POOL_PAGE_SIZE;
    void* raw = nullptr;
    int32_t rc = heap->alloc(total, &raw);
    if (rc != 0 || raw == nullptr)
        return OUT_OF_MEMORY;

    auto* base = static_cast<uint8_t*>(raw);
    auto* pool = static_cast<MemPool*>(raw);
    // Set before the classes are laid out, because the failure paths below call pool_release,
    // which reads it.
    pool->heap = heap;
    pool->class_table = reinterpret_cast<uint32_t*>(base + sizeof(MemPool));
    pool->class_table_end = base + sizeof(MemPool) + static_cast<size_t>(class_count) * sizeof(uint32_t);
    pool->class_area_start = base + POOL_PAGE_SIZE;
    pool->slab_header_top = pool->class_area_start;
    pool->class_count = class_count;
    pool->pool_end = base + total;
    pool->large_class_start = nullptr;
    std::memset(pool->class_table, 0, static_cast<size_t>(class_count) * sizeof(uint32_t));

    uint8_t* cursor = pool->class_area_start;
    for (uint32_t k = 0; k < class_count; ++k) {
        uint32_t count = counts[k];
        if (count == 0)
            continue;
        size_t size = pool_class_size(k);
        // Exactly one page passes: 1024 blocks of 4 bytes are accepted, 1023 are refused.
        if (size * count < POOL_PAGE_SIZE) {
            pool_release(pool);
            return INVALID_SSLAB_SIZE;
        }
        size_t room = static_cast<size_t>(pool->pool_end - cursor);
        uint8_t* first = nullptr;
        uint8_t* prev = nullptr;
        // Links each block to the one before it, so the list runs in address order and the lowest
        // block is handed out first.
        auto chain = [&](uint8_t* block) {
            if (prev == nullptr)
                first = block;
            else
                write_link(prev, offset_of(pool, block));
            prev = block;
        };
        if (k < POOL_SMALL_CLASSES) {
            size_t per_unit = POOL_PAGE_SIZE / size;
            // Rounds up to whole units. For 1024 blocks of 16 bytes, 256 fit in a unit, so 4 units
            // or 16416 bytes are taken.
            size_t units = (count + per_unit - 1) / per_unit;
            if (units * POOL_UNIT_SIZE > room) {
                pool_release(pool);
                return OUT_OF_MEMORY;
            }
            size_t left = count;
            for (size_t u = 0; u < units; ++u) {
                write_back(cursor, k);
                // When the count runs out in the last unit, its remaining bytes stay unused, but
                // the cursor still moves a full unit. pool_free_in relies on this fixed stride to
                // find a block's back word.
                for (size_t i = 0; i < per_unit && left > 0; ++i, --left)
                    chain(cursor + POOL_BACK_WORD + i * size);
                cursor += POOL_UNIT_SIZE;
            }
        } else {
            if (static_cast<size_t>(count) * (POOL_BACK_WORD + size) > room) {
                pool_release(pool);
                return OUT_OF_MEMORY;
            }
            if (pool->large_class_start == nullptr)
                pool->large_class_start = cursor;
            for (uint32_t i = 0; i < count; ++i) {
                write_back(cursor, k);
                chain(cursor + POOL_BACK_WORD);
                cursor += POOL_BACK_WORD + size;
            }
        }
        // prev cannot be null here, since classes with a count of zero were skipped.
        write_link(prev, 0);
        pool->class_table[k] = offset_of(pool, first);
    }
    // Without large classes the boundary falls at the end of the small units, so pool_free_in does
    // not apply the unit division to carved blocks.
    if (pool->large_class_start == nullptr)
        pool->large_class_start = cursor;
    pool->class_area_end = cursor;
    pool->carve_ptr = cursor;
    pool->carve_limit = pool->pool_end;
    *out = pool;
    return 0;
}

void pool_release(MemPool* pool)
{
    if (pool != nullptr)
        pool->heap->free(pool);
}

int32_t pool_take_class(MemPool* pool, uint32_t k, void** out)
{
    *out = nullptr;
    if (k >= pool->class_count)
        return OUT_OF_MEMORY;
    uint32_t top = std::max(k, POOL_SCAN_TOP);
    // A request for class 3 may thus get a 64-byte block of class 4. The back word still says 4,
    // so the block later returns to list 4.
    for (uint32_t j = k; j <= top && j < pool->class_count; ++j) {
        if (uint8_t* block = pop_block(pool, j)) {
            *out = block;
            return 0;
        }
    }
    size_t step = POOL_BACK_WORD + round8(pool_class_size(k));
    // The step covers the back word and the rounded size, 40 bytes for class 3. The test is
    // strict, so an exact fit is refused and carve_ptr stays below carve_limit.
    if (static_cast<size_t>(pool->carve_limit - pool->carve_ptr) > step) {
        write_back(pool->carve_ptr, k);
        *out = pool->carve_ptr + POOL_BACK_WORD;
        pool->carve_ptr += step;
        return 0;
    }
    // Reached only when carving fails, so a request of class 10 or lower breaks into blocks of
    // 8192 bytes or more last.
    for (uint32_t j = top + 1; j < pool->class_count; ++j) {
        if (uint8_t* block = pop_block(pool, j)) {
            *out = block;
            return 0;
        }
    }
    return OUT_OF_MEMORY;
}

int32_t pool_alloc_in(MemPool* pool, size_t n, void** out)
{
    *out = nullptr;
    if (n == 0)
        return 0;
    // Such blocks lie outside the pool's address range, which is how pool_free_in later knows to
    // send them to the heap.
    if (n >= POOL_PAGE_SIZE)
        return pool->heap->alloc(n, out);
    uint32_t k = pool_class_of(n);
    if (k >= pool->class_count)
        return OUT_OF_MEMORY;
    if (pool_take_class(pool, k, out) == 0)
        return 0;
    return pool->heap->alloc(n, out);
}

int32_t pool_free_in(MemPool* pool, void* p)
{
    auto* block = static_cast<uint8_t*>(p);
    auto* base = reinterpret_cast<uint8_t*>(pool);
    // std::less gives a total order on pointers that need not share an object.
    std::less<const uint8_t*> below;
    // Null also takes this path, as it compares below the pool.
    if (below(block, base) || !below(block, pool->pool_end))
        return pool->heap->free(block);
    if (below(block, pool->class_area_start))
        return INVALID_MEMORY;  // the header page: never a block
    if (block < pool->large_class_start) {
        // A block 4112 bytes into the area gives unit 1, whose back word lies at 4104; the block
        // is the first one after it.
        size_t unit = static_cast<size_t>(block - pool->class_area_start) / POOL_UNIT_SIZE;
        uint8_t* unit_start = pool->class_area_start + unit * POOL_UNIT_SIZE;
        uint64_t k = read_back(unit_start);
        if (block < unit_start + POOL_BACK_WORD || k >= pool->class_count)
            return INVALID_MEMORY;
        push_block(pool, static_cast<uint32_t>(k), block);
        return 0;
    }
    if (block >= pool->carve_limit)
        return INVALID_MEMORY;  // the UI side's slab area
    uint64_t k = read_back(block - POOL_BACK_WORD);
    if (k >= pool->class_count)
        return INVALID_MEMORY;
    // The rounding must match pool_take_class, or a carved class 0 block, 4 bytes in an 8-byte
    // slot, would never meet carve_ptr. The first test keeps out the last pre-built large block,
    // which ends exactly where carving starts.
    if (block >= pool->class_area_end && block + round8(pool_class_size(static_cast<uint32_t>(k))) == pool->carve_ptr) {
        // The most recently carved block: give the area back.
        pool->carve_ptr = block - POOL_BACK_WORD;
        return 0;
    }
    push_block(pool, static_cast<uint32_t>(k), block);
    return 0;
}

// ---- The two sides ---------------------------------------------------------------------------

namespace {

// Classes not listed are zero, so neither side pre-builds blocks of 4096 bytes or more. The engine
// figures fill 75 units, 307800 bytes, and leave 736680 bytes of the 256 pages for carving.
constexpr uint16_t kEngineCounts[POOL_CLASS_COUNT] = {1024, 512, 1024, 2048, 64, 128, 128, 128, 32, 32};
constexpr uint16_t kUiCounts[POOL_CLASS_COUNT] = {1024, 512, 1024, 1024, 64, 128, 64, 32, 16, 0};

const PoolHeap kEngineHeap = {
    vz_engine_heap_alloc,  // alloc: the host's hook when installed, else the runtime heap
    vz_engine_heap_free,   // free
};
const PoolHeap kUiHeap = {
    vz_heap_alloc,  // alloc: the runtime heap
    vz_heap_free,   // free
};

MemSide g_engine = {
    .name = "engine",
    .pages = POOL_ENGINE_PAGES,
    .counts = kEngineCounts,
    .heap = &kEngineHeap,
    .slab_kind = &SLAB_KIND_OWN_BLOCK,
    .lock = VZ_LOCK_INITIALIZER,
    .pool = nullptr,
    .list_slab = nullptr,
    .set_slab = nullptr,
    .map_slab = nullptr,
    .queue_slab = nullptr,
    .map_lock = nullptr,
    .map_lock_storage = VZ_LOCK_INITIALIZER,
};

MemSide g_ui = {
    .name = "ui",
    .pages = POOL_UI_PAGES,
    .counts = kUiCounts,
    .heap = &kUiHeap,
    .slab_kind = &SLAB_KIND_CARVED,
    .lock = VZ_LOCK_INITIALIZER,
    .pool = nullptr,
    .list_slab = nullptr,
    .set_slab = nullptr,
    .map_slab = nullptr,
    .queue_slab = nullptr,
    .map_lock = nullptr,
    .map_lock_storage = VZ_LOCK_INITIALIZER,
};

}  // namespace

MemSide* mem_engine_side()
{
    return &g_engine;
}

MemSide* mem_ui_side()
{
    return &g_ui;
}

int32_t mem_side_build(MemSide* side, uint32_t pages, uint32_t class_count, const uint16_t* counts)
{
    vz_lock(&side->lock);
    int32_t rc = 0;
    // A second build is a no-op that returns 0 and ignores its arguments. The test and the build
    // share one lock hold, so two threads cannot both build; after a failure the pool stays null
    // and a later call may try again.
    if (side->pool == nullptr)
        rc = pool_build(side->heap, pages, class_count, counts, &side->pool);
    vz_unlock(&side->lock);
    return rc;
}

void mem_side_release(MemSide* side)
{
    vz_lock(&side->lock);
    // Only slabs carved from the pool are forgotten here. A side whose slabs have their own blocks
    // keeps its slab pointers as they are.
    if (side->pool != nullptr && side->slab_kind->lives_in_pool) {
        // These slabs vanish with the pool.
        side->list_slab = side->set_slab = side->map_slab = side->queue_slab = nullptr;
    }
    pool_release(side->pool);
    // From here on the side's calls go straight to the heap, so a block of the old pool must not
    // be freed any more.
    side->pool = nullptr;
    vz_unlock(&side->lock);
}

// The heap call runs under the side's lock too, and with it a host's hook on the engine side.
int32_t mem_side_alloc(MemSide* side, size_t n, void** out)
{
    vz_lock(&side->lock);
    int32_t rc;
    if (side->pool != nullptr) {
        rc = pool_alloc_in(side->pool, n, out);
    } else {
        *out = nullptr;
        rc = n == 0 ? 0 : side->heap->alloc(n, out);
    }
    vz_unlock(&side->lock);
    return rc;
}

int32_t mem_side_free(MemSide* side, void* block)
{
    vz_lock(&side->lock);
    // A heap block taken before the pool was built may be freed after it: its address is outside
    // the pool, so it reaches the same heap.
    int32_t rc = side->pool != nullptr ? pool_free_in(side->pool, block) : side->heap->free(block);
    vz_unlock(&side->lock);
    return rc;
}

// ---- Engine side ----------------------------------------------------------------------------

int32_t pool_create_global(uint32_t pages, uint32_t class_count, const uint16_t* counts)
{
    return mem_side_build(&g_engine, pages, class_count, counts);
}

int32_t pool_destroy_global(uint32_t pages)
{
    (void)pages;
    mem_side_release(&g_engine);
    return 0;
}

int32_t pool_init()
{
    return pool_create_global(g_engine.pages, POOL_CLASS_COUNT, g_engine.counts);
}

int32_t pool_uninit()
{
    return pool_destroy_global(g_engine.pages);
}

int32_t pool_alloc(size_t n, void** out)
{
    return mem_side_alloc(&g_engine, n, out);
}

int32_t pool_free(void* block)
{
    return mem_side_free(&g_engine, block);
}

int32_t pool_free_nonnull(void* block)
{
    // Null returns at once, without taking the side's lock.
    return block == nullptr ? 0 : pool_free(block);
}

// ---- User-interface side --------------------------------------------------------------------

int32_t ui_pool_init()
{
    return mem_side_build(&g_ui, g_ui.pages, POOL_CLASS_COUNT, g_ui.counts);
}

int32_t ui_pool_uninit()
{
    mem_side_release(&g_ui);
    return 0;
}

int32_t ui_pool_alloc(size_t n, void** out)
{
    return mem_side_alloc(&g_ui, n, out);
}

int32_t ui_pool_free(void* block)
{
    return mem_side_free(&g_ui, block);
}

int32_t ui_pool_free_nonnull(void* block)
{
    return block == nullptr ? 0 : ui_pool_free(block);
}

void ui_pool_release(void* block)
{
    // The status is dropped, so a block refused with INVALID_MEMORY goes unreported here.
    ui_pool_free(block);
}
