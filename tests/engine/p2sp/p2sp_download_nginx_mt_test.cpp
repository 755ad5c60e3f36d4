// Downloads through the engine's public calls against nginx on loopback: a large file with
// several pipes at once arrives byte-identical (sha256sum as the oracle) while the snapshot
// shows its progress and states; on a throttled server several pipes work at once, and bytes
// still in a pipe's buffer show as received; a lone pipe asks for the file once; and the P2SP
// task's creation rules (links, duplicates, existing files, missing state files).
#include "base/text/codec.h"
#include "base/text/number.h"
#include "engine/engine_api.h"
#include "engine/engine_status.h"
#include "engine/net/connect_manager_settings.h"
#include "engine/net/ftp/ftp_status.h"
#include "tests/engine/net/support/servers.h"
#include "tests/engine/support/engine_env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Smaller under the sanitizers, which slow every byte down.
#ifdef KV_SANITIZED
constexpr size_t kBigSize = 16 * 1048576 + 4321;
#else
constexpr size_t kBigSize = 100 * 1000 * 1000;
#endif

const char kPath[] = "\\Storage Card\\";
constexpr uint32_t kPathLen = sizeof kPath - 1;

std::string sha256_of(const std::string& path)
{
    std::string out;
    if (!run_program({"sha256sum", path}, &out))
        return "unreadable " + path;
    return out.substr(0, 64);
}

int32_t create_url(const std::string& url, const std::string& name, uint32_t* id, bool resume = false)
{
    auto call = resume ? qv_resume_url_task : qv_create_url_task;
    return call(url.c_str(), static_cast<uint32_t>(url.size()), nullptr, 0, nullptr, 0, kPath, kPathLen,
                name.empty() ? nullptr : name.c_str(), static_cast<uint32_t>(name.size()), id);
}

// What the snapshot showed while the task ran.
struct Watch {
    std::vector<uint32_t> states;  // each state once, in the order first seen
    uint32_t max_pipes = 0;
    bool progress_monotonic = true;
    EngineTaskInfo last{};
};

// Polls the snapshot until the task succeeded or failed (timeout_s at most).
Watch watch_task(uint32_t id, int timeout_s)
{
    Watch w;
    uint32_t last_progress = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (std::chrono::steady_clock::now() < until) {
        EngineTaskInfo info{};
        if (qv_get_task_info(id, &info) == 0) {
            if (w.states.empty() || w.states.back() != info.state)
                w.states.push_back(info.state);
            w.max_pipes = std::max(w.max_pipes, info.working_server_pipes);
            if (info.progress < last_progress)
                w.progress_monotonic = false;
            last_progress = info.progress;
            w.last = info;
            if (info.state == TASK_STATE_SUCCEEDED || info.state == TASK_STATE_FAILED)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return w;
}

class P2spDownload : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(env.start(), 0); }
    void TearDown() override { EXPECT_EQ(env.stop(), 0); }

    EngineEnv env;
};

}  // namespace

