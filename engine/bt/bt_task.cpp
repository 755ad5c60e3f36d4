/*
 * Runs torrent downloads as one task kind, through the function table kBtKind that bt_module_init
 * registers. kind_create reads the seed, keeps one state per selected sub-file, and then sets up
 * the connect manager, the data manager and the dispatcher in that order. The data manager reports
 * back through the link_ functions, which start BT-hub queries and send reports. kind_refresh
 * takes the task's state from the data manager and copies changed sub-file states into snapshot
 * rows, which bt_task_get_sub_file_info reads under the rows' board lock. The data manager's
 * release is answered later, so after a removal or a late creation failure the task record is
 * freed in link_released.
 */
#include "engine/bt/bt_task.h"

#include "base/device/date_time.h"
#include "base/file/file.h"
#include "base/file/path.h"
#include "base/loop/event_loop.h"
#include "base/loop/loop_status.h"
#include "base/memory/pool.h"
#include "base/settings/settings.h"
#include "base/text/string.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/bt/bt_accel.h"
#include "engine/bt/bt_data_status.h"
#include "engine/bt/torrent_status.h"
#include "engine/engine_status.h"
#include "engine/net/hub/res_query.h"
#include "engine/net/report/report_commands.h"
#include "engine/task_manager.h"

#include <cstring>

