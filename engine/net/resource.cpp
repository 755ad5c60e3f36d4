#include "engine/net/resource.h"

namespace {

constexpr uint32_t kFailureLimit = 3;

}  // namespace

void resource_init(Resource* resource, uint32_t kind)
{
    *resource = Resource{};
    resource->kind = kind;
    resource->failure_limit = kFailureLimit;
}

uint32_t resource_inc_correct_count(Resource* resource)
{
    return ++resource->corrected_blocks;
}
