// ed2k downloads end to end through the engine's public calls, with the hubs switched off: the
// link (made by rhash, with "p=" from rhash --md4 of the parts) names a web source on loopback,
// every part is MD4-checked against those hashes, and the file arrives byte-identical. A server
// that spoils one part once makes exactly that part come again; a link whose part hashes are not
// the file's never lets a part through.
#include "engine/emule/emule_task.h"
#include "engine/engine_api.h"
#include "engine/net/connect_manager_settings.h"
#include "engine/task_manager.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/engine/emule/support/rhash_oracle.h"
#include "tests/engine/net/support/servers.h"
#include "tests/engine/support/engine_env.h"

#include "base/settings/settings.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kPath[] = "\\Storage Card\\";

// rhash's link for the file with its part hashes and the web source added.
std::string link_for(const std::string& path, const std::string& web_source)
{
    return rhash_link_with(path, {part_hash_piece(rhash_part_hashes(path)), "s=" + web_source});
}

struct Outcome {
    EngineTaskInfo info{};
    uint32_t parts = 0;           // parts that hold data
    uint32_t verified = 0;        // of them, verified by MD4
    uint32_t parts_failed = 0;    // part checks that failed
};

class EmuleDownload : public ::testing::Test {
protected:
    void TearDown() override
    {
        env.stop();
        settings_preset_clear();
    }

    // Runs the task to its end (the hubs off) and reads the data manager's figures.
    Outcome download(const std::string& link, int32_t pipes = 0)
    {
        EXPECT_EQ(settings_preset_int("emule.enable_p2sp", 0), 0);
        Outcome out;
        EXPECT_EQ(env.start(), 0);
        if (pipes != 0) {
            EXPECT_EQ(qv_set_max_task_connection(pipes), 0);  // engine-wide, so the task's too
        }
        uint32_t id = 0;
        EXPECT_EQ(qv_create_emule_task(link.c_str(), link.size(), kPath, sizeof kPath - 1, nullptr, 0, &id), 0);
        EXPECT_EQ(qv_start_task(id), 0);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            if (qv_get_task_info(id, &out.info) == 0 &&
                (out.info.state == TASK_STATE_SUCCEEDED || out.info.state == TASK_STATE_FAILED))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        env.on_engine([&] {
            DownloadTask* task = nullptr;
            if (tm_find_task(id, &task) != 0)
                return;
            EmuleDataManager* dm = reinterpret_cast<EmuleTask*>(task)->dm;
            out.parts = ed2k_last_part(dm->file_size) + 1;
            for (uint32_t i = 0; i < out.parts; ++i)
                out.verified += emule_data_manager_part_verified(dm, i) ? 1 : 0;
            out.parts_failed = dm->parts_failed;
        });
        EXPECT_EQ(qv_stop_task(id), 0);
        EXPECT_EQ(qv_delete_task(id), 0);
        env.stop();
        return out;
    }

    NginxServer nginx;
    EngineEnv env;
};

// Files around the part size, and one of several parts: every part verified, the file whole.
TEST_F(EmuleDownload, WebSourceFilesArePartCheckedAndWhole)
{
    ASSERT_TRUE(nginx.start()) << nginx.error();
    const uint64_t sizes[] = {30000000 + 12345, ED2K_PART_SIZE - 1, ED2K_PART_SIZE, ED2K_PART_SIZE + 1};
    for (uint64_t size : sizes) {
        SCOPED_TRACE(size);
        std::string name = "f" + std::to_string(size) + ".bin";
        std::string served = nginx.root() + "/" + name;
        write_pattern_file(served, size, static_cast<uint32_t>(size));
        std::string url = "http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/" + name;
        Outcome out = download(link_for(served, url));
        ASSERT_EQ(out.info.state, TASK_STATE_SUCCEEDED) << "failure " << out.info.failure_code;
        EXPECT_EQ(out.info.file_size, size);
        EXPECT_EQ(out.verified, out.parts);
        EXPECT_EQ(out.parts_failed, 0u);
        EXPECT_EQ(file_sha256(env.card_file(name)), file_sha256(served));
        EXPECT_FALSE(oracle_run("ls '" + env.card_file(name) + ".kx' '" + env.card_file(name) + ".kx.cfg' 2>/dev/null")
                         .size() > 0);
    }
}

// Part hashes that are not the file's (one hash spoiled, so their MD4 is not the ed2k hash) are
// not taken: without them no part of a two-part file passes, and the download fails with 102
// after the part was fetched again as often as the correct manager allows.
TEST_F(EmuleDownload, PartHashesNotTheFilesNeverPassAPart)
{
    ASSERT_TRUE(nginx.start()) << nginx.error();
    std::string served = nginx.root() + "/two.bin";
    write_pattern_file(served, ED2K_PART_SIZE + 1, 5);
    std::vector<std::string> parts = rhash_part_hashes(served);
    parts[1][0] = parts[1][0] == '0' ? '1' : '0';
    std::string url = "http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/two.bin";
    std::string link = rhash_link_with(served, {part_hash_piece(parts), "s=" + url});
    Outcome out = download(link);
    EXPECT_EQ(out.info.state, TASK_STATE_FAILED);
    EXPECT_EQ(out.info.failure_code, static_cast<uint32_t>(DATA_MANAGER_BLOCK_UNCORRECTABLE));
    EXPECT_EQ(out.verified, 0u);
    EXPECT_GT(out.parts_failed, 1u);
    EXPECT_FALSE(oracle_run("ls '" + env.card_file("two.bin") + "' 2>/dev/null").size() > 0);
}

