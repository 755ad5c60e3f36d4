#include "engine/p2sp/p2sp_task.h"

#include "base/device/date_time.h"
#include "base/device/device_info.h"
#include "base/file/file.h"
#include "base/file/path.h"
#include "base/memory/pool.h"
#include "base/memory/slab.h"
#include "base/net/netconn.h"
#include "base/net/url.h"
#include "base/text/codec.h"
#include "base/text/number.h"
#include "base/text/string.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/engine_status.h"
#include "engine/name_claim.h"
#include "engine/net/connect_manager_settings.h"
#include "engine/net/http/http_resource.h"
#include "engine/net/report/report_commands.h"
#include "engine/task_manager.h"
#include "platform/vz_errno.h"

#include <cstring>
#include <string>

namespace {

constexpr uint32_t kPoolObjects = 5;
constexpr uint32_t kUrlMax = 512;    // URLs and referers are shorter
constexpr uint32_t kPathMax = 256;   // save paths are shorter
constexpr uint32_t kNameMax = 248;   // file names are shorter
constexpr char kLinkScheme[] = "korvane://";
constexpr size_t kLinkSchemeLength = sizeof kLinkScheme - 1;
// The origin of a task that has no URL, as stored and as older state files hold it.
constexpr char kPlaceholderOrigin[] = "http://127.0.0.1/";
constexpr char kPlaceholderOriginBare[] = "http://127.0.0.1";
constexpr char kStateEnding[] = ".kx.cfg";
// A complete file held back for playing while downloading (never in this engine).
constexpr uint32_t kHeldStatus = 150;

Slab* g_pool;

P2spTask* p2sp(DownloadTask* task)
{
    return reinterpret_cast<P2spTask*>(task);
}

size_t text_len(const char* text, size_t limit)
{
    return text == nullptr ? 0 : strnlen(text, limit);
}

bool ends_in_separator(const char* path, size_t length)
{
    return length > 0 && (path[length - 1] == '\\' || path[length - 1] == '/');
}

// folder + (separator when missing) + name; false when a 255-byte folder needs the separator.
bool join(const char* path, size_t path_length, const char* name, size_t name_length, std::string* out)
{
    out->assign(path, path_length);
    if (!ends_in_separator(path, path_length)) {
        if (path_length >= kPathMax - 1)
            return false;
        out->push_back('\\');
    }
    out->append(name, name_length);
    return true;
}

bool url_ok(const char* url, uint32_t length)
{
    return url != nullptr && length != 0 && length < kUrlMax && text_len(url, kUrlMax) == length;
}

bool is_placeholder(const char* origin)
{
    return origin == nullptr || std::strcmp(origin, kPlaceholderOrigin) == 0 ||
           std::strcmp(origin, kPlaceholderOriginBare) == 0;
}

// ---- Events of the data manager ---------------------------------------------------------------------

void on_file_status(void* task, uint32_t status)
{
    static_cast<P2spTask*>(task)->head.file_status = status;
}

// The data manager has closed and let go: the object returns to the pool and the parked call (a
// deletion, or a creation that failed after the object existed) is answered.
void on_released(void* task)
{
    slab_or_pool_free(mem_engine_side(), g_pool, task);
    tm_answer_pending_call();
}

// The data manager's state became final: the snapshots are refreshed on the loop's next pass,
// so that the task's end is seen at once rather than at the next 1000 ms refresh.
void on_ended(void*)
{
    tm_refresh_soon();
}

// Tears down a half-made task: connect manager and dispatcher at once, the data manager through
// its close; on_released follows.
void undo_creation(P2spTask* t)
{
    connect_manager_uninit(&t->head.connect_manager);
    dispatcher_clear(&t->head.dispatcher);
    p2sp_data_manager_stop(&t->dm);
}

int32_t attach_cookie(Resource* origin, const char* cookie, uint32_t cookie_length)
{
    if (origin == nullptr || cookie == nullptr || cookie_length == 0 || origin->kind != RESOURCE_KIND_HTTP)
        return 0;
    return http_resource_set_cookie(reinterpret_cast<HttpResource*>(origin), cookie, cookie_length);
}

// Makes the origin resource from the URL and records it in the data manager.
int32_t make_origin(P2spTask* t, const char* url, const char* referer, const char* cookie, uint32_t cookie_length)
{
    Resource* origin = nullptr;
    int32_t rc = connect_manager_add_origin_resource(&t->head.connect_manager, -1, url, std::strlen(url), referer,
                                                     text_len(referer, kUrlMax), &origin);
    if (rc != 0)
        return rc;
    if ((rc = attach_cookie(origin, cookie, cookie_length)) != 0)
        return rc;
    if (origin != nullptr)
        p2sp_data_manager_set_origin(&t->dm, origin);
    return 0;
}

// What a creation needs, with texts terminated.
struct Creation {
    int32_t type;
    std::string folder;
    std::string name;
    std::string url;
    std::string referer;
    const char* cookie;
    uint32_t cookie_length;
    uint8_t cid[SHA1_DIGEST_BYTES];
    bool has_cid;
    uint8_t gcid[SHA1_DIGEST_BYTES];
    bool has_gcid;
    uint64_t size;
    bool cid_with_gcid;
};

// A new URL download, its names set: the origin from the URL, and only the origin until the hubs
// are asked.
int32_t start_new(P2spTask* t, const Creation& c)
{
    int32_t rc = make_origin(t, c.url.c_str(), c.referer.c_str(), c.cookie, c.cookie_length);
    return rc != 0 ? rc : p2sp_task_set_origin_only(t, 1);
}

// A resume under a name another live download holds (it took the name while this task had no
// file there): the files of that name are the holder's, never read, set aside or deleted here.
// The download starts anew and its name is numbered when its first bytes come.
bool held_by_another(const Creation& c)
{
    if (!name_claim_held(nullptr, c.folder.c_str(), c.name.c_str()))
        return false;
    KV_TRACE(TRACE_TASK, "%s%s: another live download holds the name; this one starts anew under another",
             c.folder.c_str(), c.name.c_str());
    return true;
}

// The creation's steps once the object exists (step 5 of the creation).
int32_t fill_task(P2spTask* t, const Creation& c)
{
    P2spDataManager* dm = &t->dm;
    std::string state_path = c.folder + c.name + kStateEnding;
    int32_t rc = 0;
    switch (c.type) {
    case 0:
        if ((rc = p2sp_data_manager_set_names(dm, c.folder.c_str(), c.name.c_str(), c.url.c_str(),
                                              c.referer.c_str())) != 0)
            return rc;
        return start_new(t, c);
    case 1: {
        if ((rc = p2sp_data_manager_set_names(dm, c.folder.c_str(), c.name.c_str(), c.url.c_str(),
                                              c.referer.c_str())) != 0)
            return rc;
        if (held_by_another(c)) {
            t->creation_type = 0;
            return start_new(t, c);
        }
        if (!p2sp_data_manager_can_resume(dm, state_path.c_str())) {
            // A state file that cannot be read (garbage after a crash or a full disk) or whose
            // data file is gone would refuse every later resume: it is set aside and the download
            // starts over under its name, as a new one.
            if ((rc = data_manager_set_aside_state_file(state_path.c_str())) != 0)
                return DATA_MANAGER_RESUME_FAILED;
            t->creation_type = 0;
            return start_new(t, c);
        }
        if ((rc = p2sp_data_manager_resume(dm, state_path.c_str())) != 0)
            return rc;
        DataManager* core = &dm->core;
        if (core->cid_known != 0 && tm_has_task_with_cid(core->cid))
            return DT_ERR_ORIGIN_RESOURCE_EXIST;
        if (core->gcid_known != 0 && tm_has_task_with_gcid(core->gcid))
            return DT_ERR_ORIGIN_RESOURCE_EXIST;
        const char* origin = nullptr;
        data_manager_get_origin_url(core, &origin);
        if (is_placeholder(origin)) {
            if (core->cid_known == 0 || id20_is_valid(core->cid) != 1)
                return DT_ERR_GETTING_ORIGIN_URL;
            t->creation_type = 3;
            return 0;
        }
        // The URL the caller gives is the one used, not the one the state file kept (a server that
        // moved, or the target of an earlier redirect): the validator the state file kept decides
        // whether the kept bytes still belong to it (If-Range). The kept referer stays unless the
        // caller gives one.
        if (string_icmp(origin, c.url.c_str()) != 0)
            KV_TRACE(TRACE_TASK, "%s%s: resumed from %s; the state file kept %s", c.folder.c_str(), c.name.c_str(),
                     c.url.c_str(), origin);
        const char* referer = nullptr;
        data_manager_get_referer(core, &referer);
        // The data manager keeps its own copies; the resource copies what it is given.
        std::string referer_text = !c.referer.empty() ? c.referer : referer != nullptr ? referer : "";
        if ((rc = data_manager_set_urls(core, c.url.c_str(), referer_text.c_str())) != 0)
            return rc;
        return make_origin(t, c.url.c_str(), referer_text.c_str(), c.cookie, c.cookie_length);
    }
    case 2:
    case 4:
        t->creation_type = 2;
        if ((rc = p2sp_data_manager_set_names(dm, c.folder.c_str(), c.name.c_str(),
                                              kPlaceholderOrigin, "")) != 0)
            return rc;
        p2sp_data_manager_set_cid(dm, c.cid);
        if (c.has_gcid)
            p2sp_data_manager_set_gcid(dm, c.gcid);
        // The size comes with the content id (the cid is known, so no samples are needed).
        return c.size != 0 ? data_manager_apply_file_size(&dm->core, c.size) : 0;
    case 3: {
        if ((rc = p2sp_data_manager_set_names(dm, c.folder.c_str(), c.name.c_str(),
                                              kPlaceholderOrigin, "")) != 0)
            return rc;
        if (held_by_another(c)) {
            t->creation_type = 2;
            p2sp_data_manager_set_cid(dm, c.cid);
            if (c.has_gcid)
                p2sp_data_manager_set_gcid(dm, c.gcid);
            return c.size != 0 ? data_manager_apply_file_size(&dm->core, c.size) : 0;
        }
        if ((rc = p2sp_data_manager_resume(dm, state_path.c_str())) != 0)
            return rc;
        DataManager* core = &dm->core;
        if (core->cid_known == 0 || id20_is_valid(core->cid) != 1)
            return DT_ERR_GETTING_CID;
        if (tm_has_task_with_cid(core->cid))
            return DT_ERR_ORIGIN_RESOURCE_EXIST;
        if (!id20_equal(core->cid, c.cid))
            return DT_ERR_GETTING_CID;
        if (core->gcid_known != 0) {
            if (tm_has_task_with_gcid(core->gcid))
                return DT_ERR_ORIGIN_RESOURCE_EXIST;
        } else if (c.has_gcid) {
            p2sp_data_manager_set_gcid(dm, c.gcid);
        }
        return 0;
    }
    default:
        return DT_ERR_INVALID_DOWNLOAD_TASK;
    }
}

// Steps 2 and 3 of the creation: the link forms and the duplicate tests before any object exists.
int32_t read_sources(Creation* c, const char* url, uint32_t url_length, const uint8_t* cid, const uint8_t* gcid)
{
    if (c->type == 0 || c->type == 1) {
        if (url == nullptr)
            return DT_ERR_INVALID_URL;
        size_t n = text_len(url, url_length);
        if (n >= kLinkSchemeLength && std::strncmp(url, kLinkScheme, kLinkSchemeLength) == 0) {
            std::string coded(url + kLinkSchemeLength, n - kLinkSchemeLength);
            uint8_t decoded[kUrlMax + 1];
            size_t decoded_length = 0;
            if (base64_decode(coded.c_str(), decoded, sizeof decoded, &decoded_length) != 0 || decoded_length <= 4)
                return DT_ERR_INVALID_URL;
            c->url.assign(reinterpret_cast<const char*>(decoded) + 2, decoded_length - 4);
            if (c->url.size() >= kUrlMax || c->url.find('\0') != std::string::npos)
                return DT_ERR_INVALID_URL;
        } else {
            c->url.assign(url, n < kUrlMax ? n : kUrlMax - 1);
        }
        uint8_t first[SHA1_DIGEST_BYTES];
        uint8_t second[SHA1_DIGEST_BYTES];
        uint64_t size = 0;
        char link_name[URL_FILE_NAME_SIZE] = {};
        if (url_parse_cid_link(c->url.c_str(), first, second, &size, link_name) != 0) {
            if (tm_has_task_with_url(c->url.c_str()))
                return DT_ERR_ORIGIN_RESOURCE_EXIST;
            return 0;
        }
        std::memcpy(c->gcid, first, sizeof first);
        std::memcpy(c->cid, second, sizeof second);
        c->has_cid = true;
        c->has_gcid = id20_is_valid(first) == 1;
        c->cid_with_gcid = true;
        if (c->type == 1) {
            if (c->name.empty())
                return DT_ERR_INVALID_FILE_NAME;
            c->type = 3;
        } else {
            c->type = 4;
            c->size = size;
            if (c->name.empty())
                c->name = link_name;
            if (c->has_gcid && tm_has_task_with_gcid(c->gcid))
                return DT_ERR_ORIGIN_RESOURCE_EXIST;
        }
    } else {
        if (cid != nullptr) {
            std::memcpy(c->cid, cid, sizeof c->cid);
            c->has_cid = true;
        }
        if (gcid != nullptr && id20_is_valid(gcid) == 1) {
            std::memcpy(c->gcid, gcid, sizeof c->gcid);
            c->has_gcid = true;
        }
        if (c->type == 4) {
            c->cid_with_gcid = true;
            if (c->has_gcid && tm_has_task_with_gcid(c->gcid))
                return DT_ERR_ORIGIN_RESOURCE_EXIST;
        }
    }
    if ((c->type == 2 || c->type == 3 || c->type == 4) && c->has_cid &&
        tm_has_task_with_cid(c->cid))
        return DT_ERR_ORIGIN_RESOURCE_EXIST;
    return 0;
}

// The network class of the failure detail (bits 16 to 19) for a network type.
uint32_t network_class(uint32_t type)
{
    switch (type) {
    case NETCONN_TYPE_CMWAP:
        return 0x50000;
    case NETCONN_TYPE_UNIWAP:
        return 0x60000;
    case NETCONN_TYPE_CMNET:
        return 0x90000;
    case NETCONN_TYPE_CUINET:
        return 0xA0000;
    default:
        break;
    }
    if ((type & NETCONN_SLOW_BELOW) == 0)
        return 0;
    if ((type & 0x2) != 0)
        return 0xD0000;
    if ((type & 0x4) != 0)
        return 0xE0000;
    if ((type & 0x10) != 0)
        return 0xF0000;
    return 0xC0000;
}

// The failure detail of a task whose sources ran out: cause is the error that ended it (the last
// source's, or the last attempt's).
uint32_t failure_detail(P2spTask* t, uint32_t cause)
{
    ConnectManager* cm = &t->head.connect_manager;
    uint32_t detail = cause & 0xFFFF;
    uint32_t servers = list_size(&cm->idle_servers) + list_size(&cm->in_use_servers) + list_size(&cm->slow_servers) +
                       list_size(&cm->retry_servers) + list_size(&cm->failed_servers);
    if (servers > 1 || (servers > 0 && t->dm.origin == nullptr))
        detail |= P2SP_DETAIL_SEVERAL_SERVERS;
    if (list_size(&cm->cdn_resources) > 0)
        detail |= P2SP_DETAIL_CDN;
    uint32_t peers = list_size(&cm->idle_peers) + list_size(&cm->in_use_peers) + list_size(&cm->slow_peers) +
                     list_size(&cm->retry_peers) + list_size(&cm->failed_peers);
    if (peers > 0)
        detail |= P2SP_DETAIL_PEERS;
    return detail | network_class(netconn_get_net_type());
}

uint32_t now_ms()
{
    uint32_t t = 0;
    vz_get_tick_count(&t);
    return t;
}

// Every source the task knows has been given up and no hub is being asked: only a later hub retry
// could bring a source, so the task ends now. The cause is the last given-up source's error.
bool sources_given_up(P2spTask* t, uint32_t* cause)
{
    ConnectManager* cm = &t->head.connect_manager;
    if (!connect_manager_all_given_up(cm, -1))
        return false;
    for (uint32_t state : t->queries.state) {
        if (state == P2SP_QUERY_ASKING)
            return false;
    }
    *cause = cm->given_up_error != 0 ? cm->given_up_error
             : t->dm.origin != nullptr ? t->dm.origin->last_error
                                       : 0;
    return true;
}

// Time a silent download waits past connect_manager.no_data_timeout for an attempt to fail, so
// that its cause is the attempt's own (a command that got no answer, a connection that went
// silent) rather than a guess: the sockets' time-outs (60 s) end such attempts soon after. It is
// also the time the sources have, after an attempt failed, to bring a byte through the attempts
// that replace it: a connection that went silent times out as the download's own limit runs
// out (both are 60 s), and its replacement may well deliver.
constexpr uint32_t kSilenceGraceMs = 10000;

// What the download has brought that it had not before: the bytes its data manager took since the
// start (a range dropped and fetched again counts again) and the bytes its pipes hold of units not
// yet received. A server that sends the same bytes again (each new connection to it the same first
// 64 KiB, a server without ranges read again from the start) adds nothing to it.
uint64_t arrived_bytes(P2spTask* t)
{
    DataManager* core = &t->dm.core;
    return core->stored_bytes + connect_manager_new_buffered_bytes(&t->head.connect_manager, &core->receiver.received);
}

// The download progressed (or may not be held to progress): the no-data time starts again.
void note_progress(P2spTask* t, uint64_t arrived)
{
    uint32_t now = now_ms();
    if (arrived > t->progress_bytes)
        t->progress_bytes = arrived;
    t->progress_time = now;
    t->progress_failures = t->head.connect_manager.failures_counted;
    t->failures_seen = t->progress_failures;
    t->failure_time = now;
}

// The download has received no new byte for connect_manager.no_data_timeout seconds while it
// could have (arrived_bytes counts the bytes its pipes hold as well as the received ones: a slow
// server fills a pipe's buffer for longer than that, and every byte of it is progress; a byte is
// new only when the count rises above the most it ever was, so bytes that went with a failed
// pipe and come again are not): the cause is the error of the last failed attempt, once the
// sources have had kSilenceGraceMs
// since it to bring a byte through the attempts that replace it. When no attempt has failed
// since the last byte (the sources went silent), up to kSilenceGraceMs more are given for one to
// fail; then the cause is a time-out. Either way the download ends by the limit and
// kSilenceGraceMs. The time does not run while every working pipe waits for a data buffer, nor
// while the engine holds every pipe back for one-shot requests.
bool no_data_for_too_long(P2spTask* t, uint64_t arrived, uint32_t* cause)
{
    ConnectManager* cm = &t->head.connect_manager;
    if (arrived > t->progress_bytes || cm->buffer_bound != 0 || connect_manager_paused()) {
        note_progress(t, arrived);
        return false;
    }
    uint32_t now = now_ms();
    if (cm->failures_counted != t->failures_seen) {
        t->failures_seen = cm->failures_counted;
        t->failure_time = now;
    }
    int32_t limit = connect_manager_get_no_data_timeout();
    uint32_t waited = now - t->progress_time;
    if (limit <= 0 || waited < static_cast<uint32_t>(limit) * 1000u)
        return false;
    bool failed_since = cm->failures_counted != t->progress_failures;
    bool replaced = failed_since && now - t->failure_time >= kSilenceGraceMs;
    if (!replaced && waited < static_cast<uint32_t>(limit) * 1000u + kSilenceGraceMs)
        return false;
    *cause = failed_since && cm->last_failure_error != 0 ? cm->last_failure_error
                                                         : static_cast<uint32_t>(VZ_WSAETIMEDOUT);
    KV_TRACE(TRACE_TASK, "task %u: no new byte for %u s; the last attempt's error %u %s", t->head.id, waited / 1000u,
             *cause, status_name(static_cast<int32_t>(*cause)));
    return true;
}

// ---- The kind's table ------------------------------------------------------------------------------

int32_t kind_create(const TaskCreateArgs* a, DownloadTask** out)
{
    *out = nullptr;
    int32_t type = a->type;
    int32_t rc = p2sp_task_check_create_args(&type, a->path, a->path_length, a->name, a->name_length, a->url,
                                             a->url_length, a->referer_length, a->cookie_length, a->cid);
    if (rc != 0)
        return rc;
    P2spTask* task = nullptr;
    rc = p2sp_task_create(&task, type, a->path, a->path_length, a->name, a->name_length, a->url, a->url_length,
                          a->referer, a->referer_length, a->cookie, a->cookie_length, a->cid, a->file_size, a->gcid);
    *out = task != nullptr ? &task->head : nullptr;
    return rc;
}

int32_t kind_start(DownloadTask* task)
{
    return p2sp_task_start(p2sp(task));
}

int32_t kind_stop(DownloadTask* task)
{
    return p2sp_task_stop(p2sp(task));
}

int32_t kind_remove(DownloadTask* task)
{
    return p2sp_task_delete(p2sp(task));
}

int32_t kind_refresh(DownloadTask* task)
{
    return p2sp_task_refresh(p2sp(task));
}

void kind_periodic(DownloadTask* task)
{
    p2sp_data_manager_retry(&p2sp(task)->dm);
}

int32_t kind_file_name(DownloadTask* task, char* buffer, uint32_t* length)
{
    return p2sp_task_get_file_name(p2sp(task), buffer, length);
}

int32_t kind_cid(DownloadTask* task, uint8_t* cid)
{
    return p2sp_task_get_cid(p2sp(task), cid);
}

int32_t kind_add_server(DownloadTask* task, const ServerResourceInfo* info)
{
    int32_t rc = connect_manager_add_server_resource(
        &task->connect_manager, static_cast<int32_t>(info->file_index), info->url, info->url_length, info->referer,
        info->referer != nullptr ? info->referer_length : 0, info->cookie, info->cookie != nullptr ? info->cookie_length : 0);
    return rc == CONNECT_MANAGER_SERVER_KNOWN ? 0 : rc;
}

bool kind_has_url(DownloadTask* task, const char* url)
{
    P2spTask* t = p2sp(task);
    if (t->creation_type != 0 && t->creation_type != 1)
        return false;
    const char* origin = nullptr;
    if (!data_manager_get_origin_url(&t->dm.core, &origin))
        return false;
    return string_icmp(origin, url) == 0;
}

bool kind_has_cid(DownloadTask* task, const uint8_t* cid)
{
    const DataManager* core = &p2sp(task)->dm.core;
    return core->cid_known != 0 && id20_equal(core->cid, cid);
}

bool kind_has_gcid(DownloadTask* task, const uint8_t* gcid)
{
    P2spDataManager* dm = &p2sp(task)->dm;
    uint8_t own[SHA1_DIGEST_BYTES];
    if (!p2sp_data_manager_get_gcid(dm, own) && !p2sp_data_manager_compute_gcid(dm, own))
        return false;
    return id20_equal(own, gcid);
}

// After the engine thread ended: nothing more is delivered, so everything goes at once.
void kind_abandon(DownloadTask* task)
{
    P2spTask* t = p2sp(task);
    dispatcher_stop(&task->dispatcher);
    connect_manager_uninit(&task->connect_manager);
    dispatcher_clear(&task->dispatcher);
    data_manager_release(&t->dm.core);
    slab_or_pool_free(mem_engine_side(), g_pool, t);
}

const DtKindOps kP2spKind = {
    kind_create,      // create: argument check, then the creation
    kind_start,       // start
    kind_stop,        // stop
    kind_remove,      // remove: answered once the data manager has closed
    kind_refresh,     // refresh: state and figures every 1000 ms
    kind_periodic,    // periodic: the data manager's retry
    kind_file_name,   // get_file_name
    kind_cid,         // get_cid
    kind_add_server,  // add_server_resource
    kind_has_url,     // has_url: tasks created from a URL
    kind_has_cid,     // has_cid
    kind_has_gcid,    // has_gcid
    nullptr,          // bt_row: not a BT task
    kind_abandon,     // abandon
};

}  // namespace

