// The member session end to end: the real manager thread and engine, the simulated connection
// manager, the null host as the user interface with the toolkit's UI-thread port on it (its pump
// is the UI thread's loop, its clock the keep-alive timer's), and fake_member.py on loopback as the member service. The fake is written
// from the packet tables, checks the password digest with Python's hashlib and decrypts the
// login's encrypted field with its own private key, so a login it accepts was built right.
#include "base/device/device_info.h"
#include "base/file/file.h"
#include "base/settings/settings.h"
#include "base/trace/trace.h"
#include "manager/http/http_service.h"
#include "manager/manager_status.h"
#include "manager/mgr_start.h"
#include "manager/net/data_connection.h"
#include "manager/net/dconn_status.h"
#include "manager/qvm_api.h"
#include "manager/services/member_session.h"
#include "platform/sim_conn_manager.h"
#include "platform/sim_device.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/pools.h"
#include "tests/engine/net/support/script_process.h"
#include "tests/engine/net/support/servers.h"
#include "tests/manager/services/support/fake_member.h"
#include "tests/manager/support/manager_env.h"
#include "tests/toolkit/support/gbk.h"
#include "toolkit/host/null_host.h"
#include "toolkit/host/ui_thread_port.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/ui_context.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

constexpr const char* kFolder = "\\Storage Card";
constexpr const char* kImages = "\\Storage Card\\images";
// md5("secret") in lower-case hex (coreutils md5sum): the stored digest of the password.
constexpr const char* kSecretDigest = "5ebe2294ecd0e0f08eab7690d2a6ee69";

using Event = std::pair<int32_t, int32_t>;
std::vector<Event> g_events;

void on_event(int32_t kind, int32_t code)
{
    g_events.emplace_back(kind, code);
}

// The bytes of a Linux file, or "(none)" when it cannot be opened.
std::string file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "(none)";
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string hex(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

class MemberSessionTest : public ::testing::Test {
protected:
    // One fake for the whole suite (its start is the slow part of a test); each test starts
    // from its reset.
    static void SetUpTestSuite()
    {
        member_fake_ = new FakeMember;
        fake_ = &member_fake_->process;
        if (!member_fake_->start())
            return;
        ports_ = member_fake_->ports;
        modulus_ = member_fake_->modulus;
        exponent_ = member_fake_->exponent;
    }
    static void TearDownTestSuite()
    {
        delete member_fake_;
        member_fake_ = nullptr;
        fake_ = nullptr;
        ports_.clear();
    }

    void SetUp() override
    {
        g_events.clear();
        ASSERT_EQ(ports_.size(), 21u) << fake_->error();
        ASSERT_TRUE(fake_->command(R"({"cmd": "reset"})"));
        sim_clock_set_manual(1000);
        sim_conn_reset();
        sim_conn_set_addresses(CM_OK, {inet_addr("192.168.1.20")});
        ASSERT_TRUE(printf_file(tree_.card + "/qvm.cfg", settings()));
        ASSERT_EQ(qvm_init(kFolder, static_cast<uint32_t>(std::strlen(kFolder))), 0);
        settle();
        ASSERT_EQ(qvm_connect_network(-1), 0);
        settle();
        advance(1000);
        ASSERT_EQ(qvm_get_network_state(), DCONN_CONNECTED);
        host_ = null_host_create(Size{240, 320});
        ASSERT_NE(host_, nullptr);
        ASSERT_NE(ui_context_create(null_host_port(host_)), nullptr);
        ASSERT_EQ(ui_thread_port_install(), TK_OK);
        ASSERT_EQ(member_init(on_event, kImages, static_cast<uint32_t>(std::strlen(kImages))), 0);
        ASSERT_TRUE(fake_->command(R"({"cmd": "account", "name": "alice", "password": "secret", "user_id": 42,
            "account_number": 1000042, "name_kind": 1, "nickname": "小明", "points": 1400, "level": 4,
            "rank": 77, "vip_flag": 1, "vip_type": 3})"));
        picture_ = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(3000, 'p') + std::string("\xFF\xD9", 2);
        ASSERT_TRUE(fake_->command(R"({"cmd": "picture", "path": "/avatar/42.jpg", "hex": ")" + hex(picture_) + "\"}"));
    }

    void TearDown() override
    {
        // Every request ends before the next test's reset: held ones are let go, and whatever the
        // fake answers it has logged first, so nothing of this test reaches the next one's log.
        if (fake_ != nullptr && host_ != nullptr && mgr_is_started() && fake_->command(R"({"cmd": "reset"})"))
            run_idle();
        member_uninit();
        if (mgr_is_started()) {
            EXPECT_EQ(qvm_uninit(), 0);
        }
        if (host_ != nullptr) {
            ui_thread_port_uninstall();
            null_host_close(host_);
            ui_context_destroy();
            null_host_free(host_);
        }
        settings_preset_clear();
        sim_conn_reset();
        sim_clock_reset();
        (void)trace_configure(nullptr);
        (void)trace_set_output(nullptr);
    }

    // qvm.cfg at the start (printf's escapes): the connection, every server on the fake, and the
    // fake's public key for the login cipher.
    virtual std::string settings()
    {
        return "netconn.connection=simulated\\n" + member_fake_->settings(ports_["main"], "\\n");
    }

    // Runs the UI thread's loop until done() holds (20 s of real time at most): while a request
    // is under way in the engine the manager's clock moves pace_ms per 5 ms of real time (with
    // real time by default; faster where nothing but the engine's reconnect waits is under way,
    // and never so fast that a loopback answer could miss its 30 s time-out), once every one has
    // ended the 50 ms timer is let run so that its completion comes.
    bool run_until(const std::function<bool()>& done, uint32_t pace_ms = 5)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            (void)null_host_pump(host_);
            if (done())
                return true;
            if (std::chrono::steady_clock::now() > until)
                return false;
            if (http_service_all_ended()) {
                advance(50);
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            advance(pace_ms);
        }
    }
    bool run_until_events(size_t n)
    {
        return run_until([&] { return g_events.size() >= n; });
    }
    // Runs until no request of the session is under way any more.
    void run_idle()
    {
        ASSERT_TRUE(run_until([] {
            uint32_t n = 99;
            (void)run_on_manager([&] { n = http_service_pending_count(); });
            return n == 0;
        }));
        (void)null_host_pump(host_);
    }

    // The fake's log, requests only, as "server:command" in arrival order.
    std::vector<ScriptProcess::Record> requests()
    {
        std::vector<ScriptProcess::Record> out;
        for (const auto& r : fake_->log())
            if (record_text(r, "") == "R")
                out.push_back(r);
        return out;
    }
    // The member requests (the avatar's GET, which runs beside the chain, left out).
    std::string trail()
    {
        std::string out;
        for (const auto& r : requests()) {
            if (record_text(r, "command") == "0")
                continue;
            if (!out.empty())
                out += ' ';
            out += record_text(r, "server") + ":" + record_text(r, "command");
        }
        return out;
    }
    void script(const std::string& server, int command, const std::string& replies)
    {
        ASSERT_TRUE(fake_->command(R"({"cmd": "script", "server": ")" + server + R"(", "command": )" +
                                  std::to_string(command) + R"(, "replies": )" + replies + "}"));
    }
    void default_reply(const std::string& server, int command, const std::string& reply)
    {
        ASSERT_TRUE(fake_->command(R"({"cmd": "default", "server": ")" + server + R"(", "command": )" +
                                  std::to_string(command) + R"(, "reply": )" + reply + "}"));
    }
    // A login with the password "secret" that ends in its callback.
    void log_in(const char* name = "alice")
    {
        size_t before = g_events.size();
        ASSERT_EQ(member_login(name, "secret", false), 0);
        EXPECT_TRUE(member_is_logging_in());
        ASSERT_TRUE(run_until_events(before + 1));
    }
    std::string avatar_file(const char* name) { return file_bytes(tree_.card + "/images/" + name); }

    static FakeMember* member_fake_;
    static ScriptProcess* fake_;
    static std::map<std::string, uint16_t> ports_;
    static std::string modulus_;
    static std::string exponent_;
    DeviceTree tree_;
    NullHost* host_ = nullptr;
    std::string picture_;
};

