// engine_fetch: downloads one URL or ed2k link through the engine's public calls, as the
// download manager would drive it. For tests and benchmarks; not installed.
//
//     engine_fetch [--pipes N] [--name NAME] [--quiet] [--no-sync] [--no-hubs] [--trace MODULES]
//                  [--trace-file PATH] [--recorded] [--home DIR] URL FOLDER
//
// FOLDER (a Linux folder) becomes the storage card "\Storage Card\". The file is named NAME or
// after the URL's last path segment (an ed2k link: the link's name). When FOLDER holds the
// download's state file (NAME.kx.cfg) the download resumes from it; when FOLDER holds the
// finished file, there is nothing to do. --no-hubs keeps an ed2k download from asking the hubs
// (only the link's web source serves it).
// Progress is printed once a second; the exit status is 0 when
// the task succeeded, 1 when it failed (the failure code is printed), 2 for a bad call (the reason
// and the usage on stderr): an unknown option, an option without its value, --pipes outside 1-64.
// --trace switches the engine's trace on for MODULES ("http,data", "all"; see
// base/trace/trace.h), written to stderr or, with --trace-file, to PATH. --recorded downloads
// nothing: it prints the bytes the download's state file in FOLDER records (0 without one), what a
// resume would not fetch again. The engine's own files (the device identity) are kept in the
// program folder: DIR, else the user's (KORVANE_HOME, else $XDG_DATA_HOME/korvane), made when
// missing.

#include "base/loop/event_loop.h"
#include "base/loop/shareboard.h"
#include "base/settings/settings.h"
#include "base/thread/thread_status.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/data_manager_status.h"
#include "engine/engine_api.h"
#include "engine/net/connect_manager_settings.h"
#include "engine/net/http/http_status.h"
#include "engine/net/socket_status.h"
#include "engine/state_file.h"
#include "platform/sim_device.h"
#include "platform/vz_errno.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

constexpr const char* kFolder = "\\Storage Card\\";

constexpr int kMostPipes = 64;

// The reason a call is refused, then the usage; the exit status of a bad call.
int usage(const std::string& reason)
{
    std::fprintf(stderr, "engine_fetch: %s\n", reason.c_str());
    std::fprintf(stderr, "usage: engine_fetch [--pipes N] [--name NAME] [--quiet] [--no-sync] "
                         "[--no-hubs] [--trace MODULES] [--trace-file PATH] [--recorded] [--home DIR] URL FOLDER\n"
                         "  --pipes N  at most N connections, 1 to %d\n",
                 kMostPipes);
    return 2;
}

// A pipe count in decimal digits only, 1 to kMostPipes; 0 otherwise.
int parse_pipes(const char* text)
{
    int n = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || n > kMostPipes)
            return 0;
        n = n * 10 + (*c - '0');
    }
    return n >= 1 && n <= kMostPipes ? n : 0;
}

bool is_ed2k(const std::string& url)
{
    return url.compare(0, 7, "ed2k://") == 0;
}

