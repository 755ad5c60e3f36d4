// The offline service client (offline_client.h).
#include "manager/services/offline_client.h"

#include "base/net/url.h"
#include "base/memory/pool.h"
#include "base/thread/thread.h"
#include "base/thread/ui_thread.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "manager/manager_status.h"
#include "manager/services/offline_status.h"

#include <atomic>
#include <cstring>

namespace {

// List requests one list call of the UI may lead to (its own and the pages that follow), so that
// a service whose total_num never comes within reach cannot keep the client asking.
constexpr uint32_t kMaxListPages = 100;

struct OfflineState {
    uint64_t user_id;                    // 0: no member
    uint32_t vip_level;
    OfflineCallback callback;
    std::atomic<uint32_t> ui_thread;     // 0 before offline_init; read by the manager thread
    bool started;
    List tasks;                          // OfflineTask*, in the order they were added
    List requests;                       // OfflineRequest* in flight
    OfflineFailure failure;
};

OfflineState g;

// What the manager thread hands to the UI thread (UI pool; freed by its task or its drop).
struct OfflinePosted {
    OfflineRequest* request;
    int32_t result;
    uint32_t http_status;
    uint8_t* buffer;
    uint32_t length;
};

ListNode* node_of(List* list, const void* data)
{
    if (!g.started)
        return nullptr;
    for (ListNode* n = list_first(list); n != list_end(list); n = n->next)
        if (n->data == data)
            return n;
    return nullptr;
}

bool is_listed(const OfflineTask* task)
{
    return task != nullptr && node_of(&g.tasks, task) != nullptr;
}

void copy_cut(char* field, size_t size, const char* text)
{
    size_t length = text != nullptr ? strnlen(text, size - 1) : 0;
    std::memcpy(field, text != nullptr ? text : "", length);
    field[length] = '\0';
}

void note_failure(int32_t code, uint32_t kind, uint32_t result, uint32_t http_status, int32_t http_result = 0)
{
    g.failure = OfflineFailure{code, kind, result, http_status, http_result};
}

void notify(uint32_t kind, void* record, void* user_data)
{
    if (g.callback != nullptr)
        g.callback(kind, record, user_data);
}

void free_request(OfflineRequest* request)
{
    (void)ui_pool_free(request->body);  // the body the send made; null before it
    (void)ui_pool_free(request);
}

// A new request of the kind with its identity, in the list of requests in flight; null (traced)
// when memory is short.
OfflineRequest* new_request(uint32_t kind, void* context)
{
    OfflineRequest* request = nullptr;
    if (ui_pool_new(&request) != 0 || list_push_back(&g.requests, request) != 0) {
        KV_TRACE(TRACE_OFFLINE, "request %u: no memory", kind);
        (void)ui_pool_free(request);
        return nullptr;
    }
    request->kind = kind;
    request->context = context;
    request->user_id = g.user_id;
    request->vip_level = g.vip_level;
    return request;
}

void forget_request(OfflineRequest* request)
{
    if (ListNode* n = node_of(&g.requests, request))
        (void)list_erase(&g.requests, n);
}

// Sends a request made by new_request; on a failure it is forgotten and freed. The send's result.
int32_t send_request(OfflineRequest* request)
{
    int32_t rc = offline_send(request);
    if (rc != 0) {
        KV_TRACE(TRACE_OFFLINE, "request %u not sent: %s", request->kind, status_name(rc));
        note_failure(rc, request->kind, 0, 0);
        forget_request(request);
        free_request(request);
    }
    return rc;
}

// The operation's guards: the identity, and the task when one is named.
int32_t check_operation(const OfflineTask* task, bool needs_task)
{
    if (g.user_id == 0)
        return OFFLINE_NO_USER;
    if (needs_task && !is_listed(task))
        return OFFLINE_UNKNOWN_TASK;
    return 0;
}

// A query or delete of a listed task.
int32_t send_for_task(OfflineTask* task, uint32_t kind)
{
    int32_t rc = check_operation(task, true);
    if (rc != 0)
        return rc;
    OfflineRequest* request = new_request(kind, task);
    if (request == nullptr)
        return OFFLINE_NO_MEMORY;
    request->task_id = task->id;
    if (kind == OFFLINE_REQ_DELETE)
        request->delete_flag = OFFLINE_DELETE_FLAG;
    rc = send_request(request);
    if (rc == 0)
        task->pending = request;
    return rc;
}

int32_t send_list(uint32_t type, uint32_t offset, uint32_t page)
{
    if (g.user_id == 0)
        return OFFLINE_NO_USER;
    OfflineRequest* request = new_request(OFFLINE_REQ_LIST, nullptr);
    if (request == nullptr)
        return OFFLINE_NO_MEMORY;
    request->list_offset = offset;
    request->list_num = OFFLINE_LIST_PAGE;
    request->list_type = type;
    request->list_page = page;
    return send_request(request);
}

// Local tasks that have a service id.
uint32_t known_task_count()
{
    uint32_t count = 0;
    for (ListNode* n = list_first(&g.tasks); n != list_end(&g.tasks); n = n->next)
        count += static_cast<OfflineTask*>(n->data)->id != 0 ? 1 : 0;
    return count;
}

uint32_t map_status(uint32_t service_status, uint32_t current)
{
    if (service_status <= OFFLINE_TASK_FAILED)
        return service_status;
    return service_status == 5 ? OFFLINE_TASK_PAUSED : current;
}

// A service's percent-encoded text decoded into out (size bytes); empty (traced) when it does not fit.
void decode_into(const char* text, char* out, size_t size)
{
    if (url_decode_len(text, std::strlen(text), out, size) < 0)
        KV_TRACE(TRACE_OFFLINE, "a text of %u bytes does not fit %u bytes decoded", static_cast<uint32_t>(std::strlen(text)),
                 static_cast<uint32_t>(size));
}

// The first service URL of a list, decoded (empty when there is none).
void first_service_url(List* urls, char* out)
{
    out[0] = '\0';
    if (list_size(urls) > 0)
        decode_into(static_cast<const char*>(list_first(urls)->data), out, OFFLINE_URL_SIZE);
}

// ---- Dispatch, per reply kind ----------------------------------------------------------------------

// What one reply's dispatch knows: error 0 comes with the record of the request's reply kind.
struct Reply {
    OfflineRequest* request;
    int32_t error;
    OfflineReplyHead* record;
};

// An error, or a result other than 0 (OFFLINE_SERVICE_REFUSED): noted as the last failure.
bool failed(const Reply& r, uint32_t task_result = 0)
{
    int32_t code = r.error;
    uint32_t result = 0;
    if (code == 0 && (r.record->result != 0 || task_result != 0)) {
        code = OFFLINE_SERVICE_REFUSED;
        result = r.record->result != 0 ? r.record->result : task_result;
    }
    if (code == 0)
        return false;
    KV_TRACE(TRACE_OFFLINE, "request %u failed: %s (result %u, HTTP status %u, HTTP service %s)", r.request->kind,
             status_name(code), result, r.request->http_status, status_name(r.request->http_result));
    note_failure(code, r.request->kind, result, r.request->http_status, r.request->http_result);
    return true;
}

void dispatch_list(const Reply& r)
{
    if (failed(r))
        return;  // a failed list is silent
    auto* reply = reinterpret_cast<OfflineListReply*>(r.record);
    char service_url[OFFLINE_URL_SIZE];
    char cookie[OFFLINE_URL_SIZE];
    char name[OFFLINE_TASKNAME_SIZE];
    char url[OFFLINE_URL_SIZE];
    for (ListNode* n = list_first(&reply->entries); n != list_end(&reply->entries); n = n->next) {
        auto* entry = static_cast<OfflineListEntry*>(n->data);
        if (entry->id == 0) {
            // No later query or delete could name it, and every refresh would add it again.
            KV_TRACE(TRACE_OFFLINE, "list entry without an id skipped");
            continue;
        }
        first_service_url(&entry->service_urls, service_url);
        decode_into(entry->cookie, cookie, sizeof cookie);
        OfflineTask* task = offline_find_task(entry->id);
        bool added = false;
        if (task == nullptr) {
            decode_into(entry->taskname, name, sizeof name);
            decode_into(entry->url, url, sizeof url);
            int32_t rc = offline_add_task(&task, url, name, entry->cid, entry->gcid, entry->filesize, 0);
            if (rc != 0) {
                KV_TRACE(TRACE_OFFLINE, "listed task %u not added: %s", entry->id, status_name(rc));
                note_failure(rc, r.request->kind, 0, 0);
                continue;
            }
            added = true;
        }
        (void)offline_update_task(task, entry->id, entry->download_status, entry->speed, entry->progress, service_url,
                                  cookie);  // the task was just found or added
        if (added)
            notify(OFFLINE_CB_TASK_ADDED, task, nullptr);
    }
    notify(OFFLINE_CB_TASKS_UPDATED, nullptr, nullptr);
    // The next page starts at the number of local tasks the service knows (tasks not committed
    // yet are not on its list). A page that brought the listing no further (no new task, or the
    // service returned nothing) ends it, and so does the page bound: a total_num the service never
    // reaches cannot keep the client asking.
    uint32_t next = known_task_count();
    if (next >= reply->total_num || next <= r.request->list_offset)
        return;
    if (r.request->list_page + 1 >= kMaxListPages) {
        KV_TRACE(TRACE_OFFLINE, "listing stopped after %u pages (total_num %u)", kMaxListPages, reply->total_num);
        return;
    }
    int32_t rc = send_list(0, next, r.request->list_page + 1);
    if (rc != 0)
        note_failure(rc, OFFLINE_REQ_LIST, 0, 0);
}

void dispatch_check(const Reply& r)
{
    if (failed(r))
        notify(OFFLINE_CB_CHECK_FAILED, nullptr, r.request->context);
    else
        notify(OFFLINE_CB_CHECK_DONE, r.record, r.request->context);
}

void dispatch_commit(const Reply& r)
{
    auto* task = static_cast<OfflineTask*>(r.request->context);
    auto* reply = reinterpret_cast<OfflineCommitReply*>(r.record);
    Reply checked = r;
    if (r.error == 0 && reply->head.result == 0 && reply->task_id == 0) {
        KV_TRACE(TRACE_OFFLINE, "commit answered without a task id");
        checked.error = OFFLINE_REPLY_MALFORMED;
    }
    if (failed(checked)) {
        notify(OFFLINE_CB_COMMIT_FAILED, task, nullptr);
        return;
    }
    task->id = reply->task_id;
    task->status = map_status(reply->status, task->status);
    notify(OFFLINE_CB_COMMIT_DONE, task, nullptr);
    if (is_listed(task))  // the UI may have removed it in the call before
        notify(OFFLINE_CB_TASK_ADDED, task, nullptr);
}

void dispatch_query(const Reply& r)
{
    auto* task = static_cast<OfflineTask*>(r.request->context);
    auto* reply = reinterpret_cast<OfflineQueryReply*>(r.record);
    Reply checked = r;
    if (r.error == 0 && reply->id != r.request->task_id) {
        KV_TRACE(TRACE_OFFLINE, "query of task %u answered for task %u", r.request->task_id, reply->id);
        checked.error = OFFLINE_WRONG_COMMAND;
    }
    if (failed(checked))
        return;  // a failed query is silent
    char service_url[OFFLINE_URL_SIZE];
    char cookie[OFFLINE_URL_SIZE];
    bool has_url = list_size(&reply->service_urls) > 0;
    if (has_url) {
        first_service_url(&reply->service_urls, service_url);
        decode_into(reply->cookie, cookie, sizeof cookie);
    }
    (void)offline_update_task(task, reply->id, reply->download_status, reply->speed, reply->progress,
                              has_url ? service_url : nullptr, has_url ? cookie : nullptr);  // a listed task
    notify(OFFLINE_CB_TASKS_UPDATED, nullptr, nullptr);
}

void dispatch_delete(const Reply& r)
{
    auto* task = static_cast<OfflineTask*>(r.request->context);
    auto* reply = reinterpret_cast<OfflineDeleteReply*>(r.record);
    Reply checked = r;
    if (r.error == 0 && reply->task_id != 0 && reply->task_id != r.request->task_id) {
        KV_TRACE(TRACE_OFFLINE, "delete of task %u answered for task %u", r.request->task_id, reply->task_id);
        checked.error = OFFLINE_WRONG_COMMAND;
    }
    bool bad = failed(checked, r.error == 0 ? reply->task_result : 0);
    notify(bad ? OFFLINE_CB_DELETE_FAILED : OFFLINE_CB_DELETE_DONE, task, nullptr);
}

// One dispatch per request kind, by kind / 2.
using Dispatch = void (*)(const Reply&);
constexpr Dispatch kDispatch[] = {
    dispatch_list,    // OFFLINE_REQ_LIST: tasks added and updated, the next page
    dispatch_check,   // OFFLINE_REQ_CHECK: kind 1, or kind 0
    dispatch_commit,  // OFFLINE_REQ_COMMIT: id and status, kinds 3 and 9; or kind 2
    dispatch_query,   // OFFLINE_REQ_QUERY: the task updated, kind 4; silent on a failure
    dispatch_delete,  // OFFLINE_REQ_DELETE: kind 5, or kind 6
};

void dispatch(OfflineRequest* request, int32_t error, OfflineReplyHead* record)
{
    if (request->cancelled != 0) {
        KV_TRACE(TRACE_OFFLINE, "request %u was cancelled: reply dropped", request->kind);
        return;
    }
    if (request->user_id != g.user_id) {
        KV_TRACE(TRACE_OFFLINE, "request %u was made for another member: reply dropped", request->kind);
        return;
    }
    auto* task = static_cast<OfflineTask*>(request->context);
    bool for_task = request->kind != OFFLINE_REQ_LIST && request->kind != OFFLINE_REQ_CHECK;
    if (for_task) {
        if (!is_listed(task)) {
            KV_TRACE(TRACE_OFFLINE, "request %u: its task is gone: reply dropped", request->kind);
            return;
        }
        if (task->pending == request)
            task->pending = nullptr;
    }
    kDispatch[request->kind / 2](Reply{request, error, record});
}

void respond(OfflineRequest* request, int32_t result, uint32_t http_status, uint8_t* buffer, uint32_t length);

// UI thread: the posted completion.
void run_posted(void* arg)
{
    auto* p = static_cast<OfflinePosted*>(arg);
    respond(p->request, p->result, p->http_status, p->buffer, p->length);
    (void)ui_pool_free(p);
}

// A posted completion that cannot run (any thread). The request stays in flight (its task keeps
// it as pending) until offline_uninit.
void drop_posted(void* arg)
{
    auto* p = static_cast<OfflinePosted*>(arg);
    KV_TRACE(TRACE_OFFLINE, "reply of request %u never reached the user interface", p->request->kind);
    (void)ui_pool_free(p->buffer);
    (void)ui_pool_free(p);
}

// Any thread but the UI's: the completion goes to the UI thread through its port.
void repost(OfflineRequest* request, int32_t result, uint32_t http_status, uint8_t* buffer, uint32_t length)
{
    OfflinePosted* posted = nullptr;
    if (ui_pool_new(&posted) != 0) {
        KV_TRACE(TRACE_OFFLINE, "reply of request %u dropped: no memory to post it", request->kind);
        (void)ui_pool_free(buffer);
        return;
    }
    *posted = OfflinePosted{request, result, http_status, buffer, length};
    // A post that cannot run drops the record and the buffer (drop_posted): nothing more to do.
    (void)ui_thread_post(run_posted, drop_posted, posted);
}

// The completion with the HTTP status the reply came with.
void respond(OfflineRequest* request, int32_t result, uint32_t http_status, uint8_t* buffer, uint32_t length)
{
    uint32_t ui_thread = g.ui_thread.load();
    if (ui_thread == 0) {
        // No client (offline_uninit freed its requests): nothing to hand the reply to.
        KV_TRACE(TRACE_OFFLINE, "reply dropped: the client is not started");
        (void)ui_pool_free(buffer);
        return;
    }
    if (vz_get_current_thread_id() != ui_thread) {
        repost(request, result, http_status, buffer, length);
        return;
    }
    if (node_of(&g.requests, request) == nullptr) {
        // offline_uninit freed it meanwhile.
        KV_TRACE(TRACE_OFFLINE, "reply of a request no longer in flight dropped");
        (void)ui_pool_free(buffer);
        return;
    }
    forget_request(request);
    request->http_status = http_status;
    request->http_result = result;
    int32_t error = 0;
    if (result == HTTP_REPLY_TRUNCATED)
        error = OFFLINE_REPLY_TOO_LARGE;
    else if (result == OFFLINE_HTTP_STATUS)
        error = OFFLINE_HTTP_STATUS;
    else if (result != 0)
        error = OFFLINE_HTTP_FAILED;
    OfflineReplyHead* record = nullptr;
    if (error == 0)
        error = offline_read_reply(buffer, length, &record);
    if (error == 0 && record->kind != request->kind + 1) {
        KV_TRACE(TRACE_OFFLINE, "request %u answered by a reply of kind %u", request->kind, record->kind);
        offline_free_reply(record);
        record = nullptr;
        error = OFFLINE_WRONG_COMMAND;
    }
    dispatch(request, error, record);
    offline_free_reply(record);
    free_request(request);
    (void)ui_pool_free(buffer);
}

void free_all()
{
    if (!g.started)
        return;
    for (ListNode* n = list_first(&g.tasks); n != list_end(&g.tasks); n = n->next)
        (void)ui_pool_free(n->data);  // the client's own tasks
    list_clear(&g.tasks);
    for (ListNode* n = list_first(&g.requests); n != list_end(&g.requests); n = n->next)
        free_request(static_cast<OfflineRequest*>(n->data));
    list_clear(&g.requests);
}

}  // namespace

