// An eMule task with its hub queries against the fake hubs and nginx. Found: the eMule hub maps
// the ed2k hash to cid, gcid and the part hashes (rhash --md4 of the parts), the server hub,
// asked by those ids, names a mirror on nginx, and the file comes from the mirror alone with every
// part verified by the hub's hashes (the link has neither part hashes nor a web source). Not
// found: nothing more is asked of the hubs and the link's web source serves the file.
#include "engine/emule/emule_task.h"
#include "engine/engine_api.h"
#include "engine/task_manager.h"
#include "tests/engine/emule/support/rhash_oracle.h"
#include "tests/engine/net/support/fake_hubs.h"
#include "tests/engine/net/support/servers.h"
#include "tests/engine/support/engine_env.h"

#include "base/settings/settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kSize = ED2K_PART_SIZE + 123457;
const char kCid[] = "00112233445566778899aabbccddeeff00112233";
const char kGcid[] = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3";
const char kHubHash[] = "5555555555555555555555555555555555555555";

// A little-endian u32 as hex text.
std::string le32(uint32_t v)
{
    const char digits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 4; ++i, v >>= 8) {
        text += digits[(v >> 4) & 0xF];
        text += digits[v & 0xF];
    }
    return text;
}

// The eMule hub's answer body (after its 20-byte header): found with a record.
std::string found_body(const std::vector<std::string>& part_hashes)
{
    std::string parts;
    for (const std::string& h : part_hashes)
        parts += h;
    return "01" + le32(1) + le32(20) + kHubHash + le32(static_cast<uint32_t>(parts.size() / 2)) + parts + le32(20) +
           kCid + le32(20) + kGcid + le32(0) + le32(0) + le32(0);
}

class EmuleHub : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The web source is slowed down so that the eMule hub answers before the file is complete:
        // about 15 s over the task's connections, against a fraction of a second for the answer on
        // a quiet machine and a few seconds on a loaded one (the found case does not use it).
        ASSERT_TRUE(nginx.put("slow/file.bin", pattern_bytes(kSize, 31)));
        ASSERT_TRUE(nginx.put("m1/file.bin", pattern_bytes(kSize, 31)));
        NginxOptions options;
        options.slow_rate = 100000;
        ASSERT_TRUE(nginx.start(options)) << nginx.error();
        served = nginx.root() + "/slow/file.bin";
        ASSERT_TRUE(hubs.start()) << hubs.error();
        // The peer hubs know nothing; their answers come at once.
        ASSERT_TRUE(hubs.set_default("phub", R"({"answer": {"result": 1}})"));
        ASSERT_TRUE(hubs.set_default("partner", R"({"answer": {"result": 1}})"));
        ASSERT_TRUE(hubs.set_default("tracker", R"({"answer": {"peers": [], "tag": 0}})"));
    }

    void TearDown() override
    {
        env.stop();
        settings_preset_clear();
    }

    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(nginx.http_port()) + path;
    }

    // Runs the task to its end; *verified counts the parts verified by MD4, *unknown is the
    // task's unknown-to-hub flag.
    EngineTaskInfo download(const std::string& link, uint32_t* verified, uint32_t* unknown)
    {
        hubs.preset_settings();
        EXPECT_EQ(env.start(), 0);
        uint32_t id = 0;
        EXPECT_EQ(qv_create_emule_task(link.c_str(), link.size(), ENGINE_ENV_FOLDER, std::strlen(ENGINE_ENV_FOLDER), nullptr, 0, &id), 0);
        EXPECT_EQ(qv_start_task(id), 0);
        EngineTaskInfo info = wait_task_end(id, 60);
        env.on_engine([&] {
            DownloadTask* task = nullptr;
            if (tm_find_task(id, &task) != 0)
                return;
            auto* emule = reinterpret_cast<EmuleTask*>(task);
            *unknown = emule->unknown_to_hub;
            EmuleDataManager* dm = emule->dm;
            for (uint32_t i = 0; i <= ed2k_last_part(dm->file_size); ++i)
                *verified += emule_data_manager_part_verified(dm, i) ? 1 : 0;
        });
        EXPECT_EQ(qv_stop_task(id), 0);
        EXPECT_EQ(qv_delete_task(id), 0);
        return info;
    }

    size_t requests_for(const std::string& path) const
    {
        std::string log = nginx.access_log();
        size_t n = 0;
        for (size_t at = log.find("GET " + path + " "); at != std::string::npos; at = log.find("GET " + path + " ", at + 1))
            ++n;
        return n;
    }

    NginxServer nginx;
    FakeHubs hubs;
    EngineEnv env;
    std::string served;
};

