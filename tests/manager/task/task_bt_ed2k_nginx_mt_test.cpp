// Torrents and ed2k links through the manager's public calls, with the real engine on loopback:
// a mktorrent seed whose sub-files the fake BT hub knows and the fake server hub finds on nginx
// mirrors (their ids and block hashes computed by coreutils), and an ed2k link made by rhash with
// its part hashes and a web source on nginx. Both arrive byte-identical (sha256sum), only the
// chosen sub-files of the torrent are fetched, the sub-file records follow the engine, and a
// restart finds both tasks with their names and sizes.
#include "manager/manager_status.h"
#include "manager/mgr_start.h"
#include "manager/qvm_api.h"
#include "manager/seed/seed_reader.h"
#include "engine/bt/torrent_status.h"
#include "engine/engine_api.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/pools.h"
#include "tests/engine/bt/support/bt_seed.h"
#include "tests/engine/bt/support/seed_mirrors.h"
#include "tests/engine/bt/support/seed_tools.h"
#include "tests/engine/emule/support/rhash_oracle.h"
#include "tests/engine/net/support/fake_hubs.h"
#include "tests/engine/net/support/servers.h"
#include "tests/manager/support/manager_env.h"

#include "base/settings/settings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

constexpr const char* kFolder = "\\Storage Card";
constexpr const char* kDownloads = "\\Storage Card\\dl";
constexpr const char* kSeed = "\\Storage Card\\pack.torrent";
// In seed order (mktorrent sorts the paths); the task takes a.bin and s/c.bin.
const std::vector<TreeFile> kFiles = {{"a.bin", 700001}, {"b.bin", 1200000}, {"s/c.bin", 400003}};
const std::vector<uint32_t> kChosen = {2, 0};
constexpr uint64_t kEd2kSize = 2 * 9728000 + 4321;  // three parts

QvmTaskInfo info_of(uint32_t id)
{
    QvmTaskInfo info{};
    info.state = 99;
    (void)qvm_get_task_info(id, &info);
    return info;
}

class BtEd2k : public ::testing::Test {
protected:
    void SetUp() override
    {
        src_ = tree_.top + "/src";
        ASSERT_TRUE(put_tree(src_, "pack", kFiles));
        ASSERT_EQ(make_seed("mktorrent -l 15", src_, tree_.card + "/pack.torrent", "pack"), 0);
        ASSERT_TRUE(hubs_.start()) << hubs_.error();
        hubs_.preset_settings();
        SeedMirrors mirrors;
        ASSERT_TRUE(mirrors.put(nginx_, src_, kFiles));
        ed2k_source_ = nginx_.root() + "/e/movie.bin";
        ASSERT_TRUE(nginx_.put("e/movie.bin", ""));
        write_pattern_file(ed2k_source_, kEd2kSize, 51);
        ASSERT_TRUE(nginx_.start()) << nginx_.error();
        ASSERT_TRUE(mirrors.announce(hubs_, nginx_));
        ASSERT_EQ(mkdir((tree_.card + "/dl").c_str(), 0755), 0);
    }
    void TearDown() override
    {
        if (mgr_is_started()) {
            EXPECT_EQ(qvm_uninit(), 0);
        }
        settings_preset_clear();
    }
    void start()
    {
        // Downloads with loopback as the machine's only interface.
        ASSERT_TRUE(printf_file(tree_.card + "/qvm.cfg",
                                simulated_connection() + "system.max_running_tasks=3\nsystem.task_auto_start=1\n"));
        ASSERT_EQ(qvm_init(kFolder, static_cast<uint32_t>(std::strlen(kFolder))), 0);
        wait_task_list();
    }
    void restart()
    {
        ASSERT_EQ(qvm_uninit(), 0);
        ASSERT_EQ(qvm_init(kFolder, static_cast<uint32_t>(std::strlen(kFolder))), 0);
        wait_task_list();
    }
    uint32_t add_torrent(const std::vector<uint32_t>& chosen, uint32_t start_paused = 0)
    {
        QvmCreateTaskParam p{};
        p.start_paused = start_paused;
        p.kind = QVM_KIND_BT;
        p.seed_path = kSeed;
        p.seed_path_length = static_cast<uint32_t>(std::strlen(kSeed));
        p.save_folder = kDownloads;
        p.save_folder_length = static_cast<uint32_t>(std::strlen(kDownloads));
        p.selected_files = chosen.data();
        p.selected_count = static_cast<uint32_t>(chosen.size());
        uint32_t id = 0;
        EXPECT_EQ(qvm_create_task(&p, &id), 0);
        return id;
    }
    std::string ed2k_link() const
    {
        std::string web = "http://127.0.0.1:" + std::to_string(nginx_.http_port()) + "/e/movie.bin";
        return rhash_link_with(ed2k_source_, {part_hash_piece(rhash_part_hashes(ed2k_source_)), "s=" + web});
    }
    // The user interface's way: the name the link suggests, then the task.
    uint32_t add_ed2k(const std::string& link)
    {
        char name[256] = {};
        uint32_t length = sizeof name;
        EXPECT_EQ(qvm_get_file_name_from_url(link.c_str(), static_cast<uint32_t>(link.size()), name, &length, nullptr), 0);
        QvmCreateTaskParam p{};
        p.kind = QVM_KIND_ED2K;
        p.url = link.c_str();
        p.url_length = static_cast<uint32_t>(link.size());
        p.file_name = name;
        p.file_name_length = length;
        p.save_folder = kDownloads;
        p.save_folder_length = static_cast<uint32_t>(std::strlen(kDownloads));
        uint32_t id = 0;
        EXPECT_EQ(qvm_create_task(&p, &id), 0);
        return id;
    }
    std::string fetched(const std::string& relative) const { return file_sha256(tree_.card + "/dl/" + relative); }
    std::string source(uint32_t i) const { return file_sha256(src_ + "/pack/" + kFiles[i].path); }

