// The state file through a data manager on the running engine loop: golden images of versions 3
// to 6 load to the expected range lists and are rewritten as version 6 once their size is
// confirmed, and the image the data manager writes decodes field by field with an independent
// reader (tests/engine/support/state_file_reader.py, which checks the CRC-32 with zlib).
#include "base/hash/sha1.h"
#include "engine/data_manager.h"
#include "engine/file_manager.h"
#include "engine/state_file.h"
#include "tests/engine/support/data_path_env.h"
#include "tests/engine/support/download_driver.h"
#include "tests/engine/support/range_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace {

std::string source_dir()
{
    const char* dir = std::getenv("KV_SOURCE_DIR");
    return dir != nullptr ? dir : ".";
}

std::string fixture(const std::string& name)
{
    return read_linux_file(source_dir() + "/tests/engine/corpus/state_file/" + name);
}

// The independent reader's fields.
std::map<std::string, std::string> python_fields(const std::string& path)
{
    std::string command = "python3 " + source_dir() + "/tests/engine/support/state_file_reader.py '" + path + "'";
    std::map<std::string, std::string> fields;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return fields;
    char line[4096];
    while (fgets(line, sizeof line, p) != nullptr) {
        std::string s(line);
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        size_t colon = s.find(": ");
        if (colon != std::string::npos)
            fields[s.substr(0, colon)] = s.substr(colon + 2);
        else if (s.size() > 1 && s.back() == ':')
            fields[s.substr(0, s.size() - 1)] = "";
    }
    pclose(p);
    return fields;
}

// Ranges as the reader prints them.
std::string reader_pairs(const RangeList* list)
{
    std::string out;
    for (const RangeNode* n = list->head; n != nullptr; n = n->next)
        out += (out.empty() ? "" : " ") + std::to_string(n->first) + "," + std::to_string(n->count);
    return out;
}

void on_closed(void* user, DataManager*)
{
    *static_cast<bool*>(user) = true;
}

class StateFileLoop : public ::testing::Test {
protected:
    DataPathEnv env;
    void SetUp() override { ASSERT_EQ(env.start(), 0); }
    void TearDown() override { env.stop(); }
};

