// The play list page and the player window on the null host with the real manager (its own
// thread), the media calls on a fake backend: which finished files the list takes and how their
// paths are written, rows kept in the player's order, removal of exactly the given path (not the
// first path it begins), deleting the playing track, activating the playing row, a row whose
// file is gone or does not decode (the box that says why over the player, the next track), play
// on an empty list, the names and the time the player draws, the player window's return key, and
// the menu key's visibility rules on the play-list, portal and offline pages and in the player
// window.
#include "app/tasks/task_peers.h"
#include "app/offline/offline_page.h"
#include "app/portal/portal_widgets.h"
#include "app/shell/app_start.h"
#include "app/shell/app_state.h"
#include "app/window/main_window.h"
#include "app/window/page_ops.h"
#include "app/player/music_player.h"
#include "app/player/play_list_page.h"
#include "app/text/app_text.h"
#include "app/window/ui_helpers.h"

#include "tests/app/support/app_env.h"
#include "tests/toolkit/support/gbk.h"
#include "tests/toolkit/support/layout_check.h"

#include "toolkit/host/null_host.h"
#include "toolkit/ui/key_codes.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/widget/list_widget.h"
#include "toolkit/window/window.h"
#include "toolkit/window/window_manager.h"

#include "platform/sim_device.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

std::vector<std::string> g_opened;
std::set<std::string> g_missing;
std::map<std::string, int32_t> g_undecodable;  // path -> the code its open answers
int32_t g_open_code = 0;                         // what every other open answers

int g_fake_player = 0;
void* f_create(void*, MediaEndCallback) { return &g_fake_player; }
void f_destroy(void*) {}
int32_t f_open(void*, const char* path)
{
    g_opened.push_back(path);
    return g_undecodable.count(path) ? g_undecodable[path] : g_open_code;
}
int32_t f_ok(void*) { return 0; }
int32_t f_volume(void*) { return 50; }
void f_report(void*, MediaVolumeCallback) {}
double f_position(void*) { return 65e6; }
double f_duration(void*) { return 200e6; }
const MediaOps kFakeOps = {f_create, f_destroy, f_open, f_ok, f_ok, f_ok, f_ok, f_ok, f_volume, f_report, f_position,
                           f_duration};

bool fake_exists(const char* path)
{
    return !g_missing.count(path);
}

class PlayListPage : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_resource_folder_set(generated_resource_folder().c_str());
        ASSERT_EQ(app_platform_start(), 0);
        host_ = null_host_create(Size{240, 320});
        ASSERT_NE(host_, nullptr);
        ASSERT_EQ(app_ui_start(null_host_port(host_), APP_SPLASH_TICK_MS), 0);
        ASSERT_EQ(null_host_advance(host_, APP_SPLASH_TICK_MS), 1);
        shell_ = app_shell();
        ASSERT_NE(app_play_list_widgets()->player_window, nullptr);
        ASSERT_NE(app_music_player(), nullptr);
        // The player made on the real backend goes before the fake one takes over.
        ui_media_destroy(app_music_player()->widget.handle);
        ui_media_set_ops(&kFakeOps);
        app_music_player()->widget.handle = ui_media_create(app_music_player(), music_on_end);
        app_music_player()->file_exists = fake_exists;
        g_opened.clear();
        g_missing.clear();
        g_undecodable.clear();
        g_open_code = 0;
        (void)null_host_pump(host_);
    }
    void TearDown() override
    {
        app_ui_stop();
        null_host_free(host_);
        EXPECT_EQ(app_stop_manager(), 0);
        ui_media_set_ops(nullptr);
        sim_clock_reset();
        app_platform_stop();
    }
    ListWidget* list() { return ui_list_of(app_play_list_widgets()->list); }
    // The tracks of the rows and of the player's list, in order.
    std::vector<std::string> rows()
    {
        std::vector<std::string> out;
        for (int32_t i = 0; i < ui_list_item_count(list()); ++i) {
            Widget* cell = ui_list_cell_at(list(), i, 0);
            out.push_back(static_cast<MusicTrack*>(ui_widget_get_user_data(cell))->path);
        }
        return out;
    }
    std::vector<std::string> player_list()
    {
        std::vector<std::string> out;
        for (int32_t i = 0; i < music_track_count(app_music_player()); ++i)
            out.push_back(music_track_at(app_music_player(), i)->path);
        return out;
    }
    void key(int32_t code, Window* window)
    {
        ASSERT_EQ(null_host_key(host_, window, UI_MSG_HOST_KEY_DOWN, code, 0), 0);
        (void)null_host_pump(host_);
    }
    // The text of the message box on top ("" when none shows), then Enter answers it.
    std::string answer_box()
    {
        (void)null_host_pump(host_);
        Window* box = ui_window_top_modal(shell_->main_window);
        void* data = box && box->widget.id == 0 ? ui_widget_get_user_data(&box->widget) : nullptr;
        if (!data)
            return "";
        std::string text = *static_cast<const char* const*>(data);
        key(TK_KEY_ENTER, nullptr);
        return text;
    }
    // The texts the player draws when the screen is painted, in their order.
    std::vector<std::string> player_texts()
    {
        LayoutRecorder recorder(ui_get_screen_image()->surface);
        Size size{};
        EXPECT_EQ(ui_get_screen_size(&size), 0);
        Rect all{0, 0, size.width, size.height};
        wm_paint_area(ui_context()->window_manager, &all);
        std::vector<std::string> out;
        for (const LayoutText& text : recorder.texts())
            if (text.widget == app_play_list_widgets()->music_player)
                out.push_back(text.text);
        return out;
    }
    bool player_shown() { return ui_widget_is_visible(&app_play_list_widgets()->player_window->widget); }
    int32_t play_row(int32_t row)
    {
        EXPECT_EQ(ui_list_select_index(list(), row), 0);
        return app_play_selected(nullptr, 0, 0, nullptr);
    }

    DeviceTree tree_;
    NullHost* host_ = nullptr;
    AppShell* shell_ = nullptr;
};

