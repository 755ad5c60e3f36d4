/*
 * Checks the conversion from seconds to calendar fields against glibc's gmtime_r and against fixed
 * dates, then the DateTime calls built for 32-bit seconds. Local time is modelled as UTC shifted
 * by the zone's standard offset, so a test passes the shifted moment to the oracle. The time zone
 * is state of the whole process, and each test sets the one it needs before converting. The last
 * test also moves the simulated wall clock and resets it at the end.
 */
#include "base/device/date_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>

#include "platform/sim_device.h"

namespace {

void set_zone(const char* tz)
{
    // The last argument replaces an existing TZ, and tzset makes the C library read the new value.
    setenv("TZ", tz, 1);
    tzset();
}

// glibc's breakdown of a UTC moment: the oracle for the calendar arithmetic.
void expect_matches_gmtime(const CalendarTime* c, int64_t utc_seconds)
{
    time_t t = static_cast<time_t>(utc_seconds);
    tm g{};
    ASSERT_NE(gmtime_r(&t, &g), nullptr);
    // ASSERT leaves only this helper, not the calling test, but it does keep the field checks
    // below from reading through a null result.
    ASSERT_NE(c, nullptr) << utc_seconds;
    EXPECT_EQ(c->second, g.tm_sec) << utc_seconds;
    EXPECT_EQ(c->minute, g.tm_min) << utc_seconds;
    EXPECT_EQ(c->hour, g.tm_hour) << utc_seconds;
    EXPECT_EQ(c->day, g.tm_mday) << utc_seconds;
    EXPECT_EQ(c->month, g.tm_mon) << utc_seconds;
    EXPECT_EQ(c->year, g.tm_year) << utc_seconds;
    EXPECT_EQ(c->weekday, g.tm_wday) << utc_seconds;
    EXPECT_EQ(c->year_day, g.tm_yday) << utc_seconds;
    EXPECT_EQ(c->daylight, 0);
}

} // namespace

TEST(Calendar, LocalTimeIsUtcMinusTheStandardBias)
{
    // POSIX zone strings count westwards, so "CST-8" lies eight hours ahead of UTC. Moment 0 must
    // therefore read as 08:00, which is what gmtime_r gives for 28800.
    set_zone("CST-8");
    std::mt19937_64 rng(3);
    for (int i = 0; i < 3000; ++i) {
        // Moments from 1601 to about 30000 years on, with a dense share around 1970-2106.
        int64_t s = (i % 2 == 0) ? static_cast<int64_t>(rng() % 0x100000000ULL)
                                 : static_cast<int64_t>(rng() % 900000000000ULL) - 11644473600LL + 28800;
        expect_matches_gmtime(host_localtime(s), s + 28800);
    }
}

TEST(Calendar, DaylightSavingIsNeverApplied)
{
    set_zone("EST5EDT,M3.2.0,M11.1.0");
    // 2021-07-01 12:00:00 UTC: the zone observes summer time then, the conversion does not.
    const int64_t summer = 1625140800;
    expect_matches_gmtime(host_localtime(summer), summer - 5 * 3600);
    // The control: localtime_r reports 8 for the same moment, so summer time really is in force in
    // this zone and the 7 is not just a zone without it.
    time_t t = summer;
    tm lt{};
    localtime_r(&t, &lt);
    EXPECT_EQ(lt.tm_hour, 8);
    EXPECT_EQ(host_localtime(summer)->hour, 7);
}

TEST(Calendar, LeapRules)
{
    set_zone("UTC0");
    struct Case {
        int64_t seconds;
        int32_t year;
        int32_t month;
        int32_t day;
        int32_t year_day;
    };
    // Years count from 1900, while months and days of the year count from 0. 29 February and, in a
    // common year, 1 March both come after 31 + 28 days and so share day 59.
    const Case cases[] = {
        {951782400, 100, 1, 29, 59},    // 2000-02-29: divisible by 400
        {4107542400LL, 200, 2, 1, 59},  // 2100-03-01: no 29 February in 2100
        {1709164800, 124, 1, 29, 59},   // 2024-02-29
        {1735603200, 124, 11, 31, 365}, // 2024-12-31, the 366th day
    };
    for (const Case& c : cases) {
        const CalendarTime* t = host_localtime(c.seconds);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->year, c.year) << c.seconds;
        EXPECT_EQ(t->month, c.month) << c.seconds;
        EXPECT_EQ(t->day, c.day) << c.seconds;
        EXPECT_EQ(t->year_day, c.year_day) << c.seconds;
    }
}

