// The eMule task's calls and its reading of the eMule hub's answers, without a download: what
// the creation refuses (and that a file already at the final name is left alone), the file-name
// call, a start with the hubs switched off, malformed and valid hub answers, the 300 MiB dispatch windows of a large file, and the
// bound of three server-hub queries (against the fake hubs).
#include "engine/data_manager_status.h"
#include "engine/emule/emule_status.h"
#include "engine/emule/emule_task.h"
#include "engine/engine_api.h"
#include "engine/engine_status.h"
#include "engine/range.h"
#include "engine/task_manager.h"
#include "tests/engine/net/support/fake_hubs.h"
#include "tests/engine/support/engine_env.h"

#include "base/hash/md4.h"
#include "base/settings/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kHash[] = "31d6cfe0d16ae931b73c59d7e0c089c0";
const char kOtherHash[] = "0123456789abcdef0123456789abcdef";

std::string link_of(const std::string& name, uint64_t size, const std::string& hash)
{
    return "ed2k://|file|" + name + "|" + std::to_string(size) + "|" + hash + "|/";
}

int32_t create(const std::string& link, const std::string& folder, const std::string& name, uint32_t* id)
{
    return qv_create_emule_task(link.c_str(), static_cast<uint32_t>(link.size()), folder.c_str(),
                                static_cast<uint32_t>(folder.size()), name.empty() ? nullptr : name.c_str(),
                                static_cast<uint32_t>(name.size()), id);
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Little-endian fields of an eMule hub answer.
struct Answer {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(20, 0);  // the header, ignored by the reader
    Answer& u8(uint8_t v)
    {
        bytes.push_back(v);
        return *this;
    }
    Answer& u32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i, v >>= 8)
            bytes.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    Answer& fill(size_t n, uint8_t v)
    {
        bytes.insert(bytes.end(), n, v);
        return *this;
    }
    Answer& raw(const std::vector<uint8_t>& v)
    {
        bytes.insert(bytes.end(), v.begin(), v.end());
        return *this;
    }
};

// A found answer with a record: hub hash, part hashes, cid and gcid with the given lengths, and
// `tail` of the three closing u32 fields.
Answer found(const std::vector<uint8_t>& parts, uint32_t hash_length = 20, uint32_t cid_length = 20,
             uint32_t gcid_length = 20, int tail = 3)
{
    Answer a;
    a.u8(1).u32(1).u32(hash_length).fill(hash_length, 0x55).u32(static_cast<uint32_t>(parts.size())).raw(parts);
    a.u32(cid_length).fill(cid_length, 0xC1).u32(gcid_length).fill(gcid_length, 0x6C);
    for (int i = 0; i < tail; ++i)
        a.u32(0);
    return a;
}

EmuleTask* emule_task(uint32_t id)
{
    DownloadTask* task = nullptr;
    return tm_find_task(id, &task) == 0 && task != nullptr ? reinterpret_cast<EmuleTask*>(task) : nullptr;
}

class EmuleTaskCalls : public ::testing::Test {
protected:
    void TearDown() override
    {
        env.stop();
        settings_preset_clear();
    }

    EngineEnv env;
};

