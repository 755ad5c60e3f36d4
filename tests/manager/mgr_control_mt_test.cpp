// Connection and engine control through the real manager thread, the real engine and the
// simulated connection manager, on the manual tick clock: the connection's outcomes as the 1000 ms
// pass meets them, the lazy engine start, the restart guard, recovery after critical errors, the
// settings a running engine takes, the start-up timer, the write probe and a stop that leaves no
// thread behind.
#include "base/file/platform_hooks.h"
#include "base/loop/event_loop.h"
#include "base/net/netconn.h"
#include "base/settings/settings.h"
#include "base/thread/thread.h"
#include "engine/bt/torrent_status.h"
#include "engine/engine_api.h"
#include "engine/engine_status.h"
#include "engine/net/http/http_pipe.h"
#include "manager/manager_status.h"
#include "manager/mgr_control.h"
#include "manager/mgr_engine.h"
#include "manager/mgr_network.h"
#include "manager/mgr_services.h"
#include "manager/mgr_start.h"
#include "manager/mgr_thread.h"
#include "manager/net/dconn_status.h"
#include "manager/qvm_api.h"
#include "platform/sim_conn_manager.h"
#include "platform/sim_device.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/pools.h"
#include "tests/manager/support/manager_env.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

constexpr const char* kFolder = "\\Storage Card";
// The clock starts close to the wrap of the tick count, so that restarts are measured across it.
constexpr uint32_t kStartTick = 0xFFFFF000u;
constexpr int32_t kCmwap = 1;
constexpr const char* kUrl = "http://127.0.0.1:9/file.bin";

struct NetworkEvent {
    int32_t iap_id;
    int32_t status;
    uint32_t net_type;
    bool operator==(const NetworkEvent&) const = default;
};

std::ostream& operator<<(std::ostream& out, const NetworkEvent& e)
{
    return out << "{" << e.iap_id << ", " << e.status << ", 0x" << std::hex << e.net_type << std::dec << "}";
}

std::mutex g_mu;
std::vector<NetworkEvent> g_events;  // the user interface's network callback, on the manager thread

void on_network(int32_t iap_id, int32_t status, uint32_t net_type)
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_events.push_back({iap_id, status, net_type});
}

std::vector<NetworkEvent> take_events()
{
    std::lock_guard<std::mutex> lock(g_mu);
    return std::exchange(g_events, {});
}

int thread_count()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.')
                ++n;
        }
        closedir(d);
    }
    return n;
}

// What the control holds and whether the engine runs, read on the manager thread.
MgrControlView view()
{
    MgrControlView v{};
    EXPECT_EQ(run_on_manager([&] { v = mgr_control_view(); }), 0);
    return v;
}

bool engine_running()
{
    bool running = false;
    EXPECT_EQ(run_on_manager([&] { running = mgr_engine_running(); }), 0);
    return running;
}

// Runs fn on the manager thread and returns its result.
int32_t on_manager(const std::function<int32_t()>& fn)
{
    int32_t rc = -12345;
    EXPECT_EQ(run_on_manager([&] { rc = fn(); }), 0);
    return rc;
}

int32_t create_url_task()
{
    return on_manager([] {
        uint32_t id = 0;
        return mgr_engine_create_url_task(kUrl, static_cast<uint32_t>(std::strlen(kUrl)), nullptr, 0, nullptr, 0,
                                          "\\Storage Card", 13, "file.bin", 8, &id);
    });
}