TEST_F(P2spDownload, ALargeFileWithSeveralPipesThroughThePublicCalls)
{
    NginxServer nginx;
    ASSERT_TRUE(nginx.put("big.bin", pattern_bytes(kBigSize, 7)));
    ASSERT_TRUE(nginx.start()) << nginx.error();
    std::string url = "http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/big.bin";

    uint32_t id = 0;
    ASSERT_EQ(create_url(url, "", &id), 0);
    char name[64];
    uint32_t length = sizeof name;
    EXPECT_EQ(qv_get_task_file_name(id, name, &length), TM_ERR_TASK_NOT_RUNNING);  // idle
    EngineTaskInfo info{};
    ASSERT_EQ(qv_start_task(id), 0);
    EXPECT_EQ(qv_start_task(id), TM_ERR_TASK_IS_NOT_READY);
    ASSERT_EQ(qv_get_task_info(id, &info), 0);
    EXPECT_EQ(info.state, TASK_STATE_RUNNING);
    EXPECT_NE(info.start_time, 0u);

    Watch w = watch_task(id, 240);
    EXPECT_EQ(w.last.state, TASK_STATE_SUCCEEDED) << "failure " << w.last.failure_code;
    EXPECT_EQ(w.states.front(), TASK_STATE_RUNNING);
    EXPECT_EQ(w.states.back(), TASK_STATE_SUCCEEDED);
    EXPECT_TRUE(w.progress_monotonic);
    // Several pipes shared the file: parts of it were answered with 206 (the snapshot, refreshed
    // once a second, may never see them at work when the whole download takes less).
    std::string log = nginx.access_log();
    size_t parts = 0;
    for (size_t at = log.find("\" 206 "); at != std::string::npos; at = log.find("\" 206 ", at + 1))
        ++parts;
    EXPECT_GE(parts, 2u) << log;
    EXPECT_EQ(w.last.progress, 100u);
    EXPECT_EQ(w.last.file_size, kBigSize);
    EXPECT_EQ(w.last.written_bytes, kBigSize);
    EXPECT_EQ(w.last.received_bytes, kBigSize);
    EXPECT_EQ(w.last.file_status, 1u);

    length = sizeof name;
    ASSERT_EQ(qv_get_task_file_name(id, name, &length), 0);
    EXPECT_STREQ(name, "big.bin");
    length = 4;
    EXPECT_EQ(qv_get_task_file_name(id, name, &length), DT_ERR_BUFFER_NOT_ENOUGH);
    EXPECT_EQ(length, 8u);
    uint8_t cid[20] = {};
    EXPECT_EQ(qv_get_task_cid(id, cid), 0);
    EXPECT_EQ(id20_is_valid(cid), 1);

    EXPECT_EQ(qv_delete_task(id), TM_ERR_TASK_IS_RUNNING);  // succeeded: stop it first
    EXPECT_EQ(qv_stop_task(id), 0);
    EXPECT_EQ(qv_delete_task(id), 0);
    EXPECT_EQ(qv_get_task_info(id, &info), TM_ERR_INVALID_TASK_ID);

    EXPECT_EQ(sha256_of(env.card_file("big.bin")), sha256_of(nginx.root() + "/big.bin"));
    EXPECT_FALSE(linux_exists(env.card_file("big.bin.kx")));
    EXPECT_FALSE(linux_exists(env.card_file("big.bin.kx.cfg")));
}

// With every connection throttled, the task works through one pipe under a maximum of one and
// through several at once under the default limits, and both files arrive whole. (How much sooner
// several pipes finish is a speed figure: bench/compare_download.py measures it, with the
// throttled case, against a one-connection client in the same run.)
TEST_F(P2spDownload, OnAThrottledServerSeveralPipesWorkAtOnce)
{
    constexpr uint32_t kRate = 250000;
    constexpr size_t kOneSize = 500000;
    constexpr size_t kManySize = 3000000;  // 12 s for one pipe at the rate
    NginxServer nginx;
    ASSERT_TRUE(nginx.put("slow/a.bin", pattern_bytes(kOneSize, 3)));
    ASSERT_TRUE(nginx.put("slow/b.bin", pattern_bytes(kManySize, 4)));
    NginxOptions options;
    options.slow_rate = kRate;
    ASSERT_TRUE(nginx.start(options)) << nginx.error();
    std::string base = "http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/slow/";

    auto run = [&](const char* file) {
        uint32_t id = 0;
        EXPECT_EQ(create_url(base + file, "", &id), 0);
        EXPECT_EQ(qv_start_task(id), 0);
        Watch w = watch_task(id, 120);
        EXPECT_EQ(w.last.state, TASK_STATE_SUCCEEDED) << file;
        (void)qv_stop_task(id);  // a task that ended may answer that it is not running
        EXPECT_EQ(qv_delete_task(id), 0);
        return w.max_pipes;
    };
    ASSERT_EQ(qv_set_max_task_connection(1), 0);  // one pipe engine-wide, so one for the task
    EXPECT_EQ(run("a.bin"), 1u);
    // A new start reads the default limits again.
    ASSERT_EQ(env.stop(), 0);
    ASSERT_EQ(env.start(), 0);
    EXPECT_GT(run("b.bin"), 2u);
    EXPECT_EQ(read_linux_file(env.card_file("a.bin")), pattern_bytes(kOneSize, 3));
    EXPECT_EQ(read_linux_file(env.card_file("b.bin")), pattern_bytes(kManySize, 4));
}

