#include "app/player/play_list_page.h"

#include "app/shell/app_state.h"
#include "app/window/page_ops.h"
#include "app/tasks/task_peers.h"
#include "app/text/app_text.h"
#include "app/window/layout.h"
#include "app/window/page_menu.h"
#include "app/player/media_player.h"
#include "app/window/dialog_look.h"
#include "app/window/screen_class.h"
#include "app/window/skin.h"
#include "app/window/ui_helpers.h"

#include "toolkit/gfx/blend.h"
#include "toolkit/gfx/draw.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/handler_registry.h"
#include "toolkit/ui/key_codes.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/ui/ui_message.h"
#include "toolkit/widget/list_widget.h"
#include "toolkit/window/key_binding.h"
#include "toolkit/window/window.h"

#include "manager/services/usage_stats.h"

#include "base/trace/trace.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

constexpr int32_t kRowId = 100;
constexpr int32_t kColumnFlags = 259;
// Usage events: the player window opened (the first time in a run) and left from its menu.
constexpr uint32_t kStatsKindPlayer = 1;
constexpr uint32_t kStatsPlayerShown = 1;
constexpr uint32_t kStatsPlayerLeft = 2;
// The extensions of the music category.
constexpr const char* kMusicExtensions[] = {"mp3", "wma", "mid", "mmf", "wav", "wmp", "aac", "ape", "aiff"};
constexpr size_t kExtensionMax = 31;

// The page's widgets and menus, and whether it has been in front since the start.
struct PlayListPage {
    PlayListWidgets widgets{};
    bool shown_once = false;
};
PlayListPage g_page;

void repaint_menu_key()
{
    if (g_page.widgets.menu_key)
        (void)ui_widget_invalidate(g_page.widgets.menu_key);
}

ListWidget* play_list()
{
    return ui_list_of(g_page.widgets.list);
}

MusicTrack* track_of_row(Widget* row)
{
    Widget* cell = row ? ui_widget_find_child(row, 0) : nullptr;
    return cell ? static_cast<MusicTrack*>(ui_widget_get_user_data(cell)) : nullptr;
}

void paint_row(Widget* cell, Image* canvas, const Rect*)
{
    const AppTheme* t = app_theme();
    const LayoutRecord* l = layout_current();
    Size size{};
    (void)ui_widget_get_size(cell, &size);
    Widget* row = ui_widget_get_parent(cell);
    if (row && ui_widget_is_selected(row) && t->tree_group_selected) {
        Rect all{0, 0, size.width, size.height};
        (void)gfx_blit_tiled(canvas, t->tree_group_selected, &all, nullptr, 255, BLEND_ALPHA);
    }
    if (t->playing_mark) {
        Size icon{};
        (void)gfx_image_get_size(t->playing_mark, &icon);
        int32_t x = l->rc_play_item_icon.left + (l->rc_play_item_icon.right - l->rc_play_item_icon.left - icon.width) / 2;
        app_blit_at(canvas, t->playing_mark, x, (size.height - icon.height) / 2);
    }
    const auto* track = static_cast<const MusicTrack*>(ui_widget_get_user_data(cell));
    if (!track)
        return;
    char name[MUSIC_PATH_SIZE];
    music_display_name(track->path, name, sizeof name);
    TextStyle* style = track->present ? t->style_normal_black : t->style_normal_red;
    if (!style || !name[0])
        return;
    Rect text{l->rc_play_item_name.left, 0, l->rc_play_item_name.right, size.height};
    (void)gfx_draw_text(canvas, style, name, int32_t(std::strlen(name)), &text);
}

// A row draws nothing of its own: its cell paints it all.
void paint_nothing(Widget*, Image*, const Rect*) {}

int32_t rect_row(void*, const Rect*, Rect* rect)
{
    const Rect& r = layout_current()->rc_play_list_item;
    rect->right = rect->left + (r.right - r.left);
    rect->bottom = rect->top + (r.bottom - r.top);
    return 0;
}

int32_t on_cell_click(Widget*, int32_t id, uintptr_t param, int32_t* handled)
{
    return app_play_selected(nullptr, id, param, handled);
}

