// The seed reader behind the public calls, through the real manager thread: summaries made and
// freed there, the encoding mode's setter reaching the reader's default mode, the service going
// down with the manager, and ed2k links made by rhash read to rhash's name, size and hashes
// (and named as rhash named them).
#include "base/status.h"
#include "engine/bt/torrent_status.h"
#include "engine/engine_api.h"
#include "engine/engine_status.h"
#include "manager/manager_status.h"
#include "manager/names/url_name.h"
#include "manager/qvm_api.h"
#include "manager/seed/seed_reader.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/base/hash/support/hex_text.h"
#include "tests/base/support/pools.h"
#include "tests/base/text/support/iconv_oracle.h"
#include "tests/engine/bt/support/seed_build.h"
#include "tests/engine/emule/support/rhash_oracle.h"
#include "tests/manager/support/manager_env.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

constexpr const char* kFolder = "\\Storage Card";

TEST(SeedCalls, SummariesComeFromTheManagerThread)
{
    DeviceTree tree;
    ASSERT_TRUE(printf_file(tree.card + "/qvm.cfg", ""));
    const std::string title = "\xE4\xB8\xAD\xE6\x96\x87";  // 中文
    std::string seed = multi_file_seed(title, {file_entry(4, {"a.txt"}), file_entry(6, {"b", "c.txt"})}, 10, 16384,
                                       {{"encoding", bs("UTF-8")}});
    ASSERT_TRUE(write_linux_file(tree.card + "/s.torrent", seed));
    const char* path = "\\Storage Card\\s.torrent";
    ASSERT_EQ(qvm_init(kFolder, static_cast<uint32_t>(std::strlen(kFolder))), 0);

    TorrentSeedInfo* info = nullptr;
    ASSERT_EQ(qvm_get_torrent_info(path, 2, &info), 0);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(std::string(info->title), title);
    EXPECT_EQ(info->text_encoding, TORRENT_TEXT_UTF8);
    ASSERT_EQ(info->file_count, 2u);
    EXPECT_EQ(std::string(info->files[1].folder), title + "/b/");
    EXPECT_STREQ(info->files[1].name, "c.txt");
    EXPECT_EQ(info->files[1].offset, 4u);
    EXPECT_EQ(qvm_free_torrent_info(info), 0);

    // Mode 5 is the reader's default: 1 (GBK) at the start, then what the setter stored.
    const std::string gbk = iconv_convert("GBK", "UTF-8", title).value();
    const std::string big5 = iconv_convert("BIG5", "UTF-8", title).value();
    for (auto [set, expected] : {std::pair{-1, gbk}, {3, big5}, {9, big5}, {2, title}}) {
        if (set >= 0) {
            EXPECT_EQ(qvm_set_encoding_mode(set), 0) << set;
        }
        ASSERT_EQ(qvm_get_torrent_info(path, 5, &info), 0);
        EXPECT_EQ(std::string(info->title), expected) << set;
        EXPECT_EQ(qvm_free_torrent_info(info), 0);
    }
    info = reinterpret_cast<TorrentSeedInfo*>(&tree);
    EXPECT_EQ(qvm_get_torrent_info(path, 6, &info), BT_ERR_INVALID_ENCODING_MODE);
    EXPECT_EQ(info, nullptr);

    // The reader goes down with the manager and comes up with it again.
    ASSERT_EQ(qvm_uninit(), 0);
    EXPECT_EQ(qvm_get_torrent_info(path, 2, &info), QVM_NOT_STARTED);
    ASSERT_EQ(qvm_init(kFolder, static_cast<uint32_t>(std::strlen(kFolder))), 0);
    ASSERT_EQ(qvm_get_torrent_info(path, 5, &info), 0);
    EXPECT_EQ(std::string(info->title), gbk) << "the default mode starts at 1 again";
    EXPECT_EQ(qvm_free_torrent_info(info), 0);
    EXPECT_EQ(qvm_uninit(), 0);
}

TEST(SeedCalls, Ed2kLinksReadAsRhashMadeThem)
{
    DeviceTree tree;
    ASSERT_TRUE(printf_file(tree.card + "/qvm.cfg", ""));
    // No data connection and no engine: a link is read all the same.
    ASSERT_EQ(qvm_init(kFolder, static_cast<uint32_t>(std::strlen(kFolder))), 0);
    struct File {
        std::string name;  // UTF-8 on the disk; the record holds it in GBK
        uint64_t size;
    } files[] = {
        {"a.bin", 1},
        {"\xE7\x94\xB5\xE5\xBD\xB1 (1).mkv", 123457},  // 电影 (1).mkv
    };
    uint32_t seed = 0;
    for (const File& f : files) {
        std::string path = tree.card + "/" + f.name;
        write_pattern_file(path, f.size, ++seed);
        for (bool upper : {false, true}) {
            std::string link = rhash_link(path, upper);
            SCOPED_TRACE(link);
            ASSERT_EQ(link.rfind("ed2k://|file|", 0), 0u) << "rhash gave no link";
            Ed2kLinkInfo info;
            std::memset(&info, 0xAB, sizeof info);
            ASSERT_EQ(qvm_parse_ed2k_link(link.c_str(), &info), 0);
            EXPECT_EQ(std::string(info.name), iconv_convert("GBK", "UTF-8", f.name).value());
            EXPECT_EQ(info.file_size, f.size);
            EXPECT_EQ(hex_of(info.hash, sizeof info.hash), rhash_ed2k(path));
            EXPECT_EQ(hex_of(info.aich, sizeof info.aich), rhash_aich_hex(path));
            EXPECT_STREQ(info.web_source, "");
            // The name a link suggests is the same name, decoded but not converted.
            EXPECT_STREQ(url_get_file_name(link.c_str(), static_cast<uint32_t>(link.size())), f.name.c_str());
        }
    }
    // Refusals clear the record; names that would leave the folder are never passed on.
    const std::pair<const char*, int32_t> refused[] = {
        {"ed2k://|file|a%5C..%5Cb|5|0123456789abcdef0123456789abcdef|/", DT_ERR_INVALID_FILE_NAME},
        {"ed2k://|file|..|5|0123456789abcdef0123456789abcdef|/", DT_ERR_INVALID_FILE_NAME},
        {"ed2k://|file|a.bin|0|0123456789abcdef0123456789abcdef|/", -1},
        {"ed2k://|server|10.0.0.1|4661|/", -1},
    };
    for (const auto& [link, code] : refused) {
        Ed2kLinkInfo info;
        std::memset(&info, 0xAB, sizeof info);
        EXPECT_EQ(qvm_parse_ed2k_link(link, &info), code) << link;
        EXPECT_EQ(info.name[0], '\0') << link;
        EXPECT_EQ(info.file_size, 0u) << link;
    }
    // An escaped '/' is a reserved character: it stays escaped, so the name holds no separator.
    Ed2kLinkInfo info;
    ASSERT_EQ(qvm_parse_ed2k_link("ed2k://|file|a%2F..%2Fb|5|0123456789abcdef0123456789abcdef|/", &info), 0);
    EXPECT_STREQ(info.name, "a%2F..%2Fb");
    EXPECT_EQ(qvm_parse_ed2k_link(nullptr, &info), INVALID_ARGUMENT);
    EXPECT_EQ(qvm_parse_ed2k_link("ed2k://|file|a|1|0|/", nullptr), INVALID_ARGUMENT);
    EXPECT_EQ(qvm_uninit(), 0);
}

}  // namespace