// At a slow rate a pipe's data buffer (up to 16 units, 256 KiB) fills for seconds before it is
// handed on: the snapshot's received figure shows those bytes as they come, while the written
// figure counts only what reached the file.
TEST_F(P2spDownload, BytesStillInAPipesBufferShowAsReceived)
{
    constexpr uint32_t kRate = 32000;  // 256 KiB would take 8 s
    constexpr size_t kSize = 1000000;
    NginxServer nginx;
    ASSERT_TRUE(nginx.put("slow/c.bin", pattern_bytes(kSize, 5)));
    NginxOptions options;
    options.slow_rate = kRate;
    ASSERT_TRUE(nginx.start(options)) << nginx.error();
    ASSERT_EQ(qv_set_max_task_connection(1), 0);
    uint32_t id = 0;
    ASSERT_EQ(create_url("http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/slow/c.bin", "", &id), 0);
    ASSERT_EQ(qv_start_task(id), 0);
    EngineTaskInfo info{};
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until && qv_get_task_info(id, &info) == 0 &&
           info.state == TASK_STATE_RUNNING && info.received_bytes == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(info.state, TASK_STATE_RUNNING);
    EXPECT_GT(info.received_bytes, 0u);
    EXPECT_LT(info.received_bytes, 128u * 1024) << "shown only once the buffer was handed on";
    EXPECT_EQ(info.written_bytes, 0u);
    EXPECT_EQ(qv_stop_task(id), 0);
    EXPECT_EQ(qv_delete_task(id), 0);
}

// What nginx's log tells of one file's requests: how many, the body bytes sent and the bytes more
// than one request asked for.
struct Requests {
    size_t count = 0;
    uint64_t sent = 0;
    uint64_t asked_twice = 0;
    std::string log;
};

Requests requests_for(const std::string& log_text, const std::string& name, uint64_t size)
{
    Requests r;
    std::vector<std::pair<uint64_t, uint64_t>> spans;  // first byte, one past the last
    std::istringstream lines(log_text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(name + " ", 0) != 0)
            continue;
        r.log += line + "\n";
        ++r.count;
        std::istringstream fields(line);
        std::string path, range;
        uint64_t sent = 0;
        fields >> path >> sent >> range;
        r.sent += sent;
        uint64_t first = 0;
        uint64_t end = size;
        if (range.rfind("\"bytes=", 0) == 0) {
            char* at = nullptr;
            first = std::strtoull(range.c_str() + 7, &at, 10);
            if (*at == '-' && at[1] != '"')
                end = std::min<uint64_t>(size, std::strtoull(at + 1, nullptr, 10) + 1);
        }
        spans.emplace_back(first, end);
    }
    std::sort(spans.begin(), spans.end());
    uint64_t reached = 0;
    for (const auto& [first, end] : spans) {
        if (first < reached)
            r.asked_twice += std::min(reached, end) - first;
        reached = std::max(reached, end);
    }
    return r;
}

