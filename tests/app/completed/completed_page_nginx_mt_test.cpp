// The completed page on the null host with the real manager and engine, downloads served by
// nginx on loopback: finished tasks leave the downloading list and are filed under their category and under "最近下载" (newest
// first) through the task-state callback, which also gives the play list its music, opens a
// finished torrent in the BT dialog and gives the completion notice; the page after a restart is
// the manager's tree (a node of a task the manager no longer knows is dropped, a succeeded task
// without a node is filed again); rename refuses bad and taken names and renames the file on the
// disk; the delete (the clear key or the menu's) takes every node of a task, with the file deleted
// or kept.
#include "app/app_status.h"
#include "app/shell/app_start.h"
#include "app/shell/app_state.h"
#include "app/tasks/bt_files.h"
#include "app/completed/completed_actions.h"
#include "app/tasks/task_peers.h"
#include "app/completed/completed_tree.h"
#include "app/window/dialog_form.h"
#include "app/tasks/new_task.h"
#include "app/download/downloading_page.h"
#include "app/tasks/task_row.h"
#include "app/tasks/task_text.h"
#include "app/window/page_ops.h"
#include "app/window/main_window.h"
#include "app/shell/os_services.h"
#include "app/text/app_text.h"
#include "app/window/ui_helpers.h"

#include "tests/app/support/app_env.h"
#include "tests/base/support/run_command.h"
#include "tests/engine/net/support/fake_hubs.h"
#include "tests/engine/net/support/servers.h"
#include "tests/manager/support/manager_env.h"
#include "tests/toolkit/support/gbk.h"

#include "base/file/file.h"
#include "base/file/path.h"
#include "base/trace/cause_words.h"
#include "toolkit/controls/check_box.h"
#include "toolkit/controls/label.h"
#include "toolkit/gfx/draw.h"
#include "toolkit/gfx/pixel.h"
#include "toolkit/gfx/surface.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/key_codes.h"
#include "toolkit/widget/widget.h"
#include "toolkit/host/null_host.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/ui/ui_message.h"
#include "toolkit/window/window.h"

#include "manager/manager_status.h"
#include "manager/mgr_services.h"
#include "manager/qvm_api.h"
#include "platform/vz_errno.h"
#include "platform/sim_conn_manager.h"
#include "platform/sim_device.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// What the other pages were asked by the completed page.
struct PeerCalls {
    std::vector<std::string> play_list_added;
    std::vector<std::string> play_list_removed;
    std::vector<std::pair<std::string, std::string>> renamed;
};
PeerCalls g_calls;

void record_play_list_add(const char* path)
{
    g_calls.play_list_added.emplace_back(path);
}
void record_play_list_remove(const char* path)
{
    g_calls.play_list_removed.emplace_back(path);
}
void record_rename(const char* from, const char* to)
{
    g_calls.renamed.emplace_back(from, to);
}

