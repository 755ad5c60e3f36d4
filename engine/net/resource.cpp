/*
 * Failure bookkeeping for a download source, and dispatch to its kind's own operations. The
 * dispatchers look up the table from the kind field on each call, so the kind must be set first.
 */
#include "engine/net/resource.h"

#include "base/status.h"
#include "engine/net/engine_kinds.h"

namespace {

constexpr uint32_t kFailureLimit = 3;

// Null for an unknown kind and also for a known kind without a resource table, so one check covers
// both.
const ResourceKindOps* kind_ops(const Resource* resource)
{
    const EngineKind* kind = engine_kind_of_resource(resource->kind);
    return kind != nullptr ? kind->resource : nullptr;
}

}  // namespace

void resource_init(Resource* resource, uint32_t kind)
{
    *resource = Resource{};
    // Must follow the clearing above, which would reset it to 0.
    resource->kind = kind;
    resource->failure_limit = kFailureLimit;
}

uint32_t resource_inc_correct_count(Resource* resource)
{
    return ++resource->corrected_blocks;
}

void resource_note_progress(Resource* resource)
{
    resource->failure_count = 0;
    resource->retry_wait = 0;
    resource->same_failures = 0;
}

int32_t resource_destroy(Resource* resource)
{
    const ResourceKindOps* ops = kind_ops(resource);
    if (ops == nullptr || ops->destroy == nullptr)
        return INVALID_ARGUMENT;
    // Frees the resource, so the pointer is dead from here on.
    ops->destroy(resource);
    return 0;
}

bool resource_serves_ranges(const Resource* resource)
{
    const ResourceKindOps* ops = kind_ops(resource);
    return ops != nullptr && ops->serves_ranges != nullptr && ops->serves_ranges(resource);
}

bool resource_guess_file_name(const Resource* resource, char* buffer, size_t size)
{
    const ResourceKindOps* ops = kind_ops(resource);
    return ops != nullptr && ops->guess_file_name != nullptr &&
           ops->guess_file_name(resource, buffer, size);
}

uint32_t resource_level(const Resource* resource)
{
    const ResourceKindOps* ops = kind_ops(resource);
    // 0 also stands for a missing operation, so callers cannot tell it from a real level 0.
    return ops != nullptr && ops->level != nullptr ? ops->level(resource) : 0;
}