class Control : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_clock_set_manual(kStartTick);
        sim_conn_reset();
        sim_conn_set_addresses(CM_OK, {inet_addr("192.168.1.20")});
        take_events();
    }
    void TearDown() override
    {
        if (mgr_is_started()) {
            EXPECT_EQ(qvm_uninit(), 0);
        }
        platform_hooks_set(nullptr);
        settings_preset_clear();
        sim_conn_reset();
        sim_clock_reset();
    }
    // Starts the manager on the simulated connection manager, with the network callback.
    void start(const std::string& settings = "")
    {
        ASSERT_TRUE(printf_file(tree_.card + "/qvm.cfg", "netconn.connection=simulated\\n" + settings));
        ASSERT_EQ(qvm_init(kFolder, static_cast<uint32_t>(std::strlen(kFolder))), 0);
        ASSERT_EQ(qvm_set_network_callback(on_network), 0);
        settle();
    }
    // A connection up (its event taken) and the engine started on it.
    void start_engine_on_connection()
    {
        ASSERT_EQ(qvm_connect_network(-1), 0);
        settle();
        advance(1000);
        ASSERT_EQ(qvm_get_network_state(), DCONN_CONNECTED);
        ASSERT_EQ(on_manager(mgr_engine_start), 0);
        ASSERT_TRUE(engine_running());
        take_events();
    }
    uint32_t establishes() const { return static_cast<uint32_t>(sim_conn_record().establishes.size()); }

    DeviceTree tree_;
};

}  // namespace

