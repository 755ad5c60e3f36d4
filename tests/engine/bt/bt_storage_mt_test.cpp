// The piece checker and the piece store on the running engine loop with its file threads.
// Seeds come from mktorrent over a tree with pieces that straddle sub-file edges and an empty
// file: every piece passes against the source files and exactly the piece holding a flipped
// byte fails; boundary pieces are kept in the store's temporary file, resumed from its state
// file, refused when that file does not add up, and both files go once the task is complete.
#include "engine/bt/bt_checker.h"
#include "base/containers/byte_buffer.h"
#include "engine/bt/torrent.h"
#include "tests/engine/bt/support/bt_seed.h"
#include "tests/engine/bt/support/seed_tools.h"
#include "tests/engine/support/data_path_env.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kUnit = 16384;
constexpr const char* kStoreName = "STORE.tmp";

// Piece length 32 KiB: pieces 1 and 2 straddle a.bin / s/b.bin (with the empty file between),
// piece 4 straddles s/b.bin / z.bin.
const std::vector<TreeFile> kTree = {{"a.bin", 50000}, {"e.txt", 0}, {"s/b.bin", 70001}, {"z.bin", 16384}};

class BtStorageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(env.start(), 0);
        ASSERT_TRUE(put_tree(env.card() + "data", "pack", kTree));
        ASSERT_EQ(make_seed("mktorrent -l 15", env.card() + "data", env.card() + "pack.torrent", "pack"), 0);
        env.run([&] {
            ASSERT_EQ(torrent_module_init(&parser, &TORRENT_PARSER_ENGINE), 0);
            ASSERT_EQ(load_seed_bytes(&parser, read_linux_file(env.card() + "pack.torrent"), nullptr, &torrent), 0);
            std::vector<uint32_t> all;
            for (uint32_t i = 0; i < torrent_get_file_count(torrent); ++i)
                all.push_back(i);
            ASSERT_EQ(bt_table_build(&table, torrent, all.data(), static_cast<uint32_t>(all.size())), 0);
            range_list_init(&received);
        });
        ASSERT_EQ(table.count, kTree.size());
        for (uint32_t i = 0; i < table.count; ++i)
            paths.push_back(env.card() + "data/" + sub_file_path(torrent, i));
    }

    void TearDown() override
    {
        env.run([&] {
            if (started)
                bt_checker_release(&checker);
            range_list_clear(&received);
            bt_table_release(&table);
            torrent_destroy(torrent);
            torrent_module_uninit(&parser);
        });
        env.stop();
    }

    void start_checker()
    {
        env.run([&] {
            ASSERT_EQ(bt_checker_init(&checker, this, &kOps, &table, torrent->piece_hashes, &received,
                                      DATA_PATH_FOLDER, kStoreName),
                      0);
            started = true;
        });
    }

    // Reads a sub-file's unit from the source tree at once.
    static int32_t read_sub_file(void* owner, uint32_t index, RangeData* record, FileReadCallback, void*)
    {
        auto* t = static_cast<BtStorageTest*>(owner);
        int fd = open(t->paths[index].c_str(), O_RDONLY);
        if (fd < 0)
            return -1;
        ssize_t n = pread(fd, record->buffer, record->length, off_t{record->first} * kUnit);
        close(fd);
        return n == static_cast<ssize_t>(record->length) ? 0 : -1;
    }
    static void verdict(void* owner, uint32_t piece, const Range*, bool passed)
    {
        static_cast<BtStorageTest*>(owner)->verdicts[piece].push_back(passed);
    }
    static void stored(void* owner, const Range* unit) { static_cast<BtStorageTest*>(owner)->stored_units.push_back(unit->first); }
    static constexpr BtCheckerOps kOps = {read_sub_file, verdict, stored};

    size_t verdict_count()
    {
        size_t n = 0;
        for (auto& [piece, v] : verdicts)
            n += v.size();
        return n;
    }

    // The bytes of torrent unit u as the sources hold them (a short last unit as it is).
    std::string unit_bytes(uint32_t u)
    {
        for (uint32_t i = 0; i < table.count; ++i) {
            const BtSubFileRow& r = table.rows[i];
            if (u >= r.first_unit && u < r.first_unit + r.unit_count)
                return read_linux_file(paths[i]).substr(size_t{u - r.first_unit} * kUnit, kUnit);
        }
        return "";
    }

    void flip(uint32_t index, size_t offset)
    {
        std::string bytes = read_linux_file(paths[index]);
        bytes[offset] = static_cast<char>(bytes[offset] ^ 0x5a);
        ASSERT_TRUE(write_linux_file(paths[index], bytes));
    }

    // Hands one unit to the store and waits until it is written.
    void store_unit(uint32_t u, const std::string& bytes)
    {
        size_t before = stored_units.size();
        env.run([&] {
            Range unit{u, 1};
            ASSERT_EQ(bt_checker_store_data(&checker, &unit, reinterpret_cast<const uint8_t*>(bytes.data()),
                                            static_cast<uint32_t>(bytes.size())),
                      0);
        });
        ASSERT_TRUE(env.wait_until([&] { return stored_units.size() == before + 1; }));
    }

    std::string store_file(const char* suffix = "") { return env.card() + kStoreName + std::string(suffix); }

    DataPathEnv env;
    TorrentParser parser{};
    Torrent* torrent = nullptr;
    BtSubFileTable table{};
    RangeList received{};
    BtChecker checker{};
    bool started = false;
    std::vector<std::string> paths;
    std::map<uint32_t, std::vector<bool>> verdicts;
    std::vector<uint32_t> stored_units;
};

