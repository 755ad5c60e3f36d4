#include "app/menu/menus.h"

#include "app/shell/app_state.h"
#include "app/completed/completed_actions.h"
#include "app/download/downloading_page.h"
#include "app/download/new_task.h"
#include "app/shell/os_services.h"
#include "app/player/music_player.h"
#include "app/player/play_list_page.h"
#include "app/settings/settings_dialog.h"
#include "app/window/ui_helpers.h"

#include "toolkit/menu/menu.h"
#include "toolkit/page/page_cache.h"
#include "toolkit/page/page_view.h"
#include "toolkit/widget/list_widget.h"
#include "toolkit/window/window.h"

#include "manager/qvm_api.h"
#include "manager/services/member_session.h"
#include "manager/services/offline_client.h"
#include "manager/services/usage_stats.h"

#include "engine/engine_api.h"

#include "base/trace/trace.h"

#include <cstring>

namespace {

constexpr char kPlayControl[] = "\xB2\xA5\xB7\xC5\xBF\xD8\xD6\xC6";                      // "播放控制"
constexpr char kPlay[] = "\xB2\xA5\xB7\xC5";                                             // "播放"
constexpr char kPause[] = "\xD4\xDD\xCD\xA3";                                            // "暂停"
constexpr char kNextTrack[] = "\xCF\xC2\xD2\xBB\xCA\xD7";                                // "下一首"
constexpr char kPreviousTrack[] = "\xC9\xCF\xD2\xBB\xCA\xD7";                            // "上一首"
constexpr char kVolumeUp[] = "\xD4\xF6\xBC\xD3\xD2\xF4\xC1\xBF";                         // "增加音量"
constexpr char kVolumeDown[] = "\xBD\xB5\xB5\xCD\xD2\xF4\xC1\xBF";                       // "降低音量"
constexpr char kPlayMode[] = "\xB2\xA5\xB7\xC5\xC4\xA3\xCA\xBD";                         // "播放模式"
constexpr char kRepeatOne[] = "\xB5\xA5\xC7\xFA\xD1\xAD\xBB\xB7";                        // "单曲循环"
constexpr char kInOrder[] = "\xCB\xB3\xD0\xF2\xB2\xA5\xB7\xC5";                          // "顺序播放"
constexpr char kLoop[] = "\xC1\xD0\xB1\xED\xD1\xAD\xBB\xB7";                             // "列表循环"
constexpr char kRandom[] = "\xCB\xE6\xBB\xFA\xB2\xA5\xB7\xC5";                           // "随机播放"
constexpr char kExit[] = "\xCD\xCB\xB3\xF6";                                             // "退出"
constexpr char kPlayCurrent[] = "\xB2\xA5\xB7\xC5\xB5\xB1\xC7\xB0\xC7\xFA\xC4\xBF";      // "播放当前曲目"
constexpr char kEnterPlayer[] = "\xBD\xF8\xC8\xEB\xB2\xA5\xB7\xC5\xC6\xF7";              // "进入播放器"
constexpr char kNavigate[] = "\xB5\xBC\xBA\xBD";                                         // "导航"
constexpr char kBack[] = "\xBA\xF3\xCD\xCB(4)";                                          // "后退(4)"
constexpr char kForward[] = "\xC7\xB0\xBD\xF8(6)";                                       // "前进(6)"
constexpr char kRefresh[] = "\xCB\xA2\xD0\xC2";                                          // "刷新"
constexpr char kClearCache[] = "\xC7\xE5\xBF\xD5\xBB\xBA\xB4\xE6";                       // "清空缓存"
constexpr char kMember[] = "\xBB\xE1\xD4\xB1";                                           // "会员"
constexpr char kLogin[] = "\xB5\xC7\xC2\xBC(*)";                                         // "登录(*)"
constexpr char kLogout[] = "\xD7\xA2\xCF\xFA(*)";                                        // "注销(*)"
constexpr char kUserCenter[] = "\xD3\xC3\xBB\xA7\xD6\xD0\xD0\xC4";                       // "用户中心"
constexpr char kSettings[] = "\xCF\xC2\xD4\xD8\xC9\xE8\xD6\xC3";                         // "下载设置"
constexpr char kHelp[] = "\xB0\xEF\xD6\xFA";                                             // "帮助"
constexpr char kCheckUpdate[] = "\xBC\xEC\xB2\xE9\xB8\xFC\xD0\xC2";                      // "检查更新"
constexpr char kRefreshProgress[] = "\xCB\xA2\xD0\xC2\xC8\xCE\xCE\xF1\xBD\xF8\xB6\xC8";  // "刷新任务进度"
constexpr char kNewOffline[] = "\xD0\xC2\xBD\xA8\xC0\xEB\xCF\xDF\xC8\xCE\xCE\xF1";       // "新建离线任务"
constexpr char kNormalDownload[] = "\xC6\xD5\xCD\xA8\xCF\xC2\xD4\xD8";                   // "普通下载"
constexpr char kEd2kDownload[] = "\xB5\xE7\xC2\xBF\xCF\xC2\xD4\xD8";                     // "电驴下载"
constexpr char kTaskOps[] = "\xC8\xCE\xCE\xF1\xB2\xD9\xD7\xF7";                          // "任务操作"
constexpr char kDownloadLocal[] = "\xCF\xC2\xD4\xD8\xB5\xBD\xB1\xBE\xB5\xD8";            // "下载到本地"
constexpr char kDeleteOffline[] = "\xC9\xBE\xB3\xFD\xC0\xEB\xCF\xDF\xC8\xCE\xCE\xF1";    // "删除离线任务"
constexpr char kRefreshTime[] = "\xC0\xEB\xCF\xDF\xC8\xCE\xCE\xF1\xCB\xA2\xD0\xC2\xCA\xB1\xBC\xE4";  // "离线任务刷新时间"
// "您确定退出手机Korvane?"
constexpr char kExitQuestion[] = "\xC4\xFA\xC8\xB7\xB6\xA8\xCD\xCB\xB3\xF6\xCA\xD6\xBB\xFAKorvane?";
constexpr char kLoggingIn[] = "\xD5\xFD\xD4\xDA\xB5\xC7\xC2\xBC...";  // "正在登录..."
// "创建任务失败，未知任务类型."
constexpr char kUnknownKind[] =
    "\xB4\xB4\xBD\xA8\xC8\xCE\xCE\xF1\xCA\xA7\xB0\xDC\xA3\xAC\xCE\xB4\xD6\xAA\xC8\xCE\xCE\xF1\xC0\xE0\xD0\xCD.";
constexpr char kTaskAdded[] = "\xCC\xED\xBC\xD3\xC8\xCE\xCE\xF1\xB3\xC9\xB9\xA6.";  // "添加任务成功."

constexpr uint32_t kMessageKind = 2;
// Usage events: the player left from its menu.
constexpr uint32_t kStatsKindPlayer = 1;
constexpr uint32_t kStatsPlayerLeft = 2;
constexpr size_t kCidLength = 40;

MenuPeers g_peers{};

WidgetTable* table()
{
    return app_get_widget_table();
}

Widget* main_head()
{
    Window* main = table()->main_window;
    return main ? &main->widget : nullptr;
}

void message(const char* text)
{
    (void)app_message_box(text, uint32_t(std::strlen(text)), kMessageKind);
}

// Calls a peer slot when it is filled.
template <typename... Args>
void call(void (*slot)(Args...), Args... args)
{
    if (slot)
        slot(args...);
}

Menu* numbered(Menu* menu)
{
    if (menu)
        menu->flags |= MENU_NUMBERED;
    return menu;
}

// Appends an entry (made in the normal font) and returns it; null when memory runs out.
Menu* add(Menu* menu, const char* caption, UiHandler handler, Widget* target = nullptr)
{
    Menu* item = app_menu_item_create(caption, target ? target : main_head(), handler);
    if (!item)
        return nullptr;
    if (ui_menu_add_item(menu, item) != 0) {
        ui_menu_destroy(item);
        return nullptr;
    }
    return item;
}

Menu* top_menu()
{
    Menu* menu = numbered(app_menu_item_create("", main_head(), nullptr));
    if (menu)
        (void)ui_menu_set_placement(menu, MENU_PLACE_ABOVE);
    return menu;
}

void show(Menu* item, bool shown)
{
    if (item)
        (void)ui_menu_set_visible(item, shown ? 1 : 0);
}

MusicPlayer* music()
{
    return app_music_player();
}

int32_t done(int32_t* handled)
{
    if (handled)
        *handled = 1;
    return 0;
}

// ---- Player window and play list ----------------------------------------------------------------

int32_t on_toggle_play(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    MusicPlayer* player = music();
    switch (music_get_state(player)) {
    case MUSIC_STATE_PLAYING: (void)player_command(player, MUSIC_CMD_PAUSE, 0); break;
    case MUSIC_STATE_PAUSED: (void)player_command(player, MUSIC_CMD_RESUME, 0); break;
    case MUSIC_STATE_STOPPED: (void)player_command(player, MUSIC_CMD_PLAY_INDEX, 0); break;
    default: break;
    }
    return done(handled);
}

template <int32_t Command, intptr_t Argument>
int32_t on_player_command(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    (void)player_command(music(), Command, Argument);
    return done(handled);
}

template <int32_t Mode>
int32_t on_mode(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    music_set_mode(music(), Mode);
    return done(handled);
}

int32_t on_player_exit(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    (void)player_command(music(), MUSIC_CMD_STOP, 0);
    app_hide_player();
    if (stats_record_event(kStatsKindPlayer, kStatsPlayerLeft, nullptr, 0) != 0)
        KV_TRACE(TRACE_APP, "the player's usage event is not recorded");
    return done(handled);
}

int32_t on_enter_player(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    music_reset_position(music());
    app_show_player();
    return done(handled);
}

void add_modes(Menu* menu, Widget* target)
{
    Menu* modes = numbered(add(menu, kPlayMode, nullptr, target));
    if (!modes)
        return;
    (void)add(modes, kRepeatOne, on_mode<MUSIC_MODE_REPEAT_ONE>, target);
    (void)add(modes, kInOrder, on_mode<MUSIC_MODE_IN_ORDER>, target);
    (void)add(modes, kLoop, on_mode<MUSIC_MODE_LOOP>, target);
    (void)add(modes, kRandom, on_mode<MUSIC_MODE_RANDOM>, target);
}

// ---- Portal -------------------------------------------------------------------------------------

PageView* page()
{
    return page_view_of(table()->page_view);
}

int32_t on_page_back(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    if (page())
        (void)page_history_back(page());
    return done(handled);
}

int32_t on_page_forward(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    if (page())
        (void)page_history_forward(page());
    return done(handled);
}

int32_t on_page_reload(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    if (page())
        (void)page_follow_link(page(), "refresh()");
    return done(handled);
}

int32_t on_clear_cache(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    if (page_cache_clear() != 0)
        KV_TRACE(TRACE_APP, "the page cache was not cleared");
    return done(handled);
}

int32_t on_login_toggle(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    call(g_peers.login_toggle);
    return done(handled);
}

int32_t on_user_center(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    if (member_is_logging_in())
        message(kLoggingIn);
    else if (member_is_logged_in())
        call(g_peers.user_center);
    else
        call(g_peers.open_login);
    return done(handled);
}

int32_t on_settings(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    if (app_open_settings_dialog() != 0)
        KV_TRACE(TRACE_APP, "the settings dialog did not open");
    return done(handled);
}

int32_t on_check_update(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    if (app_open_maker_site() != 0)
        KV_TRACE(TRACE_APP, "the maker's site did not open");
    return done(handled);
}

// ---- Offline ------------------------------------------------------------------------------------

int32_t on_offline_refresh(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    call(g_peers.offline_refresh);
    return done(handled);
}

int32_t on_offline_refresh_time(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    call(g_peers.offline_refresh_time);
    return done(handled);
}

int32_t on_new_url(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    (void)app_open_url_dialog(nullptr, nullptr, false);
    return done(handled);
}

int32_t on_new_ed2k(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    (void)app_open_ed2k_dialog(nullptr);
    return done(handled);
}

int32_t on_download_local(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    (void)app_offline_download_to_local();
    return done(handled);
}

int32_t on_delete_offline(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    OfflineTask* task = g_peers.offline_selected ? g_peers.offline_selected() : nullptr;
    if (task && offline_delete_task(task) != 0)
        KV_TRACE(TRACE_APP, "the offline task %u is not deleted", task->id);
    return done(handled);
}

bool vip_logged_in()
{
    if (!member_is_logged_in())
        return false;
    MemberUserInfo info{};
    return member_get_user_info(&info) == 0 && info.vip_flag != 0;
}

// Every entry of a menu but the last shown or hidden.
void show_all_but_last(Menu* menu, bool shown)
{
    int32_t n = ui_menu_item_count(menu);
    for (int32_t i = 0; i + 1 < n; ++i)
        show(ui_menu_item_at(menu, i), shown);
}

}  // namespace

