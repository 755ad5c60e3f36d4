// The Korvane program: the download manager's window on an emulated phone screen.
//
//   korvane [--screen WxH | --class N] [--zoom N] [--home DIR] [--resources DIR]
//           [--splash-ms N] [LINK...]
//   korvane --help   (what the options do, on stdout, exit 0)
//
// One instance runs per user and per program folder: a second start hands its links (URLs, ed2k
// links, .torrent files) to the running one, which comes to the front, and exits 0; a program
// folder held by a program that takes no links ends the start with status 1, saying so. F11 turns the screen; closing the
// window, SIGINT or SIGTERM end the program (the manager's stores are written first).
//
// Folders: the program folder (settings, task stores) is --home, else $KORVANE_HOME, else
// $XDG_DATA_HOME/korvane (~/.local/share/korvane); the resource folder (skins, sounds, home pages)
// is --resources, else $KORVANE_RESOURCES, else "resource" beside the program, else
// ../share/korvane/resource from it (an installed program), never written to; the page cache is
// kept in the user's cache folder, $XDG_CACHE_HOME/korvane (~/.cache/korvane).
// Tests steer the clocks through $KORVANE_TEST_CLOCK, a file holding "SHIFT_MS WALL_MS": the
// window timers' clock runs SHIFT_MS ahead of the real one and, when WALL_MS is not 0, the wall
// clock reads WALL_MS (milliseconds since 1970) at the moment the file was written. The file is
// read again whenever it changes. $KORVANE_TEST_PLAY_LIST names a file of phone paths (one a
// line) put in the play list at start. $KORVANE_TEST_ENGINE_SETTINGS names a file of "KEY=VALUE"
// lines preset into the engine's settings before the manager starts (tests point the engine's
// hubs at fakes on the loopback with it); a file that cannot be read ends the start with status 2.
// Exit status: 0 after a normal run or a hand-over, 1 when the window, the interface or the
// hand-over cannot be had (the cause printed: SDL's words for the window, the status for the
// interface), 2 for bad arguments.
#include "app/shell/app_start.h"
#include "app/app_status.h"
#include "app/shell/handover.h"
#include "app/shell/instance.h"
#include "app/window/screen_class.h"

#include "toolkit/host/sdl_host.h"
#include "toolkit/ui/ui_message.h"

#include "base/settings/settings.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "platform/sim_device.h"

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <SDL.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Options {
    Size screen{240, 320};
    int32_t zoom = 1;
    std::string home;
    std::string resources;
    uint32_t splash_ms = APP_SPLASH_TICK_MS;
    std::vector<std::string> links;
    bool help = false;
};

constexpr char kUsage[] =
    "usage: korvane [--screen WxH | --class N] [--zoom N] [--home DIR] [--resources DIR] [--splash-ms N] [LINK...]\n";

constexpr char kHelp[] =
    "\n"
    "The Korvane download manager on an emulated phone screen. LINKs (web addresses, ed2k links,\n"
    "paths of .torrent files) become new-task dialogs, or go to the instance already running.\n"
    "\n"
    "  --screen WxH     the screen's size in pixels (240x320 by default)\n"
    "  --class N        one of the six screen classes, 1 (176x208) to 6 (480x800)\n"
    "  --zoom N         each screen pixel as N x N window pixels (1 to 8)\n"
    "  --home DIR       the program folder: settings, task stores (KORVANE_HOME,\n"
    "                   else $XDG_DATA_HOME/korvane)\n"
    "  --resources DIR  the pictures, sounds and home pages (KORVANE_RESOURCES, else the\n"
    "                   installed ones); the page cache is in $XDG_CACHE_HOME/korvane\n"
    "  --splash-ms N    how long the splash shows at least\n"
    "  --help           this text\n"
    "\n"
    "F11 turns the screen; F1 is the menu key. KV_TRACE=app,ui (and KV_TRACE_FILE=PATH) trace\n"
    "what the program does. The member, offline and search portal services have no hosts until\n"
    "they are set in qvm.cfg of the program folder (see the README).\n";

void usage()
{
    std::fputs(kUsage, stderr);
}

bool parse_size(const char* text, Size* size)
{
    int w = 0, h = 0;
    char tail = 0;
    if (std::sscanf(text, "%dx%d%c", &w, &h, &tail) != 2 || w < 100 || h < 100 || w > 4096 ||
        h > 4096)
        return false;
    *size = Size{w, h};
    return true;
}

bool parse_number(const char* text, long low, long high, long* out)
{
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (!*text || *end || v < low || v > high)
        return false;
    *out = v;
    return true;
}

