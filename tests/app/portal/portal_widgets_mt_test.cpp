// The portal page on the null host with the real manager (its own thread), at the build's default
// portal host (under ".invalid"; the test's resolver table knows no such name): the home page of
// the screen class, the search box's input dialog and category popup (the input dialog answered by
// the null host's scripted user), the search address pushed on the page view and ending on the
// failure page without a hang, the category choice's cancel, the box's hint, and the page view's
// history keys; with the data connection up, a search at a host the name lookup does not know
// fails at the lookup's answer under a box that says why; made before the connection is up, the
// same search says it once the connection came up and the search ran.
#include "app/app_status.h"
#include "app/portal/portal_page.h"
#include "app/portal/portal_widgets.h"
#include "app/settings/settings_dialog.h"
#include "app/shell/app_start.h"
#include "app/shell/app_state.h"
#include "tests/app/support/app_env.h"
#include "tests/manager/support/manager_settle.h"
#include "tests/toolkit/support/gbk.h"
#include "toolkit/host/null_host.h"
#include "toolkit/page/page_view.h"
#include "toolkit/ui/ui_context.h"
#include "manager/http/http_service.h"
#include "manager/qvm_api.h"
#include "platform/sim_conn_manager.h"
#include "platform/sim_device.h"
#include "tests/base/file/support/device_tree.h"
#include "toolkit/window/window.h"
#include "base/trace/trace.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace {

constexpr int32_t kKeyDown = 40;
constexpr int32_t kKeyEnter = 14;
constexpr int32_t kKeyRightSoft = 3;
constexpr int32_t kKeyFour = 52;
constexpr int32_t kKeySix = 54;

class PortalPage : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The resolver table in use: names outside it fail at once, none reaches a real resolver.
        sim_resolver_set("portal.test", inet_addr("127.0.0.1"));
        sim_resource_folder_set(generated_resource_folder().c_str());
        ASSERT_EQ(app_platform_start(), 0);
        host_ = app_start_on_null_host(240, 320);
        ASSERT_NE(host_, nullptr);
        view_ = page_view_of(app_shell()->page_view);
        ASSERT_NE(view_, nullptr);
    }
    void TearDown() override
    {
        if (host_)
            (void)run_until([] { return http_service_all_ended(); });
        app_stop_on_null_host(host_);
        sim_resolver_reset();
        sim_clock_reset();
        app_platform_stop();
    }
    // Runs the UI loop until done() (20 s of real time at most), the manager's clock moving with it.
    bool run_until(const std::function<bool()>& done)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            (void)null_host_pump(host_);
            if (done())
                return true;
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            sim_clock_advance(5);
            (void)manager_settle();
        }
    }
    void key(int32_t code, Window* window = nullptr)
    {
        ASSERT_EQ(null_host_key(host_, window, UI_MSG_HOST_KEY_DOWN, code, 0), 0);
        (void)null_host_pump(host_);
    }
    void tap(Widget* widget)
    {
        Rect r{};
        ASSERT_EQ(ui_widget_window_rect(widget, &r), 0);
        int32_t x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;
        Window* main = app_shell()->main_window;
        ASSERT_EQ(null_host_pen(host_, main, UI_MSG_LEFT_DOWN, x, y, 0), 0);
        ASSERT_EQ(null_host_pen(host_, main, UI_MSG_LEFT_UP, x, y, 0), 0);
        (void)null_host_pump(host_);
    }
    // A tap on the search box with the input dialog's answer queued.
    void search(const char* typed)
    {
        NullHostAnswer answer{1, typed, 0};
        ASSERT_EQ(null_host_push_answer(host_, &answer), 0);
        tap(app_portal_widgets()->search_box);
        EXPECT_EQ(null_host_answers_left(host_), 0);
    }
    std::string current_url() const
    {
        return view_->current && view_->current->url ? view_->current->url : "";
    }

    NullHost* host_ = nullptr;
    PageView* view_ = nullptr;
};

}  // namespace

