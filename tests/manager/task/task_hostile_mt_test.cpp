// Downloads through the manager's public calls from our hostile server on loopback (and a port
// nothing listens on): a few of the engine's misbehaving-server rows seen from the manager's side.
// Each task must end within 90 s of the steered clock, failed with its cause in the low 16 bits of
// its failure code, no file of that name and the bytes its state file keeps shown, or succeeded with the file byte-identical. The clock
// runs as real time does and moves on to the engine's next timer whenever everyone is asleep.
#include "engine/net/ftp/ftp_status.h"
#include "engine/net/http/http_status.h"
#include "manager/qvm_api.h"
#include "platform/sim_device.h"
#include "platform/vz_errno.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/pools.h"
#include "tests/engine/net/support/hostile_server.h"
#include "tests/engine/net/support/servers.h"
#include "tests/engine/support/engine_env.h"
#include "tests/engine/support/recorded_ranges.h"
#include "tests/manager/support/manager_env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

constexpr const char* kFolder = "\\Storage Card";
constexpr const char* kDownloads = "\\Storage Card\\dl";
constexpr uint32_t kBoundMs = 90000;

enum class Where { http, ftp, refused };

struct Row {
    const char* name;
    Where where;
    const char* behaviour;
    int32_t cause;  // 0: the file arrives whole; else the low 16 bits of the failure code
};

const Row kRows[] = {
    {"whole_file", Where::http, "good", 0},
    {"refused", Where::refused, "", VZ_WSAECONNREFUSED},
    {"not_found", Where::http, "notfound", HTTP_ERR_NOT_FOUND},
    {"short_1000", Where::http, "short_1000", HTTP_ERR_ENDS_EARLY},
    {"ftp_wrong_password", Where::ftp, "badpass", FTP_ERR_LOGIN_REFUSED},
};

class HostileThroughTheManager : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mkdir((tree_.card + "/dl").c_str(), 0755), 0);
        // Downloads with loopback as the machine's only interface.
        ASSERT_TRUE(printf_file(tree_.card + "/qvm.cfg", simulated_connection()));
        ASSERT_EQ(qvm_init(kFolder, static_cast<uint32_t>(std::strlen(kFolder))), 0);
        wait_task_list();
    }
    void TearDown() override
    {
        EXPECT_EQ(qvm_uninit(), 0);
        sim_clock_reset();
    }

    DeviceTree tree_;
};

uint32_t state_of(uint32_t id, QvmTaskInfo* info)
{
    return qvm_get_task_info(id, info) == 0 ? info->state : 99;
}

TEST_P(HostileThroughTheManager, EndsWithTheFileOrItsCause)
{
    const Row& c = GetParam();
    std::string name = std::string(c.name) + ".bin";
    std::string content = pattern_bytes(1000000 + 77, 21);
    HostileServer server;
    server.put(name, content);
    ASSERT_TRUE(server.start());
    std::string url = c.where == Where::http ? server.http_url(c.behaviour, name)
                      : c.where == Where::ftp ? server.ftp_url(c.behaviour, name)
                                              : "http://127.0.0.1:" + std::to_string(free_loopback_port()) + "/" + name;

    uint32_t id = 0;
    ASSERT_EQ(create_url_task(url, kDownloads, &id), 0);
    uint32_t start = sim_clock_tick_ms();
    QvmTaskInfo info{};
    // The manager starts the engine for its first running task: the clock is steered only once
    // the engine runs (before, nothing may be posted to its loop).
    ASSERT_TRUE(wait_until([&] { return state_of(id, &info) != QVM_TASK_WAITING; }, 60));
    uint32_t state = state_of(id, &info);
    while ((state == QVM_TASK_WAITING || state == QVM_TASK_RUNNING) && sim_clock_tick_ms() - start <= kBoundMs) {
        (void)steer_when_settled({});
        state = state_of(id, &info);
    }
    uint32_t took = sim_clock_tick_ms() - start;
    std::printf("[ %-18s ] state %u after %u ms (steered), failure code 0x%x\n", c.name, state, took,
                info.failure_code);
    EXPECT_LE(took, kBoundMs);
    std::string saved = tree_.card + "/dl/" + name;
    if (c.cause == 0) {
        EXPECT_EQ(state, QVM_TASK_SUCCEEDED);
        EXPECT_TRUE(read_linux_file(saved) == content);
    } else {
        EXPECT_EQ(state, QVM_TASK_FAILED);
        EXPECT_EQ(static_cast<int32_t>(info.failure_code & 0xFFFF), c.cause) << std::hex << info.failure_code;
        struct stat st{};
        EXPECT_NE(stat(saved.c_str(), &st), 0) << "no file under the final name";
        // The task shows what the disk keeps of it: the bytes its state file records (none
        // without one), once the engine has let go of the task.
        const std::string state = saved + ".kx.cfg";
        EXPECT_TRUE(wait_until([&] { return state_file_recorded_total(state) == info.downloaded; }, 30))
            << "shows " << info.downloaded << " bytes, the state file records " << state_file_recorded_total(state);
    }
    server.stop();
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileThroughTheManager, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
