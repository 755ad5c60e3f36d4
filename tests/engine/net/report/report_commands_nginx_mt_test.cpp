// The report commands from real tasks: P2SP, BT and eMule tasks run against nginx and the fake
// hubs, and every report they send reaches the fake statistics receivers, which decode it field
// by field from the packet tables. Each report is checked whole: every field it holds against
// the task's figures (read from the task on the engine thread once the report went) or an
// outside oracle (sizes and contents as served, cid, gcid and block hashes by coreutils, ed2k
// hashes by rhash, the info hash by transmission-show), and nothing left unchecked.
//
// Runs that must count as long (event reports need ten seconds) move the wall clock on while
// the task runs; the task's start and refresh times follow it.
#include "engine/bt/bt_task.h"
#include "engine/emule/emule_task.h"
#include "engine/engine_api.h"
#include "engine/net/report/report_commands.h"
#include "engine/net/report/reporter.h"
#include "engine/net/report/reporter_status.h"
#include "engine/p2sp/p2sp_task.h"
#include "engine/task_manager.h"
#include "platform/sim_device.h"
#include "tests/engine/bt/support/bt_seed.h"
#include "tests/engine/bt/support/bt_task_calls.h"
#include "tests/engine/bt/support/seed_tools.h"
#include "tests/engine/emule/support/rhash_oracle.h"
#include "tests/engine/net/support/fake_hubs.h"
#include "tests/engine/net/support/fake_stats.h"
#include "tests/engine/net/support/servers.h"
#include "tests/engine/support/engine_env.h"

#include "base/device/device_info.h"
#include "base/net/local_address.h"
#include "base/net/netconn.h"
#include "base/settings/settings.h"
#include "base/text/number.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kBlock = 262144;
constexpr int64_t kLongRunMs = 15000;  // the wall clock's step while a task runs

std::string hex(const uint8_t* bytes, size_t n)
{
    const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

std::string num(uint64_t v)
{
    return std::to_string(v);
}

std::string dotted(uint32_t network_order)
{
    char text[32] = {};
    ip_to_text(network_order, text, sizeof text);
    return text;
}

// What every report says of this client (device_info.h).
ReportFields identity()
{
    uint8_t peer[16] = {};
    EXPECT_EQ(peer_id_get(peer, sizeof peer), 0);
    char version[64] = {};
    char id_text[64] = {};
    EXPECT_EQ(vz_get_version(version, sizeof version - 1), 0);
    EXPECT_EQ(vz_get_id_string(id_text, sizeof id_text - 1), 0);
    return {{"peer_id", hex(peer, 16)}, {"version", version}, {"id_text", id_text},
            {"report_flag", num(vz_get_report_flag())}};
}

ReportFields merge(ReportFields a, const ReportFields& b)
{
    for (const auto& [k, v] : b)
        a[k] = v;
    return a;
}

ReportFields pick(const ReportFields& from, const std::vector<std::string>& names)
{
    ReportFields out;
    for (const std::string& n : names) {
        auto it = from.find(n);
        EXPECT_NE(it, from.end()) << n;
        if (it != from.end())
            out[n] = it->second;
    }
    return out;
}

// The event words (all zero from every caller) and the statistics tail of a task.
ReportFields zero_events()
{
    ReportFields out;
    for (int i = 0; i < 17; ++i)
        out["ev" + std::to_string(i)] = "0";
    return out;
}

ReportFields tail(const DataManagerStats* dm, const ConnectManagerStats* cm, const uint32_t* answers)
{
    ReportFields out;
    for (size_t i = 0; i < DATA_STAT_COUNT; ++i)
        out["dm" + std::to_string(i)] = num(dm != nullptr ? dm->value[i] : 0);
    uint32_t counters[22] = {};
    if (cm != nullptr)
        std::memcpy(counters, cm, sizeof counters);
    for (int i = 0; i < 22; ++i)
        out["cm" + std::to_string(i)] = num(counters[i]);
    for (int i = 0; i < 15; ++i)
        out["ans" + std::to_string(i)] = num(answers[i]);
    out["net_type"] = num(netconn_get_net_type());
    return out;
}

uint32_t duration_of(const DownloadTask* t)
{
    return t->refresh_time > t->start_time ? t->refresh_time - t->start_time : 0;
}

std::string speed(uint64_t bytes, uint32_t seconds)
{
    return num(seconds != 0 ? bytes / seconds : 0);
}

// A field whose value the task may have moved on by a second since the report went (a time):
// within [low, high], it goes into want as the report has it.
void within(const FakeHubs::Query& q, const std::string& name, uint64_t low, uint64_t high, ReportFields* want)
{
    std::string got = report_fields(q)[name];
    ASSERT_FALSE(got.empty()) << name;
    uint64_t value = std::stoull(got);
    EXPECT_GE(value, low) << name;
    EXPECT_LE(value, high) << name;
    (*want)[name] = got;
}

class ReportCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(stats.start()) << stats.error();
        ASSERT_TRUE(hubs.start()) << hubs.error();
        ASSERT_TRUE(stats.set_default("shub", "{}"));
        stats.preset_settings();
        hubs.preset_settings();
        // Nobody knows peers.
        ASSERT_TRUE(hubs.set_default("phub", R"({"answer": {"result": 1}})"));
        ASSERT_TRUE(hubs.set_default("partner", R"({"answer": {"result": 1}})"));
        ASSERT_TRUE(hubs.set_default("tracker", R"({"answer": {"peers": [], "tag": 0}})"));
    }

    void TearDown() override
    {
        env.stop();
        sim_clock_reset();
        settings_preset_clear();
    }

    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(nginx.http_port()) + path;
    }

    // The task's record on the engine thread.
    template <typename Task>
    void with_task(uint32_t id, const std::function<void(Task*)>& fn)
    {
        ASSERT_TRUE(env.on_engine([&] {
            DownloadTask* task = nullptr;
            ASSERT_EQ(tm_find_task(id, &task), 0);
            fn(reinterpret_cast<Task*>(task));
        }));
    }

    // Waits until the task runs, then moves the wall clock on so that its next refresh counts a
    // long run.
    void run_long(uint32_t id)
    {
        EngineTaskInfo info{};
        ASSERT_EQ(qv_get_task_info(id, &info), 0);
        sim_clock_set_wall_offset(kLongRunMs);
    }

    // The one report of the command on the channel.
    FakeHubs::Query only(const std::string& channel, uint32_t command)
    {
        EXPECT_EQ(stats.wait_reports(channel, command, 1), 1u) << channel << " " << command;
        std::vector<FakeHubs::Query> sent = stats.reports(channel, command);
        EXPECT_EQ(sent.size(), 1u) << channel << " " << command;
        return sent.empty() ? FakeHubs::Query{} : sent[0];
    }

    FakeStats stats;
    FakeHubs hubs;
    NginxServer nginx;
    EngineEnv env;
};

