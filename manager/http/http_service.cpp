/*
 * Runs the manager's HTTP GET and POST requests through the engine and reports their ends to the
 * callers' callbacks. The manager thread starts a request and keeps a record of it in a map; the
 * engine thread fills that record with body, header and result through on_engine_event, under the
 * service's lock. A shared 50 ms timer on the manager thread looks for records that are done or
 * timed out, cancels them in the engine, removes them and then calls back. While downloads run,
 * starting a request also caps the engine's download speed, and the cap is lifted once the map is
 * empty. http_service_start must come before the first request, and http_service_stop finishes
 * what is left before it destroys the record slab.
 */
#include "manager/http/http_service.h"

#include "base/containers/map.h"
#include "base/device/device_info.h"
#include "base/file/file.h"
#include "base/loop/asyn_msg.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "base/status.h"
#include "base/loop/loop_status.h"
#include "base/memory/slab.h"
#include "engine/engine_api.h"
#include "engine/net/http/http_message.h"
#include "manager/manager_status.h"
#include "manager/mgr_engine.h"
#include "manager/mgr_network.h"
#include "manager/mgr_services.h"
#include "manager/mgr_thread.h"
#include "manager/play/play_list.h"
#include "manager/qvm_cfg.h"
#include "manager/qvm_keys.h"
#include "manager/task/task_manager.h"

#include <charconv>
#include <cstring>
#include <mutex>

namespace {

// Also the longest usual delay between the end of a request and its callback, since only the timer
// looks for ended requests.
constexpr uint32_t kTimerMs = 50;
// Taken when a request names a time-out of 0.
constexpr uint32_t kDefaultTimeoutS = 180;
constexpr uint32_t kCapMinSpeed = 8192;  // bytes/s: slower downloads are not capped
// Example: 1280000 bytes/s is 1250 KB/s, and 1280000 / 1280 gives a cap of 1000 KB/s. Speeds above
// kCapMinSpeed give at least 6, so the cap never comes out as 0.
constexpr uint32_t kCapDivisor = 1280;   // speed / 1280 = four fifths of it in KB/s

// One running request. The engine thread writes received, file, header and done under the
// service's lock; the manager thread reads them there.
struct Pending {
    // 0 until the engine's id is known, either from the first early event or from the return of
    // the start call.
    uint32_t engine_id;
    uint32_t post;
    // Once 1, result stands: later data and end events are refused, and only the response header
    // is still taken.
    uint32_t done;
    int32_t result;
    uint32_t received;  // body bytes kept (buffer) or written (file)
    uint32_t overflow;  // 1 when body bytes did not fit the buffer
    // Opened at the first body bytes, so a reply without a body neither creates nor empties the
    // target file.
    VzFile file;
    uint32_t start_tick;
    uint32_t has_header;
    QvmHttpHeaderInfo header;
    // The copy still points to the caller's buffer, which must therefore stay valid until the
    // callback has run or the start has failed.
    QvmHttpRequest request;  // the caller's request, copied
};

// The map is changed only under the lock, because the engine thread looks records up in it. The
// record fields the engine writes need the lock too.
struct Service {
    std::mutex lock;     // guards the records' engine-written fields and `starting`
    Map pending;         // engine id -> Pending*; manager thread
    uint32_t map_ready;
    Pending* starting;   // the record whose qv_http_get/post is under way (its id not known yet)
    Slab* records;       // Pending records, one per block
    // 1 while a cap set by limit_speed stands; it keeps a second request from capping the already
    // reduced speed again.
    uint32_t capped;
    uint32_t timer;      // the 50 ms time-out timer, 0 when not armed
};

Service g_http;

// A cleared pending record from the service's slab; null when none can be had.
Pending* new_pending()
{
    void* mem = nullptr;
    if (slab_alloc(g_http.records, &mem) != 0)
        return nullptr;
    Pending* p = static_cast<Pending*>(mem);
    *p = Pending{};
    // A cleared field is not taken to mean "no file"; close_file and put_data compare with this
    // value.
    p->file = VZ_INVALID_FILE;
    return p;
}

// The record must be out of the map and out of `starting` first, or an engine event could still
// reach it.
void free_pending(Pending* p)
{
    (void)slab_free(g_http.records, p);
}

QvmHttpHeaderInfo g_info;  // overwritten by each completion; valid during the callback

// The limit leaves out the terminator, so out needs limit + 1 bytes. With limit 63 and a value of
// 100 bytes, 63 are copied and out[63] becomes the terminator; longer values are cut without an
// error.
void copy_field(char* out, uint32_t limit, const char* value, uint32_t length)
{
    uint32_t n = length < limit ? length : limit;
    if (value != nullptr && n > 0)
        std::memcpy(out, value, n);
    out[n] = '\0';
}

// Without a response has_header stays 0, and the callback then gets a null header.
void keep_header(Pending* p, const HttpResponse* response)
{
    if (response == nullptr)
        return;
    http_service_header_info(response, &p->header);
    p->has_header = 1;
}

}  // namespace