TEST_F(PortalPage, SearchByCategoryEndsOnTheFailurePageAtTheDefaultHost)
{
    // The home page of the 240x320 class, read from the resource folder under the live address.
    EXPECT_EQ(current_url(), "http://search.korvane.invalid/wap_index?sr=240x320&x=1");
    ASSERT_NE(view_->current, nullptr);
    EXPECT_NE(view_->current->first_block, nullptr);
    EXPECT_EQ(view_->drag_threshold, 8);
    EXPECT_TRUE(app_portal_search_shows_hint());
    EXPECT_EQ(std::string(app_portal_search_text()), gbk("按#号或点击开始搜索"));

    // With the hint in the box the input starts empty: OK on the untouched field searches nothing.
    search(nullptr);
    EXPECT_EQ(app_portal_category_window(), nullptr);
    EXPECT_TRUE(app_portal_search_shows_hint());

    // A typed search: the box shows it, the category choice opens on its first of four rows
    // (no "取消" among them); its right soft key cancels and loads nothing.
    search("音乐");
    ASSERT_NE(app_portal_category_window(), nullptr);
    EXPECT_FALSE(app_portal_search_shows_hint());
    EXPECT_EQ(std::string(app_portal_search_text()), gbk("音乐"));
    EXPECT_EQ(app_choice_row_count(), APP_CATEGORY_ROWS);
    EXPECT_EQ(app_choice_selected(), 0);
    for (int32_t row = 0; row < app_choice_row_count(); ++row) {
        char text[32] = {};
        ASSERT_TRUE(app_choice_row_text(row, text, sizeof text));
        EXPECT_NE(std::string(text), gbk("取消")) << row;
    }
    EXPECT_EQ(app_portal_take_category(APP_CATEGORY_ROWS), INVALID_ARGUMENT);
    key(kKeyRightSoft, app_portal_category_window());
    EXPECT_EQ(app_portal_category_window(), nullptr);
    EXPECT_EQ(app_portal_take_category(0), APP_NOT_OPEN);
    EXPECT_EQ(view_->history_count, 1);

    // The box keeps the search: OK on the untouched field opens the popup with it again; Down and
    // Enter take "搜软件".
    search(nullptr);
    Window* popup = app_portal_category_window();
    ASSERT_NE(popup, nullptr);
    key(kKeyDown, popup);
    key(kKeyEnter, popup);
    EXPECT_EQ(app_portal_category_window(), nullptr);
    const std::string results = "http://search.korvane.invalid/wap_search?search=%E9%9F%B3%E4%B9%90&c=2&x=1&sr=240x320";
    EXPECT_EQ(current_url(), results);
    EXPECT_EQ(view_->history_count, 2);
    // The host never resolves: the failure page, in bounded time.
    ASSERT_TRUE(run_until([this] { return view_->current && !view_->current->loading; }));
    ASSERT_NE(view_->current->first_block, nullptr);
    ASSERT_TRUE(app_save_screen("portal-failure"));

    // The page view takes the focus: the box shows its hint again. '4' goes back, '6' forward.
    ASSERT_EQ(ui_widget_set_focus(&view_->widget), 0);
    EXPECT_TRUE(app_portal_search_shows_hint());
    key(kKeyFour);
    EXPECT_EQ(current_url(), "http://search.korvane.invalid/wap_index?sr=240x320&x=1");
    key(kKeySix);
    EXPECT_EQ(current_url(), results);
}

namespace {

// The program on the simulated data connection, not yet up: the manager's first request that
// needs it starts it.
class PortalOffline : public PortalPage {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(write_linux_file(tree_.program + "/qvm.cfg", "netconn.connection=simulated\n"));
        sim_conn_reset();
        sim_conn_set_addresses(CM_OK, {inet_addr("192.168.1.20")});
        PortalPage::SetUp();
        sim_clock_set_manual(sim_clock_tick_ms());
        std::string trace_path = tree_.top + "/trace.txt";
        ASSERT_EQ(trace_set_output(trace_path.c_str()), 0);
        ASSERT_EQ(trace_configure("app"), 0);
    }
    void TearDown() override
    {
        (void)trace_configure(nullptr);
        (void)trace_set_output(nullptr);
        PortalPage::TearDown();
        sim_conn_reset();
    }
    // Whether a box (the main window's top modal) is open.
    static bool box_open()
    {
        Window* main = app_shell()->main_window;
        return ui_window_top_modal(main) != main;
    }
    // The trace so far (GBK where it quotes a box).
    std::string traced() const { return read_linux_file(tree_.top + "/trace.txt"); }