// The player window's popup menu: play or pause by the state; the soft key repaints on close.
int32_t on_player_popup(Widget*, int32_t, uintptr_t param, int32_t*)
{
    if (param == 1) {
        bool playing = music_get_state(app_music_player()) == MUSIC_STATE_PLAYING;
        (void)ui_menu_set_visible(g_page.widgets.item_play, playing ? 0 : 1);
        (void)ui_menu_set_visible(g_page.widgets.item_pause, playing ? 1 : 0);
    }
    repaint_menu_key();
    return 0;
}

int32_t on_player_menu_key(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    if (handled)
        *handled = 1;
    Window* window = g_page.widgets.player_window;
    if (!window || !g_page.widgets.player_menu)
        return 0;
    if (ui_window_has_menu(window)) {
        (void)ui_window_close_menu(window);
        return 0;
    }
    Rect anchor = layout_current()->rc_menu_anchor;
    (void)ui_window_open_menu(window, g_page.widgets.player_menu, &anchor);
    return 0;
}

int32_t on_player_back_key(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    if (handled)
        *handled = 1;
    if (Window* window = g_page.widgets.player_window; window && ui_window_has_menu(window)) {
        (void)ui_window_close_menu(window);
        return 0;
    }
    app_hide_player();
    return 0;
}

int32_t on_player_window_destroy(Widget* window, int32_t, uintptr_t, int32_t*)
{
    if (g_page.widgets.player_window && &g_page.widgets.player_window->widget == window) {
        g_page.widgets.player_window = nullptr;
        g_page.widgets.music_player = nullptr;
        g_page.widgets.menu_key = nullptr;
    }
    return 0;
}

int32_t on_play_list_destroy(Widget* list, int32_t, uintptr_t, int32_t*)
{
    if (g_page.widgets.list == list)
        g_page.widgets.list = nullptr;
    return 0;
}

void play_file(const char* path)
{
    app_show_player();
    // A file that cannot play has said so in a box over the player, which shows the list.
    (void)player_command(app_music_player(), MUSIC_CMD_PLAY_FILE, reinterpret_cast<intptr_t>(path));
}

void renamed(const char* old_path, const char* new_path)
{
    MusicPlayer* player = app_music_player();
    // A file that is not in the play list has nothing to rename there.
    int32_t rc = music_rename_track(player, old_path, new_path);
    if (rc != 0 && rc != APP_TRACK_UNKNOWN)
        KV_TRACE(TRACE_APP, "the play list keeps %s for %s: %d", old_path, new_path, rc);
    // A rename onto a path of the list freed the record of that path's rows: each row takes the
    // track of its entry again (rows and entries are in the same order).
    ListWidget* list = play_list();
    if (rc == 0 && list) {
        int32_t count = ui_list_item_count(list);
        for (int32_t index = 0; index < count; ++index)
            if (Widget* cell = ui_list_cell_at(list, index, 0))
                (void)ui_widget_set_user_data(cell, music_track_at(player, index));
    }
    if (g_page.widgets.list)
        (void)ui_widget_invalidate(g_page.widgets.list);
}

// Takes the track of a row that could not be made out of the player's list again.
void drop_track(MusicPlayer* player, const char* path)
{
    if (int32_t rc = music_remove_track(player, path, music_track_count(player) - 1); rc != 0)
        KV_TRACE(TRACE_APP, "the player keeps %s without a row: %d", path, rc);
}

// ---- The menus ----------------------------------------------------------------------------------

// "播放" and "暂停": the player's state decides.
void toggle_play()
{
    MusicPlayer* player = music_player_of(g_page.widgets.music_player);
    switch (music_get_state(player)) {
    case MUSIC_STATE_PLAYING: (void)player_command(player, MUSIC_CMD_PAUSE, 0); break;
    case MUSIC_STATE_PAUSED: (void)player_command(player, MUSIC_CMD_RESUME, 0); break;
    case MUSIC_STATE_STOPPED: (void)player_command(player, MUSIC_CMD_PLAY_INDEX, 0); break;
    default: break;
    }
}

template <int32_t Command, intptr_t Argument>
void command()
{
    (void)player_command(music_player_of(g_page.widgets.music_player), Command, Argument);
}

template <int32_t Mode>
void set_mode()
{
    music_set_mode(music_player_of(g_page.widgets.music_player), Mode);
}

