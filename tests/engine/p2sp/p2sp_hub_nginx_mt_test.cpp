// A P2SP task with its hub queries against nginx and the fake hubs: nginx serves the origin and
// two mirrors; the fake server hub knows the file (size, cid, gcid and block hashes computed here
// by coreutils from the file) and names the mirrors. The task downloads from all three and the
// file arrives byte-identical; a mirror whose copy is corrupted is caught by the block hashes and
// its blocks are fetched again from the others. The server hub is asked again while the task
// wants servers, as often as the setting allows (on the steered clock).
#include "engine/engine_api.h"
#include "engine/net/connect_manager_settings.h"
#include "engine/net/hub/res_query.h"
#include "engine/p2sp/p2sp_task.h"
#include "engine/task_manager.h"
#include "platform/sim_device.h"
#include "tests/engine/net/support/fake_hubs.h"
#include "tests/engine/net/support/servers.h"
#include "tests/engine/support/engine_env.h"

#include "base/settings/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace {

// Above 10 MB, so that the hub's size ends the new URL task's origin-only mode at its first answer.
constexpr size_t kSize = 12 * 1048576 + 54321;
constexpr uint32_t kBlock = 262144;
constexpr uint32_t kRate = 1000000;  // bytes/s per connection
// The mirror tests' rate: slow enough that the file takes seconds from twelve connections, so the
// peer hubs are asked and the second mirror delivers whole blocks before the task could end, even
// on a loaded machine where the fake hubs answer late.
constexpr uint32_t kMirrorRate = 100000;

const char kPath[] = "\\Storage Card\\";

std::string source_dir()
{
    const char* dir = std::getenv("KV_SOURCE_DIR");
    return dir != nullptr ? dir : ".";
}

// cid and gcid in hex (coreutils, tests/engine/support/cid_oracle.sh), then the block hashes.
struct Ids {
    std::string cid;
    std::string gcid;
    std::string hashes;  // hex, 40 digits per block
};

Ids ids_of(const std::string& path)
{
    Ids ids;
    std::string out;
    EXPECT_TRUE(run_program({"sh", source_dir() + "/tests/engine/support/cid_oracle.sh", path, std::to_string(kBlock)}, &out));
    std::istringstream lines(out);
    lines >> ids.cid >> ids.gcid;
    TempDir parts;
    std::string list;
    EXPECT_TRUE(run_program({"sh", "-c", "split -a 6 -b " + std::to_string(kBlock) + " '" + path + "' '" +
                                             parts.path() + "/b' && sha1sum '" + parts.path() + "'/b* | cut -c1-40"},
                            &list));
    std::istringstream digests(list);
    std::string d;
    while (digests >> d)
        ids.hashes += d;
    return ids;
}

std::string sha256_of(const std::string& path)
{
    std::string out;
    if (!run_program({"sha256sum", path}, &out))
        return "unreadable " + path;
    return out.substr(0, 64);
}

size_t count_requests(const std::string& log, const std::string& path)
{
    size_t n = 0;
    for (size_t at = log.find("GET " + path + " "); at != std::string::npos; at = log.find("GET " + path + " ", at + 1))
        ++n;
    return n;
}

