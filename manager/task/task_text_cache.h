// The task manager's caches of texts read from the task store: a task's folder and its file
// name, for tasks whose parts are not in memory. The downloading list asks for both of every row
// it paints, every time it paints; the last few tasks asked about answer from here instead of a
// store read each.
//
// Each cache holds at most `limit` entries {task id, offset of the record read, copy of the
// text}, oldest first (download_task.max_cache_num, the size of the record cache too). A lookup
// goes by task id and holds only for the record it was read from: a task whose record moved (a
// rewrite with a new part, a compaction, a rebuild from memory) reads its store again. A full
// cache takes its oldest entry off the front and uses it for the new text (the old text is freed
// unless it is the same). The owner forgets a task's entry when its name changes and when it is
// deleted. Texts are pool blocks; an answer stays valid until the next put, forget or clear.
//
// Manager thread (and the loading thread while it alone touches the list).
#pragma once

#include "base/containers/list.h"

#include <cstdint>

struct TextCache {
    List entries;    // TextCacheEntry, oldest first
    uint32_t limit;  // entries at most (1 or more)
    uint32_t hits;   // lookups answered, for reports and tests
    uint32_t misses; // lookups that found nothing
};

void text_cache_init(TextCache* cache, uint32_t limit);
// Frees every entry and its text.
void text_cache_clear(TextCache* cache);
// The text kept for the task as read from its record at record_offset; null when there is none.
const char* text_cache_find(TextCache* cache, uint32_t task_id, uint32_t record_offset);
// Keeps a copy of text for the task (replacing what it had); *kept (when given) the copy. The
// pool's error (nothing is kept then).
[[nodiscard]] int32_t text_cache_put(TextCache* cache, uint32_t task_id, uint32_t record_offset, const char* text,
                                     const char** kept);
// Drops the task's entry (nothing when it has none).
void text_cache_forget(TextCache* cache, uint32_t task_id);
