// The state file reader against golden images (tests/engine/corpus/state_file, also the fuzz
// target's seeds) and against broken ones made from them.
//
//   v3.cfg       version 3, size 100000, "v3.bin.kx", range {0, 2} in 65536-byte units
//   v4.cfg       version 4, size 1000000, "v4.bin.kx", cid 01..14, ranges {1, 1} {4, 8} in
//                65536-byte units, bitmap 05 (blocks 0 and 2)
//   v5.cfg       version 5, size 600000, "v5.bin.kx", cid 64..77, range {0, 37}, bitmap 07
//   v5_long.cfg  version 5, size 300000, a name of 250 bytes, ranges {0, 16} {18, 1}, no bitmap
//   v6.cfg       version 6, size 800000, "v6.bin.kx", cid 30..43, ranges {0, 16} {20, 5}, bitmap
//                01, validator "6b204176-1388" (with its quotes), then its CRC-32: written with
//                Python's struct and zlib.crc32, apart from the engine's writer
#include "engine/state_file.h"
#include "base/file/file.h"
#include "base/hash/crc32.h"
#include "engine/data_manager_status.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/pools.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

std::string fixture(const std::string& name)
{
    const char* source = std::getenv("KV_SOURCE_DIR");
    std::string path = std::string(source ? source : ".") + "/tests/engine/corpus/state_file/" + name;
    std::string bytes = read_linux_file(path);
    EXPECT_FALSE(bytes.empty()) << path;
    return bytes;
}

int32_t decode(const std::string& bytes, StateFileContents* c)
{
    return state_file_decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), c);
}

void put_u32(std::string* bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        (*bytes)[at + i] = static_cast<char>(value >> (8 * i));
}

std::string u32(uint32_t value)
{
    std::string s(4, '\0');
    put_u32(&s, 0, value);
    return s;
}

// A version 5 image with the given size, name, stored ranges and bitmap (none when empty and
// not present).
std::string image(uint64_t size, const std::string& name, const std::vector<std::pair<uint32_t, uint32_t>>& ranges,
                  bool bitmap_present = false, const std::string& bitmap = "")
{
    std::string s = u32(5) + u32(16384);
    for (int i = 0; i < 8; ++i)
        s += static_cast<char>(size >> (8 * i));
    s += '\x01';
    s += u32(static_cast<uint32_t>(name.size())) + name + u32(0) + u32(0);
    s += u32(262144) + u32(20) + u32(0);
    s += u32(static_cast<uint32_t>(ranges.size()));
    for (const auto& r : ranges)
        s += u32(r.first) + u32(r.second);
    s += u32(bitmap_present ? 1 : 0);
    if (bitmap_present)
        s += u32(static_cast<uint32_t>(bitmap.size())) + bitmap;
    return s;
}

// A version 5 image made version 6: its version field changed and its check appended.
std::string sealed(std::string v5)
{
    put_u32(&v5, 0, 6);
    return v5 + u32(crc32_of(reinterpret_cast<const uint8_t*>(v5.data()), v5.size()));
}

std::string ranges_of(const StateFileContents& c)
{
    std::string out;
    for (uint32_t i = 0; i < c.range_count; ++i) {
        uint32_t first = 0;
        uint32_t count = 0;
        state_file_range(&c, i, &first, &count);
        out += (out.empty() ? "" : " ") + std::string("{") + std::to_string(first) + ", " + std::to_string(count) + "}";
    }
    return out;
}

