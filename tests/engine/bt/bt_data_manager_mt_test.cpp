// The BT data manager on the running engine loop with its file threads, fed by a scripted pipe
// from the seed's source tree. Multi-file seeds made by mktorrent and by transmission-create
// (pieces over sub-file edges, an empty file, an unselected neighbour) complete; transmission-show
// and aria2c's piece check confirm the tree, and the store's files are gone. Files found in a
// sub-file's place, scheduling, windows and refused data.
#include "engine/bt/bt_data_manager.h"
#include "base/settings/settings.h"
#include "engine/net/pipe_interface.h"
#include "engine/engine_status.h"
#include "engine/name_claim.h"
#include "tests/engine/net/support/servers.h"
#include "tests/engine/bt/support/bt_download.h"
#include "tests/engine/bt/support/bt_seed.h"
#include "tests/engine/bt/support/seed_build.h"
#include "tests/engine/bt/support/seed_tools.h"
#include "tests/engine/support/data_path_env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* kSave = "\\Storage Card\\dl\\";

// Pieces of 32 KiB: a.bin / n.bin / s/b.bin / z.bin meet inside pieces; e.txt is empty.
const std::vector<TreeFile> kTree = {
    {"a.bin", 50000}, {"e.txt", 0}, {"n.bin", 30000}, {"s/b.bin", 70001}, {"z.bin", 16384}};

class BtDataManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The test's steps come faster than the task's one-second passes.
        ASSERT_EQ(settings_preset_int("bt.sub_file_idle_ticks", 1000000), 0);
        ASSERT_EQ(env.start(), 0);
        env.run([] { bt_data_manager_module_init(); });
        src = env.card() + "src";
        ASSERT_TRUE(put_tree(src, "pack", kTree));
    }

    void TearDown() override
    {
        if (d) {
            env.run([&] { bt_download_stop(d.get()); });
            EXPECT_TRUE(env.wait_until([&] { return !d->ready || d->released; }));
            env.run([&] { bt_download_end(d.get()); });
        }
        env.run([] { bt_data_manager_module_uninit(); });
        env.stop();
        settings_preset_clear();
    }

    int make(const std::string& maker)
    {
        return make_seed(maker, src, env.card() + "pack.torrent", "pack");
    }

    std::string seed() { return read_linux_file(env.card() + "pack.torrent"); }

    // The index of a sub-file by its path below the tree.
    uint32_t index_of(const std::string& path)
    {
        uint32_t found = UINT32_MAX;
        env.run([&] {
            TorrentParser parser{};
            Torrent* t = nullptr;
            ASSERT_EQ(torrent_module_init(&parser, &TORRENT_PARSER_ENGINE), 0);
            ASSERT_EQ(load_seed_bytes(&parser, seed(), nullptr, &t), 0);
            for (uint32_t i = 0; i < torrent_get_file_count(t); ++i)
                if (sub_file_path(t, i) == "pack/" + path)
                    found = i;
            torrent_destroy(t);
            torrent_module_uninit(&parser);
        });
        return found;
    }

    int32_t begin(const std::vector<uint32_t>* selected)
    {
        d = std::make_unique<BtDownload>();
        int32_t rc = -1;
        env.run([&] { rc = bt_download_begin(d.get(), &pipes, seed(), src, selected, kSave); });
        return rc;
    }

    std::string out(const std::string& path) { return env.card() + "dl/pack/" + path; }

    DataPathEnv env;
    ScriptedPipes pipes;
    std::string src;
    std::unique_ptr<BtDownload> d;
};

