// The qv_ calls: caller-side checks, then the handler on the engine thread (engine_call.h).

#include "base/containers/list.h"
#include "base/containers/map.h"
#include "base/containers/set.h"
#include "base/device/device_info.h"
#include "base/file/file.h"
#include "base/file/path.h"
#include "base/loop/device_ops.h"
#include "base/loop/event_loop.h"
#include "base/loop/loop_status.h"
#include "base/memory/pool.h"
#include "base/queue/queue.h"
#include "base/settings/settings.h"
#include "base/text/format.h"
#include "engine/engine_api.h"
#include "engine/engine_call.h"
#include "engine/engine_start.h"
#include "engine/engine_status.h"
#include "engine/bt/bt_task.h"
#include "engine/bt/torrent_status.h"
#include "engine/emule/ed2k_link.h"
#include "engine/emule/emule_task.h"
#include "engine/net/connect_manager.h"
#include "engine/net/connect_manager_settings.h"
#include "engine/net/speed_limit.h"
#include "engine/oneshot_http.h"
#include "engine/task_manager.h"

#include <atomic>
#include <cstring>

namespace {

// These limits leave room for the terminator: a URL of 511 bytes passes and one of 512 is refused,
// and likewise 255 and 256 for paths, 247 and 248 for names.
constexpr uint32_t kUrlMax = 512;     // URLs, referers and cookie lines are shorter
constexpr uint32_t kPathMax = 256;    // save paths are shorter
constexpr uint32_t kNameMax = 248;    // file names are shorter
// The room for ids in qv_stop_all_tasks: one pass stops and deletes at most this many tasks.
constexpr uint32_t kStopAllIds = 16;
constexpr int32_t kMaxConnections = 200;

// True from the end of a successful qv_init until qv_uninit has stopped the engine, so the calls
// qv_uninit makes on its way down still pass their guards.
std::atomic<bool> g_running{false};
std::atomic<bool> g_platform_up{false};
char g_version[64];
uint32_t g_http_outstanding = 0;  // one-shot requests started and not cancelled (engine thread)

// Length of a text up to its first NUL, looking at no more than limit bytes.
size_t text_len(const char* text, size_t limit)
{
    // A null text counts as empty, which lets check_optional_name accept a null name whose length
    // is 0 and refuse one with any other length.
    return text == nullptr ? 0 : strnlen(text, limit);
}

// The standard guards: not running -1, else the critical error (0 none).
int32_t guard()
{
    // The order decides the answer: an engine that is not running gives -1 even when a critical
    // error is recorded.
    if (!g_running.load())
        return -1;
    return asyn_get_critical_error();
}

// Leaves the critical error out on purpose of its callers: listing, stopping and deleting tasks
// stay possible after one, so the tasks can still be cleared away before the engine stops.
int32_t guard_running()
{
    return g_running.load() ? 0 : -1;
}

// An engine call; after the engine thread has ended on an error the critical error answers.
int32_t call_engine(EngineCallHandler handler, SyncCall* block)
{
    int32_t rc = engine_call_run(handler, block);
    // With no critical error recorded, ASYN_LOOP_NOT_RUNNING itself goes back to the caller; any
    // other result passes through untouched.
    if (rc == ASYN_LOOP_NOT_RUNNING) {
        int32_t critical = asyn_get_critical_error();
        if (critical != 0)
            return critical;
    }
    return rc;
}

// ---- Blocks and handlers ---------------------------------------------------------------------------

struct IdCall {
    // The head must stay the first member in each block type here: the handlers get a SyncCall
    // pointer and cast it back to the whole block, which holds only while both start at the same
    // address.
    SyncCall head;
    uint32_t task_id;
};

// The arguments are held by value, but the texts, hashes and selection they point to still belong
// to the caller. They stay readable because the caller waits until the block is answered, even if
// the task manager parks it.
struct CreateCall {
    SyncCall head;
    uint32_t kind;
    TaskCreateArgs args;
    uint32_t* task_id;
};

// Each path hands the block on exactly once: either it is answered here with -1, as there is no
// task manager, or tm_handle_create takes over the duty to answer it.
void handle_create(SyncCall* block)
{
    auto* c = reinterpret_cast<CreateCall*>(block);
    if (tm_get() == nullptr)
        engine_call_answer(block, -1);
    else
        tm_handle_create(block, c->kind, &c->args, c->task_id);
}

void handle_start(SyncCall* block)
{
    if (tm_get() == nullptr)
        engine_call_answer(block, -1);
    else
        tm_handle_start(block, reinterpret_cast<IdCall*>(block)->task_id);
}

// As with creation and start, the block goes to the task manager, which may answer at once or in a
// later engine step. Nothing here may read the block after that call.
void handle_stop(SyncCall* block)
{
    if (tm_get() == nullptr)
        engine_call_answer(block, -1);
    else
        tm_handle_stop(block, reinterpret_cast<IdCall*>(block)->task_id);
}

void handle_delete(SyncCall* block)
{
    if (tm_get() == nullptr)
        engine_call_answer(block, -1);
    else
        tm_handle_delete(block, reinterpret_cast<IdCall*>(block)->task_id);
}

// Does no work of its own. The use lies in the wait: the caller goes on only after the engine
// thread has come round to this block.
void handle_sync(SyncCall* block)
{
    engine_call_answer(block, tm_get() != nullptr ? 0 : -1);
}

// Resumes the downloads once, however many requests were counted: with 3 outstanding there is one
// resume and the count falls from 3 to 0. With 0 outstanding no request is holding them back, so
// nothing is resumed.
void handle_cancel_all_http(SyncCall* block)
{
    if (tm_get() == nullptr) {
        engine_call_answer(block, -1);
        return;
    }
    oneshot_http_cancel_all();
    // None is outstanding any more: the later cancels of these ids find nothing to count down,
    // so the downloads go on now.
    if (g_http_outstanding > 0)
        connect_manager_resume_all();
    g_http_outstanding = 0;
    engine_call_answer(block, 0);
}

struct HttpCall {
    SyncCall head;
    const EngineHttpRequest* request;
    uint32_t* request_id;
    uint32_t post;
};

// The downloads are paused before the request starts and stay paused while any request is counted.
// From a count of 0, a successful start leaves 1 and the pause in force; if a second start then
// fails, the count stays 1 and the downloads are not resumed, because the first request still
// needs the pause.
void handle_http(SyncCall* block)
{
    auto* c = reinterpret_cast<HttpCall*>(block);
    if (tm_get() == nullptr) {
        engine_call_answer(block, -1);
        return;
    }
    connect_manager_pause_all();
    int32_t rc = c->post ? oneshot_http_post(c->request, c->request_id) : oneshot_http_get(c->request, c->request_id);
    if (rc == 0)
        ++g_http_outstanding;
    else if (g_http_outstanding == 0)
        connect_manager_resume_all();
    // The request id has been written through the caller's pointer by now, so the caller may read
    // it as soon as the event wakes it.
    engine_call_answer(block, rc);
}

// The block is an IdCall whose task_id carries the request id. Only a successful cancel counts
// down: from 2 to 1 the downloads stay paused, from 1 to 0 they resume.
void handle_cancel_http(SyncCall* block)
{
    if (tm_get() == nullptr) {
        engine_call_answer(block, -1);
        return;
    }
    int32_t rc = oneshot_http_cancel(reinterpret_cast<IdCall*>(block)->task_id);
    // The test for a count above 0 comes before the decrement because the counter is unsigned:
    // after handle_cancel_all_http has set it to 0, a late cancel would otherwise wrap it to
    // 4294967295.
    if (rc == 0 && g_http_outstanding > 0 && --g_http_outstanding == 0)
        connect_manager_resume_all();
    engine_call_answer(block, rc);
}

// Shared by the GET and POST calls, which differ only in the post flag that handle_http reads. The
// request is passed by pointer and not copied, so it must stay unchanged until this call returns.
int32_t http_call(const EngineHttpRequest* request, uint32_t* request_id, uint32_t post)
{
    int32_t rc = guard();
    if (rc != 0)
        return rc;
    if (request == nullptr || request->url == nullptr || request->url_length == 0 || request->callback == nullptr ||
        request_id == nullptr)
        return TM_ERR_INVALID_PARAMETER;
    HttpCall c{};
    c.request = request;
    c.request_id = request_id;
    c.post = post;
    return call_engine(handle_http, &c.head);
}

// The count works both ways: it holds the room in ids when the call is made and the number of ids
// when it returns, which is how qv_stop_all_tasks uses it.
struct IdsCall {
    SyncCall head;
    uint32_t* count;
    uint32_t* ids;
};

void handle_ids(SyncCall* block)
{
    auto* c = reinterpret_cast<IdsCall*>(block);
    engine_call_answer(block, tm_get_all_task_ids(c->count, c->ids));
}

struct FileNameCall {
    SyncCall head;
    uint32_t task_id;
    char* buffer;
    uint32_t* length;
};

// The task of an id, or the answer for a missing one.
DownloadTask* task_or_answer(SyncCall* block, uint32_t id, const DtKindOps** ops)
{
    DownloadTask* task = nullptr;
    int32_t rc = tm_find_task(id, &task);
    if (rc != 0) {
        // Null tells the handler that the block is already answered. It must return at once, since
        // the caller may have woken and left the stack frame that holds the block.
        engine_call_answer(block, rc);
        return nullptr;
    }
    *ops = dt_kind_ops(task->kind);
    return task;
}

void handle_file_name(SyncCall* block)
{
    auto* c = reinterpret_cast<FileNameCall*>(block);
    const DtKindOps* ops = nullptr;
    DownloadTask* task = task_or_answer(block, c->task_id, &ops);
    if (task == nullptr)
        return;
    // Each kind of task brings its own table of operations. A kind without a table, or with this
    // entry left null, answers TM_ERR_TASK_TYPE instead of being called through a null pointer.
    int32_t rc = ops != nullptr && ops->get_file_name != nullptr ? ops->get_file_name(task, c->buffer, c->length)
                                                                 : TM_ERR_TASK_TYPE;
    engine_call_answer(block, rc);
}

struct CidCall {
    SyncCall head;
    uint32_t task_id;
    uint8_t* cid;
};

// Follows the same path as handle_file_name: find the task, look up its kind's operation, write
// into the caller's buffer, and only then answer.
void handle_cid(SyncCall* block)
{
    auto* c = reinterpret_cast<CidCall*>(block);
    const DtKindOps* ops = nullptr;
    DownloadTask* task = task_or_answer(block, c->task_id, &ops);
    if (task == nullptr)
        return;
    int32_t rc = ops != nullptr && ops->get_cid != nullptr ? ops->get_cid(task, c->cid) : TM_ERR_TASK_TYPE;
    engine_call_answer(block, rc);
}

struct ServerResourceCall {
    SyncCall head;
    uint32_t task_id;
    const ServerResourceInfo* info;
};

void handle_server_resource(SyncCall* block)
{
    auto* c = reinterpret_cast<ServerResourceCall*>(block);
    if (tm_get() == nullptr) {
        engine_call_answer(block, -1);
        return;
    }
    // The kind is checked before the task is looked up, so a resource of another kind gets
    // NOT_IMPLEMENT even when the task id is unknown.
    if (c->info->kind != 0) {
        engine_call_answer(block, NOT_IMPLEMENT);
        return;
    }
    const DtKindOps* ops = nullptr;
    DownloadTask* task = task_or_answer(block, c->task_id, &ops);
    if (task == nullptr)
        return;
    int32_t rc = ops != nullptr && ops->add_server_resource != nullptr ? ops->add_server_resource(task, c->info)
                                                                       : TM_ERR_TASK_TYPE;
    engine_call_answer(block, rc);
}

// Shared by the settings calls. Only handle_set_limit_speed reads both numbers; for the others the
// second stays 0 from the zeroed block.
struct IntCall {
    SyncCall head;
    int32_t a;
    int32_t b;
};

void handle_encoding_mode(SyncCall* block)
{
    // The mode crossed the block as a signed number. The cast back loses nothing, because
    // qv_set_encoding_switch_mode lets only 0 to 5 through.
    auto mode = static_cast<uint32_t>(reinterpret_cast<IntCall*>(block)->a);
    engine_call_answer(block, torrent_set_encoding_mode(bt_engine_parser(), mode));
}

void handle_max_tasks(SyncCall* block)
{
    engine_call_answer(block, tm_set_task_limit(static_cast<uint32_t>(reinterpret_cast<IntCall*>(block)->a)));
}

void handle_set_limit_speed(SyncCall* block)
{
    auto* c = reinterpret_cast<IntCall*>(block);
    if (tm_get() == nullptr) {
        engine_call_answer(block, -1);
        return;
    }
    // The limits take effect before they are stored, so an error answer means that storing failed,
    // not that the old limits still apply. Both settings are written even if the first write
    // fails, and the first error is the one returned.
    speed_limit_set(c->a, c->b);
    int32_t rc = settings_set_int("system.download_limit_speed", c->a);
    int32_t up = settings_set_int("system.upload_limit_speed", c->b);
    engine_call_answer(block, rc != 0 ? rc : up);
}

struct LimitOutCall {
    SyncCall head;
    int32_t* download_kb;
    int32_t* upload_kb;
};

void handle_get_limit_speed(SyncCall* block)
{
    auto* c = reinterpret_cast<LimitOutCall*>(block);
    if (tm_get() == nullptr) {
        engine_call_answer(block, -1);
        return;
    }
    // Written straight into the caller's variables from the engine thread; the answer must come
    // after it, as the event is what tells the caller that the values are there.
    speed_limit_get(c->download_kb, c->upload_kb);
    engine_call_answer(block, 0);
}

void handle_max_connection(SyncCall* block)
{
    if (tm_get() == nullptr) {
        engine_call_answer(block, -1);
        return;
    }
    // The number needs no check here: qv_set_max_task_connection has already held it to 1 through
    // 200.
    connect_manager_set_max_pipe_num(reinterpret_cast<IntCall*>(block)->a);
    connect_manager_global_shares();
    engine_call_answer(block, 0);
}

// ---- Creation ------------------------------------------------------------------------------------

int32_t check_path(const char* path, uint32_t length)
{
    // Emptiness is tested both ways, by a length of 0 and by a leading NUL, since the caller gives
    // text and length separately.
    if (path == nullptr || length == 0 || length >= kPathMax || path[0] == '\0')
        return DT_ERR_INVALID_FILE_PATH;
    return 0;
}

// A name that may be absent: its length must be its strlen. A name given must be a plain file
// name: "." or ".." (or a separator, or a control byte) is refused before anything is fetched.
int32_t check_optional_name(const char* name, uint32_t length)
{
    // Looking one byte past the stated length catches a wrong length in both directions. For
    // "a.txt" with length 5, six bytes are looked at and the NUL is found at 5, a match; with
    // length 4, five bytes hold no NUL, the result is 5 and the name is refused. The test against
    // kNameMax comes first, so length + 1 cannot overflow.
    if (length >= kNameMax || text_len(name, length + 1) != length || (length != 0 && !vz_is_valid_file_name(name)))
        return DT_ERR_INVALID_FILE_NAME;
    return 0;
}

int32_t check_required_name(const char* name, uint32_t length)
{
    if (name == nullptr || length == 0 || length >= kNameMax || name[0] == '\0' || !vz_is_valid_file_name(name))
        return DT_ERR_INVALID_FILE_NAME;
    return 0;
}

// Copies the argument structure but not what its pointers lead to. The new task's id is written
// through task_id by the engine side, so the pointer must stay valid until the call returns.
int32_t create_task(uint32_t kind, const TaskCreateArgs& args, uint32_t* task_id)
{
    CreateCall c{};
    c.kind = kind;
    c.args = args;
    c.task_id = task_id;
    return call_engine(handle_create, &c.head);
}

// Serves both creating (type 0) and resuming (type 1). The order of the checks decides which error
// a caller with several bad arguments sees: engine state, URL, referer and cookie lengths, path,
// name, and last the id pointer.
int32_t create_url(int32_t type, const char* url, uint32_t url_length, const char* referer,
                   uint32_t referer_length, const char* cookie, uint32_t cookie_length, const char* path,
                   uint32_t path_length, const char* name, uint32_t name_length, uint32_t* task_id)
{
    int32_t rc = guard();
    if (rc != 0)
        return rc;
    if (url == nullptr || url_length == 0 || url_length >= kUrlMax || url[0] == '\0')
        return DT_ERR_INVALID_URL;
    // The lengths are tested even when the texts are null: a null referer with length 600 is
    // refused, while one with length 100 passes and has its length set to 0 below.
    if (referer_length >= kUrlMax || cookie_length >= kUrlMax)
        return TM_ERR_INVALID_PARAMETER;
    if ((rc = check_path(path, path_length)) != 0)
        return rc;
    // A new download may leave its name open, but a resumed one must name its file.
    rc = type == 0 ? check_optional_name(name, name_length) : check_required_name(name, name_length);
    if (rc != 0)
        return rc;
    if (task_id == nullptr)
        return TM_ERR_INVALID_PARAMETER;
    TaskCreateArgs args{};
    args.type = type;
    args.url = url;
    args.url_length = url_length;
    args.referer = referer;
    args.referer_length = referer != nullptr ? referer_length : 0;
    args.cookie = cookie;
    args.cookie_length = cookie != nullptr ? cookie_length : 0;
    args.path = path;
    args.path_length = path_length;
    args.name = name;
    args.name_length = name != nullptr ? name_length : 0;
    return create_task(TASK_KIND_P2SP, args, task_id);
}

// Each later check runs only while the result is still 0, so the first error is kept: hash, then
// path, then name, then the id pointer.
int32_t check_cid_args(const uint8_t* cid, const char* name, uint32_t name_length, const char* path,
                       uint32_t path_length, const uint32_t* task_id)
{
    if (cid == nullptr)
        return DT_ERR_INVALID_TCID;
    int32_t rc = check_path(path, path_length);
    if (rc == 0)
        rc = check_required_name(name, name_length);
    if (rc == 0 && task_id == nullptr)
        rc = TM_ERR_INVALID_PARAMETER;
    return rc;
}

// A call that takes only a task id: the guard's answer, TM_ERR_INVALID_TASK_ID for id 0, else the
// handler's.
// A call about one task: the guard's answer first, then the id's, then the other arguments'.
int32_t task_guard(int32_t guard_rc, uint32_t task_id, bool args_ok = true)
{
    // The caller picks the guard by passing its result. All arguments are evaluated before this
    // function runs, so an args_ok expression must itself be able to cope with null pointers.
    if (guard_rc != 0)
        return guard_rc;
    if (task_id == 0)
        return TM_ERR_INVALID_TASK_ID;
    return args_ok ? 0 : TM_ERR_INVALID_PARAMETER;
}

// Starting, stopping and deleting all come through here; they differ only in the guard and the
// handler they pass.
int32_t id_call(int32_t guard_rc, uint32_t task_id, EngineCallHandler handler)
{
    int32_t rc = task_guard(guard_rc, task_id);
    if (rc != 0)
        return rc;
    IdCall c{};
    c.task_id = task_id;
    return call_engine(handler, &c.head);
}

uint64_t size_of(uint32_t low, uint32_t high)
{
    // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    // For low 5 and high 1 the result is 4294967296 + 5 = 4294967301.
    return (static_cast<uint64_t>(high) << 32) | low;
}

}  // namespace

