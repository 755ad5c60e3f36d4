#include "base/memory/slab.h"

#include <cstring>
#include <functional>

namespace {

// Engine-side slab header: the common header and the end of the slab's own block.
struct OwnSlab {
    Slab head;
    uint8_t* block_end;
};

constexpr size_t kDryPoolLimit = 128;  // a dry slab takes smaller objects from the pool

size_t object_size_of(size_t requested)
{
    size_t size = (requested + 7) & ~static_cast<size_t>(7);
    return size < sizeof(void*) ? sizeof(void*) : size;
}

// Chains count objects starting at first into the slab's free list, first object first.
void chain_objects(Slab* slab, uint8_t* first, uint32_t count)
{
    slab->free_head = count > 0 ? first : nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* object = first + static_cast<size_t>(i) * slab->object_size;
        void* next = i + 1 < count ? object + slab->object_size : nullptr;
        std::memcpy(object, &next, sizeof next);
    }
}

// Takes n bytes on a side whose lock is held: the pool when built, else the heap.
int32_t side_take(MemSide* side, size_t n, void** out)
{
    if (side->pool != nullptr)
        return pool_alloc_in(side->pool, n, out);
    *out = nullptr;
    return n == 0 ? 0 : side->heap->alloc(n, out);
}

int32_t side_give(MemSide* side, void* block)
{
    return side->pool != nullptr ? pool_free_in(side->pool, block) : side->heap->free(block);
}

int32_t own_create(MemSide* side, size_t object_size, uint32_t count, Slab** out)
{
    if (object_size > (SIZE_MAX - sizeof(OwnSlab)) / (count == 0 ? 1 : count))
        return OUT_OF_MEMORY;
    size_t total = sizeof(OwnSlab) + object_size * count;
    void* block = nullptr;
    int32_t rc = side_take(side, total, &block);
    if (rc != 0)
        return rc;
    auto* own = static_cast<OwnSlab*>(block);
    own->head.object_size = static_cast<uint32_t>(object_size);
    own->block_end = static_cast<uint8_t*>(block) + total;
    chain_objects(&own->head, static_cast<uint8_t*>(block) + sizeof(OwnSlab), count);
    *out = &own->head;
    return 0;
}

void own_destroy(MemSide* side, Slab* slab)
{
    side_give(side, slab);
}

bool own_owns(const MemSide*, const Slab* slab, const void* object)
{
    auto* own = reinterpret_cast<const OwnSlab*>(slab);
    auto* p = static_cast<const uint8_t*>(object);
    std::less<const uint8_t*> below;
    return !below(p, reinterpret_cast<const uint8_t*>(own + 1)) && below(p, own->block_end);
}

int32_t carved_create(MemSide* side, size_t object_size, uint32_t count, Slab** out)
{
    MemPool* pool = side->pool;
    if (pool == nullptr)
        return OUT_OF_MEMORY;
    // The header must stay at least 8 bytes above the class table.
    if (static_cast<size_t>(pool->slab_header_top - pool->class_table_end) < sizeof(Slab) + 8)
        return OUT_OF_MEMORY;
    size_t room = static_cast<size_t>(pool->carve_limit - pool->carve_ptr);
    if (count != 0 && object_size > room / count)
        return OUT_OF_MEMORY;
    size_t bytes = object_size * count;
    if (bytes >= room)
        return OUT_OF_MEMORY;
    pool->slab_header_top -= sizeof(Slab);
    pool->carve_limit -= bytes;
    auto* slab = reinterpret_cast<Slab*>(pool->slab_header_top);
    slab->object_size = static_cast<uint32_t>(object_size);
    chain_objects(slab, pool->carve_limit, count);
    *out = slab;
    return 0;
}

void carved_destroy(MemSide*, Slab*)
{
}

bool carved_owns(const MemSide* side, const Slab*, const void* object)
{
    const MemPool* pool = side->pool;
    if (pool == nullptr)
        return false;
    auto* p = static_cast<const uint8_t*>(object);
    std::less<const uint8_t*> below;
    return !below(p, pool->carve_limit) && below(p, pool->pool_end);
}

}  // namespace

