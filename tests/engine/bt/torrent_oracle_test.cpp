// Seeds made at test time by mktorrent and transmission-create, read from files through the
// file layer, must give what transmission-show reports: info hash, name, file list, sizes,
// piece size and piece count. Sizes are also checked byte-exact against the files on disk.
#include "engine/bt/torrent.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/base/text/support/iconv_oracle.h"
#include "tests/engine/bt/support/parser_fixture.h"
#include "tests/engine/bt/support/seed_build.h"
#include "tests/engine/bt/support/seed_tools.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The tools and the engine reach the same seeds by different names: the tools by the Linux path in
// seeds, the engine by a phone path below \Storage Card, which stands for tree.card.
class TorrentOracleTest : public ParserTest {
protected:
    void SetUp() override
    {
        ParserTest::SetUp();
        data = tree.card + "/data";
        seeds = tree.card + "/seeds";
        mkdir(data.c_str(), 0755);
        mkdir(seeds.c_str(), 0755);
    }

    // Creates a file below the data folder (its folders too).
    void put(const std::string& relative, size_t size, uint32_t seed)
    {
        // A failure here leaves only this helper; the calling test goes on and fails later at the
        // missing file.
        ASSERT_TRUE(put_file(data, relative, size, seed));
    }

    // Runs a seed maker in the data folder: the seed file goes to the seeds folder.
    int make_seed(const std::string& tool, const std::string& file, const std::string& source)
    {
        // The leading :: is needed because this method hides the free function of the same name.
        return ::make_seed(tool, data, seeds + "/" + file, source);
    }

    // Runs the engine's passes on a seed in the seeds folder, by its phone path.
    int32_t load_file(const std::string& file, uint32_t mode)
    {
        int32_t rc = load_path("\\Storage Card\\seeds\\" + file, mode);
        // The title pass counts "length" keys and the full pass builds the sub-files, so the two
        // must agree. This holds only for a load that succeeded; after an error there may be no
        // torrent to ask.
        if (rc == 0) {
            EXPECT_EQ(length_keys, torrent_get_file_count(torrent));
        }
        return rc;
    }

    // Sub-files as path and name joined.
    std::vector<std::string> full_paths()
    {
        std::vector<std::string> out;
        for (uint32_t i = 0; i < torrent_get_file_count(torrent); ++i) {
            char full[1024];
            // Goes in as the buffer's size and comes back as the path's length, so it is set anew
            // for each sub-file.
            uint32_t length = sizeof full;
            uint64_t size = 0;
            EXPECT_EQ(torrent_get_file_full_path(torrent, i, full, &length, &size), 0);
            out.emplace_back(full, length);
        }
        return out;
    }

    // Compares the loaded torrent (mode 0: names as in the seed) with transmission-show.
    void expect_as_shown(const std::string& file)
    {
        SCOPED_TRACE(file);
        Shown shown = show(seeds + "/" + file);
        // Stops here when the tool could not read the seed, as the empty fields would otherwise
        // fail every comparison below without telling why.
        ASSERT_FALSE(shown.hash.empty()) << "transmission-show gave nothing";
        ASSERT_EQ(load_file(file, 0), 0);
        const uint8_t* hash = nullptr;
        torrent_get_info_hash(torrent, &hash);
        EXPECT_EQ(hex20(hash), shown.hash);
        EXPECT_EQ(torrent_get_title(torrent), shown.name);
        EXPECT_EQ(std::to_string(torrent_get_piece_count(torrent)), shown.piece_count);
        // The tool prints rounded sizes, so the numbers are formatted the same way. Rounding can
        // hide a difference of some bytes, which is why the loop below also compares with the
        // files on disk.
        EXPECT_EQ(memory_size(torrent_get_piece_length(torrent)), shown.piece_size);
        EXPECT_EQ(disk_size(torrent_get_total_size(torrent)), shown.total_size);
        std::vector<std::string> files;
        uint64_t offset = 0;
        for (uint32_t i = 0; i < torrent_get_file_count(torrent); ++i) {
            char full[1024];
            uint32_t length = sizeof full;
            uint64_t size = 0;
            ASSERT_EQ(torrent_get_file_full_path(torrent, i, full, &length, &size), 0);
            files.push_back(std::string(full, length) + " (" + disk_size(size) + ")");
            // Byte-exact against the file the seed was made from.
            std::string on_disk = data + "/" + std::string(full, length);
            // A single-file seed records only the file's name, so the folder it was made from is
            // put back here. The paths of a multi-file seed already start with "pack".
            if (!torrent_is_multi_file(torrent))
                on_disk = data + "/single/" + std::string(full, length);
            struct stat st {};
            ASSERT_EQ(stat(on_disk.c_str(), &st), 0) << on_disk;
            EXPECT_EQ(static_cast<uint64_t>(st.st_size), size) << on_disk;
            TorrentFileInfo* info = nullptr;
            ASSERT_EQ(torrent_get_file_info(torrent, i, &info), 0);
            // A sub-file starts where the sizes before it add up to: sizes 6, 0 and 70000 give
            // offsets 0, 6 and 6. An empty file therefore shares its offset with the next one.
            EXPECT_EQ(info->offset, offset);
            offset += size;
        }
        // Compares the order as well as the entries, since both lists are in seed order.
        EXPECT_EQ(files, shown.files);
        EXPECT_EQ(offset, torrent_get_total_size(torrent));
    }