void http_service_header_info(const HttpResponse* response, QvmHttpHeaderInfo* out)
{
    QvmHttpHeaderInfo& h = *out;
    // Clearing first matters for null values: copy_field then writes only a terminator and relies
    // on the rest being zero.
    h = QvmHttpHeaderInfo{};
    h.status_code = response->status;
    copy_field(h.last_modified, 63, response->last_modified, response->last_modified_length);
    // The engine's cookie text starts with "Cookie:" (the line ready to be sent back); the record
    // keeps the Set-Cookie value, without the blanks after the colon.
    const char* cookie = response->cookie;
    uint32_t cookie_length = response->cookie_length;
    constexpr const char kPrefix[] = "Cookie:";
    // sizeof counts the terminator, so the prefix length is 7. "Cookie: a=1" (11 bytes) loses 7
    // bytes here and one blank below, which leaves "a=1" (3 bytes).
    constexpr uint32_t kPrefixLength = sizeof kPrefix - 1;
    if (cookie != nullptr && cookie_length >= kPrefixLength && std::memcmp(cookie, kPrefix, kPrefixLength) == 0) {
        cookie += kPrefixLength;
        cookie_length -= kPrefixLength;
        while (cookie_length > 0 && (*cookie == ' ' || *cookie == '\t')) {
            ++cookie;
            --cookie_length;
        }
    }
    copy_field(h.cookie, 63, cookie, cookie_length);
    copy_field(h.content_encoding, 35, response->content_encoding, response->content_encoding_length);
    // The reply's own length goes before the total size. 0 can mean an empty reply or one whose
    // size is not known.
    h.content_length = response->has_length ? response->content_length
                       : response->has_total ? response->total_size
                                             : 0;
}

// Appends what fits, keeps the buffer terminated and marks the rest as overflow. With capacity 10,
// 4 bytes received and 8 arriving, 5 are copied, received becomes 9, overflow becomes 1 and
// buffer[9] holds the terminator.
void http_service_keep_body(uint8_t* buffer, uint32_t capacity, uint32_t* received, uint32_t* overflow,
                            const uint8_t* data, uint32_t length)
{
    // One byte is reserved for the terminator. The comparison comes first because the unsigned
    // subtraction would wrap in a full buffer.
    uint32_t room = capacity > *received + 1 ? capacity - 1 - *received : 0;
    uint32_t n = length < room ? length : room;
    if (n > 0)
        std::memcpy(buffer + *received, data, n);
    *received += n;
    if (n < length)
        *overflow = 1;
    if (capacity > 0)
        buffer[*received] = 0;
}

