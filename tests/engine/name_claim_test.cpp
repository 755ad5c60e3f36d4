// The rules of a taken name as a table: the names live downloads hold, the files in the folder,
// the name asked for, and the name the chooser gives (or its refusal). Lengths of names too long
// for their folder are worked out from the file layer's limits: 255 bytes of a phone path, 255
// bytes of a name on the disk (UTF-8, three bytes for a Chinese character).
#include "engine/name_claim.h"

#include "base/file/file.h"
#include "engine/data_manager_status.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/pools.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

constexpr const char* kCard = "\\Storage Card\\";
constexpr const char* kDl = "\\Storage Card\\dl\\";

std::string repeat(const std::string& text, size_t times)
{
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += text;
    return out;
}

const std::string kWenGbk = "\xCE\xC4";       // 文
const std::string kWenUtf8 = "\xE6\x96\x87";  // 文
// A folder of the card 200 bytes long with its separator: a name and its ".kx.cfg" have 55 bytes
// of a 255-byte path, so a name has 48.
const std::string kDeep = std::string(kCard) + std::string(185, 'd') + "\\";

struct Held {
    std::string folder;
    std::string name;
};

struct Case {
    const char* what;
    std::vector<Held> held;          // live downloads' names
    std::vector<std::string> files;  // in the card's "dl" folder
    std::string folder;
    std::string name;
    uint32_t flags;
    std::string chosen;  // or the refusal's code as text
};

const uint32_t kAll = NAME_CHOOSE_DISK | NAME_CHOOSE_SHORTEN;

std::vector<Case> cases()
{
    return {
        {"a free name is itself", {}, {}, kDl, "a.bin", kAll, "a.bin"},
        {"a live download's name is numbered", {{kDl, "a.bin"}}, {}, kDl, "a.bin", kAll, "a_1.bin"},
        {"the numbers go on past every taken one", {{kDl, "a.bin"}, {kDl, "a_1.bin"}}, {"a_2.bin"}, kDl, "a.bin",
         kAll, "a_3.bin"},
        {"case is ignored", {{kDl, "VICTIM.Bin"}}, {}, kDl, "victim.bin", kAll, "victim_1.bin"},
        {"a name that is a live download's data file", {{kDl, "victim.bin"}}, {}, kDl, "victim.bin.kx", kAll,
         "victim.bin_1.kx"},
        {"a name that is a live download's state file", {{kDl, "victim.bin"}}, {}, kDl, "victim.bin.KX.cfg", kAll,
         "victim.bin.KX_1.cfg"},
        {"a live download named as this one's data file", {{kDl, "victim.bin.kx"}}, {}, kDl, "victim.bin", kAll,
         "victim_1.bin"},
        {"a live download named as this one's state file", {{kDl, "victim.bin.kx.cfg"}}, {}, kDl, "victim.bin", kAll,
         "victim_1.bin"},
        {"one folder written another way", {{"\\Storage Card\\.\\dl", "a.bin"}}, {}, "\\Storage Card//dl", "a.bin",
         kAll, "a_1.bin"},
        {"another folder is another name", {{kCard, "a.bin"}}, {}, kDl, "a.bin", kAll, "a.bin"},
        {"a GBK name and its UTF-8 form are one", {{kDl, kWenUtf8 + "A.bin"}}, {}, kDl, kWenGbk + "a.bin", kAll,
         kWenGbk + "a_1.bin"},
        // 0x81 0x41 and 0x81 0x61 are two characters whose trail bytes are 'A' and 'a'.
        {"a trail byte keeps its case", {{kDl, "\x81\x41.bin"}}, {}, kDl, "\x81\x61.bin", kAll, "\x81\x61.bin"},
        {"a finished file takes the name", {}, {"f.bin"}, kDl, "f.bin", kAll, "f_1.bin"},
        {"a paused download's state file takes the name", {}, {"p.bin.kx", "p.bin.kx.cfg"}, kDl, "p.bin", kAll,
         "p_1.bin"},
        {"a state file alone takes the name", {}, {"s.bin.kx.cfg"}, kDl, "s.bin", kAll, "s_1.bin"},
        {"a data file alone is a leftover: taken over", {}, {"l.bin.kx"}, kDl, "l.bin", kAll, "l.bin"},
        {"a live download's data file is no leftover", {{kDl, "l.bin"}}, {"l.bin.kx"}, kDl, "l.bin", kAll,
         "l_1.bin"},
        {"live downloads only: the disk is not asked", {}, {"f.bin", "s.bin.kx.cfg"}, kDl, "f.bin", 0, "f.bin"},
        {"a long name is shortened with its extension", {}, {}, kDeep, std::string(300, 'n') + ".bin", kAll,
         std::string(44, 'n') + ".bin"},
        {"a shortened name is numbered within the room", {{kDeep, std::string(44, 'n') + ".bin"}}, {}, kDeep,
         std::string(300, 'n') + ".bin", kAll, std::string(42, 'n') + "_1.bin"},
        {"a name shortened on a whole GBK character", {}, {}, kDeep, "x" + repeat(kWenGbk, 30) + ".bin", kAll,
         "x" + repeat(kWenGbk, 21) + ".bin"},
        // 255 - 14 - 7 - 4 leaves 230 bytes of GBK; the disk's 255-byte name with ".kx.cfg" and
        // ".bin" leaves 244 bytes of UTF-8: 81 characters.
        {"a name the disk could not hold is shortened", {}, {}, kCard, repeat(kWenGbk, 120) + ".bin", kAll,
         repeat(kWenGbk, 81) + ".bin"},
        {"not shortened unless asked", {}, {}, kDeep, std::string(60, 'n') + ".bin", NAME_CHOOSE_DISK, "6152"},
        {"no name fits a folder of 250 bytes", {}, {}, std::string(kCard) + std::string(235, 'd') + "\\", "a.bin",
         kAll, "6152"},
        {"no name", {}, {}, kDl, "", kAll, "6157"},
    };
}

}  // namespace