// ---- Set-up --------------------------------------------------------------------------------------

int32_t offline_init(OfflineCallback callback)
{
    free_all();
    g.user_id = 0;
    g.vip_level = 0;
    g.callback = callback;
    g.ui_thread = vz_get_current_thread_id();
    g.failure = OfflineFailure{};
    ui_list_init(&g.tasks);
    ui_list_init(&g.requests);
    g.started = true;
    return 0;
}

void offline_uninit()
{
    free_all();
    g.started = false;
    g.ui_thread = 0;
    g.user_id = 0;
    g.vip_level = 0;
    g.callback = nullptr;
}

void offline_set_user(uint64_t user_id, uint32_t vip_level)
{
    g.user_id = user_id;
    g.vip_level = vip_level;
}

// ---- Operations ----------------------------------------------------------------------------------

int32_t offline_check_url(const char* url, uint32_t, const char* content_id, void* user_data,
                          OfflineRequest** out_request)
{
    if (out_request != nullptr)
        *out_request = nullptr;
    if (g.user_id == 0)
        return OFFLINE_NO_USER;
    if (url == nullptr || out_request == nullptr)
        return OFFLINE_BAD_ARGUMENT;
    OfflineRequest* request = new_request(OFFLINE_REQ_CHECK, user_data);
    if (request == nullptr)
        return OFFLINE_NO_MEMORY;
    int32_t rc = 0;
    if (url_encode_component(url, request->check_url, sizeof request->check_url) < 0) {
        KV_TRACE(TRACE_OFFLINE, "check: a URL of %u bytes does not fit once encoded", static_cast<uint32_t>(std::strlen(url)));
        forget_request(request);
        free_request(request);
        return OFFLINE_BUILD_FAILED;
    }
    copy_cut(request->check_cid, sizeof request->check_cid, content_id);
    rc = send_request(request);
    if (rc == 0)
        *out_request = request;
    return rc;
}

