/*
 * Carries out the steps that the kinds of download task share: checking the save folder, starting
 * and stopping the dispatcher, and turning connection counters into the figures that callers read.
 * Each kind's table of functions sits in one global array and is looked up by kind number. A task
 * is given its kind first, is started over a dispatcher source, has its figures refreshed by
 * dt_update_stats and then copied out by dt_fill_task_info. Servers and peers found for a task
 * come in through the two add functions, which reach its connect manager through the owner record.
 */
#include "engine/download_task.h"

#include "base/device/date_time.h"
#include "base/file/file.h"
#include "base/file/path.h"
#include "base/text/string.h"
#include "base/status.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/engine_status.h"
#include "engine/p2sp/p2sp_task.h"

#include <cstring>

namespace {

// A slot is null until its kind registers, so a lookup can give null for a valid kind number too.
const DtKindOps* g_kinds[TASK_KIND_COUNT];

// A size of 0 means that the size is not known yet, so the count then passes through unclipped.
uint64_t clip(uint64_t bytes, uint64_t size)
{
    return size != 0 && bytes > size ? size : bytes;
}

}  // namespace

int32_t dt_save_folder(const TaskCreateArgs* a, char* folder, size_t* length)
{
    size_t n = a->path != nullptr ? strnlen(a->path, a->path_length) : 0;
    bool has_sep = n > 0 && (a->path[n - 1] == '/' || vz_path_last_sep(a->path, n) == static_cast<ptrdiff_t>(n - 1));
    // The limit covers the separator still to be added: 255 bytes ending in one pass, while 255
    // bytes without one would need 256 and are refused.
    if (n == 0 || n + (has_sep ? 0 : 1) > DT_FOLDER_MAX)
        return DT_ERR_INVALID_FILE_PATH;
    mem_copy(folder, a->path, n);
    if (!has_sep)
        folder[n++] = '\\';
    folder[n] = '\0';
    *length = n;
    // The folder and its length are already filled in when this check fails, so a caller must go
    // by the result.
    return vz_check_file_exist(folder) == 1 ? 0 : DT_ERR_INVALID_FILE_PATH;
}

// Keeps the pointer and not a copy, so the table must live as long as it is registered. A second
// registration replaces the first without an error.
int32_t dt_register_kind(uint32_t kind, const DtKindOps* ops)
{
    if (kind >= TASK_KIND_COUNT)
        return INVALID_ARGUMENT;
    g_kinds[kind] = ops;
    return 0;
}

const DtKindOps* dt_kind_ops(uint32_t kind)
{
    return kind < TASK_KIND_COUNT ? g_kinds[kind] : nullptr;
}

void dt_set_failed(DownloadTask* task, int32_t code)
{
    // Tested before the state changes: a task that fails again gives no second trace line, though
    // the newer code still replaces the older one.
    if (task->state != TASK_STATE_FAILED)
        KV_TRACE(TRACE_TASK, "task %u: failed: %s (%d)", task->id,
                 code == TASK_FAILURE_NO_SOURCES ? "no source left" : status_name(code), code);
    task->state = TASK_STATE_FAILED;
    task->failure_code = code;
}

void dt_set_kind(DownloadTask* task, uint32_t kind)
{
    task->kind = kind;
    task->state = TASK_STATE_IDLE;
}

void dt_fill_task_info(const DownloadTask* task, EngineTaskInfo* info)
{
    const TaskStats& s = task->stats;
    *info = EngineTaskInfo{};
    info->task_id = task->id;
    info->total_speed = s.total_speed;
    info->server_speed = s.server_speed;
    info->peer_speed = s.peer_speed;
    info->progress = s.progress;
    info->working_server_pipes = s.working_server_pipes;
    info->connecting_server_pipes = s.connecting_server_pipes;
    info->working_peer_pipes = s.working_peer_pipes;
    info->connecting_peer_pipes = s.connecting_peer_pipes;
    info->file_size = s.file_size;
    info->state = task->state;
    info->failure_code = static_cast<uint32_t>(task->failure_code);
    info->start_time = task->start_time;
    info->refresh_time = task->refresh_time;
    info->file_status = task->file_status;
    // With 900 bytes received, 200 more in the pipes and a file size of 1000, the sum of 1100 is
    // shown as 1000.
    info->received_bytes = clip(s.received + s.in_pipes, s.file_size);
    info->written_bytes = clip(s.written, s.file_size);
}

int32_t dt_start_common(DownloadTask* task, const DispatcherSource* source)
{
    int32_t rc = vz_get_time(&task->start_time);
    if (rc != 0)
        return rc;
    if ((rc = dispatcher_init(&task->dispatcher, source, &task->connect_manager)) == 0)
        rc = dispatcher_start(&task->dispatcher);
    // Covers a failed init and a failed start alike, since the start is skipped when init fails.
    // The state is left as it was.
    if (rc != 0) {
        connect_manager_uninit(&task->connect_manager);
        return rc;
    }
    task->state = TASK_STATE_RUNNING;
    return 0;
}