TEST_F(MemberSessionTest, LoginDeliversUserInformationAvatarAndKeepAlive)
{
    log_in();
    ASSERT_EQ(g_events.front(), Event(MEMBER_EVENT_LOGIN_OK, 0));
    EXPECT_TRUE(member_is_logged_in());
    MemberUserInfo info{};
    ASSERT_EQ(member_get_user_info(&info), 0);
    EXPECT_EQ(info.user_id, 42u);
    EXPECT_STREQ(info.account, "alice");
    EXPECT_STREQ(info.nickname, "\xD0\xA1\xC3\xF7");  // 小明 in GBK (Python's gbk codec)
    EXPECT_STREQ(info.title, "\xC9\xCF\xCE\xBE");     // 上尉, the title of level 4
    EXPECT_EQ(info.level, 4);
    EXPECT_EQ(info.points, 1400u);
    EXPECT_EQ(info.next_level_points, 2000u);         // 50 * 5 * 8
    EXPECT_EQ(info.days_to_next_level, 6u);           // 600 points at 100 a day (VIP type 3)
    EXPECT_EQ(info.rank, 77u);
    EXPECT_EQ(info.vip_flag, 1u);
    EXPECT_EQ(info.vip_type, 3);

    // The avatar follows the login, whole, under its final name.
    ASSERT_TRUE(run_until_events(2));
    EXPECT_EQ(g_events[1], Event(MEMBER_EVENT_AVATAR, 0));
    EXPECT_EQ(avatar_file("42.jpg"), picture_);
    EXPECT_EQ(avatar_file("42.jpg.tmp"), "(none)");
    char path[300];
    ASSERT_EQ(member_get_avatar_path(path, sizeof path), 0);
    EXPECT_STREQ(path, "\\Storage Card\\images\\42.jpg");
    EXPECT_EQ(member_get_avatar_path(path, static_cast<uint32_t>(std::strlen(path))), -1);

    // What the service saw: the chain in order and a keep-alive at once, each with the session's
    // key; the clear digest and the encrypted one both right.
    run_idle();
    std::vector<ScriptProcess::Record> log = requests();
    ASSERT_EQ(trail(), "main:1 main:3 vip:19 main:17");
    EXPECT_EQ(record_text(log[0], "name"), "alice");
    EXPECT_EQ(record_text(log[0], "device"), "000000000000000V");
    EXPECT_EQ(record_number(log[0], "kind"), 0u);
    EXPECT_EQ(record_number(log[0], "digest_ok"), 1u);
    EXPECT_EQ(record_number(log[0], "encrypted_ok"), 1u);
    EXPECT_EQ(record_number(log[1], "session_ok"), 1u);
    // The avatar's fetch runs on a connection of its own beside the VIP query and the keep-alive:
    // where the fake logs it among them depends on which connection it reads first.
    ASSERT_EQ(log.size(), 5u);
    auto by_command = [&log](const char* command) -> const ScriptProcess::Record& {
        for (size_t i = 2; i < log.size(); ++i)
            if (record_text(log[i], "command") == command)
                return log[i];
        return log[0];
    };
    EXPECT_EQ(record_number(by_command("19"), "user_id"), 42u);
    const ScriptProcess::Record& get = by_command("0");
    EXPECT_EQ(record_text(get, "server") + record_text(get, "path"), "avatar/avatar/42.jpg");
    EXPECT_EQ(record_number(by_command("17"), "session_ok"), 1u);
    EXPECT_EQ(member_missed_keepalives(), 0u);  // the keep-alive was answered
    EXPECT_EQ(member_server_set()->state_word, MEMBER_SERVERS_ANSWERED);

    // A second login while logged in is refused and sends nothing.
    EXPECT_EQ(member_login("alice", "secret", false), MEMBER_NOT_ALLOWED);
    EXPECT_EQ(member_start_login("alice", 5, kSecretDigest, 32), MEMBER_NOT_ALLOWED);
    run_idle();
    EXPECT_EQ(requests().size(), log.size());
}

