/*
 * Keeps one observer table and its context in unlocked globals, replaced as a pair.
 */
#include "toolkit/text/text_record.h"

namespace {

const TextRecordOps* g_ops = nullptr;
void* g_context = nullptr;

}  // namespace

const TextRecordOps* text_record_set(const TextRecordOps* ops, void* context)
{
    // Only the old table is returned; a caller restoring it later must read text_record_context()
    // before this call.
    const TextRecordOps* old = g_ops;
    g_ops = ops;
    g_context = ops ? context : nullptr;
    return old;
}

const TextRecordOps* text_record_ops()
{
    return g_ops;
}

void* text_record_context()
{
    return g_context;
}
