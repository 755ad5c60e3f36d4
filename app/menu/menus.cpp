/*
 * Builds the popup menus of the player, play list, portal and offline pages and handles their
 * entries. Each builder runs once, stores the menu in its page's widget structure and keeps
 * pointers to the entries that change; the prepare functions later show or hide those entries
 * according to login, selection or list content. Entries whose work belongs to other modules go
 * through the slots of g_peers, which app_set_menu_peers fills, and an empty slot makes the entry
 * do nothing. Builders need their target window to exist, and return without a menu until it does.
 */
#include "app/menu/menus.h"

#include "app/app_common.h"
#include "app/app_status.h"
#include "app/shell/app_state.h"
#include "app/completed/completed_actions.h"
#include "app/download/downloading_page.h"
#include "app/tasks/new_task.h"
#include "app/shell/os_services.h"
#include "app/player/music_player.h"
#include "app/offline/offline_page.h"
#include "app/player/play_list_page.h"
#include "app/portal/portal_widgets.h"
#include "app/settings/settings_dialog.h"
#include "app/text/app_text.h"
#include "app/window/page_ops.h"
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

// Usage events: the player left from its menu.
constexpr uint32_t kStatsKindPlayer = 1;
constexpr uint32_t kStatsPlayerLeft = 2;
// A content id counts as present only at exactly this length; an empty or shorter one is ignored.
constexpr size_t kCidLength = 40;

// Callbacks supplied by other modules; each may be null, so handlers go through call() or test the
// slot first.
MenuPeers g_peers{};

// Null until the main window exists, which is why the builders that use it as their target test it
// first.
Widget* main_head()
{
    Window* main = app_get_widget_table()->main_window;
    return main ? &main->widget : nullptr;
}

// Calls a peer slot when it is filled.
template <typename... Args>
void call(void (*slot)(Args...), Args... args)
{
    if (slot)
        slot(args...);
}

// Accepts null so that it can wrap a creation call directly; the caller tests the result once.
Menu* numbered(Menu* menu)
{
    if (menu)
        menu->flags |= MENU_NUMBERED;
    return menu;
}

// Appends an entry (made in the normal font) and returns it; null when memory runs out.
Menu* add(Menu* menu, const char* caption, UiHandler handler, Widget* target = nullptr)
{
    // A null handler is passed for entries that only open a submenu.
    Menu* item = app_menu_item_create(caption, target ? target : main_head(), handler);
    if (!item)
        return nullptr;
    // The item belongs to the menu only once this call succeeds; until then it has to be destroyed
    // here.
    if (ui_menu_add_item(menu, item) != 0) {
        ui_menu_destroy(item);
        return nullptr;
    }
    return item;
}

// The root has an empty caption and no handler, as it only carries the entries. Null when memory
// runs out.
Menu* top_menu()
{
    Menu* menu = numbered(app_menu_item_create("", main_head(), nullptr));
    if (menu)
        (void)ui_menu_set_placement(menu, MENU_PLACE_ABOVE);
    return menu;
}

// Tolerates null because the builders store an entry even when it could not be created.
void show(Menu* item, bool shown)
{
    if (item)
        (void)ui_menu_set_visible(item, shown ? 1 : 0);
}

MusicPlayer* music()
{
    return app_music_player();
}

// Ends each handler here by marking the click as consumed; handled may be null.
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
    // The play and pause entries share this handler, so the player's state decides and not the
    // entry that was clicked. In any other state the click is consumed without effect.
    switch (music_get_state(player)) {
    case MUSIC_STATE_PLAYING: (void)player_command(player, MUSIC_CMD_PAUSE, 0); break;
    case MUSIC_STATE_PAUSED: (void)player_command(player, MUSIC_CMD_RESUME, 0); break;
    case MUSIC_STATE_STOPPED: (void)player_command(player, MUSIC_CMD_PLAY_INDEX, 0); break;
    default: break;
    }
    return done(handled);
}

// Command and argument are template parameters, so each instance is a plain UiHandler that needs
// no data of its own: with MUSIC_CMD_PLAY_INDEX and MUSIC_INDEX_NEXT it becomes the next-track
// entry.
template <int32_t Command, intptr_t Argument>
int32_t on_player_command(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    (void)player_command(music(), Command, Argument);
    return done(handled);
}

// One instance per play mode, for the same reason as on_player_command.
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
    // The usage event is a side matter: if it cannot be recorded the player has still stopped and
    // been hidden.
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

