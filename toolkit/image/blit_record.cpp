/*
 * Keeps the one current observer in a plain global pair, without a lock.
 */
#include "toolkit/image/blit_record.h"

namespace {

struct Observer {
    const BlitRecordOps* ops;
    void* context;
};
Observer g_observer{nullptr, nullptr};

}  // namespace

const BlitRecordOps* blit_record_set(const BlitRecordOps* ops, void* context)
{
    const BlitRecordOps* old = g_observer.ops;
    // Null ops drop the context too, so none outlives its observer.
    g_observer = Observer{ops, ops ? context : nullptr};
    return old;
}

const BlitRecordOps* blit_record_ops() { return g_observer.ops; }

void* blit_record_context() { return g_observer.context; }