// The player window's "退出": the music stops and the play list shows again.
void leave_player()
{
    (void)player_command(music_player_of(g_page.widgets.music_player), MUSIC_CMD_STOP, 0);
    app_hide_player();
    if (stats_record_event(kStatsKindPlayer, kStatsPlayerLeft, nullptr, 0) != 0)
        KV_TRACE(TRACE_APP, "the player's usage event is not recorded");
}

void enter_player()
{
    music_reset_position(music_player_of(g_page.widgets.music_player));
    app_show_player();
}

// "播放当前曲目": the selected row, as its click plays it.
void play_current()
{
    (void)app_play_selected(nullptr, 0, 0, nullptr);
}

const PageMenuEntry kPlayControl[] = {
    {kTextPlay, toggle_play, {}, false, &g_page.widgets.item_play},
    {kTextPause, toggle_play, {}, false, &g_page.widgets.item_pause},
    {kTextNextTrack, command<MUSIC_CMD_PLAY_INDEX, MUSIC_INDEX_NEXT>, {}, false, nullptr},
    {kTextPreviousTrack, command<MUSIC_CMD_PREVIOUS, 0>, {}, false, nullptr},
    {kTextVolumeUp, command<MUSIC_CMD_VOLUME_UP, 0>, {}, false, nullptr},
    {kTextVolumeDown, command<MUSIC_CMD_VOLUME_DOWN, 0>, {}, false, nullptr},
};
const PageMenuEntry kPlayModes[] = {
    {kTextRepeatOne, set_mode<MUSIC_MODE_REPEAT_ONE>, {}, false, nullptr},
    {kTextInOrder, set_mode<MUSIC_MODE_IN_ORDER>, {}, false, nullptr},
    {kTextLoop, set_mode<MUSIC_MODE_LOOP>, {}, false, nullptr},
    {kTextRandom, set_mode<MUSIC_MODE_RANDOM>, {}, false, nullptr},
};
// The player window's menu; its play and pause entries follow the player (on_player_popup).
const PageMenuEntry kPlayerMenu[] = {
    {kTextPlayControl, nullptr, kPlayControl, true, nullptr},
    {kTextPlayMode, nullptr, kPlayModes, true, nullptr},
    {kTextExit, leave_player, {}, false, nullptr},
};
// The page's menu.
const PageMenuEntry kPlayListMenu[] = {
    {kTextPlayCurrent, play_current, {}, false, &g_page.widgets.item_play_current},
    {kTextEnterPlayer, enter_player, {}, false, nullptr},
    {kTextPlayMode, nullptr, kPlayModes, true, nullptr},
    {kTextExit, app_ask_exit, {}, false, nullptr},
};

// "播放当前曲目" only while the list has entries.
void prepare_menu()
{
    ListWidget* list = ui_list_of(g_page.widgets.list);
    app_page_menu_show(g_page.widgets.item_play_current, list && ui_list_item_count(list) > 0);
}

}  // namespace

PlayListWidgets* app_play_list_widgets()
{
    return &g_page.widgets;
}

bool app_is_music_file(const char* name)
{
    const char* dot = name ? std::strrchr(name, '.') : nullptr;
    if (!dot)
        return false;
    char extension[kExtensionMax + 1] = {};
    size_t n = 0;
    for (const char* p = dot + 1; *p && n < kExtensionMax; ++p)
        extension[n++] = *p;
    // Blanks at both ends do not count.
    size_t first = 0;
    while (extension[first] == ' ')
        ++first;
    while (n > first && extension[n - 1] == ' ')
        extension[--n] = '\0';
    for (const char* e : kMusicExtensions)
        if (strcasecmp(extension + first, e) == 0)
            return true;
    return false;
}

void app_play_list_normalise(char* path)
{
    size_t out = 0;
    for (size_t in = 0; path[in]; ++in) {
        char c = path[in] == '/' ? '\\' : path[in];
        if (c == '\\' && out > 0 && path[out - 1] == '\\')
            continue;
        path[out++] = c;
    }
    path[out] = '\0';
}

MusicPlayer* app_music_player()
{
    return music_player_of(g_page.widgets.music_player);
}