std::string name_from_url(const std::string& url)
{
    std::string path = url.substr(0, url.find_first_of("?#"));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The task's pipe limits (at most N pipes, N connecting at once, at most N on one server), set on
// the engine thread: the engine-wide limit of qv_set_max_task_connection belongs to the global
// connect strategy, and the network profile fixes the per-server limit at the engine's start.
void set_pipe_limits(int32_t n)
{
    struct Call {
        int32_t n;
        std::promise<void> done;
    } call{n, {}};
    std::future<void> done = call.done.get_future();
    int32_t rc = asyn_post_notice(
        [](void* data) {
            auto* c = static_cast<Call*>(data);
            connect_manager_set_all_pipe_limits(c->n);
            connect_manager_set_pipes_per_server(c->n);
            c->done.set_value();
        },
        &call);
    if (rc == 0)
        done.wait();
}

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

const char* state_text(uint32_t state)
{
    static const char* const kTexts[] = {"idle", "running", "held", "succeeded", "failed", "stopped"};
    return state < 6 ? kTexts[state] : "?";
}

// What a cause (an origin's last error, or a data manager's status) means, or null.
const char* cause_text(uint32_t cause)
{
    struct Entry {
        int32_t code;
        const char* text;
    };
    static const Entry kTexts[] = {
        {DATA_MANAGER_BLOCK_UNCORRECTABLE, "a block of the file could not be corrected"},
        {DATA_MANAGER_CID_FAILED, "the content id of the file could not be computed"},
        {DATA_MANAGER_GCID_FAILED, "the gcid of the file could not be computed"},
        {DATA_MANAGER_CID_DIFFERS, "the file is not the one asked for (content id differs)"},
        {DATA_MANAGER_GCID_DIFFERS, "the file is not the one asked for (gcid differs)"},
        {DATA_MANAGER_CREATE_FAILED, "the file could not be created"},
        {DATA_MANAGER_WRITE_FAILED, "writing the file failed"},
        {DATA_MANAGER_TABLE_NO_MEMORY, "out of memory"},
        {DATA_MANAGER_NO_DISK_SPACE, "not enough free disk space"},
        {DATA_MANAGER_CID_READ_ERROR, "reading the file back failed"},
        {130, "no source could deliver the file"},
        {HTTP_ERR_PROTOCOL, "the server's answer could not be read (a header over 16 KiB, or data out of place)"},
        {HTTP_ERR_INVALID_URL, "the URL is not usable"},
        {HTTP_ERR_INVALID_RANGE, "the server's file is shorter than asked for"},
        {HTTP_ERR_BAD_STATUS_LINE, "the server's answer is not HTTP"},
        {HTTP_ERR_BAD_STATUS_CODE, "the server's answer has no status"},
        {HTTP_ERR_BAD_REDIRECT, "a redirect without a usable location (none, or over 2 KiB)"},
        {HTTP_ERR_NO_RANGE, "the connection ended with nothing left to fetch"},
        {HTTP_ERR_NOT_MODIFIED, "HTTP 304 not modified"},
        {HTTP_ERR_NOT_FOUND, "HTTP 404 not found"},
        {HTTP_ERR_PROXY_AUTH, "HTTP 407 proxy authentication required"},
        {HTTP_ERR_RANGE_NOT_SATISFIABLE, "HTTP 416 range not satisfiable"},
        {HTTP_ERR_INVALID_CONTENT, "the server sent something else than the file (wrong size, empty, or a web page)"},
        {HTTP_ERR_URL_TOO_LONG, "the URL's path is too long"},
        {HTTP_ERR_RANGE_IGNORED, "the server cannot send parts of the file"},
        {HTTP_ERR_BAD_CHUNK, "the server's chunked body is malformed"},
        {HTTP_ERR_REDIRECT_TO_FTP, "redirected to an FTP address"},
        {HTTP_ERR_REDIRECT_TO_HTTP, "an https address redirected to plain http (refused)"},
        {HTTP_ERR_REDIRECT_INSECURE, "an https address redirected to an address that is not secure (refused)"},
        {HTTP_ERR_SERVER_BUSY, "the server is busy (HTTP 502 or 503)"},
        {HTTP_ERR_TOO_MANY_REDIRECTS, "too many redirects (a redirect loop)"},
        {HTTP_ERR_UNSAFE_TEXT, "the URL, referer or cookie holds a control character"},
        {HTTP_ERR_GATEWAY_PAGE, "the WAP gateway answered with its own page"},
        {HTTP_ERR_RANGE_MISMATCH, "the server sent another part of the file than asked for"},
        {HTTP_ERR_ENDS_EARLY, "the server ends before the length it announced"},
        {SOCKET_CLOSED, "the server closed the connection"},
        {VZ_WSAECONNRESET, "the server reset the connection"},
        {VZ_WSAETIMEDOUT, "timed out: the server did not answer or went silent"},
        {VZ_WSAECONNREFUSED, "connection refused"},
        {SOCKET_PROXY_TLS_HANDSHAKE_FAILED, "the secure connection could not be set up"},
        {SOCKET_PROXY_TLS_CERT_UNTRUSTED, "the server's certificate is not trusted"},
        {SOCKET_PROXY_TLS_HOST_MISMATCH, "the server's certificate is for another name"},
        {SOCKET_PROXY_TLS_STREAM_FAILED, "the secure connection broke"},
        {SOCKET_PROXY_DESTINATION_REFUSED, "the destination is not allowed"},
    };
    for (const Entry& e : kTexts) {
        if (static_cast<uint32_t>(e.code) == cause)
            return e.text;
    }
    return nullptr;
}

// A task's failure code in words: a code below 65536 is the cause itself; a larger one is the
// failure detail of a download that gave up, with its cause in its low 16 bits.
std::string failure_text(uint32_t code)
{
    uint32_t cause = code < 0x10000 ? code : code & 0xFFFF;
    const char* text = cause_text(cause);
    if (text == nullptr)
        text = status_words(static_cast<int32_t>(cause));  // the meaning its header gives
    char buffer[96];
    if (text == nullptr && cause >= 100 && cause < 600)
        std::snprintf(buffer, sizeof buffer, "the server answered HTTP status %u", cause);
    else if (text == nullptr)
        std::snprintf(buffer, sizeof buffer, "error %u", cause);
    std::string words = std::string(text != nullptr ? text : buffer) + " (" + status_name(static_cast<int32_t>(cause)) + ")";
    if (code >= 0x10000)
        words = "no source could deliver the file: " + words;
    return words;
}

}  // namespace

