// The manager's HTTP service through the real manager thread, the real engine, the simulated
// connection manager and nginx on loopback: replies into memory (whole, and cut at the buffer)
// and into a file (an older, longer file is replaced whole), each completion exactly once on the
// manager thread; a POST asking for a file is refused.
#include "base/file/platform_hooks.h"
#include "base/settings/settings.h"
#include "engine/net/http_pipe.h"
#include "manager/http/http_service.h"
#include "manager/manager_status.h"
#include "manager/mgr_control.h"
#include "manager/mgr_start.h"
#include "manager/mgr_thread.h"
#include "manager/net/netconn_status.h"
#include "manager/qvm_api.h"
#include "platform/sim_conn_manager.h"
#include "platform/sim_device.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/pools.h"
#include "tests/engine/net/support/servers.h"
#include "tests/manager/support/manager_env.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

constexpr const char* kFolder = "\\Storage Card";

struct Completion {
    int32_t result;
    std::string body;
    bool had_header;
    uint32_t status;
    uint64_t content_length;
    bool on_manager_thread;
};

std::mutex g_mu;
std::thread::id g_manager_thread;
std::vector<Completion> g_done;

void on_done(void*, int32_t result, uint8_t* buffer, uint32_t length, const QvmHttpHeaderInfo* info)
{
    Completion c{result, {}, info != nullptr, 0, 0, std::this_thread::get_id() == g_manager_thread};
    if (buffer != nullptr)
        c.body.assign(reinterpret_cast<const char*>(buffer), length);
    if (info != nullptr) {
        c.status = info->status_code;
        c.content_length = info->content_length;
    }
    std::lock_guard<std::mutex> lock(g_mu);
    g_done.push_back(c);
}

size_t done_count()
{
    std::lock_guard<std::mutex> lock(g_mu);
    return g_done.size();
}

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

std::string read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class HttpService : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_clock_set_manual(1000);
        sim_conn_reset();
        sim_conn_set_addresses(CM_OK, {inet_addr("192.168.1.20")});
        {
            std::lock_guard<std::mutex> lock(g_mu);
            g_done.clear();
        }
        ASSERT_TRUE(printf_file(tree_.card + "/qvm.cfg", "netconn.connection=simulated\\n"));
        ASSERT_EQ(qvm_init(kFolder, static_cast<uint32_t>(std::strlen(kFolder))), 0);
        settle();
        ASSERT_EQ(run_on_manager([] { g_manager_thread = std::this_thread::get_id(); }), 0);
        ASSERT_EQ(qvm_connect_network(-1), 0);
        settle();
        advance(1000);
        ASSERT_EQ(qvm_get_network_state(), NETCONN_CONNECTED);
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
    // Steps the manual clock by the timer's period until `count` completions came (bounded in
    // real time: the reply itself travels over loopback).
    bool wait_done(size_t count)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (done_count() < count) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            advance(50);
        }
        return true;
    }
    DeviceTree tree_;
};

QvmHttpRequest memory_request(const std::string& url, std::vector<uint8_t>& buffer)
{
    QvmHttpRequest r{};
    r.url = url.c_str();
    r.url_length = static_cast<uint32_t>(url.size());
    r.buffer = buffer.data();
    r.buffer_capacity = static_cast<uint32_t>(buffer.size());
    r.callback = on_done;
    r.timeout_s = 20;
    return r;
}

TEST_F(HttpService, RepliesIntoMemoryAndIntoAFile)
{
    NginxServer nginx;
    const std::string small = pattern(3000);
    const std::string big = pattern(200000);
    ASSERT_TRUE(nginx.put("small.txt", small));
    ASSERT_TRUE(nginx.put("big.bin", big));
    ASSERT_TRUE(nginx.start()) << nginx.error();
    std::string base = "http://127.0.0.1:" + std::to_string(nginx.http_port());

    // Whole reply into memory, terminated after the body.
    std::string url = base + "/small.txt";
    std::vector<uint8_t> buffer(4096, 0xEE);
    QvmHttpRequest r = memory_request(url, buffer);
    ASSERT_EQ(qvm_http_get(&r), 0);
    EXPECT_NE(r.request_id, 0u);
    ASSERT_TRUE(wait_done(1));
    {
        std::lock_guard<std::mutex> lock(g_mu);
        EXPECT_EQ(g_done[0].result, 0);
        EXPECT_EQ(g_done[0].body, small);
        EXPECT_TRUE(g_done[0].on_manager_thread);
        EXPECT_TRUE(g_done[0].had_header);
        EXPECT_EQ(g_done[0].status, 200u);
        EXPECT_EQ(g_done[0].content_length, small.size());
    }
    EXPECT_EQ(buffer[small.size()], 0);

    // A reply larger than the buffer: what fitted, reported as cut short.
    std::string big_url = base + "/big.bin";
    std::vector<uint8_t> little(1000, 0xEE);
    r = memory_request(big_url, little);
    ASSERT_EQ(qvm_http_get(&r), 0);
    ASSERT_TRUE(wait_done(2));
    {
        std::lock_guard<std::mutex> lock(g_mu);
        EXPECT_EQ(g_done[1].result, HTTP_REPLY_TRUNCATED);
        EXPECT_EQ(g_done[1].body, big.substr(0, 999));
    }
    EXPECT_EQ(little[999], 0);

    // Into a file that holds an older, longer content: the reply replaces it whole.
    std::string target = tree_.card + "/page.txt";
    {
        std::ofstream old(target, std::ios::binary);
        old << std::string(10000, 'X');
    }
    QvmHttpRequest f{};
    f.url = url.c_str();
    f.url_length = static_cast<uint32_t>(url.size());
    f.save_to_file = 1;
    std::strcpy(f.folder, kFolder);
    f.folder_length = static_cast<uint32_t>(std::strlen(kFolder));
    std::strcpy(f.file_name, "page.txt");
    f.file_name_length = 8;
    f.callback = on_done;
    ASSERT_EQ(qvm_http_get(&f), 0);
    ASSERT_TRUE(wait_done(3));
    {
        std::lock_guard<std::mutex> lock(g_mu);
        EXPECT_EQ(g_done[2].result, 0);
        EXPECT_EQ(g_done[2].body, "");
    }
    EXPECT_EQ(read_all(target), small);

    // A POST cannot go to a file; an unsafe file name is refused.
    f.body = reinterpret_cast<const uint8_t*>("x");
    f.body_length = 1;
    EXPECT_EQ(qvm_http_post(&f), 2058);
    std::strcpy(f.file_name, "../up.txt");
    f.file_name_length = 9;
    EXPECT_EQ(qvm_http_get(&f), 1624);

    // Exactly one completion each, nothing left pending.
    for (int i = 0; i < 10; ++i)
        advance(50);
    EXPECT_EQ(done_count(), 3u);
    uint32_t pending = 99;
    ASSERT_EQ(run_on_manager([&] { pending = qvm_httpget_pending_count(); }), 0);
    EXPECT_EQ(pending, 0u);
}

}  // namespace
