// The sub-files of a running BT task: followed all while the parts are in memory, three at a time
// through the running cache otherwise.
#include "manager/task/task_record.h"

#include "base/device/date_time.h"
#include "base/file/file.h"
#include "base/file/path.h"
#include "base/hash/crc16.h"
#include "base/memory/pool.h"
#include "base/text/number.h"
#include "base/text/string_hash.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/bt/torrent_status.h"
#include "engine/data_manager_status.h"
#include "engine/engine_status.h"
#include "manager/manager_status.h"
#include "manager/store/task_store.h"
#include "manager/task/task_record_internal.h"
#include "manager/task/task_status.h"

#include <cstring>

using namespace task_record_detail;

namespace {

// Any failure of the engine's row query becomes false, so the callers pass over that file for this
// pass and keep what they hold; out is then not written.
bool ask_sub_file(ManagerTask* task, uint16_t index, EngineSubFile* out)
{
    return task_record_engine_sub_file(g_rec.engine, task->engine_task, index, out) == VZ_OK;
}

}  // namespace

// The engine's sub-file row: index, size, downloaded, status, and the word at byte 44 as the
// failure code.
int32_t task_record_engine_sub_file(const TaskEngineOps* engine, uint32_t engine_task, uint32_t index,
                                    EngineSubFile* out)
{
    BtSubFileInfo row{};
    int32_t rc = engine->bt_sub_file(engine_task, index, &row);
    if (rc != VZ_OK)
        return rc;
    *out = EngineSubFile{row.index, row.size, row.received, row.status, row.hub_failure};
    return VZ_OK;
}

