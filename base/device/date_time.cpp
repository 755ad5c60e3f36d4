/*
 * Turns the simulated wall clock's milliseconds into whole seconds since 1970 and splits such
 * seconds into local calendar fields. Both date calls go through date_from_seconds, which has
 * host_localtime fill the one shared record and copies it at once into the caller's structure. A
 * pointer from host_localtime therefore shows its moment only until the next successful
 * conversion, whichever call makes it. Seconds and days are rounded down, not towards zero, so
 * moments before 1970 land on the right day.
 */
#include "base/device/date_time.h"

#include <cstring>
#include <ctime>

#include "platform/sim_device.h"

static CalendarTime shared_calendar;

// The range of moments the calendar conversion accepts: from 1601-01-01 00:00:00 up to the
// last second that 63 bits of 100-nanosecond units from 1601 can hold (in year 30828).
static constexpr int64_t earliest_local = -11644473600LL;
static constexpr int64_t latest_local = 910692730085LL;

static constexpr int64_t seconds_per_day = 86400;

static bool is_leap(int64_t year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Floor division for the days before 1970.
static int64_t floor_div(int64_t a, int64_t b)
{
    int64_t q = a / b;
    // C++ division truncates towards zero, so an inexact quotient of operands with different signs
    // is lowered by one: -1 / 86400 gives 0, corrected to -1.
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Splits days since 1970-01-01 into year, month (0-11), day (1-31) and day of year, walking
// whole 400-year cycles (146097 days) first and then years and months.
static void civil_from_days(int64_t days, int64_t* year, int32_t* month, int32_t* day,
                            int32_t* year_day)
{
    constexpr int64_t days_per_cycle = 146097;
    // Day -1 gives cycle -1 and remainder 146096, so the walk starts at 1570 and ends at 1969 with
    // day of year 364; the year loop never advances more than 399 years.
    int64_t cycles = floor_div(days, days_per_cycle);
    days -= cycles * days_per_cycle;
    int64_t y = 1970 + cycles * 400;
    for (;;) {
        int64_t len = is_leap(y) ? 366 : 365;
        if (days < len) {
            break;
        }
        days -= len;
        ++y;
    }
    *year = y;
    *year_day = static_cast<int32_t>(days);
    static const int32_t month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int32_t m = 0;
    for (;; ++m) {
        // Day 59 leaves 28 after January: the 29th of February in a leap year, otherwise the 1st
        // of March.
        int32_t len = month_days[m] + (m == 1 && is_leap(y) ? 1 : 0);
        if (days < len) {
            break;
        }
        days -= len;
    }
    *month = m;
    *day = static_cast<int32_t>(days) + 1;
}

int32_t vz_get_time(uint32_t* out)
{
    int64_t now = host_time_now(nullptr);
    if (out == nullptr || now < 0 || now > static_cast<int64_t>(UINT32_MAX)) {
        return -1;
    }
    *out = static_cast<uint32_t>(now);
    return 0;
}

int64_t host_time_now(int64_t* out)
{
    int64_t ms = sim_clock_wall_ms();
    int64_t seconds = floor_div(ms, 1000);
    if (out != nullptr) {
        *out = seconds;
    }
    return seconds;
}

CalendarTime* host_localtime(int64_t seconds)
{
    // The standard-time bias in seconds west of UTC, refreshed from TZ every time.
    tzset();
    int64_t bias = timezone;
    int64_t local = 0;
    // The subtraction is checked for overflow before the range test; the range also keeps the year
    // small enough for its 32-bit field.
    if (__builtin_sub_overflow(seconds, bias, &local) || local < earliest_local ||
        local > latest_local) {
        return nullptr;
    }
    int64_t days = floor_div(local, seconds_per_day);
    int64_t in_day = local - days * seconds_per_day;
    int64_t year = 0;
    CalendarTime* c = &shared_calendar;
    civil_from_days(days, &year, &c->month, &c->day, &c->year_day);
    c->second = static_cast<int32_t>(in_day % 60);
    c->minute = static_cast<int32_t>(in_day / 60 % 60);
    c->hour = static_cast<int32_t>(in_day / 3600);
    c->year = static_cast<int32_t>(year - 1900);
    // 1970-01-01 was a Thursday.
    c->weekday = static_cast<int32_t>((days % 7 + 7 + 4) % 7);
    c->daylight = 0;
    return c;
}

static int32_t date_from_seconds(int64_t seconds, DateTime* out)
{
    const CalendarTime* c = host_localtime(seconds);
    if (c == nullptr) {
        return 1;
    }
    out->second = c->second;
    out->minute = c->minute;
    out->hour = c->hour;
    out->day = c->day;
    out->month = c->month;
    out->year = c->year + 1900;
    out->weekday = c->weekday;
    out->year_day = c->year_day;
    return 0;
}

int32_t vz_time_to_date(uint32_t seconds, DateTime* out)
{
    if (out == nullptr) {
        return 1;
    }
    memset(out, 0, sizeof *out);
    // As a plain number this value would convert to a date in 2106, so it has to be refused before
    // the conversion.
    if (seconds == UINT32_MAX) {
        return 1;
    }
    return date_from_seconds(seconds, out);
}

int32_t vz_get_local_date(DateTime* out)
{
    if (out == nullptr) {
        return 1;
    }
    memset(out, 0, sizeof *out);
    return date_from_seconds(host_time_now(nullptr), out);
}