TEST_F(Control, ConnectionOutcomesAsThePassMeetsThem)
{
    start();
    const NetworkEvent down = {-1, -1, 0};
    struct Case {
        const char* name;
        std::vector<SimConnStatus> script;
        int passes;
        int32_t network_state;  // qvm_get_network_state
        int32_t control_state;  // the manager's view
        std::vector<NetworkEvent> events;
    };
    const std::vector<Case> cases = {
        {"connected", {{CM_OK, CM_STATUS_CONNECTED}}, 1, DCONN_CONNECTED, MGR_NETWORK_CONNECTED,
         {{-1, 0, NETCONN_TYPE_UNKNOWN}}},
        {"connection failed", {{CM_OK, CM_STATUS_CONNECTION_FAILED}}, 1, DCONN_IDLE, MGR_NETWORK_IDLE, {down}},
        {"cancelled", {{CM_OK, CM_STATUS_CANCELLED}}, 1, DCONN_IDLE, MGR_NETWORK_CANCELLED, {down}},
        {"status not readable", {{CM_E_FAIL, 0}}, 1, DCONN_IDLE, MGR_NETWORK_IDLE, {down}},
        {"waiting for ever", {{CM_OK, CM_STATUS_WAITING}}, 60, DCONN_CONNECTING, MGR_NETWORK_CONNECTING, {}},
        {"20 unexpected statuses", {{CM_OK, 0x11}}, 20, DCONN_CONNECTING, MGR_NETWORK_CONNECTING, {}},
        {"the 21st gives up", {{CM_OK, 0x11}}, 21, DCONN_IDLE, MGR_NETWORK_IDLE, {down}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim_conn_script_status(c.script);
        ASSERT_EQ(qvm_connect_network(-1), 0);
        settle();  // the watch timer starts the attempt
        EXPECT_EQ(qvm_get_network_state(), DCONN_CONNECTING);
        EXPECT_EQ(qvm_connect_network(-1), -1);  // one attempt at a time
        for (int i = 0; i < c.passes; ++i)
            advance(1000);
        EXPECT_EQ(qvm_get_network_state(), c.network_state);
        EXPECT_EQ(view().connection_state, c.control_state);
        EXPECT_EQ(take_events(), c.events);
        EXPECT_EQ(qvm_disconnect_network(), 0);
        EXPECT_EQ(view().connection_state, MGR_NETWORK_IDLE);
        // The callback is told only once per attempt.
        advance(1000);
        EXPECT_TRUE(take_events().empty());
    }
    // The access point chosen is kept for the next start.
    int32_t iap = 0;
    ASSERT_EQ(qvm_connect_network(kCmwap), 0);
    ASSERT_EQ(qvm_get_iap_id(&iap), 0);
    EXPECT_EQ(iap, kCmwap);
    settle();
    EXPECT_TRUE(conn_guid_equal(sim_conn_record().establishes.back().destination, sim_conn_default_guid("CMWAP")));
}

TEST_F(Control, LazyStartRestartGuardAndAStopThatLeavesNoThread)
{
    const int threads_before = thread_count();
    start("system.download_limit_speed=120\\nsystem.upload_limit_speed=0\\nsystem.max_running_tasks=0\\n"
          "system.encoding_mode=3\\n");
    // Work without a connection starts an attempt; the engine waits for it.
    sim_conn_script_status({{CM_OK, CM_STATUS_WAITING}});
    EXPECT_EQ(create_url_task(), DCONN_NOT_CONNECTED);
    MgrControlView v = view();
    EXPECT_EQ(v.connection_state, MGR_NETWORK_CONNECTING);
    EXPECT_EQ(v.start_pending, 1);
    EXPECT_FALSE(engine_running());
    EXPECT_EQ(establishes(), 1u);
    EXPECT_EQ(create_url_task(), DCONN_NOT_CONNECTED);  // no second attempt
    EXPECT_EQ(establishes(), 1u);
    advance(1000);
    EXPECT_FALSE(engine_running());
    // The first pass after the connection came up starts the engine, with the stored settings.
    sim_conn_script_status({{CM_OK, CM_STATUS_CONNECTED}});
    advance(1000);
    EXPECT_TRUE(engine_running());
    EXPECT_EQ(view().start_pending, 0);
    EXPECT_EQ(take_events(), (std::vector<NetworkEvent>{{-1, 0, NETCONN_TYPE_UNKNOWN}}));
    int32_t download = 0;
    int32_t upload = 0;
    EXPECT_EQ(on_manager([&] { return qv_get_limit_speed(&download, &upload); }), 0);
    EXPECT_EQ(download, 120);
    EXPECT_EQ(upload, -1);  // a stored 0 reads as "none", as the getters read it
    int32_t mode = -1;
    EXPECT_EQ(settings_get_int("bt.encoding_switch_mode", &mode), 0);
    EXPECT_EQ(mode, 3);
    // The work is made now.
    EXPECT_EQ(create_url_task(), 0);

    // A restart within 1000 ms of the last one (that pass's) is refused; 1000 ms later it runs.
    EXPECT_EQ(on_manager(mgr_engine_restart), QV_RESTART_CRASH);
    sim_clock_advance(999);
    EXPECT_EQ(on_manager(mgr_engine_restart), QV_RESTART_CRASH);
    sim_clock_advance(1);
    EXPECT_EQ(on_manager(mgr_engine_restart), 0);
    EXPECT_TRUE(engine_running());
    EXPECT_EQ(on_manager(mgr_engine_restart), QV_RESTART_CRASH);

    // The stop joins the manager thread, which stops the engine and its device threads first.
    ASSERT_EQ(qvm_uninit(), 0);
    // Threads that have returned may stay listed for a moment.
    for (int i = 0; i < 3000 && thread_count() != threads_before; ++i)
        vz_sleep(10);
    EXPECT_EQ(thread_count(), threads_before);
    EXPECT_EQ(netconn_get_net_type(), NETCONN_TYPE_UNKNOWN);  // the engine's stand-in again
}

TEST_F(Control, CriticalErrorsAreRecovered)
{
    struct Case {
        int32_t code;
        // After the pass that meets the error:
        bool running;
        int32_t control_state;
        int32_t start_pending;
        uint32_t new_attempts;
        // After one more pass:
        bool running_later;
    };
    const Case cases[] = {
        // The gateway keeps refusing: connected again to the stored access point, then restarted.
        {HTTP_CRITICAL_GATEWAY_403, false, MGR_NETWORK_CONNECTING, 1, 1, true},
        // The connection is not up: dropped and made again, the engine restarted on it.
        {DCONN_NOT_CONNECTED, false, MGR_NETWORK_CONNECTING, 1, 1, true},
        // Cancelled: dropped; nothing starts again by itself.
        {DCONN_CANCELLED, false, MGR_NETWORK_IDLE, 0, 0, false},
        // Anything else: restarted at once on the same connection.
        {1026, true, MGR_NETWORK_CONNECTED, 0, 0, true},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        start_engine_on_connection();
        uint32_t attempts = establishes();
        asyn_set_critical_error(c.code);
        advance(1000);
        EXPECT_EQ(engine_running(), c.running);
        MgrControlView v = view();
        EXPECT_EQ(v.connection_state, c.control_state);
        EXPECT_EQ(v.start_pending, c.start_pending);
        EXPECT_EQ(establishes() - attempts, c.new_attempts);
        if (c.code != DCONN_CANCELLED && c.code != DCONN_NOT_CONNECTED) {
            EXPECT_EQ(v.last_critical, c.code);
        }
        advance(1000);
        EXPECT_EQ(engine_running(), c.running_later);
        EXPECT_EQ(on_manager(qv_get_critical_error), 0);
        (void)on_manager(mgr_engine_stop);
        EXPECT_EQ(qvm_disconnect_network(), 0);
        sim_clock_advance(1000);  // the next case's restarts are not refused for this one's
    }
}

TEST_F(Control, RecoveryWithinTheRestartGapLeavesTheEngineStopped)
{
    start();
    start_engine_on_connection();
    asyn_set_critical_error(1026);
    advance(1000);  // recovered: restarted at once
    ASSERT_TRUE(engine_running());
    // Another error at once: the restart is refused and the engine stays down.
    asyn_set_critical_error(1026);
    EXPECT_EQ(on_manager([] { return mgr_control_recover(1026); }), QV_RESTART_CRASH);
    EXPECT_FALSE(engine_running());
    advance(1000);
    advance(1000);
    EXPECT_FALSE(engine_running());
    // Work starts it again on demand.
    EXPECT_EQ(create_url_task(), 0);
    EXPECT_TRUE(engine_running());
}

TEST_F(Control, ErrorNotConnectedDuringAnAttemptStartsNoSecondOne)
{
    start();
    start_engine_on_connection();
    // The connection went down while the engine runs, and a new attempt waits.
    sim_conn_script_status({{CM_OK, CM_STATUS_WAITING}});
    EXPECT_EQ(on_manager([] {
                  dconn_disconnect();
                  mgr_network_on_event(-1, CM_STATUS_DISCONNECTED, 0);
                  return mgr_network_ensure(1);
              }),
              0);
    EXPECT_EQ(view().connection_state, MGR_NETWORK_CONNECTING);
    uint32_t attempts = establishes();
    asyn_set_critical_error(DCONN_NOT_CONNECTED);
    advance(1000);
    EXPECT_FALSE(engine_running());
    EXPECT_EQ(establishes(), attempts);
    EXPECT_EQ(view().connection_state, MGR_NETWORK_IDLE);
    EXPECT_EQ(qvm_get_network_state(), DCONN_IDLE);
}

TEST_F(Control, DisconnectingStopsTheEngineUntilTheConnectionIsBack)
{
    start();
    start_engine_on_connection();
    uintptr_t handle = sim_conn_live_handle();
    EXPECT_EQ(qvm_disconnect_network(), 0);
    EXPECT_FALSE(engine_running());
    EXPECT_EQ(view().start_pending, 1);
    EXPECT_EQ(sim_conn_record().releases.back(), std::make_pair(handle, 0u));
    advance(1000);
    EXPECT_FALSE(engine_running());
    EXPECT_TRUE(take_events().empty());
    ASSERT_EQ(qvm_connect_network(-1), 0);
    settle();
    advance(1000);
    EXPECT_TRUE(engine_running());
    EXPECT_EQ(take_events(), (std::vector<NetworkEvent>{{-1, 0, NETCONN_TYPE_UNKNOWN}}));
}

TEST_F(Control, SettingsReachARunningEngine)
{
    start();
    // Before the engine runs the settings are only stored; the piece size waits for its start.
    EXPECT_EQ(qvm_set_download_piece_size(320), 0);
    start_engine_on_connection();
    int32_t value = 0;
    EXPECT_EQ(settings_get_int("system.max_cmwap_range", &value), 0);
    EXPECT_EQ(value, 20);
    EXPECT_EQ(qvm_set_download_piece_size(480), 0);
    EXPECT_EQ(settings_get_int("system.max_cmwap_range", &value), 0);
    EXPECT_EQ(value, 30);
    EXPECT_EQ(qvm_set_download_limit_speed(50), 0);
    int32_t download = 0;
    int32_t upload = 0;
    EXPECT_EQ(on_manager([&] { return qv_get_limit_speed(&download, &upload); }), 0);
    EXPECT_EQ(download, 50);
    EXPECT_EQ(upload, -1);
    EXPECT_EQ(qvm_set_encoding_mode(4), 0);
    EXPECT_EQ(settings_get_int("bt.encoding_switch_mode", &value), 0);
    EXPECT_EQ(value, 4);
    EXPECT_EQ(qvm_set_encoding_mode(6), BT_ERR_INVALID_ENCODING_MODE);  // stored, refused by the engine
    EXPECT_EQ(settings_get_int("bt.encoding_switch_mode", &value), 0);
    EXPECT_EQ(value, 4);
    EXPECT_EQ(qvm_set_max_running_tasks(5), 0);
    // A restarted engine takes them all again; the stored mode 6 is left out, not a failure.
    sim_clock_advance(1000);
    ASSERT_EQ(on_manager(mgr_engine_restart), 0);
    EXPECT_TRUE(engine_running());
    EXPECT_EQ(settings_get_int("system.max_cmwap_range", &value), 0);
    EXPECT_EQ(value, 30);
    EXPECT_EQ(on_manager([&] { return qv_get_limit_speed(&download, &upload); }), 0);
    EXPECT_EQ(download, 50);
    // A setting the engine refuses fails the start's settings step: the engine is up but not
    // marked running, and the next start makes it again.
    EXPECT_EQ(qvm_set_config_int("system.max_task_connection", 0), 0);
    sim_clock_advance(1000);
    EXPECT_EQ(on_manager(mgr_engine_restart), TM_ERR_INVALID_PARAMETER);
    EXPECT_FALSE(engine_running());
    EXPECT_EQ(qvm_set_config_int("system.max_task_connection", 20), 0);
    EXPECT_EQ(create_url_task(), 0);
    EXPECT_TRUE(engine_running());
}

TEST_F(Control, AConnectRequestDuringTheFirstPassIsMadeByTheStartupTimer)
{
    start();
    // As in the first dispatch pass: the control just started, the start-up timer not yet fired,
    // the request held; the start-up work makes it.
    EXPECT_EQ(on_manager([&] {
                  mgr_control_stop();
                  EXPECT_EQ(mgr_control_start(), 0);
                  int32_t rc = mgr_control()->connect(kCmwap);
                  EXPECT_EQ(mgr_control_view().connect_pending, 1);
                  return rc;
              }),
              0);
    settle();
    EXPECT_EQ(establishes(), 0u);
    EXPECT_EQ(on_manager([] {
                  mgr_control_on_start_up();
                  return 0;
              }),
              0);
    EXPECT_EQ(view().connect_pending, 0);
    EXPECT_EQ(establishes(), 1u);
    EXPECT_EQ(qvm_get_network_state(), DCONN_CONNECTING);
    EXPECT_EQ(qvm_disconnect_network(), 0);
    // Two requests before the watch timer fires make one attempt.
    EXPECT_EQ(on_manager([] { return mgr_control()->connect(-1) + mgr_control()->connect(-1); }), 0);
    settle();
    EXPECT_EQ(establishes(), 2u);
}

TEST_F(Control, TheWriteProbe)
{
    // A file that happens to bear the probe's name is neither opened nor deleted.
    const std::string taken = tree_.card + "/qvm_test_" + std::to_string(kStartTick);
    ASSERT_TRUE(write_linux_file(taken, "mine"));
    start();
    EXPECT_EQ(read_linux_file(taken), "mine");
    ASSERT_EQ(qvm_uninit(), 0);
    int probes = 0;
    if (DIR* d = opendir(tree_.card.c_str())) {
        while (dirent* e = readdir(d))
            probes += std::strncmp(e->d_name, "qvm_test_", 9) == 0 ? 1 : 0;
        closedir(d);
    }
    EXPECT_EQ(probes, 1);

    // A folder that cannot be written to fails the start; the probe lies inside the folder.
    static std::string probed;
    static const PlatformHooks hooks = {
        .open = [](const char* path, int32_t, VzFile*) -> int32_t {
            probed = path;
            return 5;  // access denied
        },
    };
    platform_hooks_set(&hooks);
    EXPECT_EQ(qvm_init(kFolder, 13), 5);
    platform_hooks_set(nullptr);
    EXPECT_FALSE(mgr_is_started());
    EXPECT_EQ(probed, "\\Storage Card\\qvm_test_" + std::to_string(kStartTick + 1));
}
