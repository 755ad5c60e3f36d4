// The member's screens on the null host with the real manager (the manual clock, the simulated
// connection manager) and fake_member.py on loopback as the member service: the login dialog's
// boxes, the interlock of its check boxes, what a login stores in qvm.cfg, the stored plain
// password turned into its digest, the automatic login when the connection comes up, a failed
// login's message, the user information and the logout.
#include "app/shell/app_start.h"
#include "app/shell/app_state.h"
#include "app/window/main_window.h"
#include "app/member/member_ui.h"
#include "app/portal/portal_widgets.h"
#include "app/window/ui_helpers.h"

#include "tests/app/support/app_env.h"
#include "tests/base/support/run_command.h"
#include "tests/manager/services/support/fake_member.h"
#include "tests/manager/support/manager_settle.h"
#include "tests/toolkit/support/gbk.h"

#include "toolkit/host/null_host.h"
#include "toolkit/ui/key_codes.h"
#include "toolkit/ui/ui_context.h"

#include "manager/http/http_service.h"
#include "manager/qvm_api.h"
#include "manager/services/member_session.h"
#include "platform/sim_conn_manager.h"
#include "platform/sim_device.h"

#include "base/device/device_info.h"
#include "base/loop/device_status.h"
#include "base/trace/trace.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace {

// md5("secret") in lower-case hex (coreutils md5sum): the stored digest of the password.
constexpr const char* kSecretDigest = "5ebe2294ecd0e0f08eab7690d2a6ee69";

class MemberScreens : public ::testing::Test {
protected:
    // One fake for the suite; each test starts from its reset.
    static void SetUpTestSuite()
    {
        fake_ = new FakeMember;
        if (!fake_->start())
            fake_->ports.clear();
    }
    static void TearDownTestSuite()
    {
        delete fake_;
        fake_ = nullptr;
    }