int32_t p2sp_task_module_init()
{
    p2sp_task_install_sink();
    p2sp_data_manager_module_init();
    int32_t rc = slab_create(sizeof(P2spTask), kPoolObjects, &g_pool);
    if (rc != 0) {
        p2sp_data_manager_module_uninit();
        return rc;
    }
    return dt_register_kind(TASK_KIND_P2SP, &kP2spKind);
}

int32_t p2sp_task_module_uninit()
{
    res_query_set_callbacks(nullptr);
    if (dt_kind_ops(TASK_KIND_P2SP) == &kP2spKind)
        (void)dt_register_kind(TASK_KIND_P2SP, nullptr);  // a kind of the table
    if (g_pool != nullptr)
        slab_destroy(g_pool);
    g_pool = nullptr;
    return p2sp_data_manager_module_uninit();
}

int32_t p2sp_task_check_create_args(int32_t* type, const char* path, uint32_t path_length, const char* name,
                                    uint32_t name_length, const char* url, uint32_t url_length,
                                    uint32_t referer_length, uint32_t cookie_length, const uint8_t* cid)
{
    (void)cookie_length;
    if (path == nullptr || path_length >= kPathMax || text_len(path, kPathMax) != path_length ||
        vz_check_file_exist(path) != 1)
        return DT_ERR_INVALID_FILE_PATH;
    bool named = name != nullptr && name_length != 0;
    if (named) {
        if (name_length >= kNameMax || text_len(name, kNameMax) != name_length || vz_is_valid_file_name(name) != 1)
            return DT_ERR_INVALID_FILE_NAME;
        std::string finished;
        if (!join(path, path_length, name, name_length, &finished))
            return DT_ERR_INVALID_FILE_PATH;
        if (vz_check_file_exist(finished.c_str()) == 1)
            return DT_ERR_FILE_EXIST;
        std::string state = finished + kStateEnding;
        if (vz_check_file_exist(state.c_str()) == 1) {
            switch (*type) {
            case 0:
            case 2:
            case 3:
                break;
            case 1:
                if (!url_ok(url, url_length) || referer_length >= kUrlMax)
                    return DT_ERR_INVALID_URL;
                break;
            case 4:
                *type = 3;
                break;
            default:
                return DT_ERR_INVALID_DOWNLOAD_TASK;
            }
        } else {
            switch (*type) {
            case 0:
            case 2:
            case 4:
                break;
            case 1:
            case 3:
                return DT_ERR_CFG_FILE_NOT_EXIST;
            default:
                return DT_ERR_INVALID_DOWNLOAD_TASK;
            }
        }
    }
    switch (*type) {
    case 0:
        return url_ok(url, url_length) ? 0 : DT_ERR_INVALID_URL;
    case 2:
    case 4:
        if (id20_is_valid(cid) != 1)
            return DT_ERR_INVALID_TCID;
        return named ? 0 : DT_ERR_INVALID_FILE_NAME;
    case 1:
    case 3:
        return named ? 0 : DT_ERR_INVALID_FILE_NAME;
    default:
        return DT_ERR_INVALID_DOWNLOAD_TASK;
    }
}