TEST_F(BtStorageTest, EveryPieceOfAMktorrentSeedPassesAndAFlippedByteFailsItsPieceOnly)
{
    start_checker();
    // b.bin byte 40000 lies at torrent byte 90000: piece 2 (65536..98303).
    flip(2, 40000);
    env.run([&] {
        Range all{0, bt_table_unit_count(&table)};
        ASSERT_EQ(range_list_add(&received, &all, nullptr, nullptr), 0);
        ASSERT_EQ(range_list_add(&checker.checkable, &all, nullptr, nullptr), 0);
        ASSERT_EQ(bt_checker_offer(&checker, &all), 0);
    });
    // Piece 3 shares unit 6 with the failed piece: it leaves the queue until offered again.
    ASSERT_TRUE(env.wait_until([&] { return verdict_count() == 4 && checker.job == nullptr; }));
    EXPECT_EQ(table.piece_count, 5u);
    for (uint32_t p : {0u, 1u, 2u, 4u}) {
        SCOPED_TRACE(p);
        ASSERT_EQ(verdicts[p].size(), 1u);
        EXPECT_EQ(verdicts[p][0], p != 2);
    }
    EXPECT_EQ(verdicts.count(3), 0u);
    env.run([&] {
        Range unit{8, 1};  // the end of b.bin: piece 3 only
        ASSERT_EQ(bt_checker_offer(&checker, &unit), 0);
    });
    ASSERT_TRUE(env.wait_until([&] { return verdicts[3].size() == 1; }));
    EXPECT_TRUE(verdicts[3][0]);
    // Put right, piece 2 passes when offered again.
    flip(2, 40000);
    env.run([&] {
        Range unit{5, 1};
        ASSERT_EQ(bt_checker_offer(&checker, &unit), 0);
    });
    ASSERT_TRUE(env.wait_until([&] { return verdicts[2].size() == 2; }));
    EXPECT_TRUE(verdicts[2][1]);
    EXPECT_EQ(verdict_count(), table.piece_count + 1);
}

