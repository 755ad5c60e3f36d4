// The offline page on the null host with the real manager (the manual clock, the simulated
// connection manager), fake_member.py as the member service and fake_offline.py as the offline
// service, both on loopback: a VIP's login lists the fake's tasks, the refresh timer queries the
// unfinished ones with the period of the refresh-time dialog, logout empties the page; the offline
// option of the URL dialog checks the link's space and submits it; "下载到本地" makes a local task.
#include "app/offline/offline_page.h"

#include "app/window/dialog_form.h"
#include "app/tasks/new_task.h"
#include "app/settings/settings_dialog.h"
#include "app/shell/app_start.h"
#include "app/shell/app_state.h"
#include "app/window/main_window.h"
#include "app/window/ui_helpers.h"

#include "tests/app/support/app_env.h"
#include "tests/manager/services/support/fake_member.h"
#include "tests/manager/services/support/fake_offline.h"
#include "tests/manager/support/manager_settle.h"
#include "tests/toolkit/support/gbk.h"

#include "toolkit/controls/button.h"
#include "toolkit/controls/check_box.h"
#include "toolkit/controls/label.h"
#include "toolkit/host/null_host.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/ui/ui_message.h"
#include "toolkit/widget/list_widget.h"

#include "manager/http/http_service.h"
#include "manager/qvm_api.h"
#include "manager/services/member_session.h"
#include "platform/sim_conn_manager.h"
#include "platform/sim_device.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace {

// md5("secret") (coreutils md5sum): the digest the member logs in with.
constexpr const char* kSecretDigest = "5ebe2294ecd0e0f08eab7690d2a6ee69";

class OfflinePage : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        member_ = new FakeMember;
        if (!member_->start())
            member_->ports.clear();
        offline_ = new FakeOffline;
        if (!offline_->start())
            offline_ok_ = false;
    }
    static void TearDownTestSuite()
    {
        delete member_;
        delete offline_;
        member_ = nullptr;
        offline_ = nullptr;
    }

    void SetUp() override
    {
        ASSERT_FALSE(member_->ports.empty()) << member_->process.error();
        ASSERT_TRUE(offline_ok_) << offline_->error();
        ASSERT_TRUE(member_->process.command(R"({"cmd": "reset"})"));
        ASSERT_TRUE(offline_->command(R"({"cmd": "reset"})"));
        ASSERT_TRUE(member_->process.command(R"({"cmd": "account", "name": "alice", "password": "secret",
            "user_id": 42, "account_number": 1000042, "name_kind": 1, "nickname": "alice", "points": 1400,
            "level": 4, "rank": 77, "vip_flag": 1, "vip_type": 3})"));
        sim_clock_set_manual(1000);
        sim_conn_reset();
        sim_conn_set_addresses(CM_OK, {inet_addr("192.168.1.20")});
        sim_resource_folder_set(generated_resource_folder().c_str());
        ASSERT_EQ(app_platform_start(), 0);
    }
    void TearDown() override
    {
        if (host_ && member_->process.command(R"({"cmd": "reset"})") &&
            offline_->command(R"({"cmd": "release"})"))
            (void)run_until([] { return http_service_all_ended(); });
        app_stop_on_null_host(host_);
        host_ = nullptr;
        sim_conn_reset();
        sim_clock_reset();
        app_platform_stop();
    }
    // The program with both services in qvm.cfg, the data connection up and the member logged in.
    // service: whether qvm.cfg names the fake offline service (else the built-in host).
    void start_logged_in(const std::string& extra = "", bool service = true)
    {
        std::string cfg = "netconn.connection=simulated\nsystem.max_running_tasks=1\n" +
                          member_->settings(member_->ports["main"], "\n") + extra;
        if (service)
            cfg += "ui.offline_server_host=127.0.0.1\nui.offline_server_host_port=" + std::to_string(offline_->port()) +
                   "\n";
        ASSERT_TRUE(write_linux_file(tree_.program + "/qvm.cfg", cfg));
        host_ = app_start_on_null_host(240, 320);
        ASSERT_NE(host_, nullptr);
        main_ = app_shell()->main_window;
        ASSERT_EQ(qvm_connect_network(-1), 0);
        ASSERT_TRUE(manager_settle());
        for (int i = 0; i < 2; ++i) {
            sim_clock_advance(1000);
            ASSERT_TRUE(manager_settle());
        }
        (void)null_host_pump(host_);
        ASSERT_EQ(member_login("alice", kSecretDigest, true), 0);
        ASSERT_TRUE(run_until([] { return !member_is_logging_in(); }));
        ASSERT_TRUE(member_is_logged_in());
    }
    // Runs the UI loop until done() (20 s of real time at most), the manager's clock moving with
    // the requests (see the member screens' test).
    bool run_until(const std::function<bool()>& done)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            (void)null_host_pump(host_);
            if (done())
                return true;
            if (std::chrono::steady_clock::now() > until)
                return false;
            if (http_service_all_ended()) {
                sim_clock_advance(50);
                (void)manager_settle();
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            sim_clock_advance(5);
            (void)manager_settle();
        }
    }
    static ListWidget* list() { return ui_list_of(app_offline_widgets()->list); }
    static int32_t rows() { return ui_list_item_count(list()); }
    size_t sent(const std::string& command) { return offline_->requests(command).size(); }
    std::string cfg() { return read_linux_file(tree_.program + "/qvm.cfg"); }
    // The text of the top modal window when it is a message box (window 0, its record starting
    // with the text) or a confirm box (window 111, the text itself); "" otherwise.
    std::string top_text()
    {
        Window* box = ui_window_top_modal(main_);
        void* data = box && box != main_ ? ui_widget_get_user_data(&box->widget) : nullptr;
        if (!data)
            return "";
        if (box->widget.id == 0)
            return *static_cast<const char* const*>(data);
        return box->widget.id == 111 ? static_cast<const char*>(data) : "";
    }
    void close_boxes()
    {
        (void)null_host_advance(host_, APP_MESSAGE_BOX_MS);
        (void)null_host_pump(host_);
    }
    void click(Widget* widget)
    {
        ASSERT_NE(widget, nullptr);
        ASSERT_EQ(ui_send_msg(ui_msg_create(widget, UI_MSG_LEFT_CLICK, 0, nullptr)), 0);
        (void)null_host_pump(host_);
    }
    void shot(const std::string& name) { EXPECT_TRUE(app_save_screen("offline-" + name)); }

    static FakeMember* member_;
    static FakeOffline* offline_;
    static bool offline_ok_;
    DeviceTree tree_;
    NullHost* host_ = nullptr;
    Window* main_ = nullptr;
};

