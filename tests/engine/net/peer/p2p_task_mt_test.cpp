// P2SP tasks and peers through the engine's public calls: the scripted serving peer, announced
// by the fake peer hub, serves a task its whole file; a peer that connects into the engine's
// listener is adopted by the task that has its content (and no other) and serves it the file.
// The files are checked against the content ids and block hashes computed by coreutils.
#include "base/settings/settings.h"
#include "base/text/number.h"
#include "engine/data_manager.h"
#include "engine/engine_api.h"
#include "engine/net/peer/ptl.h"
#include "engine/p2sp/p2sp_task.h"
#include "engine/task_manager.h"
#include "tests/engine/net/support/fake_hubs.h"
#include "tests/engine/net/support/fake_peer.h"
#include "tests/engine/net/support/servers.h"
#include "tests/engine/support/cid_oracle.h"
#include "tests/engine/support/engine_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

EngineTaskInfo info_of(uint32_t id)
{
    EngineTaskInfo info{};
    EXPECT_EQ(qv_get_task_info(id, &info), 0);
    return info;
}

// A task by content id and gcid (hex) in the download folder.
uint32_t create_task(const std::string& name, const std::string& cid_hex, const std::string& gcid_hex, uint64_t size)
{
    uint8_t cid[20];
    uint8_t gcid[20];
    EXPECT_EQ(id20_from_hex(cid_hex.c_str(), cid), 0);
    EXPECT_EQ(id20_from_hex(gcid_hex.c_str(), gcid), 0);
    uint32_t id = 0;
    EXPECT_EQ(qv_create_cid_gcid_task(cid, static_cast<uint32_t>(size), static_cast<uint32_t>(size >> 32), gcid,
                                      name.c_str(), static_cast<uint32_t>(name.size()), ENGINE_ENV_FOLDER,
                                      static_cast<uint32_t>(std::strlen(ENGINE_ENV_FOLDER)), &id),
              0);
    EXPECT_EQ(qv_start_task(id), 0);
    return id;
}

}  // namespace

TEST(PeerTasks, PeerFromThePeerHubServesTheWholeFile)
{
    TempDir dir;
    const size_t size = 3 * 262144 + 999;
    std::string content = pattern_bytes(size, 58);
    ASSERT_TRUE(write_file(dir.file("content.bin"), content));
    uint32_t block = data_manager_block_size_for(size);
    auto ids = coreutils_ids(dir.file("content.bin"), block);
    std::string hashes = coreutils_block_hashes(dir.file("content.bin"), block);
    ASSERT_EQ(hashes.size(), 40u * ((size + block - 1) / block));

    FakePeer peer;
    ASSERT_TRUE(peer.start()) << peer.error();
    ASSERT_TRUE(peer.serve(R"("version": 58, "file": ")" + dir.file("content.bin") + "\""));
    FakeHubs hubs;
    ASSERT_TRUE(hubs.start()) << hubs.error();
    ASSERT_TRUE(announce_peer(hubs, size, ids.first, ids.second, block, hashes, peer.port(), 16));
    hubs.preset_settings();

    EngineEnv env;
    ASSERT_EQ(env.start(), 0);
    uint32_t id = create_task("content.bin", ids.first, ids.second, size);
    EngineTaskInfo info = wait_task_end(id);
    EXPECT_EQ(info.state, TASK_STATE_SUCCEEDED) << info.failure_code;
    EXPECT_EQ(read_linux_file(env.card_file("content.bin")), content);
    uint64_t servers = 0, peers = 0, tcp_peers = 0;
    env.on_engine([&] {
        DownloadTask* task = nullptr;
        if (tm_find_task(id, &task) == 0)
            p2sp_data_manager_get_byte_counts(&reinterpret_cast<P2spTask*>(task)->dm, &servers, &peers, &tcp_peers);
    });
    EXPECT_EQ(tcp_peers, size) << "every byte from the plain-TCP peer";
    EXPECT_EQ(servers + peers, 0u);
    // The engine asked the peer for each unit, once.
    EXPECT_EQ(peer.commands(106).size(), (size + 16383) / 16384);
    EXPECT_EQ(qv_stop_task(id), 0);
    EXPECT_EQ(qv_delete_task(id), 0);
    env.stop();
    settings_preset_clear();
}

TEST(PeerTasks, IncomingPeerIsAdoptedByTheTaskWithItsContent)
{
    TempDir dir;
    const size_t size = 5 * 262144 + 777;
    std::string content = pattern_bytes(size, 26);
    std::string other = pattern_bytes(100000, 62);
    ASSERT_TRUE(write_file(dir.file("content.bin"), content));
    ASSERT_TRUE(write_file(dir.file("other.bin"), other));
    auto ids = coreutils_ids(dir.file("content.bin"), data_manager_block_size_for(size));
    auto other_ids = coreutils_ids(dir.file("other.bin"), data_manager_block_size_for(other.size()));
    ASSERT_EQ(ids.second.size(), 40u);

    FakePeer peer;
    ASSERT_TRUE(peer.start()) << peer.error();
    ASSERT_TRUE(peer.serve(R"("version": 62, "file": ")" + dir.file("content.bin") + "\""));
    EngineEnv env;
    ASSERT_EQ(env.start(), 0);
    uint32_t wrong = create_task("other.bin", other_ids.first, other_ids.second, other.size());
    uint32_t right = create_task("content.bin", ids.first, ids.second, size);
    uint16_t listener = 0;
    env.on_engine([&] { listener = ptl_tcp_port(); });
    ASSERT_NE(listener, 0);

    ASSERT_TRUE(peer.connect(listener, ids.second, size));
    EngineTaskInfo info = wait_task_end(right);
    EXPECT_EQ(info_of(wrong).working_peer_pipes, 0u);
    EXPECT_EQ(info.state, TASK_STATE_SUCCEEDED) << info.failure_code;
    EXPECT_EQ(read_linux_file(env.card_file("content.bin")), content);
    // What the engine answered on the peer's connection: its reply, then its own range query.
    auto replies = peer.commands(101);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(record_number(replies[0], "result"), 0u);
    EXPECT_EQ(record_text(replies[0], "words"), "0,0,0,0,105,4");
    EXPECT_EQ(record_number(replies[0], "left"), 0u);
    EXPECT_EQ(peer.commands(102).size(), 1u);

    // A peer asking for content no task has is turned away.
    ASSERT_TRUE(peer.connect(listener, std::string(40, 'e'), size));
    EXPECT_EQ(peer.wait_ended(1), 1u);
    EXPECT_EQ(peer.commands(101).size(), 1u);
    EXPECT_EQ(info_of(wrong).state, TASK_STATE_RUNNING);
    env.stop();
}
