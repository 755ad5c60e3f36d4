// What a state file records as written, for the crash tests: the byte ranges of its written
// units, and whether a list of them covers a span.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using RecordedRanges = std::vector<std::pair<uint64_t, uint64_t>>;

// The byte ranges [start, end) a state file records as written; false when it does not read.
bool state_file_recorded_ranges(const std::string& path, RecordedRanges* out);
// The bytes a state file records as written; 0 when there is none or it does not read.
uint64_t state_file_recorded_total(const std::string& path);
// Kills the process pid (SIGKILL) once the state file records at least at_least bytes, or after
// seconds, and reaps it; the bytes the state file then records.
uint64_t kill_once_recorded(int pid, const std::string& state, uint64_t at_least, int seconds);
// True when one of the ranges holds [start, end).
bool recorded_ranges_cover(const RecordedRanges& ranges, uint64_t start, uint64_t end);

// Checks a download killed mid-way (gtest assertions): the state file reads back, still records
// every range it recorded before, every recorded byte of the data file equals expected, and the
// recorded total does not shrink. *before and *recorded_before become the new state's.
void check_recorded_on_disk(const std::string& state, const std::string& data,
                            const std::string& expected, RecordedRanges* before,
                            uint64_t* recorded_before);