namespace {

int32_t build_player()
{
    AppShell* t = app_shell();
    const LayoutRecord* l = layout_current();
    const ScreenClassInfo* info = app_get_screen_info();
    Rect place = l->rc_dialog_window;
    Window* window = ui_window_create(0, &place, 0, 0);
    if (!window) {
        KV_TRACE(TRACE_APP, "the player window cannot be made");
        return TK_NOT_DONE;
    }
    g_page.widgets.player_window = window;
    Widget* head = &window->widget;
    (void)ui_widget_set_rect_callback(head, layout_rect_dialog_window);
    (void)ui_widget_set_paint_callback(head, app_paint_dialog_background);
    Widget* left = nullptr;
    Widget* right = nullptr;
    int32_t rc = app_register_handlers(
        head, {{UI_MSG_POPUP_MENU, on_player_popup}, {UI_MSG_DESTROY, on_player_window_destroy, 1}},
        "the player window");
    if (rc == 0)
        rc = app_add_soft_keys(window, nullptr, nullptr, on_player_menu_key, on_player_back_key,
                               &left, &right);
    if (rc != 0) {
        (void)ui_window_destroy(window);
        g_page.widgets.player_window = nullptr;
        return rc;
    }
    g_page.widgets.menu_key = left;

    // Without the skin's folder the player draws no bitmaps (the folder's trace says why).
    char folder[MUSIC_PATH_SIZE] = {};
    if (skin_image_folder(folder, sizeof folder) != 0)
        folder[0] = '\0';
    Rect area = l->rc_player_area;
    MusicPlayer* player = music_player_create(0, head, &area, 1, 0, info->screen_class, folder,
                                              info->font_size_player_a, info->font_size_player_b);
    if (player) {
        (void)ui_widget_set_rect_callback(&player->widget, layout_rect_player_area);
        g_page.widgets.music_player = &player->widget;
    }

    Window* main = t->main_window;
    if (main) {
        Rect list_place = l->rc_notice_area;
        ListWidget* list = ui_list_create(0, &main->widget, &list_place, 0, LIST_STYLE_LINES);
        if (list) {
            Widget* w = &list->widget;
            (void)ui_widget_set_rect_callback(w, layout_rect_notice_area);
            (void)ui_list_add_column(list, (list_place.right - list_place.left) - 7, kColumnFlags, "");
            (void)ui_list_set_scrollbar_width(list, info->scrollbar_width);
            (void)ui_list_add_scrollbar(list, 0, 0);
            // A list that would not forget itself when destroyed is not kept.
            if ((rc = app_register_handlers(w, {{UI_MSG_DESTROY, on_play_list_destroy, 1}},
                                            "the play list")) != 0) {
                (void)ui_widget_destroy(w);
                return rc;
            }
            g_page.widgets.list = w;
        }
    }
    // The completed page's play-list slots, unless filled already (a test's recorders).
    const TaskPeers* now = app_task_peers();
    TaskPeers peers{};
    peers.play_list_add = now->play_list_add ? nullptr : app_play_list_add;
    peers.play_list_remove = now->play_list_remove ? nullptr : app_play_list_remove;
    peers.play_file = now->play_file ? nullptr : play_file;
    peers.player_renamed = now->player_renamed ? nullptr : renamed;
    app_set_task_peers(&peers);
    Size screen{};
    (void)ui_get_screen_size(&screen);
    Rect all{0, 0, screen.width, screen.height};
    (void)ui_window_relayout(window, ui_get_relayout_arg(), &all);
    app_play_list_add_listed(std::getenv("KORVANE_TEST_PLAY_LIST"));
    return 0;
}

}  // namespace

void app_play_list_add_listed(const char* linux_file)
{
    std::FILE* file = linux_file && linux_file[0] ? std::fopen(linux_file, "rb") : nullptr;
    if (!file)
        return;
    char line[MUSIC_PATH_SIZE + 2];
    while (std::fgets(line, sizeof line, file)) {
        size_t n = std::strcspn(line, "\r\n");
        line[n] = '\0';
        if (n > 0)
            app_play_list_add(line);
    }
    std::fclose(file);
}

namespace {

// The play list's form of path in out; false when it does not fit.
bool normal_path(const char* path, char (&out)[MUSIC_PATH_SIZE])
{
    size_t n = std::strlen(path);
    if (n >= sizeof out)
        return false;
    std::memcpy(out, path, n + 1);
    app_play_list_normalise(out);
    return true;
}

}  // namespace