TEST(Calendar, RangeLimits)
{
    set_zone("UTC0");
    const CalendarTime* first = host_localtime(-11644473600LL); // 1601-01-01 00:00:00, a Monday
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->year + 1900, 1601);
    EXPECT_EQ(first->weekday, 1);
    EXPECT_EQ(host_localtime(-11644473601LL), nullptr);
    // The upper limit is inclusive: this second still converts and the next one gives nullptr. The
    // extreme values below must be refused too, not overflow when the zone is applied.
    EXPECT_NE(host_localtime(910692730085LL), nullptr);
    EXPECT_EQ(host_localtime(910692730086LL), nullptr);
    EXPECT_EQ(host_localtime(INT64_MIN), nullptr);
    EXPECT_EQ(host_localtime(INT64_MAX), nullptr);
}

TEST(Calendar, TimeToDate)
{
    // The moment 0 in two zones: the year, month, day, hour, weekday and day of year.
    struct Case {
        const char* zone;
        int32_t fields[6];
    };
    // Moment 0 is a Thursday morning east of Greenwich but still Wednesday, 31 December 1969 in
    // the west. Unlike CalendarTime, DateTime holds the full year; its month still counts from 0.
    const Case cases[] = {
        {"CST-8", {1970, 0, 1, 8, 4, 0}},
        {"EST5", {1969, 11, 31, 19, 3, 364}},
    };
    DateTime d{};
    for (const Case& c : cases) {
        set_zone(c.zone);
        ASSERT_EQ(vz_time_to_date(0, &d), 0);
        const int32_t got[6] = {d.year, d.month, d.day, d.hour, d.weekday, d.year_day};
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(got[i], c.fields[i]) << c.zone << " field " << i;
        }
    }

    d.year = 77;
    // The largest 32-bit value is refused although it would fit, while the value one below it is
    // an ordinary moment in 2106.
    EXPECT_EQ(vz_time_to_date(0xFFFFFFFFu, &d), 1);
    EXPECT_EQ(d.year, 0); // cleared first
    EXPECT_EQ(vz_time_to_date(0, nullptr), 1);
    ASSERT_EQ(vz_time_to_date(0xFFFFFFFEu, &d), 0);
    EXPECT_EQ(d.year, 2106);
}

TEST(Calendar, CurrentTimeFollowsTheSteeredWallClock)
{
    set_zone("CST-8");
    // Move the wall clock to 2030-06-15 12:00:00.5 UTC.
    const int64_t target_ms = 1907755200500LL;
    // The offset is cleared before the clock is read, so the difference is taken from the
    // unshifted time and not from an earlier offset.
    sim_clock_set_wall_offset(0);
    sim_clock_set_wall_offset(target_ms - sim_clock_wall_ms());
    int64_t now = 0;
    EXPECT_EQ(host_time_now(&now), now);
    // The clock keeps running between the calls, hence the tolerance.
    EXPECT_NEAR(static_cast<double>(now), 1907755200.0, 2.0);
    uint32_t now32 = 0;
    EXPECT_EQ(vz_get_time(&now32), 0);
    EXPECT_NEAR(static_cast<double>(now32), 1907755200.0, 2.0);
    DateTime d{};
    ASSERT_EQ(vz_get_local_date(&d), 0);
    EXPECT_EQ(d.year, 2030);
    EXPECT_EQ(d.month, 5);
    EXPECT_EQ(d.day, 15);
    EXPECT_EQ(d.hour, 20);
    EXPECT_EQ(vz_get_local_date(nullptr), 1);

    // Outside the 32-bit range of seconds.
    sim_clock_set_wall_offset(0);
    // Puts the clock five seconds before 1970; the second case below puts it five seconds past
    // 2^32 seconds.
    sim_clock_set_wall_offset(-sim_clock_wall_ms() - 5000);
    EXPECT_EQ(vz_get_time(&now32), -1);
    EXPECT_LT(host_time_now(nullptr), 0);
    sim_clock_set_wall_offset(0);
    sim_clock_set_wall_offset(0x100000000LL * 1000 - sim_clock_wall_ms() + 5000);
    EXPECT_EQ(vz_get_time(&now32), -1);
    sim_clock_reset();
}
