// Crash safety of a torrent download: a child process downloads a multi-file torrent through the
// BT data manager (scripted pipe, resuming from whatever its files say) and is killed with
// SIGKILL at random moments. After every kill each sub-file's state file reads back and every
// range it records holds the right bytes, and the piece store's state file reads back whole with
// every unit it records holding that unit's bytes in its slot. The last run, left alone, ends
// with the selected files identical to the sources, confirmed piece by piece by aria2c, and
// without the store's files.
//
// The child is this test program again, running only BtStorageCrash.Child with KV_CRASH_DIR set.
#include "base/settings/settings.h"
#include "tests/base/support/child_process.h"
#include "tests/engine/bt/support/bt_download.h"
#include "tests/engine/bt/support/bt_seed.h"
#include "tests/engine/bt/support/bt_task_calls.h"
#include "tests/engine/bt/support/seed_tools.h"
#include "tests/engine/net/support/servers.h"
#include "tests/engine/support/crash_runs.h"
#include "tests/engine/support/data_path_env.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kKills = 12;
constexpr uint32_t kUnit = 16384;
constexpr const char* kSave = "\\Storage Card\\dl\\";

// Pieces of 64 KiB; n.bin is not selected, e.txt is empty.
const std::vector<TreeFile> kTree = {
    {"a.bin", 200001}, {"e.txt", 0}, {"n.bin", 100000}, {"s/b.bin", 3000000}, {"z.bin", 1000003}};

pid_t spawn_child(const std::string& dir)
{
    return spawn_test_child("BtStorageCrash.Child", {"KV_CRASH_DIR=" + dir});
}

uint32_t word_at(const std::string& bytes, size_t i)
{
    uint32_t w = 0;
    for (int k = 3; k >= 0; --k)
        w = (w << 8) | static_cast<uint8_t>(bytes[i * 4 + k]);
    return w;
}

// The piece store's state file in the folder, or "".
std::string store_state_file(const std::string& folder)
{
    std::string cfg;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return cfg;
    for (dirent* e = readdir(dir); e != nullptr; e = readdir(dir)) {
        std::string name = e->d_name;
        if (name.size() > 8 && name.compare(name.size() - 8, 8, ".tmp.cfg") == 0)
            cfg = folder + name;
    }
    closedir(dir);
    return cfg;
}

// The piece store's state file, if there is one, decodes whole, and each unit it records lies in
// its slot of the temporary file with the bytes of the torrent's stream (units counted per
// sub-file, as the table does).
void check_store(const std::string& folder, const std::vector<std::string>& sources)
{
    std::string cfg = store_state_file(folder);
    if (cfg.empty())
        return;
    std::string s = read_linux_file(cfg);
    std::string tmp = read_linux_file(cfg.substr(0, cfg.size() - 4));
    ASSERT_EQ(s.size() % 4, 0u);
    size_t words = s.size() / 4;
    ASSERT_GE(words, 6u);
    ASSERT_EQ(word_at(s, 0), 2u);
    ASSERT_EQ(word_at(s, 1), kUnit);
    size_t i = 2;
    i += 1 + 2 * size_t{word_at(s, i)};
    ASSERT_LT(i, words);
    i += 1 + 2 * size_t{word_at(s, i)};
    ASSERT_LT(i + 1, words);
    uint32_t next = word_at(s, i);
    uint32_t elements = word_at(s, i + 1);
    ASSERT_EQ(next, elements);
    i += 2;
    ASSERT_EQ(words, i + 3 * size_t{elements}) << "the state file is not one whole image";
    // Units of the torrent's range space, sub-file by sub-file.
    std::vector<std::pair<uint32_t, std::string>> starts;
    uint32_t first = 0;
    for (const std::string& path : sources) {
        starts.push_back({first, path});
        uint64_t size = read_linux_file(path).size();
        first += static_cast<uint32_t>((size + kUnit - 1) / kUnit);
    }
    for (uint32_t k = 0; k < elements; ++k, i += 3) {
        uint32_t unit = word_at(s, i);
        uint32_t slot = word_at(s, i + 2);
        size_t f = starts.size() - 1;
        while (f > 0 && starts[f].first > unit)
            --f;
        std::string content = read_linux_file(starts[f].second);
        std::string want = content.substr(size_t{unit - starts[f].first} * kUnit, kUnit);
        ASSERT_GE(tmp.size(), size_t{slot} * kUnit + want.size()) << "unit " << unit;
        EXPECT_TRUE(tmp.compare(size_t{slot} * kUnit, want.size(), want) == 0) << "unit " << unit << " slot " << slot;
    }
}

}  // namespace