    void SetUp() override
    {
        ASSERT_FALSE(fake_->ports.empty()) << fake_->process.error();
        ASSERT_TRUE(fake_->process.command(R"({"cmd": "reset"})"));
        ASSERT_TRUE(fake_->process.command(R"({"cmd": "account", "name": "alice", "password": "secret", "user_id": 42,
            "account_number": 1000042, "name_kind": 1, "nickname": "小明", "points": 1400, "level": 4,
            "rank": 77, "vip_flag": 1, "vip_type": 3})"));
        sim_clock_set_manual(1000);
        sim_conn_reset();
        sim_conn_set_addresses(CM_OK, {inet_addr("192.168.1.20")});
        sim_resource_folder_set(generated_resource_folder().c_str());
        ASSERT_EQ(app_platform_start(), 0);
    }
    void TearDown() override
    {
        if (host_ && fake_ && fake_->process.command(R"({"cmd": "reset"})"))
            (void)run_until([] { return http_service_all_ended(); });
        app_stop_on_null_host(host_);
        host_ = nullptr;
        sim_conn_reset();
        sim_clock_reset();
        app_platform_stop();
    }
    // The program with qvm.cfg holding the servers, the fake's key, one running task (no
    // proposal box when the connection comes up) and extra lines.
    // hosts: the member family's main and portal hosts, the fake's address by default.
    void start(const std::string& extra = "", const std::string& hosts = "127.0.0.1")
    {
        std::string servers = fake_->settings(fake_->ports["main"], "\n");
        for (const char* key : {"member.main_server_host=", "member.portal_server_host="}) {
            size_t at = servers.find(std::string(key) + "127.0.0.1\n");
            if (at != std::string::npos)
                servers.replace(at + std::strlen(key), std::strlen("127.0.0.1"), hosts);
        }
        std::string cfg = "netconn.connection=simulated\nsystem.max_running_tasks=1\n" + servers + extra;
        ASSERT_TRUE(write_linux_file(tree_.program + "/qvm.cfg", cfg));
        host_ = app_start_on_null_host(240, 320);
        ASSERT_NE(host_, nullptr);
        main_ = app_shell()->main_window;
    }
    // The data connection up (the manager's one-second poll on the manual clock); its callback
    // reaches the UI thread with the next pump.
    void connect()
    {
        ASSERT_EQ(qvm_connect_network(-1), 0);
        ASSERT_TRUE(manager_settle());
        for (int i = 0; i < 2; ++i) {
            sim_clock_advance(1000);
            ASSERT_TRUE(manager_settle());
        }
        ASSERT_EQ(qvm_get_network_state(), 2);
        (void)null_host_pump(host_);
    }
    // Runs the UI loop until done() (20 s of real time at most): while a request is in the engine
    // the manager's clock moves with real time; once every one ended its 50 ms timer is let run.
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
    void key(int32_t code)
    {
        ASSERT_EQ(null_host_key(host_, nullptr, UI_MSG_HOST_KEY_DOWN, code, 0), 0);
        (void)null_host_pump(host_);
    }
    // A row of the login dialog activated with an answer of the input dialog queued.
    void type_into(int32_t row, const char* text)
    {
        NullHostAnswer answer{1, text, 0};
        ASSERT_EQ(null_host_push_answer(host_, &answer), 0);
        ASSERT_EQ(app_login_activate(row), 0);
        (void)null_host_pump(host_);
        EXPECT_EQ(null_host_answers_left(host_), 0);
    }
    std::string cfg() { return read_linux_file(tree_.program + "/qvm.cfg"); }
    bool cfg_has(const std::string& line) { return cfg().find(line + "\n") != std::string::npos; }
    int logins()
    {
        int n = 0;
        for (const auto& r : fake_->process.log()) {
            auto tag = r.find("");
            auto command = r.find("command");
            if (tag != r.end() && tag->second == "R" && command != r.end() && command->second == "1")
                ++n;
        }
        return n;
    }
    std::string top_message()
    {
        Window* box = ui_window_top_modal(main_);
        return box ? std::to_string(box->widget.id) : "";
    }
    // A failure's box stays past a notice's time until it is answered (Enter).
    void answer_box()
    {
        (void)null_host_advance(host_, APP_MESSAGE_BOX_MS);
        (void)null_host_pump(host_);
        EXPECT_EQ(top_message(), "0");
        key(TK_KEY_ENTER);
        EXPECT_NE(top_message(), "0");
    }
    void shot(const std::string& name) { EXPECT_TRUE(app_save_screen("member-" + name)); }

    static FakeMember* fake_;
    DeviceTree tree_;
    NullHost* host_ = nullptr;
    Window* main_ = nullptr;
};

FakeMember* MemberScreens::fake_ = nullptr;

}  // namespace