bool exists(const std::string& path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

class CompletedPage : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_calls = PeerCalls{};
        ASSERT_TRUE(nginx_.start()) << nginx_.error();
        // The hubs know no other source: the downloads come from nginx at once.
        ASSERT_TRUE(hubs_.start()) << hubs_.error();
        ASSERT_TRUE(hubs_.set_default("shub", R"({"answer": {"result": 0, "x": 0}})"));
        ASSERT_TRUE(hubs_.set_default("phub", R"({"answer": {"result": 1}})"));
        ASSERT_TRUE(hubs_.set_default("partner", R"({"answer": {"result": 1}})"));
        ASSERT_TRUE(hubs_.set_default("tracker", R"({"answer": {"peers": [], "tag": 0}})"));
        hubs_.preset_settings();
        sim_resource_folder_set(generated_resource_folder().c_str());
        ASSERT_EQ(app_platform_start(), 0);
        // Downloads with loopback as the machine's only interface.
        ASSERT_TRUE(write_linux_file(files_.program + "/qvm.cfg", simulated_connection()));
        start();
    }
    void TearDown() override
    {
        stop();
        app_set_task_peers(nullptr);
        sim_free_space_reset();
        sim_conn_reset();
        sim_clock_reset();
        app_platform_stop();
    }
    void start()
    {
        TaskPeers peers{};
        peers.play_list_add = record_play_list_add;
        peers.play_list_remove = record_play_list_remove;
        peers.player_renamed = record_rename;
        app_set_task_peers(&peers);
        host_ = null_host_create(Size{240, 320});
        ASSERT_NE(host_, nullptr);
        ASSERT_EQ(app_ui_start(null_host_port(host_), APP_SPLASH_TICK_MS), 0);
        ASSERT_EQ(null_host_advance(host_, APP_SPLASH_TICK_MS), 1);
        shell_ = app_shell();
        ASSERT_NE(shell_->main_window, nullptr);
        main_ = shell_->main_window;
        (void)null_host_pump(host_);
        // The completion notice as a recorded vibration, not a sound.
        ASSERT_EQ(qvm_set_prompt_tone_mode(2), 0);
        tree_list_ = ui_tree_of(app_completed_widgets()->tree);
        ASSERT_NE(tree_list_, nullptr);
        const char* folder = qvm_get_download_path();
        ASSERT_NE(folder, nullptr);
        folder_ = folder;
    }
    void stop()
    {
        if (!host_)
            return;
        app_ui_stop();
        null_host_free(host_);
        host_ = nullptr;
        EXPECT_EQ(app_stop_manager(), 0);
    }
    void restart()
    {
        stop();
        start();
    }
    void pump() { (void)null_host_pump(host_); }
    void key(int32_t code, Window* window = nullptr)
    {
        ASSERT_EQ(null_host_key(host_, window, UI_MSG_HOST_KEY_DOWN, code, 0), 0);
        pump();
    }
    // A tap on a widget of a window.
    void pen(Window* window, Widget* widget)
    {
        Rect r{};
        ASSERT_EQ(ui_widget_window_rect(widget, &r), 0);
        int32_t x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;
        ASSERT_EQ(null_host_pen(host_, window, UI_MSG_LEFT_DOWN, x, y, 0), 0);
        ASSERT_EQ(null_host_pen(host_, window, UI_MSG_LEFT_UP, x, y, 0), 0);
        pump();
    }

    // A URL task for a file nginx serves under this name, saved in the download folder.
    uint32_t download(const std::string& name, const std::string& bytes)
    {
        EXPECT_TRUE(nginx_.put(name, bytes));
        return url_task("http://127.0.0.1:" + std::to_string(nginx_.http_port()) + "/" + name, name);
    }
    // A URL task with its row, saved under the name in the download folder (or the folder given).
    uint32_t url_task(const std::string& url, const std::string& name, const std::string& folder = "")
    {
        const std::string& into = folder.empty() ? folder_ : folder;
        QvmCreateTaskParam p{};
        p.kind = QVM_KIND_URL;
        p.save_folder = into.c_str();
        p.save_folder_length = uint32_t(into.size());
        p.url = url.c_str();
        p.url_length = uint32_t(url.size());
        p.file_name = name.c_str();
        p.file_name_length = uint32_t(name.size());
        uint32_t id = 0;
        EXPECT_EQ(qvm_create_task(&p, &id), 0) << name;
        // The row the new-task dialog gives it.
        app_add_task_row(id);
        EXPECT_NE(app_task_peers()->downloading_row(id), nullptr) << name;
        return id;
    }
    // Waits until the task succeeded and the callback filed it on this (the UI) thread.
    void finish(uint32_t id)
    {
        bool done = wait_until(
            [&] {
                pump();
                QvmTaskInfo info{};
                return qvm_get_task_info(id, &info) == 0 && info.state == QVM_TASK_SUCCEEDED &&
                       rows_of_task(id) == 2;
            },
            60);
        ASSERT_TRUE(done) << "task " << id;
        // It left the downloading list.
        EXPECT_EQ(app_task_peers()->downloading_row(id), nullptr);
    }
    // The task ids of a category's rows, in order.
    std::vector<uint32_t> rows(uint32_t category)
    {
        std::vector<uint32_t> ids;
        Widget* group = ui_tree_node_child(tree_list_, &tree_list_->widget, int32_t(category));
        EXPECT_NE(group, nullptr);
        if (!group)
            return ids;
        EXPECT_EQ(uintptr_t(ui_widget_get_user_data(group)), app_category_node(category));
        for (int32_t r = 0; r < ui_tree_child_count(tree_list_, group); ++r) {
            Widget* row = ui_tree_node_child(tree_list_, group, r);
            ids.push_back(app_tree_node_task(uint32_t(uintptr_t(ui_widget_get_user_data(row)))));
        }
        return ids;
    }
    // The same from the manager's tree.
    std::vector<uint32_t> nodes(uint32_t category)
    {
        uint32_t ids[32] = {};
        uint32_t count = 32;
        EXPECT_EQ(qvm_get_tree_children(app_category_node(category), ids, &count), 0);
        std::vector<uint32_t> tasks;
        for (uint32_t i = 0; i < count; ++i)
            tasks.push_back(app_tree_node_task(ids[i]));
        return tasks;
    }
    int rows_of_task(uint32_t id)
    {
        int n = 0;
        for (uint32_t c = 0; c < APP_CATEGORY_COUNT; ++c) {
            for (uint32_t t : rows(c))
                n += t == id ? 1 : 0;
        }
        return n;
    }
    // Selects the task's row under the category (opening the group) as a click would.
    void select(uint32_t category, uint32_t id)
    {
        Widget* group = ui_tree_node_child(tree_list_, &tree_list_->widget, int32_t(category));
        ASSERT_NE(group, nullptr);
        if (ui_tree_is_expanded(tree_list_, group) != 1) {
            ASSERT_EQ(ui_tree_expand(tree_list_, ui_tree_find(tree_list_, group)), 0);
            ASSERT_EQ(ui_tree_layout(tree_list_, tree_list_->top), 0);
        }
        std::vector<uint32_t> ids = rows(category);
        for (size_t r = 0; r < ids.size(); ++r) {
            if (ids[r] == id) {
                ASSERT_EQ(ui_tree_select_widget(tree_list_, ui_tree_node_child(tree_list_, group, int32_t(r))), 0);
                return;
            }
        }
        FAIL() << "no row of task " << id;
    }
    // The Linux path of a file in the download folder.
    std::string on_disk(const std::string& name) const { return files_.card + "/KXDownload/" + name; }
    bool box_shown() { return ui_window_top_modal(main_) != main_; }
    void close_box()
    {
        while (box_shown()) {
            Window* box = ui_window_top_modal(main_);
            (void)ui_window_hide(box);
            (void)ui_window_destroy(box);
            pump();
        }
    }

    DeviceTree files_;
    NginxServer nginx_;
    FakeHubs hubs_;
    NullHost* host_ = nullptr;
    AppShell* shell_ = nullptr;
    Window* main_ = nullptr;
    TreeList* tree_list_ = nullptr;
    std::string folder_;
};