TEST(PlayListNames, MusicKindsAndPaths)
{
    struct {
        const char* name;
        bool music;
    } kinds[] = {{"a.mp3", true},  {"A.MP3", true},  {"b.wma", true},    {"c.aiff", true}, {"d.ape", true},
                 {"e.mid", true},  {"f.mmf", true},  {"g.wav ", true},   {"h.aac", true},  {"i.wmp", true},
                 {"j.ogg", false}, {"k.mp4", false}, {"mp3", false},     {"l.mp3.txt", false}, {"", false}};
    for (const auto& k : kinds)
        EXPECT_EQ(app_is_music_file(k.name), k.music) << k.name;
    struct {
        const char* in;
        const char* out;
    } paths[] = {{"E:/KXDownload/a.mp3", "E:\\KXDownload\\a.mp3"},
                 {"E:\\\\KXDownload//b.mp3", "E:\\KXDownload\\b.mp3"},
                 {"\\\\\\c.mp3", "\\c.mp3"},
                 {"plain.mp3", "plain.mp3"}};
    for (const auto& p : paths) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%s", p.in);
        app_play_list_normalise(buffer);
        EXPECT_STREQ(buffer, p.out) << p.in;
    }
}

TEST_F(PlayListPage, RowsFollowThePlayerAndRemovalTakesTheExactPath)
{
    app_play_list_add("E:/m/a.mp3.mp3");
    app_play_list_add("E://m//a.mp3");
    app_play_list_add("E:/m/film.mp4");
    app_play_list_add("E:/m/b.wav");
    app_play_list_add("E:/m/a.mp3");
    std::vector<std::string> expected = {"E:\\m\\a.mp3.mp3", "E:\\m\\a.mp3", "E:\\m\\b.wav", "E:\\m\\a.mp3"};
    EXPECT_EQ(rows(), expected);
    EXPECT_EQ(player_list(), expected);
    // "E:\m\a.mp3" is a prefix of the first row's path: the second row goes, the first stays.
    app_play_list_remove("E:\\m\\a.mp3");
    expected = {"E:\\m\\a.mp3.mp3", "E:\\m\\b.wav", "E:\\m\\a.mp3"};
    EXPECT_EQ(rows(), expected);
    EXPECT_EQ(player_list(), expected);
    // A folder prefix names no row.
    app_play_list_remove("E:\\m");
    EXPECT_EQ(rows(), expected);
}