// ---- Start, stop and information -------------------------------------------------------------------

int32_t qv_init_platform()
{
    // The first failing step ends the start with its error, and g_platform_up is not set. The
    // order is mirrored in qv_uninit_platform, where the general pool goes last.
    int32_t (*const steps[])() = {pool_init, queue_pool_init, list_pool_init, set_pool_init, map_pool_init};
    for (auto step : steps) {
        int32_t rc = step();
        if (rc != 0)
            return rc;
    }
    g_platform_up.store(true);
    return 0;
}

int32_t qv_uninit_platform()
{
    map_pool_uninit();
    set_pool_uninit();
    list_pool_uninit();
    queue_pool_uninit();
    pool_uninit();
    g_platform_up.store(false);
    return 0;
}

int32_t qv_init(const ProxyInfo* proxy)
{
    // Refused before anything is reset, so a second call leaves the running engine's critical
    // error and request count alone.
    if (g_running.load())
        return ALREADY_QV_INIT;
    asyn_set_critical_error(0);
    // The engine thread is not running yet, so this write cannot meet one of the handlers that
    // otherwise own the counter.
    g_http_outstanding = 0;
    int32_t rc = engine_start(proxy);
    if (rc == 0)
        g_running.store(true);
    else
        asyn_set_critical_error(0);  // the failed start's own error: nothing runs to report it
    return rc;
}

