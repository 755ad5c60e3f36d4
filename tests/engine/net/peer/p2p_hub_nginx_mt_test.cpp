// A URL task whose origin is nginx (throttled) and whose server hub knows the file: the fake peer
// hub announces the scripted serving peer, and the file arrives byte-identical from both the
// origin and the peer.
#include "base/settings/settings.h"
#include "engine/data_manager.h"
#include "engine/engine_api.h"
#include "engine/p2sp/p2sp_task.h"
#include "engine/task_manager.h"
#include "tests/engine/net/support/fake_hubs.h"
#include "tests/engine/net/support/fake_peer.h"
#include "tests/engine/net/support/servers.h"
#include "tests/engine/support/cid_oracle.h"
#include "tests/engine/support/engine_env.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Above 10 MB, so that the hub's size ends the URL task's origin-only mode at its first answer.
constexpr size_t kSize = 10 * 1048576 + 54321;
constexpr uint32_t kRate = 200000;  // bytes/s per connection of the origin

const char kPath[] = "\\Storage Card\\";

}  // namespace

TEST(PeerWithOrigin, PeerFromThePeerHubServesBesideTheOrigin)
{
    NginxServer nginx;
    std::string content = pattern_bytes(kSize, 27);
    ASSERT_TRUE(nginx.put("slow/file.bin", content));
    NginxOptions options;
    options.slow_rate = kRate;
    ASSERT_TRUE(nginx.start(options)) << nginx.error();
    std::string file = nginx.root() + "/slow/file.bin";
    uint32_t block = data_manager_block_size_for(kSize);
    auto ids = coreutils_ids(file, block);
    std::string hashes = coreutils_block_hashes(file, block);
    ASSERT_EQ(hashes.size(), 40u * ((kSize + block - 1) / block));

    FakePeer peer;
    ASSERT_TRUE(peer.start()) << peer.error();
    ASSERT_TRUE(peer.serve(R"("version": 62, "file": ")" + file + "\""));
    FakeHubs hubs;
    ASSERT_TRUE(hubs.start()) << hubs.error();
    ASSERT_TRUE(announce_peer(hubs, kSize, ids.first, ids.second, block, hashes, peer.port(), 16));
    hubs.preset_settings();

    EngineEnv env;
    ASSERT_EQ(env.start(), 0);
    std::string origin = "http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/slow/file.bin";
    uint32_t id = 0;
    ASSERT_EQ(qv_create_url_task(origin.c_str(), origin.size(), nullptr, 0, nullptr, 0, kPath, sizeof kPath - 1, nullptr,
                                 0, &id),
              0);
    ASSERT_EQ(qv_start_task(id), 0);
    EngineTaskInfo info = wait_task_end(id, 90);
    ASSERT_EQ(info.state, TASK_STATE_SUCCEEDED) << "failure " << info.failure_code;
    EXPECT_TRUE(read_linux_file(env.card_file("file.bin")) == content);
    uint64_t servers = 0, peers = 0, tcp_peers = 0;
    env.on_engine([&] {
        DownloadTask* task = nullptr;
        if (tm_find_task(id, &task) == 0)
            p2sp_data_manager_get_byte_counts(&reinterpret_cast<P2spTask*>(task)->dm, &servers, &peers, &tcp_peers);
    });
    EXPECT_GT(servers, 0u) << "the origin served part";
    EXPECT_GT(tcp_peers, 0u) << "the peer served part";
    EXPECT_EQ(qv_stop_task(id), 0);
    EXPECT_EQ(qv_delete_task(id), 0);
    env.stop();
    settings_preset_clear();
}