int32_t offline_add_task(OfflineTask** out, const char* url, const char* name, const char* cid, const char* gcid,
                         uint64_t file_size, uint32_t file_type)
{
    if (out != nullptr)
        *out = nullptr;
    if (g.user_id == 0)
        return OFFLINE_NO_USER;
    if (out == nullptr || url == nullptr || std::strlen(url) >= OFFLINE_URL_SIZE || !g.started)
        return OFFLINE_BAD_ARGUMENT;
    OfflineTask* task = nullptr;
    if (ui_pool_new(&task) != 0 || list_push_back(&g.tasks, task) != 0) {
        (void)ui_pool_free(task);
        return OFFLINE_NO_MEMORY;
    }
    copy_cut(task->url, sizeof task->url, url);
    copy_cut(task->name, sizeof task->name, name);
    copy_cut(task->cid, sizeof task->cid, cid);
    copy_cut(task->gcid, sizeof task->gcid, gcid);
    task->file_size = file_size;
    task->file_type = file_type;
    *out = task;
    return 0;
}

int32_t offline_commit_task(OfflineTask* task, uint32_t gold_beans, uint32_t silver_beans)
{
    int32_t rc = check_operation(task, true);
    if (rc != 0)
        return rc;
    OfflineRequest* request = new_request(OFFLINE_REQ_COMMIT, task);
    if (request == nullptr)
        return OFFLINE_NO_MEMORY;
    request->gold_beans = gold_beans;
    request->silver_beans = silver_beans;
    request->file_size = task->file_size;
    request->file_type = task->file_type;
    copy_cut(request->cid, sizeof request->cid, task->cid);
    copy_cut(request->gcid, sizeof request->gcid, task->gcid);
    if (url_encode_component(task->url, request->commit_url, sizeof request->commit_url) < 0 ||
        url_encode_component(task->name, request->commit_name, sizeof request->commit_name) < 0) {
        KV_TRACE(TRACE_OFFLINE, "commit: URL or name does not fit once encoded");
        forget_request(request);
        free_request(request);
        return OFFLINE_BUILD_FAILED;
    }
    rc = send_request(request);
    if (rc == 0)
        task->pending = request;
    return rc;
}

