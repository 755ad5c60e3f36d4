// The BT task through the engine's calls, over a mktorrent seed whose files already lie complete
// in the download folder (so the task succeeds from the disk without sources): what the creation
// refuses, the snapshot rows against transmission-show, start to success, deletion (the files
// stay), the refusal of a second task on the same torrent, a running task at the stop, and
// Chinese names.
#include "engine/bt/bt_task.h"
#include "engine/bt/torrent_status.h"
#include "engine/engine_api.h"
#include "engine/engine_status.h"
#include "tests/engine/bt/support/bt_seed.h"
#include "tests/engine/bt/support/seed_build.h"
#include "tests/engine/bt/support/seed_tools.h"
#include "tests/engine/support/engine_env.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

const std::vector<TreeFile> kFiles = {
    {"a.bin", 40000}, {"s/b.bin", 70001}, {"s/c.bin", 1}, {"d.bin", 65536},
};

class BtTaskCalls : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(put_tree(env.tree().card, "pack", kFiles));
        ASSERT_EQ(make_seed("mktorrent -l 15", env.tree().card, env.tree().card + "/pack.torrent", "pack"), 0);
        ASSERT_EQ(env.start(), 0);
    }

    int32_t create(const std::vector<uint32_t>& selected, uint32_t* id, const std::string& folder = ENGINE_ENV_FOLDER,
                   const std::string& seed = std::string(ENGINE_ENV_FOLDER) + "pack.torrent")
    {
        return qv_create_bt_task(seed.c_str(), static_cast<uint32_t>(seed.size()), folder.c_str(),
                                 static_cast<uint32_t>(folder.size()), selected.data(),
                                 static_cast<uint32_t>(selected.size()), 1, id);
    }

    EngineEnv env;
};

TEST_F(BtTaskCalls, CreationRefusesBadSelectionsFoldersAndSeeds)
{
    struct Case {
        const char* what;
        std::vector<uint32_t> selected;
        std::string folder;
        std::string seed;
        int32_t want;
    };
    const std::string seed = std::string(ENGINE_ENV_FOLDER) + "pack.torrent";
    // Seeds the parser refuses, in the title pass (the real seed cut in half) and in the full pass
    // (a file entry climbing out of the folder): the refusal is what the creation answers.
    {
        std::ifstream whole(env.tree().card + "/pack.torrent", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(whole)),
                          std::istreambuf_iterator<char>());
        ASSERT_GT(bytes.size(), 2u);
        std::ofstream(env.tree().card + "/cut.torrent", std::ios::binary)
            << bytes.substr(0, bytes.size() / 2);
        std::ofstream(env.tree().card + "/climbs.torrent", std::ios::binary)
            << multi_file_seed("T", {file_entry(3, {"..", "x"})}, 3);
    }
    const Case cases[] = {
        {"repeated index", {2, 0, 2}, ENGINE_ENV_FOLDER, seed, BT_ERR_INVALID_FILE_INDEX},
        {"empty selection", {}, ENGINE_ENV_FOLDER, seed, BT_ERR_INVALID_FILE_INDEX},
        {"index at the count", {4}, ENGINE_ENV_FOLDER, seed, BT_ERR_INVALID_FILE_INDEX},
        {"more than the count", {0, 1, 2, 3, 4}, ENGINE_ENV_FOLDER, seed, BT_ERR_INVALID_FILE_INDEX},
        {"missing folder", {0}, std::string(ENGINE_ENV_FOLDER) + "none\\", seed, DT_ERR_INVALID_FILE_PATH},
        {"missing seed", {0}, ENGINE_ENV_FOLDER, std::string(ENGINE_ENV_FOLDER) + "none.torrent",
         BT_ERR_SEED_FILE_NOT_EXIST},
        {"seed cut short", {0}, ENGINE_ENV_FOLDER, std::string(ENGINE_ENV_FOLDER) + "cut.torrent",
         BT_ERR_INVALID_SEED},
        {"path that climbs", {0}, ENGINE_ENV_FOLDER, std::string(ENGINE_ENV_FOLDER) + "climbs.torrent",
         BT_ERR_INVALID_SEED},
    };
    for (const Case& c : cases) {
        uint32_t id = 0;
        EXPECT_EQ(create(c.selected, &id, c.folder, c.seed), c.want) << c.what;
    }
    EXPECT_EQ(qv_set_encoding_switch_mode(6), BT_ERR_INVALID_ENCODING_MODE);
    EXPECT_EQ(qv_set_encoding_switch_mode(1), 0);
}