void app_set_menu_peers(const MenuPeers* peers)
{
    if (!peers) {
        g_peers = MenuPeers{};
        return;
    }
    auto take = [](auto& into, auto from) {
        if (from)
            into = from;
    };
    take(g_peers.login_toggle, peers->login_toggle);
    take(g_peers.user_center, peers->user_center);
    take(g_peers.open_login, peers->open_login);
    take(g_peers.offline_refresh, peers->offline_refresh);
    take(g_peers.offline_refresh_time, peers->offline_refresh_time);
    take(g_peers.offline_selected, peers->offline_selected);
}

const MenuPeers* app_menu_peers()
{
    return &g_peers;
}

int32_t app_confirm_exit(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    (void)app_confirm_box(kExitQuestion, uint32_t(sizeof kExitQuestion - 1), app_on_exit_confirmed, app_close_window);
    return done(handled);
}

void app_build_player_menu()
{
    WidgetTable* t = table();
    if (t->menu_player || !t->player_window)
        return;
    Widget* target = &t->player_window->widget;
    Menu* menu = numbered(app_menu_item_create("", target, nullptr));
    if (!menu)
        return;
    (void)ui_menu_set_placement(menu, MENU_PLACE_ABOVE);
    Menu* control = numbered(add(menu, kPlayControl, nullptr, target));
    if (control) {
        t->menu_item_play = add(control, kPlay, on_toggle_play, target);
        t->menu_item_pause_play = add(control, kPause, on_toggle_play, target);
        show(t->menu_item_pause_play, false);
        (void)add(control, kNextTrack, on_player_command<MUSIC_CMD_PLAY_INDEX, -1>, target);
        (void)add(control, kPreviousTrack, on_player_command<MUSIC_CMD_PREVIOUS, 0>, target);
        (void)add(control, kVolumeUp, on_player_command<MUSIC_CMD_VOLUME_UP, 0>, target);
        (void)add(control, kVolumeDown, on_player_command<MUSIC_CMD_VOLUME_DOWN, 0>, target);
    }
    add_modes(menu, target);
    (void)add(menu, kExit, on_player_exit, target);
    t->menu_player = menu;
}

