// The offline client against the fake offline service (fake_offline.py) through the real manager
// thread, the manager's HTTP service, the real engine and the simulated connection manager, with
// the test's thread as the UI thread: replies come back through the toolkit's UI-thread port as
// posts on the null host, which the test pumps. Every request the fake received is checked with xmllint. Time-outs run on the manual
// clock.
#include "base/settings/settings.h"
#include "engine/net/http/http_status.h"
#include "manager/mgr_start.h"
#include "manager/qvm_api.h"
#include "manager/services/offline_client.h"
#include "manager/services/offline_status.h"
#include "platform/sim_conn_manager.h"
#include "platform/sim_device.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/pools.h"
#include "tests/engine/net/support/servers.h"
#include "tests/manager/services/support/fake_offline.h"
#include "tests/manager/support/manager_env.h"
#include "toolkit/host/null_host.h"
#include "toolkit/host/ui_thread_port.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/ui_context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

constexpr uint64_t kUser = 5000000001ull;
const std::string kCid(40, 'c');
const std::string kGcid(40, 'G');

// One call of the UI's callback, with copies of what it carried.
struct Event {
    uint32_t kind;
    void* record;
    void* user_data;
    OfflineTask task;          // a copy of the task record (kinds 2, 3, 5, 6, 9)
    OfflineCheckReply check;   // a copy of the check reply (kind 1)
    bool on_ui_thread;
};

std::vector<Event> g_events;
std::thread::id g_ui_thread;
// Runs inside the callback, as the UI's own handling would.
std::function<void(const Event&)> g_reaction;

void on_offline(uint32_t kind, void* record, void* user_data)
{
    Event e{kind, record, user_data, {}, {}, std::this_thread::get_id() == g_ui_thread};
    if (kind == OFFLINE_CB_CHECK_DONE) {
        e.check = *static_cast<OfflineCheckReply*>(record);
    } else if (record != nullptr) {
        EXPECT_EQ(offline_get_task(static_cast<OfflineTask*>(record), &e.task), 0) << "kind " << kind;
    }
    g_events.push_back(e);
    if (g_reaction)
        g_reaction(e);
}

// The kinds of the events so far, "3 9"; then forgets them.
std::string take_kinds()
{
    std::string s;
    for (const Event& e : g_events)
        s += (s.empty() ? "" : " ") + std::to_string(e.kind);
    g_events.clear();
    return s;
}

// The number N after the first `before="` in a request body (before: " offset", "<task id").
uint32_t attribute_number(const std::string& body, const std::string& before)
{
    size_t at = body.find(before + "=\"");
    return at == std::string::npos ? UINT32_MAX : uint32_t(std::stoul(body.substr(at + before.size() + 2)));
}