TEST_F(StateFileLoop, GoldenImagesLoadToTheirRangeLists)
{
    struct Case {
        const char* fixture;
        std::string name;
        const char* written;
        const char* checked;
        uint32_t bitmap_loaded;
        uint64_t loaded_bytes;
        const char* origin;
        const char* cid;
        const char* folder = DATA_PATH_FOLDER;
    };
    const Case cases[] = {
        // 131072 bytes of 65536-byte units, cut at the file's 7 units; its one block counts as
        // checked (a version 3 file has no bitmap).
        {"v3.cfg", "v3.bin.kx", "{0, 7}", "{0, 7}", 1, 100000, "http://127.0.0.1/v3.bin", ""},
        // {1, 1} and {4, 8} in 65536-byte units; bits 0 and 2 set, but block 0 is not wholly written.
        {"v4.cfg", "v4.bin.kx", "{4, 4} {16, 32}", "{32, 16}", 1, 36 * 16384, "",
         "0102030405060708090a0b0c0d0e0f1011121314"},
        {"v5.cfg", "v5.bin.kx", "{0, 37}", "{0, 37}", 1, 600000, "http://127.0.0.1/v5.bin",
         "6465666768696a6b6c6d6e6f7071727374757677"},
        // A name of 250 bytes (with "\" and ".cfg" the longest path there is); no bitmap: the
        // blocks are checked again.
        {"v5_long.cfg", std::string(247, 'n') + ".kx", "{0, 16} {18, 1}", "", 0, 17 * 16384,
         "http://127.0.0.1/long", "", "\\"},
        // Written by Python with its check: bit 0 for the wholly written block 0.
        {"v6.cfg", "v6.bin.kx", "{0, 16} {20, 5}", "{0, 16}", 1, 21 * 16384, "http://127.0.0.1/v6.bin",
         "303132333435363738393a3b3c3d3e3f40414243"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        std::string linux_folder = std::string(c.folder) == "\\" ? env.root() : env.card();
        ASSERT_TRUE(write_linux_file(linux_folder + c.name + ".cfg", fixture(c.fixture)));
        // A data file that holds every recorded unit (what lies past the size is cut at the load).
        ASSERT_TRUE(write_linux_file(linux_folder + c.name, ""));
        std::filesystem::resize_file(linux_folder + c.name, 16u << 20);
        auto dm = std::make_unique<DataManager>();
        bool closed = false;
        env.run([&] {
            data_manager_core_init(dm.get(), &closed);
            DataManagerEvents events{nullptr, on_closed, nullptr, nullptr, nullptr, &closed};
            data_manager_set_events(dm.get(), &events);
            ASSERT_EQ(data_manager_set_folder(dm.get(), c.folder), 0);
            std::string path = std::string(c.folder) + c.name + ".cfg";
            ASSERT_NE(data_manager_read_state_file(dm.get(), path.c_str()), 0);
            EXPECT_EQ(dm->name, c.name);
            EXPECT_EQ(dm->kx_ending, 1u);
            EXPECT_EQ(range_list_pairs(&dm->written), c.written);
            EXPECT_EQ(range_list_pairs(&dm->receiver.received), c.written);
            EXPECT_EQ(range_list_pairs(&dm->checked), c.checked);
            EXPECT_EQ(dm->bitmap_loaded, c.bitmap_loaded);
            EXPECT_EQ(dm->stats.value[DATA_STAT_LOADED_BYTES], c.loaded_bytes);
            EXPECT_STREQ(dm->origin_url, c.origin);
            EXPECT_EQ(dm->cid_known != 0 ? hex_text(dm->cid, 20) : "", c.cid);
            EXPECT_NE(dm->data_file, nullptr);
            EXPECT_EQ(dm->size_unconfirmed, 1u);
        });
        // Read as it is until a source answers to its size; then rewritten whole as version 6.
        const std::string state = linux_folder + c.name + ".cfg";
        ASSERT_TRUE(env.wait_until([&] { return file_manager_is_open(dm->data_file); }));
        EXPECT_TRUE(read_linux_file(state) == fixture(c.fixture));
        std::string written;
        env.run([&] {
            written = reader_pairs(&dm->written);
            data_manager_confirm_size(dm.get());
        });
        ASSERT_TRUE(env.wait_until([&] { return dm->state_write == nullptr; }));
        auto f = python_fields(state);
        EXPECT_EQ(f["version"], "6");
        EXPECT_EQ(f["check"], "ok");
        EXPECT_EQ(f["end"], f["length"]);
        EXPECT_EQ(f["unit"], "16384");
        EXPECT_EQ(f["name"], c.name);
        EXPECT_EQ(f["origin"], c.origin);
        EXPECT_EQ(f["cid"], c.cid);
        EXPECT_EQ(f["ranges"], written);
        env.run([&] { data_manager_close_file(dm.get()); });
        ASSERT_TRUE(env.wait_until([&] { return closed; }));
        env.run([&] { data_manager_release(dm.get()); });
    }
}

TEST_F(StateFileLoop, ALoadThatFailsStoresNothing)
{
    // v4.cfg under another name than the one it records, and v5.cfg without its data file.
    ASSERT_TRUE(write_linux_file(env.card() + "other.bin.kx.cfg", fixture("v4.cfg")));
    ASSERT_TRUE(write_linux_file(env.card() + "other.bin.kx", ""));
    ASSERT_TRUE(write_linux_file(env.card() + "v5.bin.kx.cfg", fixture("v5.cfg")));
    for (const char* path : {"\\Storage Card\\other.bin.kx.cfg", "\\Storage Card\\v5.bin.kx.cfg",
                             "\\Storage Card\\missing.kx.cfg"}) {
        SCOPED_TRACE(path);
        auto dm = std::make_unique<DataManager>();
        env.run([&] {
            data_manager_core_init(dm.get(), nullptr);
            ASSERT_EQ(data_manager_set_folder(dm.get(), DATA_PATH_FOLDER), 0);
            EXPECT_EQ(data_manager_read_state_file(dm.get(), path), 0);
            EXPECT_STREQ(dm->name, "");
            EXPECT_EQ(dm->written.count, 0u);
            EXPECT_EQ(dm->file_size, 0u);
            EXPECT_EQ(dm->data_file, nullptr);
        });
    }
    EXPECT_FALSE(linux_exists(env.card() + "v5.bin.kx"));
    EXPECT_FALSE(linux_exists(env.card() + "missing.kx.cfg"));
}

TEST_F(StateFileLoop, AWrittenImageDecodesFieldByField)
{
    struct Case {
        const char* what;
        bool hub_list;  // block hashes from a hub: the bitmap is stored
        bool cid;
    };
    for (const Case& c : {Case{"no hub list", false, false}, Case{"hub list and cid", true, true}}) {
        SCOPED_TRACE(c.what);
        auto d = download_new(c.hub_list ? "hub.bin" : "plain.bin", 40 * 262144 + 777, 11);
        d->per_step = 2;
        d->stop_after = 60;  // past the 128 buffered units at which writing starts
        std::string content = download_content(d->size, d->seed);
        env.run([&] {
            ASSERT_EQ(download_begin(d.get(), 2), 0);
            if (c.hub_list) {
                std::string hashes;
                for (uint64_t at = 0; at < d->size; at += 262144) {
                    uint8_t digest[SHA1_DIGEST_BYTES];
                    Sha1Context ctx;
                    sha1_init(&ctx);
                    sha1_update(&ctx, content.data() + at, std::min<uint64_t>(262144, d->size - at));
                    sha1_final(&ctx, digest);
                    hashes.append(reinterpret_cast<char*>(digest), sizeof digest);
                }
                ASSERT_EQ(data_manager_install_hash_list(&d->dm, 7, 262144, 41,
                                                         reinterpret_cast<const uint8_t*>(hashes.data())),
                          0);
            }
            if (c.cid) {
                for (int i = 0; i < 20; ++i)
                    d->dm.cid[i] = static_cast<uint8_t>(0xA0 + i);
                d->dm.cid_known = 1;
            }
            download_feed(d.get());
        });
        // Stopped partway: the close writes what is buffered.
        ASSERT_TRUE(env.wait_until([&] { return !d->feeding; }));
        env.run([&] { download_stop(d.get()); });
        ASSERT_TRUE(env.wait_until([&] { return d->closed; }));
        EXPECT_NE(d->dm.written.count, 0u);
        EXPECT_NE(d->dm.checked.count, 0u);

        // One more rewrite of the state as it stands now.
        std::string written;
        std::string bitmap;
        env.run([&] {
            written = reader_pairs(&d->dm.written);
            bitmap = hex_text(d->dm.checked_bitmap, (d->dm.block_count + 7) / 8);
            EXPECT_TRUE(data_manager_write_state_file(&d->dm));
        });
        ASSERT_TRUE(env.wait_until([&] { return d->dm.state_write == nullptr; }));
        auto f = python_fields(env.card() + d->final_name + ".kx.cfg");
        EXPECT_EQ(f["version"], "6");
        EXPECT_EQ(f["check"], "ok");
        EXPECT_EQ(f["validator"], "");
        EXPECT_EQ(f["unit"], "16384");
        EXPECT_EQ(f["file_size"], std::to_string(d->size));
        EXPECT_EQ(f["kx_ending"], "1");
        EXPECT_EQ(f["name"], d->final_name + ".kx");
        EXPECT_EQ(f["origin"], "http://127.0.0.1/file");
        EXPECT_EQ(f["referer"], "http://127.0.0.1/");
        EXPECT_EQ(f["block_size"], "262144");
        EXPECT_EQ(f["cid_length"], "20");
        EXPECT_EQ(f["cid_present"], c.cid ? "1" : "0");
        EXPECT_EQ(f["cid"], c.cid ? "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3" : "");
        EXPECT_EQ(f["ranges"], written);
        EXPECT_FALSE(written.empty());
        EXPECT_EQ(f["bitmap_present"], c.hub_list ? "1" : "0");
        EXPECT_EQ(f["bitmap"], c.hub_list ? bitmap : "");
        EXPECT_EQ(f["end"], f["length"]);  // nothing after the last field
        env.run([&] { download_release(d.get()); });
    }
}

}  // namespace