FakeMember* OfflinePage::member_ = nullptr;
FakeOffline* OfflinePage::offline_ = nullptr;
bool OfflinePage::offline_ok_ = true;

}  // namespace

// A VIP's login asks for the list and shows a row per task of the fake; the timer (one minute)
// queries the waiting and running ones only; "不刷新" stores -1 and stops it, "3分钟" stores
// 180000 and starts it again; logout empties the page, and a refresh then sends nothing.
TEST_F(OfflinePage, LoginListsTheTasksTheTimerRefreshesAndLogoutClears)
{
    struct Task {
        int id, status, progress;
        const char* name;
    } const tasks[] = {
        {501, 0, 0, "waiting.mp4"},
        {502, 1, 2500, "running.mp3"},
        {503, 2, 10000, "done.apk"},
        {504, 3, 4000, "failed.zip"},
        {505, 5, 7000, "paused.txt"},
    };
    for (const Task& t : tasks)
        ASSERT_TRUE(offline_->command("{\"cmd\": \"task\", \"task\": {\"id\": " + std::to_string(t.id) +
                                      ", \"status\": " + std::to_string(t.status) + ", \"progress\": " +
                                      std::to_string(t.progress) + ", \"name\": \"" + t.name +
                                      "\", \"size\": 1000000, \"speed\": 1000, \"url\": \"http://127.0.0.1:9/" +
                                      t.name + "\"}}"));
    start_logged_in("ui.offline_listview_time_out=60000\n");
    ASSERT_TRUE(run_until([] { return rows() == 5; })) << rows();
    EXPECT_EQ(sent("alltasklist_req"), 1u);
    for (int32_t i = 0; i < rows(); ++i) {
        (void)ui_list_select_index(list(), i);
        OfflineTask task{};
        ASSERT_EQ(app_offline_selected_task(&task), 1);
        EXPECT_EQ(task.id, uint32_t(tasks[i].id));
        EXPECT_EQ(task.status, uint32_t(tasks[i].status == 5 ? 4 : tasks[i].status)) << i;
    }
    app_show_tab(APP_TAB_OFFLINE);
    (void)app_set_current_tab(APP_TAB_OFFLINE);
    app_show_tab(APP_TAB_OFFLINE);
    (void)ui_list_select_index(list(), 1);
    shot("list");

    // One minute: a query for each of the two unfinished tasks.
    (void)null_host_advance(host_, 60000);
    ASSERT_TRUE(run_until([this] { return sent("taskquery_req") == 2 && http_service_all_ended(); }));

    struct Pick {
        int32_t row;
        const char* stored;
        uint32_t advance;
        size_t queries_after;
    } const picks[] = {
        {3, "ui.offline_listview_time_out=-1\n", 300000, 2},
        {1, "ui.offline_listview_time_out=180000\n", 180000, 4},
    };
    for (const Pick& p : picks) {
        ASSERT_EQ(app_open_offline_refresh_dialog(), 0);
        if (p.row == 3)
            shot("refresh-time");
        ASSERT_EQ(app_choice_pick(p.row), 0);
        EXPECT_NE(cfg().find(p.stored), std::string::npos) << cfg();
        (void)null_host_advance(host_, p.advance);
        ASSERT_TRUE(run_until([this, &p] { return sent("taskquery_req") == p.queries_after && http_service_all_ended(); }))
            << p.row << ": " << sent("taskquery_req");
    }

    ASSERT_EQ(member_logout(), 0);
    (void)null_host_pump(host_);
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(offline_task_count(), 0u);
    size_t lists = sent("alltasklist_req"), queries = sent("taskquery_req");
    app_offline_refresh();
    (void)null_host_advance(host_, 180000);
    (void)run_until([] { return http_service_all_ended(); });
    EXPECT_EQ(sent("alltasklist_req"), lists);
    EXPECT_EQ(sent("taskquery_req"), queries);
    shot("logged-out");
}

