// Links in the download folder, through the engine's public calls against our hostile server: a
// link placed where the task's state file, its temporary file or its data file will be (by
// another user of the folder, or swapped in between two runs) is never followed. The file it
// points to, outside the folder, stays byte for byte as it was. A data file that is a link fails
// the task (its file cannot be opened); a state file that cannot be written only costs the
// resume, and the download completes.
#include "engine/data_manager_status.h"
#include "engine/engine_api.h"
#include "tests/engine/net/support/hostile_server.h"
#include "tests/engine/net/support/servers.h"
#include "tests/engine/support/engine_env.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace {

constexpr size_t kSize = 3000000 + 17;
constexpr uint32_t kBoundS = 90;
const char kName[] = "movie.bin";

enum class Placed {
    state_temp,    // NAME.kx.cfg.tmp, before the first run
    data_swapped,  // NAME.kx, swapped in after a first run left half the file
};

struct Case {
    const char* name;
    Placed placed;
    uint32_t state;  // how the (last) run ends
    uint32_t cause;  // its failure code (0 when it succeeds)
};

using FolderLinks = EngineCaseTest<Case>;

TEST_P(FolderLinks, TheFileOutsideStaysAsItWas)
{
    const Case& c = GetParam();
    const std::string content = pattern_bytes(kSize, 3);
    // Larger than the download: a resume through the link would cut it to the download's size.
    const std::string victim_bytes = pattern_bytes(kSize + kSize / 3, 4);
    TempDir outside;
    const std::string victim = outside.file("victim");
    ASSERT_TRUE(write_file(victim, victim_bytes));
    HostileServer server;
    server.put(kName, content);
    server.alias("served", c.placed == Placed::data_swapped ? "stall_half" : "good");
    ASSERT_TRUE(server.start());
    const std::string url = server.http_url("served", kName);
    const std::string data = env.card_file(std::string(kName) + ".kx");

    SteeredRun run;
    if (c.placed == Placed::state_temp) {
        ASSERT_EQ(symlink(victim.c_str(), (data + ".cfg.tmp").c_str()), 0);
        run = run_url_task_steered(url, kName, kBoundS);
    } else {
        SteeredRun first = run_url_task_steered(url, kName, kBoundS);
        (void)qv_stop_task(first.id);
        ASSERT_EQ(qv_delete_task(first.id), 0);
        ASSERT_TRUE(linux_exists(data + ".cfg"));
        ASSERT_EQ(unlink(data.c_str()), 0);
        ASSERT_EQ(symlink(victim.c_str(), data.c_str()), 0);
        server.alias("served", "good");
        run = resume_url_task_steered(url, kName, kBoundS);
    }
    EXPECT_EQ(run.info.state, c.state) << "failure code 0x" << std::hex << run.info.failure_code;
    EXPECT_EQ(run.info.failure_code, c.cause);
    EXPECT_TRUE(read_linux_file(victim) == victim_bytes) << "the file outside the folder changed";
    if (c.state == TASK_STATE_SUCCEEDED)
        EXPECT_TRUE(read_linux_file(env.card_file(kName)) == content);
    else
        EXPECT_FALSE(linux_exists(env.card_file(kName)));
    (void)qv_delete_task(run.id);
    server.stop();
}

const Case kCases[] = {
    {"state_temporary", Placed::state_temp, TASK_STATE_SUCCEEDED, 0},
    {"data_swapped_between_runs", Placed::data_swapped, TASK_STATE_FAILED, DATA_MANAGER_CREATE_FAILED},
};

INSTANTIATE_TEST_SUITE_P(Table, FolderLinks, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