int32_t p2sp_task_create(P2spTask** out, int32_t type, const char* path, uint32_t path_length, const char* name,
                         uint32_t name_length, const char* url, uint32_t url_length, const char* referer,
                         uint32_t referer_length, const char* cookie, uint32_t cookie_length, const uint8_t* cid,
                         uint64_t file_size, const uint8_t* gcid)
{
    *out = nullptr;
    Creation c{};
    c.folder.assign(path, text_len(path, path_length));
    if (!ends_in_separator(c.folder.c_str(), c.folder.size())) {
        if (c.folder.size() >= kPathMax - 1)
            return DT_ERR_INVALID_FILE_PATH;
        c.folder.push_back('\\');
    }
    if (type < 0)
        return DT_ERR_INVALID_DOWNLOAD_TASK;
    c.type = type;
    c.name.assign(name != nullptr ? name : "", name != nullptr ? text_len(name, name_length) : 0);
    c.referer.assign(referer != nullptr ? referer : "", referer != nullptr ? text_len(referer, referer_length) : 0);
    c.cookie = cookie;
    c.cookie_length = cookie != nullptr ? cookie_length : 0;
    c.size = file_size;
    int32_t rc = read_sources(&c, url, url_length, cid, gcid);
    if (rc != 0)
        return rc;

    void* memory = nullptr;
    if ((rc = slab_or_pool_alloc(mem_engine_side(), g_pool, sizeof(P2spTask), &memory)) != 0)
        return rc;
    auto* t = static_cast<P2spTask*>(memory);
    std::memset(t, 0, sizeof *t);
    dt_set_kind(&t->head, TASK_KIND_P2SP);
    P2spTaskLink link{t, &t->head.connect_manager, &t->head.dispatcher, on_file_status, on_released, on_ended};
    if ((rc = connect_manager_init_p2sp(&t->head.connect_manager, &t->dm,
                                        p2sp_data_manager_on_resource_removed)) != 0) {
        slab_or_pool_free(mem_engine_side(), g_pool, t);
        return rc;
    }
    connect_manager_set_task(&t->head.connect_manager, &t->head);
    if ((rc = p2sp_data_manager_init(&t->dm, &link)) != 0) {
        connect_manager_uninit(&t->head.connect_manager);
        slab_or_pool_free(mem_engine_side(), g_pool, t);
        return rc;
    }
    DispatcherSource source;
    p2sp_data_manager_source(&t->dm, &source);
    rc = dispatcher_init(&t->head.dispatcher, &source, &t->head.connect_manager);
    t->creation_type = static_cast<uint32_t>(c.type == 4 ? 2 : c.type);
    t->cid_with_gcid = c.cid_with_gcid ? 1 : 0;
    if (rc == 0)
        rc = fill_task(t, c);
    if (rc != 0) {
        undo_creation(t);
        *out = t;  // released by the data manager's close, which answers the creation
        return rc;
    }
    t->head.state = TASK_STATE_IDLE;
    t->queries.owner = TaskOwner{&t->head, -1};
    t->queries.gcid_known = t->dm.core.gcid_known != 0 ? 1 : 0;
    *out = t;
    return 0;
}