TEST_F(BtDataManagerTest, SeedsOfBothMakersCompleteAndOutsideToolsConfirmTheTree)
{
    const char* makers[] = {"mktorrent -l 15", "transmission-create -s 32"};
    for (const char* maker : makers) {
        SCOPED_TRACE(maker);
        ASSERT_EQ(make(maker), 0);
        // transmission-create leaves the empty file out of its seed.
        std::vector<uint32_t> selected;
        size_t in_seed = 0;
        for (const TreeFile& f : kTree) {
            uint32_t i = index_of(f.path);
            in_seed += i != UINT32_MAX ? 1 : 0;
            if (i != UINT32_MAX && f.path != "n.bin")
                selected.push_back(i);
        }
        ASSERT_GE(in_seed, kTree.size() - 1);
        ASSERT_EQ(begin(&selected), 0);
        std::string store;
        env.run([&] {
            ASSERT_EQ(bt_download_run(d.get()), 0);
            store = env.card() + "dl/pack/" + std::string(d->dm.checker.store->name);
        });
        ASSERT_TRUE(env.wait_until([&] { return d->released; }, 60000)) << "status " << d->dm.status;
        EXPECT_EQ(d->final_status, BT_DM_SUCCEEDED);
        EXPECT_EQ(d->all_ended, 1);
        // Every non-empty selected sub-file ended well once; an empty one was done at creation.
        EXPECT_EQ(d->ended.size(), selected.size() - (in_seed - 4));
        for (auto& [index, code] : d->ended)
            EXPECT_EQ(code, 0) << index;

        for (const TreeFile& f : kTree) {
            SCOPED_TRACE(f.path);
            if (index_of(f.path) == UINT32_MAX)
                continue;
            if (f.path == "n.bin") {
                EXPECT_FALSE(linux_exists(out(f.path)));
                continue;
            }
            ASSERT_TRUE(linux_exists(out(f.path)));
            EXPECT_TRUE(read_linux_file(out(f.path)) == read_linux_file(src + "/pack/" + f.path));
            EXPECT_FALSE(linux_exists(out(f.path) + ".kx"));
            EXPECT_FALSE(linux_exists(out(f.path) + ".kx.cfg"));
        }
        EXPECT_FALSE(linux_exists(store));
        EXPECT_FALSE(linux_exists(store + ".cfg"));

        // transmission-show's list names what is on the disk, at its sizes.
        Shown shown = show(env.card() + "pack.torrent");
        EXPECT_EQ(shown.files.size(), in_seed);
        for (const TreeFile& f : kTree)
            if (f.path != "n.bin" && index_of(f.path) != UINT32_MAX) {
                struct stat st{};
                ASSERT_EQ(stat(out(f.path).c_str(), &st), 0);
                EXPECT_EQ(static_cast<size_t>(st.st_size), f.size);
            }
        // aria2c checks every piece, the boundary ones with the neighbour the user has.
        ASSERT_TRUE(write_linux_file(out("n.bin"), read_linux_file(src + "/pack/n.bin")));
        std::string log;
        EXPECT_TRUE(run_program({"timeout", "60", "aria2c", "--check-integrity=true", "--hash-check-only=true",
                                 "--console-log-level=error", "-d", env.card() + "dl", env.card() + "pack.torrent"},
                                &log))
            << log;

        env.run([&] { bt_download_end(d.get()); });
        d.reset();
        ASSERT_EQ(system(("rm -rf '" + env.card() + "dl'").c_str()), 0);
    }
}