TEST_F(CompletedPage, FinishedTasksAreFiledNewestFirstAndKeptAcrossARestart)
{
    uint32_t vibrations = app_vibration_count();
    // The six categories with their names, in order.
    const char* names[] = {"\xD7\xEE\xBD\xFC\xCF\xC2\xD4\xD8", "\xD3\xB0\xCA\xD3", "\xD2\xF4\xC0\xD6",
                           "\xCA\xE9\xBC\xAE", "\xC8\xED\xBC\xFE", "\xC6\xE4\xCB\xFC"};
    for (uint32_t c = 0; c < APP_CATEGORY_COUNT; ++c) {
        const char* stored = qvm_get_tree_node_name(app_category_node(c));
        ASSERT_NE(stored, nullptr) << c;
        EXPECT_STREQ(stored, names[c]);
        EXPECT_EQ(rows(c).size(), 0u);
    }

    uint32_t song = download("song.mp3", pattern_bytes(70000, 1));
    finish(song);
    uint32_t movie = download("Movie.RMVB", pattern_bytes(50000, 2));
    finish(movie);
    uint32_t notes = download("README", pattern_bytes(3000, 3));
    finish(notes);
    // A finished torrent opens the BT dialog (its own suffix only, case kept).
    uint32_t seed = download("y.torrent", pattern_bytes(300, 4));
    finish(seed);
    ASSERT_TRUE(box_shown());
    EXPECT_EQ(ui_window_top_modal(main_)->widget.id, APP_DIALOG_WINDOW_ID);
    close_box();
    uint32_t upper = download("z.TORRENT", pattern_bytes(300, 5));
    finish(upper);
    EXPECT_FALSE(box_shown());

    EXPECT_EQ(rows(APP_CATEGORY_RECENT), (std::vector<uint32_t>{upper, seed, notes, movie, song}));
    EXPECT_EQ(rows(APP_CATEGORY_MUSIC), std::vector<uint32_t>{song});
    EXPECT_EQ(rows(APP_CATEGORY_VIDEO), std::vector<uint32_t>{movie});
    EXPECT_EQ(rows(APP_CATEGORY_OTHER), (std::vector<uint32_t>{upper, seed, notes}));
    for (uint32_t c = 0; c < APP_CATEGORY_COUNT; ++c)
        EXPECT_EQ(nodes(c), rows(c)) << c;
    // The music went to the play list.
    EXPECT_EQ(g_calls.play_list_added, std::vector<std::string>{folder_ + "\\song.mp3"});
    EXPECT_EQ(app_vibration_count(), vibrations + 5);

    // A node of a task the manager does not know, and a succeeded task that lost its nodes.
    uint8_t stale[4] = {0x39, 0x30, 0, 0};  // task 12345
    uint32_t node = 0;
    ASSERT_EQ(qvm_create_tree_node(app_category_node(APP_CATEGORY_BOOKS), stale, sizeof stale, &node), 0);
    uint8_t movie_data[4] = {uint8_t(movie), uint8_t(movie >> 8), 0, 0};
    for (uint32_t found; (found = qvm_find_tree_node(1, movie_data, sizeof movie_data)) != 0;)
        ASSERT_EQ(qvm_delete_tree_node(found), 0);

    g_calls = PeerCalls{};
    restart();
    EXPECT_EQ(rows(APP_CATEGORY_BOOKS).size(), 0u);
    EXPECT_EQ(nodes(APP_CATEGORY_BOOKS).size(), 0u);
    // Filed again under its category only, after what was there.
    EXPECT_EQ(rows(APP_CATEGORY_VIDEO), std::vector<uint32_t>{movie});
    EXPECT_EQ(rows(APP_CATEGORY_RECENT), (std::vector<uint32_t>{upper, seed, notes, song}));
    EXPECT_EQ(rows(APP_CATEGORY_MUSIC), std::vector<uint32_t>{song});
    EXPECT_EQ(rows(APP_CATEGORY_OTHER), (std::vector<uint32_t>{upper, seed, notes}));
    for (uint32_t c = 0; c < APP_CATEGORY_COUNT; ++c)
        EXPECT_EQ(nodes(c), rows(c)) << c;
    // The page's build gives the play list its music again.
    EXPECT_EQ(g_calls.play_list_added, std::vector<std::string>{folder_ + "\\song.mp3"});
}

TEST_F(CompletedPage, RenameRefusesBadAndTakenNamesAndRenamesTheFile)
{
    uint32_t song = download("a.mp3", pattern_bytes(4000, 7));
    finish(song);
    uint32_t other = download("b.txt", pattern_bytes(4000, 8));
    finish(other);
    ASSERT_TRUE(exists(on_disk("a.mp3")));

    // Nothing selected: nothing happens.
    EXPECT_EQ(app_completed_rename_to("c.mp3", 5), APP_NOTHING_SELECTED);
    select(APP_CATEGORY_MUSIC, song);
    struct Refused {
        const char* name;
        int32_t code;
    } const refused[] = {
        {"b.txt", FILE_ALREADY_EXIST},
        {"../up.mp3", INVALID_FILE_NAME},
        {"sub/x.mp3", INVALID_FILE_NAME},
        {"..", INVALID_FILE_NAME},
        {"a\\b.mp3", INVALID_FILE_NAME},
    };
    for (const Refused& r : refused) {
        EXPECT_EQ(app_completed_rename_to(r.name, uint32_t(std::strlen(r.name))), r.code) << r.name;
        EXPECT_TRUE(box_shown()) << r.name;
        close_box();
        EXPECT_TRUE(exists(on_disk("a.mp3"))) << r.name;
    }
    EXPECT_TRUE(exists(on_disk("b.txt")));
    EXPECT_FALSE(exists(files_.card + "/up.mp3"));
    EXPECT_TRUE(g_calls.renamed.empty());

    ASSERT_EQ(app_completed_rename_to("c.mp3", 5), 0);
    EXPECT_TRUE(box_shown());
    close_box();
    EXPECT_FALSE(exists(on_disk("a.mp3")));
    EXPECT_TRUE(exists(on_disk("c.mp3")));
    ASSERT_EQ(g_calls.renamed.size(), 1u);
    EXPECT_EQ(g_calls.renamed[0].first, folder_ + "\\a.mp3");
    EXPECT_EQ(g_calls.renamed[0].second, folder_ + "\\c.mp3");
    QvmTaskInfo info{};
    ASSERT_TRUE(app_selected_completed(&info));
    EXPECT_STREQ(info.file_name, "c.mp3");

    // The row stays where it was, under both categories, across a restart.
    restart();
    EXPECT_EQ(rows(APP_CATEGORY_MUSIC), std::vector<uint32_t>{song});
    EXPECT_EQ(rows(APP_CATEGORY_RECENT), (std::vector<uint32_t>{other, song}));
}

