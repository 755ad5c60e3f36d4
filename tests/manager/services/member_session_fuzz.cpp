// Fuzz target: the member session fed arbitrary answers. Requests are kept by a transport of the
// target's own instead of going out; the input says, step by step, which request is answered
// (the oldest or the newest), how (whole, no answer, an HTTP error, cut short) and with which
// bytes, when the keep-alive timer fires and which entry point the UI calls. Whatever comes, the
// session keeps its promises:
//   - a login that runs always has a request of its chain under way (a chain never stalls);
//   - every login ends in at most one login callback, and the callbacks are the known kinds;
//   - the keep-alive timer runs exactly while logged in, with at most 3 keep-alives unanswered;
//   - the user information's texts are terminated within their fields;
//   - every record and buffer is freed (the leak checker sees the rest).
#include "base/file/file.h"
#include "base/memory/pool.h"
#include "base/containers/list.h"
#include "base/containers/map.h"
#include "base/queue/queue.h"
#include "base/containers/set.h"
#include "manager/http/http_service.h"
#include "manager/manager_status.h"
#include "manager/services/member_session.h"
#include "platform/sim_device.h"
#include "toolkit/host/null_host.h"
#include "toolkit/host/ui_thread_port.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/ui_context.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <stdlib.h>

namespace {

constexpr char kFolder[] = "\\avatars";

struct Captured {
    void* user_data;
    uint8_t* buffer;     // null for a download into a file
    uint32_t capacity;
    uint16_t command;    // 0 for a download
    std::string path;    // a download's target (phone path)
};

std::vector<Captured> g_requests;
NullHost* g_host = nullptr;
int g_login_events = 0;  // login callbacks of the login that runs (or ran last)

int32_t capture_post(QvmHttpRequest* request)
{
    Captured c{request->user_data, request->buffer, request->buffer_capacity, 0, {}};
    if (request->body_length >= 20)
        c.command = static_cast<uint16_t>(request->body[18] | request->body[19] << 8);
    g_requests.push_back(c);
    return 0;
}

int32_t capture_get(QvmHttpRequest* request)
{
    Captured c{request->user_data, nullptr, 0, 0, {}};
    c.path.assign(request->folder, request->folder_length);
    c.path += '\\';
    c.path.append(request->file_name, request->file_name_length);
    g_requests.push_back(c);
    return 0;
}

const MemberTransport kCapture = {
    capture_post,  // post: kept for the input to answer
    capture_get,   // get: kept; answering it writes the file first
};

void on_event(int32_t kind, int32_t code)
{
    if (kind < MEMBER_EVENT_LOGIN_OK || kind > MEMBER_EVENT_REPORTED)
        abort();
    if (kind == MEMBER_EVENT_LOGIN_OK || kind == MEMBER_EVENT_LOGIN_FAILED) {
        if (++g_login_events > 1)
            abort();
        if ((kind == MEMBER_EVENT_LOGIN_OK) != (code == 0) || (kind == MEMBER_EVENT_LOGIN_OK && !member_is_logged_in()))
            abort();
    }
}

// Reads the input front to back; past its end every read gives 0.
struct Input {
    const uint8_t* data;
    size_t size;
    size_t at;
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint16_t word() { return static_cast<uint16_t>(byte() | byte() << 8); }
};

void answer(size_t index, Input* in)
{
    Captured c = g_requests[index];
    g_requests.erase(g_requests.begin() + static_cast<ptrdiff_t>(index));
    uint8_t mode = in->byte() % 4;
    size_t length = in->word();
    if (length > in->size - in->at)
        length = in->size - in->at;
    const uint8_t* bytes = in->data + in->at;
    in->at += length;
    int32_t result = mode == 1 ? -1 : mode == 3 ? HTTP_REPLY_TRUNCATED : 0;
    QvmHttpHeaderInfo info{};
    info.status_code = mode == 2 ? 503 : 200;
    uint32_t delivered = 0;
    if (c.buffer != nullptr) {
        delivered = static_cast<uint32_t>(length < c.capacity - 1 ? length : c.capacity - 1);
        std::memcpy(c.buffer, bytes, delivered);
        c.buffer[delivered] = 0;
    } else if (result == 0 && length > 0) {
        (void)vz_replace_file(c.path.c_str(), bytes, length);
        delivered = static_cast<uint32_t>(length);
    }
    member_on_http_done(c.user_data, result, c.buffer, delivered, &info);
}

void call_entry(uint8_t which)
{
    const char* cid = "0123456789abcdef0123456789ABCDEF01234567";
    MemberUserInfo info;
    char path[MEMBER_AVATAR_PATH_FIELD];
    int32_t rc = 0;
    switch (which % 6) {
    case 0:
        rc = member_logout();
        break;
    case 1:
        rc = member_report_download(1234, cid, "http://a.example/f", 18);
        break;
    case 2:
    case 3:
        rc = which % 6 == 2 ? member_login("alice", "secret", false)
                            : member_login("alice", "5ebe2294ecd0e0f08eab7690d2a6ee69", true);
        if (rc == 0)
            g_login_events = 0;
        break;
    case 4:
        if (member_get_user_info(&info) == 0 &&
            (strnlen(info.account, sizeof info.account) == sizeof info.account ||
             strnlen(info.nickname, sizeof info.nickname) == sizeof info.nickname ||
             strnlen(info.title, sizeof info.title) == sizeof info.title ||
             strnlen(info.avatar_path, sizeof info.avatar_path) == sizeof info.avatar_path))
            abort();
        rc = member_get_avatar_path(path, sizeof path);
        if (rc == 0 && strnlen(path, sizeof path) == sizeof path)
            abort();
        break;
    default:
        member_uninit();
        rc = member_init(on_event, kFolder, sizeof kFolder - 1);
        if (rc != 0)
            abort();
        break;
    }
    (void)rc;
}

bool chain_under_way()
{
    for (const Captured& c : g_requests) {
        if (c.command == 1 || c.command == 3 || c.command == 19 || c.command == 23)
            return true;
    }
    return false;
}

void check()
{
    uint32_t state = member_state();
    if (state > MEMBER_STATE_ENDED)
        abort();
    if (state == MEMBER_STATE_LOGGING_IN && !chain_under_way())
        abort();
    if (null_host_timer_running(g_host, 1) != (state == MEMBER_STATE_LOGGED_IN))
        abort();
    if (member_missed_keepalives() > MEMBER_KEEPALIVE_MISSES)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The user-interface side stays unbuilt: its records then come from the heap, where the leak
    // checker sees any the session fails to free.
    int32_t (*const steps[])() = {
        pool_init, list_pool_init, set_pool_init, map_pool_init, queue_pool_init,
    };
    for (auto step : steps) {
        if (step() != 0)
            abort();
    }
    char root[] = "/tmp/member_session_fuzz_XXXXXX";
    if (mkdtemp(root) == nullptr)
        abort();
    sim_device_root_set(root);
    g_host = null_host_create(Size{240, 320});
    if (g_host == nullptr || ui_context_create(null_host_port(g_host)) == nullptr ||
        ui_thread_port_install() != TK_OK)
        abort();
    member_set_transport(&kCapture);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (member_init(on_event, kFolder, sizeof kFolder - 1) != 0)
        abort();
    g_login_events = 0;
    if (member_login("alice", "secret", false) != 0)
        abort();
    Input in{data, size, 0};
    while (in.at < in.size) {
        uint8_t op = in.byte();
        switch (op & 3) {
        case 0:
        case 1:
            if (!g_requests.empty())
                answer((op & 3) == 0 ? 0 : g_requests.size() - 1, &in);
            break;
        case 2:
            (void)null_host_advance(g_host, MEMBER_KEEPALIVE_MS);
            break;
        default:
            call_entry(static_cast<uint8_t>(op >> 2));
            break;
        }
        (void)null_host_pump(g_host);
        check();
    }
    // What is still under way ends without an answer, then the session goes.
    while (!g_requests.empty()) {
        Captured c = g_requests.front();
        g_requests.erase(g_requests.begin());
        member_on_http_done(c.user_data, -1, c.buffer, 0, nullptr);
        check();
    }
    member_uninit();
    (void)null_host_pump(g_host);
    return 0;
}
