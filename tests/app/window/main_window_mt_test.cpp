// The main window on the null host with the real manager (its own thread): tabs by key and by
// pen with the sliding strip, the page sets of the empty pages, the status line and the clock on
// the steered clock, the message and confirm boxes, and the floating window (shown by the
// window-state hook, tap and drag, its place kept across a restart); input and a hand-over that
// come while a message box shows.
#include "app/download/downloading_page.h"
#include "app/offline/offline_page.h"
#include "app/player/play_list_page.h"
#include "app/shell/app_start.h"
#include "app/shell/handover.h"
#include "app/shell/app_state.h"
#include "app/window/floating_window.h"
#include "app/window/layout.h"
#include "app/window/main_window.h"
#include "app/window/ui_helpers.h"

#include "tests/app/support/app_env.h"
#include "tests/engine/net/support/servers.h"
#include "tests/manager/support/manager_env.h"
#include "tests/toolkit/support/gbk.h"

#include "toolkit/controls/label.h"
#include "toolkit/host/null_host.h"
#include "toolkit/image/image.h"
#include "toolkit/ui/key_codes.h"
#include "toolkit/ui/ui_context.h"

#include "manager/qvm_api.h"
#include "platform/sim_conn_manager.h"
#include "platform/sim_device.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

std::string label_text(Widget* label)
{
    char text[128] = {};
    EXPECT_EQ(ui_label_get_text(label, text, sizeof text), 0);
    return text;
}

Rect window_rect(Widget* widget)
{
    Rect rect{};
    EXPECT_EQ(ui_widget_window_rect(widget, &rect), 0);
    return rect;
}

// The wall clock steered to a UTC time of day (the zone is UTC for the test).
void set_wall_clock(int hour, int minute, int second)
{
    sim_clock_set_wall_offset(0);
    int64_t now_ms = sim_clock_wall_ms();
    int64_t day_start = now_ms - now_ms % 86400000;
    int64_t target = day_start + ((hour * 60 + minute) * 60 + second) * 1000ll;
    sim_clock_set_wall_offset(target - now_ms);
}

int g_yes = 0;
int g_no = 0;
int32_t count_yes(Widget* target, int32_t id, uintptr_t param, int32_t* handled)
{
    ++g_yes;
    return app_close_window(target, id, param, handled);
}
int32_t count_no(Widget* target, int32_t id, uintptr_t param, int32_t* handled)
{
    ++g_no;
    return app_close_window(target, id, param, handled);
}

class MainWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void SetUp() override
    {
        sim_resource_folder_set(generated_resource_folder().c_str());
        ASSERT_EQ(app_platform_start(), 0);
        // Downloads with loopback as the machine's only interface.
        ASSERT_TRUE(write_linux_file(tree_.program + "/qvm.cfg", simulated_connection()));
        start();
    }
    void TearDown() override
    {
        stop();
        sim_conn_reset();
        sim_clock_reset();
        app_platform_stop();
    }
    void start()
    {
        host_ = null_host_create(Size{240, 320});
        ASSERT_NE(host_, nullptr);
        ASSERT_EQ(app_ui_start(null_host_port(host_), APP_SPLASH_TICK_MS), 0);
        ASSERT_EQ(null_host_advance(host_, APP_SPLASH_TICK_MS), 1);
        shell_ = app_shell();
        ASSERT_NE(shell_->main_window, nullptr);
        main_ = shell_->main_window;
        (void)null_host_pump(host_);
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
    void key(int32_t code, Window* window = nullptr)
    {
        ASSERT_EQ(null_host_key(host_, window, UI_MSG_HOST_KEY_DOWN, code, 0), 0);
        (void)null_host_pump(host_);
    }
    void click(Widget* widget)
    {
        Rect r = window_rect(widget);
        int32_t x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;
        ASSERT_EQ(null_host_pen(host_, main_, UI_MSG_LEFT_DOWN, x, y, 0), 0);
        ASSERT_EQ(null_host_pen(host_, main_, UI_MSG_LEFT_UP, x, y, 0), 0);
        (void)null_host_pump(host_);
    }
    // The slides step on a 100 ms timer: the clock moves in such steps.
    void advance(uint32_t ms)
    {
        for (uint32_t done = 0; done < ms; done += 100)
            (void)null_host_advance(host_, ms - done < 100 ? ms - done : 100);
    }
    void settle() { advance(600); }
    int32_t strip_x() const
    {
        return shell_->tab_strip->x;
    }

    DeviceTree tree_;
    NullHost* host_ = nullptr;
    AppShell* shell_ = nullptr;
    Window* main_ = nullptr;
};

}  // namespace

