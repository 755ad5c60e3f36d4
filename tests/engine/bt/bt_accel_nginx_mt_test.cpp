// A torrent downloaded end to end through the engine's calls: a mktorrent seed of several files,
// one in a Chinese folder;
// the fake BT hub knows each sub-file (cid, gcid and block hashes computed by coreutils from the
// source files); the fake server hub names, by cid, an nginx mirror of each; the task accelerates
// one sub-file at a time, the largest first, and fetches each from its mirror. The tree is
// confirmed piece by piece by aria2c, and the ".tmp", ".kx" and ".cfg" files are gone. A sub-file
// known without a gcid asks the server hub alone, and an answer of another size ends its
// acceleration for good while the next goes on; a sub-file that still wants servers asks the
// server hub again on each retry, twice in all. A sub-file
// the BT hub does not know gets no source and fails for want of speed after the idle passes (on
// the steerable clock), and the task ends failed.
#include "engine/bt/bt_accel.h"
#include "engine/bt/bt_data_status.h"
#include "engine/bt/bt_task.h"
#include "engine/engine_api.h"
#include "engine/task_manager.h"
#include "platform/sim_device.h"
#include "tests/engine/bt/support/bt_seed.h"
#include "tests/engine/bt/support/bt_task_calls.h"
#include "tests/engine/bt/support/seed_tools.h"
#include "tests/engine/net/support/fake_hubs.h"
#include "tests/engine/net/support/servers.h"
#include "tests/engine/support/engine_env.h"

#include "base/settings/settings.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kBlock = 262144;

// In seed order (mktorrent sorts the paths); accelerated b, a, c (largest first).
// c.bin lies in a Chinese folder (UTF-8 in a seed that names no encoding, as mktorrent writes it).
const std::vector<TreeFile> kFiles = {{"a.bin", 700001}, {"b.bin", 1200000}, {"子/c.bin", 400003}};

// Names in a folder (recursively) that end in the suffix.
std::vector<std::string> files_ending(const std::string& folder, const std::string& suffix)
{
    std::vector<std::string> out;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return out;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = folder + "/" + name;
        if (e->d_type == DT_DIR) {
            for (const std::string& inner : files_ending(path, suffix))
                out.push_back(inner);
        } else if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            out.push_back(path);
        }
    }
    closedir(dir);
    return out;
}

class BtAccel : public ::testing::Test {
protected:
    void SetUp() override
    {
        src = env.tree().card + "/src";
        ASSERT_TRUE(put_tree(src, "pack", kFiles));
        ASSERT_EQ(make_seed("mktorrent -l 15", src, env.tree().card + "/pack.torrent", "pack"), 0);
        ASSERT_TRUE(hubs.start()) << hubs.error();
        // The peer hub and the tracker know no peers.
        ASSERT_TRUE(hubs.set_default("phub", R"({"answer": {"result": 1}})"));
        ASSERT_TRUE(hubs.set_default("tracker", R"({"answer": {"peers": [], "tag": 0}})"));
        hubs.preset_settings();
    }

    void TearDown() override
    {
        env.stop();
        sim_clock_reset();
        settings_preset_clear();
    }

    // nginx serves sub-file i at /m/i.bin; what the hubs know of each (coreutils).
    void serve_mirrors()
    {
        for (uint32_t i = 0; i < kFiles.size(); ++i) {
            const std::string path = src + "/pack/" + kFiles[i].path;
            files.push_back(hub_file_of(path, kBlock));
            ASSERT_EQ(files.back().size, kFiles[i].size);
            ASSERT_TRUE(nginx.put("m/" + std::to_string(i) + ".bin", read_linux_file(path)));
        }
        ASSERT_TRUE(nginx.start()) << nginx.error();
    }

    std::string mirror(uint32_t i) const
    {
        return "http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/m/" + std::to_string(i) + ".bin";
    }

