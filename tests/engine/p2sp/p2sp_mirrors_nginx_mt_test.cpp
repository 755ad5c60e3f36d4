// One file from three nginx mirrors on loopback through the real parts of a P2SP download: the
// connect manager opens HTTP pipes, the dispatcher shares the file among them, the P2SP data
// manager writes, verifies and moves it. One mirror is throttled (limit_rate) and the slow-pipe
// filter demotes it; the file arrives byte-identical.
#include "base/settings/settings.h"
#include "engine/dispatcher.h"
#include "engine/net/connect_manager.h"
#include "engine/net/connect_manager_settings.h"
#include "engine/net/http/http_pipe.h"
#include "engine/net/socket_proxy.h"
#include "engine/p2sp/p2sp_data_manager.h"
#include "tests/engine/net/support/servers.h"
#include "tests/engine/support/data_path_env.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>

namespace {

constexpr uint32_t kFastRate = 400000;  // bytes/s per connection of the two good mirrors
constexpr uint32_t kSlowRate = 6000;    // the throttled mirror

bool holds(List* list, const void* data)
{
    for (ListNode* n = list_first(list); n != list_end(list); n = n->next) {
        if (n->data == data)
            return true;
    }
    return false;
}

struct Download {
    ConnectManager cm{};
    Dispatcher dispatcher{};
    P2spDataManager dm{};
    std::atomic<int> released{0};
};

void no_status(void*, uint32_t) {}

void on_release(void* task)
{
    ++static_cast<Download*>(task)->released;
}

TEST(P2spMirrorsNginx, ThreeMirrorsOneThrottled)
{
    const std::string content = pattern_bytes(5 * 1024 * 1024 + 777, 9);
    std::array<NginxServer, 3> mirrors;
    for (size_t i = 0; i < mirrors.size(); ++i) {
        ASSERT_TRUE(mirrors[i].put("slow/file.bin", content));
        NginxOptions options;
        options.slow_rate = i == 2 ? kSlowRate : kFastRate;
        ASSERT_TRUE(mirrors[i].start(options)) << mirrors[i].error();
    }
    auto url = [&](size_t i) { return "http://127.0.0.1:" + std::to_string(mirrors[i].http_port()) + "/slow/file.bin"; };

    // The filter tests pipes after 3 s and spares nobody; three pipes at most, so the slow
    // mirror's place goes to a good one.
    EXPECT_EQ(settings_preset_int("connect_manager.pipe_speed_test_time", 3000), 0);
    EXPECT_EQ(settings_preset_int("connect_manager.filt_max_speed_time", 0), 0);
    socket_proxy_set_loopback_only(true);
    DataPathEnv env;
    ASSERT_EQ(env.start(), 0);
    int32_t rc = -1;
    env.run([&] {
        rc = socket_proxy_init();
        if (rc == 0)
            rc = http_pipe_module_init();
        if (rc == 0)
            rc = connect_manager_module_init();
        if (rc == 0)
            rc = dispatcher_module_init();
        if (rc == 0)
            p2sp_data_manager_module_init();
    });
    ASSERT_EQ(rc, 0);

    Download d;
    Resource* slow = nullptr;
    env.run([&] {
        P2spTaskLink link{&d, &d.cm, &d.dispatcher, no_status, on_release};
        ASSERT_EQ(p2sp_data_manager_init(&d.dm, &link), 0);
        ASSERT_EQ(connect_manager_init_p2sp(&d.cm, &d.dm, p2sp_data_manager_on_resource_removed),
                  0);
        connect_manager_set_pipe_limits(3);  // after the manager's share was set at its creation
        DispatcherSource source;
        p2sp_data_manager_source(&d.dm, &source);
        ASSERT_EQ(dispatcher_init(&d.dispatcher, &source, &d.cm), 0);
        std::string origin_url = url(0);
        ASSERT_EQ(p2sp_data_manager_set_names(&d.dm, DATA_PATH_FOLDER, "file.bin",
                                              origin_url.c_str(), ""),
                  0);
        Resource* origin = nullptr;
        ASSERT_EQ(connect_manager_add_origin_resource(&d.cm, -1, origin_url.c_str(), origin_url.size(), nullptr, 0,
                                                      &origin), 0);
        p2sp_data_manager_set_origin(&d.dm, origin);
        for (size_t i = 1; i < 3; ++i) {
            std::string u = url(i);
            ASSERT_EQ(connect_manager_add_server_resource(&d.cm, -1, u.c_str(), u.size(), nullptr, 0, nullptr, 0), 0);
        }
        slow = static_cast<Resource*>(list_last(&d.cm.idle_servers)->data);
        ASSERT_EQ(dispatcher_start(&d.dispatcher), 0);
    });

    bool demoted = false;
    bool done = env.wait_until(
        [&] {
            demoted = demoted || holds(&d.cm.slow_servers, slow);
            return d.dm.state != DATA_MANAGER_RUNNING;
        },
        60000);
    uint32_t state = 0;
    env.run([&] {
        state = d.dm.state;
        dispatcher_stop(&d.dispatcher);
        connect_manager_uninit(&d.cm);
        p2sp_data_manager_stop(&d.dm);
    });
    EXPECT_TRUE(env.wait_until([&] { return d.released == 1 && http_pipe_live_count() == 0; }));
    env.run([&] {
        dispatcher_clear(&d.dispatcher);
        p2sp_data_manager_module_uninit();
        dispatcher_module_uninit();
        connect_manager_module_uninit();
        http_pipe_module_uninit();
        socket_proxy_uninit();
    });
    ASSERT_TRUE(done);
    EXPECT_EQ(state, static_cast<uint32_t>(DATA_MANAGER_SUCCEEDED));
    EXPECT_TRUE(demoted);
    EXPECT_TRUE(read_linux_file(env.card() + "file.bin") == content);
    // Every mirror served part of it.
    for (NginxServer& m : mirrors)
        EXPECT_NE(m.access_log().find("/slow/file.bin"), std::string::npos);
    env.stop();
    settings_preset_clear();
}

}  // namespace