TEST_F(MainWindow, ArrowKeysWalkTheTabsAndTheStripSlides)
{
    const LayoutRecord* l = layout_current();
    int32_t w = l->rc_tab_portal.right - l->rc_tab_portal.left;
    int32_t d = l->rc_tab_downloading.right;
    ASSERT_EQ(w, 35);
    ASSERT_EQ(d, 75);
    // Tab, strip position after the key settled.
    struct Step {
        int32_t key;
        uint32_t tab;
        int32_t strip;
    } const steps[] = {
        {TK_KEY_LEFT, 0, 0},     // no wrap from 0
        {TK_KEY_RIGHT, 1, 0},
        {TK_KEY_RIGHT, 2, 0},
        {TK_KEY_RIGHT, 3, -w},   // tabs 1-3 in view
        {TK_KEY_RIGHT, 4, -d},   // tabs 2-4
        {TK_KEY_RIGHT, 4, -d},   // no wrap from 4
        {TK_KEY_LEFT, 3, -d},
        {TK_KEY_LEFT, 2, -d},
        {TK_KEY_LEFT, 1, -w},
        {TK_KEY_LEFT, 0, 0},
    };
    for (const Step& s : steps) {
        key(s.key);
        EXPECT_EQ(app_get_current_tab(), s.tab) << "key " << s.key;
        settle();
        EXPECT_FALSE(app_tab_strip_sliding());
        EXPECT_EQ(strip_x(), s.strip) << "tab " << s.tab;
    }
    // A key while the strip slides is ignored; once it rests the next key counts.
    key(TK_KEY_RIGHT);
    key(TK_KEY_RIGHT);
    key(TK_KEY_RIGHT);
    EXPECT_TRUE(app_tab_strip_sliding());
    EXPECT_EQ(app_get_current_tab(), 3u);
    key(TK_KEY_RIGHT);
    EXPECT_EQ(app_get_current_tab(), 3u);
    // Six steps of 100 ms from the start: 0, 100, ..., 500.
    advance(500);
    EXPECT_TRUE(app_tab_strip_sliding());
    key(TK_KEY_LEFT);
    EXPECT_EQ(app_get_current_tab(), 3u);
    advance(100);
    EXPECT_FALSE(app_tab_strip_sliding());
    EXPECT_EQ(strip_x(), -w);
    key(TK_KEY_RIGHT);
    EXPECT_EQ(app_get_current_tab(), 4u);
}

TEST_F(MainWindow, InLandscapeNoSlideRuns)
{
    ASSERT_EQ(null_host_rotate(host_), 0);
    ASSERT_TRUE(layout_is_landscape());
    int32_t rest = strip_x();
    for (uint32_t tab = 1; tab <= 4; ++tab) {
        key(TK_KEY_RIGHT);
        EXPECT_EQ(app_get_current_tab(), tab);
        EXPECT_FALSE(app_tab_strip_sliding());
        EXPECT_EQ(strip_x(), rest);
    }
    // Back to portrait on tab 4: the strip is placed again so that tab 4 shows.
    ASSERT_EQ(null_host_rotate(host_), 0);
    settle();
    EXPECT_EQ(strip_x(), -layout_current()->rc_tab_downloading.right);
    EXPECT_TRUE(shell_->tab_offline->shown);
}