// A file renamed onto a path the list holds already (a track whose file went) leaves one record
// for both: each row shows the track of its entry, none the record that was freed.
TEST_F(PlayListPage, RenamingOntoAListedPathKeepsEachRowOnItsEntrysTrack)
{
    app_play_list_add("E:/m/a.mp3");
    app_play_list_add("E:/m/b.mp3");
    app_play_list_add("E:/m/a.mp3");
    const TaskPeers* peers = app_task_peers();
    ASSERT_NE(peers->player_renamed, nullptr);
    peers->player_renamed("E:\\m\\b.mp3", "E:\\m\\a.mp3");
    std::vector<std::string> expected = {"E:\\m\\a.mp3", "E:\\m\\a.mp3", "E:\\m\\a.mp3"};
    EXPECT_EQ(player_list(), expected);
    for (int32_t i = 0; i < ui_list_item_count(list()); ++i)
        EXPECT_EQ(ui_widget_get_user_data(ui_list_cell_at(list(), i, 0)), music_track_at(app_music_player(), i))
            << i;
    EXPECT_EQ(rows(), expected);
}

TEST_F(PlayListPage, DeletingThePlayingTrackPlaysTheNextAndActivatingItOnlyShows)
{
    app_play_list_add("E:/m/a.mp3");
    app_play_list_add("E:/m/b.mp3");
    app_play_list_add("E:/m/c.mp3");
    MusicPlayer* player = app_music_player();
    ASSERT_EQ(ui_list_select_index(list(), 1), 0);
    ASSERT_EQ(app_play_selected(nullptr, 0, 0, nullptr), 0);
    EXPECT_EQ(g_opened, std::vector<std::string>{"E:\\m\\b.mp3"});
    EXPECT_TRUE(ui_widget_is_visible(&app_play_list_widgets()->player_window->widget));
    // The same row again: no second open.
    g_opened.clear();
    ASSERT_EQ(app_play_selected(nullptr, 0, 0, nullptr), 0);
    EXPECT_TRUE(g_opened.empty());
    // The return key hides the player window; the music goes on.
    key(TK_KEY_RIGHT_SOFT, app_play_list_widgets()->player_window);
    EXPECT_FALSE(ui_widget_is_visible(&app_play_list_widgets()->player_window->widget));
    EXPECT_EQ(music_get_state(player), MUSIC_STATE_PLAYING);
    // Deleting the playing b: c plays, at index 1 now.
    app_play_list_remove("E:/m/b.mp3");
    EXPECT_EQ(g_opened, std::vector<std::string>{"E:\\m\\c.mp3"});
    EXPECT_EQ(player->current_index, 1);
    EXPECT_EQ(rows(), (std::vector<std::string>{"E:\\m\\a.mp3", "E:\\m\\c.mp3"}));
}

// A row whose file is gone: a box over the player window says so, the next track plays there and
// the row turns red; one that does not decode says that. When no track of the list plays, the box
// says why of the first over the stopped player.
TEST_F(PlayListPage, ARowThatCannotPlaySaysWhyAndTheNextOnePlays)
{
    app_play_list_add("E:/m/gone.mp3");
    app_play_list_add("E:/m/b.wma");
    app_play_list_add("E:/m/c.mp3");
    g_missing.insert("E:\\m\\gone.mp3");
    g_undecodable["E:\\m\\b.wma"] = APP_MEDIA_UNPLAYABLE;
    MusicPlayer* player = app_music_player();
    ASSERT_EQ(play_row(0), 0);
    EXPECT_EQ(answer_box(), gbk("无法播放:gone 文件不存在(2)"));
    EXPECT_EQ(answer_box(), "") << "one box a request";
    EXPECT_EQ(g_opened, (std::vector<std::string>{"E:\\m\\b.wma", "E:\\m\\c.mp3"}));
    EXPECT_EQ(player->current_index, 2);
    EXPECT_EQ(music_get_state(player), MUSIC_STATE_PLAYING);
    EXPECT_TRUE(player_shown());
    EXPECT_EQ(music_track_at(player, 0)->present, 0);
    EXPECT_EQ(music_track_at(player, 1)->present, 0);
    EXPECT_EQ(music_track_at(player, 2)->present, 1);
    key(TK_KEY_RIGHT_SOFT, app_play_list_widgets()->player_window);
    ASSERT_FALSE(player_shown());

    // The undecodable one first: its own words.
    g_opened.clear();
    ASSERT_EQ(play_row(1), 0);
    EXPECT_EQ(answer_box(), gbk("无法播放:b 格式不支持"));
    EXPECT_EQ(g_opened, (std::vector<std::string>{"E:\\m\\b.wma", "E:\\m\\c.mp3"}));
    EXPECT_TRUE(player_shown());
    key(TK_KEY_RIGHT_SOFT, app_play_list_widgets()->player_window);

    // Nothing plays: the box over the stopped player.
    g_missing.insert("E:\\m\\c.mp3");
    ASSERT_EQ(player_command(player, MUSIC_CMD_STOP, 0), 0);
    g_opened.clear();
    ASSERT_EQ(play_row(0), 0);
    EXPECT_EQ(answer_box(), gbk("无法播放:gone 文件不存在(2)"));
    EXPECT_EQ(g_opened, std::vector<std::string>{"E:\\m\\b.wma"});
    EXPECT_EQ(music_get_state(player), MUSIC_STATE_STOPPED);
    EXPECT_EQ(player->missing_count, 3);
    EXPECT_TRUE(player_shown());
}