TEST_F(EmuleTaskCalls, CreationRefusesWhatCannotBeDownloaded)
{
    ASSERT_EQ(env.start(), 0);
    const std::string folder = ENGINE_ENV_FOLDER;
    uint32_t taken = 0;
    ASSERT_EQ(create(link_of("abc", 1000, kHash), folder, "", &taken), 0);
    {
        std::ofstream out(env.card_file("there.bin"), std::ios::binary);
        out << "not the download";
    }
    struct Case {
        const char* what;
        std::string link;
        std::string folder;
        std::string name;
        int32_t want;
    };
    const Case cases[] = {
        {"hash not hex", link_of("a", 1000, "0123456789abcdef0123456789abcdeg"), folder, "", EMULE_BAD_LINK},
        {"no size", "ed2k://|file|a||" + std::string(kOtherHash) + "|/", folder, "", EMULE_BAD_LINK},
        {"link over 2048 bytes", link_of(std::string(2100, 'a'), 1000, kOtherHash), folder, "", TM_ERR_INVALID_PARAMETER},
        {"folder missing", link_of("a", 1000, kOtherHash), "\\Storage Card\\none\\", "", DT_ERR_INVALID_FILE_PATH},
        {"name with a separator", link_of("a", 1000, kOtherHash), folder, "x/y", DT_ERR_INVALID_FILE_NAME},
        {"name ..", link_of("a", 1000, kOtherHash), folder, "..", DT_ERR_INVALID_FILE_NAME},
        {"link name %5C", link_of("x%5Cy", 1000, kOtherHash), folder, "", EMULE_BAD_LINK},
        {"same ed2k hash", link_of("other", 1000, kHash), folder, "", DT_ERR_ORIGIN_RESOURCE_EXIST},
        {"final file exists", link_of("there.bin", 16, kOtherHash), folder, "", DT_ERR_FILE_EXIST},
        // "\\Storage Card\\" + the name + ".kx.cfg" is 256 bytes: the link's name is not shortened.
        {"a name too long for the folder", link_of(std::string(235, 'n'), 1000, kOtherHash), folder, "",
         DATA_MANAGER_NAME_TOO_LONG},
    };
    for (const Case& c : cases) {
        uint32_t id = 0;
        EXPECT_EQ(create(c.link, c.folder, c.name, &id), c.want) << c.what;
    }
    EXPECT_EQ(read_file(env.card_file("there.bin")), "not the download");

    // The name of a live download is numbered; one byte shorter than the row above, the name fits.
    uint32_t second = 0;
    ASSERT_EQ(create(link_of("abc", 2000, kOtherHash), folder, "", &second), 0);
    char numbered[16] = {};
    uint32_t numbered_length = sizeof numbered;
    ASSERT_EQ(qv_get_task_file_name(second, numbered, &numbered_length), 0);
    EXPECT_STREQ(numbered, "abc_1");
    EXPECT_EQ(qv_delete_task(second), 0);
    uint32_t longest = 0;
    EXPECT_EQ(create(link_of(std::string(234, 'n'), 1000, kOtherHash), folder, "", &longest), 0);
    EXPECT_EQ(qv_delete_task(longest), 0);

    // The file name comes without the data file's ".kx" ending; a buffer must hold it and its end.
    char name[16] = {};
    uint32_t length = 3;
    EXPECT_EQ(qv_get_task_file_name(taken, name, &length), DT_ERR_BUFFER_NOT_ENOUGH);
    EXPECT_EQ(length, 4u);
    length = 4;
    ASSERT_EQ(qv_get_task_file_name(taken, name, &length), 0);
    EXPECT_STREQ(name, "abc");
    EXPECT_EQ(qv_delete_task(taken), 0);

    // Switched off, no eMule task is made.
    env.stop();
    ASSERT_EQ(settings_preset_int("emule.enable_bt_download", 0), 0);
    ASSERT_EQ(env.start(), 0);
    uint32_t id = 0;
    EXPECT_EQ(create(link_of("abc", 1000, kHash), folder, "", &id), EMULE_DISABLED);
}