int32_t p2sp_task_start(P2spTask* task)
{
    if (task->head.state != TASK_STATE_IDLE)
        return DT_ERR_TASK_IS_NOT_READY;
    int32_t rc = vz_get_time(&task->head.start_time);
    if (rc != 0)
        return rc;
    if ((rc = dispatcher_start(&task->head.dispatcher)) != 0)
        return rc;
    if ((rc = p2sp_task_start_queries(task)) != 0) {
        dispatcher_stop(&task->head.dispatcher);
        return rc;
    }
    task->head.state = TASK_STATE_RUNNING;
    note_progress(task, arrived_bytes(task));
    return 0;
}

namespace {

// The reports of a task that stops: its event, then by how it ended. A report that cannot be
// built or sent is traced by the reporter and changes nothing here.
void send_end_reports(P2spTask* task)
{
    DownloadTask* head = &task->head;
    if (task->dm.play_while_downloading == 0)
        (void)reporter_send_emb_p2sp_event(head, nullptr);
    if (head->state == TASK_STATE_HELD || head->state == TASK_STATE_SUCCEEDED) {
        P2spQueries* q = &task->queries;
        if (q->shub_knows == 0 && task->origin_checked == 0) {
            if (q->report_b[0] == 0)
                q->report_b[0] = 90;
            q->report_words[0] = 1;
            (void)reporter_send_shub_res_report(head);
        }
        (void)reporter_send_stat_p2sp_done(head);
        (void)reporter_send_emb_p2sp_done(head);
    } else if (head->state == TASK_STATE_FAILED) {
        (void)reporter_send_stat_p2sp_failed(head);
        (void)reporter_send_emb_p2sp_failed(head);
    }
}

}  // namespace