class P2spHub : public ::testing::Test {
protected:
    void SetUp() override
    {
        content = pattern_bytes(kSize, 11);
        ASSERT_TRUE(nginx.put("slow/file.bin", content));
        ASSERT_TRUE(nginx.put("slow/m1/file.bin", content));
        NginxOptions options;
        options.slow_rate = rate;
        ASSERT_TRUE(nginx.start(options)) << nginx.error();
        ASSERT_TRUE(hubs.start()) << hubs.error();
        // The peer hubs know nothing; their answers come at once.
        ASSERT_TRUE(hubs.set_default("phub", R"({"answer": {"result": 1}})"));
        ASSERT_TRUE(hubs.set_default("partner", R"({"answer": {"result": 1}})"));
        ASSERT_TRUE(hubs.set_default("tracker", R"({"answer": {"peers": [], "tag": 0}})"));
        ids = ids_of(nginx.root() + "/slow/file.bin");
        ASSERT_EQ(ids.cid.size(), 40u);
        ASSERT_EQ(ids.hashes.size(), 40u * ((kSize + kBlock - 1) / kBlock));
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

    // The server hub's answer: it knows the file and, unless told not to, names the two mirrors.
    std::string found(bool mirrors = true) const
    {
        std::string servers = mirrors ? R"({"url": ")" + url("/slow/m1/file.bin") + R"(", "kind": "a"}, {"url": ")" +
                                            url("/slow/m2/file.bin") + R"(", "kind": "a"})"
                                      : "";
        return R"({"answer": {"result": 1, "size": )" + std::to_string(kSize) + R"(, "cid": ")" + ids.cid +
               R"(", "gcid": ")" + ids.gcid + R"(", "b": )" + std::to_string(kBlock) + R"(, "hashes": ")" + ids.hashes +
               R"(", "servers": [)" + servers + "]}}";
    }

    // Starts the engine (with the hubs' addresses; `prepare`, if any, runs on its thread first) and
    // a task for the origin's `path`; its id.
    uint32_t start_task(const std::string& path, const std::function<void()>& prepare = nullptr)
    {
        hubs.preset_settings();
        EXPECT_EQ(env.start(), 0);
        if (prepare)
            env.on_engine(prepare);
        std::string origin = url(path);
        uint32_t id = 0;
        EXPECT_EQ(qv_create_url_task(origin.c_str(), origin.size(), nullptr, 0, nullptr, 0, kPath, sizeof kPath - 1,
                                     nullptr, 0, &id),
                  0);
        EXPECT_EQ(qv_start_task(id), 0);
        return id;
    }

    // Runs the task to its end; its snapshot at the end and the bytes wasted on blocks that failed
    // their check (from a server).
    EngineTaskInfo download(uint64_t* wasted)
    {
        // Room for pipes on all three servers (each takes up to five) before the file is done.
        uint32_t id = start_task("/slow/file.bin", [] { connect_manager_set_pipe_limits(12); });
        EngineTaskInfo info{};
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < until) {
            if (qv_get_task_info(id, &info) == 0 &&
                (info.state == TASK_STATE_SUCCEEDED || info.state == TASK_STATE_FAILED))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        env.on_engine([&] {
            DownloadTask* task = nullptr;
            if (tm_find_task(id, &task) == 0) {
                auto* p2sp = reinterpret_cast<P2spTask*>(task);
                *wasted = p2sp_data_manager_get_report_stats(&p2sp->dm)->value[P2SP_STAT_WASTED_SERVER];
            }
        });
        EXPECT_EQ(qv_stop_task(id), 0);
        EXPECT_EQ(qv_delete_task(id), 0);
        return info;
    }

    // Puts a small file on the origin and runs its task (the server hub answering as `shub`
    // says) until it leaves the running state or `seconds` pass; the file is checked against
    // what was put.
    EngineTaskInfo small_download(const std::string& name, const std::string& bytes, const std::string& shub,
                                  int seconds)
    {
        EXPECT_TRUE(nginx.put(name, bytes));
        EXPECT_TRUE(hubs.set_default("shub", shub));
        uint32_t id = start_task("/" + name);
        EngineTaskInfo info{};
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < until && qv_get_task_info(id, &info) == 0 &&
               info.state == TASK_STATE_RUNNING)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(qv_stop_task(id), 0);
        EXPECT_EQ(qv_delete_task(id), 0);
        EXPECT_EQ(read_linux_file(env.card_file(name)), bytes);
        return info;
    }

    uint32_t rate = kRate;
    std::string content;
    NginxServer nginx;
    FakeHubs hubs;
    EngineEnv env;
    Ids ids;
};

class P2spHubMirrors : public P2spHub {
protected:
    P2spHubMirrors() { rate = kMirrorRate; }
};

}  // namespace