    DeviceTree tree;
    std::string data;
    std::string seeds;
};

// Path below the data folder and size in bytes as text. The cases are empty files, names outside
// ASCII for a folder and for files, deep folders, and a size of exactly one 16 KiB piece.
// MultiFileSeedsFromBothTools expects counts that follow from this table, so a new row changes
// them.
const char* const kMultiFiles[][2] = {
    {"pack/a.txt", "6"},
    {"pack/empty1", "0"},
    {"pack/sub/empty2", "0"},
    {"pack/sub/\xE6\xB7\xB1/\xE6\x96\x87\xE4\xBB\xB6.bin", "70000"},  // sub/深/文件.bin
    {"pack/sub/deeper/x/y/z.dat", "1234567"},
    {"pack/\xE4\xB8\xAD\xE6\x96\x87\xE5\x90\x8D.txt", "100"},  // 中文名.txt
    {"pack/piece_edge.bin", "16384"},
};

TEST_F(TorrentOracleTest, MultiFileSeedsFromBothTools)
{
    uint32_t n = 0;
    // Each file gets its own filler seed, counted from 1, so no two files are filled from the same
    // start.
    for (const auto& f : kMultiFiles)
        put(f[0], std::stoul(f[1]), ++n);
    std::vector<std::string> made;
    for (int log2 : {15, 17, 19, 22}) {  // 32 KiB to 4 MiB
        std::string file = "mk" + std::to_string(log2) + ".torrent";
        // mktorrent takes the piece size as a power of two, so 15 means 32768 bytes, while
        // transmission-create below takes it in KiB.
        ASSERT_EQ(make_seed("mktorrent -a http://tracker.invalid/announce -l " + std::to_string(log2), file, "pack"),
                  0);
        made.push_back(file);
    }
    for (int kib : {16, 64, 256, 1024, 4096}) {  // 16 KiB to 4 MiB
        std::string file = "tr" + std::to_string(kib) + ".torrent";
        ASSERT_EQ(make_seed("transmission-create -t http://tracker.invalid/announce -s " + std::to_string(kib), file,
                            "pack"),
                  0);
        made.push_back(file);
    }
    // An assertion that fails inside expect_as_shown ends only that call, so the remaining seeds
    // are still checked; SCOPED_TRACE names the one that failed.
    for (const std::string& file : made)
        expect_as_shown(file);

    // mktorrent keeps empty files, transmission-create leaves them out.
    ASSERT_EQ(load_file("mk15.torrent", 0), 0);
    EXPECT_EQ(torrent_get_file_count(torrent), 7u);
    ASSERT_EQ(load_file("tr16.torrent", 0), 0);
    // Two of the seven files have size 0, which leaves five.
    EXPECT_EQ(torrent_get_file_count(torrent), 5u);
    List* trackers = nullptr;
    torrent_get_trackers(torrent, &trackers);
    ASSERT_EQ(list_size(trackers), 1u);
    EXPECT_STREQ(static_cast<const char*>(list_first(trackers)->data), "http://tracker.invalid/announce");
}