    // Waits (20 s, a bound that only ends a hang) until every sub-file of the task has the hub
    // state and its file open.
    void wait_all_open(uint32_t id, uint32_t hub_state)
    {
        auto settled = [&] {
            bool all = true;
            env.on_engine([&] {
                DownloadTask* task = nullptr;
                ASSERT_EQ(tm_find_task(id, &task), 0);
                auto* t = reinterpret_cast<BtTask*>(task);
                for (uint32_t i = 0; i < kFiles.size(); ++i) {
                    void* s = nullptr;
                    map_find(&t->states, i, &s);
                    BtDataSubFile* r = bt_data_manager_record(&t->dm, i);
                    all = all && static_cast<BtSubFileState*>(s)->hub_state == hub_state && r->loading == BT_LOAD_OPEN;
                }
            });
            return all;
        };
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!settled()) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "the hub answers or the files did not come";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // One pass of the engine's 1000 ms timers on the steered clock.
    static void pass()
    {
        sim_clock_advance(1000);
        settle_engine_timers();
    }

    // Starts the engine and the torrent's task on the manual clock, makes the first pass (it
    // starts the sub-files, each asks the BT hub) and waits, with the clock standing, until the
    // three hub answers are in (each sub-file at hub_state) and every sub-file's file is open on
    // the file threads. The task's id in *id.
    void start_and_first_pass(uint32_t hub_state, uint32_t* id)
    {
        sim_clock_set_manual(7000000);
        ASSERT_EQ(env.start(), 0);
        *id = bt_create_and_start(std::string(ENGINE_ENV_FOLDER) + "pack.torrent", ENGINE_ENV_FOLDER, kFiles.size());
        pass();
        ASSERT_EQ(hubs.wait_queries("bthub", 4001, 3), 3u);
        ASSERT_NO_FATAL_FAILURE(wait_all_open(*id, hub_state));
    }

    std::string src;
    FakeHubs hubs;
    NginxServer nginx;
    std::vector<HubFile> files;
    EngineEnv env;
};

TEST_F(BtAccel, EachSubFileComesFromItsMirrorLargestFirst)
{
    ASSERT_NO_FATAL_FAILURE(serve_mirrors());
    for (uint32_t i = 0; i < kFiles.size(); ++i) {
        ASSERT_TRUE(hubs.answer_by("bthub", "file_index", std::to_string(i), bt_hub_found(files[i])));
        ASSERT_TRUE(hubs.answer_by("shub", "cid", files[i].cid, shub_found(files[i], {mirror(i)})));
    }
    ASSERT_EQ(env.start(), 0);
    // Names read as the program reads them (UTF-8).
    uint32_t id =
        bt_create_and_start(std::string(ENGINE_ENV_FOLDER) + "pack.torrent", ENGINE_ENV_FOLDER, kFiles.size(), 2);
    EngineTaskInfo info = wait_task_end(id, 60);
    ASSERT_EQ(info.state, TASK_STATE_SUCCEEDED) << info.failure_code;

    // One sub-file at a time, the largest first: every request for one mirror comes before any
    // for the next.
    std::string log = nginx.access_log();
    size_t last_end = 0;
    for (uint32_t i : {1u, 0u, 2u}) {
        std::string request = "GET /m/" + std::to_string(i) + ".bin ";
        size_t first = log.find(request);
        ASSERT_NE(first, std::string::npos) << log;
        EXPECT_GE(first, last_end) << "sub-file " << i << " before the one accelerated earlier ended\n" << log;
        last_end = log.rfind(request);
    }
    // The server hub was asked by cid and gcid, in that order too.
    std::vector<FakeHubs::Query> asked = hubs.queries("shub", 2001);
    ASSERT_GE(asked.size(), 3u);
    EXPECT_EQ(asked[0].get("cid"), files[1].cid);
    EXPECT_EQ(asked.back().get("cid"), files[2].cid);
    EXPECT_EQ(asked[0].number("size"), kFiles[1].size);
    EXPECT_EQ(asked[0].get("serial"), "1");
    EXPECT_GE(hubs.queries("phub", 59).size(), 3u);

    for (uint32_t i = 0; i < kFiles.size(); ++i) {
        BtSubFileInfo r = bt_read_row(id, i);
        EXPECT_EQ(r.status, BT_SUB_DONE) << i;
        EXPECT_EQ(r.found, 1u) << i;
        EXPECT_EQ(r.hub_state, BT_HUB_ANSWERED) << i;
        EXPECT_EQ(r.accel_state, BT_ACCEL_NEVER) << i;  // ended with its sub-file
        EXPECT_EQ(r.stored, kFiles[i].size) << i;
    }
    ASSERT_EQ(qv_stop_task(id), 0);
    ASSERT_EQ(qv_delete_task(id), 0);

    std::string check;
    EXPECT_TRUE(run_program({"timeout", "60", "aria2c", "--check-integrity=true", "--hash-check-only=true",
                             "--console-log-level=error", "-d", env.tree().card, env.tree().card + "/pack.torrent"},
                            &check))
        << check;
    for (const char* ending : {".tmp", ".kx", ".cfg"})
        EXPECT_TRUE(files_ending(env.tree().card + "/pack", ending).empty()) << ending;
    EXPECT_TRUE(files_ending(env.tree().card, ".tmp").empty());
}

