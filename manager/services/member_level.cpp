#include "manager/services/member_level.h"

#include <cstring>

// Points of levels 1 to 55 (index level - 1).
static const uint32_t kThresholds[MEMBER_LEVEL_COUNT] = {
    200, 500, 900, 1400, 2000, 2700, 3500, 4400, 5400, 6500,
    7700, 9000, 10400, 11900, 13500, 15200, 17000, 18900, 20900, 23000,
    25200, 27500, 29900, 32400, 35000, 37700, 40500, 43400, 46400, 49500,
    52700, 56000, 59400, 62900, 66500, 70200, 74000, 77900, 81900, 86000,
    90200, 94500, 98900, 103400, 108000, 112700, 117500, 122400, 127400, 132500,
    137700, 143000, 148400, 153900, 159500,
};

// Titles in GBK, each from its first level up to the next entry's.
struct LevelTitle {
    uint32_t first_level;
    const char* text;
};
static const LevelTitle kTitles[] = {
    {0, "\xC1\xD0\xB1\xF8"},                          // 列兵 (also the unranked level 0)
    {2, "\xC9\xD9\xCE\xBE"},                          // 少尉
    {3, "\xD6\xD0\xCE\xBE"},                          // 中尉
    {4, "\xC9\xCF\xCE\xBE"},                          // 上尉
    {5, "\xC9\xD9\xD0\xA3"},                          // 少校
    {6, "\xD6\xD0\xD0\xA3"},                          // 中校
    {7, "\xC9\xCF\xD0\xA3"},                          // 上校
    {8, "\xB4\xF3\xD0\xA3"},                          // 大校
    {12, "\xC9\xD9\xBD\xAB"},                         // 少将
    {16, "\xD6\xD0\xBD\xAB"},                         // 中将
    {32, "\xC9\xCF\xBD\xAB"},                         // 上将
    {36, "\xB4\xF3\xBD\xAB"},                         // 大将
    {42, "\xD4\xAA\xCB\xA7"},                         // 元帅
    {48, "\xB4\xF3\xD4\xAA\xCB\xA7"},                 // 大元帅
    {55, "\xC8\xAB\xC7\xF2\xC1\xAA\xBE\xFC\xCB\xBE\xC1\xEE"},  // 全球联军司令
};

// Daily points by VIP type; types beyond the table earn the last entry.
static const uint32_t kDailyPoints[] = {70, 80, 90, 100, 110, 120, 130, 140};

uint32_t member_level_threshold(uint32_t level)
{
    if (level == 0)
        return 0;
    return level <= MEMBER_LEVEL_COUNT ? kThresholds[level - 1] : MEMBER_LEVEL_BEYOND;
}

int32_t member_level_title(uint32_t level, char* out)
{
    size_t i = sizeof kTitles / sizeof kTitles[0];
    while (i > 1 && level < kTitles[i - 1].first_level)
        --i;
    const char* text = kTitles[i - 1].text;
    size_t length = strlen(text);
    static_assert(MEMBER_TITLE_SIZE > 12, "the longest title has 12 bytes");
    memcpy(out, text, length + 1);
    return 0;
}

uint32_t member_days_to_next_level(uint32_t points, uint32_t vip_type)
{
    uint32_t next = MEMBER_LEVEL_BEYOND;
    if (points < kThresholds[MEMBER_LEVEL_COUNT - 1]) {
        // The smallest threshold above the points, searched from the top level down.
        uint32_t level = MEMBER_LEVEL_COUNT;
        while (level > 1 && kThresholds[level - 2] > points)
            --level;
        next = kThresholds[level - 1];
    }
    size_t rates = sizeof kDailyPoints / sizeof kDailyPoints[0];
    uint32_t rate = kDailyPoints[vip_type < rates ? vip_type : rates - 1];
    if (points >= next)
        return 0;  // beyond every level: nothing left to reach
    uint32_t missing = next - points;
    return missing / rate + (missing % rate != 0 ? 1 : 0);
}