TEST_F(BtStorageTest, BoundaryPiecesAreCheckedFromTheStoreAndResumedFromItsStateFile)
{
    start_checker();
    // Starting b.bin makes piece 1 (its first byte) and piece 3 (the byte after it) boundary
    // pieces; their units are wanted by the store and all of them must be fetched.
    env.run([&] {
        ASSERT_EQ(bt_checker_add_sub_file(&checker, 2), 0);
        EXPECT_TRUE(bt_checker_is_boundary(&checker, 1));
        EXPECT_FALSE(bt_checker_is_boundary(&checker, 2));
        EXPECT_TRUE(bt_checker_is_boundary(&checker, 3));
        // Piece 4 lies in z.bin's only unit, which piece 3 made wanted: read from the store too.
        EXPECT_TRUE(bt_checker_is_boundary(&checker, 4));
        EXPECT_EQ(range_list_total(&checker.refetch), range_list_total(&checker.store->wanted));
    });
    std::vector<uint32_t> wanted;
    env.run([&] {
        for (RangeNode* n = range_list_first(&checker.store->wanted); n != nullptr; n = range_list_next(n))
            for (uint32_t u = n->first; u < n->first + n->count; ++u)
                wanted.push_back(u);
    });
    // Piece 1: a.bin's units 2 and 3 (its padded last unit) and b.bin's first; piece 3: b.bin's
    // last three units and z.bin's.
    ASSERT_EQ(wanted, (std::vector<uint32_t>{2, 3, 4, 6, 7, 8, 9}));
    // Unit 6 arrives corrupted in its last bytes, the ones piece 3 holds (torrent byte 98768).
    for (uint32_t u : {6u, 2u, 3u, 4u, 7u, 8u, 9u}) {
        std::string bytes = unit_bytes(u);
        if (u == 6)
            bytes[16000] = static_cast<char>(bytes[16000] ^ 1);
        ASSERT_NO_FATAL_FAILURE(store_unit(u, bytes));
    }
    env.run([&] {
        EXPECT_EQ(checker.refetch.count, 0u);
        Range none{0, 1};
        EXPECT_EQ(bt_checker_store_data(&checker, &none, reinterpret_cast<const uint8_t*>("x"), 1),
                  BT_ERR_NOT_BOUNDARY);
        Range all{0, bt_table_unit_count(&table)};
        ASSERT_EQ(range_list_add(&checker.checkable, &all, nullptr, nullptr), 0);
        ASSERT_EQ(bt_checker_offer(&checker, &all), 0);
    });
    // Pieces 0 and 2 are read from the sub-files, whose received list is empty: not ready.
    // Piece 3 fails: its units are fetched again, and piece 4 (sharing unit 9) leaves the queue.
    ASSERT_TRUE(env.wait_until([&] { return verdict_count() == 2 && checker.job == nullptr; }));
    EXPECT_EQ(verdicts[1], std::vector<bool>{true});
    EXPECT_EQ(verdicts[3], std::vector<bool>{false});
    env.run([&] {
        Range piece3{6, 4};
        EXPECT_TRUE(range_list_contains(&checker.refetch, &piece3));
    });
    // The unit fetched again keeps its slot; piece 3 and 4 pass once offered.
    ASSERT_NO_FATAL_FAILURE(store_unit(6, unit_bytes(6)));
    env.run([&] {
        Range unit6{6, 1};
        EXPECT_FALSE(range_list_overlaps(&checker.refetch, &unit6));
        EXPECT_EQ(bt_store_slot_of(checker.store, 6), 0);
        EXPECT_EQ(bt_store_slot_of(checker.store, 9), 6);
        EXPECT_EQ(checker.store->next_slot, 7u);
        Range z{9, 1};
        ASSERT_EQ(bt_checker_offer(&checker, &z), 0);
    });
    ASSERT_TRUE(env.wait_until([&] { return verdict_count() == 4 && checker.job == nullptr; }));
    EXPECT_EQ(verdicts[3], (std::vector<bool>{false, true}));
    EXPECT_EQ(verdicts[4], std::vector<bool>{true});
    // Slot 2 holds unit 3, a.bin's padded last unit: its 848 bytes, then zeros.
    std::string tmp = read_linux_file(store_file());
    ASSERT_GE(tmp.size(), size_t{7} * kUnit);
    EXPECT_EQ(tmp.substr(2 * kUnit, 848), unit_bytes(3));
    EXPECT_EQ(tmp.substr(2 * kUnit + 848, kUnit - 848), std::string(kUnit - 848, '\0'));
    EXPECT_EQ(tmp.substr(6 * kUnit, kUnit), unit_bytes(9));

    // A new store over the same files resumes: the same slots, the same data.
    env.run([&] { bt_checker_release(&checker); });
    started = false;
    ASSERT_TRUE(env.wait_until([&] { return linux_exists(store_file(".cfg")); }));
    start_checker();
    env.run([&] {
        EXPECT_EQ(checker.store->next_slot, 7u);
        EXPECT_EQ(bt_store_slot_of(checker.store, 9), 6);
        EXPECT_EQ(range_list_total(&checker.store->stored), 7u);
        ASSERT_EQ(bt_checker_add_sub_file(&checker, 2), 0);
        EXPECT_EQ(checker.refetch.count, 0u);
        Range all{0, bt_table_unit_count(&table)};
        ASSERT_EQ(range_list_add(&checker.checkable, &all, nullptr, nullptr), 0);
        Range end_of_b{8, 1};
        ASSERT_EQ(bt_checker_offer(&checker, &end_of_b), 0);
    });
    ASSERT_TRUE(env.wait_until([&] { return verdicts[3].size() == 3; }));
    EXPECT_TRUE(verdicts[3][2]);

    // Complete: both files go at the release.
    env.run([&] {
        bt_store_set_complete(checker.store);
        bt_checker_release(&checker);
    });
    started = false;
    ASSERT_TRUE(env.wait_until([&] { return !linux_exists(store_file()) && !linux_exists(store_file(".cfg")); }));
}