int32_t p2sp_task_stop(P2spTask* task)
{
    if (task->head.state == TASK_STATE_STOPPED)
        return DT_ERR_TASK_NOT_RUNNING;
    if (task->head.state != TASK_STATE_IDLE)
        send_end_reports(task);
    p2sp_task_stop_queries(task);
    dispatcher_stop(&task->head.dispatcher);
    task->head.state = TASK_STATE_STOPPED;
    return 0;
}

int32_t p2sp_task_delete(P2spTask* task)
{
    p2sp_task_stop_queries(task);
    dispatcher_stop(&task->head.dispatcher);
    undo_creation(task);
    return TM_ERR_WAIT_FOR_SIGNAL;
}

int32_t p2sp_task_refresh(P2spTask* task)
{
    DownloadTask* head = &task->head;
    if (head->state != TASK_STATE_RUNNING && head->state != TASK_STATE_HELD)
        return DT_ERR_TASK_NOT_RUNNING;
    P2spDataManager* dm = &task->dm;
    uint32_t status = p2sp_data_manager_get_status(dm);
    switch (status) {
    case DATA_MANAGER_RUNNING:
        head->state = TASK_STATE_RUNNING;
        head->failure_code = 0;
        break;
    case DATA_MANAGER_SUCCEEDED:
        head->state = TASK_STATE_SUCCEEDED;
        head->failure_code = 0;
        break;
    case kHeldStatus:
        head->state = TASK_STATE_HELD;
        head->failure_code = 0;
        break;
    default:
        dt_set_failed(head, static_cast<int32_t>(status));
        break;
    }
    TaskStats& s = head->stats;
    s.progress = p2sp_data_manager_get_progress(dm);
    s.file_size = p2sp_data_manager_get_file_size(dm);
    s.received = p2sp_data_manager_get_received_bytes(dm);
    s.written = p2sp_data_manager_get_written_bytes(dm);
    s.reserved_count = head->connect_manager.reserved;
    ConnectManager* cm = &head->connect_manager;
    uint32_t cause = 0;
    if (head->state != TASK_STATE_RUNNING) {
        note_progress(task, arrived_bytes(task));  // a held download is not failing to get data
    } else {
        if (head->file_status == TASK_FILE_NOT_OPENED && s.received > 0)
            connect_manager_clear_idle(cm, -1);
        // One rule ends a download that cannot go on: every source given up with none to come,
        // or no new byte for too long. A file whose every byte has come only waits for its
        // writes, checks and move.
        if ((s.file_size == 0 || s.received < s.file_size) &&
            (sources_given_up(task, &cause) ||
             no_data_for_too_long(task, arrived_bytes(task), &cause))) {
            dt_set_failed(head, TASK_FAILURE_NO_SOURCES);
            // What arrived goes to the disk now (the state file records it once written), not
            // only when the caller stops the task.
            int32_t rc = data_manager_flush(&dm->core, true);
            if (rc != 0 && rc != DATA_MANAGER_FILE_NOT_OPEN)
                KV_TRACE(TRACE_TASK, "task %u: what arrived was not written at the failure: %s (%d)", head->id,
                         status_name(rc), rc);
            // The failed task's snapshot is its last: it tells what the disk keeps once these
            // writes are done, or those of the close when the file's open is still under way (a
            // failed write is traced, and its units are fetched again).
            if (rc == 0 || rc == DATA_MANAGER_FILE_NOT_OPEN)
                s.written = s.received;
        }
    }
    dt_update_stats(head);
    if (head->state == TASK_STATE_SUCCEEDED || head->state == TASK_STATE_FAILED) {
        P2spQueries* q = &task->queries;
        std::memset(q->report_words, 0, sizeof q->report_words);
        if (head->stats.peer_speed != 0)
            q->report_b[1] = 1;
    }
    if (head->state == TASK_STATE_FAILED && head->failure_code == TASK_FAILURE_NO_SOURCES) {
        // The caller learns why the download ended: the detail word, with the cause (an HTTP
        // status, a pipe or socket error) in its low 16 bits, takes the place of the bare code.
        // A detail that says nothing leaves the code as it was.
        task->failure_detail |= failure_detail(task, cause) | task->queries.detail;
        if (task->failure_detail != 0)
            head->failure_code = static_cast<int32_t>(task->failure_detail);
        KV_TRACE(TRACE_TASK, "task %u: given up; failure 0x%x, cause %u %s", head->id,
                 static_cast<uint32_t>(head->failure_code), task->failure_detail & 0xFFFF,
                 status_name(static_cast<int32_t>(task->failure_detail & 0xFFFF)));
    }
    return 0;
}

