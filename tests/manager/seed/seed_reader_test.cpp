// Seed summaries: seeds made at test time by mktorrent and transmission-create summarise to what
// transmission-show prints (title, files, sizes, info hash; offsets as the sizes before each
// file); GBK and Big5 name fields made with iconv read by every encoding mode; refused seeds.
#include "manager/seed/seed_reader.h"

#include "base/status.h"
#include "manager/manager_status.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/pools.h"
#include "tests/base/text/support/iconv_oracle.h"
#include "tests/engine/bt/support/seed_build.h"
#include "tests/engine/bt/support/seed_tools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A summary that frees itself.
struct Summary {
    TorrentSeedInfo* info = nullptr;
    ~Summary() { (void)seed_reader_free_info(info); }
    const TorrentSeedFileInfo& file(uint32_t i) const { return info->files[i]; }
};

class SeedSummary : public PoolsTest {
protected:
    void SetUp() override
    {
        PoolsTest::SetUp();
        data = tree.card + "/data";
        mkdir(data.c_str(), 0755);
        ASSERT_EQ(seed_reader_init(), 0);
    }
    void TearDown() override
    {
        seed_reader_close();
        PoolsTest::TearDown();
    }

    // A seed file on the card, by its phone path.
    std::string put_seed(const std::string& file, const std::string& bytes)
    {
        EXPECT_TRUE(write_linux_file(tree.card + "/" + file, bytes));
        return "\\Storage Card\\" + file;
    }
    int32_t summarise(const std::string& phone_path, int32_t mode, Summary* out)
    {
        return seed_reader_parse_file(phone_path.c_str(), mode, &out->info);
    }

    DeviceTree tree;
    std::string data;
};

// Checks a summary against transmission-show's report of the same seed.
void expect_as_shown(const TorrentSeedInfo* info, const Shown& shown)
{
    ASSERT_FALSE(shown.hash.empty()) << "transmission-show gave nothing";
    EXPECT_EQ(hex20(info->info_hash), shown.hash);
    EXPECT_EQ(std::string(info->title, info->title_length), shown.name);
    EXPECT_EQ(disk_size(info->total_size), shown.total_size);
    std::vector<std::string> files;
    uint64_t offset = 0;
    for (uint32_t i = 0; i < info->file_count; ++i) {
        const TorrentSeedFileInfo& f = info->files[i];
        EXPECT_EQ(f.file_index, i);
        EXPECT_EQ(f.offset, offset);
        EXPECT_EQ(std::string(f.name), std::string(f.name, f.name_length));
        EXPECT_EQ(std::string(f.folder), std::string(f.folder, f.folder_length));
        files.push_back(std::string(f.folder) + f.name + " (" + disk_size(f.size) + ")");
        offset += f.size;
    }
    EXPECT_EQ(files, shown.files);
    EXPECT_EQ(offset, info->total_size);
}

TEST_F(SeedSummary, SeedsMadeByTheToolsReadAsTransmissionShowsThem)
{
    const char* const kFiles[][2] = {
        {"pack/a.txt", "6"},
        {"pack/empty1", "0"},
        {"pack/sub/empty2", "0"},
        {"pack/sub/\xE6\xB7\xB1/\xE6\x96\x87\xE4\xBB\xB6.bin", "70000"},  // sub/深/文件.bin
        {"pack/sub/deeper/x/y/z.dat", "123457"},
        {"pack/\xE4\xB8\xAD\xE6\x96\x87\xE5\x90\x8D.txt", "100"},  // 中文名.txt
        {"single/\xE5\x8D\x95.bin", "100001"},                    // 单.bin
    };
    uint32_t n = 0;
    for (const auto& f : kFiles)
        ASSERT_TRUE(put_file(data, f[0], std::stoul(f[1]), ++n));
    const std::string seeds = tree.card;
    struct Made {
        std::string tool;
        std::string file;
        std::string source;
        uint32_t files;  // mktorrent keeps empty files, transmission-create leaves them out
    } made[] = {
        {"mktorrent -l 15", "mk.torrent", "pack", 6},
        {"transmission-create -s 16", "tr.torrent", "pack", 4},
        {"mktorrent -l 15", "mk1.torrent", "single/\xE5\x8D\x95.bin", 1},
        {"transmission-create -s 16", "tr1.torrent", "single/\xE5\x8D\x95.bin", 1},
    };
    for (const Made& m : made) {
        SCOPED_TRACE(m.file);
        ASSERT_EQ(make_seed(m.tool, data, seeds + "/" + m.file, m.source), 0);
        Shown shown = show(seeds + "/" + m.file);
        // Mode 0 gives the names as the seed holds them: the tools write UTF-8.
        Summary s;
        ASSERT_EQ(summarise("\\Storage Card\\" + m.file, 0, &s), 0);
        EXPECT_EQ(s.info->file_count, m.files);
        expect_as_shown(s.info, shown);
        if (m.files == 1) {
            // One file: named after the title, in the download folder itself, at offset 0.
            EXPECT_STREQ(s.file(0).name, s.info->title);
            EXPECT_STREQ(s.file(0).folder, "");
            EXPECT_EQ(s.file(0).folder_length, 0u);
            EXPECT_EQ(s.file(0).size, 100001u);
        }
    }
}