// Each pipe asks for its share of the file once: a download limited to one pipe (by the engine's
// limit or the task's own limits, which the global strategy's share does not lift) makes one
// request; with 4 and 16 pipes (nginx sends 2 MB/s on each connection) the pipes share it in a
// few requests each (requests of a quarter second's bytes made about 30 with 4 pipes), and what
// is asked twice stays within the end's budget of a 200th of the file, which bounds the bytes sent.
TEST_F(P2spDownload, PipesAskForTheirSharesOnce)
{
    constexpr size_t kSize = 6 * 1048576 + 123;
    NginxServer nginx;
    NginxOptions options;
    options.slow_rate = 2000000;
    options.extra_http_config = "  log_format ranges '$uri $body_bytes_sent \"$http_range\" $connection';\n"
                                "  access_log " + nginx.root() + "/../ranges.log ranges;\n";
    ASSERT_TRUE(nginx.start(options)) << nginx.error();
    struct Case {
        const char* name;
        int32_t engine_limit;  // qv_set_max_task_connection, 0: left as it is
        int32_t task_limit;    // the connect manager's limits and the per-server limit, 0: left
        size_t most_requests;
        size_t most_twice;     // bytes asked twice at most
    } const cases[] = {
        {"one pipe by the task's limits", 0, 1, 2, kSize / 200},
        {"four pipes", 0, 4, 16, kSize / 200},
        {"sixteen pipes", 0, 16, 48, kSize / 200},
        {"one pipe for the whole engine", 1, 0, 1, kSize / 200},  // last: the engine's limit stays
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A file of its own for each case: nginx logs an answer when it ends, which may be after
        // the next case began.
        std::string name = "share-" + std::to_string(c.most_requests) + ".bin";
        ASSERT_TRUE(nginx.put("slow/" + name, pattern_bytes(kSize, 6)));
        std::string url = "http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/slow/" + name;
        if (c.engine_limit != 0) {
            ASSERT_EQ(qv_set_max_task_connection(c.engine_limit), 0);
        }
        if (c.task_limit != 0) {
            ASSERT_TRUE(env.on_engine([&] {
                connect_manager_set_all_pipe_limits(c.task_limit);
                connect_manager_set_pipes_per_server(c.task_limit);
            }));
        }
        uint32_t id = 0;
        ASSERT_EQ(create_url(url, name, &id), 0);
        ASSERT_EQ(qv_start_task(id), 0);
        Watch w = watch_task(id, 120);
        EXPECT_EQ(w.last.state, TASK_STATE_SUCCEEDED);
        (void)qv_stop_task(id);  // a task that ended may answer that it is not running
        EXPECT_EQ(qv_delete_task(id), 0);
        EXPECT_TRUE(read_linux_file(env.card_file(name)) == pattern_bytes(kSize, 6));
        (void)nginx.access_log();  // waits until nginx has logged every request so far
        std::string log = read_linux_file(nginx.root() + "/../ranges.log");
        Requests r = requests_for(log, "/slow/" + name, kSize);
        if (c.task_limit == 1 || c.engine_limit == 1) {
            EXPECT_EQ(r.count, 1u) << r.log;
        } else {
            EXPECT_LE(r.count, c.most_requests) << r.log;
        }
        EXPECT_LE(r.asked_twice, c.most_twice) << r.log;
        EXPECT_LE(r.sent, kSize + c.most_twice) << r.log;
    }
}