TEST_F(CompletedPage, DeleteOnThePageTakesEveryNodeWithOrWithoutTheFile)
{
    uint32_t keep = download("keep.mp3", pattern_bytes(5000, 9));
    finish(keep);
    uint32_t drop = download("drop.zip", pattern_bytes(5000, 10));
    finish(drop);
    app_show_tab(APP_TAB_COMPLETED);
    (void)app_set_current_tab(APP_TAB_COMPLETED);

    struct Case {
        uint32_t id;
        uint32_t category;
        bool with_file;
        bool by_key;  // the clear key on the main window, else the menu's entry
        const char* name;
    } const cases[] = {
        {keep, APP_CATEGORY_MUSIC, false, true, "keep.mp3"},
        {drop, APP_CATEGORY_SOFTWARE, true, false, "drop.zip"},
    };
    for (const Case& c : cases) {
        select(c.category, c.id);
        g_calls.play_list_removed.clear();
        // The clear key or the menu's "删除任务(C键)" asks; its check box ("同时删除文件") starts
        // checked.
        QvmTaskInfo selected{};
        ASSERT_TRUE(app_selected_completed(&selected));
        if (c.by_key) {
            key(TK_KEY_CLEAR);
        } else {
            ASSERT_NE(app_task_peers()->confirm_delete, nullptr);
            app_task_peers()->confirm_delete(&selected);
        }
        ASSERT_TRUE(box_shown()) << c.name;
        Window* box = ui_window_top_modal(main_);
        Widget* check = nullptr;
        List* children = &box->widget.children;
        for (ListNode* n = list_first(children); n != list_end(children) && !check; n = n->next) {
            auto* child = static_cast<Widget*>(n->data);
            if (child->type == WIDGET_CHECK_BOX)
                check = child;
        }
        ASSERT_NE(check, nullptr) << c.name;
        if (!c.with_file)
            pen(box, check);
        EXPECT_EQ(ui_checkbox_is_checked(check), c.with_file ? 1 : 0) << c.name;
        key(TK_KEY_LEFT_SOFT, box);
        close_box();  // "任务已删除!"
        QvmTaskInfo gone{};
        EXPECT_NE(qvm_get_task_info(c.id, &gone), 0) << c.name;
        EXPECT_EQ(rows(c.category).size(), 0u) << c.name;
        EXPECT_EQ(nodes(c.category).size(), 0u) << c.name;
        EXPECT_EQ(exists(on_disk(c.name)), !c.with_file) << c.name;
        // Only a music file leaves the play list.
        std::vector<std::string> removed;
        if (c.category == APP_CATEGORY_MUSIC)
            removed.push_back(folder_ + "\\" + c.name);
        EXPECT_EQ(g_calls.play_list_removed, removed) << c.name;
    }
    EXPECT_EQ(rows(APP_CATEGORY_RECENT).size(), 0u);
    // Nothing left to remove, and with the selection gone the menu's task entries hide.
    QvmTaskInfo stale{};
    stale.task_id = keep;
    EXPECT_EQ(app_tree_remove_task(&stale, nullptr), 0u);
    app_prepare_completed_menu();
    Menu* menu = app_completed_widgets()->menu;
    ASSERT_NE(menu, nullptr);
    for (int32_t n = 0; n < 3; ++n)
        EXPECT_EQ(ui_menu_item_at(menu, n)->shown, 0) << n;
    EXPECT_EQ(ui_menu_item_at(menu, 3)->shown, 1);

    restart();
    for (uint32_t c = 0; c < APP_CATEGORY_COUNT; ++c)
        EXPECT_EQ(rows(c).size(), 0u) << c;
}

// The BT file list of a task made from a torrent mktorrent wrote: one row per chosen file of the
// torrent in its order (transmission-show's listing), the padding file left out, each with its name, its
// place below the task's folder and its size as on the disk, nothing downloaded yet. Chinese file
// and folder names (UTF-8 in a torrent that names no encoding, as mktorrent writes it) show in
// GBK as iconv makes them. A torrent that is gone opens no list.
TEST_F(CompletedPage, TheBtFileListShowsTheTorrentsFiles)
{
    const std::string work = files_.card + "/seeds";
    const std::vector<std::pair<std::string, size_t>> made = {
        {"pack/a.bin", 100},         {"pack/b.txt", 3},    {"pack/sub/c.bin", 999}, {"pack/_____padding_file_0", 16},
        {"pack/说明书.txt", 7},   {"pack/子/c.bin", 12}};
    for (const auto& [name, size] : made) {
        ASSERT_EQ(system(("mkdir -p \"$(dirname '" + work + "/" + name + "')\"").c_str()), 0);
        ASSERT_TRUE(write_linux_file(work + "/" + name, std::string(size, 'k')));
    }
    ASSERT_EQ(system(("cd '" + work + "' && mktorrent -l 15 -a http://127.0.0.1:9/announce -o pack.torrent pack "
                      ">/dev/null").c_str()),
              0);
    // transmission-show lists the files in the torrent's order, one "  pack/... (size)" a line.
    std::string listing = run_command("transmission-show '" + work + "/pack.torrent' | sed -n 's/^  \\(pack\\/.*\\) (.*)$/\\1/p'");
    std::vector<std::string> order;
    for (size_t at = 0, end; (end = listing.find('\n', at)) != std::string::npos; at = end + 1)
        order.push_back(listing.substr(at, end - at));
    ASSERT_EQ(order.size(), made.size()) << listing;

    // Every file chosen but b.txt, the padding file too: the list shows the chosen files only,
    // and never a padding file.
    std::vector<uint32_t> chosen;
    for (uint32_t i = 0; i < order.size(); ++i)
        if (order[i] != "pack/b.txt")
            chosen.push_back(i);
    std::string seed = "\\Storage Card\\seeds\\pack.torrent";
    QvmCreateTaskParam p{};
    p.selected_files = chosen.data();
    p.selected_count = uint32_t(chosen.size());
    p.kind = QVM_KIND_BT;
    p.seed_path = seed.c_str();
    p.seed_path_length = uint32_t(seed.size());
    p.save_folder = folder_.c_str();
    p.save_folder_length = uint32_t(folder_.size());
    p.start_paused = 1;
    uint32_t id = 0;
    ASSERT_EQ(qvm_create_task(&p, &id), 0);
    QvmTaskInfo info{};
    ASSERT_EQ(qvm_get_task_info(id, &info), 0);
    ASSERT_EQ(app_open_bt_file_list(&info), 0);
    ASSERT_NE(app_bt_file_list_window(), nullptr);
    EXPECT_TRUE(app_save_screen("completed-bt-files"));

    uint32_t row = 0;
    for (const std::string& file : order) {
        if (file.find("_____padding_file_") != std::string::npos || file == "pack/b.txt")
            continue;
        size_t size = 0;
        for (const auto& [name, bytes] : made)
            if (name == file)
                size = bytes;
        const char* name = nullptr;
        const char* path = nullptr;
        uint64_t whole = 0, downloaded = 0;
        ASSERT_TRUE(app_bt_file_list_row(row, &name, &path, &whole, &downloaded)) << file;
        std::string below = file;
        for (char& c : below)
            c = c == '/' ? '\\' : c;
        EXPECT_EQ(std::string(name), gbk(file.substr(file.rfind('/') + 1))) << file;
        EXPECT_EQ(std::string(path), gbk(folder_ + (folder_.back() == '\\' ? "" : "\\") + below)) << file;
        EXPECT_EQ(whole, size) << file;
        EXPECT_EQ(downloaded, 0u) << file;
        ++row;
    }
    const char* name = nullptr;
    const char* path = nullptr;
    uint64_t whole = 0, downloaded = 0;
    EXPECT_FALSE(app_bt_file_list_row(row, &name, &path, &whole, &downloaded)) << "a row beyond the torrent's files";
    key(TK_KEY_LEFT_SOFT, app_bt_file_list_window());
    EXPECT_EQ(app_bt_file_list_window(), nullptr);

    // The task's torrent deleted: no list, and a code with words for the box.
    std::string kept;
    ASSERT_NE(qvm_get_task_seed_path(id), nullptr);
    ASSERT_EQ(vz_path_to_linux(qvm_get_task_seed_path(id), &kept), 0);
    ASSERT_EQ(unlink(kept.c_str()), 0) << kept;
    int32_t refused = app_open_bt_file_list(&info);
    EXPECT_NE(refused, 0);
    EXPECT_NE(cause_kind(refused), CAUSE_UNKNOWN) << refused;
    EXPECT_EQ(app_bt_file_list_window(), nullptr);
}

