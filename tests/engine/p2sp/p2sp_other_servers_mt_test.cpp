// Downloads through the engine's public calls from web servers other than nginx, run per test on
// loopback: Debian's lighttpd (ranges, keep-alive) and Python's http.server (whole answers only,
// a connection per request). A whole file, one large enough for several pipes and ranged
// requests, an empty file and a name with a blank (sent escaped, saved decoded) all arrive
// byte-identical.
#include "engine/engine_api.h"
#include "platform/sim_device.h"
#include "tests/engine/net/support/servers.h"
#include "tests/engine/support/engine_env.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

struct File {
    const char* label;
    const char* served;    // the file's name on the server
    const char* url_path;  // as written in the URL
    size_t size;
};

// The engine receives at most this (its own speed limit, on the steered clock), so that further
// pipes join (in ranges) before the first one has the ranged file.
constexpr int32_t kLimitKbytes = 1024;
constexpr size_t kRangedSize = 8000000 + 5;

const File kFiles[] = {
    {"whole", "whole.bin", "whole.bin", 100000},
    {"ranged", "ranged.bin", "ranged.bin", kRangedSize},
    {"empty", "empty.bin", "empty.bin", 0},
    {"blank", "da ta.bin", "da ta.bin", 20000},
};

struct Server {
    const char* label;
    WebServer::Kind kind;
};

using OtherServers = EngineCaseTest<Server>;

TEST_P(OtherServers, FilesArriveWholeUnderTheirNames)
{
    WebServer server(GetParam().kind);
    for (const File& f : kFiles)
        ASSERT_TRUE(server.put(f.served, pattern_bytes(f.size, 5)));
    ASSERT_TRUE(server.start()) << server.error();
    ASSERT_EQ(qv_set_limit_speed(kLimitKbytes, -1), 0);
    for (const File& f : kFiles) {
        SCOPED_TRACE(f.label);
        std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/" + f.url_path;
        SteeredRun run = run_url_task_steered(url, "", 300, {server.pid()});
        std::printf("[ %-8s ] %s after %u ms (steered), %u steps\n", f.label,
                    run.info.state == TASK_STATE_SUCCEEDED ? "complete" : "not complete", run.steered_ms, run.steps);
        ASSERT_EQ(run.info.state, TASK_STATE_SUCCEEDED) << "failure code 0x" << std::hex << run.info.failure_code;
        // The name follows from the URL, decoded.
        char name[256] = {};
        uint32_t length = sizeof name;
        ASSERT_EQ(qv_get_task_file_name(run.id, name, &length), 0);
        EXPECT_STREQ(name, f.served);
        EXPECT_TRUE(linux_exists(env.card_file(f.served)));
        EXPECT_TRUE(read_linux_file(env.card_file(f.served)) == pattern_bytes(f.size, 5));
        EXPECT_EQ(run.info.file_size, f.size);
        EXPECT_EQ(qv_stop_task(run.id), 0);
        EXPECT_EQ(qv_delete_task(run.id), 0);
    }
    EXPECT_EQ(qv_set_limit_speed(-1, -1), 0);
    // lighttpd writes its log out when it stops: the large file came in ranged requests.
    server.stop();
    if (GetParam().kind == WebServer::Kind::lighttpd) {
        EXPECT_NE(server.access_log().find("\" 206 "), std::string::npos) << "no ranged request:\n" << server.access_log();
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, OtherServers,
                         ::testing::Values(Server{"lighttpd", WebServer::Kind::lighttpd},
                                           Server{"python_http_server", WebServer::Kind::python}),
                         [](const ::testing::TestParamInfo<Server>& info) { return std::string(info.param.label); });

}  // namespace
