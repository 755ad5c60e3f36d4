#include "app/shell/app_start.h"

#include "app/shell/app_path.h"
#include "app/shell/app_state.h"
#include "app/app_status.h"
#include "app/tasks/new_task.h"
#include "app/tasks/task_state.h"
#include "app/window/floating_window.h"
#include "app/shell/handover.h"
#include "app/shell/instance.h"
#include "app/window/layout.h"
#include "app/window/main_window.h"
#include "app/window/page_ops.h"
#include "app/shell/os_services.h"
#include "app/window/screen_class.h"
#include "app/window/skin.h"
#include "app/window/ui_helpers.h"
#include "app/member/member_ui.h"
#include "app/settings/settings_dialog.h"
#include "app/shell/storage.h"
#include "app/shell/ui_thread.h"
#include "app/text/app_text.h"

#include "toolkit/gfx/blend.h"
#include "toolkit/host/host_timers.h"
#include "toolkit/host/ui_thread_port.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/handler_registry.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/ui/ui_message.h"

#include "engine/engine_api.h"
#include "manager/manager_status.h"
#include "manager/qvm_api.h"
#include "manager/services/usage_stats.h"

#include "base/containers/list.h"
#include "base/containers/map.h"
#include "base/containers/set.h"
#include "base/file/file.h"
#include "base/file/path.h"
#include "base/memory/pool.h"
#include "base/text/format.h"
#include "base/trace/cause_words.h"
#include "base/trace/trace.h"

#include <cstring>