// The order matters. Tasks are stopped while g_running is still true, because those calls check
// it. The critical error is cleared only after engine_stop, so that one raised during the stop
// does not remain, and g_running falls last.
int32_t qv_uninit()
{
    if (!g_running.load())
        return -1;
    (void)qv_stop_all_tasks();  // the engine stops whatever the tasks answered
    engine_stop();
    asyn_set_critical_error(0);
    g_running.store(false);
    return 0;
}

int32_t qv_stop_all_tasks()
{
    uint32_t ids[kStopAllIds];
    // Goes in as the room in ids and comes back as the number filled.
    uint32_t count = kStopAllIds;
    if (qv_get_all_task_ids(&count, ids) == 0) {
        // Walks from the last id to the first: a count of 3 visits 2, 1, 0, and a count of 0 never
        // enters the loop.
        for (uint32_t i = count; i-- > 0;) {
            if (ids[i] == 0)
                continue;
            // A task that will not stop or go is passed over: the others still do.
            (void)qv_stop_task(ids[i]);
            (void)qv_delete_task(ids[i]);
        }
    }
    (void)qv_sync();  // only waits for the deletions to be done
    // Only this result is reported; failures of single tasks, of the listing and of the sync do
    // not show in it.
    return qv_cancel_all_http_requests();
}