class OfflineClient : public ::testing::Test {
protected:
    // One fake for the suite (its start is a good part of a test's time), reset before each test.
    static void SetUpTestSuite()
    {
        fake_ = new FakeOffline;
        if (!fake_->start()) {
            ADD_FAILURE() << fake_->error();
            delete fake_;
            fake_ = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        delete fake_;
        fake_ = nullptr;
    }

    void SetUp() override
    {
        g_events.clear();
        g_reaction = nullptr;
        g_ui_thread = std::this_thread::get_id();
        ASSERT_NE(fake_, nullptr);
        ASSERT_TRUE(fake_->command(R"({"cmd": "reset"})"));
        start_manager_online(tree_.card, settings());
        ASSERT_FALSE(HasFatalFailure());

        host_ = null_host_create(Size{240, 320});
        ASSERT_NE(host_, nullptr);
        ASSERT_NE(ui_context_create(null_host_port(host_)), nullptr);
        ASSERT_EQ(ui_thread_port_install(), TK_OK);
        null_host_pump(host_);  // the port window's own "created" message
        ASSERT_EQ(offline_init(on_offline), 0);
        offline_set_user(kUser, 3);
    }

    // qvm.cfg at the start (printf's escapes): the fake as the service.
    virtual std::string settings()
    {
        return "netconn.connection=simulated\\nui.offline_server_host=127.0.0.1\\nui.offline_server_host_port=" +
               std::to_string(fake_->port()) + "\\n";
    }

    void TearDown() override
    {
        g_reaction = nullptr;
        // Every request ends before the next test's reset (held ones are let go; the fake logs a
        // request before it answers), so nothing of this test reaches the next one's log.
        if (fake_ != nullptr && host_ != nullptr && mgr_is_started() && fake_->command(R"({"cmd": "release"})")) {
            EXPECT_TRUE(wait_idle());
        }
        // Every request the client sent was a document xmllint accepts.
        if (fake_ != nullptr) {
            std::vector<std::string> bodies;
            for (const FakeOffline::Request& r : fake_->requests())
                bodies.push_back(r.body);
            EXPECT_EQ(xmllint_complaint(bodies), "");
        }
        // Requests still out finish with the manager; their replies are posted, then delivered
        // (and dropped or dispatched) by the pump.
        if (mgr_is_started()) {
            EXPECT_EQ(qvm_uninit(), 0);
        }
        if (host_ != nullptr)
            null_host_pump(host_);
        offline_uninit();
        ui_thread_port_uninstall();
        ui_context_destroy();
        null_host_free(host_);
        settings_preset_clear();
        sim_conn_reset();
        sim_clock_reset();
    }

    // Pumps the UI queue while the manager's HTTP requests run, until done() holds.
    bool pump_until(const std::function<bool()>& done)
    {
        return run_http_until([this, &done] {
            null_host_pump(host_);
            return done();
        });
    }
    bool wait_events(size_t n)
    {
        return pump_until([n] { return g_events.size() >= n; });
    }
    // Until no request is in flight (replies read, dispatched or dropped).
    bool wait_idle()
    {
        return pump_until([] { return offline_requests_in_flight() == 0; });
    }

    // A local task committed to the fake (its callbacks taken).
    OfflineTask* committed_task(const std::string& url)
    {
        OfflineTask* task = nullptr;
        EXPECT_EQ(offline_add_task(&task, url.c_str(), "name.bin", kCid.c_str(), kGcid.c_str(), 1000, 1), 0);
        EXPECT_EQ(offline_commit_task(task, 0, 0), 0);
        EXPECT_TRUE(wait_events(2));
        EXPECT_EQ(take_kinds(), "3 9");
        return task;
    }

    static FakeOffline* fake_;
    DeviceTree tree_;
    NullHost* host_ = nullptr;
};

FakeOffline* OfflineClient::fake_ = nullptr;

// Commit a URL, list shows it, query reports progress, a finished task offers its download URL
// and cookie, delete removes it at the service.
TEST_F(OfflineClient, CommitListQueryDelete)
{
    OfflineTask* task = nullptr;
    const std::string url = "http://example.org/dir/a b+c.iso?x=1&y=\xE4\xB8\xAD";
    ASSERT_EQ(offline_add_task(&task, url.c_str(), "a b.iso", kCid.c_str(), kGcid.c_str(), 4294967296ull, 1), 0);
    EXPECT_EQ(offline_task_count(), 1u);
    ASSERT_EQ(offline_commit_task(task, 0, 0), 0);
    EXPECT_NE(task->pending, nullptr);
    ASSERT_TRUE(wait_events(2));
    EXPECT_TRUE(g_events[0].on_ui_thread);
    EXPECT_EQ(g_events[0].record, task);
    EXPECT_EQ(g_events[0].task.id, 77u);
    EXPECT_EQ(take_kinds(), "3 9");
    EXPECT_EQ(task->id, 77u);
    EXPECT_EQ(task->status, OFFLINE_TASK_WAITING);
    EXPECT_EQ(task->pending, nullptr);
    EXPECT_EQ(offline_requests_in_flight(), 0u);
    auto commits = fake_->requests("commit_req");
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_NE(commits[0].body.find(R"(<user id="5000000001" name="" newno="" vip_level="3" net="0" ip="0" key="" )"
                                   R"(from="0"/><goldbean use_num="0"/><silverbean use_num="0"/>)"),
              std::string::npos);
    EXPECT_NE(commits[0].body.find(R"(url="http%3A%2F%2Fexample.org%2Fdir%2Fa%20b%2Bc.iso%3Fx%3D1%26y%3D%E4%B8%AD" )"
                                   R"(taskname="a%20b.iso" cid=")" + kCid + R"(" gcid=")" + kGcid +
                                   R"(" filesize="4294967296" filetype="1"/>)"),
              std::string::npos);