namespace {

constexpr uint32_t kPathMax = 255;  // the seed path

// One parser serves all tasks; load_torrent and bt_engine_parser both use it.
TorrentParser g_parser;
// These two flags record how far bt_module_init got, so that bt_module_uninit undoes only what was
// done.
bool g_parser_up;
bool g_dm_up;
// Read by kind_create alone: 0 refuses new tasks and leaves existing ones running.
int32_t g_enabled = 1;

// Relies on head lying at the very start of BtTask, and on the task being of the BT kind.
BtTask* bt(DownloadTask* task)
{
    return reinterpret_cast<BtTask*>(task);
}

// Compares instead of subtracting, because a difference of two uintptr_t values need not fit the
// 32-bit result.
int32_t compare_index(uintptr_t a, uintptr_t b)
{
    return a < b ? -1 : a > b ? 1 : 0;
}

// The row of index in a table sorted by index, or null.
BtSubFileInfo* find_row(BtSubFileInfo* rows, uint32_t count, uint32_t index)
{
    // The row, if there is one, always lies in [low, high); this holds only while the rows keep
    // the ascending order make_rows gave them.
    uint32_t low = 0;
    uint32_t high = count;
    while (low < high) {
        uint32_t mid = low + (high - low) / 2;
        if (rows[mid].index == index)
            return &rows[mid];
        if (rows[mid].index < index)
            low = mid + 1;
        else
            high = mid;
    }
    return nullptr;
}

// Frees what the creation built besides the data manager; the record itself too.
void free_task(BtTask* t)
{
    // The maps hold only pointers to the states and accelerators, so the values are freed before
    // the nodes that lead to them.
    for (SetNode* n = set_first(&t->states); n != set_end(&t->states); n = set_next(&t->states, n))
        pool_free(map_pair_of(n)->value);
    map_clear(&t->states);
    // Left only when the engine thread has ended (the sub-managers went with the connect manager).
    for (SetNode* n = set_first(&t->accels); n != set_end(&t->accels); n = set_next(&t->accels, n))
        pool_free(map_pair_of(n)->value);
    map_clear(&t->accels);
    // A creation that failed early has not made these yet; the zeroed record leaves them null.
    if (t->board != nullptr)
        pool_free(t->board);
    if (t->rows != nullptr)
        pool_free(t->rows);
    torrent_destroy(t->torrent);
    set_clear(&t->selected_set);
    pool_free(t);
}

BtSubFileState* state_of(BtTask* t, uint32_t index)
{
    // Starts as null so that an index outside the selection can be told apart; callers that take
    // an index from a callback test for it.
    void* value = nullptr;
    map_find(&t->states, index, &value);
    return static_cast<BtSubFileState*>(value);
}

// Visits the states in ascending index order. The callback must not add or remove states, because
// the walk steps on from the current node afterwards.
template <typename F>
void each_state(BtTask* t, F f)
{
    for (SetNode* n = set_first(&t->states); n != set_end(&t->states); n = set_next(&t->states, n))
        f(static_cast<BtSubFileState*>(map_pair_of(n)->value));
}

bool downloading(BtTask* t, uint32_t index)
{
    return bt_data_manager_get_sub_file_status(&t->dm, index) == BT_SUB_DOWNLOADING;
}

// For callbacks that have no caller to hand an error code to: the failure is kept in the task
// instead.
void fail_task(BtTask* t, int32_t code, const char* what)
{
    KV_TRACE(TRACE_TASK, "BT task %u: %s failed: %s (%d)", t->head.id, what, status_name(code), code);
    dt_set_failed(&t->head, code);
}

// ---- BT-hub queries -----------------------------------------------------------------------------

void on_hub_answer(void* owner, int32_t status, const BtAnswer* a);
int32_t on_hub_retry(DeviceRequest* request, int32_t status, int16_t, uint32_t, uint32_t id);

// An id whose bytes are all zero counts as not given.
bool valid_id(const uint8_t* id)
{
    for (size_t i = 0; i < HUB_ID_BYTES; ++i)
        if (id[i] != 0)
            return true;
    return false;
}

// Asks the BT hub for the sub-file with the next sequence number.
int32_t ask_hub(BtTask* t, BtSubFileState* s)
{
    // The query is known by the address of hub_owner, for the answer as well as for the cancel, so
    // the state must stay in place until the query is answered or cancelled.
    s->hub_owner = TaskOwner{&t->head, static_cast<int32_t>(s->index)};
    // The sequence belongs to the task, not the sub-file, and moves on even when the query can't
    // be sent.
    t->hub_sequence += 1;
    int32_t rc = res_query_bt_hub(&s->hub_owner, on_hub_answer, t->torrent->info_hash, s->index, 1, t->hub_sequence);
    if (rc != 0) {
        (void)res_query_cancel(&s->hub_owner, HUB_KIND_BT);  // nothing queued is as good
        KV_TRACE(TRACE_HUB, "BT task %u: sub-file %u: BT-hub query not sent: %s (%d)", t->head.id, s->index,
                 status_name(rc), rc);
        return rc;
    }
    // Set only once the query is queued. On an error the old state stays, so a sub-file in
    // BT_HUB_FAILED keeps that state.
    s->hub_state = BT_HUB_QUERYING;
    s->changed = 1;
    return 0;
}

void arm_hub_retry(BtTask* t)
{
    // One timer serves all sub-files of the task: a failure that comes while it runs waits for the
    // same expiry.
    if (t->hub_retry_timer != 0)
        return;
    // The task pointer travels as the timer's handle and is read back in on_hub_retry, so the
    // timer must be cancelled before the task is freed; stop_hub_queries does that.
    int32_t rc = asyn_start_timer(on_hub_retry, 1, BT_HUB_RETRY_MS, reinterpret_cast<uintptr_t>(t), 0,
                                  &t->hub_retry_timer);
    if (rc != 0) {
        t->hub_retry_timer = 0;
        KV_TRACE(TRACE_HUB, "BT task %u: BT-hub retry timer not armed: %s (%d)", t->head.id, status_name(rc), rc);
    }
}

// The answer's ids and block hashes into the sub-file's data manager.
int32_t apply_hub_answer(BtTask* t, BtSubFileState* s, const BtAnswer* a)
{
    // Each step runs only if the one before succeeded. The gcid and the block hashes are optional
    // and are passed over when the answer doesn't carry them.
    int32_t rc = bt_data_manager_set_sub_file_cid(&t->dm, s->index, a->cid);
    if (rc == 0 && a->has_gcid != 0 && valid_id(a->gcid))
        rc = bt_data_manager_set_sub_file_gcid(&t->dm, s->index, a->gcid);
    if (rc == 0 && a->d >= SHA1_DIGEST_BYTES)
        rc = bt_data_manager_set_block_hashes(&t->dm, s->index, a->a, a->b, a->d / SHA1_DIGEST_BYTES, a->trailing);
    return rc;
}

void on_hub_answer(void* owner, int32_t status, const BtAnswer* a)
{
    const auto* o = static_cast<const TaskOwner*>(owner);
    BtTask* t = bt(o->task);
    BtSubFileState* s = state_of(t, static_cast<uint32_t>(o->file_index));
    if (s == nullptr)
        return;
    s->changed = 1;
    // The sub-file may have ended or stopped while the query ran. BT_HUB_STOPPED keeps the answer
    // out of the data manager and the sub-file out of the retry.
    if (!downloading(t, s->index)) {
        s->hub_state = BT_HUB_STOPPED;
        return;
    }
    if (status != 0 || a == nullptr || a->result != 1) {
        KV_TRACE(TRACE_HUB, "BT task %u: sub-file %u: BT-hub query failed: %d", t->head.id, s->index, status);
        // BT_HUB_FAILED is what on_hub_retry looks for, and it also keeps link_loaded from asking
        // again before the timer expires.
        s->hub_state = BT_HUB_FAILED;
        s->hub_failure = BT_HUB_QUERY_FAILED;
        arm_hub_retry(t);
        return;
    }
    s->hub_state = BT_HUB_ANSWERED;
    // An answer of another size is not this sub-file's: the torrent's size stands.
    if (a->x == 0 || a->file_size == 0 || !valid_id(a->cid) || a->file_size != s->size) {
        // This is a final answer, so no retry is armed. As found is not set here, link_ended can
        // later report the finished sub-file to the hub.
        KV_TRACE(TRACE_HUB, "BT task %u: sub-file %u: not known to the BT hub", t->head.id, s->index);
        s->hub_state = BT_HUB_STOPPED;
        return;
    }
    s->hub_value = a->c;
    s->found = 1;
    // Unlike a failed query, which is only retried, an answer the data manager can't take in fails
    // the whole task.
    int32_t rc = apply_hub_answer(t, s, a);
    if (rc != 0)
        fail_task(t, rc, "BT-hub answer");
}

int32_t on_hub_retry(DeviceRequest* request, int32_t status, int16_t, uint32_t, uint32_t id)
{
    auto* t = reinterpret_cast<BtTask*>(request->handle);
    // The status is tested first, so a delivery that is not a timeout returns without touching the
    // task. The id test drops a timeout of any timer but the current one.
    if (status != ASYN_STATUS_TIMEOUT || id != t->hub_retry_timer)
        return 0;
    // Cleared before the queries go out, so that a new failure can arm the timer again.
    t->hub_retry_timer = 0;
    if (t->head.state != TASK_STATE_RUNNING)
        return 0;
    int32_t rc = 0;
    // The first query that can't be sent ends the round and fails the task; link_loaded, by
    // contrast, lets the sub-file go on without the hub.
    each_state(t, [&](BtSubFileState* s) {
        if (rc == 0 && s->hub_state == BT_HUB_FAILED && downloading(t, s->index))
            rc = ask_hub(t, s);
    });
    if (rc != 0)
        fail_task(t, rc, "BT-hub query");
    return 0;
}

// The retry timer cancelled and every query dropped (stop, failed start, deletion).
void stop_hub_queries(BtTask* t)
{
    // Together with the cancels below, this makes sure that no timer or query still points into
    // the task when its states are freed.
    if (t->hub_retry_timer != 0)
        asyn_cancel_timer(t->hub_retry_timer);
    t->hub_retry_timer = 0;
    each_state(t, [](BtSubFileState* s) {
        if (s->hub_state != BT_HUB_QUERYING && s->hub_state != BT_HUB_FAILED)
            return;
        (void)res_query_cancel(&s->hub_owner, HUB_KIND_BT);  // an answered one matches nothing
        // Unlike the two states tested above, BT_HUB_STOPPED lets link_loaded ask again.
        s->hub_state = BT_HUB_STOPPED;
        s->changed = 1;
    });
}

// ---- Data manager link ------------------------------------------------------------------------

// A sub-file without block hashes started: the BT hub is asked unless a query runs or waits.
void link_loaded(void* task, uint32_t index)
{
    auto* t = static_cast<BtTask*>(task);
    BtSubFileState* s = state_of(t, index);
    if (s == nullptr || s->hub_state == BT_HUB_QUERYING || s->hub_state == BT_HUB_FAILED)
        return;
    (void)ask_hub(t, s);  // traced; the sub-file goes on by its pieces
}

// A sub-file ended: done, its reports (the BT hub's only when it did not know the sub-file);
// failed, the usage channel's. Reports change nothing of the download.
void link_ended(void* task, uint32_t index, int32_t code)
{
    auto* t = static_cast<BtTask*>(task);
    KV_TRACE(TRACE_TASK, "BT task %u: sub-file %u ended: %d", t->head.id, index, code);
    if (code != 0) {
        (void)reporter_send_emb_bt_subfile_failed(&t->head, index);
        return;
    }
    BtSubFileState* s = state_of(t, index);
    if (s != nullptr && s->found == 0)
        (void)reporter_send_bthub_subfile_report(&t->head, index);
    (void)reporter_send_stat_bt_subfile_done(&t->head, index);
    (void)reporter_send_emb_bt_subfile_done(&t->head, index);
}

void link_all_ended(void* task)
{
    auto* t = static_cast<BtTask*>(task);
    (void)reporter_send_stat_bt_task_done(&t->head);
    (void)reporter_send_emb_bt_task_done(&t->head);
}

void link_closing(void* task, uint32_t index)
{
    (void)reporter_send_emb_bt_subfile_event(&static_cast<BtTask*>(task)->head, index, 0, nullptr);
}

void link_released(void* task)
{
    auto* t = static_cast<BtTask*>(task);
    // kind_remove reads this to learn that no release is left to wait for and that it may free the
    // task at once.
    t->dm_ready = 0;
    if (t->delete_pending == 0 && t->create_failed == 0)
        return;
    // A refused creation and a deletion both wait for this moment.
    free_task(t);
    // Wakes the caller that was told to wait. The task is already freed at this point, so nothing
    // after free_task may use it.
    tm_answer_pending_call();
}

// The owner is the task's data manager, as passed to connect_manager_init_bt. Both of its members
// drop the resource here so that neither keeps a pointer to one that has been removed.
bool on_resource_removed(void* owner, Resource* resource)
{
    auto* dm = static_cast<BtDataManager*>(owner);
    correct_manager_forget_resource(&dm->correct, resource);
    resource_range_map_remove_resource(&dm->resource_ranges, resource);
    return true;
}

// ---- Snapshot rows ----------------------------------------------------------------------------

void copy_state(const BtSubFileState* s, BtSubFileInfo* row)
{
    // The index is left out on purpose: it is the rows' sort key, set once by make_rows, and
    // changing it would break find_row.
    row->size = s->size;
    row->received = s->received;
    row->stored = s->stored;
    row->progress = s->progress;
    row->status = s->status;
    row->hub_state = s->hub_state;
    row->hub_failure = s->hub_failure;
    row->found = s->found;
    row->accel_state = s->accel_state;
}

// Rewrites the changed rows; a board held by a reader leaves them for the next refresh.
void publish_rows(BtTask* t)
{
    if (sharebrd_try_lock_producer(t->board, nullptr) != 0)
        return;
    for (SetNode* n = set_first(&t->states); n != set_end(&t->states); n = set_next(&t->states, n)) {
        auto* s = static_cast<BtSubFileState*>(map_pair_of(n)->value);
        if (s->changed == 0)
            continue;
        BtSubFileInfo* row = find_row(t->rows, t->selected_count, s->index);
        if (row != nullptr)
            copy_state(s, row);
        // Cleared only under the lock and after the copy, so a refresh that finds the board busy
        // loses no change.
        s->changed = 0;
    }
    sharebrd_unlock_producer(t->board);
}

// ---- Creation -----------------------------------------------------------------------------------

// The seed read with the selection: title pass, then the full pass.
int32_t load_torrent(BtTask* t, const TaskCreateArgs* a)
{
    char seed[kPathMax + 1];
    // The path need not end in a zero byte: the scan stops at url_length, and the terminator is
    // added to the local copy.
    size_t n = a->url != nullptr ? strnlen(a->url, a->url_length) : 0;
    // At most 255 characters pass, which leaves room for the terminator in the 256-byte buffer.
    if (n == 0 || n > kPathMax)
        return BT_ERR_SEED_FILE_NOT_EXIST;
    mem_copy(seed, a->url, n);
    seed[n] = '\0';
    uint32_t encoding = 0;
    uint32_t keys = 0;
    char title[TORRENT_TITLE_SIZE] = {};
    uint32_t title_length = sizeof title;
    // The title pass runs first because it finds the encoding and the title that are set on the
    // torrent before the full read.
    int32_t rc = torrent_read_title(&g_parser, seed, a->encoding_mode, &encoding, &keys, title, &title_length);
    if (rc == 0)
        rc = torrent_create(&g_parser, &t->torrent, a->encoding_mode, &t->selected_set);
    if (rc == 0) {
        torrent_set_title(t->torrent, title, title_length);
        torrent_set_text_encoding(t->torrent, encoding);
        rc = torrent_load_seed(t->torrent, seed);
    }
    if (rc != 0)
        KV_TRACE(TRACE_TASK, "BT seed %s not read in mode %u: %s (%d)", seed, a->encoding_mode, status_name(rc), rc);
    return rc;
}

// The snapshot rows, one per selected index in ascending order, and their board.
int32_t make_rows(BtTask* t, const uint32_t* selected, uint32_t count)
{
    void* memory = nullptr;
    // The count is not zero here, because kind_create refuses an empty selection.
    int32_t rc = pool_alloc(sizeof(BtSubFileInfo) * count, &memory);
    if (rc != 0)
        return rc;
    t->rows = static_cast<BtSubFileInfo*>(memory);
    mem_set(t->rows, 0, sizeof(BtSubFileInfo) * count);
    for (uint32_t i = 0; i < count; ++i)
        t->rows[i].index = selected[i];
    // Sorts the indices ascending for the binary search in find_row: 5, 2, 9 becomes 2, 5, 9.
    // Exchanging the index alone is enough, as the other fields are still zero. The time grows
    // with the square of the count.
    for (uint32_t i = 0; i + 1 < count; ++i) {
        for (uint32_t j = i + 1; j < count; ++j) {
            if (t->rows[j].index < t->rows[i].index) {
                uint32_t k = t->rows[i].index;
                t->rows[i].index = t->rows[j].index;
                t->rows[j].index = k;
            }
        }
    }
    // If this fails the rows stay in the task and free_task releases them.
    return sharebrd_create(t->rows, &t->board);
}

int32_t make_states(BtTask* t, const uint32_t* selected, uint32_t count)
{
    // Holds the default before the lookup, so a missing setting leaves a limit of 1 KiB.
    int32_t min_accel_kib = 1;
    (void)settings_get_int("bt.min_bt_accelerate_file_size", &min_accel_kib);  // absent: 1
    for (uint32_t i = 0; i < count; ++i) {
        TorrentFileInfo* info = nullptr;
        int32_t rc = torrent_get_file_info(t->torrent, selected[i], &info);
        void* memory = nullptr;
        if (rc == 0)
            rc = pool_alloc(sizeof(BtSubFileState), &memory);
        // States already in the map are left there; kind_create calls free_task on any error, and
        // that frees them.
        if (rc != 0)
            return rc;
        auto* s = static_cast<BtSubFileState*>(memory);
        mem_set(s, 0, sizeof *s);
        s->index = selected[i];
        // The name is borrowed from the torrent's file info, so the torrent must outlive the
        // states; free_task keeps that order.
        s->name = info->name;
        s->name_length = info->name_length;
        s->size = info->size;
        // Makes the first refresh publish the row, which until then holds only its index.
        s->changed = 1;
        // The limit is inclusive: at 1 KiB a sub-file of 1024 bytes is never accelerated, while
        // one of 1025 bytes may be. A setting of 0 or less turns the limit off.
        if (min_accel_kib > 0 && info->size <= static_cast<uint64_t>(min_accel_kib) * 1024)
            s->accel_state = BT_ACCEL_NEVER;
        MapPair pair{s->index, s};
        // The map takes over the state only when the insert succeeds, so a refused one is freed
        // here.
        if ((rc = map_insert(&t->states, &pair)) != 0) {
            pool_free(s);
            return rc;
        }
        t->selected_size += s->size;
    }
    return 0;
}

// How a failure is cleaned up depends on how far the creation got. Before the data manager is up,
// the task is freed at once and out stays null. Once it is up, out is set in spite of the error
// code, and the record lives on until link_released frees it.
int32_t kind_create(const TaskCreateArgs* a, DownloadTask** out)
{
    *out = nullptr;
    if (g_enabled == 0)
        return BT_ERR_BT_DISABLED;
    char folder[DT_FOLDER_MAX + 1];
    size_t folder_length = 0;
    int32_t rc = dt_save_folder(a, folder, &folder_length);
    if (rc != 0)
        return rc;
    void* memory = nullptr;
    if ((rc = pool_alloc(sizeof(BtTask), &memory)) != 0)
        return rc;
    auto* t = static_cast<BtTask*>(memory);
    // Zeroing comes before any other step, because free_task tells from null members what was
    // never made.
    mem_set(t, 0, sizeof *t);
    dt_set_kind(&t->head, TASK_KIND_BT);
    set_init(&t->selected_set, set_compare_pointers);
    map_init(&t->states, compare_index);
    map_init(&t->accels, compare_index);
    const uint32_t* selected = a->selected;
    uint32_t count = a->selected_count;
    // The selection: at least one, none repeated (the parser checks the range).
    if (selected == nullptr || count == 0)
        rc = BT_ERR_INVALID_FILE_INDEX;
    for (uint32_t i = 0; rc == 0 && i < count; ++i) {
        // The set holds the index itself as the pointer value, so nothing is allocated for the key
        // and equal indices collide.
        rc = set_insert(&t->selected_set, reinterpret_cast<void*>(static_cast<uintptr_t>(selected[i])));
        if (rc == MAP_DUPLICATE_KEY)
            rc = BT_ERR_INVALID_FILE_INDEX;
    }
    if (rc == 0)
        rc = load_torrent(t, a);
    // The same torrent may be in the task manager only once. The info hash is known only after the
    // seed is loaded, so the test can't come earlier.
    if (rc == 0 && tm_has_bt_task_with_info_hash(t->torrent->info_hash))
        rc = DT_ERR_ORIGIN_RESOURCE_EXIST;
    if (rc == 0) {
        for (uint32_t i = 0; i < count; ++i) {
            if (selected[i] >= torrent_get_file_count(t->torrent))
                rc = BT_ERR_INVALID_FILE_INDEX;
        }
        if (count > torrent_get_file_count(t->torrent))
            rc = BT_ERR_INVALID_FILE_INDEX;
    }
    t->selected_count = count;
    if (rc == 0)
        rc = make_rows(t, selected, count);
    if (rc == 0)
        rc = make_states(t, selected, count);
    // The data manager is not initialised yet; its address and its table's are valid already
    // because both are embedded in the task record.
    if (rc == 0)
        rc = connect_manager_init_bt(&t->head.connect_manager, &t->dm, on_resource_removed, &t->dm.table);
    if (rc != 0) {
        KV_TRACE(TRACE_TASK, "BT task not made: %s (%d)", status_name(rc), rc);
        free_task(t);
        return rc;
    }
    connect_manager_set_task(&t->head.connect_manager, &t->head);
    BtTaskLink link{t, &t->head.dispatcher, link_loaded, link_ended, link_all_ended, link_released, link_closing};
    rc = bt_data_manager_init(&t->dm, &link, t->torrent, selected, count, folder);
    if (rc != 0) {
        KV_TRACE(TRACE_TASK, "BT task not made: %s (%d)", status_name(rc), rc);
        connect_manager_uninit(&t->head.connect_manager);
        free_task(t);
        return rc;
    }
    // From here on the data manager has to be released, and the record may go only after that has
    // been answered.
    t->dm_ready = 1;
    DispatcherSource source;
    bt_data_manager_source(&t->dm, &source);
    rc = dispatcher_init(&t->head.dispatcher, &source, &t->head.connect_manager);
    if (rc != 0) {
        // The caller waits for the release; the task goes with it.
        KV_TRACE(TRACE_TASK, "BT task not made: %s (%d)", status_name(rc), rc);
        connect_manager_uninit(&t->head.connect_manager);
        dispatcher_clear(&t->head.dispatcher);
        // The flag and out are set before the release, since link_released frees the task only
        // when it finds a flag set. The task must not be touched after the release call.
        t->create_failed = 1;
        *out = &t->head;
        bt_data_manager_release(&t->dm);
        return rc;
    }
    *out = &t->head;
    return 0;
}

// ---- The kind's table ---------------------------------------------------------------------------

int32_t kind_start(DownloadTask* task)
{
    // A task can be started only from the idle state, so a failed or stopped one is refused.
    if (task->state != TASK_STATE_IDLE)
        return DT_ERR_TASK_IS_NOT_READY;
    int32_t rc = vz_get_time(&task->start_time);
    if (rc == 0)
        rc = dispatcher_start(&task->dispatcher);
    if (rc != 0) {
        // Sub-files may already have asked the hub while the dispatcher was starting, so their
        // queries are dropped along with the failed start.
        stop_hub_queries(bt(task));
        dt_set_failed(task, rc);
        return rc;
    }
    task->state = TASK_STATE_RUNNING;
    return 0;
}

int32_t kind_stop(DownloadTask* task)
{
    (void)reporter_send_emb_bt_task_event(task);
    // Queries and accelerators end before the common stop, so neither goes on working for a task
    // that is already stopped.
    stop_hub_queries(bt(task));
    bt_accel_stop_all(bt(task));
    dt_stop_common(task);
    return 0;
}

int32_t kind_remove(DownloadTask* task)
{
    BtTask* t = bt(task);
    // No reader may reach the rows once they can go.
    tm_bt_table_remove(task->id);
    stop_hub_queries(t);
    bt_accel_stop_all(t);
    // The dispatcher stops first, then the connect manager goes, and only then is the dispatcher
    // cleared; kind_abandon keeps the same order.
    dispatcher_stop(&task->dispatcher);
    connect_manager_uninit(&task->connect_manager);
    dispatcher_clear(&task->dispatcher);
    // The data manager has already been released, so no callback will come to free the task later.
    if (t->dm_ready == 0) {
        free_task(t);
        return 0;
    }
    // Must be set before the release, because link_released frees the task and answers the waiting
    // caller only when it sees this flag.
    t->delete_pending = 1;
    bt_data_manager_release(&t->dm);
    return TM_ERR_WAIT_FOR_SIGNAL;
}

int32_t kind_refresh(DownloadTask* task)
{
    BtTask* t = bt(task);
    // A refresh that itself moves the task into an end state still runs down to publish_rows, so
    // the last figures reach the rows; refreshes after that are refused here.
    if (task->state != TASK_STATE_RUNNING && task->state != TASK_STATE_HELD)
        return DT_ERR_TASK_NOT_RUNNING;
    uint32_t status = bt_data_manager_get_status(&t->dm);
    if (status == BT_DM_RUNNING) {
        // A held task can come back to running, so an old failure code is cleared too.
        task->state = TASK_STATE_RUNNING;
        task->failure_code = 0;
    } else if (status == BT_DM_SUCCEEDED) {
        task->state = TASK_STATE_SUCCEEDED;
    } else if (status == 150) {
        task->state = TASK_STATE_HELD;
    } else {
        // Any other status is itself the failure code.
        dt_set_failed(task, static_cast<int32_t>(status));
    }
    TaskStats& s = task->stats;
    s.progress = bt_data_manager_get_progress(&t->dm);
    // The size of the selected sub-files only, summed in make_states, not that of the whole
    // torrent.
    s.file_size = t->selected_size;
    s.received = t->dm.received_total;
    s.written = t->dm.stored_total;
    if (s.written != 0)
        task->file_status = TASK_FILE_OPENED;
    dt_update_stats(task);
    bt_accel_refresh_all(t);
    // New accelerators are chosen only while the task runs and has fewer than the allowed number.
    if (task->state == TASK_STATE_RUNNING && set_size(&t->accels) < bt_accel_max_count())
        bt_accel_choose(t);
    // Comes last so that the rows can carry what the accelerator calls above changed in the
    // states.
    publish_rows(t);
    return 0;
}

void kind_periodic(DownloadTask* task)
{
    bt_data_manager_periodic(&bt(task)->dm);
}

int32_t kind_file_name(DownloadTask* task, char* buffer, uint32_t* length)
{
    const Torrent* torrent = bt(task)->torrent;
    uint32_t n = torrent->title_length;
    // On entry the length is the buffer's size and must leave room for a terminator; on success it
    // becomes the title's length without it. For a title of 10 bytes, a buffer of 10 is refused
    // with 11 as the size needed, and a buffer of 11 succeeds and answers 10.
    if (*length <= n) {
        *length = n + 1;
        return DT_ERR_BUFFER_NOT_ENOUGH;
    }
    // Zeroing the whole buffer supplies the terminator after the copied title.
    mem_set(buffer, 0, *length);
    mem_copy(buffer, torrent->title, n);
    *length = n;
    return 0;
}

int32_t kind_bt_row(DownloadTask* task, TmBtRow* row)
{
    BtTask* t = bt(task);
    row->task_id = task->id;
    row->sub_file_count = t->selected_count;
    // The row carries pointers to the live board and rows, not copies, so it must be out of the
    // task manager's table before they are freed; kind_remove does that first.
    row->board = t->board;
    row->table = t->rows;
    return 0;
}

// After the engine thread ended: nothing more is delivered, so everything goes at once.
void kind_abandon(DownloadTask* task)
{
    BtTask* t = bt(task);
    dispatcher_stop(&task->dispatcher);
    connect_manager_uninit(&task->connect_manager);
    dispatcher_clear(&task->dispatcher);
    // Both flags are cleared so that link_released, if the release calls it, leaves the task
    // alone; it is freed once, below.
    t->delete_pending = 0;
    t->create_failed = 0;
    bt_data_manager_release(&t->dm);
    free_task(t);
}

// The entries are matched by position, so their order must follow the fields of DtKindOps.
const DtKindOps kBtKind = {
    kind_create,     // create: the seed read, the selection checked, the data manager made
    kind_start,      // start
    kind_stop,       // stop
    kind_remove,     // remove: answered once the data manager has released everything
    kind_refresh,    // refresh: task state from the data manager, sub-file rows
    kind_periodic,   // periodic: the data manager's pass
    kind_file_name,  // get_file_name: the torrent's title
    nullptr,         // get_cid: sub-files have their own
    nullptr,         // add_server_resource: sources are per sub-file
    nullptr,         // has_url: no URL
    nullptr,         // has_cid: per sub-file
    bt_task_has_gcid,  // has_gcid: any selected sub-file's
    kind_bt_row,     // bt_row: the snapshot table
    kind_abandon,    // abandon
};

int32_t parser_down()
{
    // The flag makes a repeated call, or one after a failed init, do nothing.
    if (g_parser_up)
        (void)torrent_module_uninit(&g_parser);
    g_parser_up = false;
    return 0;
}

}  // namespace