TEST_F(BtTaskCalls, CompleteFilesOnDiskSucceedAndRowsMatchTransmissionShow)
{
    Shown shown = show(env.tree().card + "/pack.torrent");
    ASSERT_EQ(shown.files.size(), kFiles.size());
    uint32_t id = 0;
    // Every sub-file: a piece over the edge of an unselected neighbour could not be checked.
    ASSERT_EQ(create({3, 0, 2, 1}, &id), 0);
    uint32_t other = 0;
    EXPECT_EQ(create({0}, &other), DT_ERR_ORIGIN_RESOURCE_EXIST);

    BtSubFileInfo row{};
    EXPECT_EQ(qv_get_bt_sub_file_info(id, 4, &row), BT_ERR_INVALID_FILE_INDEX);
    EXPECT_EQ(qv_get_bt_sub_file_info(id + 100, 1, &row), TM_ERR_INVALID_TASK_ID);

    ASSERT_EQ(qv_start_task(id), 0);
    EngineTaskInfo info = wait_task_end(id);
    EXPECT_EQ(info.state, TASK_STATE_SUCCEEDED) << info.failure_code;
    uint64_t selected_size = 0;
    for (uint32_t index : {0u, 1u, 2u, 3u}) {
        ASSERT_EQ(qv_get_bt_sub_file_info(id, index, &row), 0) << index;
        EXPECT_EQ(row.index, index);
        // transmission-show lists the files in seed order as "path (size)".
        const std::string& line = shown.files[index];
        EXPECT_NE(line.find("(" + disk_size(row.size) + ")"), std::string::npos) << line;
        EXPECT_EQ(row.status, 2u) << index;
        EXPECT_EQ(row.progress, 100u) << index;
        EXPECT_EQ(row.stored, row.size) << index;
        selected_size += row.size;
    }
    EXPECT_EQ(info.file_size, selected_size);

    ASSERT_EQ(qv_stop_task(id), 0);
    ASSERT_EQ(qv_delete_task(id), 0);
    struct stat st{};
    for (const TreeFile& f : kFiles)
        EXPECT_EQ(stat((env.tree().card + "/pack/" + f.path).c_str(), &st), 0) << f.path;
    // The torrent is free again; this task is left to the engine's stop.
    EXPECT_EQ(create({0, 1, 2, 3}, &other), 0);
    ASSERT_EQ(qv_start_task(other), 0);
}

// Chinese file and folder names in a seed that names no encoding (UTF-8, as mktorrent writes
// them), read in the program's mode (UTF-8): the task finds the files the names give on the disk
// and succeeds from them.
TEST_F(BtTaskCalls, ChineseNamesOfASeedNamingNoEncodingFindTheirFiles)
{
    const std::vector<TreeFile> files = {{"说明书.bin", 40000}, {"子/b.bin", 70001}};
    ASSERT_TRUE(put_tree(env.tree().card, "包", files));
    ASSERT_EQ(make_seed("mktorrent -l 15", env.tree().card, env.tree().card + "/zh.torrent", "包"), 0);
    const std::string seed = std::string(ENGINE_ENV_FOLDER) + "zh.torrent";
    const std::string folder = ENGINE_ENV_FOLDER;
    const std::vector<uint32_t> selected = {0, 1};
    uint32_t id = 0;
    ASSERT_EQ(qv_create_bt_task(seed.c_str(), static_cast<uint32_t>(seed.size()), folder.c_str(),
                                static_cast<uint32_t>(folder.size()), selected.data(),
                                static_cast<uint32_t>(selected.size()), 2, &id),
              0);
    ASSERT_EQ(qv_start_task(id), 0);
    EngineTaskInfo info = wait_task_end(id);
    EXPECT_EQ(info.state, TASK_STATE_SUCCEEDED) << info.failure_code;
    for (uint32_t index : selected) {
        BtSubFileInfo row{};
        ASSERT_EQ(qv_get_bt_sub_file_info(id, index, &row), 0) << index;
        EXPECT_EQ(row.progress, 100u) << index;
    }
    EXPECT_EQ(info.file_size, 110001u);
}

}  // namespace