    // The list brings the same task (same id): updated, not added again.
    ASSERT_TRUE(fake_->command(R"({"cmd": "task", "task": {"id": 77, "status": 1, "progress": 2500, "speed": 4096}})"));
    ASSERT_EQ(offline_list_tasks(0, 0), 0);
    ASSERT_TRUE(wait_events(1));
    EXPECT_EQ(take_kinds(), "4");
    EXPECT_EQ(offline_task_count(), 1u);
    EXPECT_EQ(task->status, OFFLINE_TASK_RUNNING);
    EXPECT_EQ(task->progress, 2500u);
    EXPECT_EQ(task->speed, 4096u);

    // Finished: the query gives the service's download URL and cookie, decoded.
    ASSERT_TRUE(fake_->command(R"({"cmd": "task", "task": {"id": 77, "status": 2, "progress": 10000, "speed": 0,)"
                              R"( "urls": ["http://svc.example/get?f=a b&k=1", "http://mirror/"],)"
                              R"( "cookie": "sid=x y; path=/"}})"));
    ASSERT_EQ(offline_query_task(task), 0);
    ASSERT_TRUE(wait_events(1));
    EXPECT_EQ(take_kinds(), "4");
    EXPECT_EQ(task->status, OFFLINE_TASK_DONE);
    EXPECT_EQ(task->progress, 10000u);
    EXPECT_STREQ(task->service_url, "http://svc.example/get?f=a b&k=1");
    EXPECT_STREQ(task->cookie, "sid=x y; path=/");
    EXPECT_STREQ(task->url, url.c_str());
    EXPECT_EQ(attribute_number(fake_->requests("taskquery_req").at(0).body, "<task id"), 77u);

    // Delete: the service forgets it; the task stays local until the UI removes it.
    ASSERT_EQ(offline_delete_task(task), 0);
    ASSERT_TRUE(wait_events(1));
    EXPECT_EQ(g_events[0].record, task);
    EXPECT_EQ(take_kinds(), "5");
    EXPECT_EQ(offline_task_count(), 1u);
    auto deletes = fake_->requests("del_req");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_NE(deletes[0].body.find(R"(<info flag="2"/><tasklist><task id="77"/></tasklist>)"), std::string::npos);
    EXPECT_EQ(offline_remove_task(task), 0);
    EXPECT_EQ(offline_task_count(), 0u);
    ASSERT_EQ(offline_list_tasks(0, 0), 0);
    ASSERT_TRUE(wait_events(1));
    EXPECT_EQ(take_kinds(), "4");
    EXPECT_EQ(offline_task_count(), 0u);
}

// 25 tasks at the service: pages at offsets 0, 10 and 20, each adding its tasks (kind 9 each) and
// followed by kind 4. A second listing finds them all known and asks once.
TEST_F(OfflineClient, ListPagesUntilTotal)
{
    ASSERT_TRUE(fake_->command(R"({"cmd": "tasks", "count": 25, "first_id": 1})"));
    ASSERT_EQ(offline_list_tasks(0, 0), 0);
    ASSERT_TRUE(wait_events(28));
    std::string tens = "9 9 9 9 9 9 9 9 9 9 4";
    EXPECT_EQ(take_kinds(), tens + " " + tens + " 9 9 9 9 9 4");
    std::vector<uint32_t> offsets;
    for (const auto& r : fake_->requests("alltasklist_req")) {
        offsets.push_back(attribute_number(r.body, " offset"));
        EXPECT_EQ(attribute_number(r.body, " num"), 10u);
        EXPECT_EQ(attribute_number(r.body, " type"), 0u);
    }
    EXPECT_EQ(offsets, (std::vector<uint32_t>{0, 10, 20}));
    ASSERT_EQ(offline_task_count(), 25u);
    OfflineTask* seventh = offline_task_at(6);
    ASSERT_NE(seventh, nullptr);
    EXPECT_EQ(seventh->id, 7u);
    EXPECT_STREQ(seventh->name, "file7.bin");
    EXPECT_STREQ(seventh->url, "http://example.org/file7.bin");
    EXPECT_EQ(seventh->file_size, 7000u);
    EXPECT_EQ(seventh->file_type, 0u);
    EXPECT_EQ(offline_find_task(7), seventh);

    ASSERT_EQ(offline_list_tasks(0, 0), 0);
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(take_kinds(), "4");
    EXPECT_EQ(fake_->requests("alltasklist_req").size(), 4u);
}