// A version-3 state file (no block bits; its loader takes every written block as checked) beside
// a data file of other bytes vouches for nothing: the part is MD4-checked, fails once and comes
// again from the web source.
TEST_F(EmuleDownload, AStateFileWithoutBlockBitsVouchesForNoPart)
{
    ASSERT_TRUE(nginx.start()) << nginx.error();
    std::string served = nginx.root() + "/v3.bin";
    write_pattern_file(served, 100000, 3);
    const char* source = std::getenv("KV_SOURCE_DIR");
    std::string old_state = read_linux_file(std::string(source != nullptr ? source : ".") +
                                            "/tests/engine/corpus/state_file/v3.cfg");
    ASSERT_FALSE(old_state.empty());
    ASSERT_TRUE(write_linux_file(env.card_file("v3.bin.kx.cfg"), old_state));
    write_pattern_file(env.card_file("v3.bin.kx"), 100000, 4);
    Outcome out = download(link_for(served, "http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/v3.bin"));
    ASSERT_EQ(out.info.state, TASK_STATE_SUCCEEDED) << "failure " << out.info.failure_code;
    EXPECT_EQ(out.parts_failed, 1u);
    EXPECT_EQ(file_sha256(env.card_file("v3.bin")), file_sha256(served));
}

// An HTTP server with ranges that spoils one byte the first time it sends it.
class SpoilOnceServer {
public:
    SpoilOnceServer(std::string content, uint64_t spoiled) : content_(std::move(content)), spoiled_(spoiled) {}

    bool start()
    {
        return server_.start([this](int fd) { serve(fd); });
    }
    uint16_t port() const { return server_.port(); }
    // How often each byte position's unit (16 KiB) was sent.
    std::map<uint64_t, int> unit_sends() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return sends_;
    }

private:
    void serve(int fd)
    {
        for (;;) {
            std::string request;
            if (!ScriptedServer::read_until(fd, "\r\n\r\n", &request, 10000))
                return;
            uint64_t first = 0;
            uint64_t last = content_.size() - 1;
            size_t at = request.find("Range: bytes=");
            if (at != std::string::npos) {
                first = std::stoull(request.substr(at + 13));
                size_t dash = request.find('-', at + 13);
                if (dash != std::string::npos && std::isdigit(static_cast<unsigned char>(request[dash + 1])))
                    last = std::stoull(request.substr(dash + 1));
            }
            if (last >= content_.size())
                last = content_.size() - 1;
            std::string body = content_.substr(first, last - first + 1);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!spoiled_once_ && spoiled_ >= first && spoiled_ <= last) {
                    body[spoiled_ - first] = static_cast<char>(body[spoiled_ - first] ^ 0x5A);
                    spoiled_once_ = true;
                }
                for (uint64_t u = first / 16384; u <= last / 16384; ++u)
                    ++sends_[u];
            }
            std::string head = "HTTP/1.1 206 Partial Content\r\nContent-Type: application/octet-stream\r\n"
                               "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                               std::to_string(content_.size()) + "\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\n\r\n";
            if (!ScriptedServer::write_all(fd, head) || !ScriptedServer::write_all(fd, body))
                return;
        }
    }

    std::string content_;
    uint64_t spoiled_;
    bool spoiled_once_ = false;
    mutable std::mutex mutex_;
    std::map<uint64_t, int> sends_;
    ScriptedServer server_;
};

// One byte of the second of three parts is spoiled once: exactly that part fails once and its
// units (with the two border units it shares) come a second time; nothing else is fetched twice.
TEST_F(EmuleDownload, APartSpoiledOnceIsFetchedOnceMore)
{
    const uint64_t size = 2 * ED2K_PART_SIZE + 777777;
    TempDir dir;
    std::string path = dir.file("three.bin");
    write_pattern_file(path, size, 9);
    std::string content = read_linux_file(path);
    SpoilOnceServer server(content, ED2K_PART_SIZE + 4242);
    ASSERT_TRUE(server.start());
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/three.bin";
    Outcome out = download(link_for(path, url), 1);
    ASSERT_EQ(out.info.state, TASK_STATE_SUCCEEDED) << "failure " << out.info.failure_code;
    EXPECT_EQ(out.parts_failed, 1u);
    EXPECT_EQ(out.verified, 3u);
    EXPECT_EQ(file_sha256(env.card_file("three.bin")), file_sha256(path));
    Range again{static_cast<uint32_t>(ED2K_PART_SIZE / 16384), 0};
    again.count = static_cast<uint32_t>((2 * ED2K_PART_SIZE + 16383) / 16384) - again.first;
    for (const auto& [unit, sends] : server.unit_sends()) {
        bool in_part = unit >= again.first && unit < again.first + again.count;
        EXPECT_EQ(sends, in_part ? 2 : 1) << "unit " << unit;
    }
}

}  // namespace