int32_t qv_sync()
{
    // The head alone is the whole block, as there are no arguments. No guard is needed: without an
    // engine thread, call_engine brings back the error.
    SyncCall c{};
    return call_engine(handle_sync, &c);
}

int32_t qv_get_critical_error()
{
    // 0 has two meanings here: a running engine without an error, or no running engine at all.
    return g_running.load() ? asyn_get_critical_error() : 0;
}

// The text lives in one static buffer that each call rewrites. The caller must not free it, and
// must copy it to keep it across another call.
const char* qv_get_version()
{
    (void)vz_get_version(g_version, sizeof g_version);  // the buffer holds any version text
    return g_version;
}

int32_t qv_check_vod_support()
{
    return NOT_IMPLEMENT;
}

// Works on the caller's thread without any guard. Either pointer may be null when that total is
// not wanted.
int32_t qv_get_traffic_totals(uint32_t* received, uint32_t* sent)
{
    if (received != nullptr)
        *received = asyn_get_tcp_recv_bytes() + asyn_get_udp_recv_bytes();
    if (sent != nullptr)
        *sent = asyn_get_tcp_send_bytes() + asyn_get_udp_send_bytes();
    return 0;
}

uint32_t qv_get_download_speed()
{
    int32_t rc = guard();
    if (rc != 0)
        return static_cast<uint32_t>(rc);
    // Reached only when the guard is clear. Its errors leave through the same unsigned return, so
    // a caller sees -1 as 4294967295 and must tell it from a speed.
    return speed_limit_get_download_speed();
}