void app_build_play_list_menu()
{
    WidgetTable* t = table();
    if (t->menu_play_list || !main_head())
        return;
    Menu* menu = top_menu();
    if (!menu)
        return;
    t->menu_item_play_current = add(menu, kPlayCurrent, app_play_selected);
    (void)add(menu, kEnterPlayer, on_enter_player);
    add_modes(menu, main_head());
    (void)add(menu, kExit, app_confirm_exit);
    t->menu_play_list = menu;
}

void app_build_portal_menu()
{
    WidgetTable* t = table();
    if (t->menu_portal || !main_head())
        return;
    Menu* menu = top_menu();
    if (!menu)
        return;
    Menu* navigate = add(menu, kNavigate, nullptr);
    if (navigate) {
        (void)add(navigate, kBack, on_page_back);
        (void)add(navigate, kForward, on_page_forward);
        (void)add(navigate, kRefresh, on_page_reload);
        (void)add(navigate, kClearCache, on_clear_cache);
    }
    Menu* member = add(menu, kMember, nullptr);
    if (member) {
        t->menu_item_login = add(member, kLogin, on_login_toggle);
        t->menu_item_logout = add(member, kLogout, on_login_toggle);
        (void)add(member, kUserCenter, on_user_center);
    }
    (void)add(menu, kSettings, on_settings);
    Menu* help = numbered(add(menu, kHelp, nullptr));
    if (help)
        (void)add(help, kCheckUpdate, on_check_update);
    (void)add(menu, kExit, app_confirm_exit);
    t->menu_portal = menu;
}