// A URL task that downloads its file from nginx while the server hub does not know it, and is
// stopped once it succeeded: its event, the server hub's insert report (B 90 and the insert
// word set, as the hub never knew the file), the statistics hub's and the usage channel's done
// reports.
TEST_F(ReportCommands, P2spTaskThatSucceeded)
{
    const uint64_t size = 1200000;
    ASSERT_TRUE(nginx.put("slow/file.bin", pattern_bytes(size, 7)));
    ASSERT_TRUE(nginx.start()) << nginx.error();
    HubFile file = hub_file_of(nginx.root() + "/slow/file.bin", kBlock);
    ASSERT_TRUE(hubs.set_default("shub", R"({"answer": {"result": 0, "x": 0, "y": 0}})"));
    ASSERT_EQ(env.start(), 0);
    const std::string origin = url("/slow/file.bin");
    const std::string referer = "http://127.0.0.1/page.html";
    uint32_t id = 0;
    ASSERT_EQ(qv_create_url_task(origin.c_str(), origin.size(), referer.c_str(), referer.size(), nullptr, 0,
                                 ENGINE_ENV_FOLDER, std::strlen(ENGINE_ENV_FOLDER), nullptr, 0, &id),
              0);
    ASSERT_EQ(qv_start_task(id), 0);
    run_long(id);
    EngineTaskInfo info = wait_task_end(id, 60);
    ASSERT_EQ(info.state, TASK_STATE_SUCCEEDED) << info.failure_code;
    EXPECT_TRUE(stats.all().empty()) << "a report before the stop";
    ASSERT_EQ(qv_stop_task(id), 0);

    ReportFields me = identity();
    ReportFields task;
    ReportFields event_tail;
    uint32_t query_b = 0;
    with_task<P2spTask>(id, [&](P2spTask* t) {
        DownloadTask* h = &t->head;
        uint32_t d = duration_of(h);
        EXPECT_GE(d, 10u);
        uint64_t bytes[3] = {};
        p2sp_data_manager_get_byte_counts(&t->dm, &bytes[0], &bytes[1], &bytes[2]);
        EXPECT_EQ(bytes[0], size);
        task = {{"origin", origin}, {"referer", referer}, {"file_size", num(size)}, {"cid", file.cid},
                {"gcid", file.gcid}, {"bytes_server", num(bytes[0])}, {"bytes_peer", num(bytes[1])},
                {"bytes_direct", num(bytes[2])}, {"duration", num(d)}, {"speed", speed(size, d)},
                {"name", "file.bin"}, {"block_size", num(kBlock)}, {"local_ip", dotted(vz_get_local_ip())},
                {"create_kind", "0"}, {"progress", "100"}, {"failure", "0"}, {"end_class", "1"},
                {"flags", "0"}, {"suffix", ""}};
        // The task ended: report words 1 and 2 are 1, the others 0.
        for (uint32_t w = 1; w <= 8; ++w)
            task["word" + std::to_string(w)] = num(h->stats.report[w - 1]);
        EXPECT_EQ(task["word1"], "1");
        EXPECT_EQ(task["word8"], "0");
        event_tail = tail(p2sp_data_manager_get_report_stats(&t->dm),
                          connect_manager_get_stats(&h->connect_manager, -1), h->query_stats + 3);
        query_b = t->queries.report_b[1];
    });
    ASSERT_FALSE(HasFatalFailure());

    expect_report(only("emb", REPORT_CMD_USAGE_P2SP_EVENT),
                  merge(merge(merge(pick(me, {"version", "id_text", "peer_id"}),
                                    pick(task, {"create_kind", "origin", "referer", "cid", "gcid", "file_size",
                                                "block_size", "name", "duration", "speed", "flags", "bytes_server",
                                                "bytes_peer", "bytes_direct", "end_class", "failure", "progress"})),
                              zero_events()),
                        event_tail));
    expect_report(only("emb", REPORT_CMD_USAGE_P2SP_DONE),
                  merge(pick(me, {"version", "id_text", "peer_id"}),
                        pick(task, {"create_kind", "origin", "referer", "cid", "gcid", "file_size", "block_size",
                                    "name", "duration", "speed"})));
    expect_report(only("shub", REPORT_CMD_SHUB_INSERT),
                  merge(merge(pick(me, {"peer_id", "id_text", "report_flag"}),
                              pick(task, {"origin", "referer", "file_size", "cid", "gcid", "block_size", "suffix",
                                          "local_ip", "word6"})),
                        {{"b", "90"}, {"hashes", file.hashes}, {"query_word", "1"}, {"has_user", "0"},
                         {"query_word2", "0"}}));
    uint32_t d = static_cast<uint32_t>(std::stoul(task["duration"]));
    expect_report(only("stat", REPORT_CMD_STAT_P2SP_DONE),
                  merge(merge(pick(me, {"peer_id", "version", "id_text", "report_flag"}),
                              pick(task, {"cid", "origin", "referer", "file_size", "bytes_server", "bytes_peer",
                                          "bytes_direct", "word1", "word2", "word4", "word5", "word6", "word7",
                                          "word8", "suffix", "gcid", "name", "local_ip"})),
                        {{"url_kind", "0"}, {"duration", num(d != 0 ? d : 1)}, {"query_word", num(query_b)},
                         {"query_flags", "0"}}));
    // The usage reports' order on their channel: the event first.
    std::vector<FakeHubs::Query> usage = stats.reports("emb");
    ASSERT_EQ(usage.size(), 2u);
    EXPECT_EQ(usage[0].command, REPORT_CMD_USAGE_P2SP_EVENT);
    EXPECT_EQ(qv_delete_task(id), 0);
}