// The downloading page's title counts its rows ("您有N个任务正在下载"): when one of two rows leaves
// for the completed page, what a host repaints (the area made dirty) shows the new count, as a
// full repaint does.
TEST_F(CompletedPage, TheDownloadingTitleCountsTheRowsLeftWhenOneFinishes)
{
    app_show_tab(APP_TAB_DOWNLOADING);
    pump();
    // A row that stays: nothing listens at the address, the task keeps its row.
    (void)url_task("http://127.0.0.1:1/stays.bin", "stays.bin");
    uint32_t song = download("song.mp3", pattern_bytes(70000, 3));
    pump();
    // The notice's pixels after painting the area given on a cleared screen (what is not painted
    // stays cleared).
    Rect all{0, 0, 240, 320};
    auto paint_notice = [&](const Rect& area) {
        Surface* screen = ui_get_screen_image()->surface;
        EXPECT_EQ(surface_fill_rect(screen, 0xff102030, &all), TK_OK);
        EXPECT_EQ(ui_widget_paint_tree(&main_->widget, &area), TK_OK);
        Rect r{};
        EXPECT_EQ(ui_widget_window_rect(app_downloading_widgets()->notice, &r), 0);
        std::vector<uint32_t> pixels;
        for (int32_t y = r.top; y < r.bottom; ++y)
            for (int32_t x = r.left; x < r.right; ++x)
                pixels.push_back(pixel_decode_layout(
                    screen->layout, pixel_load_depth(surface_pixel_address(screen, x, y), surface_bytes(screen))));
        return pixels;
    };
    std::vector<uint32_t> two = paint_notice(all);
    (void)null_host_take_dirty(host_);
    finish(song);
    pump();
    std::vector<uint32_t> repainted = paint_notice(null_host_take_dirty(host_));
    std::vector<uint32_t> one = paint_notice(all);
    EXPECT_NE(one, two);
    EXPECT_EQ(repainted, one) << "the title was not repainted when a row left";
}

}  // namespace