TEST_F(BtStorageTest, AStateFileThatDoesNotAddUpIsRefused)
{
    start_checker();
    env.run([&] { ASSERT_EQ(bt_checker_add_sub_file(&checker, 2), 0); });
    for (uint32_t u : {2u, 3u, 4u}) {
        std::string bytes = unit_bytes(u);
        ASSERT_NO_FATAL_FAILURE(store_unit(u, bytes));
    }
    env.run([&] { bt_checker_release(&checker); });
    started = false;
    ASSERT_TRUE(env.wait_until([&] { return linux_exists(store_file(".cfg")); }));
    const std::string good = read_linux_file(store_file(".cfg"));
    // version, unit, A = 2 {2, 3} {6, 4}, B = 1 {2, 3}, next slot 3, E = 3, {2,1,0} {3,1,1} {4,1,2}
    const uint32_t words[] = {2, kUnit, 2, 2, 3, 6, 4, 1, 2, 3, 3, 3, 2, 1, 0, 3, 1, 1, 4, 1, 2};
    std::string want;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i)
            want.push_back(static_cast<char>((w >> (8 * i)) & 0xff));
    ASSERT_EQ(good, want);

    auto with_word = [&](size_t at, uint32_t value) {
        std::string s = good;
        for (int i = 0; i < 4; ++i)
            s[at * 4 + i] = static_cast<char>((value >> (8 * i)) & 0xff);
        return s;
    };
    const struct {
        const char* what;
        std::string image;
        bool kept;
    } cases[] = {
        {"as written", good, true},
        {"version 1", with_word(0, 1), false},
        {"another unit size", with_word(1, 65536), false},
        {"slot count differs from the next slot", with_word(11, 2), false},
        {"torn after the slots' count", good.substr(0, 48), false},
        {"torn inside the last slot", good.substr(0, good.size() - 2), false},
        {"two units in one slot", with_word(17, 0), false},
        {"a slot past the next slot", with_word(20, 3), false},
        {"a stored unit without a slot", with_word(9, 4), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(write_linux_file(store_file(".cfg"), c.image));
        start_checker();
        env.run([&] {
            EXPECT_EQ(checker.store->next_slot, c.kept ? 3u : 0u);
            EXPECT_EQ(range_list_total(&checker.store->stored), c.kept ? 3u : 0u);
            EXPECT_EQ(checker.store->slots.count, c.kept ? 3u : 0u);
            bt_checker_release(&checker);
        });
        started = false;
    }
    // Without the temporary file the state file is not trusted either.
    ASSERT_TRUE(env.wait_until([&] { return linux_exists(store_file(".cfg")); }));
    ASSERT_TRUE(write_linux_file(store_file(".cfg"), good));
    ASSERT_EQ(unlink(store_file().c_str()), 0);
    start_checker();
    env.run([&] { EXPECT_EQ(checker.store->next_slot, 0u); });
}

}  // namespace