namespace {

// Opens the target of a save-to-file request and cuts it to nothing (a shorter reply must not
// keep an old file's tail).
int32_t open_target(Pending* p)
{
    const QvmHttpRequest& r = p->request;
    // unsafe_name has limited folder and name to QVM_HTTP_PATH_FIELD - 1 bytes apiece, so both fit
    // with the slash and the terminator.
    char path[2 * QVM_HTTP_PATH_FIELD + 2];
    uint32_t n = r.folder_length;
    std::memcpy(path, r.folder, n);
    // "/tmp" and "/tmp/" both lead to "/tmp/name"; an empty folder leads to "/name".
    if (n == 0 || path[n - 1] != '/')
        path[n++] = '/';
    std::memcpy(path + n, r.file_name, r.file_name_length);
    path[n + r.file_name_length] = '\0';
    VzFile file = VZ_INVALID_FILE;
    int32_t rc = vz_open_file(path, 0, &file);
    if (rc == 0) {
        // p->file is set only after the cut has succeeded, so a failure here must close the handle
        // itself.
        rc = vz_truncate_file(file, 0);
        if (rc != 0)
            (void)vz_close_file(file);
    }
    if (rc != 0) {
        KV_TRACE(TRACE_MANAGER, "http %u: cannot open %s: %s (%d)", p->engine_id, path, status_name(rc), rc);
        return rc;
    }
    p->file = file;
    return 0;
}

// Stores one piece of the body. An error returned from here ends the request in on_engine_event; a
// full buffer is no error here and shows up only in the final result.
int32_t put_data(Pending* p, const EngineHttpData* data)
{
    if (data == nullptr || data->length == 0)
        return 0;
    if (p->request.save_to_file != 0) {
        if (p->file == VZ_INVALID_FILE) {
            int32_t rc = open_target(p);
            if (rc != 0)
                return rc;
        }
        uint32_t bound = p->request.max_file_bytes;
        // Subtracting instead of adding avoids a 32-bit overflow. With a bound of 1000 and 900
        // received, 100 more bytes pass, while 101 are refused as a whole; what was written before
        // stays in the file. A bound of 0 means no limit.
        if (bound != 0 && (p->received > bound || data->length > bound - p->received)) {
            KV_TRACE(TRACE_MANAGER, "http %u: the reply passes %u bytes: ended", p->engine_id, bound);
            return HTTP_REPLY_TOO_LARGE;
        }
        size_t count = 0;
        // The count of bytes received so far is also the file offset of this piece.
        int32_t rc = vz_pwrite_file(p->file, data->data, data->length, p->received, &count);
        if (rc != 0) {
            KV_TRACE(TRACE_MANAGER, "http %u: write failed at %u: %s (%d)", p->engine_id, p->received,
                     status_name(rc), rc);
            return rc;
        }
        p->received += static_cast<uint32_t>(count);
        return 0;
    }
    http_service_keep_body(p->request.buffer, p->request.buffer_capacity, &p->received, &p->overflow,
                           static_cast<const uint8_t*>(data->data), data->length);
    return 0;
}

// May be called again on a closed record: the handle is reset, so the end event, finish and the
// failure paths of start can all call it.
void close_file(Pending* p)
{
    if (p->file == VZ_INVALID_FILE)
        return;
    int32_t rc = vz_close_file(p->file);
    if (rc != 0)
        KV_TRACE(TRACE_MANAGER, "http %u: close failed: %s (%d)", p->engine_id, status_name(rc), rc);
    p->file = VZ_INVALID_FILE;
}

// Engine thread. A request's events may come before qv_http_get/post has handed its id back:
// an id not in the table then belongs to the request being started.
int32_t on_engine_event(uint32_t id, int32_t event, const void* argument, int32_t status)
{
    // Held for the whole event, file writes included, so the manager thread never sees a
    // half-updated record.
    std::lock_guard<std::mutex> guard(g_http.lock);
    void* value = nullptr;
    map_find(&g_http.pending, id, &value);
    Pending* p = static_cast<Pending*>(value);
    // The first early event finds engine_id 0 and gives the record its id; later early events must
    // carry that same id. Other unknown ids are answered with -1.
    if (p == nullptr && g_http.starting != nullptr &&
        (g_http.starting->engine_id == 0 || g_http.starting->engine_id == id)) {
        p = g_http.starting;
        p->engine_id = id;
    }
    if (p == nullptr)
        return -1;
    // The engine hands the response header over when the request ends, also when the end is our
    // cancellation of a request that timed out or was cancelled: the header still reaches the
    // callback then.
    if (event == ENGINE_HTTP_EVENT_RESPONSE) {
        keep_header(p, static_cast<const HttpResponse*>(argument));
        return 0;
    }
    // Keeps the first outcome: the end event caused by cancelling a timed-out request cannot
    // replace its -1.
    if (p->done != 0)
        return -1;
    switch (event) {
    case ENGINE_HTTP_EVENT_DATA: {
        int32_t rc = put_data(p, static_cast<const EngineHttpData*>(argument));
        if (rc != 0) {
            // The engine does not read the answer: the request ends here with the error.
            p->result = rc;
            p->done = 1;
            close_file(p);
        }
        return rc;
    }
    case ENGINE_HTTP_EVENT_END:
        // An engine error goes before truncation: only a request that ended with status 0 but lost
        // body bytes reports HTTP_REPLY_TRUNCATED.
        p->result = status == 0 && p->overflow != 0 ? HTTP_REPLY_TRUNCATED : status;
        p->done = 1;
        close_file(p);
        return 0;
    default:
        return 0;
    }
}

// ---- Speed cap ------------------------------------------------------------------------------------

uint32_t running_downloads()
{
    return taskmgr_running_count() + play_list_count();
}

// The engine-wide download speed; 0 while a critical error stands (the engine then answers the
// error in its place).
uint32_t engine_download_speed()
{
    uint32_t speed = qv_get_download_speed();
    return qv_get_critical_error() == 0 ? speed : 0;
}

const HttpSpeedSource kEngineSpeed = {
    running_downloads,      // downloads_running: running tasks and play-while-downloading tasks
    engine_download_speed,  // download_speed: the engine's measurement
};

const HttpSpeedSource* g_speed = &kEngineSpeed;  // manager thread

// Caps the download speed at four fifths of the present one, once until restore_speed. It does
// nothing when the engine is stopped, no download runs or the speed is at most 8192 bytes/s. After
// a failure capped stays 0, so the next request tries again.
void limit_speed()
{
    if (g_http.capped != 0 || !mgr_engine_running() || g_speed->downloads_running() == 0)
        return;
    uint32_t speed = g_speed->download_speed();
    if (speed <= kCapMinSpeed)
        return;
    // The set call takes both limits, so the upload limit is read first and passed back unchanged.
    int32_t download_kb = -1;
    int32_t upload_kb = -1;
    int32_t rc = qv_get_limit_speed(&download_kb, &upload_kb);
    if (rc == 0)
        rc = qv_set_limit_speed(static_cast<int32_t>(speed / kCapDivisor), upload_kb);
    if (rc != 0) {
        KV_TRACE(TRACE_MANAGER, "http: speed cap failed: %s (%d)", status_name(rc), rc);
        return;
    }
    g_http.capped = 1;
}

// Puts back the limits from the configuration, not those read when the cap was set, so a limit
// configured in the meantime takes effect.
void restore_speed()
{
    if (g_http.capped == 0 || !mgr_engine_running())
        return;
    int32_t rc = qv_set_limit_speed(cfg_int_or(QVM_KEY_DOWNLOAD_LIMIT, QVM_DEFAULT_LIMIT, true),
                                    cfg_int_or(QVM_KEY_UPLOAD_LIMIT, QVM_DEFAULT_LIMIT, true));
    if (rc != 0)
        KV_TRACE(TRACE_MANAGER, "http: speed limits not restored: %s (%d)", status_name(rc), rc);
    // Cleared even when the call failed: the restore is not repeated, and a later request may cap
    // again.
    g_http.capped = 0;
}

// ---- Finishing --------------------------------------------------------------------------------------

void finish(SetNode* node)
{
    Pending* p = static_cast<Pending*>(map_pair_of(node)->value);
    // First the engine request, synchronously: no event for it can come afterwards.
    int32_t rc = qv_cancel_http_request(p->engine_id);
    if (rc != 0 && rc != -1)
        KV_TRACE(TRACE_MANAGER, "http %u: cancel failed: %s (%d)", p->engine_id, status_name(rc), rc);
    int32_t result;
    uint32_t received;
    bool has_header;
    {
        std::lock_guard<std::mutex> guard(g_http.lock);
        close_file(p);
        // A request cancelled before its end has no result of its own and reports -1.
        result = p->done != 0 ? p->result : -1;
        received = p->received;
        has_header = p->has_header != 0;
        if (has_header)
            g_info = p->header;
        (void)map_erase(&g_http.pending, node);
    }
    // Copied out because the record is freed before the callback. The callback runs without the
    // lock and with the record gone from the map, so it may start another request.
    QvmHttpCallback callback = p->request.callback;
    void* user_data = p->request.user_data;
    uint8_t* buffer = p->request.buffer;
    free_pending(p);
    if (callback != nullptr)
        callback(user_data, result, buffer, received, has_header ? &g_info : nullptr);
}

// Finishes the first done request (all with `all`); false when none is left to finish.
bool finish_one(bool all, uint32_t now)
{
    // Only one request is picked per call, and the next call searches from the start again: the
    // callback run by finish may have changed the map, which would spoil a kept position.
    SetNode* found = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_http.lock);
        for (SetNode* n = set_first(&g_http.pending); n != set_end(&g_http.pending); n = set_next(&g_http.pending, n)) {
            Pending* p = static_cast<Pending*>(map_pair_of(n)->value);
            uint32_t waited = now - p->start_tick;
            // A callback may start a request after the timer read `now`. With now 1000 and
            // start_tick 1010 the difference wraps to -10 as a signed number and counts as no
            // wait, not as a time-out.
            if (static_cast<int32_t>(waited) < 0)
                waited = 0;
            // The product is formed in 64 bits, since a time-out above 4294967 seconds would
            // overflow 32 bits in milliseconds.
            if (p->done == 0 && static_cast<uint64_t>(waited) >= static_cast<uint64_t>(p->request.timeout_s) * 1000) {
                p->result = -1;
                p->done = 1;
            }
            if (p->done != 0 || all) {
                found = n;
                break;
            }
        }
    }
    if (found == nullptr)
        return false;
    finish(found);
    return true;
}