namespace {

// The downloading page's own behaviours that need the manager and no X server: what its title
// counts, the order of a re-download and what it puts back when the new task is refused, the
// details, the sort, the order of "全部开始" and the disk-full box.
class DownloadingPage : public CompletedPage {
protected:
    // Waits until the manager has the task in the state and the page has been told (its row
    // shows the state from then on).
    void reach(uint32_t id, uint32_t state)
    {
        bool reached = wait_until(
            [&] {
                pump();
                QvmTaskInfo info{};
                return qvm_get_task_info(id, &info) == 0 && info.state == state;
            },
            60);
        ASSERT_TRUE(reached) << "task " << id << " never in state " << state;
        pump();
    }
    // The task's record, and whether the manager still knows it.
    bool known(uint32_t id)
    {
        QvmTaskInfo info{};
        return qvm_get_task_info(id, &info) == 0;
    }
    // The tasks of the page's rows, in order.
    std::vector<uint32_t> row_tasks()
    {
        std::vector<uint32_t> ids;
        ListWidget* list = ui_list_of(app_downloading_widgets()->list);
        for (int32_t i = 0; list && i < ui_list_item_count(list); ++i) {
            Widget* bar = app_item_bar_of_row(ui_list_row_at(list, i));
            ids.push_back(uint32_t(uintptr_t(ui_widget_get_user_data(bar))));
        }
        return ids;
    }
    // The text of the box on top: a message box's record starts with its text, a confirm box
    // keeps its text itself.
    std::string box_text()
    {
        Window* box = ui_window_top_modal(main_);
        void* data = box && box != main_ ? ui_widget_get_user_data(&box->widget) : nullptr;
        if (!data)
            return "";
        return box->widget.id == 0 ? *static_cast<const char* const*>(data) : static_cast<const char*>(data);
    }
    // The task of the page's only row; 0 when the page has no row or more than one.
    uint32_t only_row_task()
    {
        ListWidget* list = ui_list_of(app_downloading_widgets()->list);
        if (!list || ui_list_item_count(list) != 1)
            return 0;
        return uint32_t(uintptr_t(ui_widget_get_user_data(app_item_bar_of_row(ui_list_row_at(list, 0)))));
    }
    // A task of a link nothing answers (port 1: it would try again and again), paused.
    uint32_t paused_task(const std::string& name)
    {
        uint32_t id = url_task("http://127.0.0.1:1/" + name, name);
        EXPECT_EQ(qvm_pause_task(id), 0);
        reach(id, QVM_TASK_PAUSED);
        return id;
    }
    // A task of a file nginx does not have (at the path given), failed.
    uint32_t failed_task(const std::string& path, const std::string& name)
    {
        uint32_t id = url_task("http://127.0.0.1:" + std::to_string(nginx_.http_port()) + "/" + path, name);
        reach(id, QVM_TASK_FAILED);
        return id;
    }
    // The same paused task with partial files of its own in the download folder: its ".kx"
    // holds partial, its ".kx.cfg" "ranges".
    uint32_t paused_with_partial_files(const std::string& name, const std::string& partial)
    {
        uint32_t id = paused_task(name);
        EXPECT_TRUE(write_linux_file(on_disk(name + ".kx"), partial));
        EXPECT_TRUE(write_linux_file(on_disk(name + ".kx.cfg"), "ranges"));
        return id;
    }
    // The re-download of a task confirmed as the user does (Enter on the question).
    void redownload(uint32_t id)
    {
        QvmTaskInfo info{};
        ASSERT_EQ(qvm_get_task_info(id, &info), 0);
        app_confirm_redownload(&info);
        ASSERT_TRUE(box_shown());
        key(TK_KEY_ENTER, ui_window_top_modal(main_));
    }
};

// "您有N个任务正在下载" counts the waiting and running tasks: a paused one and a failed one keep
// their rows and are not counted.
TEST_F(DownloadingPage, TheTitleCountsOnlyTasksThatDownload)
{
    app_show_tab(APP_TAB_DOWNLOADING);
    // The paused task, started, tries again and again, long enough to be counted.
    uint32_t refused = paused_task("refused.bin");
    (void)failed_task("missing.bin", "missing.bin");
    EXPECT_EQ(app_page_rows(app_downloading_widgets()->list), 2);
    EXPECT_EQ(app_downloading_count(), 0);
    ASSERT_EQ(qvm_start_task(refused), 0);
    bool counted = wait_until(
        [&] {
            pump();
            return app_downloading_count() == 1;
        },
        30);
    EXPECT_TRUE(counted) << "the started task was not counted";
}

// A re-download makes the new task only once the old one is gone (the manager knows a link
// once); what can refuse it beforehand, a folder that cannot be had, keeps the old task and its
// row, and the box says why. Otherwise the row goes on with the new task of the same link.
TEST_F(DownloadingPage, ARedownloadThatCannotBeMadeKeepsTheOldTask)
{
    app_show_tab(APP_TAB_DOWNLOADING);
    std::string url = "http://127.0.0.1:1/kept.bin";
    std::string folder = folder_ + "\\gone\\deeper";
    ASSERT_EQ(vz_ensure_dir(folder.c_str()), 0);
    uint32_t kept = url_task(url, "kept.bin", folder);
    ASSERT_EQ(qvm_pause_task(kept), 0);
    reach(kept, QVM_TASK_PAUSED);
    // The folder's parent is a file now: the folder cannot be made again.
    std::string on_card = files_.card + "/KXDownload/gone";
    ASSERT_EQ(system(("rm -rf '" + on_card + "' && touch '" + on_card + "'").c_str()), 0);
    redownload(kept);
    EXPECT_TRUE(known(kept)) << "the old task went although the new one could not be made";
    EXPECT_NE(app_task_peers()->downloading_row(kept), nullptr);
    EXPECT_TRUE(box_shown()) << "no box said why";
    close_box();

    // With its folder back the re-download goes through: the old task leaves, its row shows
    // the new task of the same link.
    ASSERT_EQ(system(("rm -f '" + on_card + "'").c_str()), 0);
    redownload(kept);
    EXPECT_FALSE(known(kept));
    uint32_t fresh = only_row_task();
    EXPECT_NE(fresh, 0u);
    EXPECT_NE(fresh, kept);
    EXPECT_STREQ(qvm_get_task_url(fresh), url.c_str());
}


// A re-download the manager would refuse for its name is refused before the old task goes: a file
// of the user's that takes the name keeps the old task, its row and its partial files, and the box
// says why. With the name free again the re-download goes through, and the old task's partial
// files go with it (none is left set aside).
TEST_F(DownloadingPage, ARedownloadRefusedForItsNameKeepsTheOldTaskAndItsFiles)
{
    app_show_tab(APP_TAB_DOWNLOADING);
    uint32_t kept = paused_with_partial_files("held.bin", "partial");
    ASSERT_TRUE(write_linux_file(on_disk("held.bin"), "the user's own"));
    redownload(kept);
    EXPECT_TRUE(known(kept)) << "the old task went although the new one could not be made";
    EXPECT_NE(app_task_peers()->downloading_row(kept), nullptr);
    EXPECT_TRUE(box_shown()) << "no box said why";
    close_box();
    EXPECT_EQ(read_linux_file(on_disk("held.bin.kx")), "partial");
    EXPECT_EQ(read_linux_file(on_disk("held.bin.kx.cfg")), "ranges");
    EXPECT_EQ(read_linux_file(on_disk("held.bin")), "the user's own");

    ASSERT_EQ(unlink(on_disk("held.bin").c_str()), 0);
    redownload(kept);
    EXPECT_FALSE(known(kept));
    EXPECT_FALSE(box_shown());
    EXPECT_NE(read_linux_file(on_disk("held.bin.kx")), "partial");
    EXPECT_NE(read_linux_file(on_disk("held.bin.kx.cfg")), "ranges");
    for (const char* aside : {"held.bin.aside", "held.bin.kx.aside", "held.bin.kx.cfg.aside"})
        EXPECT_FALSE(linux_exists(on_disk(aside))) << aside;
}

// The manager's task service with its creation of a task that starts at once refused as a full
// disk would refuse it; a task made paused is made. A re-download's new task starts at once, and
// the old task it puts back is made paused: so the refusal comes after the old task went.
const MgrTaskOps* g_task_service = nullptr;
MgrTaskOps g_refusing_service{};

int32_t create_refused_unless_paused(const QvmCreateTaskParam* param, uint32_t* task_id)
{
    if (!param->start_paused)
        return VZ_WIN_DISK_FULL;
    return g_task_service->create(param, task_id);
}

// Plugs the refusing service in for its lifetime (on the manager thread, as services plug in).
class CreationRefused {
public:
    CreationRefused()
    {
        EXPECT_EQ(run_on_manager([] {
                      g_task_service = mgr_tasks();
                      g_refusing_service = *g_task_service;
                      g_refusing_service.create = create_refused_unless_paused;
                      mgr_plug_tasks(&g_refusing_service);
                  }),
                  0);
    }
    ~CreationRefused() { EXPECT_EQ(run_on_manager([] { mgr_plug_tasks(g_task_service); }), 0); }
    CreationRefused(const CreationRefused&) = delete;
    CreationRefused& operator=(const CreationRefused&) = delete;
};

// A re-download whose new task the manager refuses once the old task is gone puts the old one
// back: an unfinished task is made again, paused, in its row, with its link, and its partial
// files come back as they were; a finished task's file comes back and its link waits in the URL
// dialog under the box that says why. Nothing is left set aside. The task put back is a task like
// any other: its own re-download, not refused, goes through.
TEST_F(DownloadingPage, ARedownloadRefusedAfterTheOldTaskWentPutsItBack)
{
    app_show_tab(APP_TAB_DOWNLOADING);
    const std::string partial = pattern_bytes(70000, 5);
    uint32_t old_id = paused_with_partial_files("back.bin", partial);
    std::string done_bytes = pattern_bytes(90000, 7);
    uint32_t done = download("done.bin", done_bytes);
    finish(done);
    const std::vector<std::string> aside = {"back.bin.kx.aside", "back.bin.kx.cfg.aside", "done.bin.aside"};
    {
        CreationRefused refused;
        redownload(old_id);
        EXPECT_TRUE(box_shown()) << "no box said why";
        close_box();
        EXPECT_FALSE(known(old_id));
        uint32_t back = only_row_task();
        QvmTaskInfo info{};
        ASSERT_EQ(qvm_get_task_info(back, &info), 0) << "the row holds no task";
        EXPECT_EQ(info.state, uint32_t{QVM_TASK_PAUSED});
        EXPECT_STREQ(info.file_name, "back.bin");
        EXPECT_STREQ(qvm_get_task_url(back), "http://127.0.0.1:1/back.bin");
        EXPECT_TRUE(read_linux_file(on_disk("back.bin.kx")) == partial)
            << "the partial file did not come back as it was";
        EXPECT_EQ(read_linux_file(on_disk("back.bin.kx.cfg")), "ranges");
        old_id = back;

        // The finished task, from the completed page.
        ASSERT_EQ(qvm_get_task_info(done, &info), 0);
        app_confirm_redownload(&info);
        ASSERT_TRUE(box_shown());
        key(TK_KEY_ENTER, ui_window_top_modal(main_));
        EXPECT_FALSE(known(done));
        EXPECT_EQ(rows_of_task(done), 0);
        EXPECT_TRUE(read_linux_file(on_disk("done.bin")) == done_bytes)
            << "the file did not come back as it was";
        // The box that says why, over the dialog that holds the link.
        Window* box = ui_window_top_modal(main_);
        ASSERT_NE(box, main_) << "no box said why";
        ASSERT_EQ(ui_window_hide(box), 0);
        ASSERT_EQ(ui_window_destroy(box), 0);
        pump();
        Window* dialog = ui_window_top_modal(main_);
        DialogForm* form = dialog != main_ ? dialog_form_of(&dialog->widget) : nullptr;
        ASSERT_NE(form, nullptr) << "the link's dialog did not open";
        Widget* link_row = dialog_form_control(form, APP_ROW_LINK);
        ASSERT_NE(link_row, nullptr);
        char link[QVM_URL_MAX + 1] = {};
        int32_t rc = ui_widget_get_type(link_row) == WIDGET_LABEL
                         ? ui_label_get_text(link_row, link, int32_t(sizeof link - 1))
                         : ui_edit_get_text(link_row, link, int32_t(sizeof link - 1));
        EXPECT_GE(rc, 0);
        EXPECT_EQ(std::string(link), "http://127.0.0.1:" + std::to_string(nginx_.http_port()) + "/done.bin");
        close_box();
        for (const std::string& name : aside)
            EXPECT_FALSE(linux_exists(on_disk(name))) << name;
    }
    redownload(old_id);
    EXPECT_FALSE(box_shown());
    EXPECT_FALSE(known(old_id));
    uint32_t fresh = only_row_task();
    EXPECT_NE(fresh, 0u);
    EXPECT_STREQ(qvm_get_task_url(fresh), "http://127.0.0.1:1/back.bin");
}

// "任务详细信息" says what a task is: a failed task its link, name and folder, the state "失败" and
// the cause in words with its code, and the time left; a content-id task the link it was made
// from (its user data); a finished task when it finished, no time left and no cause.
TEST_F(DownloadingPage, TheDetailsSayTheTasksLinkStateAndCause)
{
    app_show_tab(APP_TAB_DOWNLOADING);
    uint32_t missing = failed_task("missing.bin", "missing.bin");
    const char cid[] = "00112233445566778899AABBCCDDEEFF01234567";
    std::string cid_link = "http://127.0.0.1:1/cid.bin";
    ASSERT_EQ(app_create_url_task(cid_link.c_str(), cid_link.size(), nullptr, 0, nullptr, 0, "cid.bin", 7,
                                  folder_.c_str(), folder_.size(), cid),
              0);
    uint32_t by_cid = 0;
    for (uint32_t id : row_tasks())
        by_cid = id != missing ? id : by_cid;
    uint32_t done = download("done.bin", pattern_bytes(5000, 1));
    finish(done);

    // The rows of the details of a task (id, text) as the dialog shows them.
    auto details = [this](uint32_t id) {
        std::map<int32_t, std::string> rows;
        QvmTaskInfo info{};
        EXPECT_EQ(qvm_get_task_info(id, &info), 0) << id;
        app_open_task_detail(&info);
        pump();
        Window* window = ui_window_top_modal(main_);
        DialogForm* form = window != main_ ? dialog_form_of(&window->widget) : nullptr;
        EXPECT_NE(form, nullptr) << "no details of task " << id;
        for (int32_t row = 0; form && row <= 8; ++row) {
            char text[600] = {};
            if (Widget* label = dialog_form_control(form, row))
                rows[row] = ui_label_get_text(label, text, int32_t(sizeof text - 1)) >= 0 ? text : "?";
        }
        close_box();
        return rows;
    };
    std::map<int32_t, std::string> failed = details(missing);
    EXPECT_EQ(failed[0], "http://127.0.0.1:" + std::to_string(nginx_.http_port()) + "/missing.bin");
    EXPECT_EQ(failed[1], "missing.bin");
    EXPECT_EQ(failed[3], gbk("失败"));
    EXPECT_EQ(failed[4].rfind(gbk("文件不存在("), 0), 0u) << failed[4];
    EXPECT_EQ(failed.count(7), 0u);
    EXPECT_EQ(failed.count(8), 1u);
    EXPECT_EQ(details(by_cid)[0], cid_link);
    std::map<int32_t, std::string> finished = details(done);
    EXPECT_EQ(finished[3], gbk("完成"));
    EXPECT_EQ(finished.count(4), 0u);
    EXPECT_EQ(finished.count(7), 1u);
    EXPECT_EQ(finished.count(8), 0u);
}

// "任务排序" with one task of each state (one running at a time): running, waiting, paused,
// failed.
TEST_F(DownloadingPage, SortPutsTheRowsInTheOrderOfTheStates)
{
    app_show_tab(APP_TAB_DOWNLOADING);
    ASSERT_EQ(qvm_set_max_running_tasks(1), 0);
    uint32_t failed = failed_task("missing.bin", "missing.bin");
    uint32_t paused = paused_task("paused.bin");
    // Nothing listens at port 1: the running task tries again and again, the waiting one waits.
    uint32_t running = url_task("http://127.0.0.1:1/running.bin", "running.bin");
    reach(running, QVM_TASK_RUNNING);
    uint32_t waiting = url_task("http://127.0.0.1:1/waiting.bin", "waiting.bin");
    reach(waiting, QVM_TASK_WAITING);
    ASSERT_EQ(row_tasks(), (std::vector<uint32_t>{failed, paused, running, waiting}));
    app_sort_downloads();
    pump();
    EXPECT_EQ(row_tasks(), (std::vector<uint32_t>{running, waiting, paused, failed}));
}

// "全部开始" starts the failed tasks before the paused ones: with one task running at a time, the
// failed task (its file there by now, served slowly) runs and the paused one, older, waits.
TEST_F(DownloadingPage, StartAllStartsTheFailedTasksFirst)
{
    app_show_tab(APP_TAB_DOWNLOADING);
    ASSERT_EQ(qvm_set_max_running_tasks(1), 0);
    uint32_t paused = paused_task("paused.bin");
    uint32_t failed = failed_task("slow/late.bin", "late.bin");
    ASSERT_TRUE(nginx_.put("late.bin", pattern_bytes(4 << 20, 9)));
    Menu* ops = app_downloading_widgets()->task_entries[0];
    ASSERT_NE(ops, nullptr);
    Menu* start_all = ui_menu_item_at(ops, 3);
    ASSERT_NE(start_all, nullptr);
    ASSERT_STREQ(start_all->caption, kTextMenuStartAll);
    start_all->command();
    bool one_runs = wait_until(
        [&] {
            pump();
            QvmTaskInfo a{}, b{};
            return qvm_get_task_info(failed, &a) == 0 && qvm_get_task_info(paused, &b) == 0 &&
                   (a.state == QVM_TASK_RUNNING || b.state == QVM_TASK_RUNNING);
        },
        30);
    ASSERT_TRUE(one_runs);
    QvmTaskInfo info{};
    ASSERT_EQ(qvm_get_task_info(failed, &info), 0);
    EXPECT_EQ(info.state, uint32_t{QVM_TASK_RUNNING});
    ASSERT_EQ(qvm_get_task_info(paused, &info), 0);
    EXPECT_EQ(info.state, uint32_t{QVM_TASK_WAITING});
}

// A download that fails for a full disk (the card has 100 KB free, the engine keeps 500 KB)
// gives the box "磁盘空间已满!", which stays until it is answered.
TEST_F(DownloadingPage, ADiskFullFailureSaysSoInABoxThatStays)
{
    app_show_tab(APP_TAB_DOWNLOADING);
    sim_free_space_set("\\Storage Card", 100 * 1024);
    uint32_t id = download("big.bin", pattern_bytes(70000, 4));
    reach(id, QVM_TASK_FAILED);
    QvmTaskInfo info{};
    ASSERT_EQ(qvm_get_task_info(id, &info), 0);
    EXPECT_EQ(cause_kind(int32_t(info.failure_code)), CAUSE_DISK_FULL) << info.failure_code;
    EXPECT_EQ(box_text(), gbk("磁盘空间已满!"));
    (void)null_host_advance(host_, 5000);
    EXPECT_EQ(box_text(), gbk("磁盘空间已满!")) << "the box went by itself";
    key(TK_KEY_ENTER, ui_window_top_modal(main_));
    EXPECT_FALSE(box_shown());
}
}  // namespace