int32_t bt_module_init()
{
    int32_t rc = torrent_module_init(&g_parser, &TORRENT_PARSER_ENGINE);
    if (rc != 0)
        return rc;
    g_parser_up = true;
    g_enabled = 1;
    (void)settings_get_int("bt.enable_bt_download", &g_enabled);  // absent or refused: enabled
    bt_data_manager_module_init();
    g_dm_up = true;
    // Registered last, so no task can be created before the parser and the data manager module are
    // up. A refusal undoes both through bt_module_uninit.
    if ((rc = dt_register_kind(TASK_KIND_BT, &kBtKind)) != 0)
        bt_module_uninit();
    return rc;
}

int32_t bt_module_uninit()
{
    // Runs in the reverse order of bt_module_init. The entry is cleared only if it is this table,
    // so another registration under the same kind is left in place.
    if (dt_kind_ops(TASK_KIND_BT) == &kBtKind)
        (void)dt_register_kind(TASK_KIND_BT, nullptr);
    if (g_dm_up)
        (void)bt_data_manager_module_uninit();
    g_dm_up = false;
    return parser_down();
}

// The parser is ready for use only between bt_module_init and bt_module_uninit.
TorrentParser* bt_engine_parser()
{
    return &g_parser;
}

int32_t bt_task_get_sub_file_info(const TmBtRow* row, uint32_t index, void* out)
{
    // Doesn't wait: if the board can't be locked, the error goes back and the caller may try
    // again.
    int32_t rc = sharebrd_try_lock_consumer(row->board, nullptr);
    if (rc != 0)
        return rc;
    const BtSubFileInfo* found = find_row(static_cast<BtSubFileInfo*>(row->table), row->sub_file_count, index);
    // The copy is made under the lock so that it can't mix old and new fields. The out buffer must
    // hold a whole BtSubFileInfo.
    if (found != nullptr)
        mem_copy(out, found, sizeof *found);
    sharebrd_unlock_consumer(row->board);
    return found != nullptr ? 0 : BT_ERR_INVALID_FILE_INDEX;
}