namespace {

// Takes the engine's view into a record; true when something changed.
bool merge_sub_file(BtSubFileRecord* r, const EngineSubFile& e)
{
    // The engine's failure code counts only with status 3; otherwise the record keeps the code it
    // had. A record with code 0 and a row of status 1 and code 5 stays at 0.
    uint32_t error = e.status == 3 ? e.error : r->error_code;
    // Compared before the fields are overwritten below, since the result decides whether a caller
    // writes the record to the store.
    bool change = r->file_size != e.size || r->downloaded != e.downloaded || r->status != e.status || r->error_code != error;
    r->file_size = e.size;
    r->downloaded = e.downloaded;
    r->status = static_cast<uint16_t>(e.status);
    r->error_code = error;
    return change;
}

void free_slot(BtSubFileRecord* slot)
{
    *slot = BtSubFileRecord{};
    slot->file_index = BT_CACHE_FREE_INDEX;
    slot->file_size = BT_CACHE_FREE_SIZE;
}

bool slot_free(const BtSubFileRecord& slot)
{
    return slot.file_index == BT_CACHE_FREE_INDEX;
}

// The store addresses a sub-file record by its position in the selection, not by its index in the
// torrent. With the indices 4, 7 and 9 selected, file 7 is at position 1.
int32_t position_in(const BtRunningCache* cache, uint16_t index, uint32_t* position)
{
    for (uint32_t i = 0; i < cache->selected_count; ++i) {
        if (cache->indices[i] == index) {
            *position = i;
            return VZ_OK;
        }
    }
    return INVALID_FILE_INDEX_ARRAY;
}

// Sub-files of a BT task whose parts are in memory.
int32_t follow_in_memory(ManagerTask* task, TaskFullRecord* full)
{
    // For a BT task url_length holds the number of selected sub-files; file_indices and sub_files
    // run in parallel over it.
    for (uint32_t i = 0; i < full->info.url_length; ++i) {
        BtSubFileRecord* r = &full->sub_files[i];
        // Status 2 and 3 are final here: such a record is not asked for again, so its last values
        // stay.
        if (r->status == 2 || r->status == 3)
            continue;
        EngineSubFile e{};
        // A row with status 0 is passed over too, so it does not overwrite the progress already
        // recorded.
        if (!ask_sub_file(task, full->file_indices[i], &e) || e.status == 0)
            continue;
        if (merge_sub_file(r, e)) {
            int32_t rc = task_store_write_bt_file(task, i, r);
            if (rc != VZ_OK)
                return rc;
        }
    }
    return VZ_OK;
}

// The first pass of a stored BT task: the cache is made and up to three running files taken.
int32_t build_cache(ManagerTask* task)
{
    void* block = nullptr;
    int32_t rc = pool_alloc(sizeof(BtRunningCache), &block);
    if (rc != VZ_OK)
        return rc;
    auto* cache = static_cast<BtRunningCache*>(block);
    *cache = BtRunningCache{};
    // A zeroed slot would pass for one that follows file index 0, so each is marked free
    // explicitly.
    for (BtSubFileRecord& slot : cache->slots)
        free_slot(&slot);
    cache->selected_count = task->info->url_length;
    // The indices come as a block of their own that the cache keeps; when there are none, only the
    // cache itself has to be freed.
    cache->indices = task_store_read_file_indices(task);
    if (!cache->indices) {
        free_block(cache);
        return INVALID_FILE_INDEX_ARRAY;
    }
    // From here the task holds the cache: the error returns below leave it attached, and the next
    // update goes to follow_cached.
    task->bt_cache = cache;
    uint32_t taken = 0;
    // The scan ends with the third running file. If positions 0, 2 and 5 are running, position 6
    // and later ones are not asked about in this pass.
    for (uint32_t i = 0; i < cache->selected_count && taken < BT_CACHE_SLOTS; ++i) {
        EngineSubFile e{};
        if (!ask_sub_file(task, cache->indices[i], &e) || e.status == 0)
            continue;
        if (e.status == 1) {
            BtSubFileRecord* slot = &cache->slots[taken++];
            *slot = BtSubFileRecord{};
            slot->file_index = cache->indices[i];
            (void)merge_sub_file(slot, e);
            rc = task_store_write_bt_file(task, i, slot);
            if (rc != VZ_OK)
                return rc;
            continue;
        }
        ++cache->ended_count;
        // An ended file takes no slot. Its stored record is corrected once, and only when its
        // status differs from the engine's.
        const BtSubFileRecord* stored = task_store_read_bt_file(task, i);
        if (!stored)
            continue;
        BtSubFileRecord r = *stored;
        if (r.status != e.status) {
            (void)merge_sub_file(&r, e);
            rc = task_store_write_bt_file(task, i, &r);
            if (rc != VZ_OK)
                return rc;
        }
    }
    return VZ_OK;
}

// Later passes: the followed files asked again, free slots filled with running files.
int32_t follow_cached(ManagerTask* task)
{
    BtRunningCache* cache = task->bt_cache;
    bool room = false;
    for (BtSubFileRecord& slot : cache->slots) {
        if (slot_free(slot)) {
            room = true;
            continue;
        }
        EngineSubFile e{};
        if (!ask_sub_file(task, slot.file_index, &e))
            continue;
        uint32_t position = 0;
        bool change = merge_sub_file(&slot, e);
        if (change) {
            // The slot knows only the torrent index, so the position the store needs is looked up
            // before the write.
            int32_t rc = position_in(cache, slot.file_index, &position);
            if (rc == VZ_OK)
                rc = task_store_write_bt_file(task, position, &slot);
            if (rc != VZ_OK)
                return rc;
        }
        // The slot is freed only after its final values went to the store, because freeing wipes
        // them.
        if (e.status >= 2) {
            free_slot(&slot);
            ++cache->ended_count;
            room = true;
        }
    }
    bool running = task->engine_task != 0 && task_record_get_state(task) == QVM_TASK_RUNNING;
    // New files are looked for only with a free slot, with files not yet counted as ended, and
    // while the task runs. The middle test also keeps the subtraction below from wrapping.
    if (!room || cache->ended_count >= cache->selected_count || !running)
        return VZ_OK;
    uint32_t free_slots = 0;
    for (const BtSubFileRecord& slot : cache->slots)
        free_slots += slot_free(slot) ? 1 : 0;
    // An upper bound, as files still followed are included: 10 selected and 4 ended give 6, even
    // if 2 of those 6 have slots.
    uint32_t open = cache->selected_count - cache->ended_count;
    for (uint32_t i = 0; i < cache->selected_count && free_slots > 0 && open > 0; ++i) {
        uint16_t index = cache->indices[i];
        bool followed = false;
        // Without this check a file already followed would take a second slot.
        for (const BtSubFileRecord& slot : cache->slots)
            followed = followed || (!slot_free(slot) && slot.file_index == index);
        EngineSubFile e{};
        if (followed || !ask_sub_file(task, index, &e) || e.status != 1)
            continue;
        for (BtSubFileRecord& slot : cache->slots) {
            if (!slot_free(slot))
                continue;
            // The reset drops the free marker's values and any old failure code, which
            // merge_sub_file would otherwise keep.
            slot = BtSubFileRecord{};
            slot.file_index = index;
            (void)merge_sub_file(&slot, e);
            int32_t rc = task_store_write_bt_file(task, i, &slot);
            if (rc != VZ_OK)
                return rc;
            --free_slots;
            --open;
            // One file takes one slot; without the break it would fill the remaining free ones as
            // well.
            break;
        }
    }
    return VZ_OK;
}

}  // namespace

int32_t task_record_update_bt_files(ManagerTask* task)
{
    if (!task_ops(task)->sub_files || task->engine_task == 0)
        return VZ_OK;
    if (TaskFullRecord* full = task_full_record(task))
        return follow_in_memory(task, full);
    if (!task->bt_cache)
        return build_cache(task);
    return follow_cached(task);
}