TEST_F(BtDataManagerTest, FilesFoundInASubFilesPlace)
{
    ASSERT_EQ(make("mktorrent -l 15"), 0);
    const std::string a = src + "/pack/a.bin";
    uint32_t ia = index_of("a.bin");
    std::string flipped = read_linux_file(a);
    flipped[1234] = static_cast<char>(flipped[1234] ^ 1);
    const struct {
        const char* what;
        std::string content;
        int32_t rc;
    } cases[] = {
        {"its finished content", read_linux_file(a), 0},
        {"its size, one byte differs", flipped, DT_ERR_FILE_EXIST},
        {"another size", "something else", DT_ERR_FILE_EXIST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Pieces over a sub-file's edges are checked with the neighbours' finished files: for a
        // finished a.bin, the whole tree is in place.
        ASSERT_EQ(system(("rm -rf '" + env.card() + "dl'").c_str()), 0);
        if (c.rc == 0) {
            ASSERT_EQ(system(("mkdir -p '" + env.card() + "dl' && cp -r '" + src + "/pack' '" + env.card() + "dl/'").c_str()), 0);
        }
        ASSERT_TRUE(put_tree(env.card() + "dl", "pack", {{"a.bin", 0}}));
        ASSERT_TRUE(write_linux_file(out("a.bin"), c.content));
        ASSERT_EQ(begin(nullptr), c.rc);
        if (c.rc == 0) {
            env.run([&] { EXPECT_EQ(bt_data_manager_get_sub_file_status(&d->dm, ia), BT_SUB_DONE); });
            env.run([&] { bt_download_stop(d.get()); });
            ASSERT_TRUE(env.wait_until([&] { return d->released; }));
        }
        env.run([&] { bt_download_end(d.get()); });
        d.reset();
        // Never deleted nor changed.
        EXPECT_TRUE(read_linux_file(out("a.bin")) == c.content);
    }
    ASSERT_EQ(unlink(out("a.bin").c_str()), 0);

    // A ".kx" alone whose name a live download of another task holds is that download's file:
    // kept, and the sub-file does not take it.
    NameClaim other;
    name_claim_init(&other);
    env.run([&] { ASSERT_EQ(name_claim_take(&other, "\\Storage Card\\dl\\pack\\", "a.bin"), 0); });
    ASSERT_TRUE(write_linux_file(out("a.bin.kx"), "another's"));
    ASSERT_EQ(begin(nullptr), 0);
    env.run([&] { ASSERT_EQ(bt_download_run(d.get()), 0); });
    EXPECT_TRUE(env.wait_until([&] {
        for (const auto& [index, code] : d->ended)
            if (index == ia)
                return code == DT_ERR_FILE_EXIST;
        return false;
    }));
    env.run([&] { bt_download_stop(d.get()); });
    ASSERT_TRUE(env.wait_until([&] { return d->released; }));
    env.run([&] { bt_download_end(d.get()); });
    d.reset();
    env.run([&] { name_claim_release(&other); });
    EXPECT_EQ(read_linux_file(out("a.bin.kx")), "another's");
    // The other sub-files' progress goes with the folder.
    ASSERT_EQ(system(("rm -rf '" + env.card() + "dl' && mkdir -p '" + env.card() + "dl/pack'").c_str()), 0);

    // A ".kx" without its ".kx.cfg" (and the reverse) is ours, half made: deleted.
    ASSERT_TRUE(write_linux_file(out("a.bin.kx"), "partial"));
    ASSERT_TRUE(write_linux_file(out("z.bin.kx.cfg"), "state"));
    ASSERT_EQ(begin(nullptr), 0);
    EXPECT_FALSE(linux_exists(out("a.bin.kx")));
    EXPECT_FALSE(linux_exists(out("z.bin.kx.cfg")));
    EXPECT_TRUE(linux_exists(out("e.txt")));  // the empty sub-file is made at once
}

TEST_F(BtDataManagerTest, SchedulingWindowsAndRefusedData)
{
    // Four sub-files of 10, 30, 20 and 40 bytes: the first pass starts 40, 30 and 20.
    std::string small = multi_file_seed("m", {file_entry(10, {"w"}), file_entry(30, {"x"}), file_entry(20, {"y"}),
                                              file_entry(40, {"z"})},
                                        100);
    d = std::make_unique<BtDownload>();
    env.run([&] {
        ASSERT_EQ(bt_download_begin(d.get(), &pipes, small, src, nullptr, kSave), 0);
        bt_data_manager_periodic(&d->dm);
        EXPECT_EQ(bt_data_manager_get_sub_file_status(&d->dm, 0), BT_SUB_NOT_STARTED);
        for (uint32_t i : {1u, 2u, 3u})
            EXPECT_EQ(bt_data_manager_get_sub_file_status(&d->dm, i), BT_SUB_DOWNLOADING) << i;
        EXPECT_EQ(d->loaded, (std::vector<uint32_t>{3, 1, 2}));
    });
    env.run([&] { bt_download_end(d.get()); });
    ASSERT_TRUE(env.wait_until([&] { return d->released; }));
    d.reset();

    // Two units for a window: a sub-file of five units is handed out as 2, 2 and 1.
    env.run([] {
        ASSERT_EQ(settings_set_string("bt.max_cur_downloading_size", "32768"), 0);
        bt_data_manager_module_init();
    });
    std::string big = multi_file_seed("b", {file_entry(70000, {"big"}), file_entry(5, {"tiny"})}, 70005);
    d = std::make_unique<BtDownload>();
    env.run([&] {
        ASSERT_EQ(bt_download_begin(d.get(), &pipes, big, src, nullptr, kSave), 0);
        bt_data_manager_periodic(&d->dm);
        // The big one started alone: it reaches the limit.
        EXPECT_EQ(bt_data_manager_get_sub_file_status(&d->dm, 1), BT_SUB_NOT_STARTED);
        // Fed through a sub-file pipe, whose data is left to the sub-file's own block checks (the
        // seed's piece hashes are zeros).
        PipeBinding sub{};
        pipe_binding_init(&sub, PIPE_OWNER_BT_SUB_FILE, 0, &d->dm.table, pipe_interface_bt_sub_file());
        ScriptedPipe* p = pipes.make('s', PIPE_KIND_HTTP, &d->resource, &sub);
        p->head.owner = &d->dm;
        const PipeInterface* t = pipe_interface_bt_sub_file();
        DispatcherSource source{};
        bt_data_manager_source(&d->dm, &source);
        // The big sub-file's last piece also holds the tiny one's byte: its units 4 and 5 are
        // asked for at once (the piece store's), apart from the windows.
        std::vector<std::pair<uint32_t, uint32_t>> windows;
        for (int round = 0; round < 4; ++round) {
            RangeList todo;
            range_list_init(&todo);
            source.ranges_to_dispatch(source.context, &todo);
            range_list_clear(&todo);
            Range r = d->dm.window;
            if (!windows.empty() && windows.back() == std::make_pair(r.first, r.count))
                break;
            windows.push_back({r.first, r.count});
            for (uint32_t u = r.first; u < r.first + r.count; ++u) {
                uint32_t size = 16384;
                void* buffer = nullptr;
                ASSERT_EQ(t->take_buffer(&p->head, &size, &buffer), 0);
                uint32_t length = u == 4 ? 70000 - 4 * 16384 : 16384;
                Range unit{u, 1};
                EXPECT_EQ(t->put_data(&p->head, &unit, &buffer, length, size, &d->resource), 0);
            }
        }
        EXPECT_EQ(windows, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 2}, {2, 2}, {4, 1}}));

        // A sub-file pipe's data that is not whole units and does not end the sub-file is dropped.
        const PipeInterface* s = t;
        EXPECT_EQ(s->file_size(&p->head), 70000u);
        EXPECT_NE(s->report_file_size(&p->head, 70001), 0);
        uint32_t size = 16384;
        void* buffer = nullptr;
        ASSERT_EQ(s->take_buffer(&p->head, &size, &buffer), 0);
        Range unit{1, 1};
        EXPECT_EQ(s->put_data(&p->head, &unit, &buffer, 100, size, &d->resource), DATA_MANAGER_LENGTH_MISFIT);
        EXPECT_EQ(buffer, nullptr);
        Range in{1, 1};
        Range mapped{};
        s->owner_to_pipe_range(&p->head, &in, &mapped);
        EXPECT_EQ(mapped.first, 1u);
    });
}

}  // namespace