// A task made from a cid and gcid whose only source (a mirror the server hub names) serves
// other bytes of the same size: the final check fails the task, which sends the failure reports
// (the statistics hub's with the hub's B as its query word; no event for a run of a few
// seconds).
TEST_F(ReportCommands, P2spTaskThatFailed)
{
    const uint64_t size = 300000;
    ASSERT_TRUE(nginx.put("real.bin", pattern_bytes(size, 3)));
    ASSERT_TRUE(nginx.put("other.bin", pattern_bytes(size, 4)));
    ASSERT_TRUE(nginx.start()) << nginx.error();
    HubFile file = hub_file_of(nginx.root() + "/real.bin", kBlock);
    ASSERT_TRUE(hubs.set_default("shub", R"({"answer": {"result": 1, "size": )" + num(size) + R"(, "cid": ")" +
                                             file.cid + R"(", "gcid": ")" + file.gcid + R"(", "b": 4321, "servers": [{"url": ")" +
                                             url("/other.bin") + R"(", "kind": "a"}]}})"));
    ASSERT_EQ(env.start(), 0);
    uint8_t cid[20];
    uint8_t gcid[20];
    ASSERT_EQ(id20_from_hex(file.cid.c_str(), cid), 0);
    ASSERT_EQ(id20_from_hex(file.gcid.c_str(), gcid), 0);
    uint32_t id = 0;
    ASSERT_EQ(qv_create_cid_gcid_task(cid, static_cast<uint32_t>(size), 0, gcid, "fail.bin", 8, ENGINE_ENV_FOLDER,
                                      std::strlen(ENGINE_ENV_FOLDER), &id),
              0);
    ASSERT_EQ(qv_start_task(id), 0);
    EngineTaskInfo info = wait_task_end(id, 60);
    ASSERT_EQ(info.state, TASK_STATE_FAILED);
    ASSERT_EQ(qv_stop_task(id), 0);

    ReportFields me = identity();
    ReportFields task;
    with_task<P2spTask>(id, [&](P2spTask* t) {
        DownloadTask* h = &t->head;
        uint32_t d = duration_of(h);
        EXPECT_LT(d, 10u);
        task = {{"cid", file.cid}, {"gcid", file.gcid}, {"file_size", num(size)}, {"failure", num(static_cast<uint32_t>(h->failure_code))},
                {"progress", num(h->stats.progress)}, {"duration", num(d)}, {"local_ip", dotted(vz_get_local_ip())},
                {"address", dotted(vz_get_local_ip())}, {"speed", speed(t->dm.server_bytes + t->dm.peer_bytes + t->dm.tcp_peer_bytes, d)},
                {"query_word", num(t->queries.report_b[1])}, {"name", "fail.bin"}};
        EXPECT_EQ(t->queries.report_b[1], 4321u);
        for (uint32_t w = 1; w <= 8; ++w)
            task["word" + std::to_string(w)] = num(h->stats.report[w - 1]);
    });
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(stats.reports("emb", REPORT_CMD_USAGE_P2SP_EVENT).size(), 0u);
    expect_report(only("stat", REPORT_CMD_STAT_P2SP_FAILED),
                  merge(merge(pick(me, {"peer_id", "version", "id_text", "report_flag"}),
                              pick(task, {"failure", "cid", "file_size", "word1", "word3", "word4", "word6", "word7",
                                          "query_word", "local_ip", "progress"})),
                        {{"origin", ""}, {"referer", ""}}));
    expect_report(only("emb", REPORT_CMD_USAGE_P2SP_FAILED),
                  merge(merge(pick(me, {"version", "id_text", "peer_id"}),
                              pick(task, {"cid", "gcid", "file_size", "name", "failure", "progress", "address",
                                          "duration", "speed"})),
                        {{"create_kind", "4"}, {"origin", ""}, {"referer", ""}, {"block_size", num(kBlock)}}));
    EXPECT_TRUE(stats.reports("shub").empty());
    EXPECT_EQ(qv_delete_task(id), 0);
}