TEST_F(TorrentOracleTest, NamesConvertedByMode)
{
    uint32_t n = 0;
    for (const auto& f : kMultiFiles)
        put(f[0], std::stoul(f[1]), ++n);
    ASSERT_EQ(make_seed("transmission-create -s 64", "t.torrent", "pack"), 0);
    // transmission-create declares UTF-8: mode 2 keeps the names, mode 1 gives their GBK form.
    Shown shown = show(seeds + "/t.torrent");
    ASSERT_EQ(load_file("t.torrent", 2), 0);
    EXPECT_EQ(torrent->text_encoding, TORRENT_TEXT_UTF8);
    std::vector<std::string> utf8_names = full_paths();
    ASSERT_EQ(utf8_names.size(), shown.files.size());
    // The shown entry goes on with the size in brackets, so only as many bytes as the loaded name
    // has are compared.
    for (size_t i = 0; i < utf8_names.size(); ++i)
        EXPECT_EQ(shown.files[i].substr(0, utf8_names[i].size()), utf8_names[i]);
    // iconv is the reference here: the names from mode 2, converted to the charset, must equal
    // what the mode gives. The names in kMultiFiles must therefore be writable in both GBK and
    // BIG5.
    for (auto [mode, charset] : {std::pair{1u, "GBK"}, {3u, "BIG5"}}) {
        ASSERT_EQ(load_file("t.torrent", mode), 0);
        // These are copies, as the next load destroys the torrent they come from.
        std::vector<std::string> names = full_paths();
        ASSERT_EQ(names.size(), utf8_names.size());
        for (size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(names[i], iconv_convert(charset, "UTF-8", utf8_names[i]).value()) << mode;
    }
}

TEST_F(TorrentOracleTest, SingleFileSeeds)
{
    const std::string name = "\xE5\x8D\x95.bin";  // 单.bin
    // 100001 bytes leave a short last piece with both tools: 4 pieces of 32 KiB or 7 of 16 KiB,
    // the last holding 1697 bytes. The folder has to be "single", where expect_as_shown looks for
    // the file.
    put("single/" + name, 100001, 7);
    std::string source = "single/" + name;
    ASSERT_EQ(make_seed("mktorrent -l 15", "mk.torrent", source), 0);
    ASSERT_EQ(make_seed("transmission-create -s 16", "tr.torrent", source), 0);
    for (const char* file : {"mk.torrent", "tr.torrent"}) {
        expect_as_shown(file);
        // expect_as_shown leaves its torrent loaded, and the checks from here on use it.
        EXPECT_FALSE(torrent_is_multi_file(torrent));
        TorrentFileInfo* info = nullptr;
        ASSERT_EQ(torrent_get_file_info(torrent, 0, &info), 0);
        EXPECT_EQ(std::string(info->name), name);
        EXPECT_EQ(std::string(info->path), "");
        EXPECT_EQ(info->offset, 0u);
    }
}

TEST_F(TorrentOracleTest, SeedFileErrors)
{
    EXPECT_EQ(load_file("missing.torrent", 0), BT_ERR_SEED_FILE_NOT_EXIST);
    ASSERT_TRUE(write_linux_file(seeds + "/empty.torrent", ""));
    EXPECT_EQ(load_file("empty.torrent", 0), BT_ERR_INVALID_SEED);
    ASSERT_TRUE(write_linux_file(seeds + "/text.torrent", "not a seed"));
    EXPECT_EQ(load_file("text.torrent", 0), BT_ERR_INVALID_SEED);
    // Sizes at the 4 GiB limit (sparse files).
    ASSERT_TRUE(write_linux_file(seeds + "/huge.torrent", ""));
    // 4294967296 bytes is the smallest size refused as too large. One byte less, below, passes the
    // size check and is refused for its content, since the file reads as zeros.
    ASSERT_EQ(truncate((seeds + "/huge.torrent").c_str(), int64_t{1} << 32), 0);
    EXPECT_EQ(load_file("huge.torrent", 0), BT_ERR_SEED_FILE_TOO_LARGE);
    ASSERT_EQ(truncate((seeds + "/huge.torrent").c_str(), (int64_t{1} << 32) - 1), 0);
    EXPECT_EQ(load_file("huge.torrent", 0), BT_ERR_INVALID_SEED);

    // A valid seed, so that the window size alone decides the two results below.
    std::string seed = single_file_seed("x", 3);
    ASSERT_TRUE(write_linux_file(seeds + "/ok.torrent", seed));
    parser.window_size = 15;
    EXPECT_EQ(load_file("ok.torrent", 0), BT_ERR_READ_WINDOW_TOO_SMALL);
    // The smallest size accepted. The seed is longer than that, its 20-byte piece hash alone being
    // over 16, so this load also shows that a seed need not fit into the window.
    parser.window_size = 16;
    EXPECT_EQ(load_file("ok.torrent", 0), 0);
    EXPECT_EQ(std::string(torrent_get_title(torrent)), "x");
}

}  // namespace
