/*
 * Holds text copies in a linked list with one entry per task, which a linear walk by task id
 * finds. A put drops the task's entry and appends the new one, so the front is the one put longest
 * ago. Each entry owns its text, and both go back to the pool together. text_cache_init has to run
 * before the other calls.
 */
#include "manager/task/task_text_cache.h"

#include "base/memory/pool.h"
#include "base/status.h"

#include <cstring>

namespace {

struct TextCacheEntry {
    uint32_t task_id;
    uint32_t record_offset;
    char* text;  // pool block, terminated
};

ListNode* node_of(TextCache* cache, uint32_t task_id)
{
    for (ListNode* n = list_first(&cache->entries); n != list_end(&cache->entries); n = n->next)
        if (static_cast<TextCacheEntry*>(n->data)->task_id == task_id)
            return n;
    return nullptr;
}

void free_entry(TextCacheEntry* e)
{
    // Text is null when copy_of failed inside a put.
    if (e->text)
        (void)pool_free(e->text);
    (void)pool_free(e);
}

// A copy of text in a pool block.
int32_t copy_of(const char* text, char** out)
{
    size_t n = std::strlen(text) + 1;
    void* block = nullptr;
    int32_t rc = pool_alloc(n, &block);
    if (rc != VZ_OK)
        return rc;
    std::memcpy(block, text, n);
    *out = static_cast<char*>(block);
    return VZ_OK;
}

}  // namespace

void text_cache_init(TextCache* cache, uint32_t limit)
{
    list_init(&cache->entries);
    // A limit of 0 would send the first put to reuse an entry from an empty list.
    cache->limit = limit > 0 ? limit : 1;
    cache->hits = 0;
    cache->misses = 0;
}

void text_cache_clear(TextCache* cache)
{
    while (list_size(&cache->entries) > 0) {
        void* e = nullptr;
        list_pop_front(&cache->entries, &e);
        free_entry(static_cast<TextCacheEntry*>(e));
    }
}

const char* text_cache_find(TextCache* cache, uint32_t task_id, uint32_t record_offset)
{
    ListNode* n = node_of(cache, task_id);
    auto* e = n ? static_cast<TextCacheEntry*>(n->data) : nullptr;
    // An entry with another offset counts as a miss but stays until a put, forget or clear removes
    // it.
    if (e == nullptr || e->record_offset != record_offset) {
        ++cache->misses;
        return nullptr;
    }
    // A hit does not move the entry: with limit 2, after puts for 5 and 6, a hit on 5 and a put
    // for 7, 5 is gone.
    ++cache->hits;
    return e->text;
}

int32_t text_cache_put(TextCache* cache, uint32_t task_id, uint32_t record_offset, const char* text,
                       const char** kept)
{
    // Frees this task's old copy, so text must not point into it.
    text_cache_forget(cache, task_id);
    TextCacheEntry* e = nullptr;
    if (list_size(&cache->entries) >= cache->limit) {
        // The oldest entry is taken off the front and used again.
        void* oldest = nullptr;
        list_pop_front(&cache->entries, &oldest);
        e = static_cast<TextCacheEntry*>(oldest);
        // An equal text keeps its block, which spares a free and a new copy.
        if (e->text && std::strcmp(e->text, text) != 0) {
            (void)pool_free(e->text);
            e->text = nullptr;
        }
    } else {
        void* block = nullptr;
        int32_t rc = pool_alloc(sizeof(TextCacheEntry), &block);
        if (rc != VZ_OK)
            return rc;
        e = static_cast<TextCacheEntry*>(block);
        e->text = nullptr;
    }
    int32_t rc = e->text ? int32_t{VZ_OK} : copy_of(text, &e->text);
    if (rc == VZ_OK)
        rc = list_push_back(&cache->entries, e);
    if (rc != VZ_OK) {
        // The entry is in no list here, so it has to be freed, even one taken from the front.
        free_entry(e);
        return rc;
    }
    e->task_id = task_id;
    e->record_offset = record_offset;
    if (kept)
        *kept = e->text;
    return VZ_OK;
}

void text_cache_forget(TextCache* cache, uint32_t task_id)
{
    if (ListNode* n = node_of(cache, task_id)) {
        free_entry(static_cast<TextCacheEntry*>(n->data));
        (void)list_erase(&cache->entries, n);
    }
}