// A service whose total_num is never reached: the listing stops once a page brings nothing new.
TEST_F(OfflineClient, ListStopsWhenPagesBringNothingNew)
{
    struct {
        const char* what;
        const char* settings;
        std::vector<uint32_t> offsets;
    } cases[] = {
        {"total beyond the tasks", R"({"cmd": "set", "total_num": 40})", {0, 10, 20, 25}},
        {"every page the same", R"({"cmd": "set", "total_num": 1000, "ignore_offset": true})", {0, 10}},
    };
    ASSERT_TRUE(fake_->command(R"({"cmd": "tasks", "count": 25, "first_id": 1})"));
    size_t before = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty local list.
        while (offline_task_count() > 0)
            ASSERT_EQ(offline_remove_task(offline_task_at(0)), 0);
        ASSERT_TRUE(fake_->command(c.settings));
        ASSERT_EQ(offline_list_tasks(0, 0), 0);
        ASSERT_TRUE(wait_idle());
        std::vector<uint32_t> offsets;
        auto lists = fake_->requests("alltasklist_req");
        for (size_t i = before; i < lists.size(); ++i)
            offsets.push_back(attribute_number(lists[i].body, " offset"));
        before = lists.size();
        EXPECT_EQ(offsets, c.offsets);
        g_events.clear();
    }
}

TEST_F(OfflineClient, CheckReportsSpaceAndFailures)
{
    int marker = 0;
    OfflineRequest* request = nullptr;
    ASSERT_EQ(offline_check_url("http://example.org/pub/x y.iso", 0, nullptr, &marker, &request), 0);
    EXPECT_NE(request, nullptr);
    ASSERT_TRUE(wait_events(1));
    ASSERT_EQ(g_events[0].kind, OFFLINE_CB_CHECK_DONE);
    EXPECT_EQ(g_events[0].user_data, &marker);
    const OfflineCheckReply& check = g_events[0].check;
    EXPECT_EQ(check.head.result, 0u);
    EXPECT_EQ(check.available_space, 8589934592ull);
    EXPECT_EQ(check.max_store, 10737418240ull);
    EXPECT_EQ(check.filesize, 1048576u);
    EXPECT_STREQ(check.taskname, "x%20y.iso");
    EXPECT_EQ(std::strlen(check.cid), 40u);
    g_events.clear();
    auto checks = fake_->requests("check_req");
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_NE(checks[0].body.find(R"(<reslist><res url="http%3A%2F%2Fexample.org%2Fpub%2Fx%20y.iso" cid=""/>)"),
              std::string::npos);

    // The service refuses: kind 0 with the caller's data, and the service's result as the cause.
    ASSERT_TRUE(fake_->command(R"({"cmd": "set", "results": {"check_resp": 2}})"));
    ASSERT_EQ(offline_check_url("http://example.org/y", 0, "0123456789", &marker, &request), 0);
    ASSERT_TRUE(wait_events(1));
    EXPECT_EQ(g_events[0].kind, OFFLINE_CB_CHECK_FAILED);
    EXPECT_EQ(g_events[0].record, nullptr);
    EXPECT_EQ(g_events[0].user_data, &marker);
    EXPECT_EQ(offline_last_failure().code, OFFLINE_SERVICE_REFUSED);
    EXPECT_EQ(offline_last_failure().result, 2u);
    EXPECT_EQ(offline_last_failure().kind, OFFLINE_REQ_CHECK);
    EXPECT_NE(fake_->requests("check_req").at(1).body.find(R"(cid="0123456789")"), std::string::npos);
    g_events.clear();

    // A cancelled check is answered and dropped without a callback; cancelling it again after
    // its reply is refused (it is no longer in flight) rather than followed.
    ASSERT_EQ(offline_check_url("http://example.org/z", 0, nullptr, &marker, &request), 0);
    EXPECT_EQ(offline_cancel_request(request), 0);
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(take_kinds(), "");
    EXPECT_EQ(fake_->requests("check_req").size(), 3u);
    EXPECT_EQ(offline_cancel_request(request), OFFLINE_BAD_ARGUMENT);
}

