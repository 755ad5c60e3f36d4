// The seed reader behind the public calls, through the real manager thread: summaries made and
// freed there, the encoding mode's setter reaching the reader's default mode, the ed2k call, and
// the service going down with the manager.
#include "base/status.h"
#include "engine/bt/torrent_status.h"
#include "engine/engine_status.h"
#include "manager/manager_status.h"
#include "manager/qvm_api.h"
#include "manager/seed/seed_reader.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/pools.h"
#include "tests/base/text/support/iconv_oracle.h"
#include "tests/engine/bt/support/seed_build.h"
#include "tests/manager/support/manager_env.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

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

    // The engine has no ed2k link parser yet: its refusal.
    alignas(16) char record[1024] = {};
    EXPECT_EQ(qvm_parse_ed2k_link("ed2k://|file|a.bin|1|0123456789ABCDEF0123456789ABCDEF|/",
                                  reinterpret_cast<Ed2kLinkInfo*>(record)),
              DT_ERR_INVALID_DOWNLOAD_TASK);

    // The reader goes down with the manager and comes up with it again.
    ASSERT_EQ(qvm_uninit(), 0);
    EXPECT_EQ(qvm_get_torrent_info(path, 2, &info), QVM_NOT_STARTED);
    ASSERT_EQ(qvm_init(kFolder, static_cast<uint32_t>(std::strlen(kFolder))), 0);
    ASSERT_EQ(qvm_get_torrent_info(path, 5, &info), 0);
    EXPECT_EQ(std::string(info->title), gbk) << "the default mode starts at 1 again";
    EXPECT_EQ(qvm_free_torrent_info(info), 0);
    EXPECT_EQ(qvm_uninit(), 0);
}

}  // namespace