// Shared by the player menu and the play list menu, which differ in the window that receives the
// clicks. If the submenu cannot be created, the menu goes without it.
void add_modes(Menu* menu, Widget* target)
{
    Menu* modes = numbered(add(menu, kTextPlayMode, nullptr, target));
    if (!modes)
        return;
    (void)add(modes, kTextRepeatOne, on_mode<MUSIC_MODE_REPEAT_ONE>, target);
    (void)add(modes, kTextInOrder, on_mode<MUSIC_MODE_IN_ORDER>, target);
    (void)add(modes, kTextLoop, on_mode<MUSIC_MODE_LOOP>, target);
    (void)add(modes, kTextRandom, on_mode<MUSIC_MODE_RANDOM>, target);
}

// ---- Portal -------------------------------------------------------------------------------------

PageView* page()
{
    // Looked up anew at each use instead of being kept; the navigation handlers do nothing when it
    // is null.
    return page_view_of(app_get_widget_table()->page_view);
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
    // Reloading is expressed as a link, so it takes the same way through the page view as a link
    // the user follows.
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

// Serves both the login and the logout entry; the peer behind the slot decides which of the two
// happens.
int32_t on_login_toggle(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    call(g_peers.login_toggle);
    return done(handled);
}

int32_t on_user_center(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    // A login under way is tested first, so that neither the user centre nor a second login dialog
    // opens in the meantime.
    if (member_is_logging_in())
        app_message(kTextLoggingIn, APP_BOX_INFO);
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
    if (app_open_maker_site() != 0)  // traced where it failed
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
    (void)app_open_offline_url_dialog();
    return done(handled);
}

int32_t on_new_ed2k(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    (void)app_open_offline_ed2k_dialog();
    return done(handled);
}

int32_t on_download_local(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    (void)app_offline_download_to_local();
    return done(handled);
}

int32_t on_delete_offline(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    // The selection is asked for at the moment of the click; with no peer or no selected task
    // nothing is deleted.
    OfflineTask* task = g_peers.offline_selected ? g_peers.offline_selected() : nullptr;
    if (task && offline_delete_task(task) != 0)
        KV_TRACE(TRACE_APP, "the offline task %u is not deleted", task->id);
    return done(handled);
}

// True only when the member is logged in, the data can be read and the flag is set; a failed read
// counts as not VIP.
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
    // The test i + 1 < n leaves out the last entry and also holds for an empty menu: with 5
    // entries it covers 0 to 3, with 0 entries none.
    int32_t n = ui_menu_item_count(menu);
    for (int32_t i = 0; i + 1 < n; ++i)
        show(ui_menu_item_at(menu, i), shown);
}

}  // namespace