TEST_F(EmuleTaskCalls, HubAnswersAreReadWithinTheirBounds)
{
    ASSERT_EQ(settings_preset_int("emule.enable_p2sp", 0), 0);  // nothing is asked on
    ASSERT_EQ(env.start(), 0);
    // Two parts whose hashes are 0x11.. and 0x22..; the file's hash is the MD4 of both.
    const uint64_t size = ED2K_PART_SIZE + 5;
    std::vector<uint8_t> parts(16, 0x11);
    parts.insert(parts.end(), 16, 0x22);
    uint8_t digest[MD4_DIGEST_BYTES];
    Md4Context md4;
    md4_init(&md4);
    md4_update(&md4, parts.data(), parts.size());
    md4_final(&md4, digest);
    std::string hash;
    for (uint8_t b : digest) {
        const char hex[] = "0123456789abcdef";
        hash += hex[b >> 4];
        hash += hex[b & 15];
    }
    uint32_t id = 0;
    ASSERT_EQ(create(link_of("two.bin", size, hash), ENGINE_ENV_FOLDER, "", &id), 0);
    // With the hubs switched off, the start asks none of them.
    ASSERT_EQ(qv_start_task(id), 0);
    ASSERT_TRUE(env.on_engine([&] {
        EmuleTask* t = emule_task(id);
        ASSERT_NE(t, nullptr);
        for (uint32_t hub = 0; hub < EMULE_HUB_COUNT; ++hub)
            EXPECT_EQ(t->state[hub], EMULE_QUERY_NONE) << "hub " << hub;
    }));

    struct Case {
        const char* what;
        Answer answer;
    };
    std::vector<uint8_t> spoiled = parts;
    spoiled[31] ^= 1;
    const Case malformed[] = {
        {"header only", Answer{}},
        {"found without the record flag", Answer{}.u8(1).fill(2, 1)},
        {"hub hash of 19 bytes", found(parts, 19)},
        {"part hashes longer than the answer", Answer{}.u8(1).u32(1).u32(20).fill(20, 0x55).u32(64).raw(parts)},
        {"cid of 21 bytes", found(parts, 20, 21)},
        {"gcid of 0 bytes", found(parts, 20, 20, 0)},
        {"two closing fields", found(parts, 20, 20, 20, 2)},
    };
    ASSERT_TRUE(env.on_engine([&] {
        EmuleTask* t = emule_task(id);
        ASSERT_NE(t, nullptr);
        for (const Case& c : malformed) {
            EXPECT_EQ(emule_task_apply_hub_answer(t, c.answer.bytes.data(), static_cast<uint32_t>(c.answer.bytes.size())), -1)
                << c.what;
            EXPECT_EQ(t->dm->hub_ids_known, 0u) << c.what;
            EXPECT_EQ(t->dm->checker.part_hashes, nullptr) << c.what;
        }
        // Not found, or found without a record: the file is unknown to the hub.
        for (Answer a : {Answer{}.u8(0), Answer{}.u8(1).u32(0)}) {
            t->unknown_to_hub = 0;
            EXPECT_EQ(emule_task_apply_hub_answer(t, a.bytes.data(), static_cast<uint32_t>(a.bytes.size())), 0);
            EXPECT_EQ(t->unknown_to_hub, 1u);
            EXPECT_EQ(t->state[EMULE_HUB_EMULE], EMULE_QUERY_FAILED);
        }
        // Found with part hashes that are not the file's: the ids are taken, the hashes not.
        Answer a = found(spoiled);
        EXPECT_EQ(emule_task_apply_hub_answer(t, a.bytes.data(), static_cast<uint32_t>(a.bytes.size())), 0);
        EXPECT_EQ(t->state[EMULE_HUB_EMULE], EMULE_QUERY_ANSWERED);
        EXPECT_EQ(t->dm->hub_ids_known, 1u);
        EXPECT_EQ(t->dm->hub_cid[0], 0xC1);
        EXPECT_EQ(t->dm->hub_gcid[19], 0x6C);
        EXPECT_EQ(t->dm->checker.part_hashes, nullptr);
        // The file's own part hashes are.
        a = found(parts);
        EXPECT_EQ(emule_task_apply_hub_answer(t, a.bytes.data(), static_cast<uint32_t>(a.bytes.size())), 0);
        ASSERT_NE(t->dm->checker.part_hashes, nullptr);
        EXPECT_EQ(std::memcmp(t->dm->checker.part_hashes, parts.data(), parts.size()), 0);
    }));
    EXPECT_EQ(qv_stop_task(id), 0);
    EXPECT_EQ(qv_delete_task(id), 0);
}