bool empty()
{
    std::lock_guard<std::mutex> guard(g_http.lock);
    return set_size(&g_http.pending) == 0;
}

int32_t on_timer(DeviceRequest*, int32_t status, int16_t, uint32_t, uint32_t id)
{
    // Ignores messages that are not a time-out of the timer now armed, such as one from a timer
    // already replaced.
    if (status != ASYN_STATUS_TIMEOUT || id != g_http.timer)
        return 0;
    uint32_t now = 0;
    (void)vz_get_tick_count(&now);
    while (finish_one(false, now)) {
    }
    // Checked after the loop, because callbacks may have added requests; the timer and the cap go
    // only with the last one. The next start arms a new timer.
    if (empty()) {
        restore_speed();
        mgr_timer_disarm(&g_http.timer);
    }
    return 0;
}

// ---- Starting ----------------------------------------------------------------------------------------

bool unsafe_name(const QvmHttpRequest& r)
{
    // These bounds are what the path array in open_target relies on.
    if (r.file_name_length == 0 || r.file_name_length >= QVM_HTTP_PATH_FIELD || r.folder_length >= QVM_HTTP_PATH_FIELD)
        return true;
    // The file name must be a single path component. A zero byte in either part would end the path
    // early when the file is opened.
    if (std::memchr(r.file_name, '/', r.file_name_length) != nullptr ||
        std::memchr(r.file_name, '\\', r.file_name_length) != nullptr ||
        std::memchr(r.file_name, '\0', r.file_name_length) != nullptr ||
        std::memchr(r.folder, '\0', r.folder_length) != nullptr)
        return true;
    // Only the exact names "." and ".." are refused here; a name such as "..a" passes.
    return (r.file_name_length == 1 && r.file_name[0] == '.') ||
           (r.file_name_length == 2 && r.file_name[0] == '.' && r.file_name[1] == '.');
}