void app_play_list_add(const char* path)
{
    MusicPlayer* player = app_music_player();
    ListWidget* list = play_list();
    if (!path || !player || !list)
        return;
    char normal[MUSIC_PATH_SIZE];
    if (!normal_path(path, normal))
        return;
    if (!app_is_music_file(normal))
        return;
    MusicTrack* track = music_add_track(player, normal);
    if (!track)
        return;
    Rect r = layout_current()->rc_play_list_item;
    Rect row_place{0, 0, r.right - r.left, r.bottom - r.top};
    Widget* row = ui_widget_create(kRowId, &list->widget, &row_place, 1, 0, WIDGET_PANEL);
    Widget* cell = row ? ui_widget_create(0, row, &row_place, 1, 0, 0) : nullptr;
    if (!row || !cell) {
        KV_TRACE(TRACE_APP, "no row for %s in the play list", normal);
        if (row)
            (void)ui_widget_destroy(row);
        drop_track(player, normal);
        return;
    }
    (void)ui_widget_set_rect_callback(row, rect_row);
    (void)ui_widget_set_paint_callback(row, paint_nothing);
    (void)ui_widget_set_focusable(cell, 0);
    (void)ui_widget_set_user_data(cell, track);
    (void)ui_widget_set_paint_callback(cell, paint_row);
    (void)ui_widget_bind_key(row, UI_MSG_HOST_KEY_DOWN, 0, TK_KEY_ENTER, cell, UI_MSG_LEFT_CLICK);
    // A row that would not play its track is left out, with its track.
    if (app_register_handlers(cell, {{UI_MSG_LEFT_CLICK, on_cell_click}}, "a play-list row") != 0 ||
        ui_list_add_row(list, row) != TK_OK) {
        (void)ui_widget_destroy(row);
        drop_track(player, normal);
        return;
    }
    if (app_page_shown(&app_play_list_page) && app_shell()->main_window)
        (void)ui_widget_invalidate(&app_shell()->main_window->widget);
}

void app_play_list_remove(const char* path)
{
    MusicPlayer* player = app_music_player();
    ListWidget* list = play_list();
    if (!path || !player || !list)
        return;
    char normal[MUSIC_PATH_SIZE];
    if (!normal_path(path, normal))
        return;
    int32_t count = ui_list_item_count(list);
    for (int32_t index = 0; index < count; ++index) {
        Widget* row = ui_list_row_at(list, index);
        MusicTrack* track = track_of_row(row);
        if (!track || std::strcmp(track->path, normal) != 0)
            continue;
        bool playing = music_is_playing_index(player, index);
        (void)ui_list_remove_row(list, row);
        // The stop and the next track say why they fail (the trace; a box for a next track that
        // cannot play); the last track gone leaves the player stopped, without a box.
        if (playing)
            (void)player_command(player, MUSIC_CMD_STOP, 0);
        if (int32_t rc = music_remove_track(player, normal, index); rc != 0)
            KV_TRACE(TRACE_APP, "the player keeps %s at %d, its row gone: %d", normal, index, rc);
        if (playing && music_track_count(player) > 0)
            (void)player_command(player, MUSIC_CMD_PLAY_INDEX, MUSIC_INDEX_NEXT);
        if (app_shell()->main_window)
            (void)ui_widget_invalidate(&app_shell()->main_window->widget);
        return;
    }
}

namespace {

void build_menus()
{
    if (g_page.widgets.player_window && !g_page.widgets.player_menu) {
        g_page.widgets.player_menu =
            app_page_menu_build(kPlayerMenu, MENU_NUMBERED, MENU_PLACE_ABOVE);
        app_page_menu_show(g_page.widgets.item_pause, false);
    }
    if (app_shell()->main_window && !g_page.widgets.menu)
        g_page.widgets.menu = app_page_menu_build(kPlayListMenu, MENU_NUMBERED, MENU_PLACE_ABOVE);
}

}  // namespace

void app_show_player()
{
    AppShell* t = app_shell();
    MusicPlayer* player = app_music_player();
    if (!g_page.widgets.player_window || !player)
        return;
    music_reload_skin(player, app_get_screen_info()->screen_class);
    if (!g_page.shown_once) {
        g_page.shown_once = true;
        if (stats_record_event(kStatsKindPlayer, kStatsPlayerShown, nullptr, 0) != 0)
            KV_TRACE(TRACE_APP, "the player's usage event is not recorded");
    }
    if (t->main_window)
        (void)ui_window_show_modal(g_page.widgets.player_window, t->main_window);
    else
        (void)ui_window_set_visible(g_page.widgets.player_window, 1);
    (void)ui_widget_set_focus(&player->widget);
    (void)ui_widget_invalidate(&g_page.widgets.player_window->widget);
}