bool parse(int argc, char** argv, Options* o)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        long n = 0;
        if (arg == "--screen" && value && parse_size(value, &o->screen)) {
            ++i;
        } else if (arg == "--class" && value && parse_number(value, 1, APP_SCREEN_CLASS_COUNT, &n)) {
            const ScreenClassSizes* sizes = app_screen_class_sizes(int32_t(n));
            o->screen = Size{sizes->width, sizes->height};
            ++i;
        } else if (arg == "--zoom" && value && parse_number(value, 1, 8, &n)) {
            o->zoom = int32_t(n);
            ++i;
        } else if (arg == "--home" && value) {
            o->home = value;
            ++i;
        } else if (arg == "--resources" && value) {
            o->resources = value;
            ++i;
        } else if (arg == "--splash-ms" && value && parse_number(value, 1, 60000, &n)) {
            o->splash_ms = uint32_t(n);
            ++i;
        } else if (arg == "--help" || arg == "-h") {
            o->help = true;
        } else if (arg == "--") {
            for (++i; i < argc; ++i)
                o->links.push_back(argv[i]);
        } else if (arg.rfind("--", 0) == 0) {
            return false;
        } else {
            o->links.push_back(arg);
        }
    }
    return true;
}

std::string env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

bool is_folder(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with mode 0700 for what it makes.
bool make_folders(const std::string& path)
{
    for (size_t at = 1; at <= path.size(); ++at)
        if (at == path.size() || path[at] == '/') {
            std::string part = path.substr(0, at);
            if (!part.empty() && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
                return false;
        }
    return is_folder(path);
}

std::string program_folder(const Options& o)
{
    return !o.home.empty() ? o.home : sim_user_program_folder();
}

std::string executable_folder()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    std::string exe(buf, size_t(n));
    return exe.substr(0, exe.rfind('/'));
}

std::string resource_folder(const Options& o)
{
    if (!o.resources.empty())
        return o.resources;
    if (!env("KORVANE_RESOURCES").empty())
        return env("KORVANE_RESOURCES");
    std::string beside = executable_folder() + "/resource";
    if (is_folder(beside))
        return beside;
    return executable_folder() + "/../share/korvane/resource";
}

// SIGINT and SIGTERM end the loop through a quit message, posted from a thread of their own.
std::atomic<bool> g_signals_done{false};

void watch_signals(sigset_t set)
{
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0 || g_signals_done.load())
            return;
        if (sig == SIGINT || sig == SIGTERM)
            (void)ui_post_quit();
    }
}

// The steered clocks of a test run ($KORVANE_TEST_CLOCK).
struct TestClock {
    std::string path;
    struct timespec changed;  // the file's modification time when last read
    uint64_t shift_ms;
};

void read_test_clock(TestClock* clock)
{
    struct stat info{};
    if (stat(clock->path.c_str(), &info) != 0)
        return;
    if (info.st_mtim.tv_sec == clock->changed.tv_sec && info.st_mtim.tv_nsec == clock->changed.tv_nsec)
        return;
    clock->changed = info.st_mtim;
    FILE* file = std::fopen(clock->path.c_str(), "r");
    if (!file)
        return;
    unsigned long long shift = 0;
    long long wall = 0;
    if (std::fscanf(file, "%llu %lld", &shift, &wall) == 2) {
        clock->shift_ms = shift;
        sim_clock_set_wall_offset(0);
        if (wall != 0)
            sim_clock_set_wall_offset(wall - sim_clock_wall_ms());
    }
    std::fclose(file);
}

uint64_t test_clock_now(void* user)
{
    auto* clock = static_cast<TestClock*>(user);
    read_test_clock(clock);
    return SDL_GetTicks64() + clock->shift_ms;
}

// Presets the engine's settings from a file of "KEY=VALUE" lines (empty lines and lines that begin
// with '#' are skipped); false when the file cannot be read, a line has no key or a preset is
// refused.
bool preset_test_settings(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file)
        return false;
    bool ok = true;
    char line[256];
    while (ok && std::fgets(line, sizeof line, file)) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        if (text.empty() || text[0] == '#')
            continue;
        size_t equals = text.find('=');
        ok = equals != std::string::npos && equals != 0 &&
             settings_preset_string(text.substr(0, equals).c_str(), text.c_str() + equals + 1) == 0;
    }
    std::fclose(file);
    return ok;
}

int32_t rotate(void* host)
{
    return sdl_host_rotate(static_cast<SdlHost*>(host));
}