// Checks the request, starts the engine if needed, hands the request over and enters it in the
// map. On success request_id is set and the callback follows later; on failure the record is gone
// and the callback is not called.
int32_t start(QvmHttpRequest* request, bool post)
{
    if (post && request->save_to_file != 0)
        return NOT_IMPLEMENT;
    if (request->save_to_file != 0 ? unsafe_name(*request) : request->buffer == nullptr || request->buffer_capacity == 0)
        return INVALID_ARGUMENT;
    if (!mgr_engine_running()) {
        int32_t rc = mgr_engine_start();
        if (rc != 0)
            return rc;
        if (!mgr_engine_running())
            return -1;
    }
    // Measured before this request starts, so its own traffic is not part of the speed.
    limit_speed();

    Pending* p = new_pending();
    if (p == nullptr)
        return OUT_OF_MEMORY;
    p->post = post ? 1 : 0;
    p->request = *request;
    if (p->request.timeout_s == 0)
        p->request.timeout_s = kDefaultTimeoutS;
    (void)vz_get_tick_count(&p->start_tick);
    // The caller finds an empty string even if no body byte arrives.
    if (p->request.save_to_file == 0)
        p->request.buffer[0] = 0;

    EngineHttpRequest engine{};
    engine.url = request->url;
    engine.url_length = request->url_length;
    engine.body = request->body;
    engine.body_length = request->body_length;
    engine.extra_header = request->extra_header;
    engine.extra_header_length = request->extra_header_length;
    engine.accept_gzip = request->accept_compressed != 0 ? 1 : 0;
    engine.callback = on_engine_event;

    {
        // Must be set before the engine call, since events may arrive before the id is returned.
        // The lock is released again for the call itself, because those events need it.
        std::lock_guard<std::mutex> guard(g_http.lock);
        g_http.starting = p;
    }
    uint32_t id = 0;
    int32_t rc = post ? qv_http_post(&engine, &id) : qv_http_get(&engine, &id);
    {
        std::lock_guard<std::mutex> guard(g_http.lock);
        // Clearing `starting` and inserting into the map happen under one lock, so an event finds
        // the record by one way or the other with no gap between them.
        g_http.starting = nullptr;
        if (rc == 0) {
            p->engine_id = id;
            MapPair pair{id, p};
            rc = map_insert(&g_http.pending, &pair);
        }
    }
    if (rc != 0) {
        KV_TRACE(TRACE_MANAGER, "http: request not started: %s (%d)", status_name(rc), rc);
        // A nonzero id here means the engine may have the request although the map insertion
        // failed; it must be cancelled before the record is freed.
        if (id != 0)
            (void)qv_cancel_http_request(id);
        // Early data events may already have opened the target file.
        close_file(p);
        free_pending(p);
        return rc;
    }
    // One timer serves all requests; only the first one after an idle time arms it.
    if (g_http.timer == 0) {
        rc = mgr_timer_start(on_timer, ASYN_REPEAT_FOREVER, kTimerMs, 0, 0, &g_http.timer);
        if (rc != 0) {
            KV_TRACE(TRACE_MANAGER, "http %u: time-out timer not armed: %s (%d)", id, status_name(rc), rc);
            SetNode* node = nullptr;
            // Without the timer nobody would notice the end of this request, so it is taken back
            // completely: cancelled in the engine first, then removed and freed.
            map_find_node(&g_http.pending, id, &node);
            (void)qv_cancel_http_request(id);
            {
                std::lock_guard<std::mutex> guard(g_http.lock);
                close_file(p);
                (void)map_erase(&g_http.pending, node);
            }
            free_pending(p);
            g_http.timer = 0;
            return rc;
        }
    }
    request->request_id = id;
    return 0;
}