TEST_F(MainWindow, TabButtonsByPenShowTheEmptyPages)
{
    // What each page shows and focuses (no member logged in, every list empty).
    click(shell_->tab_completed);
    EXPECT_EQ(app_get_current_tab(), 2u);
    EXPECT_FALSE(shell_->page_view->shown);
    EXPECT_FALSE(app_downloading_widgets()->notice->shown);

    click(shell_->tab_downloading);
    EXPECT_EQ(app_get_current_tab(), 1u);
    EXPECT_TRUE(app_downloading_widgets()->notice->shown);
    EXPECT_TRUE(app_downloading_widgets()->notice->focused);
    EXPECT_FALSE(shell_->page_view->shown);

    click(shell_->tab_portal);
    EXPECT_EQ(app_get_current_tab(), 0u);
    EXPECT_TRUE(shell_->page_view->shown);
    EXPECT_FALSE(app_downloading_widgets()->notice->shown);

    // Tabs 3 and 4 come into view with the keys, then their buttons take the pen.
    key(TK_KEY_RIGHT);
    key(TK_KEY_RIGHT);
    key(TK_KEY_RIGHT);
    settle();
    key(TK_KEY_RIGHT);
    settle();
    EXPECT_EQ(app_get_current_tab(), 4u);
    EXPECT_TRUE(app_offline_widgets()->login_notice->shown);
    EXPECT_TRUE(app_offline_widgets()->login_button->shown);
    EXPECT_TRUE(app_offline_widgets()->login_button->focused);
    click(shell_->tab_player);
    EXPECT_EQ(app_get_current_tab(), 3u);
    EXPECT_TRUE(app_play_list_widgets()->notice->shown);
    EXPECT_FALSE(app_offline_widgets()->login_notice->shown);
    EXPECT_FALSE(app_offline_widgets()->login_button->shown);
    click(shell_->tab_offline);
    EXPECT_EQ(app_get_current_tab(), 4u);
    EXPECT_FALSE(app_play_list_widgets()->notice->shown);
    EXPECT_TRUE(app_offline_widgets()->login_notice->shown);
}

TEST_F(MainWindow, StatusLineAndClockFollowTheSteeredClock)
{
    EXPECT_EQ(label_text(shell_->status_label), "");
    advance(APP_STATUS_PERIOD_MS - 1);
    EXPECT_EQ(label_text(shell_->status_label), "");
    advance(1);
    // No access point chosen: the system default, nothing received yet.
    EXPECT_EQ(label_text(shell_->status_label), gbk("系统默认") + " - 0.0K/s - 0M");

    set_wall_clock(9, 5, 30);
    app_update_clock();
    EXPECT_EQ(label_text(shell_->clock_label), "09:05");
    // The minute turns; the label follows at the next tick, at most 50 s later.
    set_wall_clock(9, 6, 10);
    advance(30000);
    EXPECT_EQ(label_text(shell_->clock_label), "09:05");
    set_wall_clock(21, 59, 0);
    advance(20000);
    EXPECT_EQ(label_text(shell_->clock_label), "21:59");
}

TEST_F(MainWindow, MessageBoxClosesAfterItsTimeOrByKey)
{
    std::string text = gbk("任务已存在");
    ASSERT_EQ(app_message_box(text.c_str(), uint32_t(text.size()), APP_BOX_INFO), 0);
    Window* box = ui_window_top_modal(main_);
    ASSERT_NE(box, main_);
    uint32_t serial = box->widget.serial;
    (void)null_host_advance(host_, APP_MESSAGE_BOX_MS - 1);
    EXPECT_TRUE(ui_serial_is_live(serial));
    (void)null_host_advance(host_, 1);
    (void)null_host_pump(host_);
    EXPECT_FALSE(ui_serial_is_live(serial));
    EXPECT_EQ(ui_window_top_modal(main_), main_);

    for (int32_t code : {TK_KEY_ENTER, TK_KEY_LEFT_SOFT}) {
        ASSERT_EQ(app_message_box(text.c_str(), uint32_t(text.size()), APP_BOX_INFO), 0);
        serial = ui_window_top_modal(main_)->widget.serial;
        key(code);
        EXPECT_FALSE(ui_serial_is_live(serial)) << code;
    }
    EXPECT_EQ(app_message_box(nullptr, 3, 0), INVALID_ARGUMENT);
}