// A cause that is no track's own (no sound device) is said as it is, stops the request at the
// first track and marks no row red; a damaged file is called damaged and only its row is marked.
TEST_F(PlayListPage, NoSoundDeviceBlamesNoTrackAndADamagedFileOnlyItself)
{
    app_play_list_add("E:/m/a.mp3");
    app_play_list_add("E:/m/b.mp3");
    MusicPlayer* player = app_music_player();
    g_open_code = APP_NO_SOUND;
    ASSERT_EQ(play_row(0), 0);
    EXPECT_EQ(answer_box(), gbk("无法播放:a 没有声音设备"));
    EXPECT_EQ(answer_box(), "") << "one box a request";
    EXPECT_EQ(g_opened, std::vector<std::string>{"E:\\m\\a.mp3"}) << "b would fail the same way";
    EXPECT_EQ(music_get_state(player), MUSIC_STATE_STOPPED);
    EXPECT_EQ(music_track_at(player, 0)->present, 1);
    EXPECT_EQ(music_track_at(player, 1)->present, 1);
    EXPECT_EQ(player->missing_count, 0);
    key(TK_KEY_RIGHT_SOFT, app_play_list_widgets()->player_window);

    // With a device: the damaged a says so and b plays; a alone is marked.
    g_open_code = 0;
    g_undecodable["E:\\m\\a.mp3"] = APP_MEDIA_DAMAGED;
    g_opened.clear();
    ASSERT_EQ(play_row(0), 0);
    EXPECT_EQ(answer_box(), gbk("无法播放:a 文件已损坏"));
    EXPECT_EQ(g_opened, (std::vector<std::string>{"E:\\m\\a.mp3", "E:\\m\\b.mp3"}));
    EXPECT_EQ(music_get_state(player), MUSIC_STATE_PLAYING);
    EXPECT_EQ(music_track_at(player, 0)->present, 0);
    EXPECT_EQ(music_track_at(player, 1)->present, 1);
}

// Play in the player with nothing in the list says so; deleting the last, playing track stops
// the player without a box.
TEST_F(PlayListPage, AnEmptyListSaysSoWhenPlayIsAskedAndNotWhenItsLastTrackGoes)
{
    MusicPlayer* player = app_music_player();
    app_show_player();
    EXPECT_EQ(player_command(player, MUSIC_CMD_PLAY_INDEX, 0), APP_PLAY_LIST_EMPTY);
    EXPECT_EQ(answer_box(), gbk("当前播放列表为空！"));
    key(TK_KEY_RIGHT_SOFT, app_play_list_widgets()->player_window);

    app_play_list_add("E:/m/a.mp3");
    ASSERT_EQ(play_row(0), 0);
    app_play_list_remove("E:/m/a.mp3");
    EXPECT_EQ(answer_box(), "");
    EXPECT_EQ(music_get_state(player), MUSIC_STATE_STOPPED);
    EXPECT_EQ(music_track_count(player), 0);
}