TEST_F(P2spHubMirrors, MirrorsFromTheServerHubServeTheFileWithTheOrigin)
{
    ASSERT_TRUE(nginx.put("slow/m2/file.bin", content));
    ASSERT_TRUE(hubs.set_default("shub", found()));
    uint64_t wasted = 0;
    EngineTaskInfo info = download(&wasted);
    ASSERT_EQ(info.state, TASK_STATE_SUCCEEDED) << "failure " << info.failure_code;
    EXPECT_EQ(sha256_of(env.card_file("file.bin")), sha256_of(nginx.root() + "/slow/file.bin"));
    EXPECT_EQ(wasted, 0u);
    std::string log = nginx.access_log();
    EXPECT_GT(count_requests(log, "/slow/file.bin"), 0u) << log;
    EXPECT_GT(count_requests(log, "/slow/m1/file.bin"), 0u) << log;
    EXPECT_GT(count_requests(log, "/slow/m2/file.bin"), 0u) << log;

    // The server hub was asked by URL; its answer's size ended the origin-only mode and the task
    // asked again (the mirrors of the first answer came while only the origin was taken).
    std::vector<FakeHubs::Query> asked = hubs.queries("shub", 2001);
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(asked[0].get("key"), url("/slow/file.bin"));
    EXPECT_EQ(asked[0].get("flags"), "0");
    EXPECT_EQ(asked[0].get("serial"), "0");
    EXPECT_EQ(asked[1].get("serial"), "1");
    // Then the peer hubs, with the ids the server hub gave.
    std::vector<FakeHubs::Query> peers = hubs.queries("phub", 59);
    ASSERT_GE(peers.size(), 1u);
    EXPECT_EQ(peers[0].get("gcid"), ids.gcid);
    EXPECT_EQ(peers[0].get("cid"), ids.cid);
    EXPECT_EQ(peers[0].number("size"), kSize);
    EXPECT_GE(hubs.queries("tracker", 22).size(), 1u);
    EXPECT_EQ(hubs.queries("cdn").size(), 0u);  // only for tasks made with a gcid
}

// The second mirror's copy has one wrong byte in every block, so whatever it delivers fails its
// check against the hub's hashes and is fetched again from the origin or the good mirror.
TEST_F(P2spHubMirrors, CorruptedMirrorIsCaughtByTheBlockHashes)
{
    std::string bad = content;
    for (size_t at = kBlock / 2; at < bad.size(); at += kBlock)
        bad[at] = static_cast<char>(bad[at] ^ 0x5A);
    ASSERT_TRUE(nginx.put("slow/m2/file.bin", bad));
    ASSERT_TRUE(hubs.set_default("shub", found()));
    uint64_t wasted = 0;
    EngineTaskInfo info = download(&wasted);
    ASSERT_EQ(info.state, TASK_STATE_SUCCEEDED) << "failure " << info.failure_code;
    EXPECT_EQ(sha256_of(env.card_file("file.bin")), sha256_of(nginx.root() + "/slow/file.bin"));
    EXPECT_GT(count_requests(nginx.access_log(), "/slow/m2/file.bin"), 0u);
    EXPECT_GT(wasted, 0u) << "no block of the corrupted mirror was checked";
}

// A file under 16 KiB is taken at the size its origin gives only once a hub stood by it: a server
// hub that does not know the URL (and has no other form of it to be asked with) lets the task go
// on with the origin's size.
TEST_F(P2spHub, ASmallFileCompletesOnceTheServerHubDoesNotKnowIt)
{
    const std::string small = pattern_bytes(5000, 3);
    EngineTaskInfo info = small_download("small.bin", small, R"({"answer": {"result": 0, "x": 0}})", 30);
    EXPECT_EQ(info.state, TASK_STATE_SUCCEEDED) << "failure " << info.failure_code;
    std::vector<FakeHubs::Query> asked = hubs.queries("shub", 2001);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].get("key"), url("/small.bin"));
    EXPECT_EQ(hubs.queries("phub").size(), 0u);
}