// A typed account and password log in; the dialog closes, the digest (never the password) and the
// account are stored with the two flags; the user information shows the fake's member; the
// toggle logs out.
TEST_F(MemberScreens, TypedLoginStoresTheDigestAndShowsTheMember)
{
    start();
    connect();
    app_member_toggle_login();
    ASSERT_NE(app_login_window(), nullptr);
    EXPECT_TRUE(app_login_checked(APP_LOGIN_ROW_REMEMBER));
    EXPECT_FALSE(app_login_checked(APP_LOGIN_ROW_AUTO));
    type_into(APP_LOGIN_ROW_NAME, "alice");
    type_into(APP_LOGIN_ROW_PASSWORD, "secret");
    EXPECT_STREQ(app_login_name_text(), "alice");
    EXPECT_TRUE(app_login_password_typed());
    ASSERT_EQ(app_login_activate(APP_LOGIN_ROW_AUTO), 0);
    EXPECT_TRUE(app_login_checked(APP_LOGIN_ROW_AUTO));
    shot("login-typed");
    ASSERT_EQ(app_login_activate(APP_LOGIN_ROW_BUTTON), 0);
    EXPECT_EQ(app_login_window(), nullptr);
    ASSERT_TRUE(run_until([] { return !member_is_logging_in(); }));
    ASSERT_TRUE(member_is_logged_in());
    for (const std::string& line : {std::string("ui.member.name=alice"), std::string("ui.member.password=") + kSecretDigest,
                                   std::string("ui.member.remember_pwd=1"), std::string("ui.member.auto_login=1")})
        EXPECT_TRUE(cfg_has(line)) << line << "\n" << cfg();
    EXPECT_EQ(cfg().find("secret\n"), std::string::npos);

    struct Line {
        int32_t line;
        std::string text;
    } const lines[] = {
        {1, gbk("昵称:小明")},
        {2, gbk("等级:") + "4"},
        {5, gbk("升级所需:VIP用户")},
    };
    for (const Line& l : lines) {
        char text[160] = {};
        ASSERT_TRUE(app_user_info_line(l.line, text, sizeof text)) << l.line;
        EXPECT_EQ(std::string(text).rfind(l.text, 0), 0u) << l.line << ": " << text;
    }
    app_member_show_info();
    ASSERT_NE(app_user_info_window(), nullptr);
    shot("user-info");
    key(TK_KEY_RIGHT_SOFT);
    EXPECT_EQ(app_user_info_window(), nullptr);

    // The portal's greeting bar: the nickname and rank title while logged in, after the logout
    // the greeting of the hour again.
    char greeting[160] = {};
    app_portal_greeting_text(greeting, sizeof greeting);
    EXPECT_EQ(std::string(greeting), gbk("小明(上尉)"));

    app_member_toggle_login();
    EXPECT_FALSE(member_is_logged_in());
    EXPECT_EQ(app_login_window(), nullptr);
    app_portal_greeting_text(greeting, sizeof greeting);
    EXPECT_EQ(std::string(greeting).find(gbk("小明")), std::string::npos) << greeting;
    EXPECT_EQ(std::string(greeting).rfind(gbk("亲爱的Korvane友,"), 0), 0u) << greeting;
}

// A stored plain password is replaced by its digest when the dialog opens and the box shows the
// dummy; the login button then logs in with the stored digest (the dummy never goes out).
TEST_F(MemberScreens, StoredPasswordBecomesItsDigestAndLogsIn)
{
    start("ui.member.name=alice\nui.member.password=secret\n");
    connect();
    ASSERT_EQ(app_open_login_dialog(), 0);
    EXPECT_TRUE(cfg_has(std::string("ui.member.password=") + kSecretDigest)) << cfg();
    EXPECT_STREQ(app_login_password_text(), APP_PASSWORD_DUMMY);
    EXPECT_STREQ(app_login_name_text(), "alice");
    EXPECT_FALSE(app_login_password_typed());
    shot("login-remembered");
    ASSERT_EQ(app_login_activate(APP_LOGIN_ROW_BUTTON), 0);
    ASSERT_TRUE(run_until([] { return !member_is_logging_in(); }));
    EXPECT_TRUE(member_is_logged_in());
    EXPECT_TRUE(cfg_has(std::string("ui.member.password=") + kSecretDigest)) << cfg();
}

