// Member levels: the points a level needs, its military-rank title and the days to the next level
// at the daily point rate of the member's VIP type. Pure functions over constant tables.
//
// Level n (1 to 55) needs 50 * n * (n + 3) points, 200 for level 1 up to 159500 for level 55;
// above 55 there is no real next level and the threshold reads 99999999. The service reports
// levels from 1; level 0 (a member the service has not ranked) needs 0 points and carries the
// lowest title.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t MEMBER_LEVEL_COUNT = 55;
constexpr uint32_t MEMBER_LEVEL_BEYOND = 99999999;  // threshold above the last level
constexpr size_t MEMBER_TITLE_SIZE = 16;            // title field: at most 12 GBK bytes and a terminator

// Points level n needs: 50 * n * (n + 3) for n <= 55, MEMBER_LEVEL_BEYOND above.
uint32_t member_level_threshold(uint32_t level);
// Copies the level's GBK title with its terminator into out (MEMBER_TITLE_SIZE bytes). 0.
int32_t member_level_title(uint32_t level, char* out);
// Days until the points reach the next threshold above them (the next is 99999999 from 159500
// points on), at the daily rate of the VIP type (70 for type 0 up to 130 for type 6, 140 for any
// other type), rounded up; 0 for points at or above 99999999.
uint32_t member_days_to_next_level(uint32_t points, uint32_t vip_type);