namespace {

TEST_F(BtDataManagerTest, ASubFileWithoutSpeedFailsAndTheTorrentEndsFailed)
{
    env.run([] {
        ASSERT_EQ(settings_set_int("bt.sub_file_idle_ticks", 3), 0);
        bt_data_manager_module_init();
    });
    std::string one = multi_file_seed("i", {file_entry(40000, {"x"}), file_entry(0, {"empty"})}, 40000);
    d = std::make_unique<BtDownload>();
    env.run([&] {
        ASSERT_EQ(bt_download_begin(d.get(), &pipes, one, src, nullptr, kSave), 0);
        bt_data_manager_periodic(&d->dm);
    });
    // Passes count only once its file is open.
    ASSERT_TRUE(env.wait_until([&] { return bt_data_manager_record(&d->dm, 0)->loading == BT_LOAD_OPEN; }));
    env.run([&] {
        for (int pass = 0; pass < 2; ++pass)
            bt_data_manager_periodic(&d->dm);
        EXPECT_EQ(bt_data_manager_get_sub_file_status(&d->dm, 0), BT_SUB_DOWNLOADING);
        bt_data_manager_periodic(&d->dm);
        EXPECT_EQ(bt_data_manager_get_sub_file_status(&d->dm, 0), BT_SUB_FAILED);
        EXPECT_EQ(bt_data_manager_get_sub_file_error(&d->dm, 0), BT_ERR_SUB_FILE_IDLE);
        EXPECT_EQ(bt_data_manager_get_sub_file_status(&d->dm, 1), BT_SUB_DONE);
        bt_data_manager_periodic(&d->dm);
        EXPECT_EQ(bt_data_manager_get_status(&d->dm), uint32_t{BT_ERR_SUB_FILE_FAILED});
    });
    EXPECT_EQ(d->ended, (std::vector<std::pair<uint32_t, int32_t>>{{0, BT_ERR_SUB_FILE_IDLE}}));
    EXPECT_EQ(d->all_ended, 0);
    // A failed sub-file keeps its files.
    ASSERT_TRUE(env.wait_until([&] { return bt_data_manager_record(&d->dm, 0)->loading == BT_LOAD_NONE; }));
    EXPECT_TRUE(linux_exists(env.card() + "dl/i/x.kx"));
}

}  // namespace
