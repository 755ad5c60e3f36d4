/*
 * Answers information calls for tasks kept in a separate map from task id to entry, and stops
 * those tasks on request. A query copies the entry under the lock, checks that the data connection
 * is up, and then asks the engine about the entry's engine task with the lock released.
 * play_list_start prepares the pool and the map, empties the list and plugs in the call table
 * through which the manager reaches these functions. play_list_stop empties the list, unplugs the
 * table and frees the pool, so a later start has to create the pool again.
 */
#include "manager/play/play_list.h"

#include "base/containers/map.h"
#include "base/memory/slab.h"
#include "base/settings/settings.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/engine_api.h"
#include "manager/manager_status.h"
#include "manager/mgr_engine.h"
#include "manager/mgr_services.h"
#include "manager/net/dconn_status.h"
#include "manager/qvm_cfg.h"
#include "manager/qvm_records.h"
#include "manager/task/task_record.h"

#include <cstring>
#include <mutex>

namespace {

struct PlayList {
    std::mutex lock;  // guards the map against the caller's-thread reader
    Map entries;      // task id -> PlayEntry*, ordered by id
    // 0 until the first start has initialised the map; the readers then answer as for an empty
    // list. A stop leaves it set, so the map is initialised only once.
    uint32_t map_ready;
    // Null before the first start and after a stop, which is how play_list_start knows that it has
    // to create the pool.
    Slab* pool;       // PlayEntry, one per block
    uint32_t next_id;
    char cache_path[SETTINGS_TEXT_SIZE];
    int32_t cache_size;
};

PlayList g_play;

// The engine's task states as the manager reports them: idle is waiting, running and held are
// running, stopped is paused.
uint32_t task_state(uint32_t engine_state)
{
    // Stopped has no case of its own and falls to the default, as does any state value not listed
    // here.
    switch (engine_state) {
    case TASK_STATE_IDLE:
        return QVM_TASK_WAITING;
    case TASK_STATE_RUNNING:
    case TASK_STATE_HELD:
        return QVM_TASK_RUNNING;
    case TASK_STATE_SUCCEEDED:
        return QVM_TASK_SUCCEEDED;
    case TASK_STATE_FAILED:
        return QVM_TASK_FAILED;
    default:
        return QVM_TASK_PAUSED;
    }
}

// The data connection is up; from any thread (no attempt is started).
bool connected()
{
    uint32_t net_type = 0;
    return mgr_control()->live_net_type(&net_type) == 0;
}

// The entry and the engine's snapshot of its task: INVALID_TASK_ID for an id without an entry,
// DCONN_NOT_CONNECTED without the data connection, else the snapshot's error.
int32_t snapshot_of(uint32_t task_id, PlayEntry* entry, EngineTaskInfo* snapshot)
{
    // The id is looked up before the connection is tested, so an unknown id gives INVALID_TASK_ID
    // even while offline.
    if (!play_list_find(task_id, entry))
        return INVALID_TASK_ID;
    if (!connected())
        return DCONN_NOT_CONNECTED;
    return qv_get_task_info(entry->engine_task, snapshot);
}

int32_t get_info(uint32_t task_id, QvmTaskInfo* info)
{
    PlayEntry entry{};
    EngineTaskInfo e{};
    int32_t rc = snapshot_of(task_id, &entry, &e);
    // On an error the caller's record is left untouched.
    if (rc != 0)
        return rc;
    info->task_id = task_id;
    info->state = task_state(e.state);
    info->kind = entry.kind;
    info->file_size = e.file_size;
    info->downloaded = e.received_bytes;
    info->start_time = e.start_time;
    info->end_time = e.refresh_time;
    info->failure_code = e.failure_code;
    info->play = entry.play_word;
    info->spare2[0] = entry.spare_word;
    return 0;
}

// Caller's thread.
int32_t get_running_info(uint32_t task_id, QvmRunningInfo* info)
{
    PlayEntry entry{};
    EngineTaskInfo e{};
    int32_t rc = snapshot_of(task_id, &entry, &e);
    if (rc != 0)
        return rc;
    info->kind = entry.kind;
    info->state = task_state(e.state);
    info->file_size = e.file_size;
    info->downloaded = e.received_bytes;
    info->speed = e.total_speed;
    // The total equals the two figures below added together: 3 working and 1 connecting server
    // pipes with 4 working and 2 connecting peer pipes give 10, split into 7 working and 3
    // connecting.
    info->connections = e.working_server_pipes + e.connecting_server_pipes + e.working_peer_pipes +
                        e.connecting_peer_pipes;
    info->resources_a = e.working_server_pipes + e.working_peer_pipes;
    info->resources_b = e.connecting_server_pipes + e.connecting_peer_pipes;
    return 0;
}

int32_t get_bt_file_info(uint32_t task_id, uint32_t index, QvmBtFileInfo* info)
{
    PlayEntry entry{};
    if (!play_list_find(task_id, &entry))
        return INVALID_TASK_ID;
    if (!connected())
        return DCONN_NOT_CONNECTED;
    // Asks for one sub-file instead of the task's snapshot, so snapshot_of is not used. The
    // sub-file's status is passed on as it is, without the mapping of task_state.
    EngineSubFile sub{};
    int32_t rc = task_record_engine_sub_file(&kTaskEngineManaged, entry.engine_task, index, &sub);
    if (rc != 0)
        return rc;
    info->file_index = index;
    info->valid = 1;
    info->state = sub.status;
    info->file_size = sub.size;
    info->downloaded = sub.downloaded;
    info->failure_code = sub.error;
    return 0;
}

// Matched to the fields of MgrPlayOps by position, so the order here matters.
const MgrPlayOps kPlayOps = {
    get_info,            // get_info: qvm_get_task_info for ids above QVM_PLAY_TASK_ID_BASE
    get_running_info,    // get_running_info: qvm_get_running_info (caller's thread)
    get_bt_file_info,    // get_bt_file_info: qvm_get_bt_file_info
    play_list_stop_all,  // stop_all: before the engine stops or the connection changes
};

void read_cache_settings()
{
    g_play.cache_path[0] = '\0';
    // The path is cleared again on failure, so whatever a failed read left in the buffer is not
    // taken for a setting.
    if (cfg_get_str("system.vod_cache_path", g_play.cache_path) != 0)
        g_play.cache_path[0] = '\0';
    g_play.cache_size = 0;
    if (cfg_get_int("system.vod_cache_size", &g_play.cache_size) != 0)
        g_play.cache_size = 0;
}

}  // namespace