// ---- Task creation -------------------------------------------------------------------------------

int32_t qv_create_url_task(const char* url, uint32_t url_length, const char* referer,
                           uint32_t referer_length, const char* cookie, uint32_t cookie_length,
                           const char* path, uint32_t path_length, const char* name,
                           uint32_t name_length, uint32_t* task_id)
{
    // Type 0 makes the name optional in create_url.
    return create_url(0, url, url_length, referer, referer_length, cookie, cookie_length, path,
                      path_length, name, name_length, task_id);
}

int32_t qv_resume_url_task(const char* url, uint32_t url_length, const char* referer,
                           uint32_t referer_length, const char* cookie, uint32_t cookie_length,
                           const char* path, uint32_t path_length, const char* name,
                           uint32_t name_length, uint32_t* task_id)
{
    // Type 1 makes the name required: null, empty or invalid names are refused.
    return create_url(1, url, url_length, referer, referer_length, cookie, cookie_length, path,
                      path_length, name, name_length, task_id);
}

int32_t qv_create_cid_task(const uint8_t* cid, uint32_t size_low, uint32_t size_high, const char* name,
                           uint32_t name_length, const char* path, uint32_t path_length,
                           uint32_t* task_id)
{
    int32_t rc = guard();
    if (rc == 0)
        rc = check_cid_args(cid, name, name_length, path, path_length, task_id);
    if (rc != 0)
        return rc;
    TaskCreateArgs args{};
    args.type = 2;
    args.cid = cid;
    args.file_size = size_of(size_low, size_high);
    args.name = name;
    args.name_length = name_length;
    args.path = path;
    args.path_length = path_length;
    return create_task(TASK_KIND_P2SP, args, task_id);
}