// The connect manager is not touched here, and the figures stay as they were until the next
// dt_update_stats.
void dt_stop_common(DownloadTask* task)
{
    dispatcher_stop(&task->dispatcher);
    task->state = TASK_STATE_STOPPED;
}

void dt_uninit_common(DownloadTask* task)
{
    dispatcher_clear(&task->dispatcher);
}

int32_t dt_request_ranges(DownloadTask* task, DataPipe* pipe)
{
    return dispatcher_request(&task->dispatcher, pipe);
}

uint32_t* dt_get_report_info(DownloadTask* task)
{
    return task->query_stats;
}

// Leaves progress, file size, received and written bytes alone; those are not taken from the
// connect manager.
void dt_update_stats(DownloadTask* task)
{
    ConnectManager* cm = &task->connect_manager;
    TaskStats& s = task->stats;
    s.total_speed = connect_manager_update_speed(cm);
    s.server_speed = connect_manager_server_speed(cm);
    s.peer_speed = connect_manager_peer_speed(cm);
    s.working_server_pipes = connect_manager_count_working_server_pipes(cm) + connect_manager_count_cdn_pipes(cm);
    s.connecting_server_pipes = connect_manager_count_connecting_server_pipes(cm);
    s.working_peer_pipes = connect_manager_count_working_peer_pipes(cm);
    s.connecting_peer_pipes = connect_manager_count_connecting_peer_pipes(cm);
    // Bytes still in pipes count just while the task runs; in other states the figure drops to 0,
    // so the snapshot shows the received bytes alone.
    s.in_pipes = task->state == TASK_STATE_RUNNING ? connect_manager_buffered_bytes(cm) : 0;
    if (task->state == TASK_STATE_RUNNING)
        (void)vz_get_time(&task->refresh_time);  // a clock outside 32 bits keeps the last time
    if (task->state == TASK_STATE_SUCCEEDED || task->state == TASK_STATE_FAILED) {
        s.report[0] = 1;
        s.report[1] = 1;
        for (uint32_t i = 2; i < TASK_REPORT_WORDS; ++i)
            s.report[i] = 0;
    }
}

int32_t dt_add_redirected_resource(const TaskOwner* owner, const char* url, uint32_t url_length,
                                   const char* referer, uint32_t referer_length, uint32_t origin,
                                   uint32_t source_kind)
{
    DownloadTask* task = owner->task;
    if (origin == 0) {
        // A server known already, or one that cannot be had, leaves the sources as they are.
        (void)connect_manager_add_hub_server_resource(&task->connect_manager, owner->file_index,
                                                      url, url_length, referer, referer_length,
                                                      source_kind);
        return 0;
    }
    if (task->kind != TASK_KIND_P2SP)
        return DT_ERR_INVALID_DOWNLOAD_TASK;
    return p2sp_task_move_origin(task, url, url_length, referer, referer_length);
}

namespace {

PeerSourceAdder g_peer_adder = nullptr;

}  // namespace

void dt_set_peer_source_adder(PeerSourceAdder adder)
{
    g_peer_adder = adder;
}

int32_t dt_add_peer_resource(void* owner, const uint8_t* peer_id, const uint8_t* gcid, uint64_t file_size,
                             uint8_t capability, uint32_t ip, uint16_t tcp_port, uint16_t udp_port, uint8_t level,
                             uint8_t source_kind)
{
    const auto* o = static_cast<const TaskOwner*>(owner);
    if (o == nullptr || o->task == nullptr)
        return DT_ERR_INVALID_DOWNLOAD_TASK;
    DownloadTask* task = o->task;
    // Declared at function scope because gcid may point at it until the adder has returned.
    uint8_t own_gcid[SHA1_DIGEST_BYTES];
    if (gcid == nullptr) {
        if (task->kind != TASK_KIND_P2SP)
            return 0;  // the other kinds' files come with their own modules
        // The cast relies on P2spTask starting with its DownloadTask, and on the kind test above
        // having passed.
        auto* p2sp = reinterpret_cast<P2spTask*>(task);
        if (p2sp->queries.gcid_known == 0 || !p2sp_data_manager_get_gcid(&p2sp->dm, own_gcid))
            return 0;
        gcid = own_gcid;
        // The size is replaced together with the gcid, so that both describe the owner's file
        // whatever size the caller passed.
        file_size = p2sp_data_manager_get_file_size(&p2sp->dm);
    }
    if (g_peer_adder == nullptr) {
        KV_TRACE(TRACE_HUB, "task %u: peer of source kind %u dropped: no peer sources yet", task->id,
                 static_cast<unsigned>(source_kind));
        return 0;
    }
    // The capability byte goes after the ports here, unlike in this function's own parameter list.
    g_peer_adder(&task->connect_manager, o->file_index, peer_id, gcid, file_size, ip, tcp_port, udp_port, capability,
                 level, source_kind);
    return 0;
}