int main(int argc, char** argv)
{
    int pipes = 0;
    bool quiet = false;
    bool sync = true;
    bool hubs = true;
    bool recorded = false;
    std::string name;
    std::string url;
    std::string folder;
    const char* trace = nullptr;
    const char* trace_file = nullptr;
    std::string home;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool valued = a == "--pipes" || a == "--name" || a == "--trace" || a == "--trace-file" || a == "--home";
        if (valued && i + 1 >= argc)
            return usage(a + " needs a value");
        if (a == "--pipes") {
            pipes = parse_pipes(argv[++i]);
            if (pipes == 0)
                return usage("--pipes takes a number from 1 to " + std::to_string(kMostPipes) + ", not \"" +
                             argv[i] + "\"");
            continue;
        }
        if (a == "--name")
            name = argv[++i];
        else if (a == "--quiet")
            quiet = true;
        else if (a == "--no-sync")
            sync = false;
        else if (a == "--no-hubs")
            hubs = false;
        else if (a == "--recorded")
            recorded = true;
        else if (a == "--trace")
            trace = argv[++i];
        else if (a == "--trace-file")
            trace_file = argv[++i];
        else if (a == "--home")
            home = argv[++i];
        else if (a.size() > 1 && a[0] == '-')
            return usage("unknown option " + a);
        else if (url.empty())
            url = a;
        else if (folder.empty())
            folder = a;
        else
            return usage("one URL and one FOLDER, not also \"" + a + "\"");
    }
    if (url.empty() || folder.empty())
        return usage(url.empty() ? "no URL" : "no FOLDER");
    if (trace_file != nullptr && trace_set_output(trace_file) != 0) {
        std::fprintf(stderr, "cannot write the trace to %s\n", trace_file);
        return 2;
    }
    if (trace != nullptr && trace_configure(trace) != 0) {
        std::fprintf(stderr, "unknown trace module in \"%s\"\n", trace);
        return 2;
    }
    trace_set_thread_name("main");
    bool ed2k = is_ed2k(url);
    bool name_given = !name.empty();
    if (!name_given && ed2k) {
        Ed2kLinkInfo link{};
        if (qv_parse_ed2k_link(url.c_str(), &link) != 0) {
            std::fprintf(stderr, "not an ed2k link the engine takes: %s\n", url.c_str());
            return 2;
        }
        name = link.name;
    }
    if (name.empty())
        name = name_from_url(url);
    // The name is a file in the folder: an empty one, "." or ".." names none (the folder itself or
    // its parent, which "exist" and would read as a finished download), and a separator another.
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
        std::fprintf(stderr, "no file name in \"%s\": give one with --name\n", url.c_str());
        return 2;
    }
    std::string state_file = folder + "/" + name + ".kx.cfg";
    if (exists(folder + "/" + name)) {
        // Finished earlier; a run killed between the final move and the state file's deletion
        // leaves the state file behind.
        unlink(state_file.c_str());
        if (!quiet)
            std::printf("%s is complete\n", name.c_str());
        return 0;
    }
    bool resume = exists(state_file);

    sim_storage_cards_clear();
    sim_storage_card_add("Storage Card", folder.c_str());
    if (recorded) {
        std::string device_path = std::string(kFolder) + name + ".kx.cfg";
        std::printf("%llu\n", static_cast<unsigned long long>(
                                   resume ? state_file_get_downloaded_size(device_path.c_str()) : 0));
        return 0;
    }
    sim_file_sync_set(sync);
    // Not beside the executable: the device identity is the user's, shared with the program.
    if (home.empty())
        home = sim_user_program_folder();
    std::error_code made;
    std::filesystem::create_directories(home, made);
    if (made) {
        std::fprintf(stderr, "the program folder %s cannot be made: %s\n", home.c_str(), made.message().c_str());
        return 2;
    }
    sim_program_folder_set(home.c_str());
    if (!hubs && settings_preset_int("emule.enable_p2sp", 0) != 0) {
        std::fprintf(stderr, "the hubs cannot be turned off\n");
        return 2;
    }

    int32_t rc = qv_init_platform();
    if (rc == 0)
        rc = qv_init(nullptr);
    if (rc != 0) {
        std::fprintf(stderr, "engine start failed: %d\n", rc);
        return 2;
    }
    if (pipes > 0)
        set_pipe_limits(pipes);
    uint32_t id = 0;
    auto folder_length = static_cast<uint32_t>(std::strlen(kFolder));
    if (ed2k) {
        // The eMule task resumes by itself from a state file beside its data file.
        rc = qv_create_emule_task(url.c_str(), static_cast<uint32_t>(url.size()), kFolder, folder_length,
                                  name_given ? name.c_str() : nullptr, name_given ? static_cast<uint32_t>(name.size()) : 0,
                                  &id);
    } else {
        auto create = resume ? qv_resume_url_task : qv_create_url_task;
        rc = create(url.c_str(), static_cast<uint32_t>(url.size()), nullptr, 0, nullptr, 0, kFolder, folder_length,
                    name.c_str(), static_cast<uint32_t>(name.size()), &id);
    }
    if (rc == 0)
        rc = qv_start_task(id);
    if (rc != 0) {
        std::fprintf(stderr, "%s failed: %d\n", resume ? "resume" : "create", rc);
        qv_uninit();
        qv_uninit_platform();
        return 2;
    }
    if (!quiet)
        std::printf("%s %s as task %u\n", resume ? "resuming" : "downloading", name.c_str(), id);

    // The snapshot is read each time the engine publishes one (every second, and at once when the
    // task ends): the driver sleeps in between rather than waking every millisecond beside the
    // download it measures. Progress is printed once a second.
    EngineTaskInfo info{};
    auto next_print = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (uint32_t seen = sharebrd_global_published();; seen = sharebrd_global_published()) {
        rc = qv_get_task_info(id, &info);
        if (rc != 0) {
            std::fprintf(stderr, "task info failed: %d\n", rc);
            break;
        }
        bool done = info.state == TASK_STATE_SUCCEEDED || info.state == TASK_STATE_FAILED;
        auto now = std::chrono::steady_clock::now();
        if (!done && now < next_print) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_print - now).count();
            sharebrd_global_wait_published(seen, static_cast<uint32_t>(left) + 1);
            continue;
        }
        next_print += std::chrono::seconds(1);
        if (!quiet) {
            std::printf("%3u%% %llu/%llu bytes %u B/s pipes %u (+%u connecting) %s\n", info.progress,
                        static_cast<unsigned long long>(info.written_bytes),
                        static_cast<unsigned long long>(info.file_size), info.total_speed,
                        info.working_server_pipes, info.connecting_server_pipes, state_text(info.state));
            std::fflush(stdout);
        }
        if (info.state == TASK_STATE_SUCCEEDED || info.state == TASK_STATE_FAILED)
            break;
    }
    bool ok = rc == 0 && info.state == TASK_STATE_SUCCEEDED;
    if (!ok && rc == 0)
        std::fprintf(stderr, "task failed: code 0x%x: %s\n", info.failure_code, failure_text(info.failure_code).c_str());
    (void)qv_stop_task(id);  // the run ends either way
    (void)qv_delete_task(id);
    qv_uninit();
    qv_uninit_platform();
    return ok ? 0 : 1;
}