int32_t qv_resume_cid_task(const uint8_t* cid, const char* name, uint32_t name_length,
                           const char* path, uint32_t path_length, uint32_t* task_id)
{
    int32_t rc = guard();
    if (rc == 0)
        rc = check_cid_args(cid, name, name_length, path, path_length, task_id);
    if (rc != 0)
        return rc;
    // No size is asked for when resuming, so file_size stays 0 from the zeroed structure.
    TaskCreateArgs args{};
    args.type = 3;
    args.cid = cid;
    args.name = name;
    args.name_length = name_length;
    args.path = path;
    args.path_length = path_length;
    return create_task(TASK_KIND_P2SP, args, task_id);
}

int32_t qv_create_emule_task(const char* link, uint32_t link_length, const char* path, uint32_t path_length,
                             const char* name, uint32_t name_length, uint32_t* task_id)
{
    int32_t rc = guard();
    if (rc != 0)
        return rc;
    if (link == nullptr || link_length > EMULE_LINK_MAX || path == nullptr || path_length > kPathMax ||
        task_id == nullptr)
        return TM_ERR_INVALID_PARAMETER;
    // A length of 0 means that no name is given, and the pointer is then ignored and passed on as
    // null. Otherwise the stated length must match the text exactly.
    if (name_length != 0 && (name == nullptr || name_length >= kNameMax || text_len(name, name_length + 1) != name_length))
        return DT_ERR_INVALID_FILE_NAME;
    TaskCreateArgs args{};
    // The link travels in the url fields; the task kind tells the engine how to read them.
    args.url = link;
    args.url_length = link_length;
    args.path = path;
    args.path_length = path_length;
    args.name = name_length != 0 ? name : nullptr;
    args.name_length = name_length;
    return create_task(TASK_KIND_EMULE, args, task_id);
}

int32_t qv_create_cid_gcid_task(const uint8_t* cid, uint32_t size_low, uint32_t size_high,
                                const uint8_t* gcid, const char* name, uint32_t name_length,
                                const char* path, uint32_t path_length, uint32_t* task_id)
{
    int32_t rc = guard();
    if (rc != 0)
        return rc;
    uint64_t size = size_of(size_low, size_high);
    // Unlike the other creation calls, this one gives TM_ERR_INVALID_PARAMETER for every bad
    // argument. A size of 0 is refused too, whereas qv_create_cid_task passes it on.
    if (cid == nullptr || gcid == nullptr || size == 0 || name == nullptr || name[0] == '\0' ||
        name_length == 0 || name_length >= kNameMax || path == nullptr || path[0] == '\0' ||
        path_length == 0 || path_length >= kPathMax || task_id == nullptr)
        return TM_ERR_INVALID_PARAMETER;
    TaskCreateArgs args{};
    args.type = 4;
    args.cid = cid;
    args.gcid = gcid;
    args.file_size = size;
    args.name = name;
    args.name_length = name_length;
    args.path = path;
    args.path_length = path_length;
    return create_task(TASK_KIND_P2SP, args, task_id);
}

// ---- Task control and queries ----------------------------------------------------------------------

int32_t qv_start_task(uint32_t task_id)
{
    return id_call(guard(), task_id, handle_start);
}

int32_t qv_stop_task(uint32_t task_id)
{
    return id_call(guard_running(), task_id, handle_stop);
}

int32_t qv_delete_task(uint32_t task_id)
{
    return id_call(guard_running(), task_id, handle_delete);
}