// Creation rules of the P2SP task, without a server: nothing is started.
TEST_F(P2spDownload, CreationRules)
{
    uint32_t id = 0;
    // The same URL in other letter case is the same task.
    ASSERT_EQ(create_url("http://127.0.0.1:9/Dir/File.bin", "", &id), 0);
    uint32_t other = 0;
    EXPECT_EQ(create_url("HTTP://127.0.0.1:9/dir/file.BIN", "", &other), DT_ERR_ORIGIN_RESOURCE_EXIST);

    // A korvane:// link carries a URL, two characters cut at each end.
    const char inner[] = "AAhttp://127.0.0.1:9/linked.binZZ";
    char coded[128];
    ASSERT_EQ(base64_encode_unwrapped(reinterpret_cast<const uint8_t*>(inner), sizeof inner - 1, coded, sizeof coded), 0);
    std::string link = std::string("korvane://") + coded;
    ASSERT_EQ(create_url(link, "", &other), 0);
    EXPECT_EQ(create_url("http://127.0.0.1:9/linked.bin", "", &other), DT_ERR_ORIGIN_RESOURCE_EXIST);
    EXPECT_EQ(create_url("korvane://@@@@", "", &other), DT_ERR_INVALID_URL);

    // A cid link makes a task by content id: the same content id is then a duplicate.
    const std::string gcid_hex(40, 'a');
    const std::string cid_hex = "0123456789abcdef0123456789abcdef01234567";
    std::string cid_link = "http://127.0.0.1:9/d/" + gcid_hex + "/" + cid_hex + "/1000/x/film.mp4";
    ASSERT_EQ(create_url(cid_link, "", &other), 0);
    uint8_t cid[20];
    ASSERT_EQ(id20_from_hex(cid_hex.c_str(), cid), 0);
    EXPECT_EQ(qv_create_cid_task(cid, 1000, 0, "again.mp4", 9, kPath, kPathLen, &other), DT_ERR_ORIGIN_RESOURCE_EXIST);
    uint8_t zero[20] = {};
    EXPECT_EQ(qv_create_cid_task(zero, 1000, 0, "zero.mp4", 8, kPath, kPathLen, &other), DT_ERR_INVALID_TCID);

    // A finished file of that name: refused before anything is made.
    ASSERT_TRUE(write_linux_file(env.card_file("done.bin"), "x"));
    EXPECT_EQ(create_url("http://127.0.0.1:9/done.bin", "done.bin", &other), DT_ERR_FILE_EXIST);
    // A resume needs its state file; a missing folder is refused.
    EXPECT_EQ(create_url("http://127.0.0.1:9/r.bin", "r.bin", &other, true), DT_ERR_CFG_FILE_NOT_EXIST);
    EXPECT_EQ(qv_resume_cid_task(cid, "r.mp4", 5, kPath, kPathLen, &other), DT_ERR_CFG_FILE_NOT_EXIST);
    EXPECT_EQ(qv_create_url_task("http://127.0.0.1:9/n.bin", 24, nullptr, 0, nullptr, 0, "\\Storage Card\\none", 18,
                                 nullptr, 0, &other),
              DT_ERR_INVALID_FILE_PATH);
    // An ftp URL must name a file.
    EXPECT_EQ(create_url("ftp://127.0.0.1:9/pub/", "f.bin", &other), FTP_ERR_INVALID_URL);

    uint32_t count = 16;
    uint32_t ids[16];
    ASSERT_EQ(qv_get_all_task_ids(&count, ids), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(ids[0], id);
}

// The state file beside a download keeps the origin's URL, with the user and password it names:
// only the user may read it, whatever the umask lets the data file be.
TEST_F(P2spDownload, AStateFileWithCredentialsIsTheUsersOnly)
{
    constexpr size_t kSize = 4000000;
    NginxServer nginx;
    ASSERT_TRUE(nginx.put("slow/secret.bin", pattern_bytes(kSize, 8)));
    NginxOptions options;
    options.slow_rate = 256000;
    ASSERT_TRUE(nginx.start(options)) << nginx.error();
    mode_t old_mask = umask(022);
    std::string url = "http://alice:s3cret@127.0.0.1:" + std::to_string(nginx.http_port()) + "/slow/secret.bin";
    uint32_t id = 0;
    ASSERT_EQ(create_url(url, "secret.bin", &id), 0);
    ASSERT_EQ(qv_start_task(id), 0);
    EngineTaskInfo info{};
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until && qv_get_task_info(id, &info) == 0 &&
           info.state == TASK_STATE_RUNNING && info.received_bytes < 300000)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(info.state, TASK_STATE_RUNNING);
    // The stop writes the state as it stands.
    EXPECT_EQ(qv_stop_task(id), 0);
    const std::string state = env.card_file("secret.bin.kx.cfg");
    until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until && !linux_exists(state))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    struct stat st {};
    ASSERT_EQ(stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(read_linux_file(state).find("alice:s3cret@"), std::string::npos) << "the URL as given";
    ASSERT_EQ(stat(env.card_file("secret.bin.kx").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "the data file follows the umask";
    umask(old_mask);
    EXPECT_EQ(qv_delete_task(id), 0);
}