int32_t p2sp_task_get_file_name(P2spTask* task, char* buffer, uint32_t* length)
{
    if (task->head.state == TASK_STATE_IDLE)
        return TM_ERR_TASK_NOT_RUNNING;
    const char* name = nullptr;
    if (!p2sp_data_manager_get_file_name(&task->dm, &name) || name == nullptr || name[0] == '\0')
        return DT_ERR_INVALID_FILE_NAME;
    size_t n = std::strlen(name);
    // The data file's name carries ".kx" until the file is complete; the caller gets the file's name.
    if (task->dm.core.kx_ending != 0 && n > 3)
        n -= 3;
    if (n < *length) {
        std::memset(buffer, 0, *length);
        std::memcpy(buffer, name, n);
        return 0;
    }
    *length = static_cast<uint32_t>(n + 1);
    return DT_ERR_BUFFER_NOT_ENOUGH;
}

int32_t p2sp_task_get_cid(P2spTask* task, uint8_t* cid)
{
    if (task->head.state == TASK_STATE_IDLE)
        return TM_ERR_TASK_NOT_RUNNING;
    return p2sp_data_manager_get_cid(&task->dm, cid) ? 0 : DT_ERR_INVALID_TCID;
}

int32_t p2sp_task_set_origin_only(P2spTask* task, uint32_t on)
{
    if (task == nullptr || task->creation_type != 0)
        return 0;
    ConnectManager* cm = &task->head.connect_manager;
    bool was_on = connect_manager_is_only_origin(cm);
    int32_t rc = connect_manager_set_only_origin(cm, on);
    if (rc == 0 && was_on && task->head.state == TASK_STATE_RUNNING)
        rc = p2sp_task_start_queries(task);
    return rc;
}