// The texts of the mode table, as UTF-8: title, folder and file name.
const std::string kTitle = "\xE4\xB8\xAD\xE6\x96\x87";   // 中文
const std::string kFolder = "\xE8\xB3\x87\xE6\x96\x99";  // 資料
const std::string kName = "\xE6\xAD\x8C\xE6\x9B\xB2.mp3";  // 歌曲.mp3

std::string in(const char* charset, const std::string& utf8)
{
    return iconv_convert(charset, "UTF-8", utf8).value();
}

// A seed of one file "title/folder/name" whose plain fields are in `charset` (declared by the
// top-level "encoding"), with the UTF-8 fields too when asked.
std::string mode_seed(const char* charset, const char* declared, bool utf8_fields)
{
    Pairs entry = {{"length", bi(3)}, {"path", bl({bs(in(charset, kFolder)), bs(in(charset, kName))})}};
    if (utf8_fields)
        entry.push_back({"path.utf-8", bl({bs(kFolder), bs(kName)})});
    Pairs info = {{"files", bl({bd(entry)})}, {"name", bs(in(charset, kTitle))}};
    if (utf8_fields)
        info.push_back({"name.utf-8", bs(kTitle)});
    info.push_back({"piece length", bi(16384)});
    info.push_back({"pieces", bs(piece_hashes_for(3, 16384))});
    return bd({{"encoding", bs(declared)}, {"info", bd(info)}});
}