namespace {

constexpr int32_t kSplashTimer = 0;  // the splash's timer (caller id)
constexpr int32_t kSplashId = 100;
constexpr int32_t kReceiverId = 101;

// What the start keeps between its steps.
struct StartState {
    Window* splash = nullptr;
    Window* receiver = nullptr;
    int32_t ui_status = 0;  // APP_NO_UI once the splash's tick could not build the interface
    int32_t (*rotate)(void* host) = nullptr;  // the port's turn of the emulated screen
    void* rotate_host = nullptr;
    int32_t platform_started = 0;  // how many platform steps are up
};
StartState g_start;

// Makes a download folder. A relative one lies below the program folder, where the file calls
// take relative paths (the folder calls would take it from the device root).
int32_t ensure_download_folder(const char* folder)
{
    if (vz_path_is_absolute(folder))
        return vz_ensure_dir(folder);
    char below[VZ_PATH_SIZE];
    int32_t rc = app_path_join(below, sizeof below, vz_get_app_dir(), folder);
    return rc != 0 ? rc : vz_ensure_dir(below);
}

// ---- Platform steps, in order; stopped in reverse ----------------------------------------------

struct PlatformStep {
    const char* name;
    int32_t (*start)();
    void (*stop)();
};

void stop_engine_side() { (void)qv_uninit_platform(); }
void stop_ui_pool() { (void)ui_pool_uninit(); }
void stop_ui_lists() { (void)ui_list_pool_uninit(); }
void stop_ui_sets() { (void)ui_set_pool_uninit(); }
void stop_ui_maps() { (void)ui_map_pool_uninit(); }
int32_t start_app_dirs() { return vz_init_app_dirs(); }

const PlatformStep kPlatformSteps[] = {
    {"engine-side pools", qv_init_platform, stop_engine_side},
    {"UI-side pool", ui_pool_init, stop_ui_pool},
    {"UI-side list nodes", ui_list_pool_init, stop_ui_lists},
    {"UI-side set nodes", ui_set_pool_init, stop_ui_sets},
    {"UI-side map pairs", ui_map_pool_init, stop_ui_maps},
    {"program folders", start_app_dirs, vz_uninit_app_dirs},
};
constexpr int32_t kPlatformStepCount = int32_t(sizeof kPlatformSteps / sizeof kPlatformSteps[0]);

// ---- Splash ---------------------------------------------------------------------------------------

void paint_splash(Widget* widget, Image* canvas, const Rect*)
{
    auto* logo = static_cast<Image*>(ui_widget_get_user_data(widget));
    if (logo)
        (void)gfx_blit(canvas, logo, nullptr, nullptr, 255, BLEND_ALPHA);
}

int32_t on_splash_destroy(Widget* window, int32_t, uintptr_t, int32_t*)
{
    if (Widget* view = app_shell()->page_view) {
        (void)ui_widget_show(view, 1);
        (void)ui_widget_set_focus(view);
    }
    (void)gfx_image_free(static_cast<Image*>(ui_widget_get_user_data(window)));
    (void)ui_widget_set_user_data(window, nullptr);
    if (g_start.splash && &g_start.splash->widget == window)
        g_start.splash = nullptr;
    return 0;
}

int32_t on_splash_timer(Widget* window, int32_t, uintptr_t param, int32_t*)
{
    if (int32_t(param) == kSplashTimer)
        app_on_splash_tick(ui_window_of(window));
    return 0;
}

bool show_splash(Size screen, uint32_t period_ms)
{
    Rect all{0, 0, screen.width, screen.height};
    Window* splash = ui_window_create(kSplashId, &all, 1, 0);
    if (!splash)
        return false;
    g_start.splash = splash;
    Widget* head = &splash->widget;
    // The logo of the screen's orientation, as the layout records are chosen: the turned 240x400
    // screen (400 wide) has a landscape logo of its own, where the upright one was cut to its top
    // 240 rows with a black band beside it.
    const char* logo = layout_is_portrait_screen(screen) ? "logo_portrait.jpg" : "logo_portrait_cross.jpg";
    (void)ui_widget_set_user_data(head, skin_load_image(logo, SKIN_LOAD_JPEG));
    (void)ui_widget_set_paint_callback(head, paint_splash);
    // Without its timer the splash would never start the rest: the start fails.
    if (app_register_handlers(
            head, {{UI_MSG_DESTROY, on_splash_destroy}, {UI_MSG_TIMER, on_splash_timer}},
            "the splash") != 0) {
        (void)on_splash_destroy(head, UI_MSG_DESTROY, 0, nullptr);
        (void)ui_window_destroy(splash);
        return false;
    }
    if (ui_start_timer(head, kSplashTimer, period_ms) != TK_OK)
        KV_TRACE(TRACE_APP, "the splash timer cannot start");
    (void)ui_widget_invalidate(head);
    return true;
}

// ---- Hand-over receiver ---------------------------------------------------------------------------

// A frame from a second start: its links are stored and handed on, and the program comes to the
// front.
int32_t on_handed_frame(Widget*, int32_t, uintptr_t param, int32_t*)
{
    auto* frame = reinterpret_cast<AppHandedFrame*>(param);
    bool taken = frame->kind != APP_FRAME_COPY_DATA || app_take_copy_data(&frame->copy) == 0;
    Window* front = app_shell()->main_window ? app_shell()->main_window : g_start.splash;
    if (front)
        (void)host_show_main_window(front, 5);
    frame->answer = taken ? APP_ANSWER_TAKEN : APP_ANSWER_REFUSED;
    return 0;
}

void clear_shell_and_theme()
{
    *app_theme() = AppTheme{};
    *app_shell() = AppShell{};
}

// A step of the interface's building that failed, traced with what it builds: a handler the
// registry refused ends the start (the program would run with a dead control); any other failure
// leaves that part out and the start goes on.
bool ends_start(int32_t rc, const char* what)
{
    if (rc == 0)
        return false;
    KV_TRACE(TRACE_APP, "%s cannot be built: %d%s", what, rc,
             rc == APP_HANDLER_NOT_REGISTERED ? "; the start ends" : "");
    return rc == APP_HANDLER_NOT_REGISTERED;
}

// What the manager's start could not read, told in one box that stays until answered: a store
// it refused to start on (its name and the cause), or the records it could not read and the
// lines of qvm.cfg it found damaged (the damaged files are kept).
void report_start(int32_t manager)
{
    char text[256] = {};
    uint32_t tasks = 0;
    uint32_t nodes = 0;
    uint32_t lines = 0;
    if (manager == STORE_UNREADABLE) {
        char path[VZ_PATH_SIZE] = {};
        int32_t cause = 0;
        char words[96] = {};
        if (qvm_get_start_failure(path, sizeof path, &cause) == 0 && path[0] != '\0' &&
            cause_words_gbk(cause, words, sizeof words) == 0) {
            // The store's file name: its path is a phone path, its last part after '\' or '/'.
            ptrdiff_t sep = vz_path_last_sep(path, std::strlen(path));
            const char* name = path + (sep >= 0 ? sep + 1 : 0);
            if (const char* slash = std::strrchr(name, '/'))
                name = slash + 1;
            (void)string_format(text, sizeof text, kTextStartStoreFailed, name, words);
        }
    } else {
        bool records = qvm_get_unreadable_records(&tasks, &nodes) == 0 && tasks + nodes > 0;
        bool settings = qvm_get_damaged_settings(&lines) == 0 && lines > 0;
        auto count = [](uint32_t n) { return int32_t(n); };
        if (records && settings)
            (void)string_format(text, sizeof text, kTextStartBothDamaged, count(tasks + nodes), count(lines));
        else if (records)
            (void)string_format(text, sizeof text, kTextStartUnreadable, count(tasks + nodes));
        else if (settings)
            (void)string_format(text, sizeof text, kTextStartSettingsDamaged, count(lines));
    }
    if (text[0] != '\0') {
        KV_TRACE(TRACE_APP, "start: told what could not be read (%u records, %u settings lines, start %d)",
                 tasks + nodes, lines, manager);
        app_message(text, APP_BOX_WARNING);
    }
}

// The BT dialog's torrent row asks the system's file chooser (0 when a file was chosen).
int32_t choose_torrent(char* path, size_t size)
{
    size_t length = size;
    return app_choose_torrent_file(path, &length) == 1 ? 0 : 1;
}

// The screen turned: the page background of the new orientation, the tab strip placed again.
void on_screen_turned(const Size* size)
{
    app_load_page_background(size);
    app_replace_tab_strip();
}

}  // namespace

