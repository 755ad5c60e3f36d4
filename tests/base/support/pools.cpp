/*
 * Brings the pools up in a fixed order and down in exactly the reverse one, and lets tests look at
 * free lists and pool bounds.
 */
#include "tests/base/support/pools.h"

#include "base/containers/list.h"
#include "base/containers/map.h"
#include "base/containers/set.h"
#include "base/queue/queue.h"

#include <cstring>
#include <functional>

int32_t test_pools_up()
{
    int32_t (*const steps[])() = {
        pool_init, list_pool_init, set_pool_init, map_pool_init, queue_pool_init,
        ui_pool_init, ui_list_pool_init, ui_set_pool_init, ui_map_pool_init,
    };
    for (auto step : steps) {
        int32_t rc = step();
        // The steps already done stay up; nothing is rolled back here.
        if (rc != 0)
            return rc;
    }
    return 0;
}

void test_pools_down()
{
    ui_map_pool_uninit();
    ui_set_pool_uninit();
    ui_list_pool_uninit();
    ui_pool_uninit();
    queue_pool_uninit();
    map_pool_uninit();
    set_pool_uninit();
    list_pool_uninit();
    pool_uninit();
}

size_t test_slab_free_count(const Slab* slab)
{
    size_t n = 0;
    // A free object's first bytes hold the address of the next one.
    for (void* p = slab->free_head; p != nullptr; ++n)
        std::memcpy(&p, p, sizeof p);
    return n;
}

bool test_in_pool(const MemSide* side, const void* p)
{
    if (side->pool == nullptr)
        return false;
    // Unlike a plain <, std::less orders pointers into unrelated blocks too.
    std::less<const void*> below;
    return !below(p, side->pool) && below(p, side->pool->pool_end);
}