TEST_F(EmuleHub, FoundByTheEmuleHubTheServerHubsMirrorServesTheFile)
{
    ASSERT_TRUE(hubs.set_default("emule", R"({"answer": {"body": ")" + found_body(rhash_part_hashes(served)) + R"("}})"));
    ASSERT_TRUE(hubs.set_default("shub", R"({"answer": {"result": 1, "size": )" + std::to_string(kSize) +
                                             R"(, "cid": ")" + kCid + R"(", "gcid": ")" + kGcid +
                                             R"(", "servers": [{"url": ")" + url("/m1/file.bin") + R"(", "kind": "a"}]}})"));
    uint32_t verified = 0;
    uint32_t unknown = 1;
    EngineTaskInfo info = download(rhash_link(served, false), &verified, &unknown);
    ASSERT_EQ(info.state, TASK_STATE_SUCCEEDED) << "failure " << info.failure_code;
    EXPECT_EQ(verified, 2u);
    EXPECT_EQ(unknown, 0u);
    EXPECT_EQ(file_sha256(env.card_file("file.bin")), file_sha256(served));
    EXPECT_GT(requests_for("/m1/file.bin"), 0u);

    // The eMule hub was asked by the ed2k hash and size (after the peer id and its length).
    std::vector<FakeHubs::Query> asked = hubs.queries("emule", 5001);
    ASSERT_EQ(asked.size(), 1u);
    std::string body = asked[0].get("body");
    ASSERT_EQ(body.size(), 2u * 60);
    EXPECT_EQ(body.substr(0, 8), le32(16));
    EXPECT_EQ(body.substr(40, 8), le32(16));
    EXPECT_EQ(body.substr(48, 32), rhash_ed2k(served));
    EXPECT_EQ(body.substr(80, 16), le32(static_cast<uint32_t>(kSize)) + le32(0));
    EXPECT_EQ(body.substr(96), le32(1) + le32(0) + le32(0));
    // Then the server hub and the peer hub, by the ids the eMule hub gave.
    std::vector<FakeHubs::Query> shub = hubs.queries("shub", 2001);
    ASSERT_GE(shub.size(), 1u);
    EXPECT_EQ(shub[0].get("cid"), kCid);
    EXPECT_EQ(shub[0].number("size"), kSize);
    EXPECT_EQ(shub[0].get("serial"), "0");
    std::vector<FakeHubs::Query> peers = hubs.queries("phub", 59);
    ASSERT_GE(peers.size(), 1u);
    EXPECT_EQ(peers[0].get("cid"), kCid);
    EXPECT_EQ(peers[0].get("gcid"), kGcid);
    EXPECT_EQ(peers[0].number("size"), kSize);
}

TEST_F(EmuleHub, NotFoundTheLinksWebSourceServesTheFileAndNoOtherHubIsAsked)
{
    ASSERT_TRUE(hubs.set_default("emule", R"({"answer": {"body": "00"}})"));
    std::string link = rhash_link_with(served, {part_hash_piece(rhash_part_hashes(served)), "s=" + url("/slow/file.bin")});
    uint32_t verified = 0;
    uint32_t unknown = 0;
    EngineTaskInfo info = download(link, &verified, &unknown);
    ASSERT_EQ(info.state, TASK_STATE_SUCCEEDED) << "failure " << info.failure_code;
    EXPECT_EQ(verified, 2u);
    EXPECT_EQ(file_sha256(env.card_file("file.bin")), file_sha256(served));
    EXPECT_EQ(unknown, 1u);
    EXPECT_EQ(hubs.queries("emule", 5001).size(), 1u);
    EXPECT_EQ(hubs.queries("shub", 2001).size(), 0u);
    EXPECT_EQ(hubs.queries("phub").size(), 0u);
    EXPECT_EQ(hubs.queries("tracker").size(), 0u);
    EXPECT_EQ(requests_for("/m1/file.bin"), 0u);
}

}  // namespace