TEST_F(SeedSummary, NameFieldsByEncodingMode)
{
    const std::string gbk_both = put_seed("gbk.torrent", mode_seed("GBK", "GBK", true));
    const std::string gbk_plain = put_seed("gbk_plain.torrent", mode_seed("GBK", "GBK", false));
    const std::string big5_plain = put_seed("big5.torrent", mode_seed("BIG5", "Big5", false));
    struct Case {
        const std::string* seed;
        int32_t mode;
        int32_t code;
        const char* charset;  // of the names given
    } cases[] = {
        {&gbk_both, 0, 0, "GBK"},  // the plain fields as they are
        {&gbk_both, 1, 0, "GBK"},  // from the UTF-8 fields
        {&gbk_both, 2, 0, "UTF-8"},
        {&gbk_both, 3, 0, "BIG5"},
        {&gbk_both, 4, 0, "UTF-8"},
        {&gbk_both, 5, 0, "GBK"},  // the reader's default mode, 1 at its start
        {&gbk_both, 6, BT_ERR_INVALID_ENCODING_MODE, nullptr},
        {&gbk_both, -1, BT_ERR_INVALID_ENCODING_MODE, nullptr},
        {&gbk_plain, 0, 0, "GBK"},
        {&gbk_plain, 1, 0, "GBK"},
        {&gbk_plain, 2, 0, "UTF-8"},  // converted from the seed's GBK
        {&gbk_plain, 3, BT_ERR_GBK_TO_BIG5_UNSUPPORTED, nullptr},
        {&gbk_plain, 4, BT_ERR_NO_UTF8_NAME, nullptr},
        {&big5_plain, 0, 0, "BIG5"},
        {&big5_plain, 1, BT_ERR_BIG5_TO_GBK_UNSUPPORTED, nullptr},
        {&big5_plain, 2, 0, "UTF-8"},
        {&big5_plain, 3, 0, "BIG5"},
        {&big5_plain, 4, BT_ERR_NO_UTF8_NAME, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(*c.seed + " mode " + std::to_string(c.mode));
        Summary s;
        ASSERT_EQ(summarise(*c.seed, c.mode, &s), c.code);
        if (c.code != 0) {
            EXPECT_EQ(s.info, nullptr);
            continue;
        }
        EXPECT_EQ(std::string(s.info->title), in(c.charset, kTitle));
        EXPECT_EQ(s.info->text_encoding, c.seed == &big5_plain ? TORRENT_TEXT_BIG5 : TORRENT_TEXT_GBK);
        ASSERT_EQ(s.info->file_count, 1u);
        EXPECT_EQ(std::string(s.file(0).name), in(c.charset, kName));
        EXPECT_EQ(std::string(s.file(0).folder), in(c.charset, kTitle + "/" + kFolder + "/"));
    }
    // Mode 5 follows the default mode.
    ASSERT_EQ(seed_reader_set_default_mode(3), 0);
    Summary s;
    ASSERT_EQ(summarise(gbk_both, 5, &s), 0);
    EXPECT_EQ(std::string(s.info->title), in("BIG5", kTitle));
    EXPECT_EQ(seed_reader_set_default_mode(6), BT_ERR_INVALID_ENCODING_MODE);
    EXPECT_EQ(seed_reader_set_default_mode(-2), BT_ERR_INVALID_ENCODING_MODE);
}

TEST_F(SeedSummary, SizesAndCountsAsTheFileListHasThem)
{
    // Sizes past 4 GiB keep their 64 bits; a "length" key outside the file list is counted by
    // the title pass but makes no file; characters the file-name check refuses become '_'.
    const uint64_t big = (uint64_t{5} << 30) + 1;
    const uint32_t piece = 4 << 20;
    std::string seed = multi_file_seed("Big?", {file_entry(static_cast<int64_t>(big), {"a*b"}), file_entry(7, {"c"})},
                                       big + 7, piece, {{"extra", bd({{"length", bi(1)}})}});
    Summary s;
    ASSERT_EQ(summarise(put_seed("big.torrent", seed), 0, &s), 0);
    ASSERT_EQ(s.info->file_count, 2u);
    EXPECT_STREQ(s.info->title, "Big_");
    EXPECT_EQ(s.info->total_size, big + 7);
    EXPECT_STREQ(s.file(0).name, "a_b");
    EXPECT_STREQ(s.file(0).folder, "Big_/");
    EXPECT_EQ(s.file(1).offset, big);
    EXPECT_EQ(s.file(1).size, 7u);
}

TEST_F(SeedSummary, RefusedSeedsGiveNoSummary)
{
    struct Case {
        const char* what;
        std::string bytes;
        int32_t code;
    } cases[] = {
        {"not bencoded", "not a seed", BT_ERR_INVALID_SEED},
        {"not a dictionary", "i5e", BT_ERR_INVALID_SEED},
        {"no info", bd({{"announce", bs("http://t.invalid/a")}}), BT_ERR_INVALID_SEED},
        {"a path that climbs", multi_file_seed("T", {file_entry(3, {"..", "x"})}, 3), BT_ERR_INVALID_SEED},
        {"a title that is a folder", single_file_seed("..", 3), BT_ERR_INVALID_SEED},
        {"cut short", single_file_seed("x", 3).substr(0, 30), BT_ERR_INVALID_SEED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Summary s;
        s.info = reinterpret_cast<TorrentSeedInfo*>(&s);  // overwritten with null on failure
        ASSERT_EQ(summarise(put_seed("bad.torrent", c.bytes), 1, &s), c.code);
        EXPECT_EQ(s.info, nullptr);
    }
    Summary s;
    EXPECT_EQ(summarise("\\Storage Card\\missing.torrent", 1, &s), BT_ERR_SEED_FILE_NOT_EXIST);
    EXPECT_EQ(seed_reader_parse_file("\\Storage Card\\bad.torrent", 1, nullptr), INVALID_ARGUMENT);
    EXPECT_EQ(seed_reader_free_info(nullptr), 0);
    seed_reader_close();
    EXPECT_EQ(summarise(put_seed("ok.torrent", single_file_seed("x", 3)), 1, &s), QVM_NOT_STARTED);
    ASSERT_EQ(seed_reader_init(), 0);
}

}  // namespace
