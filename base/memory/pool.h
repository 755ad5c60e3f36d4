// Page pools: one large heap block per side, cut into blocks of power-of-two size classes.
//
// Classes: class k holds blocks of 4 << k bytes for k = 0..10 (4 .. 4096) and (k - 9) x 4096
// bytes above. Requests of 4096 bytes or more, and requests the pool cannot meet, go to the heap.
//
// Layout of a pool block (64-bit form of the classic layout):
//   page 0     the MemPool header, then the class table (one 32-bit free-list head per class,
//              as an offset from the pool start; 0 = empty); the UI side takes slab headers
//              downward from the top of this page;
//   then       the small classes (0..9) in units of 8 + 4096 bytes: an 8-byte back word naming
//              the class, then 4096 bytes of blocks; a block's unit is (block - class area
//              start) / 4104;
//   then       large classes, each block preceded by its own back word;
//   then       the carving area: blocks carved on demand, each with a back word, advanced in
//              8-byte steps; the UI side's slab objects sit at its top, above the carve limit.
// A free block's first 4 bytes hold the offset of the next free block of its class (0 = end).
//
// Two sides share this code with their own state (MemSide): the engine side (256 pages) and the
// user-interface side (128 pages). Each side has one lock taken by every locked call.
#pragma once

#include "base/memory/memory_status.h"
#include "base/thread/lock.h"

#include <cstddef>
#include <cstdint>

constexpr uint32_t POOL_PAGE_SIZE = 4096;
constexpr uint32_t POOL_BACK_WORD = 8;
constexpr uint32_t POOL_UNIT_SIZE = POOL_BACK_WORD + POOL_PAGE_SIZE;  // 4104
constexpr uint32_t POOL_SMALL_CLASSES = 10;   // classes 0..9 are under 4096 bytes
constexpr uint32_t POOL_SCAN_TOP = 10;        // a request scans its own class up to class 10
constexpr uint32_t POOL_CLASS_COUNT = 522;    // class slots of both sides
constexpr uint32_t POOL_ENGINE_PAGES = 256;
constexpr uint32_t POOL_UI_PAGES = 128;

// The heap behind a pool: blocks of 4096 bytes and more, and the fall-back.
struct PoolHeap {
    int32_t (*alloc)(size_t n, void** out);  // take n bytes; OUT_OF_MEMORY when refused
    int32_t (*free)(void* block);            // give a block back; null harmless
};

// Pool header, at the start of the pool's own block.
struct MemPool {
    const PoolHeap* heap;        // where heap blocks come from and go back to
    uint8_t* class_area_start;   // block start + 4096
    uint8_t* large_class_start;  // first block of the classes of 4096 bytes and more
    uint8_t* class_area_end;     // after the pre-built classes: start of the carving area
    uint8_t* carve_ptr;          // next free byte of the carving area
    uint8_t* carve_limit;        // end of the carving area (lowered by UI-side slabs)
    uint32_t* class_table;       // free-list heads, directly after this header
    uint8_t* class_table_end;    // first byte after the last class slot
    uint8_t* slab_header_top;    // lowest UI-side slab header so far (descending)
    uint32_t class_count;        // number of class slots
    uint8_t* pool_end;           // block start + pages x 4096
};

// Class of a request of 1..4095 bytes (n = 1..4 gives 0, 5..8 gives 1, ..., 2049..4095 gives 10).
uint32_t pool_class_of(size_t n);
// Block size of class k.
size_t pool_class_size(uint32_t k);

// Builds a pool in a new heap block of pages x 4096 bytes. counts: class_count numbers, the
// pre-built block count of each class. TOO_FEW_MPAGE for fewer than 2 pages; INVALID_SSLAB_SIZE
// when a filled class is under one page; OUT_OF_MEMORY when the heap refuses or the classes do not
// fit. On failure the block is given back.
[[nodiscard]] int32_t pool_build(const PoolHeap* heap, uint32_t pages, uint32_t class_count,
                                 const uint16_t* counts, MemPool** out);
// Gives a pool's block back to its heap.
void pool_release(MemPool* pool);