// With the statistics hosts at their default (none), a download that succeeds and is stopped
// after a long run sends no report at all, and the online report timer none either: the
// receivers listen on the ports the settings name, and no connection reaches them.
TEST_F(ReportCommands, NoHostNoReport)
{
    settings_preset_clear();
    hubs.preset_settings();
    stats.preset_ports();
    ASSERT_TRUE(nginx.put("slow/file.bin", pattern_bytes(600000, 9)));
    ASSERT_TRUE(nginx.start()) << nginx.error();
    ASSERT_TRUE(hubs.set_default("shub", R"({"answer": {"result": 0, "x": 0, "y": 0}})"));
    ASSERT_EQ(env.start(), 0);
    const std::string origin = url("/slow/file.bin");
    uint32_t id = 0;
    ASSERT_EQ(qv_create_url_task(origin.c_str(), origin.size(), nullptr, 0, nullptr, 0, ENGINE_ENV_FOLDER,
                                 std::strlen(ENGINE_ENV_FOLDER), nullptr, 0, &id),
              0);
    ASSERT_EQ(qv_start_task(id), 0);
    run_long(id);
    EngineTaskInfo info = wait_task_end(id, 60);
    ASSERT_EQ(info.state, TASK_STATE_SUCCEEDED) << info.failure_code;
    ASSERT_EQ(qv_stop_task(id), 0);
    EXPECT_EQ(qv_delete_task(id), 0);
    // The online report timer's first ticks (2000 ms each while nothing is set) pass too, on the
    // steered clock.
    for (int i = 0; i < 3; ++i) {
        sim_clock_advance(REPORTER_FIRST_TICK_MS);
        settle_engine_timers();
    }
    ASSERT_TRUE(env.on_engine([] {
        for (int32_t channel = REPORT_CHANNEL_SHUB; channel <= REPORT_CHANNEL_EMB; ++channel) {
            EXPECT_FALSE(reporter_channel_on(channel)) << channel;
            EXPECT_EQ(reporter_connections(channel), 0u) << channel;
        }
    }));
    EXPECT_TRUE(stats.all().empty());
}

