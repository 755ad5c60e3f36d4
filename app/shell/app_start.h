// The life of the process: platform start, the user interface's start on a host (context,
// screen class, splash), the splash's first tick (manager start, download folder, callbacks, the
// user interface built, links handed over meanwhile shown), and the shut-down in reverse. The
// program (app/programs/korvane.cpp) runs these steps around its host's message loop; tests run
// them on the null host.
//
// Order of a run:
//   app_platform_start -> host -> app_ui_start (splash; its timer) -> loop: first tick ->
//   app_on_splash_tick (app_start_manager, app_build_ui, app_forward_pending_requests, splash
//   gone) -> ... quit -> app_ui_stop -> host freed -> app_stop_manager -> app_platform_stop.
// Failures of the platform start and the download folder are not reported to the user: the
// interface is built anyway (and without a manager its calls answer QVM_NOT_STARTED). Once the
// interface is up, one box tells what the manager's start could not read: a store it refused to
// start on, named with the cause, or how many records it could not read and how many lines of
// qvm.cfg were damaged (the damaged files kept).
#pragma once

#include "app/app_common.h"

#include "toolkit/gfx/rect.h"
#include "toolkit/host/host_port.h"
#include "toolkit/window/window.h"

#include "manager/qvm_records.h"

#include <cstdint>

// Fixed texts.
inline constexpr char APP_CLIENT_VERSION[] = "1.2.2.3";
inline constexpr char APP_DEFAULT_DOWNLOAD_FOLDER[] = "KXDownload";
// The period of the splash's timer: its first expiry starts everything else.
inline constexpr uint32_t APP_SPLASH_TICK_MS = 50;

// The engine side's pools, the UI side's pools and node slabs, and the UI side's folder strings.
// 0 or the first error (what was started stays started; app_platform_stop undoes it).
[[nodiscard]] int32_t app_platform_start();
void app_platform_stop();

// UI thread, on a host port: the toolkit's context (without its text renderer, made by
// app_build_ui: the splash is the first frame, shown before the slow steps of the start), the
// screen class of its screen, the hidden receiver of handed-over frames (app/shell/instance.h)
// and the splash window, whose timer fires after splash_ms. 0; APP_NO_UI when the context cannot
// be built (nothing is left then).
[[nodiscard]] int32_t app_ui_start(HostPort* port, uint32_t splash_ms = APP_SPLASH_TICK_MS);
// APP_NO_UI once the splash's tick could not build the interface (it then told the loop to quit);
// 0 before and otherwise.
[[nodiscard]] int32_t app_ui_status();
// The receiver widget of handed-over frames (null before app_ui_start).
Widget* app_receiver();
// The splash window while it shows (null before and after).
Window* app_splash_window();
// UI thread, after the loop: the result messages unbound, every window destroyed, the skins and
// the waiting hand-over freed, the context torn down.
void app_ui_stop();

// The splash's first and only tick: the manager starts, the interface is built, the links handed
// over meanwhile are handed on, and the splash goes (its destroy handler shows the page view).
// When the interface cannot be built, the splash stays, app_ui_status tells why and a quit is
// posted.
void app_on_splash_tick(Window* splash);
// Starts the manager on the program folder and settles the download folder: the stored one
// (made when missing), else "KXDownload" in the folder of the best storage card (relative, so
// below the program folder, when there is no card). Sets the callbacks and the encoding mode.
// 0 or the first error.
[[nodiscard]] int32_t app_start_manager();
// The interface: the text renderer, layout records, skins, the orientation hook (called once),
// the main window, the current tab, the result messages bound. 0; APP_NO_UI when no face for
// Chinese text can be had (nothing is built); the main window's code when it cannot be built
// (TK_NOT_DONE, APP_HANDLER_NOT_REGISTERED); APP_HANDLER_NOT_REGISTERED (traced) when a page or
// the result messages refuse a handler: the building stops there, app_ui_stop frees what was
// built. Other failures of a page are traced and the page is left out.
[[nodiscard]] int32_t app_build_ui();
// qvm_uninit's result.
int32_t app_stop_manager();

// How the program turns its screen (F11 on the main window); null: the key does nothing.
void app_set_rotate(int32_t (*rotate)(void* host), void* host);
// Turns the screen with it: TK_NOT_DONE without one.
int32_t app_rotate_screen();

// The manager's callbacks, in the re-post pattern (app/shell/ui_thread.h): on the manager thread they
// only carry themselves over to the UI thread.
void app_on_task_state(uint32_t task_id, const QvmTaskInfo* info);
void app_on_network_state(int32_t iap_id, int32_t status, uint32_t net_type);