// The unlocked pool operations. alloc: n = 0 gives null and 0; n >= 4096 and any request the
// classes cannot meet go to the heap; OUT_OF_MEMORY when the class is beyond the class count or the
// heap refuses. free: heap blocks (and null) go to the heap; INVALID_MEMORY for a block in the slab
// area at the top or in the header page (nothing is freed).
[[nodiscard]] int32_t pool_alloc_in(MemPool* pool, size_t n, void** out);
[[nodiscard]] int32_t pool_free_in(MemPool* pool, void* block);
// Takes one block of class k: the first non-empty list of classes k .. max(k, 10), else a carved
// block, else the first non-empty list above max(k, 10); OUT_OF_MEMORY when none.
[[nodiscard]] int32_t pool_take_class(MemPool* pool, uint32_t k, void** out);

struct Slab;
struct SlabKind;

// One side of the allocator: its figures, its lock, its pool and the node slabs of its
// containers and queues. The engine side and the UI side are the two instances.
struct MemSide {
    const char* name;          // "engine" or "ui", for messages
    uint32_t pages;            // pool size in pages
    const uint16_t* counts;    // POOL_CLASS_COUNT pre-built block counts
    const PoolHeap* heap;      // heap fall-back of this side
    const SlabKind* slab_kind; // where this side's slabs live
    VzLock lock;               // taken by every locked pool and slab call of this side
    MemPool* pool;             // null while not built (calls then go straight to the heap)
    Slab* list_slab;           // list nodes (list_pool_init)
    Slab* set_slab;            // set nodes (set_pool_init)
    Slab* map_slab;            // map pairs (map_pool_init)
    Slab* queue_slab;          // queue nodes (queue_pool_init)
    VzLock* map_lock;          // engine side: the maps' common lock while the map slab exists
    VzLock map_lock_storage;
};

MemSide* mem_engine_side();
MemSide* mem_ui_side();

// Side-level calls under the side's lock.
[[nodiscard]] int32_t mem_side_build(MemSide* side, uint32_t pages, uint32_t class_count,
                                     const uint16_t* counts);
void mem_side_release(MemSide* side);
[[nodiscard]] int32_t mem_side_alloc(MemSide* side, size_t n, void** out);
[[nodiscard]] int32_t mem_side_free(MemSide* side, void* block);

// ---- Engine side ----------------------------------------------------------------------------
[[nodiscard]] int32_t pool_init();  // 256 pages with the engine figures
int32_t pool_uninit();
[[nodiscard]] int32_t pool_create_global(uint32_t pages, uint32_t class_count,
                                         const uint16_t* counts);
int32_t pool_destroy_global(uint32_t pages);
[[nodiscard]] int32_t pool_alloc(size_t n, void** out);
int32_t pool_free(void* block);
// A value-initialised record of type T from alloc (pool_alloc or ui_pool_alloc).
template <typename T>
[[nodiscard]] int32_t pool_new_from(int32_t (*alloc)(size_t, void**), T** out)
{
    void* mem = nullptr;
    int32_t rc = alloc(sizeof(T), &mem);
    if (rc != 0)
        return rc;
    *out = static_cast<T*>(mem);
    **out = T{};
    return 0;
}
// A value-initialised record of type T from the engine side's pool; freed with pool_free.
template <typename T>
[[nodiscard]] int32_t pool_new(T** out)
{
    return pool_new_from(pool_alloc, out);
}
int32_t pool_free_nonnull(void* block);

// ---- User-interface side --------------------------------------------------------------------
[[nodiscard]] int32_t ui_pool_init();  // 128 pages with the UI figures
int32_t ui_pool_uninit();
[[nodiscard]] int32_t ui_pool_alloc(size_t n, void** out);
int32_t ui_pool_free(void* block);
// A value-initialised record of type T from the UI side's pool; freed with ui_pool_free.
template <typename T>
[[nodiscard]] int32_t ui_pool_new(T** out)
{
    return pool_new_from(ui_pool_alloc, out);
}
int32_t ui_pool_free_nonnull(void* block);
// One-argument release callback (frees a posted record's payload on the UI thread).
void ui_pool_release(void* block);