// Every kind of bad reply reaches the callback as its request's failure kind (a failed list or
// query is silent), and offline_last_failure names the cause.
TEST_F(OfflineClient, EachFailureReachesTheCallbackWithItsCause)
{
    enum Op { COMMIT, CHECK, DELETE, LIST, QUERY };
    struct {
        const char* what;
        Op op;
        const char* script;  // control commands before the request, ";"-free JSON objects
        const char* kinds;
        int32_t code;
        int32_t detail;      // the service's result, the HTTP status or the HTTP service's error
    } cases[] = {
        {"no command id", COMMIT, R"({"cmd": "next", "reply": {"raw": "<html><body>maintenance</body></html>"}})",
         "2", OFFLINE_BAD_COMMAND, 0},
        {"unknown command", COMMIT, R"({"cmd": "next", "reply": {"command": "login_resp"}})", "2",
         OFFLINE_BAD_COMMAND, 0},
        {"another command's reply", COMMIT, R"({"cmd": "next", "reply": {"command": "check_resp"}})", "2",
         OFFLINE_WRONG_COMMAND, 0},
        {"reply of 65535 bytes", COMMIT, R"({"cmd": "next", "reply": {"size": 65535}})", "3 9", 0, 0},
        {"reply of 65536 bytes", COMMIT, R"({"cmd": "next", "reply": {"size": 65536}})", "2",
         OFFLINE_REPLY_TOO_LARGE, 0},
        {"reply of 200 KB", CHECK, R"({"cmd": "next", "reply": {"size": 200000}})", "0", OFFLINE_REPLY_TOO_LARGE, 0},
        {"HTTP 500", COMMIT, R"({"cmd": "next", "reply": {"status": 500}})", "2", OFFLINE_HTTP_STATUS, 500},
        {"document cut short", COMMIT,
         R"({"cmd": "next", "reply": {"raw": "<OstremProtocol Version=\"1.0\"><Command id=\"commit_resp\" result=\"0\"><task id=\"5\"/>"}})",
         "2", OFFLINE_REPLY_MALFORMED, 0},
        {"commit without a task id", COMMIT,
         R"({"cmd": "next", "reply": {"raw": "<r><Command id=\"commit_resp\" result=\"0\"/></r>"}})", "2",
         OFFLINE_REPLY_MALFORMED, 0},
        {"commit refused", COMMIT, R"({"cmd": "set", "results": {"commit_resp": 3}})", "2", OFFLINE_SERVICE_REFUSED,
         3},
        {"check without command id", CHECK, R"({"cmd": "next", "reply": {"raw": "check_resp"}})", "0",
         OFFLINE_BAD_COMMAND, 0},
        {"delete: result 0, task result 1", DELETE, R"({"cmd": "set", "task_result": 1})", "6",
         OFFLINE_SERVICE_REFUSED, 1},
        {"delete: HTTP 403", DELETE, R"({"cmd": "next", "reply": {"status": 403}})", "6", OFFLINE_HTTP_STATUS, 403},
        // The engine names this status itself: the cause is its code.
        {"delete: HTTP 404", DELETE, R"({"cmd": "next", "reply": {"status": 404}})", "6", OFFLINE_HTTP_FAILED,
         HTTP_ERR_NOT_FOUND},
        {"delete refused", DELETE, R"({"cmd": "set", "results": {"del_resp": 1}})", "6", OFFLINE_SERVICE_REFUSED, 1},
        {"list without command id", LIST, R"({"cmd": "next", "reply": {"raw": "nothing"}})", "", OFFLINE_BAD_COMMAND,
         0},
        {"list refused", LIST, R"({"cmd": "set", "results": {"alltasklist_resp": 1}})", "", OFFLINE_SERVICE_REFUSED,
         1},
        {"query too large", QUERY, R"({"cmd": "next", "reply": {"size": 70000}})", "", OFFLINE_REPLY_TOO_LARGE, 0},
        {"query for another task", QUERY,
         R"({"cmd": "next", "reply": {"raw": "<r><command id=\"taskquery_resp\" result=\"0\"/><task id=\"1\"/></r>"}})",
         "", OFFLINE_WRONG_COMMAND, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(fake_->command(R"({"cmd": "set", "results": {}, "task_result": 0})"));
        // A task the service knows (for delete and query) or a new local one (for commit).
        OfflineTask* task = nullptr;
        if (c.op == DELETE || c.op == QUERY)
            task = committed_task("http://example.org/known");
        else
            ASSERT_EQ(offline_add_task(&task, "http://example.org/new", "new", kCid.c_str(), kGcid.c_str(), 1, 0), 0);
        ASSERT_TRUE(fake_->command(c.script));
        int marker = 0;
        OfflineRequest* request = nullptr;
        switch (c.op) {
        case COMMIT: ASSERT_EQ(offline_commit_task(task, 0, 0), 0); break;
        case CHECK: ASSERT_EQ(offline_check_url("http://example.org/c", 0, nullptr, &marker, &request), 0); break;
        case DELETE: ASSERT_EQ(offline_delete_task(task), 0); break;
        case LIST: ASSERT_EQ(offline_list_tasks(0, 0), 0); break;
        case QUERY: ASSERT_EQ(offline_query_task(task), 0); break;
        }
        ASSERT_TRUE(wait_idle());
        null_host_pump(host_);
        EXPECT_EQ(take_kinds(), c.kinds);
        if (c.code != 0) {
            OfflineFailure f = offline_last_failure();
            EXPECT_EQ(f.code, c.code);
            EXPECT_EQ(f.kind, uint32_t(c.op == COMMIT ? OFFLINE_REQ_COMMIT
                                       : c.op == CHECK ? OFFLINE_REQ_CHECK
                                       : c.op == DELETE ? OFFLINE_REQ_DELETE
                                       : c.op == LIST ? OFFLINE_REQ_LIST
                                                      : OFFLINE_REQ_QUERY));
            int32_t detail = c.code == OFFLINE_HTTP_STATUS   ? int32_t(f.http_status)
                             : c.code == OFFLINE_HTTP_FAILED ? f.http_result
                                                             : int32_t(f.result);
            EXPECT_EQ(detail, c.detail);
        }
        while (offline_task_count() > 0)
            ASSERT_EQ(offline_remove_task(offline_task_at(0)), 0);
        EXPECT_EQ(offline_requests_in_flight(), 0u);
    }
}