// A tap or a key while a message box shows closes the box and then does what it would have done
// without it; a tap on the box itself only closes it.
TEST_F(MainWindow, MessageBoxPassesInputOn)
{
    std::string text = gbk("文件名已更改!");
    auto centre = [](Rect r) { return Point{(r.left + r.right) / 2, (r.top + r.bottom) / 2}; };
    Rect box_rect = layout_current()->rc_confirm_box;
    struct Case {
        const char* what;
        bool pen;
        Point point;  // screen point of a tap
        int32_t key;
        uint32_t tab;  // the current tab afterwards (the portal tab before)
    } const cases[] = {
        {"tap on a tab", true, centre(window_rect(shell_->tab_completed)), 0, 2},
        {"tap on the box", true, Point{box_rect.left + 4, box_rect.top + 4}, 0, 0},
        {"arrow key", false, {}, TK_KEY_RIGHT, 1},
    };
    for (const Case& c : cases) {
        key(TK_KEY_LEFT);  // the strip only moves from rest: the portal tab again
        click(shell_->tab_portal);
        settle();
        ASSERT_EQ(app_get_current_tab(), 0u) << c.what;
        ASSERT_EQ(app_message_box(text.c_str(), uint32_t(text.size()), APP_BOX_INFO), 0);
        Window* box = ui_window_top_modal(main_);
        ASSERT_NE(box, main_);
        uint32_t serial = box->widget.serial;
        if (c.pen) {
            // As real input: a screen point, the target chosen by the window manager.
            ASSERT_EQ(null_host_pen(host_, nullptr, UI_MSG_LEFT_DOWN, c.point.x, c.point.y, 0), 0);
            ASSERT_EQ(null_host_pen(host_, nullptr, UI_MSG_LEFT_UP, c.point.x, c.point.y, 0), 0);
            (void)null_host_pump(host_);
        } else {
            key(c.key);
        }
        EXPECT_FALSE(ui_serial_is_live(serial)) << c.what;
        EXPECT_EQ(ui_window_top_modal(main_), main_) << c.what;
        EXPECT_EQ(app_get_current_tab(), c.tab) << c.what;
        settle();
    }
}

// Links handed over by a second start while a message box shows open their dialog, which stays
// when the box's time would have been up (it went with the box before).
TEST_F(MainWindow, HandOverDuringAMessageBoxOpensItsDialog)
{
    std::string text = gbk("任务已存在");
    ASSERT_EQ(app_message_box(text.c_str(), uint32_t(text.size()), APP_BOX_INFO), 0);
    uint32_t box = ui_window_top_modal(main_)->widget.serial;
    const char link[] = "http://127.0.0.1:9/file.bin\r\n\t\t\t";
    std::vector<uint8_t> bytes;
    for (const char* p = link; *p; ++p) {
        bytes.push_back(uint8_t(*p));
        bytes.push_back(0);
    }
    AppCopyData record{0, uint32_t(bytes.size()), bytes.data()};
    ASSERT_EQ(app_take_copy_data(&record), 0);
    (void)null_host_pump(host_);
    EXPECT_FALSE(ui_serial_is_live(box));
    Window* dialog = ui_window_top_modal(main_);
    ASSERT_NE(dialog, main_);
    uint32_t serial = dialog->widget.serial;
    (void)null_host_advance(host_, 2 * APP_MESSAGE_BOX_MS);
    (void)null_host_pump(host_);
    ASSERT_TRUE(ui_serial_is_live(serial));
    EXPECT_TRUE(dialog->widget.shown);
    EXPECT_EQ(ui_window_top_modal(main_), dialog);
    key(TK_KEY_RIGHT_SOFT);  // "取消"
    EXPECT_FALSE(ui_serial_is_live(serial));
}