// The URL dialog's offline option: a link of 6 characters is refused with "请输入下载链接!" and
// nothing is sent; a link is checked: the confirm key hides, the space row shows the figures and
// the confirm key comes back only when the space suffices; confirming commits the task (its row
// comes with the reply); a failing check says so, unticks the box and removes the space row.
TEST_F(OfflinePage, TheDialogsOfflineOptionChecksAndSubmits)
{
    start_logged_in();
    ASSERT_TRUE(run_until([this] { return sent("alltasklist_req") == 1 && http_service_all_ended(); }));
    (void)app_set_current_tab(APP_TAB_DOWNLOADING);
    app_show_tab(APP_TAB_DOWNLOADING);

    auto open = [this](const char* link) -> DialogForm* {
        EXPECT_EQ(app_open_url_dialog(link, "file.bin", false), 0);
        (void)null_host_pump(host_);
        Window* window = ui_window_top_modal(main_);
        return window && window != main_ ? dialog_form_of(&window->widget) : nullptr;
    };
    DialogForm* form = open("ftp://");
    ASSERT_NE(form, nullptr);
    Widget* box = dialog_form_control(form, APP_ROW_OFFLINE);
    ASSERT_NE(box, nullptr);
    click(box);
    EXPECT_FALSE(ui_checkbox_is_checked(box));
    EXPECT_EQ(dialog_form_row(form, APP_ROW_OFFLINE_SPACE), nullptr);
    EXPECT_EQ(sent("check_req"), 0u);
    Window* confirm = ui_window_top_modal(main_);
    ASSERT_NE(confirm, nullptr);
    (void)app_close_window(&confirm->widget, 0, 0, nullptr);
    (void)app_close_window(&form->window->widget, 0, 0, nullptr);
    (void)null_host_pump(host_);

    // Available against needed: the confirm key shows with the answer; when the space is short,
    // confirming says so, sends nothing and keeps the dialog.
    struct Space {
        const char* figures;
        bool enough;
    } const spaces[] = {
        {R"({"cmd": "set", "check": {"available_space": 1610612736, "size": 2147483648}})", false},
        {R"({"cmd": "set", "check": {"available_space": 3221225472, "size": 2147483648}})", true},
    };
    for (const Space& s : spaces) {
        ASSERT_TRUE(offline_->command(s.figures));
        form = open("http://127.0.0.1:9/file.bin");
        ASSERT_NE(form, nullptr);
        box = dialog_form_control(form, APP_ROW_OFFLINE);
        click(box);
        EXPECT_TRUE(ui_checkbox_is_checked(box));
        Widget* label = app_offline_widgets()->space_label;
        ASSERT_NE(label, nullptr);
        EXPECT_FALSE(ui_widget_is_visible(form->ok_key));
        ASSERT_TRUE(run_until([] {
            auto* r = static_cast<OfflineSpaceRecord*>(ui_widget_get_user_data(app_offline_widgets()->space_label));
            return r && r->needed != 0;
        }));
        EXPECT_TRUE(ui_widget_is_visible(form->ok_key));
        char text[128] = {};
        ASSERT_EQ(ui_button_get_text(label, text), 0);
        char expected[128] = {};
        app_offline_space_text(s.enough ? 3221225472ull : 1610612736ull, 2147483648ull, expected, sizeof expected);
        EXPECT_STREQ(text, expected);
        if (!s.enough) {
            shot("space-short");
            ASSERT_EQ(ui_send_msg(ui_msg_create(&form->window->widget, APP_MSG_SOFT_KEY_LEFT, 0, nullptr)), 0);
            (void)null_host_pump(host_);
            EXPECT_EQ(top_text(), gbk("离线空间不足，提交任务失败"));
            EXPECT_EQ(app_offline_widgets()->space_label, label);  // the dialog stays
            EXPECT_EQ(sent("commit_req"), 0u);
            close_boxes();
            (void)app_close_window(&form->window->widget, 0, 0, nullptr);
            (void)null_host_pump(host_);
            EXPECT_EQ(app_offline_widgets()->space_label, nullptr);
        }
    }
    // Confirmed with the offline option alone: the commit goes out, its reply brings the row and
    // the success message.
    Widget* normal = dialog_form_control(form, APP_ROW_NORMAL);
    click(normal);
    EXPECT_FALSE(ui_checkbox_is_checked(normal));
    shot("space-enough");
    ASSERT_EQ(ui_send_msg(ui_msg_create(&form->window->widget, APP_MSG_SOFT_KEY_LEFT, 0, nullptr)), 0);
    ASSERT_TRUE(run_until([] { return rows() == 1; }));
    EXPECT_EQ(top_text(), gbk("提交离线任务成功!"));
    auto commits = offline_->requests("commit_req");
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_NE(commits[0].body.find("filesize=\"2147483648\""), std::string::npos) << commits[0].body;
    // Without "普通下载" no local task was made.
    const char link[] = "http://127.0.0.1:9/file.bin";
    QvmTaskLookup local{QVM_KIND_URL, link, uint32_t(sizeof link - 1), nullptr};
    uint32_t none = 0;
    EXPECT_NE(qvm_find_task(&local, &none), 0);
    close_boxes();

    // A check answered with an HTTP error: its message, the box unticked, the space row gone.
    ASSERT_TRUE(offline_->command(R"({"cmd": "next", "reply": {"status": 500}})"));
    form = open("http://127.0.0.1:9/other.bin");
    ASSERT_NE(form, nullptr);
    box = dialog_form_control(form, APP_ROW_OFFLINE);
    click(box);
    ASSERT_TRUE(run_until([this] { return top_text() == gbk("查询离线任务信息失败!"); }));
    EXPECT_FALSE(ui_checkbox_is_checked(box));
    EXPECT_TRUE(ui_checkbox_is_checked(dialog_form_control(form, APP_ROW_NORMAL)));
    EXPECT_EQ(dialog_form_row(form, APP_ROW_OFFLINE_SPACE), nullptr);
    EXPECT_TRUE(ui_widget_is_visible(form->ok_key));
}

