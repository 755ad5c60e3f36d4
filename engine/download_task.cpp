#include "engine/download_task.h"

#include "base/status.h"

namespace {

const TaskKindOps* g_kinds[TASK_KIND_COUNT];

uint64_t clip(uint64_t bytes, uint64_t size)
{
    return size != 0 && bytes > size ? size : bytes;
}

}  // namespace

int32_t dt_register_kind(uint32_t kind, const TaskKindOps* ops)
{
    if (kind >= TASK_KIND_COUNT)
        return INVALID_ARGUMENT;
    g_kinds[kind] = ops;
    return 0;
}

const TaskKindOps* dt_kind_ops(uint32_t kind)
{
    return kind < TASK_KIND_COUNT ? g_kinds[kind] : nullptr;
}

void dt_set_failed(DownloadTask* task, int32_t code)
{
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
    info->received_bytes = clip(s.received, s.file_size);
    info->written_bytes = clip(s.written, s.file_size);
}