// Refuses with -1 unless the network check answers 1, before anything is created or capped.
int32_t handle(QvmHttpRequest* request, bool post)
{
    if (mgr_network_ensure(1) != 1)
        return -1;
    int32_t rc = start(request, post);
    // A start that failed after the cap leaves nothing pending that would lift it.
    if (rc != 0 && empty())
        restore_speed();
    return rc;
}

// Shared by the status code and the content length: the next number asked for overwrites the text
// returned before.
char g_field[32];  // qvm_get_http_header_field's number text

const char* text_or_null(const char* text) { return text[0] != '\0' ? text : nullptr; }

const char* number_text(uint64_t value)
{
    // A 64-bit number has at most 20 digits, so it fits and no error check is needed. to_chars
    // writes no terminator, hence the one added at r.ptr.
    std::to_chars_result r = std::to_chars(g_field, g_field + sizeof g_field - 1, value);
    *r.ptr = '\0';
    return g_field;
}

// Caller's thread: touches only its argument and the number buffer.
const char* header_field(const QvmHttpHeaderInfo* info, int32_t field)
{
    if (info == nullptr)
        return nullptr;
    // Numbers come back as text even when 0, while empty text fields and unknown field numbers
    // give null.
    switch (field) {
    case 0:
        return number_text(info->status_code);
    case 1:
        return text_or_null(info->last_modified);
    case 2:
        return text_or_null(info->cookie);
    case 3:
        return text_or_null(info->content_encoding);
    case 4:
        return number_text(info->content_length);
    default:
        return nullptr;
    }
}