// The boxes and the check boxes: a changed account empties the password; the interlock of the two
// check boxes; empty fields are refused with their message; without "记住密码" the login leaves
// the account and password settings empty; a wrong password fails with the session's message.
TEST_F(MemberScreens, DialogRulesAndFailures)
{
    start("ui.member.name=alice\nui.member.password=" + std::string(kSecretDigest) + "\n");
    connect();
    ASSERT_EQ(app_open_login_dialog(), 0);
    EXPECT_STREQ(app_login_password_text(), APP_PASSWORD_DUMMY);
    type_into(APP_LOGIN_ROW_NAME, "bob");
    EXPECT_STREQ(app_login_password_text(), "");

    // Interlock: each step activates a row; the two boxes afterwards.
    struct Step {
        int32_t row;
        bool remember, automatic;
    } const steps[] = {
        {APP_LOGIN_ROW_AUTO, true, true},
        {APP_LOGIN_ROW_REMEMBER, false, false},  // unchecking remember unchecks auto
        {APP_LOGIN_ROW_AUTO, false, true},       // checking auto leaves remember alone
        {APP_LOGIN_ROW_AUTO, true, false},       // unchecking auto checks remember
        {APP_LOGIN_ROW_REMEMBER, false, false},
    };
    for (const Step& s : steps) {
        ASSERT_EQ(app_login_activate(s.row), 0);
        EXPECT_EQ(app_login_checked(APP_LOGIN_ROW_REMEMBER), s.remember) << s.row;
        EXPECT_EQ(app_login_checked(APP_LOGIN_ROW_AUTO), s.automatic) << s.row;
    }

    // Empty password: its message, the dialog stays, nothing is sent.
    ASSERT_EQ(app_login_activate(APP_LOGIN_ROW_BUTTON), 0);
    EXPECT_EQ(top_message(), "0");
    EXPECT_NE(app_login_window(), nullptr);
    answer_box();

    // A wrong password: the failure arrives as the session's callback.
    type_into(APP_LOGIN_ROW_NAME, "alice");
    type_into(APP_LOGIN_ROW_PASSWORD, "wrong");
    ASSERT_EQ(app_login_activate(APP_LOGIN_ROW_BUTTON), 0);
    ASSERT_TRUE(run_until([] { return !member_is_logging_in(); }));
    EXPECT_FALSE(member_is_logged_in());
    EXPECT_EQ(top_message(), "0");
    shot("login-failed");
    answer_box();
    // The dialog closed with the login's start; not remembered: both settings emptied.
    EXPECT_TRUE(cfg_has("ui.member.name=")) << cfg();
    EXPECT_TRUE(cfg_has("ui.member.password=")) << cfg();
    EXPECT_TRUE(cfg_has("ui.member.remember_pwd=0")) << cfg();

    // Empty account.
    ASSERT_EQ(app_open_login_dialog(), 0);
    ASSERT_EQ(app_login_activate(APP_LOGIN_ROW_BUTTON), 0);
    EXPECT_EQ(top_message(), "0");
}

// A login the service refuses keeps nothing: with "记住密码" and "自动登录" checked, a wrong
// password leaves the account, its digest and the automatic login out of qvm.cfg; the same
// login with the right password then keeps all three.
TEST_F(MemberScreens, AFailedLoginKeepsNothing)
{
    start();
    connect();
    const std::string wrong_digest = run_command("printf %s wrong | md5sum").substr(0, 32);
    ASSERT_EQ(app_open_login_dialog(), 0);
    type_into(APP_LOGIN_ROW_NAME, "alice");
    type_into(APP_LOGIN_ROW_PASSWORD, "wrong");
    ASSERT_EQ(app_login_activate(APP_LOGIN_ROW_AUTO), 0);
    ASSERT_TRUE(app_login_checked(APP_LOGIN_ROW_REMEMBER));
    ASSERT_TRUE(app_login_checked(APP_LOGIN_ROW_AUTO));
    ASSERT_EQ(app_login_activate(APP_LOGIN_ROW_BUTTON), 0);
    ASSERT_TRUE(run_until([] { return !member_is_logging_in(); }));
    EXPECT_FALSE(member_is_logged_in());
    for (const std::string& line : {std::string("ui.member.name=alice"), "ui.member.password=" + wrong_digest,
                                   std::string("ui.member.auto_login=1")})
        EXPECT_FALSE(cfg_has(line)) << line << "\n" << cfg();
    answer_box();

    ASSERT_EQ(app_open_login_dialog(), 0);
    type_into(APP_LOGIN_ROW_NAME, "alice");
    type_into(APP_LOGIN_ROW_PASSWORD, "secret");
    ASSERT_EQ(app_login_activate(APP_LOGIN_ROW_AUTO), 0);
    ASSERT_EQ(app_login_activate(APP_LOGIN_ROW_BUTTON), 0);
    ASSERT_TRUE(run_until([] { return !member_is_logging_in(); }));
    ASSERT_TRUE(member_is_logged_in());
    for (const std::string& line : {std::string("ui.member.name=alice"), std::string("ui.member.password=") + kSecretDigest,
                                   std::string("ui.member.remember_pwd=1"), std::string("ui.member.auto_login=1")})
        EXPECT_TRUE(cfg_has(line)) << line << "\n" << cfg();
}

