// The BT task's BT-hub queries against the fake hubs, on the steerable clock: every sub-file
// that starts is looked up by info hash and index; a known sub-file's ids and block hashes (by
// coreutils from the file) reach its data manager, an unknown one is given up, a failed query is
// asked again 120 s later, and a stop cancels the waiting retry.
#include "engine/bt/bt_task.h"
#include "engine/engine_api.h"
#include "engine/task_manager.h"
#include "platform/sim_device.h"
#include "tests/engine/bt/support/bt_seed.h"
#include "tests/engine/bt/support/bt_task_calls.h"
#include "tests/engine/bt/support/seed_tools.h"
#include "tests/engine/net/support/fake_hubs.h"
#include "tests/engine/support/engine_env.h"

#include "base/settings/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::vector<TreeFile> kFiles = {{"a.bin", 300000}, {"b.bin", 200000}, {"s/c.bin", 100000}};
constexpr uint32_t kBlock = 262144;
const char kUnknown[] = R"({"answer": {"result": 1, "x": 0}})";
const char kHubFailed[] = R"({"answer": {"result": 0}})";

std::string hex(const uint8_t* bytes)
{
    std::string out;
    char two[3];
    for (size_t i = 0; i < 20; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

class BtHubQueries : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_clock_set_manual(5000000);
        src = env.tree().card + "/src";
        ASSERT_TRUE(put_tree(src, "pack", kFiles));
        ASSERT_EQ(make_seed("mktorrent -l 15", src, env.tree().card + "/pack.torrent", "pack"), 0);
        ASSERT_TRUE(hubs.start()) << hubs.error();
        hubs.preset_settings();
        // Nothing here fails for want of speed.
        ASSERT_EQ(settings_preset_int("bt.sub_file_idle_ticks", 1000000), 0);
        ASSERT_EQ(env.start(), 0);
    }

    void TearDown() override
    {
        env.stop();
        sim_clock_reset();
        settings_preset_clear();
    }

    uint32_t create_and_start()
    {
        uint32_t id = bt_create_and_start(std::string(ENGINE_ENV_FOLDER) + "pack.torrent", ENGINE_ENV_FOLDER, 3);
        // The first pass starts the sub-files; each asks the hub.
        pass();
        EXPECT_EQ(hubs.wait_queries("bthub", 4001, 3), 3u);
        return id;
    }

    // One second of the task manager's passes.
    void pass()
    {
        sim_clock_advance(1000);
        settle();
    }

    void settle() { settle_engine_timers(); }

    // Runs fn on the engine thread with the task.
    void with_task(uint32_t id, const std::function<void(BtTask*)>& fn)
    {
        env.on_engine([&] {
            DownloadTask* task = nullptr;
            ASSERT_EQ(tm_find_task(id, &task), 0);
            fn(reinterpret_cast<BtTask*>(task));
        });
    }

    std::vector<uint32_t> hub_states(uint32_t id)
    {
        std::vector<uint32_t> out;
        with_task(id, [&](BtTask* t) {
            for (uint32_t i = 0; i < 3; ++i) {
                void* s = nullptr;
                map_find(&t->states, i, &s);
                out.push_back(static_cast<BtSubFileState*>(s)->hub_state);
            }
        });
        return out;
    }

    // Waits (real time, the clock standing) until the sub-files' query states are want.
    bool wait_hub_states(uint32_t id, const std::vector<uint32_t>& want)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (hub_states(id) != want) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }


    std::string src;
    FakeHubs hubs;
    EngineEnv env;
};