// Each track's name once (a list of one drew it three times: previous, current and next), the
// current one with its place, and the time below the bar while a track is open.
TEST_F(PlayListPage, ThePlayerShowsEachNameOnceAndTheTime)
{
    MusicPlayer* player = app_music_player();
    app_play_list_add("E:/m/a.mp3");
    app_show_player();
    EXPECT_EQ(player_texts(), std::vector<std::string>{"a-1/1"}) << "stopped: no time";
    ASSERT_EQ(player_command(player, MUSIC_CMD_PLAY_INDEX, 0), 0);
    EXPECT_EQ(player_texts(), (std::vector<std::string>{"a-1/1", "0:01:05 / 0:03:20"}));
    app_play_list_add("E:/m/b.mp3");
    EXPECT_EQ(player_texts(), (std::vector<std::string>{"a-1/2", "b", "0:01:05 / 0:03:20"}));
    app_play_list_add("E:/m/c.mp3");
    ASSERT_EQ(player_command(player, MUSIC_CMD_PLAY_INDEX, 1), 0);
    ASSERT_EQ(player_command(player, MUSIC_CMD_PAUSE, 0), 0);
    EXPECT_EQ(player_texts(), (std::vector<std::string>{"a", "b-2/3", "c", "0:01:05 / 0:03:20"}));
}

TEST_F(PlayListPage, MenuKeyShowsTheEntriesOfThePageAndState)
{
    // Play list: "播放当前曲目" only with entries.
    (void)app_set_current_tab(APP_TAB_PLAYER);
    app_prepare_page_menu(APP_TAB_PLAYER);
    EXPECT_EQ(app_play_list_widgets()->item_play_current->shown, 0);
    app_play_list_add("E:/m/a.mp3");
    app_prepare_page_menu(APP_TAB_PLAYER);
    EXPECT_EQ(app_play_list_widgets()->item_play_current->shown, 1);
    // Portal, logged out: "登录(*)" and not "注销(*)".
    app_prepare_page_menu(APP_TAB_PORTAL);
    EXPECT_EQ(app_portal_widgets()->item_login->shown, 1);
    EXPECT_EQ(app_portal_widgets()->item_logout->shown, 0);
    // Offline without a login: "退出" only.
    app_prepare_page_menu(APP_TAB_OFFLINE);
    int32_t n = ui_menu_item_count(app_offline_widgets()->menu);
    ASSERT_EQ(n, 5);
    for (int32_t i = 0; i < n; ++i)
        EXPECT_EQ(ui_menu_item_at(app_offline_widgets()->menu, i)->shown, i == n - 1 ? 1 : 0) << i;
    // The menu key opens the page's menu; pressed again (its button) it closes it.
    ASSERT_EQ(app_on_menu_key(nullptr, 0, 0, nullptr), 0);
    EXPECT_TRUE(ui_window_has_menu(shell_->main_window));
    ASSERT_EQ(app_on_menu_key(nullptr, 0, 0, nullptr), 0);
    EXPECT_FALSE(ui_window_has_menu(shell_->main_window));

    // The player window: "播放" while stopped, "暂停" while playing.
    app_show_player();
    key(TK_KEY_LEFT_SOFT, app_play_list_widgets()->player_window);
    EXPECT_TRUE(ui_window_has_menu(app_play_list_widgets()->player_window));
    EXPECT_EQ(app_play_list_widgets()->item_play->shown, 1);
    EXPECT_EQ(app_play_list_widgets()->item_pause->shown, 0);
    key(TK_KEY_RIGHT_SOFT, app_play_list_widgets()->player_window);
    EXPECT_FALSE(ui_window_has_menu(app_play_list_widgets()->player_window));
    ASSERT_EQ(player_command(app_music_player(), MUSIC_CMD_PLAY_INDEX, 0), 0);
    key(TK_KEY_LEFT_SOFT, app_play_list_widgets()->player_window);
    EXPECT_EQ(app_play_list_widgets()->item_play->shown, 0);
    EXPECT_EQ(app_play_list_widgets()->item_pause->shown, 1);
    key(TK_KEY_RIGHT_SOFT, app_play_list_widgets()->player_window);
    key(TK_KEY_RIGHT_SOFT, app_play_list_widgets()->player_window);
    EXPECT_FALSE(ui_widget_is_visible(&app_play_list_widgets()->player_window->widget));
}

}  // namespace