// Member hosts the name lookup does not know (the resolver table in use and without them): the
// login and the server list each fail at the lookup's answer, so the login ends with the clock
// held, and its box says why in words ("找不到服务器(...)"), not the bare "连接服务器失败".
TEST_F(MemberScreens, AMissingHostFailsAtTheLookupWithItsCause)
{
    sim_resolver_set("known.test", inet_addr("127.0.0.1"));
    start("", "member.nohost.test");
    connect();
    std::string trace_path = tree_.top + "/trace.txt";
    ASSERT_EQ(trace_set_output(trace_path.c_str()), 0);
    ASSERT_EQ(trace_configure("app"), 0);
    uint32_t pressed = 0;
    vz_get_tick_count(&pressed);
    ASSERT_EQ(app_open_login_dialog(), 0);
    type_into(APP_LOGIN_ROW_NAME, "alice");
    type_into(APP_LOGIN_ROW_PASSWORD, "secret");
    ASSERT_EQ(app_login_activate(APP_LOGIN_ROW_BUTTON), 0);
    ASSERT_TRUE(run_until([] { return !member_is_logging_in(); }));
    // Two requests (the login and the server list), each ended at its lookup's answer by the
    // engine's and the HTTP service's next passes (100 and 50 ms), where a single retry of a
    // connect waits a second and ten of them took 10 s.
    uint32_t ended = 0;
    vz_get_tick_count(&ended);
    EXPECT_LT(ended - pressed, 2 * 1000u);
    EXPECT_FALSE(member_is_logged_in());
    EXPECT_EQ(member_login_unanswered(), REACTOR_LOGIC_ERROR);
    EXPECT_EQ(top_message(), "0");
    shot("login-no-host");
    (void)trace_configure(nullptr);
    (void)trace_set_output(nullptr);
    std::string trace = read_linux_file(trace_path);
    EXPECT_NE(trace.find("登录失败,找不到服务器("), std::string::npos) << trace;  // the trace is UTF-8
    EXPECT_EQ(logins(), 0);
    answer_box();
    sim_resolver_reset();
}

// The positive control: a server that answers slowly keeps the request's designed wait; a held
// login is still under way a second before its time-out and logs in when the answer comes.
TEST_F(MemberScreens, ASlowServerKeepsTheLoginsWait)
{
    ASSERT_TRUE(fake_->process.command(R"({"cmd": "script", "server": "main", "command": 1, "replies": [{"fault": "hold"}]})"));
    start();
    connect();
    ASSERT_EQ(app_open_login_dialog(), 0);
    type_into(APP_LOGIN_ROW_NAME, "alice");
    type_into(APP_LOGIN_ROW_PASSWORD, "secret");
    ASSERT_EQ(app_login_activate(APP_LOGIN_ROW_BUTTON), 0);
    ASSERT_TRUE(run_until([this] { return logins() == 1; }));
    sim_clock_advance(MEMBER_REQUEST_TIMEOUT_S * 1000 - 1000);
    ASSERT_TRUE(manager_settle());
    (void)null_host_pump(host_);
    EXPECT_TRUE(member_is_logging_in());
    ASSERT_TRUE(fake_->process.command(R"({"cmd": "release", "server": "main"})"));
    ASSERT_TRUE(run_until([] { return !member_is_logging_in(); }));
    EXPECT_TRUE(member_is_logged_in());
    EXPECT_EQ(member_login_unanswered(), 0);
}