// The event of a task stopped while it runs goes only for a run of ten seconds or more: two
// tasks stopped after runs of 9 and of 10 seconds (their start put back that far from their last
// refresh), one event, of the 10-second run, with the end class of a running task.
TEST_F(ReportCommands, P2spEventOnlyForARunOfTenSeconds)
{
    ASSERT_TRUE(nginx.put("slow/nine.bin", pattern_bytes(4000000, 5)));
    ASSERT_TRUE(nginx.put("slow/ten.bin", pattern_bytes(4000000, 6)));
    ASSERT_TRUE(nginx.start()) << nginx.error();
    ASSERT_TRUE(hubs.set_default("shub", R"({"answer": {"result": 0, "x": 0, "y": 0}})"));
    ASSERT_EQ(env.start(), 0);
    const struct {
        const char* name;
        uint32_t seconds;
    } runs[] = {{"nine.bin", 9}, {"ten.bin", 10}};
    for (const auto& run : runs) {
        const std::string origin = url(std::string("/slow/") + run.name);
        uint32_t id = 0;
        ASSERT_EQ(qv_create_url_task(origin.c_str(), origin.size(), nullptr, 0, nullptr, 0, ENGINE_ENV_FOLDER,
                                     std::strlen(ENGINE_ENV_FOLDER), nullptr, 0, &id),
                  0);
        // The tick clock stands still from here: the refreshes come only when the test moves
        // the clock on.
        sim_clock_set_manual(sim_clock_tick_ms());
        ASSERT_EQ(qv_start_task(id), 0);
        bool moved = false;
        for (int step = 0; !moved && step < 20; ++step) {
            sim_clock_advance(TM_REFRESH_MS);
            settle_engine_timers();
            // Once it runs, the task's start is put back and it stops in the same pass of the
            // engine thread: the stop call's own refresh would read the wall clock's second
            // again, a second later when one has begun since the last refresh.
            with_task<P2spTask>(id, [&](P2spTask* t) {
                if (t->head.state == TASK_STATE_RUNNING && t->head.refresh_time != 0) {
                    t->head.start_time = t->head.refresh_time - run.seconds;
                    EXPECT_EQ(p2sp_task_stop(t), 0);
                    moved = true;
                }
            });
        }
        ASSERT_TRUE(moved);
        EXPECT_EQ(qv_delete_task(id), 0);
    }
    ASSERT_EQ(stats.wait_reports("emb", REPORT_CMD_USAGE_P2SP_EVENT, 1), 1u);
    ASSERT_TRUE(env.on_engine([] {}));  // every stop has run
    std::vector<FakeHubs::Query> events = stats.reports("emb", REPORT_CMD_USAGE_P2SP_EVENT);
    ASSERT_EQ(events.size(), 1u);
    ReportFields got = report_fields(events[0]);
    EXPECT_EQ(got["origin"], url("/slow/ten.bin"));
    EXPECT_EQ(got["duration"], "10");
    EXPECT_EQ(got["end_class"], "0");
    EXPECT_TRUE(stats.reports("stat").empty()) << "neither done nor failed";
}