    DeviceTree tree_;
    std::string src_;
    std::string ed2k_source_;
    FakeHubs hubs_;
    NginxServer nginx_;
};

}  // namespace

TEST_F(BtEd2k, ATorrentsChosenFilesAndAnEd2kLinkArriveWholeAndStayListedAfterARestart)
{
    start();
    uint32_t bt = add_torrent(kChosen);
    uint32_t ed2k = add_ed2k(ed2k_link());
    ASSERT_NE(bt, 0u);
    ASSERT_NE(ed2k, 0u);
    ASSERT_TRUE(wait_until(
        [&] {
            uint32_t a = info_of(bt).state;
            uint32_t b = info_of(ed2k).state;
            return (a == QVM_TASK_SUCCEEDED || a == QVM_TASK_FAILED) && (b == QVM_TASK_SUCCEEDED || b == QVM_TASK_FAILED);
        },
        120))
        << nginx_.access_log();
    QvmTaskInfo b = info_of(bt);
    QvmTaskInfo e = info_of(ed2k);
    ASSERT_EQ(b.state, QVM_TASK_SUCCEEDED) << "failure " << b.failure_code;
    ASSERT_EQ(e.state, QVM_TASK_SUCCEEDED) << "failure " << e.failure_code;

    // Only the chosen files came, whole; the other one was never asked for.
    EXPECT_EQ(fetched("pack/a.bin"), source(0));
    EXPECT_EQ(fetched("pack/s/c.bin"), source(2));
    EXPECT_FALSE(linux_exists(tree_.card + "/dl/pack/b.bin"));
    EXPECT_EQ(nginx_.access_log().find("/m/1.bin"), std::string::npos);
    EXPECT_EQ(fetched("movie.bin"), file_sha256(ed2k_source_));
    for (const char* left : {"pack/a.bin.kx", "pack/s/c.bin.kx", "movie.bin.kx", "movie.bin.kx.cfg"})
        EXPECT_FALSE(linux_exists(tree_.card + "/dl/" + left)) << left;

    // The sub-file records as the engine left them: finished, whole.
    for (uint32_t i : {0u, 2u}) {
        QvmBtFileInfo f{};
        ASSERT_EQ(qvm_get_bt_file_info(bt, i, &f), 0) << i;
        EXPECT_EQ(f.valid, 1u);
        EXPECT_EQ(f.file_index, i);
        EXPECT_EQ(f.state, 2u) << i;
        EXPECT_EQ(f.file_size, kFiles[i].size);
        EXPECT_EQ(f.downloaded, kFiles[i].size);
    }
    QvmBtFileInfo none{};
    EXPECT_EQ(qvm_get_bt_file_info(bt, 1, &none), BT_ERR_INVALID_FILE_INDEX);
    EXPECT_STREQ(qvm_get_task_seed_path(bt), kSeed);
    EXPECT_EQ(qvm_get_task_url(ed2k), ed2k_link());

    // Listed with their names and sizes, also after a restart.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "before the restart" : "after the restart");
        b = info_of(bt);
        e = info_of(ed2k);
        EXPECT_EQ(b.state, QVM_TASK_SUCCEEDED);
        EXPECT_EQ(b.kind, QVM_KIND_BT);
        EXPECT_STREQ(b.file_name, "pack");
        EXPECT_STREQ(b.save_folder, kDownloads);
        EXPECT_EQ(b.file_size, kFiles[0].size + kFiles[2].size);
        EXPECT_EQ(b.sub_file_count, 3u);
        EXPECT_EQ(e.state, QVM_TASK_SUCCEEDED);
        EXPECT_EQ(e.kind, QVM_KIND_ED2K);
        EXPECT_STREQ(e.file_name, "movie.bin");
        EXPECT_EQ(e.file_size, kEd2kSize);
        EXPECT_EQ(e.downloaded, kEd2kSize);
        if (round == 0)
            restart();
    }
    // The same seed and link again are the same tasks.
    QvmCreateTaskParam again{};
    again.kind = QVM_KIND_BT;
    again.seed_path = kSeed;
    again.seed_path_length = static_cast<uint32_t>(std::strlen(kSeed));
    uint32_t id = 0;
    EXPECT_EQ(qvm_create_task(&again, &id), TASK_ALREADY_EXIST);
}