TEST(StateFile, GoldenImagesDecodeFieldByField)
{
    StateFileContents c{};
    const std::string v3 = fixture("v3.cfg");  // the contents point into it
    ASSERT_EQ(decode(v3, &c), 0);
    EXPECT_EQ(c.version, 3u);
    EXPECT_EQ(c.unit, 65536u);
    EXPECT_EQ(c.file_size, 100000u);
    EXPECT_EQ(c.kx_ending, 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.name), c.name_length), "v3.bin.kx");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.origin), c.origin_length), "http://127.0.0.1/v3.bin");
    EXPECT_EQ(c.referer_length, 0u);
    EXPECT_EQ(c.cid_present, 0u);
    EXPECT_EQ(ranges_of(c), "{0, 2}");
    EXPECT_EQ(c.bitmap_present, 0u);

    const std::string v4 = fixture("v4.cfg");  // the contents point into it
    ASSERT_EQ(decode(v4, &c), 0);
    EXPECT_EQ(c.version, 4u);
    EXPECT_EQ(c.unit, 65536u);
    EXPECT_EQ(c.file_size, 1000000u);
    ASSERT_EQ(c.cid_present, 1u);
    EXPECT_EQ(c.cid[0], 1);
    EXPECT_EQ(c.cid[19], 20);
    EXPECT_EQ(ranges_of(c), "{1, 1} {4, 8}");
    ASSERT_EQ(c.bitmap_present, 1u);
    ASSERT_EQ(c.bitmap_length, 1u);
    EXPECT_EQ(c.bitmap[0], 0x05);

    const std::string v5_long = fixture("v5_long.cfg");  // the contents point into it
    ASSERT_EQ(decode(v5_long, &c), 0);
    EXPECT_EQ(c.version, 5u);
    EXPECT_EQ(c.unit, 16384u);
    EXPECT_EQ(c.name_length, 250u);  // beyond the 248 bytes an older reader took
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.referer), c.referer_length), "http://127.0.0.1/");
    EXPECT_EQ(ranges_of(c), "{0, 16} {18, 1}");
    EXPECT_EQ(c.bitmap_present, 0u);

    const std::string v6 = fixture("v6.cfg");  // the contents point into it
    ASSERT_EQ(decode(v6, &c), 0);
    EXPECT_EQ(c.version, 6u);
    EXPECT_EQ(c.unit, 16384u);
    EXPECT_EQ(c.file_size, 800000u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.name), c.name_length), "v6.bin.kx");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.origin), c.origin_length), "http://127.0.0.1/v6.bin");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.referer), c.referer_length), "http://127.0.0.1/");
    EXPECT_EQ(c.block_size, 262144u);
    ASSERT_EQ(c.cid_present, 1u);
    EXPECT_EQ(c.cid[0], 0x30);
    EXPECT_EQ(c.cid[19], 0x43);
    EXPECT_EQ(ranges_of(c), "{0, 16} {20, 5}");
    ASSERT_EQ(c.bitmap_length, 1u);
    EXPECT_EQ(c.bitmap[0], 0x01);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.validator), c.validator_length), "\"6b204176-1388\"");
}

// A version 6 file is read only when its check holds and nothing follows it: a byte flipped
// anywhere (the flips the field checks cannot see among them: the unit size, a range's first unit
// or count, the size), any cut, a byte more, a version field of another version all refuse it. A
// file whose check holds still passes the field checks.
TEST(StateFile, VersionSixIsReadOnlyWhenItsCheckHolds)
{
    StateFileContents c{};
    for (const std::string& good : {fixture("v6.cfg"), sealed(image(300000, "a.bin.kx", {{0, 3}, {7, 2}}))}) {
        SCOPED_TRACE(good.size());
        ASSERT_EQ(decode(good, &c), 0);
        for (size_t i = 0; i < good.size(); ++i) {
            std::string bad = good;
            bad[i] = static_cast<char>(bad[i] ^ 0xFF);
            ASSERT_EQ(decode(bad, &c), DATA_MANAGER_RESUME_FAILED) << "byte " << i << " flipped";
        }
        for (size_t n = 0; n < good.size(); ++n)
            ASSERT_EQ(decode(good.substr(0, n), &c), DATA_MANAGER_RESUME_FAILED) << n;
        EXPECT_EQ(decode(good + '\0', &c), DATA_MANAGER_RESUME_FAILED);
        // Bytes after the validator, covered by a check that holds: not a layout this reader knows.
        std::string longer = good.substr(0, good.size() - 4) + "xxxx";
        EXPECT_EQ(decode(longer + u32(crc32_of(reinterpret_cast<const uint8_t*>(longer.data()), longer.size())), &c),
                  DATA_MANAGER_RESUME_FAILED);
    }
    // The check does not vouch for the fields: a range past the file is refused as before.
    EXPECT_EQ(decode(sealed(image(300000, "a.bin.kx", {{0, 30}})), &c), DATA_MANAGER_RESUME_FAILED);
    EXPECT_EQ(decode(sealed(image(300000, "a.bin.kx", {{0, 19}})), &c), 0);
    std::string seven = fixture("v6.cfg");
    put_u32(&seven, 0, 7);
    put_u32(&seven, seven.size() - 4, crc32_of(reinterpret_cast<const uint8_t*>(seven.data()), seven.size() - 4));
    EXPECT_EQ(decode(seven, &c), DATA_MANAGER_RESUME_FAILED);
}