// A server hub that takes the query and never answers holds a small file back only a little: the
// origin is asked for its few bytes three times at most, then its size is taken (the hub's four
// sends would have kept the task waiting, and asking the origin, for many seconds).
TEST_F(P2spHub, ASmallFileDoesNotWaitForAServerHubThatNeverAnswers)
{
    const std::string small = pattern_bytes(5000, 4);
    EngineTaskInfo info = small_download("tiny.bin", small, R"({"fault": "hold"})", 60);
    EXPECT_EQ(info.state, TASK_STATE_SUCCEEDED) << "failure " << info.failure_code;
    std::string log = nginx.access_log();
    size_t asked = count_requests(log, "/tiny.bin");
    EXPECT_GE(asked, 1u);
    EXPECT_LE(asked, 3u) << log;
    EXPECT_EQ(hubs.queries("shub", 2001).size(), 1u);
}

// While the task still wants servers, the server hub is asked again every 120 s of the steered
// clock by the content id it gave, res_query.max_query_shub_retry_count times (2) and no more.
// The hub names no mirror and the origin sends the headers and a little of the body, then holds
// the connection, so the task runs on without finishing; the origin is retried however often it
// goes silent. The clock moves one second at a time, and only once the engine, the origin and
// the hubs are settled (every connection made, every answer in): a time-out then fires only for
// what the steered time says, never for work a loaded machine has not done yet.
TEST_F(P2spHub, ServerHubIsAskedAgainEvery120sTwiceAtMost)
{
    ASSERT_TRUE(hubs.set_default("shub", found(false)));
    ScriptedServer origin;
    ASSERT_TRUE(origin.start(
        [&](int fd) {
            std::string request;
            if (!ScriptedServer::read_until(fd, "\r\n\r\n", &request))
                return;
            ScriptedServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n" +
                                              content.substr(0, 1000));
            origin.hold_open(fd);
        },
        true));
    sim_clock_set_manual(5000000);
    hubs.preset_settings();
    // The held origin sends no byte after its first 1000: the download must not give up for it
    // (neither for the silence nor for its attempts' time-outs in a row) before the last count,
    // 600 s on.
    EXPECT_EQ(settings_preset_int("connect_manager.no_data_timeout", 1000), 0);
    EXPECT_EQ(settings_preset_int("connect_manager.max_res_retry_times", 100), 0);
    EXPECT_EQ(settings_preset_int("connect_manager.max_orgin_res_retry_times", 100), 0);
    ASSERT_EQ(env.start(), 0);
    std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/file.bin";
    uint32_t id = 0;
    ASSERT_EQ(qv_create_url_task(url.c_str(), url.size(), nullptr, 0, nullptr, 0, kPath, sizeof kPath - 1, nullptr, 0,
                                 &id),
              0);
    ASSERT_EQ(qv_start_task(id), 0);
    int now_s = 0;
    // The hub's queries once everything is settled, after the clock has reached second s.
    auto queries_at = [&](int s) {
        for (; now_s <= s; ++now_s) {
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            bool settled = false;
            do {
                uint32_t channel = HUB_CHANNEL_IDLE;
                env.on_engine([&] { channel = res_query_channel_state(HUB_KIND_SERVER); });
                settled = channel == HUB_CHANNEL_IDLE && engine_settled({hubs.pid()});
            } while (!settled && std::chrono::steady_clock::now() < until);
            EXPECT_TRUE(settled) << "still busy at second " << now_s;
            if (now_s == s)
                break;
            sim_clock_advance(1000);
            settle_engine_timers();
        }
        return hubs.queries("shub", 2001);
    };
    // At the start: by URL, and again once the hub's size ended the origin-only mode.
    std::vector<FakeHubs::Query> asked = queries_at(119);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].get("serial"), "1");
    asked = queries_at(120);
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[2].get("cid"), ids.cid);
    EXPECT_EQ(asked[2].get("serial"), "2");
    EXPECT_EQ(queries_at(239).size(), 3u);
    EXPECT_EQ(queries_at(240).size(), 4u);
    EXPECT_EQ(queries_at(600).size(), 4u);
    EngineTaskInfo info{};
    ASSERT_EQ(qv_get_task_info(id, &info), 0);
    EXPECT_EQ(info.state, TASK_STATE_RUNNING) << "the task must still want sources for the count to show";
    EXPECT_EQ(qv_stop_task(id), 0);
    EXPECT_EQ(qv_delete_task(id), 0);
}
