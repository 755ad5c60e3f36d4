// Wall-clock time in seconds since 1970-01-01 00:00:00 UTC and its breakdown into local
// calendar time.
//
// Local time is UTC minus the standard-time bias of the host's time zone (TZ, read afresh on
// every conversion); daylight saving time is never applied.
#pragma once

#include <cstdint>

// Breakdown made by host_localtime. One static record is shared by all calls, which are made
// on the user-interface thread only.
struct CalendarTime {
    int32_t second;     // 0-59
    int32_t minute;     // 0-59
    int32_t hour;       // 0-23
    int32_t day;        // day of month, 1-31
    int32_t month;      // 0-11
    int32_t year;       // years since 1900
    int32_t weekday;    // 0 Sunday
    int32_t year_day;   // days since 1 January, 0-365
    int32_t daylight;   // always 0
};

// Local date and time with the full year.
struct DateTime {
    int32_t second;
    int32_t minute;
    int32_t hour;
    int32_t day;        // 1-31
    int32_t month;      // 0-11
    int32_t year;       // full year
    int32_t weekday;    // 0 Sunday
    int32_t year_day;   // 0-365
};

// Seconds since 1970 as 32 bits. 0, or -1 when the clock lies outside that range.
[[nodiscard]] int32_t vz_get_time(uint32_t* out);
// Seconds since 1970, also stored through out when it is given.
int64_t host_time_now(int64_t* out);
// The local calendar time of a moment, in the shared record; null when the moment lies outside
// the years 1601 to 30827.
CalendarTime* host_localtime(int64_t seconds);
// Local date of seconds since 1970. 0; 1 for a null out, the value 0xFFFFFFFF or a failed
// conversion (out is cleared first).
[[nodiscard]] int32_t vz_time_to_date(uint32_t seconds, DateTime* out);
// The current local date and time. 0; 1 for a null out or an unreadable clock.
[[nodiscard]] int32_t vz_get_local_date(DateTime* out);