    DeviceTree tree_;
};

// The program with the simulated data connection up, so that the search goes out to the engine.
class PortalSearch : public PortalOffline {
protected:
    void SetUp() override
    {
        PortalOffline::SetUp();
        ASSERT_EQ(qvm_connect_network(-1), 0);
        ASSERT_TRUE(run_until([] { return qvm_get_network_state() == 2; }));
    }
};

}  // namespace

// The search goes out and the lookup answers "no such host": the page view shows its failure page
// at once (the engine's and the HTTP service's next passes, 100 and 50 ms, where each retry of
// the connect waited a second and ten of them took 10 s), under a box with the cause in words
// that stays until Enter answers it.
TEST_F(PortalSearch, AMissingHostFailsAtTheLookupWithItsCause)
{
    search("音乐");
    Window* popup = app_portal_category_window();
    ASSERT_NE(popup, nullptr);
    uint32_t searched = sim_clock_tick_ms();
    key(kKeyEnter, popup);
    ASSERT_TRUE(app_portal_is_search_url(current_url().c_str())) << current_url();
    ASSERT_TRUE(view_->current->loading);
    ASSERT_TRUE(run_until([this] { return !view_->current->loading; }));
    EXPECT_LT(sim_clock_tick_ms() - searched, 1000u);
    EXPECT_NE(view_->current->first_block, nullptr);
    Window* main = app_shell()->main_window;
    Window* box = ui_window_top_modal(main);
    ASSERT_NE(box, main);
    EXPECT_EQ(box->widget.id, 0);
    ASSERT_TRUE(app_save_screen("portal-search-no-host"));
    EXPECT_NE(traced().find("搜索失败,找不到服务器("), std::string::npos);  // the trace is UTF-8
    key(kKeyEnter, box);
    EXPECT_EQ(ui_window_top_modal(main), main);
}

// A search made while the data connection is down: the page view cannot start it (its failure
// page), and the refusal starts the connection, which comes up a few polls later; the network
// callback then loads the search's page again. That search fails at the lookup, and the box says
// why exactly as for a search made online; the same search made again online says it too.
TEST_F(PortalOffline, ASearchMadeBeforeTheConnectionSaysWhyOnceItRuns)
{
    sim_conn_script_status({{CM_OK, CM_STATUS_WAITING}, {CM_OK, CM_STATUS_WAITING}, {CM_OK, CM_STATUS_CONNECTED}});
    ASSERT_NE(qvm_get_network_state(), 2);
    search("音乐");
    key(kKeyEnter, app_portal_category_window());
    ASSERT_TRUE(app_portal_is_search_url(current_url().c_str())) << current_url();
    EXPECT_FALSE(view_->current->loading);
    EXPECT_NE(view_->current->first_block, nullptr);
    EXPECT_FALSE(box_open());
    ASSERT_TRUE(run_until([] { return qvm_get_network_state() == 2; }));
    ASSERT_TRUE(run_until([] { return box_open(); }));
    EXPECT_TRUE(app_portal_is_search_url(current_url().c_str())) << current_url();
    EXPECT_NE(view_->current->first_block, nullptr);
    ASSERT_TRUE(app_save_screen("portal-search-late-connection"));
    const std::string words = "搜索失败,找不到服务器(";  // the trace is UTF-8
    size_t first = traced().find(words);
    EXPECT_NE(first, std::string::npos);
    Window* main = app_shell()->main_window;
    key(kKeyEnter, ui_window_top_modal(main));
    EXPECT_FALSE(box_open());

    // Online now: the same search again (the page on show, so the page view loads it again in
    // place) says it too.
    search("音乐");
    key(kKeyEnter, app_portal_category_window());
    ASSERT_TRUE(run_until([this] { return !view_->current->loading && box_open(); }));
    EXPECT_NE(traced().find(words, first + words.size()), std::string::npos);
    key(kKeyEnter, ui_window_top_modal(main));
    EXPECT_FALSE(box_open());
}