// The largest sub-file comes from the BT hub without a gcid: the server hub alone is asked, with
// the placeholder in the gcid's place, and its answer of another size ends that acceleration for
// good; the next largest is accelerated and completes.
TEST_F(BtAccel, AContradictingServerHubAnswerEndsTheAccelerationAndTheNextGoesOn)
{
    ASSERT_NO_FATAL_FAILURE(serve_mirrors());
    HubFile no_gcid = files[1];
    no_gcid.gcid = "";
    HubFile wrong_size = files[1];
    wrong_size.size += 1;
    ASSERT_TRUE(hubs.answer_by("bthub", "file_index", "1", bt_hub_found(no_gcid)));
    ASSERT_TRUE(hubs.answer_by("shub", "cid", files[1].cid, shub_found(wrong_size, {mirror(1)})));
    ASSERT_TRUE(hubs.answer_by("bthub", "file_index", "0", bt_hub_found(files[0])));
    ASSERT_TRUE(hubs.answer_by("shub", "cid", files[0].cid, shub_found(files[0], {mirror(0)})));
    ASSERT_TRUE(hubs.answer_by("bthub", "file_index", "2", R"({"answer": {"result": 1, "x": 0}})"));
    ASSERT_EQ(env.start(), 0);
    uint32_t id = bt_create_and_start(std::string(ENGINE_ENV_FOLDER) + "pack.torrent", ENGINE_ENV_FOLDER, kFiles.size());
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (bt_read_row(id, 0).status != BT_SUB_DONE && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    BtSubFileInfo b = bt_read_row(id, 1);
    EXPECT_EQ(bt_read_row(id, 0).status, BT_SUB_DONE);
    EXPECT_EQ(b.status, BT_SUB_DOWNLOADING);
    EXPECT_EQ(b.accel_state, BT_ACCEL_NEVER);
    std::vector<FakeHubs::Query> asked = hubs.queries("shub", 2001);
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(asked[0].get("cid"), files[1].cid);
    EXPECT_EQ(asked[0].get("key"), "http://127.0.0.1");
    EXPECT_EQ(asked[1].get("cid"), files[0].cid);
    for (const FakeHubs::Query& q : hubs.queries("phub", 59))
        EXPECT_NE(q.get("cid"), files[1].cid) << "the peer hub asked without a gcid";
    EXPECT_EQ(nginx.access_log().find("/m/1.bin"), std::string::npos);
    ASSERT_EQ(qv_stop_task(id), 0);
    ASSERT_EQ(qv_delete_task(id), 0);
}

// While the accelerated sub-file still wants servers (the server hub names none), its retry every
// 120 s of the steered clock asks the server hub again, res_query.max_query_shub_retry_count
// times (2) in all and no more. The clock stands until every sub-file's hub answer is in and its
// file is open, then moves one second at a time, and only while no server-hub query is in flight,
// so that every answer is in before the next second.
TEST_F(BtAccel, TheServerHubIsAskedTwiceAtMost)
{
    ASSERT_NO_FATAL_FAILURE(serve_mirrors());
    for (uint32_t i = 0; i < kFiles.size(); ++i) {
        ASSERT_TRUE(hubs.answer_by("bthub", "file_index", std::to_string(i), bt_hub_found(files[i])));
        ASSERT_TRUE(hubs.answer_by("shub", "cid", files[i].cid, shub_found(files[i], {})));
    }
    // Nothing comes, yet neither the acceleration nor the sub-file may end for it in these 600 s.
    ASSERT_EQ(settings_preset_int("connect_manager.status_idle_ticks", 100000), 0);
    ASSERT_EQ(settings_preset_int("bt.sub_file_idle_ticks", 100000), 0);
    uint32_t id = 0;
    ASSERT_NO_FATAL_FAILURE(start_and_first_pass(BT_HUB_ANSWERED, &id));
    // The largest sub-file's acceleration: its server-hub queries made so far and whether one is
    // in flight (-1: not accelerated).
    auto accel = [&](bool* asking) {
        int64_t made = -1;
        *asking = false;
        env.on_engine([&] {
            DownloadTask* task = nullptr;
            if (tm_find_task(id, &task) != 0)
                return;
            void* v = nullptr;
            map_find(&reinterpret_cast<BtTask*>(task)->accels, 1, &v);
            if (v == nullptr)
                return;
            auto* r = static_cast<BtAccelRecord*>(v);
            made = r->shub_queries;
            *asking = r->query_state[BT_ACCEL_SERVER_HUB] == BT_QUERY_ASKING;
        });
        return made;
    };
    int64_t most = -1;
    for (int s = 0; s < 600; ++s) {
        bool asking = true;
        auto answered_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int64_t made = accel(&asking);
        while (asking && std::chrono::steady_clock::now() < answered_by) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            made = accel(&asking);
        }
        ASSERT_FALSE(asking) << "a server-hub query still in flight at second " << s;
        most = made > most ? made : most;
        pass();
    }
    EXPECT_EQ(most, 2);
    uint32_t asked = 0;
    for (const FakeHubs::Query& q : hubs.queries("shub", 2001))
        asked += q.get("cid") == files[1].cid ? 1 : 0;
    EXPECT_EQ(asked, 2u);
    EXPECT_EQ(bt_read_row(id, 1).status, BT_SUB_DOWNLOADING);
    ASSERT_EQ(qv_stop_task(id), 0);
    ASSERT_EQ(qv_delete_task(id), 0);
}

