// A program killed between sending a usage record and hearing it acknowledged: a child process
// (this test program again, running only UsageCrash.Child) starts the usage records on a usage
// file holding three records, and its engine's reporter sends the online report and the first
// record to the fake statistics receiver, which keeps the record's acknowledgement back; the
// child is killed with SIGKILL while it waits. Nothing of the file moved: the next start sends
// every record, the one in flight a second time (the only duplicate the records allow: a record
// is sent until it is acknowledged), and the file ends as its head.
#include "manager/services/usage_stats.h"

#include "base/device/device_info.h"
#include "base/net/netconn.h"
#include "engine/net/report/reporter.h"
#include "platform/sim_device.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/child_process.h"
#include "tests/base/support/pools.h"
#include "tests/engine/net/support/engine_net.h"
#include "tests/engine/net/support/fake_peer.h"
#include "tests/engine/net/support/fake_stats.h"
#include "tests/manager/services/support/usage_services.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

constexpr const char* kFolder = "\\Storage Card";
constexpr uint32_t kRecordSize = 61;  // with the default version text "0.0.0"

// The records after the file's head, each as it travels after its header (the peer id, zero
// as stored, put in).
std::vector<std::string> stored_bodies(const std::string& file, const std::string& peer_id)
{
    std::vector<std::string> out;
    for (size_t at = 8; at + kRecordSize <= file.size(); at += kRecordSize) {
        std::string body = file.substr(at + 16, kRecordSize - 16);
        body.replace(4 + 5 + 4, 16, peer_id);
        out.push_back(to_hex(body));
    }
    return out;
}

}  // namespace

// The child: the program's start over the usage file, its reporter sending; it is killed while
// it waits for the first record's acknowledgement.
TEST(UsageCrash, Child)
{
    const char* top = std::getenv("KV_CRASH_DIR");
    if (top == nullptr)
        GTEST_SKIP() << "runs only as the crash test's child";
    device_tree_use(top);
    sim_file_sync_set(true);
    ASSERT_EQ(stats_init(kFolder, std::strlen(kFolder)), 0);
    FakeStats::preset_settings_from_env();
    netconn_set_services(usage_services_connected());
    EngineNet engine;
    ASSERT_EQ(engine.start(), 0);
    ASSERT_EQ(engine.call([] { return reporter_init(); }), 0);
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::_Exit(3);  // not reached: the test kills the child long before
}

TEST(UsageCrash, KilledBetweenSendAndAcknowledgementLosesNothing)
{
    DeviceTree tree;
    sim_file_sync_set(true);
    const std::string path = tree.card + "/uac";
    ASSERT_EQ(stats_init(kFolder, std::strlen(kFolder)), 0);
    ASSERT_EQ(stats_uninit(), 0);
    FakeStats stats;
    ASSERT_TRUE(stats.start()) << stats.error();
    // The child's online report is acknowledged; its record is not.
    ASSERT_TRUE(stats.script("emb", R"([{}, {"fault": "silent"}])"));
    std::vector<std::string> env = stats.port_env();
    env.push_back("KV_CRASH_DIR=" + tree.top);
    pid_t pid = spawn_test_child("UsageCrash.Child", env);
    ASSERT_GT(pid, 0);
    size_t arrived = stats.wait_reports("emb", 9101, 1, 30000);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_EQ(arrived, 1u);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;

    // The child recorded its start; the read offset has not moved.
    std::string file = read_linux_file(path);
    ASSERT_EQ(file.size(), 8u + 4 * kRecordSize);
    EXPECT_EQ(to_hex(file.substr(0, 8)), "0800000000000000");
    uint8_t peer[16] = {};
    ASSERT_EQ(peer_id_get(peer, sizeof peer), 0);
    std::vector<std::string> bodies = stored_bodies(file, std::string(reinterpret_cast<char*>(peer), 16));
    ASSERT_TRUE(stats.release("emb"));

    // The next start: its own start recorded, and everything sent, the record in flight again.
    ASSERT_EQ(stats_init(kFolder, std::strlen(kFolder)), 0);
    bodies.push_back(stored_bodies(read_linux_file(path), std::string(reinterpret_cast<char*>(peer), 16)).back());
    stats.preset_settings();
    netconn_set_services(usage_services_connected());
    sim_clock_set_manual(9000000);
    {
        EngineNet engine;
        ASSERT_EQ(engine.start(), 0);
        ASSERT_EQ(engine.call([] { return reporter_init(); }), 0);
        sim_clock_advance(REPORTER_FIRST_TICK_MS);
        engine.run([] {});
        EXPECT_EQ(stats.wait_reports("emb", 9101, 1 + bodies.size()), 1 + bodies.size());
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (read_linux_file(path).size() != 8 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        engine.run([] { (void)reporter_uninit(); });
        engine.stop();
        reporter_forget_sockets();
    }
    netconn_set_services(nullptr);
    sim_clock_reset();
    std::vector<std::string> sent;
    for (const FakeHubs::Query& q : stats.reports("emb", 9101))
        sent.push_back(q.get("body"));
    std::vector<std::string> want = {bodies[0]};
    want.insert(want.end(), bodies.begin(), bodies.end());
    EXPECT_EQ(sent, want);
    EXPECT_EQ(to_hex(read_linux_file(path)), "0800000000000000");
}