bool bt_task_has_info_hash(DownloadTask* task, const uint8_t* hash)
{
    // The kind is tested first, because the cast to BtTask is valid only for a BT task.
    return task->kind == TASK_KIND_BT && std::memcmp(bt(task)->torrent->info_hash, hash, TORRENT_HASH_SIZE) == 0;
}

bool bt_task_has_gcid(DownloadTask* task, const uint8_t* gcid)
{
    int32_t index = 0;
    return bt_task_find_by_gcid(task, gcid, &index) != nullptr;
}

ConnectManager* bt_task_find_by_gcid(DownloadTask* task, const uint8_t* gcid, int32_t* index)
{
    if (task->kind != TASK_KIND_BT || gcid == nullptr)
        return nullptr;
    BtTask* t = bt(task);
    ConnectManager* found = nullptr;
    // The walk can't be broken off, so the test on found makes the first match, the one with the
    // lowest index, stand. The index is written only on a match.
    each_state(t, [&](BtSubFileState* s) {
        uint8_t own[SHA1_DIGEST_BYTES];
        if (found == nullptr && bt_data_manager_get_sub_file_gcid(&t->dm, s->index, own) &&
            mem_equal(own, gcid, SHA1_DIGEST_BYTES)) {
            // All sub-files share the task's one connect manager, so the caller needs the index as
            // well to know which sub-file matched.
            found = &task->connect_manager;
            *index = static_cast<int32_t>(s->index);
        }
    });
    return found;
}