// A service that never answers: the request ends at its 20 s time-out on the steered clock.
TEST_F(OfflineClient, SilentServiceTimesOut)
{
    // Held for the check only: a request an earlier test left on its way may still reach the
    // fake (it is shared by the suite) and must not take the silence, leaving the check answered.
    // The fake holds it with the connection open, until the test's tear-down lets it go.
    ASSERT_TRUE(fake_->command(R"({"cmd": "next", "reply": {"silent": true, "for": "check_req"}})"));
    int marker = 0;
    OfflineRequest* request = nullptr;
    uint32_t start = sim_clock_tick_ms();
    ASSERT_EQ(offline_check_url("http://example.org/slow", 0, nullptr, &marker, &request), 0);
    ASSERT_TRUE(pump_until([this] { return fake_->requests("check_req").size() == 1; }));
    advance(start + OFFLINE_TIMEOUT_S * 1000 - 100 - sim_clock_tick_ms());
    null_host_pump(host_);
    EXPECT_EQ(g_events.size(), 0u);  // not before its time
    advance(200);
    ASSERT_TRUE(wait_events(1));
    EXPECT_EQ(take_kinds(), "0");
    EXPECT_EQ(offline_last_failure().code, OFFLINE_HTTP_FAILED);
    EXPECT_EQ(offline_last_failure().http_result, -1);  // the HTTP service's time-out, not a closed connection
}

// Nothing is sent without a member, or for a task the client does not hold.
TEST_F(OfflineClient, GuardsSendNothing)
{
    OfflineTask* task = committed_task("http://example.org/a");
    size_t sent = fake_->requests().size();
    offline_set_user(0, 0);
    int marker = 0;
    OfflineRequest* request = reinterpret_cast<OfflineRequest*>(&marker);
    OfflineTask* added = task;
    EXPECT_EQ(offline_check_url("http://example.org/b", 0, nullptr, nullptr, &request), OFFLINE_NO_USER);
    EXPECT_EQ(request, nullptr);
    EXPECT_EQ(offline_add_task(&added, "http://example.org/b", "b", "", "", 0, 0), OFFLINE_NO_USER);
    EXPECT_EQ(added, nullptr);
    EXPECT_EQ(offline_commit_task(task, 0, 0), OFFLINE_NO_USER);
    EXPECT_EQ(offline_list_tasks(0, 0), OFFLINE_NO_USER);
    EXPECT_EQ(offline_query_task(task), OFFLINE_NO_USER);
    EXPECT_EQ(offline_delete_task(task), OFFLINE_NO_USER);

    offline_set_user(kUser, 3);
    OfflineTask stranger{};
    EXPECT_EQ(offline_query_task(&stranger), OFFLINE_UNKNOWN_TASK);
    EXPECT_EQ(offline_delete_task(&stranger), OFFLINE_UNKNOWN_TASK);
    EXPECT_EQ(offline_commit_task(nullptr, 0, 0), OFFLINE_UNKNOWN_TASK);
    EXPECT_EQ(offline_remove_task(&stranger), OFFLINE_UNKNOWN_TASK);
    OfflineTask copy;
    memset(&copy, 0x5A, sizeof copy);
    EXPECT_EQ(offline_get_task(&stranger, &copy), -1);
    EXPECT_EQ(copy.id, 0u);  // zeroed all the same
    EXPECT_EQ(offline_check_url(std::string(200, '/').c_str(), 0, nullptr, nullptr, &request),
              OFFLINE_BUILD_FAILED);  // 600 bytes once encoded
    EXPECT_EQ(offline_add_task(&added, std::string(OFFLINE_URL_SIZE, 'u').c_str(), "", "", "", 0, 0),
              OFFLINE_BAD_ARGUMENT);
    null_host_pump(host_);
    EXPECT_EQ(fake_->requests().size(), sent);
    EXPECT_EQ(offline_requests_in_flight(), 0u);
}