int32_t qv_get_all_task_ids(uint32_t* count, uint32_t* ids)
{
    int32_t rc = guard_running();
    if (rc != 0)
        return rc;
    // The room in ids must be set in *count before the call; 0 is refused.
    if (count == nullptr || *count == 0 || ids == nullptr)
        return TM_ERR_INVALID_PARAMETER;
    IdsCall c{};
    c.count = count;
    c.ids = ids;
    return call_engine(handle_ids, &c.head);
}

int32_t qv_get_task_info(uint32_t task_id, EngineTaskInfo* info)
{
    int32_t rc = task_guard(guard(), task_id, info != nullptr);
    if (rc != 0)
        return rc;
    // Does not go through call_engine: the information is read on the caller's thread, without a
    // handler or a block.
    return tm_read_task_info(task_id, info);
}

int32_t qv_get_task_file_name(uint32_t task_id, char* buffer, uint32_t* length)
{
    // The pointers are tested before *length is read, and the && stops at the first failure, so a
    // null length is never followed.
    int32_t rc = task_guard(guard(), task_id, buffer != nullptr && length != nullptr && *length != 0);
    if (rc != 0)
        return rc;
    FileNameCall c{};
    c.task_id = task_id;
    c.buffer = buffer;
    c.length = length;
    return call_engine(handle_file_name, &c.head);
}

int32_t qv_get_task_cid(uint32_t task_id, uint8_t* cid)
{
    int32_t rc = task_guard(guard(), task_id, cid != nullptr);
    if (rc != 0)
        return rc;
    CidCall c{};
    c.task_id = task_id;
    c.cid = cid;
    return call_engine(handle_cid, &c.head);
}

int32_t qv_add_server_resource(uint32_t task_id, const ServerResourceInfo* info)
{
    int32_t rc = task_guard(guard(), task_id, info != nullptr);
    if (rc != 0)
        return rc;
    ServerResourceCall c{};
    c.task_id = task_id;
    c.info = info;
    return call_engine(handle_server_resource, &c.head);
}

// Runs wholly on the caller's thread and needs no running engine. The finished file is tried
// first; if it cannot be deleted, the partial file and its state file are tried, and the partial
// file's result is the answer.
int32_t qv_remove_task_files(const char* path, const char* name)
{
    if (path == nullptr || name == nullptr || text_len(path, kPathMax) >= kPathMax ||
        text_len(name, kNameMax) >= kNameMax || vz_check_file_exist(path) != 1 ||
        vz_is_valid_file_name(name) != 1)
        return TM_ERR_INVALID_PARAMETER;
    size_t path_length = text_len(path, kPathMax);
    // Keeps a separator from being doubled: for "D:\dl\" the last separator is at 5, which is 6 -
    // 1, so none is added, while "D:\dl" gets one.
    bool has_sep = path_length > 0 && (path[path_length - 1] == '/' ||
                                       vz_path_last_sep(path, path_length) == static_cast<ptrdiff_t>(path_length - 1));
    const char* sep = has_sep ? "" : "\\";
    // Holds the longest case: 255 bytes of path, 1 separator, 247 of name, 7 for ".kx.cfg" and the
    // terminator make 511 of the 520 bytes.
    char file[kPathMax + kNameMax + 16];
    string_format(file, sizeof file, "%s%s%s", path, sep, name);
    if (vz_delete_file(file) == 0)
        return 0;
    string_format(file, sizeof file, "%s%s%s.kx", path, sep, name);
    int32_t rc = vz_delete_file(file);
    string_format(file, sizeof file, "%s%s%s.kx.cfg", path, sep, name);
    (void)vz_delete_file(file);  // a download that never wrote its state has none
    return rc;
}

int32_t qv_create_bt_task(const char* seed_path, uint32_t seed_path_length, const char* path, uint32_t path_length,
                          const uint32_t* selected, uint32_t selected_count, uint32_t encoding_mode,
                          uint32_t* task_id)
{
    int32_t rc = guard();
    if (rc != 0)
        return rc;
    // Checks only the text of the path, not the file itself, though the error names a missing seed
    // file.
    if (seed_path == nullptr || seed_path_length == 0 || seed_path_length >= kPathMax ||
        text_len(seed_path, seed_path_length + 1) != seed_path_length)
        return BT_ERR_SEED_FILE_NOT_EXIST;
    if ((rc = check_path(path, path_length)) != 0)
        return rc;
    if (encoding_mode > 5)
        return BT_ERR_INVALID_ENCODING_MODE;
    // A null selection is accepted only together with a count of 0.
    if (task_id == nullptr || (selected == nullptr && selected_count != 0))
        return TM_ERR_INVALID_PARAMETER;
    TaskCreateArgs args{};
    args.url = seed_path;
    args.url_length = seed_path_length;
    args.path = path;
    args.path_length = path_length;
    args.selected = selected;
    args.selected_count = selected_count;
    args.encoding_mode = encoding_mode;
    return create_task(TASK_KIND_BT, args, task_id);
}