// The offline page's URL dialog (its menu's "普通下载"): no folder or option rows; without a link
// that names a file "确定" hides and nothing is checked; a typed link gets the space row and its
// check at once, "确定" shows with the answer and commits with the check's figures.
TEST_F(OfflinePage, TheOfflinePagesDialogChecksTheSpaceOfItsLink)
{
    start_logged_in();
    ASSERT_TRUE(run_until([this] { return sent("alltasklist_req") == 1 && http_service_all_ended(); }));
    ASSERT_TRUE(offline_->command(R"({"cmd": "set", "check": {"available_space": 3221225472, "size": 2147483648}})"));
    ASSERT_EQ(app_open_offline_url_dialog(), 0);
    (void)null_host_pump(host_);
    Window* window = ui_window_top_modal(main_);
    DialogForm* form = window && window != main_ ? dialog_form_of(&window->widget) : nullptr;
    ASSERT_NE(form, nullptr);
    EXPECT_TRUE(form->offline_page);
    for (int32_t row : {APP_ROW_FOLDER, APP_ROW_NORMAL, APP_ROW_OFFLINE, APP_ROW_OFFLINE_SPACE})
        EXPECT_EQ(dialog_form_row(form, row), nullptr) << row;
    EXPECT_FALSE(ui_widget_is_visible(form->ok_key));
    EXPECT_EQ(sent("check_req"), 0u);

    Widget* link = dialog_form_control(form, APP_ROW_LINK);
    ASSERT_NE(link, nullptr);
    (void)ui_edit_set_text(link, "http://127.0.0.1:9/file.bin");
    ASSERT_EQ(ui_send_msg(ui_msg_create(link, UI_MSG_EDIT_CLOSED, EDIT_INPUT_TAKEN, nullptr)), 0);
    (void)null_host_pump(host_);
    ASSERT_NE(dialog_form_row(form, APP_ROW_OFFLINE_SPACE), nullptr);
    EXPECT_FALSE(ui_widget_is_visible(form->ok_key));
    ASSERT_TRUE(run_until([] {
        Widget* label = app_offline_widgets()->space_label;
        auto* r = label ? static_cast<OfflineSpaceRecord*>(ui_widget_get_user_data(label)) : nullptr;
        return r && r->needed != 0;
    }));
    EXPECT_EQ(sent("check_req"), 1u);
    EXPECT_TRUE(ui_widget_is_visible(form->ok_key));
    shot("page-dialog");
    ASSERT_EQ(ui_send_msg(ui_msg_create(&form->window->widget, APP_MSG_SOFT_KEY_LEFT, 0, nullptr)), 0);
    ASSERT_TRUE(run_until([] { return rows() == 1; }));
    auto commits = offline_->requests("commit_req");
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_NE(commits[0].body.find("filesize=\"2147483648\""), std::string::npos) << commits[0].body;
    EXPECT_EQ(commits[0].body.find("cid=\"\""), std::string::npos) << commits[0].body;
    close_boxes();
}