TEST_F(EmuleTaskCalls, ALargeFileIsDispatchedIn300MiBWindows)
{
    ASSERT_EQ(env.start(), 0);
    const uint64_t size = 2 * EMULE_WINDOW_BYTES + 12345;
    uint32_t id = 0;
    ASSERT_EQ(create(link_of("large.bin", size, kOtherHash), ENGINE_ENV_FOLDER, "", &id), 0);
    ASSERT_TRUE(env.on_engine([&] {
        EmuleTask* t = emule_task(id);
        ASSERT_NE(t, nullptr);
        DispatcherSource source;
        emule_data_manager_source(t->dm, &source);
        RangeList out;
        range_list_init(&out);
        RangeList* received = &t->dm->core.receiver.received;
        auto units = [](uint64_t bytes) { return static_cast<uint32_t>(range_bytes_to_units(bytes)); };
        auto receive = [&](uint64_t from, uint64_t to) {
            Range r{units(from), units(to) - units(from)};
            ASSERT_EQ(range_list_add(received, &r, nullptr, nullptr), 0);
        };
        auto window = [&] {
            source.ranges_to_dispatch(source.context, &out);
            std::vector<std::pair<uint32_t, uint32_t>> ranges;
            for (RangeNode* n = range_list_first(&out); n != nullptr; n = range_list_next(n))
                ranges.emplace_back(n->first, n->first + n->count);
            return ranges;
        };
        using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;
        const uint32_t w1 = units(EMULE_WINDOW_BYTES);
        const uint32_t w2 = units(2 * EMULE_WINDOW_BYTES);
        const uint32_t end = units(size);
        EXPECT_EQ(window(), (Ranges{{0, w1}}));
        // What is received below the window's end is not handed out; the window stays.
        receive(0, 1000 * 1024);
        EXPECT_EQ(window(), (Ranges{{units(1000 * 1024), w1}}));
        receive(0, EMULE_WINDOW_BYTES - range_get_unit_size());
        EXPECT_EQ(window(), (Ranges{{w1 - 1, w1}}));
        // Once nothing is missing below it, the window moves on by 300 MiB, then to the file's end.
        receive(0, EMULE_WINDOW_BYTES);
        EXPECT_EQ(window(), (Ranges{{w1, w2}}));
        receive(EMULE_WINDOW_BYTES + 4096, 2 * EMULE_WINDOW_BYTES);
        EXPECT_EQ(window(), (Ranges{{w1, units(EMULE_WINDOW_BYTES + 4096)}}));
        receive(0, 2 * EMULE_WINDOW_BYTES);
        EXPECT_EQ(window(), (Ranges{{w2, end}}));
        receive(0, size);
        EXPECT_EQ(window(), Ranges{});
        range_list_clear(&out);
        range_list_clear(received);
    }));
    EXPECT_EQ(qv_delete_task(id), 0);
}

TEST_F(EmuleTaskCalls, AtMostThreeServerHubQueriesAreSent)
{
    FakeHubs hubs;
    ASSERT_TRUE(hubs.start()) << hubs.error();
    // The server hub knows nothing; the peer hubs neither.
    ASSERT_TRUE(hubs.set_default("shub", R"({"answer": {"result": 0, "x": 0}})"));
    ASSERT_TRUE(hubs.set_default("phub", R"({"answer": {"result": 1}})"));
    ASSERT_TRUE(hubs.set_default("partner", R"({"answer": {"result": 1}})"));
    ASSERT_TRUE(hubs.set_default("tracker", R"({"answer": {"peers": [], "tag": 0}})"));
    hubs.preset_settings();
    ASSERT_EQ(env.start(), 0);
    uint32_t id = 0;
    ASSERT_EQ(create(link_of("one.bin", 1000, kOtherHash), ENGINE_ENV_FOLDER, "", &id), 0);
    // The task is not started (with no source it would fail at the next pass): each found answer
    // is read while it counts as running, which is when a found answer asks the server hub.
    Answer answer = found({});
    uint32_t sent = 0;
    for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(env.on_engine([&] {
            EmuleTask* t = emule_task(id);
            ASSERT_NE(t, nullptr);
            uint32_t was = t->head.state;
            t->head.state = TASK_STATE_RUNNING;
            EXPECT_EQ(emule_task_apply_hub_answer(t, answer.bytes.data(), static_cast<uint32_t>(answer.bytes.size())), 0);
            t->head.state = was;
            sent = t->shub_serial;
        }));
        EXPECT_EQ(sent, round < 3 ? static_cast<uint32_t>(round + 1) : 3u) << "round " << round;
        // The next round waits for this one's answer (a query in flight is never doubled).
        ASSERT_EQ(hubs.wait_queries("shub", 2001, sent), sent);
        bool asking = true;
        for (int i = 0; i < 1000 && asking; ++i) {
            ASSERT_TRUE(env.on_engine([&] { asking = emule_task(id)->state[EMULE_HUB_SERVER] == EMULE_QUERY_ASKING; }));
            if (asking)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_FALSE(asking) << "round " << round;
    }
    std::vector<FakeHubs::Query> asked = hubs.queries("shub", 2001);
    ASSERT_EQ(asked.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(asked[i].get("serial"), std::to_string(i));
    EXPECT_EQ(qv_delete_task(id), 0);
}

}  // namespace