// Deleting a BT task with its files removes every file the task made and only those: each chosen
// sub-file's finished, ".kx" and ".kx.cfg" files, the piece store's hash-named ".tmp" and
// ".tmp.cfg", and the folders they leave empty. A file in the place of a sub-file that was not
// chosen, any other file, a store file outside the title's folder and the target of a link in a
// sub-file's place stay. Deleted without its files, a task leaves them all; a whole download
// deleted with its files leaves nothing of the torrent's folder.
TEST_F(BtEd2k, DeletingWithFilesRemovesWhatTheTaskMadeAndNothingElse)
{
    start();
    TorrentSeedInfo* seed = nullptr;
    ASSERT_EQ(qvm_get_torrent_info(kSeed, 2, &seed), 0);
    std::string hash;
    for (uint8_t b : seed->info_hash) {
        static const char digits[] = "0123456789ABCDEF";
        hash += digits[b >> 4];
        hash += digits[b & 15];
    }
    ASSERT_EQ(qvm_free_torrent_info(seed), 0);
    const std::string dl = tree_.card + "/dl/";
    const std::vector<std::string> made = {"pack/a.bin.kx", "pack/a.bin.kx.cfg", "pack/s/c.bin",
                                           "pack/" + hash + ".tmp", "pack/" + hash + ".tmp.cfg"};
    const std::vector<std::string> foreign = {"pack/b.bin", "pack/notes.txt", hash + ".tmp.cfg", "other.bin"};
    auto lay_out = [&] {
        std::filesystem::create_directories(dl + "pack/s");
        for (const std::string& f : made)
            ASSERT_TRUE(write_linux_file(dl + f, "made")) << f;
        for (const std::string& f : foreign)
            ASSERT_TRUE(write_linux_file(dl + f, "foreign")) << f;
        // A link in the place of a chosen sub-file's data file, to a file outside the folder.
        ASSERT_TRUE(write_linux_file(tree_.card + "/outside.bin", "outside"));
        ASSERT_EQ(symlink((tree_.card + "/outside.bin").c_str(), (dl + "pack/s/c.bin.kx").c_str()), 0);
    };

    uint32_t kept = add_torrent(kChosen, 1);
    ASSERT_NE(kept, 0u);
    lay_out();
    ASSERT_EQ(qvm_delete_task(kept, 0), 0);
    for (const std::string& f : made)
        EXPECT_TRUE(linux_exists(dl + f)) << f;
    ASSERT_EQ(unlink((dl + "pack/s/c.bin.kx").c_str()), 0);

    uint32_t id = add_torrent(kChosen, 1);
    ASSERT_NE(id, 0u);
    lay_out();
    ASSERT_EQ(qvm_delete_task(id, 1), 0);
    for (const std::string& f : made)
        EXPECT_FALSE(linux_exists(dl + f)) << f;
    struct stat st{};
    EXPECT_NE(lstat((dl + "pack/s/c.bin.kx").c_str(), &st), 0) << "the link stays";
    EXPECT_FALSE(linux_exists(dl + "pack/s")) << "the emptied sub-folder stays";
    for (const std::string& f : foreign)
        EXPECT_EQ(read_linux_file(dl + f), "foreign") << f;
    EXPECT_EQ(read_linux_file(tree_.card + "/outside.bin"), "outside");

    // A whole download, deleted with its files: the torrent's folder goes; the others' files stay.
    for (const std::string& f : {std::string("pack/b.bin"), std::string("pack/notes.txt")})
        ASSERT_EQ(unlink((dl + f).c_str()), 0);
    uint32_t whole = add_torrent(kChosen);
    ASSERT_NE(whole, 0u);
    ASSERT_TRUE(wait_until([&] { return info_of(whole).state == QVM_TASK_SUCCEEDED || info_of(whole).state == QVM_TASK_FAILED; },
                           120))
        << nginx_.access_log();
    ASSERT_EQ(info_of(whole).state, QVM_TASK_SUCCEEDED) << "failure " << info_of(whole).failure_code;
    EXPECT_EQ(fetched("pack/a.bin"), source(0));
    ASSERT_EQ(qvm_delete_task(whole, 1), 0);
    EXPECT_FALSE(linux_exists(dl + "pack"));
    EXPECT_EQ(read_linux_file(dl + "other.bin"), "foreign");
    EXPECT_EQ(read_linux_file(dl + hash + ".tmp.cfg"), "foreign");
}
