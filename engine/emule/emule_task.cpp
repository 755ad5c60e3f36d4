#include "engine/emule/emule_task.h"

#include "base/containers/byte_buffer.h"
#include "base/device/date_time.h"
#include "base/device/device_info.h"
#include "base/file/file.h"
#include "base/file/path.h"
#include "base/loop/event_loop.h"
#include "base/memory/pool.h"
#include "base/settings/settings.h"
#include "base/text/number.h"
#include "base/text/string.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/data_manager_status.h"
#include "engine/emule/emule_status.h"
#include "engine/engine_status.h"
#include "engine/net/hub/hub_packet.h"
#include "engine/net/hub/res_query.h"
#include "engine/net/hub/res_query_packet.h"
#include "engine/net/report/report_commands.h"
#include "engine/task_manager.h"

#include <cstring>

namespace {

constexpr uint32_t kPathMax = 255;          // a whole path, and a folder with its separator
constexpr size_t kStateEndingLength = 7;    // ".kx.cfg", the longest of the download's files
constexpr uint32_t kHubBody = 68;           // the query's fields after the 12-byte prefix
constexpr uint32_t kWantedSources = 20;
constexpr uint8_t kWantedPeers = 20;
constexpr uint8_t kPeerNetworkClass = 4;
constexpr uint8_t kBonusSources = 0;
constexpr uint32_t kAnswerFound = 20;       // offsets in the hub's answer
constexpr uint32_t kIdLength = 20;

List g_tasks;                 // started eMule tasks
uint32_t g_accelerate_timer;  // the 60 s pass
bool g_module_up;
int32_t g_enabled = 1;

EmuleTask* emule(DownloadTask* task)
{
    return reinterpret_cast<EmuleTask*>(task);
}

EmuleTask* task_of(void* owner)
{
    auto* o = static_cast<TaskOwner*>(owner);
    return o != nullptr ? reinterpret_cast<EmuleTask*>(o->task) : nullptr;
}

bool p2sp_enabled()
{
    int32_t on = 1;
    (void)settings_get_int("emule.enable_p2sp", &on);  // absent or refused: the hubs are asked
    return on != 0;
}

bool plain_name(const char* name)
{
    size_t n = string_len(name);
    if (n == 0 || n > ED2K_NAME_MAX || string_cmp(name, ".") == 0 || string_cmp(name, "..") == 0 ||
        vz_is_valid_file_name(name) != 1)
        return false;
    for (size_t i = 0; i < n; ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

// ---- Query statistics ------------------------------------------------------------------------------

void sent_now(EmuleTask* t, uint32_t hub)
{
    t->state[hub] = EMULE_QUERY_ASKING;
    vz_get_tick_count(&t->stats[hub].send_tick);
}

void answered(EmuleTask* t, uint32_t hub, bool failed)
{
    EmuleQueryStats& s = t->stats[hub];
    uint32_t now = 0;
    vz_get_tick_count(&now);
    uint32_t elapsed = now - s.send_tick;
    if (elapsed > 0x80000000u)
        elapsed = 0;  // the clock went backwards
    if (elapsed > s.longest)
        s.longest = elapsed;
    if (s.answers + s.failures == 0 || elapsed < s.shortest)
        s.shortest = elapsed;
    uint64_t total = static_cast<uint64_t>(s.mean) * (s.answers + s.failures) + elapsed;
    s.mean = static_cast<uint32_t>(total / (s.answers + s.failures + 1));
    if (failed)
        ++s.failures;
    else
        ++s.answers;
    t->state[hub] = failed ? EMULE_QUERY_FAILED : EMULE_QUERY_ANSWERED;
}

// ---- Server hub and peer queries ---------------------------------------------------------------------

// A hub's answer (or its failure) for the task that owns the query; the task, or null when the
// owner has none (the answer is then dropped).
EmuleTask* on_answer(void* owner, uint32_t hub, int32_t status)
{
    EmuleTask* t = task_of(owner);
    if (t != nullptr)
        answered(t, hub, status != 0);
    return t;
}

void on_shub_answer(void* owner, int32_t status, const ShubAnswer*)
{
    on_answer(owner, EMULE_HUB_SERVER, status);
}

void on_phub_answer(void* owner, int32_t status, uint8_t, uint32_t)
{
    on_answer(owner, EMULE_HUB_PEER, status);
}

void on_partner_answer(void* owner, int32_t status, uint8_t, uint32_t)
{
    on_answer(owner, EMULE_HUB_PARTNER_CDN, status);
}

void on_tracker_answer(void* owner, int32_t status, uint8_t, uint32_t, uint32_t tag)
{
    EmuleTask* t = on_answer(owner, EMULE_HUB_TRACKER, status);
    if (t != nullptr && status == 0)
        t->tracker_tag = tag;
}

// At most three server-hub queries, one at a time: by cid, size and gcid when the gcid is known,
// else by cid and size with the placeholder origin.
void query_server_hub(EmuleTask* t)
{
    if (t->state[EMULE_HUB_SERVER] == EMULE_QUERY_ASKING || t->shub_serial >= EMULE_MAX_SHUB_QUERIES)
        return;
    EmuleDataManager* dm = t->dm;
    bool with_gcid = dm->hub_ids_known != 0 && id20_is_valid(dm->hub_gcid) == 1;
    const void* key = with_gcid ? static_cast<const void*>(dm->hub_gcid) : HUB_PLACEHOLDER_URL;
    if (res_query_shub_by_cid(&t->owner, on_shub_answer, dm->hub_cid, dm->file_size, with_gcid ? 1 : 0, key, 1,
                              kWantedSources, kBonusSources, t->shub_serial, 0) != 0) {
        t->state[EMULE_HUB_SERVER] = EMULE_QUERY_FAILED;
        return;
    }
    ++t->shub_serial;
    sent_now(t, EMULE_HUB_SERVER);
}

void query_peers(EmuleTask* t)
{
    EmuleDataManager* dm = t->dm;
    if (t->state[EMULE_HUB_PEER] != EMULE_QUERY_ASKING) {
        if (res_query_phub(&t->owner, on_phub_answer, dm->hub_cid, dm->hub_gcid, dm->file_size, kWantedPeers,
                           kPeerNetworkClass) != 0)
            t->state[EMULE_HUB_PEER] = EMULE_QUERY_FAILED;
        else
            sent_now(t, EMULE_HUB_PEER);
    }
    if (t->state[EMULE_HUB_TRACKER] != EMULE_QUERY_ASKING) {
        if (res_query_tracker(&t->owner, on_tracker_answer, t->tracker_tag, dm->hub_gcid, dm->file_size, kWantedPeers,
                              nullptr, 0) != 0)
            t->state[EMULE_HUB_TRACKER] = EMULE_QUERY_FAILED;
        else
            sent_now(t, EMULE_HUB_TRACKER);
    }
    if (t->state[EMULE_HUB_PARTNER_CDN] != EMULE_QUERY_ASKING) {
        if (res_query_partner_cdn(&t->owner, on_partner_answer, dm->hub_cid, dm->hub_gcid, dm->file_size) != 0)
            t->state[EMULE_HUB_PARTNER_CDN] = EMULE_QUERY_FAILED;
        else
            sent_now(t, EMULE_HUB_PARTNER_CDN);
    }
}

void cancel_queries(EmuleTask* t)
{
    const int32_t kinds[] = {HUB_KIND_EMULE, HUB_KIND_SERVER, HUB_KIND_PEER, HUB_KIND_TRACKER, HUB_KIND_PARTNER_CDN};
    for (int32_t kind : kinds)
        res_query_cancel(&t->owner, kind);
    for (uint32_t& s : t->state) {
        if (s == EMULE_QUERY_ASKING)
            s = EMULE_QUERY_NONE;
    }
    if (t->dm != nullptr)
        emule_data_manager_set_hashes_pending(t->dm, false);
}

// ---- eMule hub -----------------------------------------------------------------------------------------

void on_emule_answer(int32_t status, const uint8_t* answer, uint32_t length, void* owner)
{
    EmuleTask* t = task_of(owner);
    if (t == nullptr)
        return;
    if (status != 0 || answer == nullptr) {
        KV_TRACE(TRACE_TASK, "task %u: eMule hub failed (%d)", t->head.id, status);
        answered(t, EMULE_HUB_EMULE, true);
        emule_data_manager_set_hashes_pending(t->dm, false);
        return;
    }
    if (emule_task_apply_hub_answer(t, answer, length) != 0) {
        // A malformed answer counts as failed, so that the next pass asks again.
        KV_TRACE(TRACE_TASK, "task %u: eMule hub answer malformed (%u bytes)", t->head.id, length);
        answered(t, EMULE_HUB_EMULE, true);
        emule_data_manager_set_hashes_pending(t->dm, false);
    }
}

// ---- Ends -------------------------------------------------------------------------------------------

// The task fails with the code; its usage event says so (a report changes nothing here).
void fail_task(EmuleTask* t, int32_t code)
{
    dt_set_failed(&t->head, code);
    (void)reporter_send_emb_emule_event(&t->head, nullptr, REPORT_EMULE_FAILED);
}

// The file is complete and every part verified: the usage event, the statistics hub's report,
// and the eMule hub's when it had no record of the file.
void report_finished(EmuleTask* t)
{
    (void)reporter_send_emb_emule_event(&t->head, nullptr, REPORT_EMULE_FINISHED);
    (void)reporter_send_stat_emule_done(&t->head);
    if (t->unknown_to_hub != 0)
        (void)reporter_send_emulehub_file_report(&t->head);
}

// ---- Data manager's calls --------------------------------------------------------------------------

bool link_running(void* task)
{
    return static_cast<EmuleTask*>(task)->head.state == TASK_STATE_RUNNING;
}

void link_opened(void* task, int32_t status)
{
    auto* t = static_cast<EmuleTask*>(task);
    t->head.file_status = status == 0 ? TASK_FILE_OPENED : TASK_FILE_FAILED;
    if (status != 0 && t->head.state == TASK_STATE_RUNNING)
        fail_task(t, status);
}

void link_status(void* task, int32_t code)
{
    auto* t = static_cast<EmuleTask*>(task);
    if (t->head.state != TASK_STATE_RUNNING)
        return;
    if (code != 0) {
        KV_TRACE(TRACE_TASK, "task %u: ed2k download failed: %d", t->head.id, code);
        fail_task(t, code);
        return;
    }
    // Complete and every part verified: no cid or gcid check follows; the file is closed and
    // moved to its name.
    report_finished(t);
    cancel_queries(t);
    dispatcher_stop(&t->head.dispatcher);
    if (emule_data_manager_close(t->dm) != 0)
        fail_task(t, DATA_MANAGER_WRITE_FAILED);
}

void free_task(EmuleTask* t)
{
    emule_data_manager_destroy(t->dm);
    pool_free(t);
}

void link_closed(void* task)
{
    auto* t = static_cast<EmuleTask*>(task);
    if (t->dm->finished != 0 && t->head.state == TASK_STATE_RUNNING) {
        int32_t rc = emule_data_manager_finish_files(t->dm);
        if (rc == 0) {
            t->head.state = TASK_STATE_SUCCEEDED;
            t->head.failure_code = 0;
        } else {
            fail_task(t, rc);
        }
    }
    if (t->delete_pending != 0) {
        free_task(t);
        tm_answer_pending_call();
    }
}

void leave_list(EmuleTask* t)
{
    if (t->in_list == 0)
        return;
    for (ListNode* n = list_first(&g_tasks); n != list_end(&g_tasks); n = n->next) {
        if (n->data == t) {
            list_erase(&g_tasks, n);
            break;
        }
    }
    t->in_list = 0;
}

// The 60 s pass: hubs asked again for running tasks that may take sources.
int32_t on_accelerate(DeviceRequest*, int32_t status, int16_t, uint32_t, uint32_t id)
{
    if (status != ASYN_STATUS_TIMEOUT || id != g_accelerate_timer)
        return 0;
    if (!connect_manager_can_add_resource() || !p2sp_enabled())
        return 0;
    for (ListNode* n = list_first(&g_tasks); n != list_end(&g_tasks); n = n->next) {
        auto* t = static_cast<EmuleTask*>(n->data);
        if (t->head.state != TASK_STATE_RUNNING)
            continue;
        if (t->state[EMULE_HUB_EMULE] == EMULE_QUERY_ASKING || t->dm->hub_ids_known != 0) {
            if (t->dm->hub_ids_known == 0)
                continue;
            ConnectManager* cm = &t->head.connect_manager;
            if (connect_manager_need_server_res(cm, 0))
                query_server_hub(t);
            if (connect_manager_need_peer_res(cm, 0))
                query_peers(t);
        } else {
            (void)emule_hub_query(t);  // a failure is traced and marks the query failed: asked next tick
        }
    }
    return 0;
}

// ---- The kind's table --------------------------------------------------------------------------------

int32_t kind_create(const TaskCreateArgs* a, DownloadTask** out)
{
    *out = nullptr;
    if (g_enabled == 0)
        return EMULE_DISABLED;
    // The folder with its separator, at most 255 bytes; it must exist.
    char folder[DT_FOLDER_MAX + 1];
    size_t n = 0;
    if (dt_save_folder(a, folder, &n) != 0)
        return DT_ERR_INVALID_FILE_PATH;
    Ed2kLink link;
    int32_t rc = ed2k_link_parse(a->url, a->url != nullptr ? a->url_length : 0, &link);
    if (rc != 0)
        return EMULE_BAD_LINK;
    if (a->name != nullptr && a->name_length != 0) {
        size_t name_length = strnlen(a->name, a->name_length);
        char name[ED2K_NAME_MAX + 1];
        if (name_length > ED2K_NAME_MAX) {
            ed2k_link_release(&link);
            return DT_ERR_INVALID_FILE_NAME;
        }
        mem_copy(name, a->name, name_length);
        name[name_length] = '\0';
        if (!plain_name(name)) {
            ed2k_link_release(&link);
            return DT_ERR_INVALID_FILE_NAME;
        }
        mem_copy(link.name, name, name_length + 1);
    }
    // The data file's and the state file's paths must fit the file layer. The link names the
    // file: a name too long for the folder is not shortened, the task fails at once.
    char finished[2 * kPathMax];
    size_t name_length = string_len(link.name);
    rc = 0;
    if (n + name_length + kStateEndingLength > kPathMax) {
        rc = DATA_MANAGER_NAME_TOO_LONG;
    } else {
        mem_copy(finished, folder, n);
        mem_copy(finished + n, link.name, name_length + 1);
        // A file at the final name is never taken as the download, nor replaced.
        if (vz_check_file_exist(finished) == 1)
            rc = DT_ERR_FILE_EXIST;
    }
    for (ListNode* node = list_first(&tm_get()->tasks); rc == 0 && node != list_end(&tm_get()->tasks);
         node = node->next) {
        auto* other = static_cast<DownloadTask*>(node->data);
        if (other->kind == TASK_KIND_EMULE &&
            mem_equal(emule(other)->dm->file_hash, link.hash, ED2K_HASH_BYTES) != 0)
            rc = DT_ERR_ORIGIN_RESOURCE_EXIST;
    }
    void* memory = nullptr;
    if (rc == 0)
        rc = pool_alloc(sizeof(EmuleTask), &memory);
    if (rc != 0) {
        ed2k_link_release(&link);
        return rc;
    }
    auto* t = static_cast<EmuleTask*>(memory);
    mem_set(t, 0, sizeof *t);
    dt_set_kind(&t->head, TASK_KIND_EMULE);
    t->owner = TaskOwner{&t->head, 0};
    EmuleTaskLink task_link{t, &t->head.dispatcher, link_running, link_opened, link_status, link_closed};
    rc = emule_data_manager_create(&link, folder, &task_link, &t->dm);
    if (rc == 0) {
        rc = connect_manager_init_emule(&t->head.connect_manager, t->dm, emule_data_manager_on_resource_removed,
                                        emule_pipe_interface());
        if (rc == 0) {
            connect_manager_set_task(&t->head.connect_manager, &t->head);
            if (link.web_source[0] != '\0') {
                rc = connect_manager_add_server_resource(&t->head.connect_manager, -1, link.web_source,
                                                         string_len(link.web_source), nullptr, 0, nullptr, 0);
                if (rc == CONNECT_MANAGER_SERVER_KNOWN)
                    rc = 0;
            }
            DispatcherSource source;
            emule_data_manager_source(t->dm, &source);
            if (rc == 0)
                rc = dispatcher_init(&t->head.dispatcher, &source, &t->head.connect_manager);
            if (rc != 0) {
                connect_manager_uninit_emule(&t->head.connect_manager);
                dispatcher_clear(&t->head.dispatcher);
            }
        }
    }
    // The link's ed2k sources are not used by this engine: they go with the link.
    ed2k_link_release(&link);
    if (rc != 0) {
        KV_TRACE(TRACE_TASK, "eMule task not made: %d", rc);
        free_task(t);
        return rc;
    }
    *out = &t->head;
    return 0;
}

int32_t kind_start(DownloadTask* task)
{
    EmuleTask* t = emule(task);
    if (task->state != TASK_STATE_IDLE)
        return DT_ERR_TASK_IS_NOT_READY;
    int32_t rc = vz_get_time(&task->start_time);
    if (rc == 0)
        rc = list_push_back(&g_tasks, t);
    if (rc != 0)
        return rc;
    t->in_list = 1;
    if ((rc = dispatcher_start(&task->dispatcher)) != 0) {
        leave_list(t);
        return rc;
    }
    task->state = TASK_STATE_RUNNING;
    if (p2sp_enabled() && t->state[EMULE_HUB_EMULE] != EMULE_QUERY_ASKING && t->dm->hub_ids_known == 0)
        (void)emule_hub_query(t);  // a failure is traced; the acceleration tick asks again
    return 0;
}

int32_t kind_stop(DownloadTask* task)
{
    EmuleTask* t = emule(task);
    if (task->state == TASK_STATE_STOPPED)
        return DT_ERR_TASK_NOT_RUNNING;
    if (task->state == TASK_STATE_RUNNING)
        (void)reporter_send_emb_emule_event(task, nullptr, REPORT_EMULE_STOPPED);
    cancel_queries(t);
    leave_list(t);
    dt_stop_common(task);
    return 0;
}

int32_t kind_remove(DownloadTask* task)
{
    EmuleTask* t = emule(task);
    cancel_queries(t);
    leave_list(t);
    dispatcher_stop(&task->dispatcher);
    connect_manager_uninit_emule(&task->connect_manager);
    dispatcher_clear(&task->dispatcher);
    t->delete_pending = 1;
    // A close under way (the file completed) ends with the closed call, which frees the task.
    if (t->dm->closing != 0)
        return TM_ERR_WAIT_FOR_SIGNAL;
    if (emule_data_manager_close(t->dm) != 0) {
        free_task(t);
        return 0;
    }
    return TM_ERR_WAIT_FOR_SIGNAL;
}

int32_t kind_refresh(DownloadTask* task)
{
    EmuleTask* t = emule(task);
    if (task->state != TASK_STATE_RUNNING && task->state != TASK_STATE_HELD)
        return DT_ERR_TASK_NOT_RUNNING;
    TaskStats& s = task->stats;
    s.progress = emule_data_manager_get_progress(t->dm);
    s.file_size = t->dm->file_size;
    s.received = emule_data_manager_get_received_bytes(t->dm);
    s.written = emule_data_manager_get_written_bytes(t->dm);
    s.reserved_count = task->connect_manager.reserved;
    ConnectManager* cm = &task->connect_manager;
    if (task->state == TASK_STATE_RUNNING && t->dm->finished == 0 &&
        connect_manager_is_idle(cm, -1) && connect_manager_is_idle(cm, 0)) {
        KV_TRACE(TRACE_TASK, "task %u: no source left", task->id);
        fail_task(t, TASK_FAILURE_NO_SOURCES);
    }
    dt_update_stats(task);
    return 0;
}

int32_t kind_file_name(DownloadTask* task, char* buffer, uint32_t* length)
{
    const char* name = emule(task)->dm->core.name;
    size_t n = string_len(name);
    if (n == 0)
        return DT_ERR_INVALID_FILE_NAME;
    if (emule(task)->dm->core.kx_ending != 0 && n > 3)
        n -= 3;
    if (*length <= n) {
        *length = static_cast<uint32_t>(n + 1);
        return DT_ERR_BUFFER_NOT_ENOUGH;
    }
    mem_set(buffer, 0, *length);
    mem_copy(buffer, name, n);
    *length = static_cast<uint32_t>(n);
    return 0;
}

int32_t kind_add_server(DownloadTask* task, const ServerResourceInfo* info)
{
    int32_t rc = connect_manager_add_server_resource(
        &task->connect_manager, -1, info->url, info->url_length, info->referer,
        info->referer != nullptr ? info->referer_length : 0, info->cookie, info->cookie != nullptr ? info->cookie_length : 0);
    return rc == CONNECT_MANAGER_SERVER_KNOWN ? 0 : rc;
}

bool kind_has_gcid(DownloadTask* task, const uint8_t* gcid)
{
    uint8_t own[SHA1_DIGEST_BYTES];
    return emule_data_manager_get_hub_gcid(emule(task)->dm, own) && id20_equal(own, gcid);
}

// After the engine thread ended: nothing more is delivered, so everything goes at once.
void kind_abandon(DownloadTask* task)
{
    EmuleTask* t = emule(task);
    leave_list(t);
    dispatcher_stop(&task->dispatcher);
    connect_manager_uninit_emule(&task->connect_manager);
    dispatcher_clear(&task->dispatcher);
    free_task(t);
}

const DtKindOps kEmuleKind = {
    kind_create,      // create: the link parsed, the data manager and the sources made
    kind_start,       // start: the eMule hub asked unless the ids are known
    kind_stop,        // stop
    kind_remove,      // remove: answered once the data file has closed
    kind_refresh,     // refresh: figures, and the failure when no source is left
    nullptr,          // periodic: nothing
    kind_file_name,   // get_file_name: the name without ".kx"
    nullptr,          // get_cid: not for eMule tasks
    kind_add_server,  // add_server_resource
    nullptr,          // has_url: no URL
    nullptr,          // has_cid: no content id of its own
    kind_has_gcid,    // has_gcid: the hub's gcid
    nullptr,          // bt_row: not a BT task
    kind_abandon,     // abandon
};

}  // namespace

int32_t emule_task_module_init()
{
    g_enabled = 1;
    (void)settings_get_int("emule.enable_bt_download", &g_enabled);  // absent or refused: enabled
    list_init(&g_tasks);
    int32_t rc =
        asyn_start_timer(on_accelerate, ASYN_REPEAT_FOREVER, EMULE_ACCELERATE_MS, 0, 0, &g_accelerate_timer);
    if (rc == 0)
        rc = dt_register_kind(TASK_KIND_EMULE, &kEmuleKind);
    if (rc != 0) {
        // The engine's start takes down only the modules started before this one.
        KV_TRACE(TRACE_TASK, "eMule task module: start failed: %d %s", rc, status_name(rc));
        emule_task_module_uninit();
        return rc;
    }
    g_module_up = true;
    return 0;
}

int32_t emule_task_module_uninit()
{
    if (g_accelerate_timer != 0)
        asyn_cancel_timer(g_accelerate_timer);
    g_accelerate_timer = 0;
    if (dt_kind_ops(TASK_KIND_EMULE) == &kEmuleKind)
        (void)dt_register_kind(TASK_KIND_EMULE, nullptr);  // a kind of the table
    list_clear(&g_tasks);
    g_module_up = false;
    return 0;
}

int32_t emule_hub_query(EmuleTask* t)
{
    uint8_t packet[HUB_PLAIN_PREFIX + kHubBody];
    uint8_t* at = packet;
    int32_t left = sizeof packet;
    uint8_t peer_id[HUB_PEER_ID_BYTES] = {};
    (void)peer_id_get(peer_id, sizeof peer_id);  // without an id yet the field stays zero
    // The long header carries the first eight bytes of the body and the command.
    int32_t rc = hub_packet_write_long_header(&at, &left, 0, kHubBody, HUB_CMD_EMULE_QUERY);
    if (rc == 0)
        rc = buffer_set_u32(&at, &left, HUB_PEER_ID_BYTES);
    if (rc == 0)
        rc = buffer_set_bytes(&at, &left, peer_id, HUB_PEER_ID_BYTES);
    if (rc == 0)
        rc = buffer_set_u32(&at, &left, ED2K_HASH_BYTES);
    if (rc == 0)
        rc = buffer_set_bytes(&at, &left, t->dm->file_hash, ED2K_HASH_BYTES);
    if (rc == 0)
        rc = buffer_set_u64(&at, &left, t->dm->file_size);
    if (rc == 0)
        rc = buffer_set_u32(&at, &left, 1);
    if (rc == 0)
        rc = buffer_set_u32(&at, &left, 0);  // the extra field's length: none
    if (rc == 0)
        rc = buffer_set_u32(&at, &left, 0);
    static_assert(sizeof packet == 80, "the eMule hub query is 80 plain bytes");
    char header[512];
    uint32_t header_length = sizeof header;
    if (rc == 0 && left == 0)
        rc = res_query_build_post_header(header, &header_length, hub_packet_wire_length(sizeof packet), HUB_KIND_EMULE);
    else if (rc == 0)
        rc = BUFFER_OVERFLOW;
    void* block = nullptr;
    if (rc == 0)
        rc = pool_alloc(header_length + sizeof packet + HUB_CIPHER_BLOCK, &block);
    uint32_t wire = sizeof packet;
    if (rc == 0) {
        auto* bytes = static_cast<uint8_t*>(block);
        mem_copy(bytes, header, header_length);
        mem_copy(bytes + header_length, packet, sizeof packet);
        if ((rc = hub_packet_encrypt(bytes + header_length, &wire)) == 0)
            rc = res_query_emule_hub_send(HUB_KIND_EMULE, 0, reinterpret_cast<uint8_t**>(&block), header_length + wire,
                                          on_emule_answer, &t->owner);
        else
            pool_free(block);
    }
    if (rc != 0) {
        KV_TRACE(TRACE_TASK, "task %u: eMule hub query not sent: %d", t->head.id, rc);
        t->state[EMULE_HUB_EMULE] = EMULE_QUERY_FAILED;
        return rc;
    }
    sent_now(t, EMULE_HUB_EMULE);
    // Parts without hashes wait for the answer.
    emule_data_manager_set_hashes_pending(t->dm, true);
    return 0;
}

int32_t emule_task_apply_hub_answer(EmuleTask* t, const uint8_t* answer, uint32_t length)
{
    const uint8_t* at = answer;
    int32_t left = static_cast<int32_t>(length);
    if (length < kAnswerFound + 1 || length > HUB_REPLY_LIMIT)
        return -1;
    at += kAnswerFound;
    left -= static_cast<int32_t>(kAnswerFound);
    uint8_t found = 0;
    uint32_t has_record = 0;
    (void)buffer_get_u8(&at, &left, &found);
    if (found != 0 && buffer_get_u32(&at, &left, &has_record) != 0)
        return -1;
    bool known = found != 0 && has_record != 0;
    if (!known) {
        // An answer for the statistics, but the query's state is failed: the hub has no record.
        answered(t, EMULE_HUB_EMULE, false);
        t->state[EMULE_HUB_EMULE] = EMULE_QUERY_FAILED;
        t->unknown_to_hub = 1;
        emule_data_manager_set_hashes_pending(t->dm, false);
        KV_TRACE(TRACE_TASK, "task %u: the eMule hub does not know the file", t->head.id);
        return 0;
    }
    uint32_t hash_length = 0;
    uint8_t hub_hash[kIdLength];
    uint32_t part_bytes = 0;
    if (buffer_get_u32(&at, &left, &hash_length) != 0 || hash_length != kIdLength ||
        buffer_get_bytes(&at, &left, hub_hash, kIdLength) != 0 || buffer_get_u32(&at, &left, &part_bytes) != 0 ||
        left < 0 || part_bytes > static_cast<uint32_t>(left))
        return -1;
    const uint8_t* parts = at;
    at += part_bytes;
    left -= static_cast<int32_t>(part_bytes);
    uint32_t cid_length = 0;
    uint32_t gcid_length = 0;
    uint8_t cid[kIdLength];
    uint8_t gcid[kIdLength];
    uint32_t tail[3];
    if (buffer_get_u32(&at, &left, &cid_length) != 0 || cid_length != kIdLength ||
        buffer_get_bytes(&at, &left, cid, kIdLength) != 0 || buffer_get_u32(&at, &left, &gcid_length) != 0 ||
        gcid_length != kIdLength || buffer_get_bytes(&at, &left, gcid, kIdLength) != 0 ||
        buffer_get_u32(&at, &left, &tail[0]) != 0 || buffer_get_u32(&at, &left, &tail[1]) != 0 ||
        buffer_get_u32(&at, &left, &tail[2]) != 0)
        return -1;
    answered(t, EMULE_HUB_EMULE, false);
    EmuleDataManager* dm = t->dm;
    emule_data_manager_set_hub_ids(dm, cid, gcid);
    emule_data_manager_set_hub_hash(dm, hub_hash, kIdLength);
    if (part_bytes != 0 && !emule_data_manager_set_part_hashes(dm, parts, part_bytes))
        KV_TRACE(TRACE_TASK, "task %u: the eMule hub's part hashes are not the file's", t->head.id);
    emule_data_manager_set_hashes_pending(dm, false);
    if (t->head.state == TASK_STATE_RUNNING && p2sp_enabled()) {
        query_server_hub(t);
        query_peers(t);
    }
    return 0;
}