// Removing a task while requests about it are out: their replies are dropped unseen, also an
// older query that is no longer the task's pending request.
TEST_F(OfflineClient, RemovedTaskNeverSeesItsReplies)
{
    OfflineTask* task = committed_task("http://example.org/a");
    ASSERT_EQ(offline_query_task(task), 0);
    ASSERT_EQ(offline_query_task(task), 0);
    ASSERT_EQ(offline_delete_task(task), 0);
    EXPECT_EQ(offline_requests_in_flight(), 3u);
    ASSERT_EQ(offline_remove_task(task), 0);
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(take_kinds(), "");

    OfflineTask* fresh = nullptr;
    ASSERT_EQ(offline_add_task(&fresh, "http://example.org/b", "b", "", "", 0, 0), 0);
    ASSERT_EQ(offline_commit_task(fresh, 0, 0), 0);
    ASSERT_EQ(offline_remove_task(fresh), 0);
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(take_kinds(), "");
}

// The UI removes tasks inside its callback, as its own handling does (commit failed, delete
// done); the client goes on without the task.
TEST_F(OfflineClient, CallbackMayRemoveTheTask)
{
    g_reaction = [](const Event& e) {
        if (e.kind == OFFLINE_CB_COMMIT_FAILED || e.kind == OFFLINE_CB_COMMIT_DONE || e.kind == OFFLINE_CB_DELETE_DONE) {
            EXPECT_EQ(offline_remove_task(static_cast<OfflineTask*>(e.record)), 0);
        }
    };
    OfflineTask* task = nullptr;
    ASSERT_EQ(offline_add_task(&task, "http://example.org/a", "a", "", "", 0, 0), 0);
    ASSERT_EQ(offline_commit_task(task, 0, 0), 0);
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(take_kinds(), "3");  // removed in kind 3: no kind 9 for a freed task
    EXPECT_EQ(offline_task_count(), 0u);

    ASSERT_TRUE(fake_->command(R"({"cmd": "set", "results": {"commit_resp": 1}})"));
    ASSERT_EQ(offline_add_task(&task, "http://example.org/b", "b", "", "", 0, 0), 0);
    ASSERT_EQ(offline_commit_task(task, 0, 0), 0);
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(take_kinds(), "2");
    EXPECT_EQ(offline_task_count(), 0u);
}

// A reply for a request made for another member (logout, then another login) is dropped.
TEST_F(OfflineClient, ReplyForAnotherMemberIsDropped)
{
    ASSERT_TRUE(fake_->command(R"({"cmd": "tasks", "count": 3, "first_id": 1})"));
    ASSERT_EQ(offline_list_tasks(0, 0), 0);
    offline_set_user(0, 0);
    offline_set_user(kUser + 1, 0);
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(take_kinds(), "");
    EXPECT_EQ(offline_task_count(), 0u);
}

// A reply that never reaches the UI thread (its queue refuses the post) costs nothing: the receive
// buffer is freed at once and the request when the client ends.
TEST_F(OfflineClient, RefusedPostLeaksNothing)
{
    null_host_set_limit(host_, 0);
    ASSERT_EQ(offline_list_tasks(0, 0), 0);
    uint32_t pending = 1;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pending != 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        advance(50);
        ASSERT_EQ(run_on_manager([&] { pending = http_service_pending_count(); }), 0);
    }
    EXPECT_EQ(pending, 0u);
    EXPECT_EQ(take_kinds(), "");
    EXPECT_EQ(offline_requests_in_flight(), 1u);
    offline_uninit();  // frees it (ASan's leak check watches)
    EXPECT_EQ(offline_requests_in_flight(), 0u);
}