// ---- Platform ---------------------------------------------------------------------------------------

int32_t app_platform_start()
{
    while (g_start.platform_started < kPlatformStepCount) {
        const PlatformStep& step = kPlatformSteps[g_start.platform_started];
        int32_t rc = step.start();
        if (rc != 0) {
            KV_TRACE(TRACE_APP, "platform start: %s failed with %d", step.name, rc);
            return rc;
        }
        ++g_start.platform_started;
    }
    return 0;
}

void app_platform_stop()
{
    while (g_start.platform_started > 0)
        kPlatformSteps[--g_start.platform_started].stop();
}

// ---- User interface ---------------------------------------------------------------------------------

int32_t app_ui_start(HostPort* port, uint32_t splash_ms)
{
    g_start.ui_status = 0;
    // The splash needs no text: the text renderer (the face probe, the face's file) is made by
    // app_build_ui, after the splash's first frame.
    if (!ui_context_create(port, UI_TEXT_LATER)) {
        KV_TRACE(TRACE_APP, "no user-interface context");
        return APP_NO_UI;
    }
    // The manager's online services reach the UI thread only through this port.
    if (ui_thread_port_install() != TK_OK) {
        KV_TRACE(TRACE_APP, "no UI-thread port");
        app_ui_stop();
        return APP_NO_UI;
    }
    Size screen{};
    (void)ui_get_screen_size(&screen);
    app_detect_screen_class(screen);
    Rect dot{0, 0, 1, 1};
    g_start.receiver = ui_window_create(kReceiverId, &dot, 0, 0);
    // A receiver that takes no frames would leave second starts waiting: the start fails.
    if (!g_start.receiver ||
        app_register_handlers(&g_start.receiver->widget, {{APP_MSG_COPY_DATA, on_handed_frame}},
                              "the receiver") != 0 ||
        !show_splash(screen, splash_ms)) {
        app_ui_stop();
        return APP_NO_UI;
    }
    return 0;
}

Widget* app_receiver()
{
    return g_start.receiver ? &g_start.receiver->widget : nullptr;
}

Window* app_splash_window()
{
    return g_start.splash;
}

int32_t app_ui_status()
{
    return g_start.ui_status;
}

void app_ui_stop()
{
    app_unbind_result_messages();
    app_pages_stop();
    app_member_stop();
    AppShell* table = app_shell();
    // Each page's record frees its menus with the entries and its own windows.
    app_pages_release();
    if (table->main_window)
        (void)ui_window_destroy(table->main_window);
    if (g_start.splash)
        (void)ui_window_destroy(g_start.splash);
    if (g_start.receiver)
        (void)ui_window_destroy(g_start.receiver);
    g_start.receiver = nullptr;
    if (table->floating_window)
        (void)ui_window_destroy(table->floating_window);
    app_free_fonts();
    app_free_access_point_list();
    app_sound_close();
    skin_free();
    app_drop_forwarded_text();
    ui_thread_port_uninstall();
    ui_context_destroy();
    clear_shell_and_theme();
}

void app_on_splash_tick(Window* splash)
{
    (void)ui_stop_timer(&splash->widget, kSplashTimer);
    int32_t rc = app_start_manager();
    if (rc != 0)
        KV_TRACE(TRACE_APP, "the manager did not start: %d; the interface is built anyway", rc);
    KV_TRACE(TRACE_APP, "start: manager up");
    if (int32_t built = app_build_ui(); built != 0) {
        // The splash stays until the loop, told to quit, ends.
        g_start.ui_status = built;
        (void)ui_post_quit();
        return;
    }
    (void)app_forward_pending_requests();
    (void)ui_window_hide(splash);
    (void)ui_window_destroy(splash);
    report_start(rc);
}