// The origin's validator after the last field: read when it is there, absent from the files
// written before it existed (the golden images), refused with a control byte or a length past
// its bytes; other trailing bytes are not read.
TEST(StateFile, ValidatorAfterTheLastField)
{
    StateFileContents c{};
    const std::string v5 = fixture("v5.cfg");  // the contents point into it
    ASSERT_EQ(decode(v5, &c), 0);
    EXPECT_EQ(c.validator, nullptr);
    EXPECT_EQ(c.validator_length, 0u);

    const std::string etag = "\"6b204176-1388\"";
    const std::string with = v5 + u32(STATE_FILE_VALIDATOR_TAG) + u32(static_cast<uint32_t>(etag.size())) + etag;
    ASSERT_EQ(decode(with, &c), 0);
    ASSERT_NE(c.validator, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.validator), c.validator_length), etag);
    EXPECT_EQ(ranges_of(c), "{0, 37}");

    const std::string date = "Mon, 14 Dec 2026 19:20:22 GMT";
    const std::string no_bitmap = image(300000, "a.bin.kx", {{0, 3}}) + u32(STATE_FILE_VALIDATOR_TAG) +
                                  u32(static_cast<uint32_t>(date.size())) + date;
    ASSERT_EQ(decode(no_bitmap, &c), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.validator), c.validator_length), date);

    ASSERT_EQ(decode(v5 + "trailing bytes of something else", &c), 0);
    EXPECT_EQ(c.validator, nullptr);

    EXPECT_EQ(decode(v5 + u32(STATE_FILE_VALIDATOR_TAG) + u32(4) + "a\r\nb", &c), DATA_MANAGER_RESUME_FAILED);
    EXPECT_EQ(decode(v5 + u32(STATE_FILE_VALIDATOR_TAG) + u32(40) + etag, &c), DATA_MANAGER_RESUME_FAILED);
    EXPECT_EQ(decode(v5 + u32(STATE_FILE_VALIDATOR_TAG) + u32(STATE_FILE_VALIDATOR_MAX + 1) +
                         std::string(STATE_FILE_VALIDATOR_MAX + 1, 'x'),
                     &c),
              DATA_MANAGER_RESUME_FAILED);
}