TEST(OfflineStatus, MappedFromTheServiceStatus)
{
    struct {
        uint32_t before;
        uint32_t service;
        uint32_t after;
    } cases[] = {{4, 0, 0}, {0, 1, 1}, {0, 2, 2}, {0, 3, 3}, {0, 5, 4}, {1, 4, 1}, {2, 6, 2}, {3, 99, 3}};
    ASSERT_EQ(offline_init(nullptr), 0);
    offline_set_user(1, 0);
    OfflineTask* task = nullptr;
    ASSERT_EQ(offline_add_task(&task, "http://h/x", std::string(100, 'n').c_str(), std::string(50, 'c').c_str(),
                               "g", 5, 2), 0);
    EXPECT_EQ(std::strlen(task->name), 63u);
    EXPECT_EQ(std::strlen(task->cid), 40u);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + " then " + std::to_string(c.service));
        task->status = c.before;
        ASSERT_EQ(offline_update_task(task, 9, c.service, 1, 2, nullptr, nullptr), 0);
        EXPECT_EQ(task->status, c.after);
    }
    EXPECT_EQ(task->id, 9u);
    EXPECT_EQ(offline_find_task(9), task);
    EXPECT_EQ(offline_find_task(0), nullptr);  // never a task without an id
    offline_uninit();
}

// Without a configured service the built-in host names no machine: a request fails at its name
// lookup, with a clear cause. On loopback the lookup is refused at the start (the call answers);
// elsewhere the resolver answers later and the callback gets the failure, as it does for a
// service that does not listen (below). A port that is no port is refused at once.
class OfflineDefaultHost : public OfflineClient {
protected:
    std::string settings() override { return "netconn.connection=simulated\\n"; }
};

TEST_F(OfflineDefaultHost, RequestsFailWithTheirCause)
{
    char host[64] = {};
    ASSERT_EQ(qvm_get_config_str(OFFLINE_HOST_KEY, host), 0);
    EXPECT_STREQ(host, "");
    int marker = 0;
    OfflineRequest* request = nullptr;
    EXPECT_EQ(offline_check_url("http://example.org/a", 0, nullptr, &marker, &request), OFFLINE_HTTP_FAILED);
    EXPECT_EQ(request, nullptr);
    EXPECT_EQ(offline_last_failure().code, OFFLINE_HTTP_FAILED);
    EXPECT_EQ(offline_last_failure().kind, OFFLINE_REQ_CHECK);
    EXPECT_EQ(offline_requests_in_flight(), 0u);

    ASSERT_EQ(qvm_set_config_int(OFFLINE_PORT_KEY, 70000), 0);
    EXPECT_EQ(offline_check_url("http://example.org/a", 0, nullptr, &marker, &request), OFFLINE_BAD_ARGUMENT);
    EXPECT_EQ(offline_requests_in_flight(), 0u);
    null_host_pump(host_);
    EXPECT_EQ(take_kinds(), "");
    EXPECT_TRUE(fake_->requests().empty());
}

// A configured service that does not listen: the callback gets the failure within the time-out.
class OfflineNoService : public OfflineClient {
protected:
    std::string settings() override
    {
        return "netconn.connection=simulated\\nui.offline_server_host=127.0.0.1\\nui.offline_server_host_port=" +
               std::to_string(free_loopback_port()) + "\\n";
    }
};

TEST_F(OfflineNoService, FailsInBoundedTime)
{
    int marker = 0;
    OfflineRequest* request = nullptr;
    uint32_t start = sim_clock_tick_ms();
    ASSERT_EQ(offline_check_url("http://example.org/a", 0, nullptr, &marker, &request), 0);
    // However the engine goes about the refused connection, the clock runs here ten times as fast
    // as real time: the request's time-out ends it at the latest.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_events.empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        advance(100);
        null_host_pump(host_);
    }
    EXPECT_EQ(take_kinds(), "0");
    EXPECT_EQ(offline_last_failure().code, OFFLINE_HTTP_FAILED);
    EXPECT_LE(sim_clock_tick_ms() - start, OFFLINE_TIMEOUT_S * 1000 + 100);
}

}  // namespace