int32_t offline_list_tasks(uint32_t type, uint32_t offset)
{
    return send_list(type, offset, 0);
}

int32_t offline_query_task(OfflineTask* task)
{
    return send_for_task(task, OFFLINE_REQ_QUERY);
}

int32_t offline_delete_task(OfflineTask* task)
{
    return send_for_task(task, OFFLINE_REQ_DELETE);
}

int32_t offline_remove_task(OfflineTask* task)
{
    ListNode* node = task != nullptr ? node_of(&g.tasks, task) : nullptr;
    if (node == nullptr)
        return OFFLINE_UNKNOWN_TASK;
    // Every request about it, not only the pending one: an earlier query may still be out.
    for (ListNode* n = list_first(&g.requests); n != list_end(&g.requests); n = n->next) {
        auto* request = static_cast<OfflineRequest*>(n->data);
        if (request->context == task && request->kind != OFFLINE_REQ_CHECK)
            request->cancelled = 1;
    }
    task->pending = nullptr;
    (void)list_erase(&g.tasks, node);
    (void)ui_pool_free(task);
    return 0;
}

int32_t offline_get_task(const OfflineTask* task, OfflineTask* out)
{
    if (out == nullptr)
        return -1;
    std::memset(static_cast<void*>(out), 0, sizeof *out);
    if (!is_listed(task))
        return -1;
    *out = *task;
    return 0;
}

