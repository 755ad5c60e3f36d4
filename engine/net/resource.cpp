#include "engine/net/resource.h"

#include "base/status.h"

namespace {

constexpr uint32_t kFailureLimit = 3;
constexpr uint32_t kFirstKind = RESOURCE_KIND_PEER;
constexpr uint32_t kKindCount = RESOURCE_KIND_EMULE - RESOURCE_KIND_PEER + 1;

const ResourceKindOps* g_kinds[kKindCount] = {};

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

int32_t resource_kind_register(uint32_t kind, const ResourceKindOps* ops)
{
    uint32_t index = kind - kFirstKind;
    if (index >= kKindCount)
        return INVALID_ARGUMENT;
    g_kinds[index] = ops;
    return 0;
}

int32_t resource_destroy(Resource* resource)
{
    uint32_t index = resource->kind - kFirstKind;
    const ResourceKindOps* ops = index < kKindCount ? g_kinds[index] : nullptr;
    if (ops == nullptr || ops->destroy == nullptr)
        return INVALID_ARGUMENT;
    ops->destroy(resource);
    return 0;
}