TEST_F(MemberSessionTest, LogoutThenLoginWithTheStoredDigest)
{
    log_in();
    ASSERT_TRUE(run_until_events(2));
    run_idle();
    ASSERT_EQ(member_logout(), 0);
    EXPECT_EQ(g_events.back(), Event(MEMBER_EVENT_LOGGED_OUT, 0));
    EXPECT_EQ(member_state(), MEMBER_STATE_LOGGED_OUT);
    EXPECT_FALSE(null_host_timer_running(host_, 1));
    MemberUserInfo info{};
    EXPECT_EQ(member_get_user_info(&info), MEMBER_NOT_ALLOWED);
    EXPECT_EQ(member_logout(), MEMBER_NOT_ALLOWED);
    run_idle();
    std::vector<ScriptProcess::Record> log = requests();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(record_text(log.back(), "server") + ":" + record_text(log.back(), "command"), "main:9");
    EXPECT_EQ(record_number(log.back(), "session_ok"), 1u);
    // Nothing secret is left in the session.
    const MemberServerSet* set = member_server_set();
    EXPECT_EQ(set->login.digest_length, 0u);
    EXPECT_EQ(std::string(set->login.password_digest, sizeof set->login.password_digest),
              std::string(sizeof set->login.password_digest, '\0'));
    EXPECT_EQ(set->reply.session_key_length, 0u);

    // The stored digest logs in as well as the password.
    size_t before = g_events.size();
    ASSERT_EQ(member_login("alice", kSecretDigest, true), 0);
    ASSERT_TRUE(run_until_events(before + 1));
    EXPECT_EQ(g_events[before], Event(MEMBER_EVENT_LOGIN_OK, 0));
    EXPECT_TRUE(null_host_timer_running(host_, 1));
}

FakeMember* MemberSessionTest::member_fake_ = nullptr;
ScriptProcess* MemberSessionTest::fake_ = nullptr;
std::map<std::string, uint16_t> MemberSessionTest::ports_;
std::string MemberSessionTest::modulus_;
std::string MemberSessionTest::exponent_;