// Without a configured service (the build's built-in host names no machine) the check fails at
// once with its message; the box stays unticked and no space row is left.
TEST_F(OfflinePage, WithoutAServiceTheCheckFailsWithItsMessage)
{
    start_logged_in("", false);
    (void)app_set_current_tab(APP_TAB_DOWNLOADING);
    ASSERT_EQ(app_open_url_dialog("http://127.0.0.1:9/file.bin", "file.bin", false), 0);
    (void)null_host_pump(host_);
    DialogForm* form = dialog_form_of(&ui_window_top_modal(main_)->widget);
    ASSERT_NE(form, nullptr);
    Widget* box = dialog_form_control(form, APP_ROW_OFFLINE);
    click(box);
    EXPECT_EQ(top_text(), gbk("查询离线任务信息失败!"));
    EXPECT_FALSE(ui_checkbox_is_checked(box));
    EXPECT_EQ(dialog_form_row(form, APP_ROW_OFFLINE_SPACE), nullptr);
    EXPECT_EQ(app_offline_widgets()->space_label, nullptr);
    EXPECT_TRUE(ui_widget_is_visible(form->ok_key));
}

// "下载到本地" on a finished task: a local task of the task's link, of every scheme the engine
// downloads (an https link was once refused as of an unknown kind).
TEST_F(OfflinePage, DownloadToLocalCreatesALocalTask)
{
    const std::string urls[] = {"http://127.0.0.1:9/local.bin", "https://127.0.0.1:9/secure.bin"};
    ASSERT_TRUE(
        offline_->command(R"({"cmd": "task", "task": {"id": 610, "status": 2, "progress": 10000,
        "name": "local.bin", "size": 4096, "url": ")" +
                          urls[0] + R"("}})"));
    ASSERT_TRUE(
        offline_->command(R"({"cmd": "task", "task": {"id": 611, "status": 2, "progress": 10000,
        "name": "secure.bin", "size": 4096, "url": ")" +
                          urls[1] + R"("}})"));
    start_logged_in();
    ASSERT_TRUE(run_until([] { return rows() == 2; }));
    for (int32_t row = 0; row < 2; ++row) {
        (void)ui_list_select_index(list(), row);
        ASSERT_EQ(app_offline_download_to_local(), 0) << row;
    }
    for (const std::string& url : urls) {
        uint32_t task_id = 0;
        QvmTaskLookup lookup{QVM_KIND_URL, url.c_str(), uint32_t(url.size()), nullptr};
        EXPECT_EQ(qvm_find_task(&lookup, &task_id), 0) << url;
        EXPECT_NE(task_id, 0u) << url;
    }
}

// The figures of a row: the time left, and the space label's text by screen class.
TEST(OfflineText, TimeLeft)
{
    struct Case {
        uint64_t size;
        uint32_t speed, progress;
        std::string text;
    } const cases[] = {
        {1000000, 1000, 2500, "0:12:30"},
        {1000000, 0, 2500, gbk("未知")},
        {0, 1000, 2500, gbk("未知")},
        {7200000, 1000, 0, "2:00:00"},
        {1000000, 1000, 10000, "0:00:00"},
    };
    for (const Case& c : cases) {
        char out[32] = {};
        app_offline_time_left(c.size, c.speed, c.progress, out, sizeof out);
        EXPECT_EQ(std::string(out), c.text) << c.size << " " << c.speed << " " << c.progress;
    }
}
