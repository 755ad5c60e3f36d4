// Member levels: thresholds against the closed formula 50 * n * (n + 3), titles against their
// UTF-8 texts converted to GBK by glibc iconv, days to the next level against a search over the
// formula.
#include "manager/services/member_level.h"

#include "tests/toolkit/support/gbk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Computed in 64 bits, so comparisons with any 32-bit points value cannot wrap. Level 10 gives 50
// * 10 * 13 = 6500.
uint64_t formula(uint64_t n)
{
    return 50 * n * (n + 3);
}

TEST(MemberLevel, ThresholdsFollowTheFormula)
{
    for (uint32_t n = 1; n <= MEMBER_LEVEL_COUNT; ++n)
        EXPECT_EQ(member_level_threshold(n), formula(n)) << "level " << n;
    EXPECT_EQ(member_level_threshold(1), 200u);
    EXPECT_EQ(member_level_threshold(10), 6500u);
    EXPECT_EQ(member_level_threshold(55), 159500u);
    // The formula would give 165200 for level 56; past 55 the threshold is a fixed ceiling
    // instead.
    EXPECT_EQ(member_level_threshold(56), 99999999u);
    EXPECT_EQ(member_level_threshold(UINT32_MAX), 99999999u);
    EXPECT_EQ(member_level_threshold(0), 0u);
}

TEST(MemberLevel, TitlesByLevel)
{
    // (last level, title) in order; level 0 takes the lowest title.
    struct Range {
        uint32_t last;
        const char* utf8;
    };
    // Ordered by last level, with UINT32_MAX at the end, so the search below stops inside the
    // table for every level.
    const Range ranges[] = {
        {1, "列兵"}, {2, "少尉"}, {3, "中尉"}, {4, "上尉"}, {5, "少校"},
        {6, "中校"}, {7, "上校"}, {11, "大校"}, {15, "少将"}, {31, "中将"},
        {35, "上将"}, {41, "大将"}, {47, "元帅"}, {54, "大元帅"}, {UINT32_MAX, "全球联军司令"},
    };
    size_t r = 0;
    for (uint32_t level = 0; level <= 70; ++level) {
        // r carries over between levels, as both only rise: level 8 passes 7 and stops at the
        // range ending in 11.
        while (level > ranges[r].last)
            ++r;
        char out[MEMBER_TITLE_SIZE];
        memset(out, 'x', sizeof out);
        ASSERT_EQ(member_level_title(level, out), 0);
        ASSERT_NE(memchr(out, '\0', sizeof out), nullptr);
        EXPECT_EQ(std::string(out), gbk(ranges[r].utf8)) << "level " << level;
    }
    char out[MEMBER_TITLE_SIZE];
    ASSERT_EQ(member_level_title(UINT32_MAX, out), 0);
    EXPECT_EQ(std::string(out), gbk("全球联军司令"));
    // Six characters of two GBK bytes each.
    EXPECT_EQ(strlen(out), 12u);
}

// Reference: the smallest formula threshold above the points, 99999999 past level 55.
uint32_t reference_days(uint32_t points, uint32_t rate)
{
    uint64_t next = 99999999;
    for (uint64_t n = 1; n <= 55; ++n) {
        if (formula(n) > points) {
            next = formula(n);
            break;
        }
    }
    if (points >= next)
        return 0;
    // Rounds up: from 200 points the next threshold is 500, and at 70 a day (300 + 69) / 70 = 5
    // days.
    return static_cast<uint32_t>((next - points + rate - 1) / rate);
}

TEST(MemberLevel, DaysToNextLevel)
{
    EXPECT_EQ(member_days_to_next_level(200, 0), 5u);  // at a threshold counts as reached: 300 / 70
    EXPECT_EQ(member_days_to_next_level(0, 0), 3u);
    // Types above 7 earn 140 a day like type 7, so type 9 needs 200 / 140, rounded up to 2.
    EXPECT_EQ(member_days_to_next_level(0, 9), 2u);
    EXPECT_EQ(member_days_to_next_level(159500, 0), (99999999u - 159500u + 69u) / 70u);
    EXPECT_EQ(member_days_to_next_level(99999999, 0), 0u);
    EXPECT_EQ(member_days_to_next_level(UINT32_MAX, 3), 0u);

    // Paired with types by index; the last two types share the top rate.
    const uint32_t rates[] = {70, 80, 90, 100, 110, 120, 130, 140, 140};
    const uint32_t types[] = {0, 1, 2, 3, 4, 5, 6, 7, 65535};
    for (size_t t = 0; t < sizeof types / sizeof types[0]; ++t) {
        // The range passes 159500, so points beyond the last formula threshold, which count
        // towards the ceiling, are covered too.
        for (uint32_t points = 0; points <= 160000; points += 37)
            ASSERT_EQ(member_days_to_next_level(points, types[t]), reference_days(points, rates[t]))
                << "points " << points << " type " << types[t];
        for (uint32_t n = 1; n <= 55; ++n) {
            // One point short of a threshold is still one day away; on it, the next threshold
            // counts.
            for (uint32_t points : {static_cast<uint32_t>(formula(n)) - 1, static_cast<uint32_t>(formula(n))})
                EXPECT_EQ(member_days_to_next_level(points, types[t]), reference_days(points, rates[t]))
                    << "points " << points << " type " << types[t];
        }
    }
}

}  // namespace