TEST_F(MainWindow, ConfirmBoxAnswersYesAndNo)
{
    std::string text = gbk("您确定退出手机Korvane?");
    struct Case {
        int32_t key;
        int yes, no;
    } const cases[] = {
        {TK_KEY_RIGHT_SOFT, 0, 1},
        {TK_KEY_ENTER, 1, 0},
        {TK_KEY_LEFT_SOFT, 1, 0},
    };
    for (const Case& c : cases) {
        g_yes = g_no = 0;
        ASSERT_EQ(app_confirm_box(text.c_str(), uint32_t(text.size()), count_yes, count_no), 0);
        uint32_t serial = ui_window_top_modal(main_)->widget.serial;
        // The box stays until it is answered.
        (void)null_host_advance(host_, 5000);
        EXPECT_TRUE(ui_serial_is_live(serial));
        key(c.key);
        EXPECT_EQ(g_yes, c.yes) << c.key;
        EXPECT_EQ(g_no, c.no) << c.key;
        EXPECT_FALSE(ui_serial_is_live(serial));
    }
    // By pen: the left button says yes.
    g_yes = g_no = 0;
    ASSERT_EQ(app_confirm_box(text.c_str(), uint32_t(text.size()), count_yes, count_no), 0);
    Window* box = ui_window_top_modal(main_);
    Rect r = layout_current()->rc_confirm_button_left;
    int32_t x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;
    ASSERT_EQ(null_host_pen(host_, box, UI_MSG_LEFT_DOWN, x, y, 0), 0);
    ASSERT_EQ(null_host_pen(host_, box, UI_MSG_LEFT_UP, x, y, 0), 0);
    (void)null_host_pump(host_);
    EXPECT_EQ(g_yes, 1);
    EXPECT_EQ(g_no, 0);
}

TEST_F(MainWindow, FloatingWindowShowsInTheBackgroundAndKeepsItsPlace)
{
    Window* floating = shell_->floating_window;
    ASSERT_NE(floating, nullptr);
    void* handle = floating->widget.handle;
    EXPECT_FALSE(null_host_window_state(handle).shown);
    // The return key sends the application to the background.
    key(TK_KEY_RIGHT_SOFT);
    EXPECT_EQ(null_host_show_command(host_), HOST_SHOW_MINIMIZE);
    EXPECT_TRUE(null_host_window_state(handle).shown);

    // A touch's length is read from the tick clock, steered here by hand.
    sim_clock_set_manual(sim_clock_tick_ms());
    // A touch of 299 ms is a tap: the application comes back and the window goes.
    ASSERT_EQ(null_host_pen(host_, floating, UI_MSG_LEFT_DOWN, 10, 10, 0), 0);
    sim_clock_advance(FLOATING_DRAG_MS - 1);
    ASSERT_EQ(null_host_pen(host_, floating, UI_MSG_LEFT_UP, 10, 10, 0), 0);
    EXPECT_EQ(null_host_show_command(host_), FLOATING_SHOW_RESTORE);
    EXPECT_FALSE(null_host_window_state(handle).shown);

    // A touch whose release never came (it went to another window) does not make the next,
    // short touch a drag: every press starts a touch of its own.
    key(TK_KEY_RIGHT_SOFT);
    ASSERT_EQ(null_host_pen(host_, floating, UI_MSG_LEFT_DOWN, 10, 10, 0), 0);
    sim_clock_advance(5 * FLOATING_DRAG_MS);
    ASSERT_EQ(null_host_pen(host_, floating, UI_MSG_LEFT_DOWN, 10, 10, 0), 0);
    sim_clock_advance(10);
    ASSERT_EQ(null_host_pen(host_, floating, UI_MSG_LEFT_UP, 10, 10, 0), 0);
    EXPECT_EQ(null_host_show_command(host_), FLOATING_SHOW_RESTORE);
    EXPECT_FALSE(null_host_window_state(handle).shown);

    // 300 ms is a drag: the window follows the pen and its place is kept.
    key(TK_KEY_RIGHT_SOFT);
    Rect before = null_host_window_state(handle).rect;
    ASSERT_EQ(null_host_pen(host_, floating, UI_MSG_LEFT_DOWN, 16, 16, 0), 0);
    ASSERT_EQ(null_host_pen(host_, floating, UI_MSG_PEN_MOVE, 16 + 40, 16 + 100, 0), 0);
    sim_clock_advance(FLOATING_DRAG_MS);
    ASSERT_EQ(null_host_pen(host_, floating, UI_MSG_LEFT_UP, 16, 16, 0), 0);
    sim_clock_reset();
    (void)null_host_pump(host_);
    EXPECT_EQ(null_host_show_command(host_), HOST_SHOW_MINIMIZE);
    EXPECT_TRUE(null_host_window_state(handle).shown);
    Rect after = null_host_window_state(handle).rect;
    EXPECT_EQ(floating->widget.x, after.left);
    EXPECT_EQ(after.left, before.left + 40);
    EXPECT_EQ(after.top, before.top + 100);
    int32_t left = -1, top = -1;
    ASSERT_EQ(qvm_get_config_int("ui.floating_wnd.left", &left), 0);
    ASSERT_EQ(qvm_get_config_int("ui.floating_wnd.top", &top), 0);
    EXPECT_EQ(left, after.left);
    EXPECT_EQ(top, after.top);

    // After a restart the window stands where it was left.
    stop();
    std::string cfg = read_linux_file(tree_.program + "/qvm.cfg");
    EXPECT_NE(cfg.find("ui.floating_wnd.left"), std::string::npos) << cfg;
    start();
    EXPECT_EQ(shell_->floating_window->widget.x, after.left);
    EXPECT_EQ(shell_->floating_window->widget.y, after.top);
}

