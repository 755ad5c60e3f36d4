// One owner per file name, through the engine's public calls against nginx on loopback: two
// downloads named alike at once each get a file of their own, and a resume under the name of a
// live download (whose server gives the same entity tag, so its state file would pass for the
// resumed one's) starts anew under a name of its own and leaves the holder's files alone. The
// file thread's opens of data files are held back a moment, as a busy disk does: the disk alone
// then shows no file of either download while both are named.
#include "engine/engine_api.h"
#include "tests/base/file/support/slow_data_opens.h"
#include "tests/engine/net/support/servers.h"
#include "tests/engine/support/engine_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>

namespace {

const char kPath[] = "\\Storage Card\\";
constexpr uint32_t kPathLen = sizeof kPath - 1;
// At 40 KB/s a pipe, the paced download takes seconds whatever its pipes.
constexpr size_t kSize = 1500000;

int32_t create_url(const std::string& url, const std::string& name, uint32_t* id, bool resume = false)
{
    auto call = resume ? qv_resume_url_task : qv_create_url_task;
    return call(url.c_str(), static_cast<uint32_t>(url.size()), nullptr, 0, nullptr, 0, kPath, kPathLen,
                name.c_str(), static_cast<uint32_t>(name.size()), id);
}

std::string file_name_of(uint32_t id)
{
    char name[256] = {};
    uint32_t length = sizeof name;
    return qv_get_task_file_name(id, name, &length) == 0 ? std::string(name) : "?";
}

std::set<std::string> files_in(const EngineEnv& env)
{
    std::string listing;
    EXPECT_TRUE(run_program({"ls", "-A", env.tree().card}, &listing));
    std::set<std::string> names;
    for (size_t at = 0; at < listing.size();) {
        size_t end = listing.find('\n', at);
        names.insert(listing.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

class P2spNames : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(env.start(), 0);
        const std::string root = nginx.root();
        // Two files behind one entity tag, as one file on two servers has; /same-slow/ is paced.
        ASSERT_TRUE(nginx.start(NginxOptions{
            {}, 102400,
            "location /same/ { alias " + root + "/same/; etag off; add_header ETag '\"same\"'; }\n"
            "location /same-slow/ { alias " + root + "/same/; limit_rate 40960; etag off;"
            " add_header ETag '\"same\"'; }\n"}))
            << nginx.error();
        ASSERT_TRUE(nginx.put("same/a.bin", a_));
        ASSERT_TRUE(nginx.put("same/b.bin", b_));
    }
    void TearDown() override { EXPECT_EQ(env.stop(), 0); }
    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(nginx.http_port()) + path;
    }

    SlowDataOpens slow_opens_{400};  // outlives the engine: made first, gone last
    EngineEnv env;
    NginxServer nginx;
    const std::string a_ = pattern_bytes(kSize, 1);
    // As long as a_: a resume that took a_'s state file for its own would keep a_'s bytes.
    const std::string b_ = pattern_bytes(kSize, 2);
};

}  // namespace

TEST_F(P2spNames, TwoDownloadsNamedAlikeAtOnceEachGetTheirOwnFile)
{
    uint32_t a = 0;
    uint32_t b = 0;
    ASSERT_EQ(create_url(url("/same/a.bin"), "same.bin", &a), 0);
    ASSERT_EQ(create_url(url("/same/b.bin"), "same.bin", &b), 0);
    ASSERT_EQ(qv_start_task(a), 0);
    ASSERT_EQ(qv_start_task(b), 0);
    EngineTaskInfo ia = wait_task_end(a, 60);
    EngineTaskInfo ib = wait_task_end(b, 60);
    ASSERT_EQ(ia.state, TASK_STATE_SUCCEEDED) << ia.failure_code;
    ASSERT_EQ(ib.state, TASK_STATE_SUCCEEDED) << ib.failure_code;
    std::string na = file_name_of(a);
    std::string nb = file_name_of(b);
    EXPECT_EQ((std::set<std::string>{na, nb}), (std::set<std::string>{"same.bin", "same_1.bin"}));
    EXPECT_TRUE(read_linux_file(env.card_file(na)) == a_) << na;
    EXPECT_TRUE(read_linux_file(env.card_file(nb)) == b_) << nb;
    EXPECT_EQ(files_in(env), (std::set<std::string>{"same.bin", "same_1.bin"}));
}

TEST_F(P2spNames, AResumeUnderALiveDownloadsNameStartsAnewUnderItsOwn)
{
    uint32_t holder = 0;
    ASSERT_EQ(create_url(url("/same-slow/a.bin"), "held.bin", &holder), 0);
    ASSERT_EQ(qv_start_task(holder), 0);
    // The holder's state file is on the disk, with the entity tag the other server gives too.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!linux_exists(env.card_file("held.bin.kx.cfg")) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(linux_exists(env.card_file("held.bin.kx.cfg")));
    EngineTaskInfo running{};
    ASSERT_EQ(qv_get_task_info(holder, &running), 0);
    ASSERT_EQ(running.state, TASK_STATE_RUNNING);
    ASSERT_LT(running.received_bytes, kSize) << "the holder is still on its way";
    uint32_t resumed = 0;
    ASSERT_EQ(create_url(url("/same/b.bin"), "held.bin", &resumed, true), 0);
    ASSERT_EQ(qv_start_task(resumed), 0);
    EngineTaskInfo ir = wait_task_end(resumed, 60);
    EngineTaskInfo ih = wait_task_end(holder, 60);
    ASSERT_EQ(ir.state, TASK_STATE_SUCCEEDED) << ir.failure_code;
    ASSERT_EQ(ih.state, TASK_STATE_SUCCEEDED) << ih.failure_code;
    EXPECT_EQ(file_name_of(holder), "held.bin");
    EXPECT_EQ(file_name_of(resumed), "held_1.bin");
    EXPECT_TRUE(read_linux_file(env.card_file("held.bin")) == a_) << "the holder's bytes";
    EXPECT_TRUE(read_linux_file(env.card_file("held_1.bin")) == b_) << "the resumed download's bytes";
    EXPECT_EQ(files_in(env), (std::set<std::string>{"held.bin", "held_1.bin"}));
}