TEST(StateFile, BrokenImagesAreRefusedWhole)
{
    // v5.cfg: N = 9 at 17, U = 23 at 30, R at 57, block size at 61, cid length at 65, cid present
    // at 69, range count at 93, the range at 97, bitmap present at 105, its length at 109.
    const std::string good = fixture("v5.cfg");
    ASSERT_EQ(good.size(), 114u);
    struct Patch {
        const char* what;
        size_t at;
        uint32_t value;
    };
    const Patch patches[] = {
        {"version 6 (without its check)", 0, 6},
        {"version 7", 0, 7},
        {"version 2", 0, 2},
        {"unit 0", 4, 0},
        {"name of 252 bytes", 17, 252},
        {"name longer than the file", 17, 0x7FFFFFFF},
        {"URL of 512 bytes", 30, 512},
        {"cid length 21", 65, 21},
        {"cid present 2", 69, 2},
        {"range count past the end", 93, 0x20000000},
        {"two ranges, one there", 93, 2},
        {"empty range", 101, 0},
        {"range past the last unit", 101, 38},
        {"range starting past the file", 97, 40},
        {"bitmap present 2", 105, 2},
        {"bitmap longer than the file", 109, 2},
        {"bitmap with a block size of 0", 61, 0},
        {"bitmap with a block size not in units", 61, 100000},
    };
    StateFileContents c{};
    for (const Patch& p : patches) {
        SCOPED_TRACE(p.what);
        std::string bad = good;
        put_u32(&bad, p.at, p.value);
        EXPECT_EQ(decode(bad, &c), DATA_MANAGER_RESUME_FAILED);
    }
    // A bitmap of more bytes than the blocks need, although they are there.
    std::string longer = good;
    put_u32(&longer, 109, 2);
    longer += '\x01';
    EXPECT_EQ(decode(longer, &c), DATA_MANAGER_RESUME_FAILED);
    // The longest name the writer writes is read; one byte more is not.
    EXPECT_EQ(decode(image(600000, std::string(248, 'n') + ".kx", {{0, 1}}), &c), 0);
    EXPECT_EQ(c.name_length, 251u);
    EXPECT_EQ(decode(image(600000, std::string(249, 'n') + ".kx", {{0, 1}}), &c), DATA_MANAGER_RESUME_FAILED);
    // Names that would leave the download folder.
    for (const std::string& name : {std::string(".."), std::string("a\\b.kx"), std::string("a/b.kx"),
                                    std::string("a\0b.kx", 6)}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(decode(image(600000, name, {{0, 1}}), &c), DATA_MANAGER_RESUME_FAILED);
    }
    // Ranges out of order or overlapping.
    EXPECT_EQ(decode(image(600000, "a.kx", {{5, 2}, {0, 1}}), &c), DATA_MANAGER_RESUME_FAILED);
    EXPECT_EQ(decode(image(600000, "a.kx", {{0, 5}, {4, 2}}), &c), DATA_MANAGER_RESUME_FAILED);
    EXPECT_EQ(decode(image(600000, "a.kx", {{0, 5}, {5, 2}}), &c), 0);
    // A bitmap while the size is unknown has no blocks to describe.
    EXPECT_EQ(decode(image(0, "a.kx", {{0, 5}}, true, "\x01"), &c), DATA_MANAGER_RESUME_FAILED);
    EXPECT_EQ(decode(image(0, "a.kx", {{0, 5}}, true, ""), &c), 0);

    // Every shorter prefix fails; bytes after the last field are not read.
    for (const char* name : {"v3.cfg", "v4.cfg", "v5.cfg", "v5_long.cfg"}) {
        SCOPED_TRACE(name);
        std::string bytes = fixture(name);
        for (size_t n = 0; n < bytes.size(); ++n)
            ASSERT_EQ(decode(bytes.substr(0, n), &c), DATA_MANAGER_RESUME_FAILED) << n;
        ASSERT_EQ(decode(bytes + std::string(40, '\xEE'), &c), 0);
    }
    // A bitmap shorter than the blocks: the missing bits count as clear.
    std::string shorter = good;
    put_u32(&shorter, 109, 0);
    shorter.pop_back();
    ASSERT_EQ(decode(shorter, &c), 0);
    EXPECT_EQ(c.bitmap_length, 0u);
}

TEST(StateFile, DownloadedSizeSumsTheStoredRangesCutAtTheEnd)
{
    DeviceTree tree;
    struct Case {
        const char* what;
        std::string bytes;
        uint64_t expected;
    };
    const Case cases[] = {
        {"v3: 131072 bytes cut at 100000", fixture("v3.cfg"), 100000},
        {"v4: 65536 + 524288", fixture("v4.cfg"), 589824},
        {"v5: 37 units cut at 600000", fixture("v5.cfg"), 600000},
        {"v5: 16 units and the last, short one", fixture("v5_long.cfg"), 262144 + 5088},
        {"v6: 21 units", fixture("v6.cfg"), 21 * 16384},
        {"v6 with its check failing", fixture("v6.cfg").substr(0, 165) + '\x01', 0},
        {"size 0: not cut", image(0, "a.kx", {{0, 3}, {10, 2}}), 5 * 16384},
        {"unreadable", fixture("v5.cfg").substr(0, 100), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(write_linux_file(tree.card + "/s.kx.cfg", c.bytes));
        EXPECT_EQ(state_file_get_downloaded_size("\\Storage Card\\s.kx.cfg"), c.expected);
    }
    EXPECT_EQ(state_file_get_downloaded_size("\\Storage Card\\missing.kx.cfg"), 0u);
    EXPECT_FALSE(linux_exists(tree.card + "/missing.kx.cfg"));  // asking created nothing
}

}  // namespace