void app_build_offline_menu()
{
    WidgetTable* t = table();
    if (t->menu_offline || !main_head())
        return;
    Menu* menu = top_menu();
    if (!menu)
        return;
    t->menu_item_refresh_progress = add(menu, kRefreshProgress, on_offline_refresh);
    Menu* create = numbered(add(menu, kNewOffline, nullptr));
    if (create) {
        (void)add(create, kNormalDownload, on_new_url);
        (void)add(create, kEd2kDownload, on_new_ed2k);
    }
    t->menu_offline_task_ops = numbered(add(menu, kTaskOps, nullptr));
    if (t->menu_offline_task_ops) {
        t->menu_item_download_local = add(t->menu_offline_task_ops, kDownloadLocal, on_download_local);
        (void)add(t->menu_offline_task_ops, kDeleteOffline, on_delete_offline);
    }
    (void)add(menu, kRefreshTime, on_offline_refresh_time);
    (void)add(menu, kExit, app_confirm_exit);
    t->menu_offline = menu;
}

void app_build_menus()
{
    app_build_player_menu();
    app_build_play_list_menu();
    app_build_portal_menu();
    app_build_offline_menu();
}

void app_prepare_page_menu(uint32_t tab)
{
    WidgetTable* t = table();
    switch (tab) {
    case APP_TAB_PORTAL: {
        bool in = member_is_logged_in();
        show(t->menu_item_login, !in && !member_is_logging_in());
        show(t->menu_item_logout, in);
        break;
    }
    case APP_TAB_DOWNLOADING: app_prepare_downloading_menu(); break;
    case APP_TAB_COMPLETED: app_prepare_completed_menu(); break;
    case APP_TAB_PLAYER: {
        ListWidget* list = ui_list_of(t->play_list);
        show(t->menu_item_play_current, list && ui_list_item_count(list) > 0);
        break;
    }
    case APP_TAB_OFFLINE: {
        if (!t->menu_offline)
            break;
        bool vip = vip_logged_in();
        show_all_but_last(t->menu_offline, vip);
        if (!vip)
            break;
        OfflineTask* task = g_peers.offline_selected ? g_peers.offline_selected() : nullptr;
        if (task)
            show(t->menu_item_download_local, task->status == OFFLINE_TASK_DONE);
        else
            show(t->menu_offline_task_ops, false);
        break;
    }
    default: break;
    }
}