int32_t app_start_manager()
{
    char folder[VZ_PATH_SIZE] = {};
    const char* app_dir = vz_get_app_dir();
    size_t app_dir_length = std::strlen(app_dir);
    if (app_dir_length >= sizeof folder)
        return APP_PATH_TOO_LONG;
    std::memcpy(folder, app_dir, app_dir_length + 1);
    int32_t rc = vz_ensure_dir(folder);
    if (rc != 0)
        return rc;
    // The usage records name this client's version.
    stats_set_version(APP_CLIENT_VERSION, sizeof APP_CLIENT_VERSION - 1);
    rc = qvm_init(folder, uint32_t(std::strlen(folder)));
    if (rc != 0)
        return rc;
    const char* stored = qvm_get_download_path();
    if (stored && stored[0]) {
        (void)ensure_download_folder(stored);
    } else {
        char download[VZ_PATH_SIZE] = {};
        rc = app_default_download_folder(download, sizeof download);
        if (rc != 0)
            return rc;
        rc = ensure_download_folder(download);
        if (rc == 0)
            rc = qvm_set_download_path(download, uint32_t(std::strlen(download)));
        if (rc != 0) {
            KV_TRACE(TRACE_APP, "the download folder %s cannot be had: %d", download, rc);
            return rc;
        }
    }
    rc = qvm_set_task_callback(app_on_task_state);
    if (rc == 0)
        rc = qvm_set_network_callback(app_on_network_state);
    if (rc == 0)
        rc = qvm_set_encoding_mode(2);
    return rc;
}

int32_t app_build_ui()
{
    if (ui_context_load_text() != TK_OK) {
        KV_TRACE(TRACE_APP, "no text renderer: the interface cannot be built");
        return APP_NO_UI;
    }
    KV_TRACE(TRACE_APP, "start: text renderer up");
    Size screen{};
    (void)ui_get_screen_size(&screen);
    layout_init(nullptr);
    skin_load();
    (void)ui_set_orientation_hook(on_screen_turned);
    app_load_page_background(&screen);
    // The BT dialog's torrent row asks the system's chooser (the offline page lends its option
    // when it is built).
    AppNewTaskHooks hooks{};
    hooks.choose_torrent = choose_torrent;
    app_set_new_task_hooks(&hooks);
    // Without the main window, or with a control of it that refused its handler, the start ends.
    if (int32_t rc = app_build_main_window(); rc != 0) {
        KV_TRACE(TRACE_APP, "the main window cannot be built: %d; the start ends", rc);
        return rc;
    }
    (void)app_set_current_tab(APP_TAB_PORTAL);
    app_show_tab(APP_TAB_PORTAL);
    (void)ui_set_window_state_hook(floating_window_update);
    if (int32_t rc = app_bind_result_messages(); rc != 0) {
        KV_TRACE(TRACE_APP, "the manager's results cannot reach the interface: %d; the start ends", rc);
        return rc;
    }
    if (int32_t rc = app_member_start(); ends_start(rc, "the member session"))
        return rc;
    KV_TRACE(TRACE_APP, "interface built: screen class %d, %dx%d", app_get_screen_info()->screen_class,
             screen.width, screen.height);
    return 0;
}

int32_t app_stop_manager()
{
    return qvm_uninit();
}

void app_set_rotate(int32_t (*rotate)(void* host), void* host)
{
    g_start.rotate = rotate;
    g_start.rotate_host = host;
}

int32_t app_rotate_screen()
{
    return g_start.rotate ? g_start.rotate(g_start.rotate_host) : TK_NOT_DONE;
}

void app_on_task_state(uint32_t task_id, const QvmTaskInfo* info)
{
    if (!app_is_ui_thread()) {
        (void)app_repost_task_state(app_on_task_state, task_id, nullptr);
        return;
    }
    // The task is read again on this thread.
    (void)info;
    app_handle_task_state(task_id);
}

void app_on_network_state(int32_t iap_id, int32_t status, uint32_t net_type)
{
    if (!app_is_ui_thread()) {
        (void)app_repost_network_state(app_on_network_state, iap_id, status, net_type);
        return;
    }
    KV_TRACE(TRACE_APP, "network of access point %d: status %d, type 0x%x", iap_id, status, net_type);
    app_wake_task_timers();
    app_settings_on_network(iap_id, status, net_type);
}