TEST_F(BtHubQueries, KnownSubFilesGetTheirIdsUnknownOnesAreGivenUpFailedQueriesComeBack)
{
    HubFile a = hub_file_of(src + "/pack/a.bin", kBlock);
    HubFile c = hub_file_of(src + "/pack/s/c.bin", kBlock);
    ASSERT_EQ(a.hashes.size(), 80u);
    ASSERT_TRUE(hubs.answer_by("bthub", "file_index", "0", bt_hub_found(a, 7, 9)));
    ASSERT_TRUE(hubs.answer_by("bthub", "file_index", "1", kUnknown));
    ASSERT_TRUE(hubs.script("bthub", std::string("[") + kHubFailed + ", " + bt_hub_found(c) + "]"));
    uint32_t id = create_and_start();
    ASSERT_TRUE(wait_hub_states(id, {BT_HUB_ANSWERED, BT_HUB_STOPPED, BT_HUB_FAILED}));

    std::vector<FakeHubs::Query> asked = hubs.queries("bthub", 4001);
    ASSERT_EQ(asked.size(), 3u);
    Shown shown = show(env.tree().card + "/pack.torrent");
    std::vector<std::string> indices;
    for (size_t i = 0; i < asked.size(); ++i) {
        EXPECT_EQ(asked[i].get("info_hash"), shown.hash);
        EXPECT_EQ(asked[i].number("serial"), i + 1);
        EXPECT_EQ(asked[i].get("flag"), "1");
        indices.push_back(asked[i].get("file_index"));
    }
    std::sort(indices.begin(), indices.end());
    EXPECT_EQ(indices, (std::vector<std::string>{"0", "1", "2"}));

    // The known sub-file is checked by the hub's block hashes from now on.
    with_task(id, [&](BtTask* t) {
        uint8_t id_bytes[20];
        EXPECT_TRUE(bt_data_manager_has_hub_hashes(&t->dm, 0));
        ASSERT_TRUE(bt_data_manager_get_sub_file_cid(&t->dm, 0, id_bytes));
        EXPECT_EQ(hex(id_bytes), a.cid);
        ASSERT_TRUE(bt_data_manager_get_sub_file_gcid(&t->dm, 0, id_bytes));
        EXPECT_EQ(hex(id_bytes), a.gcid);
        uint32_t block = 0;
        uint32_t count = 0;
        const uint8_t* hashes = nullptr;
        ASSERT_TRUE(bt_data_manager_get_sub_file_bcid(&t->dm, 0, &block, &count, &hashes));
        EXPECT_EQ(block, kBlock);
        EXPECT_EQ(count, 2u);
        EXPECT_EQ(hex(hashes) + hex(hashes + 20), a.hashes);
        EXPECT_FALSE(bt_data_manager_has_hub_hashes(&t->dm, 1));
        EXPECT_FALSE(bt_data_manager_get_sub_file_cid(&t->dm, 1, id_bytes));
    });

    // The failed query is asked again once its 120 s have passed, not before.
    sim_clock_advance(BT_HUB_RETRY_MS - 1000);
    settle();
    EXPECT_EQ(hub_states(id)[2], BT_HUB_FAILED) << "asked again before its 120 s";
    EXPECT_EQ(hubs.queries("bthub", 4001).size(), 3u);
    pass();
    ASSERT_EQ(hubs.wait_queries("bthub", 4001, 4), 4u);
    EXPECT_EQ(hubs.queries("bthub", 4001).at(3).get("file_index"), "2");
    EXPECT_EQ(hubs.queries("bthub", 4001).at(3).number("serial"), 4u);
    ASSERT_TRUE(wait_hub_states(id, {BT_HUB_ANSWERED, BT_HUB_STOPPED, BT_HUB_ANSWERED})) << hub_states(id)[2];

    // The rows show it after a refresh.
    for (int i = 0; i < 100 && bt_read_row(id, 2).hub_state != BT_HUB_ANSWERED; ++i)
        pass();
    BtSubFileInfo r0 = bt_read_row(id, 0);
    BtSubFileInfo r1 = bt_read_row(id, 1);
    BtSubFileInfo r2 = bt_read_row(id, 2);
    EXPECT_EQ(r0.hub_state, BT_HUB_ANSWERED);
    EXPECT_EQ(r0.found, 1u);
    EXPECT_EQ(r1.hub_state, BT_HUB_STOPPED);
    EXPECT_EQ(r1.found, 0u);
    EXPECT_EQ(r2.hub_state, BT_HUB_ANSWERED);
    EXPECT_EQ(r2.found, 1u);
    EXPECT_EQ(r2.hub_failure, BT_HUB_QUERY_FAILED);  // kept from the failed query
    with_task(id, [&](BtTask* t) {
        void* s = nullptr;
        map_find(&t->states, 0, &s);
        EXPECT_EQ(static_cast<BtSubFileState*>(s)->hub_value, 9u);
    });
    EXPECT_EQ(qv_stop_task(id), 0);
    EXPECT_EQ(qv_delete_task(id), 0);
}

TEST_F(BtHubQueries, AStopCancelsTheWaitingRetry)
{
    ASSERT_TRUE(hubs.set_default("bthub", kHubFailed));
    uint32_t id = create_and_start();
    ASSERT_TRUE(wait_hub_states(id, {BT_HUB_FAILED, BT_HUB_FAILED, BT_HUB_FAILED}));
    ASSERT_EQ(qv_stop_task(id), 0);
    std::vector<uint32_t> stopped = {BT_HUB_STOPPED, BT_HUB_STOPPED, BT_HUB_STOPPED};
    EXPECT_EQ(hub_states(id), stopped);
    with_task(id, [](BtTask* t) { EXPECT_EQ(t->hub_retry_timer, 0u); });
    sim_clock_advance(2 * BT_HUB_RETRY_MS);
    settle();
    EXPECT_EQ(hub_states(id), stopped) << "a stopped task asked again";
    EXPECT_EQ(hubs.queries("bthub", 4001).size(), 3u);
    EXPECT_EQ(qv_delete_task(id), 0);
}

}  // namespace