int32_t handle_get(QvmHttpRequest* request) { return handle(request, false); }
int32_t handle_post(QvmHttpRequest* request) { return handle(request, true); }

const MgrHttpOps kHttpOps = {
    handle_get,               // get: qvm_http_get
    handle_post,              // post: qvm_http_post
    header_field,             // header_field: qvm_get_http_header_field (caller's thread)
    http_service_cancel_all,  // end_all: connection change, shut-down
};

}  // namespace

// Ends every request, finished or not, and runs their callbacks; those not done report -1.
// Requests started by these callbacks are ended by the same loop.
void http_service_cancel_all()
{
    if (g_http.map_ready == 0)
        return;
    while (finish_one(true, 0)) {
    }
    restore_speed();
    mgr_timer_disarm(&g_http.timer);
}

// Includes requests that are done but whose callback has not run yet.
uint32_t http_service_pending_count()
{
    std::lock_guard<std::mutex> guard(g_http.lock);
    return g_http.map_ready != 0 ? static_cast<uint32_t>(set_size(&g_http.pending)) : 0;
}

// Body bytes kept or written so far; 0 also for an id that is not in the map, such as a request
// already called back.
uint32_t http_service_received(uint32_t request_id)
{
    std::lock_guard<std::mutex> guard(g_http.lock);
    if (g_http.map_ready == 0)
        return 0;
    void* value = nullptr;
    map_find(&g_http.pending, request_id, &value);
    return value != nullptr ? static_cast<Pending*>(value)->received : 0;
}

// Null brings back the engine's own figures, as does http_service_start. The source is not copied,
// so it must outlive its use.
void http_service_set_speed_source(const HttpSpeedSource* source)
{
    g_speed = source != nullptr ? source : &kEngineSpeed;
}

// True also with no requests at all. Done requests still waiting for their callback count as
// ended.
bool http_service_all_ended()
{
    std::lock_guard<std::mutex> guard(g_http.lock);
    if (g_http.map_ready == 0)
        return true;
    for (SetNode* n = set_first(&g_http.pending); n != set_end(&g_http.pending); n = set_next(&g_http.pending, n)) {
        if (static_cast<Pending*>(map_pair_of(n)->value)->done == 0)
            return false;
    }
    return true;
}

int32_t http_service_start()
{
    // Made only when missing, so a repeated start keeps the slab. A failure returns before the
    // operations are plugged in.
    if (g_http.records == nullptr) {
        int32_t rc = slab_create(sizeof(Pending), 1, &g_http.records);
        if (rc != 0) {
            KV_TRACE(TRACE_MANAGER, "http: no record slab: %s (%d)", status_name(rc), rc);
            return rc;
        }
    }
    // The map survives http_service_stop, empty, and is not initialised a second time.
    if (g_http.map_ready == 0) {
        map_init(&g_http.pending, map_compare_words);
        g_http.map_ready = 1;
    }
    g_http.starting = nullptr;
    g_http.capped = 0;
    g_http.timer = 0;
    g_speed = &kEngineSpeed;
    mgr_plug_http(&kHttpOps);
    return 0;
}

// The requests must end before the slab is destroyed, because their records are its blocks and
// finish returns them to it.
void http_service_stop()
{
    mgr_timer_disarm(&g_http.timer);
    http_service_cancel_all();
    mgr_plug_http(nullptr);
    if (g_http.records != nullptr)
        (void)slab_destroy(g_http.records);
    // Null makes the next http_service_start create a new slab.
    g_http.records = nullptr;
}