OfflineTask* offline_find_task(uint32_t id)
{
    if (id == 0 || !g.started)
        return nullptr;
    for (ListNode* n = list_first(&g.tasks); n != list_end(&g.tasks); n = n->next)
        if (static_cast<OfflineTask*>(n->data)->id == id)
            return static_cast<OfflineTask*>(n->data);
    return nullptr;
}

int32_t offline_update_task(OfflineTask* task, uint32_t id, uint32_t status, uint32_t speed, uint32_t progress,
                            const char* service_url, const char* cookie)
{
    if (!is_listed(task))
        return OFFLINE_UNKNOWN_TASK;
    task->id = id;
    task->status = map_status(status, task->status);
    task->speed = speed;
    task->progress = progress;
    if (service_url != nullptr)
        copy_cut(task->service_url, sizeof task->service_url, service_url);
    if (cookie != nullptr)
        copy_cut(task->cookie, sizeof task->cookie, cookie);
    return 0;
}

int32_t offline_cancel_request(OfflineRequest* request)
{
    if (request == nullptr || node_of(&g.requests, request) == nullptr)
        return OFFLINE_BAD_ARGUMENT;
    request->cancelled = 1;
    return 0;
}

uint32_t offline_task_count()
{
    return g.started ? list_size(&g.tasks) : 0;
}