int32_t app_offline_download_to_local()
{
    OfflineTask* task = g_peers.offline_selected ? g_peers.offline_selected() : nullptr;
    if (!task)
        return -1;
    const char* url = task->url;
    uint32_t url_length = uint32_t(std::strlen(url));
    uint32_t task_id = 0;
    uint32_t kind = app_link_task_kind(url, url_length);
    QvmTaskLookup by_url{kind == QVM_KIND_ED2K ? uint32_t(QVM_KIND_ED2K) : uint32_t(QVM_KIND_URL),
                         url, url_length, nullptr};
    bool found = qvm_find_task(&by_url, &task_id) == 0;
    if (!found && std::strlen(task->cid) == kCidLength) {
        QvmTaskLookup by_cid{QVM_KIND_CID, nullptr, 0, task->cid};
        found = qvm_find_task(&by_cid, &task_id) == 0;
    }
    if (!found) {
        QvmCreateTaskParam param{};
        Ed2kLinkInfo ed2k{};
        if (kind == QVM_KIND_ED2K) {
            if (qvm_parse_ed2k_link(url, &ed2k) != 0) {
                message(kUnknownKind);
                return -1;
            }
            param.kind = QVM_KIND_ED2K;
            param.url = url;
            param.url_length = url_length;
            param.file_name = ed2k.name;
            param.file_name_length = uint32_t(std::strlen(ed2k.name));
        } else if (kind == QVM_KIND_URL) {
            param.kind = QVM_KIND_URL;
            param.url = url;
            param.url_length = url_length;
        } else if (std::strlen(task->cid) == kCidLength) {
            param.kind = QVM_KIND_CID;
            param.cid = task->cid;
        } else {
            message(kUnknownKind);
            return -1;
        }
        int32_t rc = qvm_create_task(&param, &task_id);
        if (rc != 0) {
            KV_TRACE(TRACE_APP, "the offline task %u cannot become a local task: %d", task->id, rc);
            app_show_create_error(rc);
            return -1;
        }
        app_add_task_row(task_id);
    }
    QvmTaskInfo info{};
    bool finished = qvm_get_task_info(task_id, &info) == 0 && info.state == QVM_TASK_SUCCEEDED;
    if (!finished && task->service_url[0]) {
        QvmTaskResource source{};
        source.url = task->service_url;
        source.url_length = uint32_t(std::strlen(task->service_url));
        source.cookie = task->cookie[0] ? task->cookie : nullptr;
        source.cookie_length = uint32_t(std::strlen(task->cookie));
        if (qvm_add_task_resource(task_id, &source) != 0)
            KV_TRACE(TRACE_APP, "the offline copy is not a source of task %u", task_id);
    }
    message(kTaskAdded);
    return 0;
}