// A torrent of two sub-files: the BT hub knows a.bin and the server hub names its mirror, so it
// is accelerated and finishes; the BT hub does not know b.bin, which gets no source and fails
// after the idle passes, so the task ends failed. Each sub-file reports its end (a: the
// statistics hub's and the usage channel's done reports, b: the usage channel's failure report)
// and its close (the usage event); the stop reports the task's event. The BT hub's record of
// a.bin is forgotten once its acceleration runs, so that it also reports itself to the BT hub (in this
// engine a sub-file the BT hub does not know has no source to finish from). The task-done
// reports, which only a torrent whose sub-files all finished sends, are built from this task
// once it stopped; a usage report of another kind is refused.
TEST_F(ReportCommands, BtTaskWithASubFileDoneAndOneFailed)
{
    const std::vector<TreeFile> files = {{"a.bin", 700001}, {"b.bin", 400003}};
    const std::string src = env.tree().card + "/src";
    ASSERT_TRUE(put_tree(src, "pack", files));
    const std::string seed = env.tree().card + "/pack.torrent";
    ASSERT_EQ(make_seed("mktorrent -l 15", src, seed, "pack"), 0);
    Shown shown = show(seed);
    HubFile a = hub_file_of(src + "/pack/a.bin", kBlock);
    ASSERT_TRUE(nginx.put("slow/a.bin", read_linux_file(src + "/pack/a.bin")));
    ASSERT_TRUE(nginx.start()) << nginx.error();
    ASSERT_TRUE(hubs.answer_by("bthub", "file_index", "0", bt_hub_found(a)));
    ASSERT_TRUE(hubs.answer_by("bthub", "file_index", "1", R"({"answer": {"result": 1, "x": 0}})"));
    ASSERT_TRUE(hubs.answer_by("shub", "cid", a.cid, shub_found(a, {url("/slow/a.bin")})));
    ASSERT_EQ(settings_preset_int("bt.sub_file_idle_ticks", 3), 0);
    ASSERT_EQ(env.start(), 0);
    uint32_t id = bt_create_and_start(std::string(ENGINE_ENV_FOLDER) + "pack.torrent", ENGINE_ENV_FOLDER, 2);
    run_long(id);
    bool forgotten = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!forgotten && std::chrono::steady_clock::now() < until) {
        with_task<BtTask>(id, [&](BtTask* t) {
            void* s = nullptr;
            map_find(&t->states, 0, &s);
            auto* state = static_cast<BtSubFileState*>(s);
            if (state->found != 0 && state->accel_state == BT_ACCEL_RUNNING &&
                bt_data_manager_get_sub_file_status(&t->dm, 0) == BT_SUB_DOWNLOADING) {
                state->found = 0;
                forgotten = true;
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(forgotten) << "a.bin finished before the test could forget the hub's record";
    EngineTaskInfo info = wait_task_end(id, 60);
    ASSERT_EQ(info.state, TASK_STATE_FAILED);
    ASSERT_EQ(info.failure_code, BT_ERR_SUB_FILE_FAILED);
    ASSERT_EQ(qv_stop_task(id), 0);

    ReportFields me = identity();
    ReportFields torrent = {{"info_hash", shown.hash}, {"title", "pack"}, {"file_count", "2"},
                            {"total_size", num(files[0].size + files[1].size)}, {"piece_length", "32768"}};
    ReportFields sub[2];
    uint32_t used[2] = {};
    ReportFields task;
    ReportFields sub_tail[2];
    int32_t done_rc[3] = {-1, -1, -1};
    with_task<BtTask>(id, [&](BtTask* t) {
        DownloadTask* h = &t->head;
        for (uint32_t i = 0; i < 2; ++i) {
            BtDataSubFile* r = bt_data_manager_record(&t->dm, i);
            used[i] = bt_data_manager_get_sub_file_used_time(&t->dm, i);
            sub[i] = {{"index", num(i)}, {"offset", num(i == 0 ? 0 : files[0].size)}, {"size", num(files[i].size)},
                      {"size2", num(files[i].size)}, {"path", "pack/" + files[i].path},
                      {"bytes_server", num(r->server_bytes)}, {"bytes_peer", num(r->peer_bytes)},
                      {"bytes_cdn", num(r->cdn_bytes)}, {"progress", num(bt_data_manager_get_sub_file_percent(&t->dm, i))},
                      {"failure", num(static_cast<uint32_t>(r->status == BT_SUB_FAILED ? r->result : 0))},
                      {"end_class", i == 0 ? "1" : "2"}, {"flag", "0"}};
            // The sub-file's connect manager goes with its acceleration: its counters are those
            // of one mirror added and connected for a.bin, none for b.bin.
            ConnectManagerStats counters{};
            counters.servers_added = counters.servers_connected = i == 0 ? 1 : 0;
            sub_tail[i] = tail(nullptr, &counters, h->query_stats + 3);
        }
        EXPECT_EQ(sub[0]["bytes_server"], num(files[0].size));
        EXPECT_EQ(sub[1]["failure"], num(BT_ERR_SUB_FILE_IDLE));
        uint64_t bytes[3] = {};
        bt_data_manager_get_byte_counts(&t->dm, &bytes[0], &bytes[1], &bytes[2]);
        uint32_t d = duration_of(h);
        EXPECT_GE(d, 10u);
        task = {{"duration", num(d)}, {"speed", speed(bytes[0] + bytes[1] + bytes[2], d)},
                {"bytes_server", num(bytes[0])}, {"bytes_peer", num(bytes[1])}, {"bytes_cdn", num(bytes[2])},
                {"end_class", "2"}, {"failure", num(BT_ERR_SUB_FILE_FAILED)}, {"progress", num(h->stats.progress)},
                {"net_type", num(netconn_get_net_type())}, {"flags", "0"}, {"word7", num(h->stats.report[6])},
                {"address", dotted(vz_get_local_ip())}};
        done_rc[0] = reporter_send_stat_bt_task_done(h);
        done_rc[1] = reporter_send_emb_bt_task_done(h);
        done_rc[2] = reporter_send_emb_p2sp_done(h);
    });
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(done_rc[0], 0);
    EXPECT_EQ(done_rc[1], 0);
    EXPECT_EQ(done_rc[2], REPORTER_WRONG_TASK_KIND);

    ReportFields lead = pick(me, {"version", "id_text", "peer_id"});
    // a.bin: the BT hub's, the statistics hub's and the usage done report, then its close.
    expect_report(only("bt", REPORT_CMD_BTHUB_SUB_FILE),
                  merge(merge(pick(me, {"peer_id", "id_text", "report_flag"}),
                              pick(sub[0], {"index", "size", "offset"})),
                        {{"info_hash", shown.hash}, {"cid", a.cid}, {"gcid", a.gcid}, {"block_size", num(kBlock)},
                         {"hashes", a.hashes}, {"total_size", torrent["total_size"]},
                         {"piece_length", torrent["piece_length"]}}));
    FakeHubs::Query done = only("stat", REPORT_CMD_STAT_BT_SUB_FILE);
    ReportFields want = merge(merge(pick(me, {"peer_id", "version", "id_text", "report_flag"}),
                                    pick(sub[0], {"index", "size", "size2", "offset", "path"})),
                              merge(pick(torrent, {"info_hash", "title", "total_size", "piece_length"}),
                                    {{"cid", a.cid}, {"gcid", a.gcid}}));
    within(done, "used_time", used[0] > 0 ? used[0] - 1 : 1, used[0] > 0 ? used[0] : 1, &want);
    want["speed"] = speed(files[0].size, std::stoul(want["used_time"]));
    expect_report(done, want);
    FakeHubs::Query usage_done = only("emb", REPORT_CMD_USAGE_BT_SUB_DONE);
    want = merge(merge(lead, torrent), merge(pick(sub[0], {"offset", "size", "path"}), {{"cid", a.cid}, {"gcid", a.gcid}}));
    within(usage_done, "used_time", used[0] > 0 ? used[0] - 1 : 0, used[0], &want);
    want["speed"] = speed(files[0].size, std::stoul(want["used_time"]));
    expect_report(usage_done, want);
    // b.bin: the failure report; nothing to the hubs.
    FakeHubs::Query failed = only("emb", REPORT_CMD_USAGE_BT_SUB_FAILED);
    want = merge(merge(lead, torrent), merge(pick(sub[1], {"offset", "size", "path", "failure", "progress"}),
                                             {{"cid", ""}, {"gcid", ""}, {"address", task["address"]}}));
    within(failed, "used_time", used[1] > 0 ? used[1] - 1 : 0, used[1], &want);
    want["speed"] = "0";
    expect_report(failed, want);
    // Both closes: the usage event with the sub-file's end, its counters and the statistics tail
    // (its data manager's counters: none loaded, none discarded beyond the sub-file's size).
    std::vector<FakeHubs::Query> closes = stats.reports("emb", REPORT_CMD_USAGE_BT_SUB_EVENT);
    ASSERT_EQ(closes.size(), 2u);
    for (const FakeHubs::Query& q : closes) {
        uint32_t i = static_cast<uint32_t>(std::stoul(report_fields(q)["offset"]) == 0 ? 0 : 1);
        SCOPED_TRACE("close of sub-file " + num(i));
        want = merge(merge(merge(lead, torrent), pick(sub[i], {"offset", "size", "path", "flag", "bytes_server",
                                                             "bytes_peer", "bytes_cdn", "end_class", "failure",
                                                             "progress"})),
                     merge(zero_events(), sub_tail[i]));
        want["cid"] = i == 0 ? a.cid : "";
        want["gcid"] = i == 0 ? a.gcid : "";
        within(q, "used_time", used[i] > 0 ? used[i] - 1 : 0, used[i], &want);
        want["speed"] = speed(std::stoull(want["bytes_server"]) + std::stoull(want["bytes_peer"]) +
                                  std::stoull(want["bytes_cdn"]),
                              std::stoul(want["used_time"]));
        within(q, "dm1", 0, files[i].size, &want);
        for (size_t k = 0; k < DATA_STAT_COUNT; ++k) {
            if (k != 1)
                want["dm" + std::to_string(k)] = "0";
        }
        expect_report(q, want);
    }
    // The stop: the task's event.
    expect_report(only("emb", REPORT_CMD_USAGE_BT_TASK_EVENT),
                  merge(merge(lead, torrent), pick(task, {"duration", "speed", "flags", "bytes_server", "bytes_peer",
                                                          "bytes_cdn", "end_class", "failure", "progress", "net_type"})));
    // Built from the stopped task: the task-done reports.
    uint32_t d = static_cast<uint32_t>(std::stoul(task["duration"]));
    expect_report(only("stat", REPORT_CMD_STAT_BT_TASK),
                  merge(merge(pick(me, {"peer_id", "version", "id_text", "report_flag"}), torrent),
                        {{"duration", num(d != 0 ? d : 1)},
                         {"speed", speed(files[0].size + files[1].size, d != 0 ? d : 1)}, {"word7", task["word7"]}}));
    expect_report(only("emb", REPORT_CMD_USAGE_BT_TASK_DONE),
                  merge(merge(lead, torrent), pick(task, {"duration", "speed"})));
    EXPECT_EQ(stats.reports("emb").size(), 6u);
    EXPECT_TRUE(stats.reports("shub").empty());
    EXPECT_TRUE(stats.reports("emule").empty());
    EXPECT_EQ(qv_delete_task(id), 0);
}

// An eMule task whose hub knows the file (its ids, its hash, the part hashes) and whose server
// hub names a mirror: when the file is complete, the usage event (finished) and the statistics
// hub's done report, with the cid computed from the file and the gcid the hub gave. The eMule
// hub's file report needs SHA-1 block hashes, which an eMule download (checked by MD4 parts)
// does not have: it is refused and nothing goes to that hub.
TEST_F(ReportCommands, EmuleTaskThatFinished)
{
    const uint64_t size = 300001;
    const std::string kCid = "00112233445566778899aabbccddeeff00112233";
    const std::string kGcid = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3";
    const std::string kHubHash = "5555555555555555555555555555555555555555";
    ASSERT_TRUE(nginx.put("m1/file.bin", pattern_bytes(size, 31)));
    ASSERT_TRUE(nginx.start()) << nginx.error();
    const std::string served = nginx.root() + "/m1/file.bin";
    HubFile file = hub_file_of(served, kBlock);
    std::vector<std::string> parts = rhash_part_hashes(served);
    std::string part_text;
    for (const std::string& p : parts)
        part_text += p;
    auto le32 = [](uint32_t v) {
        uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 24)};
        return hex(b, 4);
    };
    std::string body = "01" + le32(1) + le32(20) + kHubHash + le32(static_cast<uint32_t>(part_text.size() / 2)) +
                       part_text + le32(20) + kCid + le32(20) + kGcid + le32(0) + le32(0) + le32(0);
    ASSERT_TRUE(hubs.set_default("emule", R"({"answer": {"body": ")" + body + R"("}})"));
    HubFile hub_view = file;
    hub_view.cid = kCid;
    hub_view.gcid = kGcid;
    ASSERT_TRUE(hubs.set_default("shub", shub_found(hub_view, {url("/m1/file.bin")})));
    ASSERT_EQ(env.start(), 0);
    const std::string link = rhash_link(served, false);
    uint32_t id = 0;
    ASSERT_EQ(qv_create_emule_task(link.c_str(), link.size(), ENGINE_ENV_FOLDER, std::strlen(ENGINE_ENV_FOLDER),
                                   nullptr, 0, &id),
              0);
    ASSERT_EQ(qv_start_task(id), 0);
    EngineTaskInfo info = wait_task_end(id, 60);
    ASSERT_EQ(info.state, TASK_STATE_SUCCEEDED) << info.failure_code;

    ReportFields me = identity();
    ReportFields task;
    uint32_t d = 0;
    int32_t hub_rc = -1;
    with_task<EmuleTask>(id, [&](EmuleTask* t) {
        DownloadTask* h = &t->head;
        EmuleDataManager* dm = t->dm;
        d = duration_of(h);
        ConnectManagerStats sum{};
        for (int32_t index : {-1, 0}) {
            const ConnectManagerStats* s = connect_manager_get_stats(&h->connect_manager, index);
            if (s == nullptr)
                continue;
            uint32_t x[22];
            uint32_t y[22];
            std::memcpy(x, &sum, sizeof x);
            std::memcpy(y, s, sizeof y);
            for (int k = 0; k < 22; ++k)
                x[k] = k == 6 ? std::max(x[k], y[k]) : x[k] + y[k];
            std::memcpy(&sum, x, sizeof x);
        }
        uint32_t answers[15];
        uint32_t* at = answers;
        for (uint32_t hub : {EMULE_HUB_SERVER, EMULE_HUB_PEER, EMULE_HUB_TRACKER}) {
            const EmuleQueryStats& q = t->stats[hub];
            for (uint32_t v : {q.longest, q.shortest, q.mean, q.answers, q.failures})
                *at++ = v;
        }
        uint64_t all = dm->server_bytes + dm->peer_bytes + dm->emule_bytes + dm->partner_peer_bytes;
        EXPECT_EQ(dm->server_bytes, size);
        task = merge({{"ed2k_hash", rhash_ed2k(served)}, {"part_hashes", part_text}, {"hub_hash", kHubHash},
                      {"cid", file.cid}, {"gcid", kGcid}, {"file_size", num(size)}, {"name", "file.bin"},
                      {"bytes_server", num(dm->server_bytes)}, {"bytes_peer", num(dm->peer_bytes)},
                      {"bytes_emule", num(dm->emule_bytes)}, {"bytes_cdn", num(dm->partner_peer_bytes)},
                      {"end_class", "1"}, {"failure", "0"}, {"progress", "100"}, {"hub_knew", "1"},
                      {"all_bytes", num(all)}},
                     tail(&dm->core.stats, &sum, answers));
        hub_rc = reporter_send_emulehub_file_report(h);
    });
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(hub_rc, REPORTER_NO_BLOCK_HASHES);
    uint64_t all = std::stoull(task["all_bytes"]);
    FakeHubs::Query event = only("emb", REPORT_CMD_USAGE_EMULE_EVENT);
    ReportFields want = merge(merge(pick(me, {"version", "id_text", "peer_id"}), zero_events()), task);
    want.erase("hub_knew");
    want.erase("all_bytes");
    within(event, "duration", d > 0 ? d - 1 : 0, d, &want);
    want["speed"] = speed(all, std::stoul(want["duration"]));
    expect_report(event, want);
    FakeHubs::Query done = only("stat", REPORT_CMD_STAT_EMULE_DONE);
    want = merge(pick(me, {"peer_id", "version", "id_text", "report_flag"}),
                 pick(task, {"ed2k_hash", "file_size", "name", "hub_hash", "part_hashes", "cid", "gcid",
                             "bytes_emule", "bytes_server", "bytes_peer", "hub_knew"}));
    within(done, "duration", d > 0 ? d - 1 : 0, d, &want);
    want["speed"] = speed(all, std::stoul(want["duration"]));
    expect_report(done, want);
    ASSERT_EQ(qv_stop_task(id), 0);
    EXPECT_TRUE(stats.reports("emule").empty());
    EXPECT_EQ(stats.reports("emb").size(), 1u) << "a stop after the end is no event";
    EXPECT_EQ(qv_delete_task(id), 0);
}

}  // namespace