OfflineTask* offline_task_at(uint32_t index)
{
    if (!g.started)
        return nullptr;
    for (ListNode* n = list_first(&g.tasks); n != list_end(&g.tasks); n = n->next, --index)
        if (index == 0)
            return static_cast<OfflineTask*>(n->data);
    return nullptr;
}

uint32_t offline_requests_in_flight()
{
    return g.started ? list_size(&g.requests) : 0;
}

OfflineFailure offline_last_failure()
{
    return g.failure;
}

// ---- Completions ---------------------------------------------------------------------------------

void offline_on_response(OfflineRequest* request, int32_t result, uint8_t* buffer, uint32_t length)
{
    respond(request, result, 0, buffer, length);
}

void offline_http_done(void* user_data, int32_t result, uint8_t* buffer, uint32_t length,
                       const QvmHttpHeaderInfo* info)
{
    // An error status is the cause whatever else the HTTP service says of the request. The engine
    // ends a request that got one with the status itself as its error, and no header record.
    uint32_t status = info != nullptr ? info->status_code : 0;
    if (status == 0 && result >= 300 && result <= 599)
        status = static_cast<uint32_t>(result);
    if (status != 0 && (status < 200 || status > 299))
        result = OFFLINE_HTTP_STATUS;
    respond(static_cast<OfflineRequest*>(user_data), result, status, buffer, length);
}