void p2sp_task_set_origin_checked(P2spTask* task)
{
    task->origin_checked = 1;
}

bool p2sp_task_origin_validator(P2spTask* task, const char* text, size_t length)
{
    return p2sp_data_manager_origin_validator(&task->dm, text, length);
}

void p2sp_task_take_origin_size(P2spTask* task)
{
    if (task->dm.size_confirmed != 0)
        return;
    KV_TRACE(TRACE_HUB, "task %u: the server hub has not answered; the origin's size is taken", task->head.id);
    p2sp_data_manager_confirm_size(&task->dm);
}

const char* p2sp_task_if_range(const P2spTask* task)
{
    return p2sp_data_manager_if_range(&task->dm);
}

bool p2sp_task_is_shub_query_done(P2spTask* task)
{
    if (task == nullptr)
        return true;
    const P2spQueries* q = &task->queries;
    uint32_t s = q->state[P2SP_HUB_SERVER];
    return q->shub_knows != 0 || (s != P2SP_QUERY_NONE && s != P2SP_QUERY_ASKING);
}

bool p2sp_task_guess_file_name(P2spTask* task, char* buffer, uint32_t length)
{
    return connect_manager_guess_file_name(&task->head.connect_manager, buffer, length);
}

int32_t p2sp_task_keep_only_resource(P2spTask* task, Resource* resource)
{
    return connect_manager_keep_only_resource(&task->head.connect_manager, resource);
}

int32_t p2sp_task_move_origin(DownloadTask* task, const char* url, uint32_t url_length, const char* referer,
                              uint32_t referer_length)
{
    P2spTask* t = p2sp(task);
    if (!url_ok(url, url_length) || referer_length >= kUrlMax)
        return DT_ERR_INVALID_URL;
    std::string u(url, url_length);
    std::string r(referer != nullptr ? referer : "", referer != nullptr ? text_len(referer, referer_length) : 0);
    int32_t rc = data_manager_set_urls(&t->dm.core, u.c_str(), r.c_str());
    if (rc != 0)
        return rc;
    return make_origin(t, u.c_str(), r.c_str(), nullptr, 0);
}