TEST_F(BtAccel, ASubFileUnknownToTheHubFailsAfterTheIdlePasses)
{
    ASSERT_TRUE(hubs.set_default("bthub", R"({"answer": {"result": 1, "x": 0}})"));
    // Only open files count idle passes: they are all open before the clock moves.
    uint32_t id = 0;
    ASSERT_NO_FATAL_FAILURE(start_and_first_pass(BT_HUB_STOPPED, &id));
    uint32_t passes = 0;
    EngineTaskInfo info{};
    while (passes < 400 && (qv_get_task_info(id, &info) != 0 || info.state != TASK_STATE_FAILED)) {
        pass();
        ++passes;
    }
    // bt.sub_file_idle_ticks (300) passes without speed fail the sub-files; the next passes end
    // the torrent and turn its status into the task's.
    EXPECT_GE(passes, 300u);
    EXPECT_LE(passes, 303u);
    EXPECT_EQ(info.state, TASK_STATE_FAILED);
    EXPECT_EQ(info.failure_code, BT_ERR_SUB_FILE_FAILED);
    BtSubFileInfo r = bt_read_row(id, 1);
    EXPECT_EQ(r.status, BT_SUB_FAILED);
    EXPECT_EQ(r.found, 0u);
    EXPECT_EQ(r.accel_state, BT_ACCEL_MAY);  // never chosen
    EXPECT_TRUE(hubs.queries("shub", 2001).empty());
    ASSERT_EQ(qv_stop_task(id), 0);
    ASSERT_EQ(qv_delete_task(id), 0);
    // A failed sub-file keeps its files for a later try.
    EXPECT_EQ(files_ending(env.tree().card + "/pack", ".kx").size(), kFiles.size());
}

}  // namespace