// Null clears all slots; otherwise only the filled ones are taken over, so several modules can
// each register their own callbacks in separate calls without erasing the others'.
void app_set_menu_peers(const MenuPeers* peers)
{
    if (!peers) {
        g_peers = MenuPeers{};
        return;
    }
    // Generic because the slots have different function types.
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

// One key goes on to app_on_exit_confirmed, the other just closes the box. The length comes from
// sizeof less the terminator, so kTextExitQuestion must remain an array and not become a pointer.
int32_t app_confirm_exit(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    (void)app_confirm_box(kTextExitQuestion, uint32_t(sizeof kTextExitQuestion - 1),
                          app_on_exit_confirmed, app_close_window);
    return done(handled);
}

void app_build_player_menu()
{
    PlayListWidgets* page = app_play_list_widgets();
    // Unlike the other menus this one sends its clicks to the player window, so it cannot be built
    // before that window exists. An existing menu is left alone.
    if (page->player_menu || !page->player_window)
        return;
    Widget* target = &page->player_window->widget;
    Menu* menu = numbered(app_menu_item_create("", target, nullptr));
    if (!menu)
        return;
    (void)ui_menu_set_placement(menu, MENU_PLACE_ABOVE);
    Menu* control = numbered(add(menu, kTextPlayControl, nullptr, target));
    if (control) {
        page->item_play = add(control, kTextPlay, on_toggle_play, target);
        page->item_pause = add(control, kTextPause, on_toggle_play, target);
        // Both entries exist from the start and only one is meant to show; a player that is not
        // playing begins with the play entry.
        show(page->item_pause, false);
        (void)add(control, kTextNextTrack, on_player_command<MUSIC_CMD_PLAY_INDEX, MUSIC_INDEX_NEXT>, target);
        (void)add(control, kTextPreviousTrack, on_player_command<MUSIC_CMD_PREVIOUS, 0>, target);
        (void)add(control, kTextVolumeUp, on_player_command<MUSIC_CMD_VOLUME_UP, 0>, target);
        (void)add(control, kTextVolumeDown, on_player_command<MUSIC_CMD_VOLUME_DOWN, 0>, target);
    }
    add_modes(menu, target);
    (void)add(menu, kTextExit, on_player_exit, target);
    // Stored at the end, so a call that returned early leaves the field null and a later call can
    // try again.
    page->player_menu = menu;
}

void app_build_play_list_menu()
{
    PlayListWidgets* page = app_play_list_widgets();
    if (page->menu || !main_head())
        return;
    Menu* menu = top_menu();
    if (!menu)
        return;
    // Kept because app_prepare_play_list_menu hides this entry while the list is empty.
    page->item_play_current = add(menu, kTextPlayCurrent, app_play_selected);
    (void)add(menu, kTextEnterPlayer, on_enter_player);
    add_modes(menu, main_head());
    (void)add(menu, kTextExit, app_confirm_exit);
    page->menu = menu;
}

void app_build_portal_menu()
{
    PortalWidgets* page = app_portal_widgets();
    // The main window is tested as well because add() falls back on it as the target of each entry
    // here.
    if (page->menu || !main_head())
        return;
    Menu* menu = top_menu();
    if (!menu)
        return;
    Menu* navigate = add(menu, kTextNavigate, nullptr);
    if (navigate) {
        (void)add(navigate, kTextPageBack, on_page_back);
        (void)add(navigate, kTextPageForward, on_page_forward);
        (void)add(navigate, kTextRefresh, on_page_reload);
        (void)add(navigate, kTextClearCache, on_clear_cache);
    }
    Menu* member = add(menu, kTextMember, nullptr);
    if (member) {
        // Both entries are created and kept; app_prepare_portal_menu decides before display which
        // one shows.
        page->item_login = add(member, kTextLogin, on_login_toggle);
        page->item_logout = add(member, kTextLogout, on_login_toggle);
        (void)add(member, kTextUserCenter, on_user_center);
    }
    (void)add(menu, kTextMenuSettings, on_settings);
    Menu* help = numbered(add(menu, kTextHelp, nullptr));
    if (help)
        (void)add(help, kTextCheckUpdate, on_check_update);
    (void)add(menu, kTextExit, app_confirm_exit);
    page->menu = menu;
}

void app_build_offline_menu()
{
    OfflineWidgets* page = app_offline_widgets();
    if (page->menu || !main_head())
        return;
    Menu* menu = top_menu();
    if (!menu)
        return;
    page->item_refresh_progress = add(menu, kTextRefreshProgress, on_offline_refresh);
    Menu* create = numbered(add(menu, kTextNewOffline, nullptr));
    if (create) {
        (void)add(create, kTextNormalDownload, on_new_url);
        (void)add(create, kTextEd2kDownload, on_new_ed2k);
    }
    // The submenu's own pointer is kept so that app_prepare_offline_menu can hide the whole group
    // when no task is selected.
    page->task_ops = numbered(add(menu, kTextMenuTaskOps, nullptr));
    if (page->task_ops) {
        page->item_download_local =
            add(page->task_ops, kTextDownloadLocal, on_download_local);
        (void)add(page->task_ops, kTextDeleteOffline, on_delete_offline);
    }
    (void)add(menu, kTextRefreshTime, on_offline_refresh_time);
    (void)add(menu, kTextExit, app_confirm_exit);
    // The exit entry must remain the last one added, since show_all_but_last spares only the last
    // entry and a member without VIP would otherwise lose the way out.
    page->menu = menu;
}

// Can be called again: each builder skips a menu that exists and retries one whose window was not
// there before.
void app_build_menus()
{
    app_build_player_menu();
    app_build_play_list_menu();
    app_build_portal_menu();
    app_build_offline_menu();
}

void app_prepare_page_menu(uint32_t tab)
{
    // A tab without operations or without a prepare function shows its menu as it stands.
    if (const PageOps* page = app_page_ops(tab); page && page->prepare_menu)
        page->prepare_menu();
}

void app_prepare_portal_menu()
{
    const PortalWidgets* page = app_portal_widgets();
    bool in = member_is_logged_in();
    // While a login is under way both entries are hidden, as the member is then neither logged in
    // nor free to start another login.
    show(page->item_login, !in && !member_is_logging_in());
    show(page->item_logout, in);
}

void app_prepare_play_list_menu()
{
    const PlayListWidgets* page = app_play_list_widgets();
    ListWidget* list = ui_list_of(page->list);
    // A missing list counts as an empty one.
    show(page->item_play_current, list && ui_list_item_count(list) > 0);
}

void app_prepare_offline_menu()
{
    const OfflineWidgets* page = app_offline_widgets();
    if (!page->menu)
        return;
    bool vip = vip_logged_in();
    // Runs on each call and so also brings back the task group that an earlier call hid; the steps
    // below then narrow the menu to the selection.
    show_all_but_last(page->menu, vip);
    if (!vip)
        return;
    OfflineTask* task = g_peers.offline_selected ? g_peers.offline_selected() : nullptr;
    // With a task that is not finished the group stays, since deleting is still possible, and only
    // the local download is hidden.
    if (task)
        show(page->item_download_local, task->status == OFFLINE_TASK_DONE);
    else
        show(page->task_ops, false);
}

// Reuses a local task for the same link or content if there is one, otherwise creates it, and then
// offers the service's copy as a further source. Returns 0, APP_NOTHING_SELECTED, APP_LINK_UNKNOWN
// or the error of the creation.
int32_t app_offline_download_to_local()
{
    OfflineTask* task = g_peers.offline_selected ? g_peers.offline_selected() : nullptr;
    if (!task)
        return APP_NOTHING_SELECTED;
    const char* url = task->url;
    uint32_t url_length = uint32_t(std::strlen(url));
    uint32_t task_id = 0;
    uint32_t kind = app_link_task_kind(url, url_length);
    // A link of neither kind is looked up as a URL as well; its content id gets a turn next.
    QvmTaskLookup by_url{kind == QVM_KIND_ED2K ? uint32_t(QVM_KIND_ED2K) : uint32_t(QVM_KIND_URL),
                         url, url_length, nullptr};
    bool found = qvm_find_task(&by_url, &task_id) == 0;
    // Finds a task that has the same content under another link, which the search by address
    // misses.
    if (!found && std::strlen(task->cid) == kCidLength) {
        QvmTaskLookup by_cid{QVM_KIND_CID, nullptr, 0, task->cid};
        found = qvm_find_task(&by_cid, &task_id) == 0;
    }
    if (!found) {
        QvmCreateTaskParam param{};
        // Declared outside the branch because param.file_name points into it and must stay valid
        // until qvm_create_task has returned.
        Ed2kLinkInfo ed2k{};
        if (kind == QVM_KIND_ED2K) {
            if (int32_t rc = qvm_parse_ed2k_link(url, &ed2k); rc != 0) {
                KV_TRACE(TRACE_APP, "the offline task %u has an ed2k link that does not parse: %d", task->id, rc);
                app_message(kTextUnknownKind);
                return APP_LINK_UNKNOWN;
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
            // The last resort: a link of no known kind can still be fetched by its content id if
            // that has the full length.
            param.kind = QVM_KIND_CID;
            param.cid = task->cid;
        } else {
            KV_TRACE(TRACE_APP, "the offline task %u has a link of no kind and no content id", task->id);
            app_message(kTextUnknownKind);
            return APP_LINK_UNKNOWN;
        }
        int32_t rc = qvm_create_task(&param, &task_id);
        if (rc != 0) {
            KV_TRACE(TRACE_APP, "the offline task %u cannot become a local task: %d", task->id, rc);
            app_show_create_error(rc);
            return rc;
        }
        // Only a task created here needs a row; one that was found skips this.
        app_add_task_row(task_id);
    }
    QvmTaskInfo info{};
    // If the state cannot be read the task counts as unfinished, so the source is still offered.
    bool finished = qvm_get_task_info(task_id, &info) == 0 && info.state == QVM_TASK_SUCCEEDED;
    if (!finished && task->service_url[0]) {
        QvmTaskResource source{};
        source.url = task->service_url;
        source.url_length = uint32_t(std::strlen(task->service_url));
        // An empty cookie is passed as null with length 0.
        source.cookie = task->cookie[0] ? task->cookie : nullptr;
        source.cookie_length = uint32_t(std::strlen(task->cookie));
        // Failure is only traced, because the task already exists and has its own link or content
        // id to work from.
        if (qvm_add_task_resource(task_id, &source) != 0)
            KV_TRACE(TRACE_APP, "the offline copy is not a source of task %u", task_id);
    }
    // Also shown when the task already existed, since the user's request is met either way.
    app_message(kTextTaskAdded, APP_BOX_INFO);
    return 0;
}