bool play_list_find(uint32_t task_id, PlayEntry* out)
{
    // The entry is copied out while the lock is held, so the caller's copy stays usable after
    // play_list_stop_all has freed the block.
    std::lock_guard<std::mutex> guard(g_play.lock);
    if (g_play.map_ready == 0)
        return false;
    void* value = nullptr;
    map_find(&g_play.entries, task_id, &value);
    if (value == nullptr)
        return false;
    *out = *static_cast<const PlayEntry*>(value);
    return true;
}

uint32_t play_list_count()
{
    std::lock_guard<std::mutex> guard(g_play.lock);
    return g_play.map_ready != 0 ? static_cast<uint32_t>(set_size(&g_play.entries)) : 0;
}

uint32_t play_list_next_id()
{
    return g_play.next_id;
}

int32_t play_list_stop_all()
{
    if (g_play.map_ready == 0)
        return 0;
    for (;;) {
        PlayEntry* entry = nullptr;
        {
            std::lock_guard<std::mutex> guard(g_play.lock);
            SetNode* first = set_first(&g_play.entries);
            if (first == set_end(&g_play.entries))
                break;
            // The entry leaves the map under the lock, and the engine calls follow once the lock
            // is released. Readers are not held up by the engine, and no later look-up can find an
            // entry that is about to be freed.
            entry = static_cast<PlayEntry*>(map_pair_of(first)->value);
            (void)map_erase(&g_play.entries, first);
        }
        // Engine failures are only traced. The entry is already out of the map and is freed in any
        // case, so the loop ends even if the engine refuses.
        int32_t rc = qv_stop_task(entry->engine_task);
        if (rc != 0)
            KV_TRACE(TRACE_MANAGER, "play task %u: engine stop: %s (%d)", entry->task_id, status_name(rc), rc);
        rc = qv_delete_task(entry->engine_task);
        if (rc != 0)
            KV_TRACE(TRACE_MANAGER, "play task %u: engine delete: %s (%d)", entry->task_id, status_name(rc), rc);
        (void)slab_free(g_play.pool, entry);
    }
    return 0;
}

int32_t play_list_start()
{
    // A pool left from an earlier start is reused. If creating it fails, the call table is not
    // plugged in.
    if (g_play.pool == nullptr) {
        int32_t rc = slab_create(sizeof(PlayEntry), 1, &g_play.pool);
        if (rc != 0) {
            KV_TRACE(TRACE_MANAGER, "play list: no entry pool: %s (%d)", status_name(rc), rc);
            return rc;
        }
    }
    {
        // Initialising under the lock keeps a reader on another thread from seeing the map half
        // set up.
        std::lock_guard<std::mutex> guard(g_play.lock);
        if (g_play.map_ready == 0) {
            map_init(&g_play.entries, map_compare_words);
            g_play.map_ready = 1;
        }
    }
    (void)play_list_stop_all();
    // The id is reset only after the list has been emptied, so no old entry remains when numbering
    // begins again.
    g_play.next_id = QVM_PLAY_TASK_ID_BASE;
    read_cache_settings();
    mgr_plug_play(&kPlayOps);
    return 0;
}

void play_list_stop()
{
    (void)play_list_stop_all();
    // The entries are freed into the pool before this, and the pool is destroyed only after the
    // table has been unplugged.
    mgr_plug_play(nullptr);
    if (g_play.pool != nullptr)
        (void)slab_destroy(g_play.pool);
    g_play.pool = nullptr;
}
