// Slabs: free lists of equal-sized objects for the hot record kinds. A slab that runs dry still
// answers: objects under 128 bytes then come from its side's pool, larger ones from the heap,
// and slab_free sends each back where it came from.
//
// Engine side: the slab is one block (header + objects) taken from the engine-side pool (so
// from the heap when it is 4096 bytes or more) and can be destroyed. UI side: the header is
// taken from the top of the UI pool's header page and the objects from the top of its carving
// area; such a slab lives as long as the pool and its destroy does nothing.
#pragma once

#include "base/memory/pool.h"

#include <cstddef>
#include <cstdint>

// Slab header; the engine side's own-block slabs carry one more word (their block end).
struct Slab {
    uint32_t object_size;  // rounded up to a multiple of 8 (a free object holds a link)
    void* free_head;       // first free object; each free object's first word is the next
};

// Where a side's slabs live. Every slot is called with the side's lock held.
struct SlabKind {
    bool lives_in_pool;  // slabs vanish with the pool (and are never destroyed)
    int32_t (*create)(MemSide* side, size_t object_size, uint32_t count, Slab** out);  // make one
    void (*destroy)(MemSide* side, Slab* slab);                                        // undo create
    bool (*owns)(const MemSide* side, const Slab* slab, const void* object);  // one of its objects
};

extern const SlabKind SLAB_KIND_OWN_BLOCK;  // engine side
extern const SlabKind SLAB_KIND_CARVED;     // user-interface side

// Side-level slab calls (under the side's lock).
[[nodiscard]] int32_t slab_create_on(MemSide* side, size_t object_size, uint32_t count, Slab** out);
int32_t slab_destroy_on(MemSide* side, Slab* slab);
[[nodiscard]] int32_t slab_alloc_on(MemSide* side, Slab* slab, void** out);
int32_t slab_free_on(MemSide* side, Slab* slab, void* object);

// Node allocation for containers and queues: from the slab when there is one, else from the
// side's pool (object_size is the node size).
[[nodiscard]] int32_t slab_or_pool_alloc(MemSide* side, Slab* slab, size_t object_size, void** out);
int32_t slab_or_pool_free(MemSide* side, Slab* slab, void* object);

// ---- Engine side ----------------------------------------------------------------------------
[[nodiscard]] int32_t slab_create(size_t object_size, uint32_t count, Slab** out);
int32_t slab_destroy(Slab* slab);
[[nodiscard]] int32_t slab_alloc(Slab* slab, void** out);
int32_t slab_free(Slab* slab, void* object);

// ---- User-interface side --------------------------------------------------------------------
[[nodiscard]] int32_t ui_slab_create(size_t object_size, uint32_t count, Slab** out);
int32_t ui_slab_destroy(Slab* slab);  // does nothing: the slab lives as long as the pool
[[nodiscard]] int32_t ui_slab_alloc(Slab* slab, void** out);
int32_t ui_slab_free(Slab* slab, void* object);