int32_t qv_get_bt_sub_file_info(uint32_t task_id, uint32_t index, BtSubFileInfo* info)
{
    int32_t rc = task_guard(guard(), task_id, info != nullptr);
    if (rc != 0)
        return rc;
    return tm_bt_table_get_sub_file_info(task_id, index, info, bt_task_get_sub_file_info);
}

int32_t qv_set_encoding_switch_mode(uint32_t mode)
{
    int32_t rc = guard();
    if (rc != 0)
        return rc;
    if (mode > 5)
        return BT_ERR_INVALID_ENCODING_MODE;
    IntCall c{};
    c.a = static_cast<int32_t>(mode);
    return call_engine(handle_encoding_mode, &c.head);
}

int32_t qv_parse_ed2k_link(const char* link, Ed2kLinkInfo* info)
{
    if (info == nullptr)
        return TM_ERR_INVALID_PARAMETER;
    // Cleared before the link is looked at, so after a null or unreadable link the caller finds
    // zeros and no stale fields.
    std::memset(info, 0, sizeof *info);
    if (link == nullptr)
        return -1;
    Ed2kLink parsed;
    int32_t rc = ed2k_link_parse(link, std::strlen(link), &parsed);
    if (rc != 0)
        return rc;
    static_assert(sizeof info->name == sizeof parsed.name && sizeof info->hash == sizeof parsed.hash &&
                      sizeof info->aich == sizeof parsed.aich,
                  "the summary holds the parsed fields whole");
    std::memcpy(info->name, parsed.name, sizeof info->name);
    info->file_size = parsed.size;
    std::memcpy(info->hash, parsed.hash, sizeof info->hash);
    std::memcpy(info->aich, parsed.aich, sizeof info->aich);
    // The web source holds at most 511 bytes and its terminator.
    std::memcpy(info->web_source, parsed.web_source, sizeof info->web_source);
    // Comes after the copies, because the caller's summary must not depend on anything the parsed
    // link holds.
    ed2k_link_release(&parsed);
    return 0;
}

// ---- Settings ------------------------------------------------------------------------------------

int32_t qv_set_max_tasks(int32_t n)
{
    int32_t rc = guard();
    if (rc != 0)
        return rc;
    if (n < 1 || n > static_cast<int32_t>(TM_MAX_TASK_LIMIT))
        return TM_ERR_INVALID_PARAMETER;
    IntCall c{};
    c.a = n;
    return call_engine(handle_max_tasks, &c.head);
}

int32_t qv_set_limit_speed(int32_t download_kb, int32_t upload_kb)
{
    int32_t rc = guard();
    if (rc != 0)
        return rc;
    // Only 0 is refused. Negative values pass and reach speed_limit_set and the stored settings as
    // they are.
    if (download_kb == 0 || upload_kb == 0)
        return TM_ERR_INVALID_PARAMETER;
    IntCall c{};
    c.a = download_kb;
    c.b = upload_kb;
    return call_engine(handle_set_limit_speed, &c.head);
}

int32_t qv_get_limit_speed(int32_t* download_kb, int32_t* upload_kb)
{
    int32_t rc = guard();
    if (rc != 0)
        return rc;
    if (download_kb == nullptr || upload_kb == nullptr)
        return TM_ERR_INVALID_PARAMETER;
    LimitOutCall c{};
    c.download_kb = download_kb;
    c.upload_kb = upload_kb;
    return call_engine(handle_get_limit_speed, &c.head);
}

int32_t qv_set_max_task_connection(int32_t n)
{
    int32_t rc = guard();
    if (rc != 0)
        return rc;
    if (n < 1 || n > kMaxConnections)
        return TM_ERR_INVALID_PARAMETER;
    IntCall c{};
    c.a = n;
    return call_engine(handle_max_connection, &c.head);
}

int32_t qv_http_get(const EngineHttpRequest* request, uint32_t* request_id)
{
    return http_call(request, request_id, 0);
}

int32_t qv_http_post(const EngineHttpRequest* request, uint32_t* request_id)
{
    return http_call(request, request_id, 1);
}

int32_t qv_cancel_http_request(uint32_t request_id)
{
    int32_t rc = guard();
    if (rc != 0)
        return rc;
    // Checked here rather than through id_call, because a request id of 0 answers
    // TM_ERR_INVALID_PARAMETER and not the task id error.
    if (request_id == 0)
        return TM_ERR_INVALID_PARAMETER;
    IdCall c{};
    c.task_id = request_id;
    return call_engine(handle_cancel_http, &c.head);
}

// Skips the guard, so that requests can still be cancelled at the end of qv_stop_all_tasks when a
// critical error is recorded.
int32_t qv_cancel_all_http_requests()
{
    SyncCall c{};
    return call_engine(handle_cancel_all_http, &c);
}