void report_no_interface(int32_t status)
{
    std::fprintf(stderr, "korvane: the interface did not start: %s (%s)\n", status_name(status),
                 status_words(status) ? status_words(status) : "no words");
}

}  // namespace

int main(int argc, char** argv)
{
    // The steps of the start are traced under "app" ("start: ..."), each with its time on the tick
    // clock: bench/rest_cost.py shows where the time to the first frame goes.
    KV_TRACE(TRACE_APP, "start: main");
    Options options;
    if (!parse(argc, argv, &options)) {
        usage();
        return 2;
    }
    if (options.help) {
        std::fputs(kUsage, stdout);
        std::fputs(kHelp, stdout);
        return 0;
    }
    std::string home = program_folder(options);
    if (!make_folders(home)) {
        std::fprintf(stderr, "korvane: the program folder %s cannot be made\n", home.c_str());
        return 1;
    }
    sim_program_folder_set(home.c_str());
    sim_resource_folder_set(resource_folder(options).c_str());
    // Nothing is written into the resources (an installed program's are shared and read only):
    // the page cache goes to the user's cache folder, else stays in the program folder.
    if (std::string cache = sim_user_cache_folder(); make_folders(cache))
        sim_cache_folder_set(cache.c_str());
    else
        std::fprintf(stderr, "korvane: the cache folder %s cannot be made; the program folder keeps the cache\n",
                     cache.c_str());
    std::vector<uint8_t> text;
    std::string refused;
    if (app_links_text(options.links, &text, &refused) != 0) {
        std::fprintf(stderr, "korvane: not a link or a file: %s\n", refused.c_str());
        return 2;
    }
    bool first = true;
    int32_t rc = app_instance_claim(text, &first);
    if (rc == APP_INSTANCE_RUNNING || rc == APP_TEXT_INVALID) {
        std::fprintf(stderr, "korvane: the running instance %s\n",
                     rc == APP_INSTANCE_RUNNING ? "does not answer" : "refused the links");
        return 1;
    }
    if (rc == APP_FOLDER_IN_USE) {
        std::fprintf(stderr,
                     "korvane: another program runs on the program folder %s (its lock %s/qvm.lock is held) and "
                     "takes no links: it is a manager of its own, or a Korvane without its hand-over socket\n",
                     home.c_str(), home.c_str());
        return 1;
    }
    if (!first)
        return 0;
    KV_TRACE(TRACE_APP, "start: the instance's lock taken");
    if (std::string presets = env("KORVANE_TEST_ENGINE_SETTINGS"); !presets.empty() && !preset_test_settings(presets)) {
        std::fprintf(stderr, "korvane: the engine settings of %s cannot be preset\n", presets.c_str());
        app_instance_release();
        return 2;
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread signal_thread(watch_signals, signals);

    (void)app_platform_start();
    KV_TRACE(TRACE_APP, "start: platform up");
    if (!text.empty()) {
        // This start's own links wait for the interface like handed-over ones.
        AppCopyData own{0, uint32_t(text.size()), text.data()};
        (void)app_on_copy_data(&own);
    }
    int status = 0;
    SdlHost* host = sdl_host_create(options.screen, options.zoom, "Korvane");
    KV_TRACE(TRACE_APP, "start: window made");
    int32_t ui = host ? app_ui_start(sdl_host_port(host), options.splash_ms) : 0;
    KV_TRACE(TRACE_APP, "start: splash ready");
    if (!host) {
        // SDL's own words: no display, no video driver, the window refused.
        std::fprintf(stderr, "korvane: no window: %s\n", SDL_GetError());
        status = 1;
    } else if (ui != 0) {
        report_no_interface(ui);
        status = 1;
    } else {
        TestClock clock{env("KORVANE_TEST_CLOCK"), {}, 0};
        if (!clock.path.empty())
            sdl_host_set_clock(host, test_clock_now, &clock);
        app_set_rotate(rotate, host);
        (void)app_instance_listen(app_receiver());
        sdl_host_run(host);
        if (int32_t late = app_ui_status(); late != 0) {
            report_no_interface(late);
            status = 1;
        }
        app_instance_stop_listening();
        app_ui_stop();
        app_set_rotate(nullptr, nullptr);
    }
    sdl_host_free(host);
    (void)app_stop_manager();
    app_drop_forwarded_text();
    app_platform_stop();
    app_instance_release();

    g_signals_done.store(true);
    pthread_kill(signal_thread.native_handle(), SIGUSR1);
    signal_thread.join();
    return status;
}
