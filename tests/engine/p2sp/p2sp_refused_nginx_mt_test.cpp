// Downloads that nginx on loopback refuses (a missing file, also behind two redirects, an error
// status, a redirect loop) end as failed with the refusal as their cause, soon after the origin
// is given up, through the engine's public calls on the steered clock: not running on for the
// connect manager's idle rounds, which only sources from elsewhere could end.
#include "engine/engine_api.h"
#include "engine/net/http/http_status.h"
#include "platform/sim_device.h"
#include "tests/engine/net/support/servers.h"
#include "tests/engine/support/engine_env.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

struct Refusal {
    const char* label;
    const char* path;
    uint32_t cause;  // the low 16 bits of the failure code
};

// The answers, one location each.
const char kLocations[] = "    location = /r1 { return 302 /r2; }\n"
                          "    location = /r2 { return 302 /gone/file.zip; }\n"
                          "    location = /forbidden.bin { return 403; }\n"
                          "    location = /removed.bin { return 410; }\n"
                          "    location = /broken.bin { return 500; }\n"
                          "    location = /loop1 { return 302 /loop2; }\n"
                          "    location = /loop2 { return 302 /loop1; }\n";

// The origin is given up after its ten tries (one per dispatch pass of 2 s) and the hub queries
// of the test engine fail within half a minute; the idle rounds would take 300 s and more.
constexpr uint32_t kBoundS = 120;

using RefusedDownloads = EngineCaseTest<Refusal>;

TEST_P(RefusedDownloads, FailWithTheRefusalSoonAfterTheOriginIsGivenUp)
{
    const Refusal& c = GetParam();
    NginxServer nginx;
    ASSERT_TRUE(nginx.put("present.bin", "the only file here"));
    NginxOptions options;
    options.extra_server_config = kLocations;
    ASSERT_TRUE(nginx.start(options)) << nginx.error();
    std::string url = "http://127.0.0.1:" + std::to_string(nginx.http_port()) + c.path;
    SteeredRun run = run_url_task_steered(url, "file.bin", kBoundS + 1);
    std::printf("[ %-10s ] %s after %u ms (steered), failure code 0x%x\n", c.label,
                run.info.state == TASK_STATE_FAILED ? "failed" : "not failed", run.steered_ms, run.info.failure_code);
    EXPECT_EQ(run.info.state, TASK_STATE_FAILED);
    EXPECT_EQ(run.info.failure_code & 0xFFFF, c.cause) << "failure code 0x" << std::hex << run.info.failure_code;
    EXPECT_LE(run.moved_ms, kBoundS * 1000);
    EXPECT_FALSE(linux_exists(env.card_file("file.bin")));
    // The origin was asked again until it was given up, not dropped at its first answer.
    std::string log = nginx.access_log();
    size_t asked = 0;
    for (size_t at = log.find(c.path); at != std::string::npos; at = log.find(c.path, at + 1))
        ++asked;
    EXPECT_GE(asked, 3u) << log;
}

const Refusal kRefusals[] = {
    {"missing", "/missing.bin", HTTP_ERR_NOT_FOUND},
    {"redirected", "/r1", HTTP_ERR_NOT_FOUND},
    {"forbidden", "/forbidden.bin", 403},
    {"removed", "/removed.bin", 410},
    {"broken", "/broken.bin", 500},
    {"loop", "/loop1", HTTP_ERR_TOO_MANY_REDIRECTS},
};

INSTANTIATE_TEST_SUITE_P(Table, RefusedDownloads, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.label); });

}  // namespace