// With the automatic login set, the connection coming up logs in without a dialog; a second
// connection event while it runs sends nothing more.
TEST_F(MemberScreens, AutomaticLoginWhenTheConnectionComesUp)
{
    start("ui.member.name=alice\nui.member.password=" + std::string(kSecretDigest) +
          "\nui.member.auto_login=1\n");
    int before = logins();
    connect();
    EXPECT_TRUE(member_is_logging_in());
    app_on_network_state(0, 0, 0x80000);
    (void)null_host_pump(host_);
    ASSERT_TRUE(run_until([] { return !member_is_logging_in(); }));
    EXPECT_TRUE(member_is_logged_in());
    EXPECT_EQ(app_login_window(), nullptr);
    EXPECT_EQ(logins() - before, 1);
}

// A login pressed before the data connection is up asks for the connection and waits for it: no
// refusal, the dialog closes, nothing reaches the service until the connection is up, then one
// login goes out and logs the member in. A connection that fails drops the waiting login.
TEST_F(MemberScreens, LoginPressedBeforeTheConnectionWaitsForIt)
{
    start();
    ASSERT_EQ(qvm_get_network_state(), 0);
    int before = logins();
    const std::string no_box = top_message();
    ASSERT_EQ(app_open_login_dialog(), 0);
    type_into(APP_LOGIN_ROW_NAME, "alice");
    type_into(APP_LOGIN_ROW_PASSWORD, "secret");
    ASSERT_EQ(app_login_activate(APP_LOGIN_ROW_BUTTON), 0);
    ASSERT_TRUE(manager_settle());
    EXPECT_EQ(qvm_get_network_state(), 1);
    EXPECT_EQ(app_login_window(), nullptr);
    shot("login-waits");
    EXPECT_EQ(top_message(), no_box);
    EXPECT_FALSE(member_is_logging_in());
    // Nothing is kept before the service has accepted the login.
    EXPECT_FALSE(cfg_has(std::string("ui.member.password=") + kSecretDigest)) << cfg();
    for (int i = 0; i < 2; ++i) {
        sim_clock_advance(1000);
        ASSERT_TRUE(manager_settle());
    }
    ASSERT_EQ(qvm_get_network_state(), 2);
    (void)null_host_pump(host_);
    ASSERT_TRUE(run_until([] { return member_is_logged_in(); }));
    EXPECT_EQ(logins() - before, 1);
    EXPECT_EQ(top_message(), no_box);
    EXPECT_TRUE(cfg_has(std::string("ui.member.password=") + kSecretDigest)) << cfg();

    // Logged out; a press while the connection comes up, then the connection fails: the login is
    // dropped, and a later connection event sends nothing.
    app_member_toggle_login();
    ASSERT_TRUE(run_until([] { return !member_is_logged_in(); }));
    ASSERT_EQ(qvm_disconnect_network(), 0);
    ASSERT_TRUE(manager_settle());
    (void)null_host_pump(host_);
    before = logins();
    ASSERT_EQ(app_open_login_dialog(), 0);
    ASSERT_EQ(app_login_activate(APP_LOGIN_ROW_BUTTON), 0);
    ASSERT_TRUE(manager_settle());
    ASSERT_EQ(qvm_get_network_state(), 1);
    EXPECT_EQ(app_login_window(), nullptr);
    app_on_network_state(0, 10060, 0);
    (void)null_host_pump(host_);
    app_on_network_state(0, 0, 0x80000);
    (void)null_host_pump(host_);
    EXPECT_FALSE(member_is_logging_in());
    EXPECT_EQ(logins() - before, 0);
}

// The portal page's menu reaches the member screens by keys: its member entry opens the login
// dialog.
TEST_F(MemberScreens, ThePortalMenusMemberEntriesOpenTheLogin)
{
    start();
    ASSERT_EQ(app_get_current_tab(), APP_TAB_PORTAL);
    ASSERT_EQ(app_on_menu_key(nullptr, 0, 0, nullptr), 0);
    ASSERT_TRUE(ui_window_has_menu(main_));
    // Down to the member entry, into its sub-menu, and its first entry "登录(*)".
    key(40);
    key(14);
    key(14);
    EXPECT_NE(app_login_window(), nullptr);
}