const SlabKind SLAB_KIND_OWN_BLOCK = {
    false,         // lives_in_pool: a block of its own, destroyable
    own_create,    // create: header and objects in one pool or heap block
    own_destroy,   // destroy: gives the block back
    own_owns,      // owns: inside the block after the header
};

const SlabKind SLAB_KIND_CARVED = {
    true,            // lives_in_pool: carved from the pool's top, gone with the pool
    carved_create,   // create: header from page 0's top, objects below the carve limit
    carved_destroy,  // destroy: nothing
    carved_owns,     // owns: anywhere in the slab area above the carve limit
};

int32_t slab_create_on(MemSide* side, size_t object_size, uint32_t count, Slab** out)
{
    *out = nullptr;
    vz_lock(&side->lock);
    int32_t rc = side->slab_kind->create(side, object_size_of(object_size), count, out);
    vz_unlock(&side->lock);
    return rc;
}

int32_t slab_destroy_on(MemSide* side, Slab* slab)
{
    if (slab == nullptr)
        return 0;
    vz_lock(&side->lock);
    side->slab_kind->destroy(side, slab);
    vz_unlock(&side->lock);
    return 0;
}

int32_t slab_alloc_on(MemSide* side, Slab* slab, void** out)
{
    vz_lock(&side->lock);
    int32_t rc = 0;
    if (slab->free_head != nullptr) {
        void* object = slab->free_head;
        std::memcpy(&slab->free_head, object, sizeof(void*));
        *out = object;
    } else if (slab->object_size < kDryPoolLimit) {
        rc = side_take(side, slab->object_size, out);
    } else {
        *out = nullptr;
        rc = side->heap->alloc(slab->object_size, out);
    }
    vz_unlock(&side->lock);
    return rc;
}

int32_t slab_free_on(MemSide* side, Slab* slab, void* object)
{
    vz_lock(&side->lock);
    int32_t rc = 0;
    if (object != nullptr && side->slab_kind->owns(side, slab, object)) {
        std::memcpy(object, &slab->free_head, sizeof(void*));
        slab->free_head = object;
    } else {
        // Pool blocks go back to their class, heap blocks (outside the pool) to the heap.
        rc = side_give(side, object);
    }
    vz_unlock(&side->lock);
    return rc;
}

int32_t slab_or_pool_alloc(MemSide* side, Slab* slab, size_t object_size, void** out)
{
    if (slab != nullptr)
        return slab_alloc_on(side, slab, out);
    return mem_side_alloc(side, object_size, out);
}

int32_t slab_or_pool_free(MemSide* side, Slab* slab, void* object)
{
    if (slab != nullptr)
        return slab_free_on(side, slab, object);
    return mem_side_free(side, object);
}

int32_t slab_create(size_t object_size, uint32_t count, Slab** out)
{
    return slab_create_on(mem_engine_side(), object_size, count, out);
}

int32_t slab_destroy(Slab* slab)
{
    return slab_destroy_on(mem_engine_side(), slab);
}

int32_t slab_alloc(Slab* slab, void** out)
{
    return slab_alloc_on(mem_engine_side(), slab, out);
}

int32_t slab_free(Slab* slab, void* object)
{
    return slab_free_on(mem_engine_side(), slab, object);
}

int32_t ui_slab_create(size_t object_size, uint32_t count, Slab** out)
{
    return slab_create_on(mem_ui_side(), object_size, count, out);
}

int32_t ui_slab_destroy(Slab* slab)
{
    return slab_destroy_on(mem_ui_side(), slab);
}

int32_t ui_slab_alloc(Slab* slab, void** out)
{
    return slab_alloc_on(mem_ui_side(), slab, out);
}

int32_t ui_slab_free(Slab* slab, void* object)
{
    return slab_free_on(mem_ui_side(), slab, object);
}