TEST(NameClaim, TheRulesOfATakenName)
{
    DeviceTree tree;
    ASSERT_EQ(mkdir((tree.card + "/dl").c_str(), 0755), 0);
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<NameClaim>> claims;
        for (const Held& h : c.held) {
            claims.push_back(std::make_unique<NameClaim>());
            name_claim_init(claims.back().get());
            ASSERT_EQ(name_claim_take(claims.back().get(), h.folder.c_str(), h.name.c_str()), 0);
        }
        for (const std::string& f : c.files)
            ASSERT_TRUE(write_linux_file(tree.card + "/dl/" + f, "x"));
        char out[256] = {};
        int32_t rc = name_claim_choose(nullptr, c.folder.c_str(), c.name.c_str(), c.flags, out, 248);
        EXPECT_EQ(rc == 0 ? std::string(out) : std::to_string(rc), c.chosen);
        // A leftover data file of the chosen name is gone; every other file stays.
        for (const std::string& f : c.files) {
            bool leftover = rc == 0 && f == std::string(out) + ".kx" && c.held.empty() && (c.flags & NAME_CHOOSE_DISK);
            EXPECT_EQ(linux_exists(tree.card + "/dl/" + f), !leftover) << f;
            std::remove((tree.card + "/dl/" + f).c_str());
        }
        for (auto& claim : claims)
            name_claim_release(claim.get());
    }
}

TEST(NameClaim, ADownloadNeverTakesItsOwnNameFromItselfAndGivesItUp)
{
    DeviceTree tree;
    NameClaim mine;
    NameClaim other;
    name_claim_init(&mine);
    name_claim_init(&other);
    ASSERT_EQ(name_claim_take(&mine, kCard, "own.bin"), 0);
    char out[256] = {};
    ASSERT_EQ(name_claim_choose(&mine, kCard, "own.bin", 0, out, 248), 0);
    EXPECT_STREQ(out, "own.bin");
    EXPECT_FALSE(name_claim_held(&mine, kCard, "own.bin"));
    EXPECT_TRUE(name_claim_held(&other, kCard, "own.bin.kx"));
    EXPECT_TRUE(name_claim_held(nullptr, kCard, "OWN.BIN"));
    // A new claim replaces the old one; a release frees the name.
    ASSERT_EQ(name_claim_take(&mine, kCard, "moved.bin"), 0);
    EXPECT_FALSE(name_claim_held(nullptr, kCard, "own.bin"));
    EXPECT_TRUE(name_claim_held(nullptr, kCard, "moved.bin"));
    ASSERT_EQ(name_claim_take(&other, kCard, "b.bin"), 0);
    name_claim_release(&mine);
    name_claim_release(&mine);  // twice is nothing
    EXPECT_FALSE(name_claim_held(nullptr, kCard, "moved.bin"));
    EXPECT_TRUE(name_claim_held(nullptr, kCard, "b.bin"));
    // The engine's start forgets every claim.
    name_claim_reset();
    EXPECT_FALSE(name_claim_held(nullptr, kCard, "b.bin"));
    EXPECT_EQ(other.held, 0u);
}