TEST_F(MainWindow, FloatingWindowFollowsItsSetting)
{
    Window* floating = shell_->floating_window;
    void* handle = floating->widget.handle;
    // Window state x setting: shown?
    struct Case {
        int32_t setting;
        int32_t state;
        bool shown;
    } const cases[] = {
        {0, 3, true}, {1, 3, false}, {2, 3, false}, {0, 1, false}, {2, 1, false},
        {0, 0, true}, {1, 0, false}, {2, 0, true},  {0, 7, false}, {0, 2, false},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(qvm_set_config_int("ui.floating_window", c.setting), 0);
        floating_window_update(c.state);
        EXPECT_EQ(null_host_window_state(handle).shown != 0, c.shown) << c.setting << " " << c.state;
    }
    // Off: minimising never shows it.
    ASSERT_EQ(qvm_set_config_int("ui.floating_window", 1), 0);
    key(TK_KEY_RIGHT_SOFT);
    EXPECT_FALSE(null_host_window_state(handle).shown);
}

// The floating window shows one running task per paint, turning over them; with more running
// than the five it asks the manager for, it turns over the first five (the manager gives them with
// NOT_ENOUGH_BUFFER and the whole count, which the window took for "none running" and showed its
// idle picture).
TEST_F(MainWindow, FloatingWindowTurnsOverManyRunningTasks)
{
    // Every request is answered with a header and then silence: the tasks stay running.
    ScriptedServer server;
    ASSERT_TRUE(server.start(
        [&](int fd) {
            std::string request;
            if (!ScriptedServer::read_until(fd, "\r\n\r\n", &request))
                return;
            ScriptedServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n");
            server.hold_open(fd);
        },
        true));
    ASSERT_EQ(qvm_set_max_running_tasks(7), 0);
    std::string folder = qvm_get_download_path();
    std::vector<uint32_t> ids;
    for (int i = 0; i < 7; ++i) {
        std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/f" + std::to_string(i) + ".bin";
        uint32_t id = 0;
        ASSERT_EQ(create_url_task(url, folder.c_str(), &id), 0) << i;
        ids.push_back(id);
        (void)qvm_start_task(id);  // a new task may have started already
    }
    uint32_t running = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            running = 0;
            (void)qvm_get_task_ids(1, nullptr, &running);
            return running == 7;
        },
        20))
        << running << " running";
    Widget* floating = &shell_->floating_window->widget;
    Size size{};
    ASSERT_EQ(ui_widget_get_size(floating, &size), 0);
    Image* canvas = gfx_image_create(size, 32, 0);
    ASSERT_NE(canvas, nullptr);
    for (int paint = 0; paint < 6; ++paint) {
        int32_t before = *app_floating_rotation();
        floating_paint(floating, canvas, nullptr);
        EXPECT_EQ(*app_floating_rotation(), before + 1) << "paint " << paint << " showed no running task";
    }
    EXPECT_EQ(gfx_image_free(canvas), 0);
    for (uint32_t id : ids)
        EXPECT_EQ(qvm_delete_task(id, 1), 0);
    server.stop();
}