// The child: one run of the download, resumed from its files. Exits 0 once the torrent is done.
TEST(BtStorageCrash, Child)
{
    const char* dir = std::getenv("KV_CRASH_DIR");
    if (dir == nullptr)
        GTEST_SKIP() << "runs only as the crash test's child";
    DataPathEnv env(dir);
    // A finished torrent is not made again (its unselected neighbour's units left with the store).
    bool finished = true;
    for (const TreeFile& f : kTree)
        finished = finished && (f.path == "n.bin" || linux_exists(env.card() + "dl/pack/" + f.path));
    if (finished)
        std::_Exit(0);
    EXPECT_EQ(settings_preset_int("bt.sub_file_idle_ticks", 1000000), 0);
    // Writes start after a few buffered units, so that a run killed early has some on the disk.
    EXPECT_EQ(settings_preset_int("data_receiver.max_flush_unit_num", 8), 0);
    ASSERT_EQ(env.start(), 0);
    ScriptedPipes pipes;
    BtDownload d;
    d.per_step = 1;
    d.interval_ms = 20;  // 16 KiB per step: about 0.8 MB/s, so that a run is killed mid-way
    int32_t rc = -1;
    const std::string seed = read_linux_file(env.card() + "pack.torrent");
    env.run([&] {
        bt_data_manager_module_init();
        TorrentParser parser{};
        Torrent* all = nullptr;
        ASSERT_EQ(torrent_module_init(&parser, &TORRENT_PARSER_ENGINE), 0);
        ASSERT_EQ(load_seed_bytes(&parser, seed, nullptr, &all), 0);
        std::vector<uint32_t> selected;
        for (uint32_t i = 0; i < torrent_get_file_count(all); ++i)
            if (sub_file_path(all, i) != "pack/n.bin")
                selected.push_back(i);
        torrent_destroy(all);
        torrent_module_uninit(&parser);
        rc = bt_download_begin(&d, &pipes, seed, env.card() + "src", &selected, kSave);
        if (rc == 0)
            rc = bt_download_run(&d);
    });
    if (rc != 0) {
        ADD_FAILURE() << "the download could not start: " << rc;
        std::_Exit(11);
    }
    ASSERT_TRUE(env.wait_until([&] { return d.released; }, 120000));
    std::_Exit(d.final_status == BT_DM_SUCCEEDED ? 0 : 10);
}

TEST(BtStorageCrash, KilledAtRandomMomentsEveryResumeEndsWithAVerifiedTree)
{
    if (std::getenv("KV_CRASH_DIR") != nullptr)
        GTEST_SKIP();
#if defined(KV_TSAN)
    GTEST_SKIP() << "one process per run; the threads are covered by the other tests";
#endif
    DataPathEnv tree;  // the folders only; the children run the engine
    const std::string card = tree.card();
    const std::string top = card.substr(0, card.size() - std::string("/card/").size());
    ASSERT_TRUE(put_tree(card + "src", "pack", kTree));
    ASSERT_EQ(make_seed("mktorrent -l 16", card + "src", card + "pack.torrent", "pack"), 0);
    const std::string out = card + "dl/pack/";
    const std::string src = card + "src/pack/";
    // The sources in the seed's order (mktorrent lists them sorted, as kTree is).
    std::vector<std::string> sources;
    for (const TreeFile& f : kTree)
        sources.push_back(src + f.path);

    std::string torn;
    CrashRuns runs;
    runs.spawn = [&] { return spawn_child(top); };
    runs.seed = 4242;
    runs.first_ms = 150;
    runs.span_ms = 400;
    runs.kills = kKills;
    runs.check = [&](int) {
        ASSERT_NO_FATAL_FAILURE(check_recorded_sub_files(out, src, kTree));
        // The torn image stays until the store writes again; the check is for images it wrote.
        if (torn.empty() || read_linux_file(store_state_file(out)) != torn) {
            ASSERT_NO_FATAL_FAILURE(check_store(out, sources));
        }
        // Once, the store's state file is torn as an in-place rewrite would leave it: the next
        // run must refuse it, fetch its units again and still end with a verified tree. (Done
        // while no sub-file is finished: a finished one is checked at creation with the store's
        // units of its unselected neighbour, and is refused without them.)
        bool any_finished = false;
        for (const TreeFile& f : kTree)
            any_finished = any_finished || (f.size != 0 && f.path != "n.bin" && linux_exists(out + f.path));
        std::string cfg = store_state_file(out);
        if (torn.empty() && !any_finished && !cfg.empty()) {
            std::string bytes = read_linux_file(cfg);
            torn = bytes.substr(0, bytes.size() / 2 + 1);
            ASSERT_TRUE(write_linux_file(cfg, torn));
        }
    };
    // (Slow builds may not reach a boundary piece before the last run; the refusal of torn
    // images is tested on its own in bt_storage_mt_test.)
    ASSERT_NO_FATAL_FAILURE(crash_runs_kill(runs));

    // Left alone, the last run finishes.
    ASSERT_NO_FATAL_FAILURE(crash_runs_finish(runs.spawn));
    for (const TreeFile& f : kTree) {
        SCOPED_TRACE(f.path);
        if (f.path == "n.bin") {
            EXPECT_FALSE(linux_exists(out + f.path));
            continue;
        }
        EXPECT_TRUE(read_linux_file(out + f.path) == read_linux_file(src + f.path));
        EXPECT_FALSE(linux_exists(out + f.path + ".kx"));
        EXPECT_FALSE(linux_exists(out + f.path + ".kx.cfg"));
    }
    DIR* dir = opendir(out.c_str());
    ASSERT_NE(dir, nullptr);
    for (dirent* e = readdir(dir); e != nullptr; e = readdir(dir))
        EXPECT_EQ(std::string(e->d_name).find(".tmp"), std::string::npos) << e->d_name;
    closedir(dir);
    ASSERT_TRUE(write_linux_file(out + "n.bin", read_linux_file(src + "n.bin")));
    std::string log;
    EXPECT_TRUE(run_program({"timeout", "60", "aria2c", "--check-integrity=true", "--hash-check-only=true",
                             "--console-log-level=error", "-d", card + "dl", card + "pack.torrent"},
                            &log))
        << log;
}