void app_hide_player()
{
    if (!g_page.widgets.player_window)
        return;
    (void)ui_window_hide(g_page.widgets.player_window);
    app_release_player_bitmaps();
    if (g_page.widgets.list && app_page_shown(&app_play_list_page))
        (void)ui_widget_set_focus(g_page.widgets.list);
}

void app_release_player_bitmaps()
{
    music_free_bitmaps(app_music_player());
}

int32_t app_play_selected(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    if (handled)
        *handled = 1;
    MusicPlayer* player = app_music_player();
    ListWidget* list = play_list();
    if (!player || !list)
        return 0;
    int32_t index = ui_list_selected_index(list);
    if (index < 0)
        return 0;
    // The player first: a box that says why a track cannot play shows over it (a modal window
    // shown after the box would cover it), and the player shows what plays instead, if anything.
    app_show_player();
    if (!music_is_playing_index(player, index))
        (void)player_command(player, MUSIC_CMD_PLAY_INDEX, index);
    return 0;
}

// ---- The page ----------------------------------------------------------------------------------

namespace {

void show_page(bool shown)
{
    app_page_show(g_page.widgets.list, shown);
    app_page_show(g_page.widgets.notice, shown);
}

void focus_page(bool)
{
    (void)ui_widget_set_focus(g_page.widgets.list);
}

Menu* page_menu()
{
    return g_page.widgets.menu;
}

bool page_framed()
{
    return app_page_rows(g_page.widgets.list) > 0;
}

// The list goes by its own destroy handler, the notice with the main window.
void forget_widgets()
{
    g_page.widgets.list = g_page.widgets.notice = nullptr;
}

// The menus first: an open one belongs to its window, which would destroy it too.
void release()
{
    app_page_menu_free(&g_page.widgets.menu);
    app_page_menu_free(&g_page.widgets.player_menu);
    g_page.widgets.item_play_current = g_page.widgets.item_play = g_page.widgets.item_pause =
        nullptr;
    if (Window* player = g_page.widgets.player_window)
        (void)ui_window_destroy(player);
}

// The empty list's notice (nothing while the list has rows).
void paint_notice(Image* canvas)
{
    const AppTheme* t = app_theme();
    const LayoutRecord* l = layout_current();
    if (app_page_rows(g_page.widgets.list) > 0)
        return;
    app_draw_line(canvas, t->style_normal_blue, kTextWelcomePlayer, l->rc_notice_box_2);
    app_draw_line(canvas, t->style_normal_blue, kTextPlayListEmpty, l->rc_notice_box_1);
    app_draw_notice_hint(canvas, kTextHintPlayList, std::max(l->rc_notice_box_1.bottom, l->rc_notice_box_2.bottom));
}

// The notice behind the list first; the menus whatever became of the player window.
int32_t build_page(Widget* head)
{
    ui_media_set_ops(player_media_ops());
    g_page.widgets.notice = app_page_notice(head, &app_play_list_page);
    int32_t rc = build_player();
    build_menus();
    return rc;
}

}  // namespace

const PageOps app_play_list_page = {
    "the player page",   // name
    build_page,          // build: the notice, the player window with the player, the list, the menus
    nullptr,             // start: the completed page's start fills the list
    nullptr,             // stop: the player window goes in release
    show_page,           // show: the list and, behind it, the notice
    focus_page,          // focus: the list
    page_menu,           // menu
    prepare_menu,        // prepare_menu: "play the current track" with entries only
    nullptr,             // delete_key: the clear key deletes no track
    paint_notice,        // paint_notice: the empty list's notice
    page_framed,         // framed: while the list has rows
    nullptr,             // tick: no speeds shown
    nullptr,             // wake: no timers
    nullptr,             // member_changed: no member's things here
    nullptr,             // task_deleted: the completed page takes its files off the list
    forget_widgets,      // forget
    release,             // release: the menus and the player window
};
