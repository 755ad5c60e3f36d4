// The engine-wide connect strategy through the public calls against nginx on loopback: tasks
// pause while a one-shot request is outstanding on a mobile link and finish byte-identical once
// it is cancelled; several tasks under a small engine-wide maximum each keep to their share (one
// connection each, as nginx's log of connection numbers shows, where an exact share would be 0)
// and all finish.
#include "base/net/netconn.h"
#include "engine/engine_api.h"
#include "tests/engine/net/support/servers.h"
#include "tests/engine/support/engine_env.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

int32_t create_url(const std::string& url, uint32_t* id)
{
    return qv_create_url_task(url.c_str(), static_cast<uint32_t>(url.size()), nullptr, 0, nullptr, 0, ENGINE_ENV_FOLDER,
                              static_cast<uint32_t>(strlen(ENGINE_ENV_FOLDER)), nullptr, 0, id);
}

std::string read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

int32_t ignore_events(uint32_t, int32_t, const void*, int32_t)
{
    return 0;
}

// Snapshot figures over time, per task.
struct Watch {
    std::map<uint32_t, uint32_t> most_pipes;
    std::map<uint32_t, EngineTaskInfo> last;
    bool all_ended = false;
};

Watch watch(const std::vector<uint32_t>& ids, int timeout_s)
{
    Watch w;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (std::chrono::steady_clock::now() < until) {
        bool ended = true;
        for (uint32_t id : ids) {
            EngineTaskInfo info{};
            if (qv_get_task_info(id, &info) != 0)
                continue;
            uint32_t pipes = info.working_server_pipes + info.connecting_server_pipes;
            w.most_pipes[id] = std::max(w.most_pipes[id], pipes);
            w.last[id] = info;
            ended = ended && (info.state == TASK_STATE_SUCCEEDED || info.state == TASK_STATE_FAILED);
        }
        if (ended) {
            w.all_ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return w;
}

class GlobalStrategyNginx : public ::testing::Test {
protected:
    void TearDown() override
    {
        EXPECT_EQ(env.stop(), 0);
        netconn_stand_in_reset();
    }

    // Files /slow/f0.bin ... served at the throttled rate.
    void serve(size_t files, size_t size, uint32_t rate, const NginxOptions& base = {})
    {
        NginxOptions options = base;
        options.slow_rate = rate;
        for (size_t i = 0; i < files; ++i) {
            contents.push_back(pattern_bytes(size, static_cast<uint32_t>(i + 11)));
            ASSERT_TRUE(nginx.put("slow/f" + std::to_string(i) + ".bin", contents.back()));
        }
        ASSERT_TRUE(nginx.start(options)) << nginx.error();
    }

    void start_tasks()
    {
        for (size_t i = 0; i < contents.size(); ++i) {
            std::string url = "http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/slow/f" + std::to_string(i) + ".bin";
            uint32_t id = 0;
            EXPECT_EQ(create_url(url, &id), 0);
            EXPECT_EQ(qv_start_task(id), 0);
            ids.push_back(id);
        }
    }

    void expect_files_whole()
    {
        for (size_t i = 0; i < contents.size(); ++i)
            EXPECT_TRUE(read_all(env.card_file("f" + std::to_string(i) + ".bin")) == contents[i]) << i;
    }

    EngineEnv env;
    NginxServer nginx;
    std::vector<std::string> contents;
    std::vector<uint32_t> ids;
};

}  // namespace

TEST_F(GlobalStrategyNginx, OneShotRequestPausesTasksOnAMobileLink)
{
    netconn_stand_in_set_net_type(NETCONN_TYPE_CMNET);
    ASSERT_EQ(env.start(), 0);
    // Slow enough that neither task can finish in the seconds between its pipes' start and the
    // pause, however the two tasks' pipes are timed against each other.
    serve(2, 1000000, 30000);
    start_tasks();
    // Both tasks under way: each has a pipe past connecting (its first data buffer may take
    // seconds to fill at the throttled rate, long enough for the other task to finish).
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool going = false;
    while (!going && std::chrono::steady_clock::now() < until) {
        going = true;
        for (uint32_t id : ids) {
            EngineTaskInfo info{};
            going = going && qv_get_task_info(id, &info) == 0 && info.working_server_pipes > 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(going);

    // A request the server never answers stays outstanding.
    ScriptedServer silent;
    ASSERT_TRUE(silent.start());
    std::string url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/page";
    EngineHttpRequest request{};
    request.url = url.c_str();
    request.url_length = static_cast<uint32_t>(url.size());
    request.callback = ignore_events;
    uint32_t request_id = 0;
    ASSERT_EQ(qv_http_get(&request, &request_id), 0);
    int held = silent.take_connection();
    ASSERT_GE(held, 0);

    // No pipe and no progress while it is: the snapshot (refreshed every second) shows it once
    // the pipes have closed, however long that takes on a busy machine.
    std::map<uint32_t, uint64_t> received;
    bool closed = false;
    until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!closed && std::chrono::steady_clock::now() < until) {
        closed = true;
        for (uint32_t id : ids) {
            EngineTaskInfo info{};
            ASSERT_EQ(qv_get_task_info(id, &info), 0);
            EXPECT_EQ(info.state, TASK_STATE_RUNNING);
            closed = closed && info.working_server_pipes + info.connecting_server_pipes == 0;
            received[id] = info.received_bytes;
        }
        if (!closed)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(closed);
    // A later snapshot still shows the same bytes (a refresh that comes late only makes this
    // check weaker, never wrong).
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    for (uint32_t id : ids) {
        EngineTaskInfo info{};
        ASSERT_EQ(qv_get_task_info(id, &info), 0);
        EXPECT_EQ(info.received_bytes, received[id]);
    }

    // Cancelled: the tasks go on where they were and finish whole.
    ASSERT_EQ(qv_cancel_http_request(request_id), 0);
    close(held);
    Watch w = watch(ids, 60);
    ASSERT_TRUE(w.all_ended);
    for (uint32_t id : ids)
        EXPECT_EQ(w.last[id].state, TASK_STATE_SUCCEEDED) << w.last[id].failure_code;
    expect_files_whole();
}

TEST_F(GlobalStrategyNginx, SmallEngineMaximumSharedAmongTasks)
{
    ASSERT_EQ(env.start(), 0);  // a fast link: the strategy is on
    // A task that starts alone may take the whole maximum, so the tasks start under a maximum
    // of one and it is raised once all three run.
    ASSERT_EQ(qv_set_max_task_connection(1), 0);
    TempDir logs;
    NginxOptions options;
    options.extra_http_config = "  log_format conns '$connection $request';\n";
    options.extra_server_config = "    access_log " + logs.file("conns.log") + " conns;\n";
    serve(3, 300000, 100000, options);
    start_tasks();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool all_running = false;
    while (!all_running && std::chrono::steady_clock::now() < until) {
        all_running = true;
        for (uint32_t id : ids) {
            EngineTaskInfo info{};
            all_running = all_running && qv_get_task_info(id, &info) == 0 && info.state == TASK_STATE_RUNNING
                          && info.working_server_pipes + info.connecting_server_pipes > 0;
        }
        if (!all_running)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(all_running);
    // Two pipes engine-wide for three tasks: an exact share would be 0, each gets one.
    ASSERT_EQ(qv_set_max_task_connection(2), 0);
    Watch w = watch(ids, 60);
    ASSERT_TRUE(w.all_ended);
    for (uint32_t id : ids) {
        EXPECT_EQ(w.last[id].state, TASK_STATE_SUCCEEDED) << w.last[id].failure_code;
        EXPECT_LE(w.most_pipes[id], 1u) << id;
    }
    expect_files_whole();
    // nginx's view: each file came over connections of its own, never over two at once, so
    // every request of a file follows the previous one's connection or starts a new one once.
    std::map<std::string, std::vector<std::string>> connections;
    std::istringstream log(read_all(logs.file("conns.log")));
    std::string number, method, path;
    while (log >> number >> method >> path) {
        std::string rest;
        std::getline(log, rest);
        connections[path].push_back(number);
    }
    for (size_t i = 0; i < contents.size(); ++i) {
        const std::vector<std::string>& seen = connections["/slow/f" + std::to_string(i) + ".bin"];
        EXPECT_FALSE(seen.empty()) << i;
        std::set<std::string> distinct(seen.begin(), seen.end());
        EXPECT_LE(distinct.size(), 2u) << i;
    }
}