// What the login and user-information answers carry reaches the user information as GBK text
// cut at a whole character, or as the account number; an avatar address that is not a plain
// http URL is not fetched.
TEST_F(MemberSessionTest, UserInformationTexts)
{
    std::string long_name;
    for (int i = 0; i < 20; ++i)
        long_name += "\u5b57";  // 字: 3 bytes of UTF-8, 2 of GBK
    struct Case {
        std::string login;      // fields of the login answer
        std::string user_info;  // fields of the user-information answer
        std::string account;
        std::string nickname;
        bool avatar;            // the picture is fetched
    } cases[] = {
        {R"({"name_kind": 0})", "{}", "1000042", gbk("\u5c0f\u660e"), true},
        {R"({"name_kind": 1, "account_name": "\u5f20\u4e09abc"})", R"({"nickname": ")" + long_name + "\"}",
         gbk("\u5f20\u4e09abc"), gbk(std::string(long_name.begin(), long_name.begin() + 45)), true},
        {R"({"avatar_url": "file:///etc/passwd"})", R"({"nickname_hex": "41ff42"})", "alice", "A", false},
        {R"({"avatar_url": "http://127.0.0.1/a b.jpg"})", "{}", "alice", gbk("\u5c0f\u660e"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.login + " " + c.user_info);
        g_events.clear();
        size_t logged = requests().size();
        script("main", 1, "[" + c.login + "]");
        script("main", 3, "[" + c.user_info + "]");
        log_in();
        ASSERT_EQ(g_events[0], Event(MEMBER_EVENT_LOGIN_OK, 0));
        MemberUserInfo info{};
        ASSERT_EQ(member_get_user_info(&info), 0);
        EXPECT_EQ(info.account, c.account);
        EXPECT_EQ(info.nickname, c.nickname);
        run_idle();
        bool fetched = false;
        std::vector<ScriptProcess::Record> log = requests();
        for (size_t i = logged; i < log.size(); ++i)
            fetched = fetched || record_text(log[i], "command") == "0";
        EXPECT_EQ(fetched, c.avatar);
        ASSERT_EQ(member_logout(), 0);
    }
}

// Each failure of the chain ends in exactly one callback with its code, and only the servers the
// failure calls for are asked.
TEST_F(MemberSessionTest, ResultCodesReachTheCallback)
{
    struct Script {
        const char* server;
        int command;
        std::string reply;
    };
    struct Case {
        const char* what;
        const char* name;             // the account logging in
        std::vector<Script> scripts;  // replies that differ from the service's own
        int32_t code;                 // the callback's code
        const char* text;             // member_get_error_text of it (GBK)
        const char* trail;            // the requests the service saw
    };
    const char* wrong = "\xD5\xCB\xBA\xC5\xBB\xF2\xC3\xDC\xC2\xEB\xB4\xED\xCE\xF3";   // 账号或密码错误
    const char* locked = "\xD5\xCB\xBA\xC5\xD2\xD1\xCB\xF8\xB6\xA8";                   // 账号已锁定
    const char* other = "\xC1\xAC\xBD\xD3\xB7\xFE\xCE\xF1\xC6\xF7\xCA\xA7\xB0\xDC";    // 连接服务器失败
    const std::string busy = R"({"result": 6})";
    const Case cases[] = {
        {"unknown account", "bob", {}, 2, wrong, "main:1"},
        {"wrong password", "alice", {}, 3, wrong, "main:1"},
        {"result 2", "alice", {{"main", 1, R"({"result": 2})"}}, 2, wrong, "main:1"},
        {"locked", "alice", {{"main", 1, R"({"result": 7})"}}, 7, locked, "main:1"},
        {"other login result", "alice", {{"main", 1, R"({"result": 11})"}}, 11, other, "main:1"},
        {"user information locked", "alice", {{"main", 3, R"({"result": 7})"}}, 7, locked, "main:1 main:3"},
        {"user information busy, then a listed server locked", "alice",
         {{"main", 3, R"({"result": 8})"}, {"portal", 23, R"({"servers": ["l4"]})"}, {"l4", 1, R"({"result": 7})"}},
         7, locked, "main:1 main:3 portal:23 l4:1"},
        {"VIP result word", "alice", {{"vip", 19, R"({"result": 256})"}}, 256, other, "main:1 main:3 vip:19"},
        {"VIP busy is final", "alice", {{"vip", 19, busy}}, 6, other, "main:1 main:3 vip:19"},
        {"login answer cut short", "alice", {{"main", 1, R"({"fault": "cut", "cut": 3})"}}, BUFFER_OVERFLOW, other,
         "main:1"},
        {"text longer than its field", "alice", {{"main", 1, R"({"account_name": ")" + std::string(65, 'n') + "\"}"}},
         BUFFER_OVERFLOW, other, "main:1"},
        {"empty server list", "alice", {{"main", 1, busy}}, MEMBER_NO_SERVER, other, "main:1 portal:23"},
        {"server list of no address", "alice", {{"main", 1, busy}, {"portal", 23, R"({"servers": [["bad", 1]]})"}},
         ERROR_INVALID_INADDR, other, "main:1 portal:23"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        size_t logged = requests().size();
        g_events.clear();
        for (const Script& scripted : c.scripts)
            script(scripted.server, scripted.command, "[" + scripted.reply + "]");
        // The wrong password is the only case that sends another.
        const char* password = std::strcmp(c.what, "wrong password") == 0 ? "Secret" : "secret";
        ASSERT_EQ(member_login(c.name, password, false), 0);
        ASSERT_TRUE(run_until_events(1));
        run_idle();
        ASSERT_EQ(g_events.size(), 1u);
        EXPECT_EQ(g_events[0], Event(MEMBER_EVENT_LOGIN_FAILED, c.code));
        EXPECT_STREQ(member_get_error_text(c.code), c.text);
        EXPECT_EQ(member_state(), MEMBER_STATE_ENDED);
        EXPECT_FALSE(null_host_timer_running(host_, 1));
        std::string t;
        std::vector<ScriptProcess::Record> log = requests();
        for (size_t i = logged; i < log.size(); ++i) {
            if (record_text(log[i], "command") == "0")
                continue;  // the avatar, fetched beside the VIP request
            t += (t.empty() ? "" : " ") + record_text(log[i], "server") + ":" + record_text(log[i], "command");
        }
        EXPECT_EQ(t, c.trail);
    }
}

// A request that cannot be sent (here: no data connection) is MEMBER_SEND_FAILED: the call's
// answer when the login itself cannot go out (nothing changes then), the callback's code when a
// later step of the chain cannot.
TEST_F(MemberSessionTest, RequestsThatCannotBeSent)
{
    ASSERT_EQ(qvm_disconnect_network(), 0);
    settle();
    EXPECT_EQ(member_login("alice", "secret", false), MEMBER_SEND_FAILED);
    EXPECT_EQ(member_state(), MEMBER_STATE_IDLE);
    EXPECT_EQ(member_server_set()->state_word, MEMBER_SERVERS_RESET);
    EXPECT_EQ(member_server_set()->login.digest_length, 0u);
    EXPECT_STREQ(member_get_error_text(MEMBER_SEND_FAILED),
                 "\xC1\xAC\xBD\xD3\xB7\xFE\xCE\xF1\xC6\xF7\xCA\xA7\xB0\xDC");  // 连接服务器失败
    run_idle();
    EXPECT_TRUE(g_events.empty());

    // The refused request started a new connection; once it is up, it goes again while the
    // login's answer is held.
    if (qvm_get_network_state() == DCONN_NOT_CONNECTED) {
        ASSERT_EQ(qvm_connect_network(-1), 0);
    }
    settle();
    advance(1000);
    ASSERT_EQ(qvm_get_network_state(), DCONN_CONNECTED);
    script("main", 1, R"([{"fault": "hold"}])");
    ASSERT_EQ(member_login("alice", "secret", false), 0);
    ASSERT_TRUE(run_until([&] { return requests().size() == 1; }));
    ASSERT_EQ(qvm_disconnect_network(), 0);
    settle();
    ASSERT_TRUE(fake_->command(R"({"cmd": "release", "server": "main"})"));
    ASSERT_TRUE(run_until_events(1));
    EXPECT_EQ(g_events[0], Event(MEMBER_EVENT_LOGIN_FAILED, MEMBER_SEND_FAILED));
    EXPECT_EQ(member_state(), MEMBER_STATE_ENDED);
}

// The failover walk of the member family: result 6 at the main host, a list of three servers from
// the portal, each tried in turn; when all fail the login fails with MEMBER_NO_SERVER and the next
// login starts at the main host again.
TEST_F(MemberSessionTest, FailoverWalksThePortalList)
{
    script("main", 1, R"([{"result": 6}])");
    script("portal", 23, R"([{"servers": ["l1", "l2", "l3"]}])");
    for (const char* s : {"l1", "l2"})
        script(s, 1, R"([{"result": 6}])");
    script("l3", 1, R"([{"result": 8}])");
    log_in();
    ASSERT_EQ(g_events.back(), Event(MEMBER_EVENT_LOGIN_FAILED, MEMBER_NO_SERVER));
    run_idle();
    std::vector<ScriptProcess::Record> log = requests();
    ASSERT_EQ(trail(), "main:1 portal:23 l1:1 l2:1 l3:1");
    EXPECT_EQ(record_text(log[1], "host"), "127.0.0.1");     // the configured main host
    EXPECT_EQ(record_text(log[1], "address"), "0.0.0.0");   // slot 0, never filled
    EXPECT_EQ(record_number(log[1], "port"), 0u);
    EXPECT_EQ(record_number(log[1], "family"), 3u);
    EXPECT_EQ(record_number(log[4], "digest_ok"), 1u);       // the same login, resent
    const MemberServerSet* set = member_server_set();
    EXPECT_EQ(set->member.index, 0u);
    EXPECT_EQ(set->member.count, 1u);

    // The next login starts at the main host; the portal is asked again (the list was reset) and
    // this time its second server takes the login, and keeps the session.
    script("main", 1, R"([{"result": 6}])");
    script("portal", 23, R"([{"servers": ["l1", "l2", "l3"]}])");
    script("l1", 1, R"([{"fault": "drop"}])");
    g_events.clear();
    log_in();
    ASSERT_EQ(g_events[0], Event(MEMBER_EVENT_LOGIN_OK, 0));
    run_idle();
    std::string all = trail();
    EXPECT_NE(all.find("l3:1 main:1 portal:23 l1:1 l2:1 l2:3 vip:19"), std::string::npos) << all;
    EXPECT_EQ(all.substr(all.size() - 5), "l2:17");  // the keep-alive goes to the server in use
    EXPECT_EQ(set->member.index, 2u);
    EXPECT_EQ(set->member.count, 4u);
}

// A list of 20 servers: 16 are read, the 16th fills the last slot, and the family's next list
// request goes there instead of to the portal.
TEST_F(MemberSessionTest, SixteenListedServersAndTheLastSlot)
{
    std::string servers = "[";
    for (int i = 1; i <= 16; ++i)
        servers += "\"l" + std::to_string(i) + "\", ";
    servers += R"(["127.0.0.1", 1], ["127.0.0.1", 2], ["127.0.0.1", 3], ["127.0.0.1", 4]])";
    script("main", 1, R"([{"result": 6}, {"result": 6}])");
    script("portal", 23, R"([{"servers": )" + servers + "}]");
    for (int i = 1; i <= 16; ++i)
        default_reply("l" + std::to_string(i), 1, R"({"result": 6})");
    log_in();
    ASSERT_EQ(g_events.back(), Event(MEMBER_EVENT_LOGIN_FAILED, MEMBER_NO_SERVER));
    run_idle();
    std::string expected = "main:1 portal:23";
    for (int i = 1; i <= 16; ++i)
        expected += " l" + std::to_string(i) + ":1";
    EXPECT_EQ(trail(), expected);
    const MemberServerSet* set = member_server_set();
    EXPECT_EQ(set->member.slots[16].address, inet_addr("127.0.0.1"));
    EXPECT_EQ(set->member.slots[16].port, ports_["l16"]);

    // l16 answers the next server-list request with an empty list.
    g_events.clear();
    log_in();
    EXPECT_EQ(g_events.back(), Event(MEMBER_EVENT_LOGIN_FAILED, MEMBER_NO_SERVER));
    run_idle();
    std::string all = trail();
    EXPECT_EQ(all.substr(expected.size()), " main:1 l16:23");
}

TEST_F(MemberSessionTest, VipFamilyFailsOverThroughItsPortal)
{
    // The VIP server drops the request and the VIP portal knows no other: MEMBER_NO_SERVER.
    script("vip", 19, R"([{"fault": "drop"}])");
    log_in();
    ASSERT_EQ(g_events.back(), Event(MEMBER_EVENT_LOGIN_FAILED, MEMBER_NO_SERVER));
    run_idle();
    std::vector<ScriptProcess::Record> log = requests();
    std::string all = trail();
    EXPECT_NE(all.find("vip:19 vip_portal:23"), std::string::npos) << all;
    for (const auto& r : log) {
        if (record_text(r, "server") == "vip_portal") {
            EXPECT_EQ(record_number(r, "family"), 4u);
            EXPECT_EQ(record_text(r, "host"), "127.0.0.1");
        }
    }

    // Next time the VIP portal lists l5, which answers.
    script("vip", 19, R"([{"fault": "status", "status": 503}])");
    script("vip_portal", 23, R"([{"servers": ["l5"]}])");
    g_events.clear();
    log_in();
    EXPECT_EQ(g_events[0], Event(MEMBER_EVENT_LOGIN_OK, 0));
    run_idle();
    all = trail();
    EXPECT_NE(all.find("vip:19 vip_portal:23 l5:19"), std::string::npos) << all;
    EXPECT_EQ(member_server_set()->vip.index, 1u);
}

// The first server does not listen at all: the portal is asked and its server takes the login.
TEST_F(MemberSessionTest, MainServerDownMovesToTheListedServer)
{
    member_uninit();
    // The settings are the manager's: set them through it, then start the session again.
    ASSERT_EQ(qvm_set_config_int(MEMBER_KEY_MAIN_PORT, free_loopback_port()), 0);
    ASSERT_EQ(member_init(on_event, kImages, static_cast<uint32_t>(std::strlen(kImages))), 0);
    script("portal", 23, R"([{"servers": ["l7"]}])");
    // The engine tries a refused connection ten times a second apart: the clock moves four times
    // faster than real time (a loopback answer still has 7 s of real time before its time-out).
    ASSERT_EQ(member_login("alice", "secret", false), 0);
    ASSERT_TRUE(run_until([] { return !g_events.empty(); }, 20));
    EXPECT_EQ(g_events[0], Event(MEMBER_EVENT_LOGIN_OK, 0));
    run_idle();
    std::string all = trail();
    EXPECT_EQ(all.substr(0, std::string("portal:23 l7:1 l7:3 vip:19").size()), "portal:23 l7:1 l7:3 vip:19") << all;
}

// A server that takes the request and never answers: the request's 30 s time-out (the manager's
// clock) counts as no answer, and the portal is asked.
TEST_F(MemberSessionTest, ASilentServerTimesOutAfterThirtySeconds)
{
    script("main", 1, R"([{"fault": "hold"}])");
    script("portal", 23, R"([{"fault": "drop"}])");
    ASSERT_EQ(member_login("alice", "secret", false), 0);
    ASSERT_TRUE(run_until([&] { return requests().size() == 1; }));
    advance(29000);
    (void)null_host_pump(host_);
    EXPECT_TRUE(member_is_logging_in());
    EXPECT_TRUE(g_events.empty());
    advance(1100);
    ASSERT_TRUE(run_until_events(1));
    EXPECT_EQ(g_events[0], Event(MEMBER_EVENT_LOGIN_FAILED, MEMBER_NO_SERVER));
    EXPECT_EQ(trail(), "main:1 portal:23");
}

// Keep-alives go out every 300 s of the UI clock; three without an answer end the session.
TEST_F(MemberSessionTest, KeepAliveLossEndsTheSession)
{
    log_in();
    ASSERT_TRUE(run_until_events(2));
    run_idle();
    EXPECT_EQ(member_missed_keepalives(), 0u);
    // Answered keep-alives keep the session for as long as they come.
    for (int period = 0; period < 4; ++period) {
        EXPECT_EQ(null_host_advance(host_, MEMBER_KEEPALIVE_MS), 1);
        run_idle();
        EXPECT_EQ(member_missed_keepalives(), 0u);
    }
    EXPECT_TRUE(member_is_logged_in());

    default_reply("main", 17, R"({"fault": "drop"})");
    for (uint32_t missed = 1; missed <= 3; ++missed) {
        EXPECT_EQ(null_host_advance(host_, MEMBER_KEEPALIVE_MS - 1), 0);
        EXPECT_EQ(null_host_advance(host_, 1), 1);
        run_idle();
        EXPECT_EQ(member_missed_keepalives(), missed);
        EXPECT_TRUE(member_is_logged_in());
    }
    size_t logged = requests().size();
    EXPECT_EQ(null_host_advance(host_, MEMBER_KEEPALIVE_MS), 1);
    (void)null_host_pump(host_);
    EXPECT_EQ(g_events.back(), Event(MEMBER_EVENT_LOST, MEMBER_TIMED_OUT));
    EXPECT_STREQ(member_get_error_text(MEMBER_TIMED_OUT),
                 "\xCD\xF8\xC2\xE7\xC1\xAC\xBD\xD3\xB3\xAC\xCA\xB1,\xC7\xEB\xD6\xD8\xD0\xC2\xB5\xC7\xC2\xBC");
    EXPECT_EQ(member_state(), MEMBER_STATE_ENDED);
    EXPECT_FALSE(null_host_timer_running(host_, 1));
    run_idle();
    EXPECT_EQ(requests().size(), logged);  // no fourth keep-alive
    int keepalives = 0;
    for (const auto& r : requests())
        keepalives += record_text(r, "command") == "17";
    EXPECT_EQ(keepalives, 1 + 4 + 3);
}

TEST_F(MemberSessionTest, KickFlagsEndTheSession)
{
    struct Case {
        int kick;
        Event event;
        const char* text;
    } cases[] = {
        {1, {MEMBER_EVENT_KICKED, MEMBER_LOGGED_IN_ELSEWHERE},
         "\xD5\xCB\xBA\xC5\xD4\xDA\xC1\xED\xD2\xBB\xB5\xD8\xB5\xE3\xB5\xC7\xC2\xBC,"
         "\xC4\xFA\xBD\xAB\xB1\xBB\xC6\xC8\xCF\xC2\xCF\xDF!"},  // 账号在另一地点登录,您将被迫下线!
        {2, {MEMBER_EVENT_LOST, MEMBER_TIMED_OUT},
         "\xCD\xF8\xC2\xE7\xC1\xAC\xBD\xD3\xB3\xAC\xCA\xB1,\xC7\xEB\xD6\xD8\xD0\xC2\xB5\xC7\xC2\xBC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kick);
        g_events.clear();
        log_in();
        ASSERT_TRUE(run_until_events(2));
        run_idle();
        script("main", 17, R"([{"kick": )" + std::to_string(c.kick) + "}]");
        EXPECT_EQ(null_host_advance(host_, MEMBER_KEEPALIVE_MS), 1);
        ASSERT_TRUE(run_until_events(3));
        EXPECT_EQ(g_events[2], c.event);
        EXPECT_STREQ(member_get_error_text(c.event.second), c.text);
        EXPECT_EQ(member_state(), MEMBER_STATE_ENDED);
        EXPECT_FALSE(null_host_timer_running(host_, 1));
        EXPECT_EQ(member_server_set()->state_word, MEMBER_SERVERS_RESET);
    }
}

TEST_F(MemberSessionTest, DownloadReportUpdatesThePoints)
{
    const char* cid = "0123456789ABCDEF0123456789abcdef01234567";
    EXPECT_EQ(member_report_download(1, cid, "x", 1), MEMBER_NOT_ALLOWED);
    log_in();
    ASSERT_TRUE(run_until_events(2));
    run_idle();
    script("main", 5, R"([{"points": 1234}])");
    std::string text = "http://files.example/" + std::string(300, 'f');
    ASSERT_EQ(member_report_download(123456789012ull, cid, text.c_str(), static_cast<uint32_t>(text.size())), 0);
    ASSERT_TRUE(run_until_events(3));
    EXPECT_EQ(g_events[2], Event(MEMBER_EVENT_REPORTED, 0));
    MemberUserInfo info{};
    ASSERT_EQ(member_get_user_info(&info), 0);
    EXPECT_EQ(info.points, 1234u);
    std::vector<ScriptProcess::Record> log = requests();
    const auto& report = log.back();
    EXPECT_EQ(record_text(report, "command"), "5");
    EXPECT_EQ(record_number(report, "session_ok"), 1u);
    EXPECT_EQ(record_number(report, "file_size"), 123456789012ull);
    EXPECT_EQ(record_text(report, "cid"), cid);
    EXPECT_EQ(record_text(report, "text"), text.substr(0, 256));

    // Arguments the service could not take, and a failed report, call nothing back.
    EXPECT_EQ(member_report_download(1, "0123", "x", 1), INVALID_ARGUMENT);
    EXPECT_EQ(member_report_download(1, "g123456789ABCDEF0123456789abcdef01234567", "x", 1), INVALID_ARGUMENT);
    EXPECT_EQ(member_report_download(1, cid, nullptr, 1), INVALID_ARGUMENT);
    script("main", 5, R"([{"result": 4}])");
    ASSERT_EQ(member_report_download(1, cid, "", 0), 0);
    run_idle();
    EXPECT_EQ(g_events.size(), 3u);
    ASSERT_EQ(member_get_user_info(&info), 0);
    EXPECT_EQ(info.points, 1234u);
}

// The avatar replaces an older picture in one step; a failed download keeps the old one and
// leaves no temporary file; a picture that comes before the chain ends is announced after it.
TEST_F(MemberSessionTest, AvatarReplacesTheOldPictureInOneStep)
{
    char name[MEMBER_AVATAR_NAME_FIELD];
    EXPECT_EQ(member_avatar_file_name(42, name), 6u);
    EXPECT_STREQ(name, "42.jpg");
    ASSERT_TRUE(write_linux_file(tree_.card + "/images/42.jpg", "old picture"));

    // Not found: the old picture stays, no temporary file, no event.
    script("avatar", 0, R"([{"fault": "status", "status": 404}])");
    log_in();
    run_idle();
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(avatar_file("42.jpg"), "old picture");
    EXPECT_EQ(avatar_file("42.jpg.tmp"), "(none)");
    char path[300];
    ASSERT_EQ(member_get_avatar_path(path, sizeof path), 0);
    EXPECT_STREQ(path, "");
    ASSERT_EQ(member_logout(), 0);

    // The VIP answer waits until the picture is in place: the picture's event follows the login's.
    script("vip", 19, R"([{"fault": "hold"}])");
    g_events.clear();
    ASSERT_EQ(member_login("alice", "secret", false), 0);
    ASSERT_TRUE(run_until([&] { return avatar_file("42.jpg") == picture_; }));
    EXPECT_TRUE(g_events.empty());
    ASSERT_TRUE(fake_->command(R"({"cmd": "release", "server": "vip"})"));
    ASSERT_TRUE(run_until_events(2));
    EXPECT_EQ(g_events[0], Event(MEMBER_EVENT_LOGIN_OK, 0));
    EXPECT_EQ(g_events[1], Event(MEMBER_EVENT_AVATAR, 0));
    ASSERT_EQ(member_get_avatar_path(path, sizeof path), 0);
    EXPECT_STREQ(path, "\\Storage Card\\images\\42.jpg");
    EXPECT_EQ(avatar_file("42.jpg.tmp"), "(none)");
}

// No line of the trace shows the password, its digests or the session key.
TEST_F(MemberSessionTest, TraceHoldsNoSecret)
{
    std::string trace_path = tree_.top + "/trace.txt";
    ASSERT_EQ(trace_set_output(trace_path.c_str()), 0);
    ASSERT_EQ(trace_configure("all"), 0);
    script("main", 1, R"([{"result": 6}])");
    script("portal", 23, R"([{"servers": ["l1"]}])");
    log_in();
    ASSERT_TRUE(run_until_events(2));
    run_idle();
    ASSERT_EQ(member_report_download(5, "0123456789ABCDEF0123456789abcdef01234567", "a", 1), 0);
    run_idle();
    ASSERT_EQ(member_logout(), 0);
    run_idle();
    (void)trace_configure(nullptr);
    (void)trace_set_output(nullptr);
    std::string text = file_bytes(trace_path);
    ASSERT_NE(text.find("member"), std::string::npos);
    // D = md5(P), as the fake checks it.
    const char* second = "7022cd14c42ff272619d6beacdc9ffde";
    for (const char* secret : {"secret", kSecretDigest, second, "key-42-"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

// The service's own hosts do not exist: with the default settings a login fails in bounded time
// with a clear cause, and the manager thread stays free meanwhile.
class MemberDefaultsTest : public MemberSessionTest {
protected:
    std::string settings() override { return "netconn.connection=simulated\\n"; }
};

TEST_F(MemberDefaultsTest, DefaultHostsFailInBoundedTime)
{
    const MemberServerSet* set = member_server_set();
    EXPECT_STREQ(set->member.main_host, MEMBER_DEFAULT_MAIN_HOST);
    EXPECT_EQ(set->member.main_port, 80);
    EXPECT_STREQ(set->member.portal_host, MEMBER_DEFAULT_PORTAL_HOST);
    EXPECT_EQ(set->member.portal_port, 80);
    EXPECT_STREQ(set->vip.main_host, MEMBER_DEFAULT_VIP_HOST);
    EXPECT_EQ(set->vip.main_port, 8001);
    EXPECT_STREQ(set->vip.portal_host, MEMBER_DEFAULT_PORTAL_HOST);
    EXPECT_EQ(set->vip.portal_port, 80);
    EXPECT_EQ(set->timeout_s, MEMBER_REQUEST_TIMEOUT_S);
    EXPECT_STREQ(set->avatar_folder, "\\Storage Card\\images\\");

    // A name the resolver does not know: each request fails at the lookup's answer (one lookup
    // per host, not one per second for ten seconds).
    sim_resolver_set("known.test", inet_addr("127.0.0.1"));
    std::string trace_path = tree_.top + "/trace.txt";
    ASSERT_EQ(trace_set_output(trace_path.c_str()), 0);
    ASSERT_EQ(trace_configure("member"), 0);
    uint32_t start = 0;
    vz_get_tick_count(&start);
    ASSERT_EQ(member_login("alice", "secret", false), 0);
    // The manager answers its calls while the login is under way.
    EXPECT_EQ(qvm_get_network_state(), DCONN_CONNECTED);
    // Nothing can answer: the clock runs twenty times faster than real time.
    ASSERT_TRUE(run_until([] { return !g_events.empty(); }, 100));
    uint32_t end = 0;
    vz_get_tick_count(&end);
    // Two requests (the login and the server list), each ended by the engine or by its time-out.
    EXPECT_LE(end - start, 2 * (MEMBER_REQUEST_TIMEOUT_S * 1000 + 1000));
    EXPECT_EQ(g_events[0], Event(MEMBER_EVENT_LOGIN_FAILED, MEMBER_NO_SERVER));
    // The socket layer's loopback check and the lookup itself each ask the table once.
    EXPECT_LE(sim_resolver_misses(MEMBER_DEFAULT_MAIN_HOST), 2u);
    EXPECT_LE(sim_resolver_misses(MEMBER_DEFAULT_PORTAL_HOST), 2u);
    (void)trace_configure(nullptr);
    (void)trace_set_output(nullptr);
    std::string text = file_bytes(trace_path);
    EXPECT_NE(text.find("member.korvane.invalid:80: no answer"), std::string::npos) << text;
    EXPECT_NE(text.find("portal.korvane.invalid:80: no answer"), std::string::npos) << text;
    EXPECT_TRUE(requests().empty());
    sim_resolver_reset();

    // The defaults are in the settings file for a user to change once the manager writes it.
    member_uninit();
    ASSERT_EQ(qvm_uninit(), 0);
    std::string cfg = file_bytes(tree_.card + "/qvm.cfg");
    EXPECT_NE(cfg.find("member.main_server_host=member.korvane.invalid\n"), std::string::npos) << cfg;
    EXPECT_NE(cfg.find("member.vip_main_server_port=8001\n"), std::string::npos) << cfg;
}

TEST_F(MemberSessionTest, CallsOutOfTurn)
{
    EXPECT_EQ(member_init(on_event, kImages, 20), MEMBER_NOT_ALLOWED);
    MemberUserInfo info{};
    EXPECT_EQ(member_get_user_info(&info), MEMBER_NOT_ALLOWED);
    EXPECT_EQ(member_get_user_info(nullptr), INVALID_ARGUMENT);
    char path[8];
    EXPECT_EQ(member_get_avatar_path(path, sizeof path), MEMBER_NOT_ALLOWED);
    EXPECT_EQ(member_logout(), MEMBER_NOT_ALLOWED);
    EXPECT_EQ(member_login(nullptr, "secret", false), INVALID_ARGUMENT);
    EXPECT_EQ(member_start_login("alice", 0, kSecretDigest, 32), INVALID_ARGUMENT);
    EXPECT_FALSE(member_is_logging_in());
    EXPECT_FALSE(member_is_logged_in());
    member_uninit();
    EXPECT_EQ(member_start_login("alice", 5, kSecretDigest, 32), MEMBER_INIT_FAILED);
    EXPECT_EQ(member_logout(), MEMBER_INIT_FAILED);
    // Without the UI thread's port no answer and no keep-alive could reach the session.
    ui_thread_port_uninstall();
    EXPECT_EQ(member_init(on_event, kImages, static_cast<uint32_t>(std::strlen(kImages))), MEMBER_INIT_FAILED);
    ASSERT_EQ(ui_thread_port_install(), TK_OK);
    EXPECT_EQ(member_init(on_event, "\\", 1), INVALID_ARGUMENT);
    std::string longest(260, 'f');
    EXPECT_EQ(member_init(on_event, longest.c_str(), 230), INVALID_ARGUMENT);
    EXPECT_TRUE(requests().empty());
    EXPECT_STREQ(member_get_error_text(MEMBER_NOT_ALLOWED), "\xB1\xBE\xB4\xCE\xB2\xD9\xD7\xF7\xB2\xBB\xD4\xCA\xD0\xED");
    EXPECT_STREQ(member_get_error_text(MEMBER_NOT_LOGGED_IN), "\xD5\xCB\xBA\xC5\xCE\xB4\xB5\xC7\xC2\xBC");
    EXPECT_STREQ(member_get_error_text(MEMBER_INIT_FAILED), "\xB3\xF5\xCA\xBC\xBB\xAF\xCA\xA7\xB0\xDC");
}

}  // namespace
