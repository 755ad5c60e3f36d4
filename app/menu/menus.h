// The popup menus of the pages and of the player window, opened by the left soft key (the menu
// key), and the commands behind their entries. Each menu is built once at start-up from toolkit
// menu items in the normal font and kept in the widget table; every top menu and the submenus
// that need it are numbered (digit keys 1-9 choose). Before a page's menu opens, the menu key
// shows or hides its entries by the page's state:
//   portal:    "登录(*)" while logged out and no login is under way, "注销(*)" while logged in;
//   play list: "播放当前曲目" only when the list has entries;
//   offline:   only "退出" unless a VIP member is logged in; then everything, with "任务操作"
//              only for a selected offline task and "下载到本地" only when it is done;
//   downloading: the downloading page's rules (app_prepare_downloading_menu);
//   completed: the completed page's rules (app_prepare_completed_menu).
// Entries that run another page's dialog or command call it through MenuPeers; a slot left null
// makes the entry do nothing. Every "退出" but the player window's asks "您确定退出手机Korvane?"
// and ends the message loop on "确定". UI thread.
#pragma once

#include "toolkit/widget/widget.h"

#include <cstdint>

struct OfflineTask;

// What the menus ask of the other pages (each page fills its slots when it is built).
struct MenuPeers {
    void (*login_toggle)();             // "登录(*)" / "注销(*)"
    void (*user_center)();              // "用户中心" when logged in (the user information screen)
    void (*open_login)();               // the login dialog
    void (*offline_refresh)();          // "刷新任务进度"
    void (*offline_refresh_time)();     // "离线任务刷新时间"
    OfflineTask* (*offline_selected)();  // the selected offline task, or null
};

// Takes the non-null slots (null: every slot cleared).
void app_set_menu_peers(const MenuPeers* peers);
const MenuPeers* app_menu_peers();

// Builders (once at start-up; a second call does nothing).
void app_build_player_menu();
void app_build_play_list_menu();
void app_build_portal_menu();
void app_build_offline_menu();
// The four above.
void app_build_menus();
// Shows and hides the entries of a tab's menu by the rules above (the prepare_menu slot of the
// tab's page record, app/window/page_ops.h).
void app_prepare_page_menu(uint32_t tab);
// The rules of the portal's, the play list's and the offline page's menus (their records' slots).
void app_prepare_portal_menu();
void app_prepare_play_list_menu();
void app_prepare_offline_menu();
// The exit confirmation.
int32_t app_confirm_exit(Widget* target, int32_t id, uintptr_t param, int32_t* handled);
// "下载到本地": the selected offline task as a local task with the service's copy as a source.
// 0; APP_NOTHING_SELECTED without a selected task, APP_LINK_UNKNOWN (traced, shown) for a link of
// no task kind, the manager's code (traced, shown) when the task cannot be created.
[[nodiscard]] int32_t app_offline_download_to_local();
