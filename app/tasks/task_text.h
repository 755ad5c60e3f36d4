// The small texts and names every place that creates or shows a task uses: the default file name
// of a link, the check and the sanitising of a typed file name, the full path of a task's file
// and of one file of a BT task, the date-and-time text, the state words, the size-and-percent
// text, the one format of a time and of a speed that every text the user reads takes (rows,
// details, the status line, the offline list), the time-left texts and the texts of the
// manager's creation errors.
//
// Texts are GBK (the toolkit's), byte strings terminated. Every write is bounded by its buffer;
// a path that does not fit is refused (APP_PATH_TOO_LONG, the buffer emptied), never cut.
#pragma once

#include "manager/qvm_records.h"
#include "manager/seed/seed_reader.h"

#include <cstddef>
#include <cstdint>

// The extension of a name that cannot be derived from its link ("default_file_name.tmp").
inline constexpr char APP_DEFAULT_EXTENSION[] = "tmp";
// The longest file name a dialog takes (bytes, without terminator).
inline constexpr size_t APP_FILE_NAME_MAX = 255;

// The file name the manager derives from a link, into buffer (buffer_length bytes, which the
// caller has zeroed). 0 with the derived name; INVALID_ARGUMENT for a null or empty buffer;
// otherwise the buffer holds "default_file_name." and the extension (cut to the buffer) and the
// manager's code is returned.
[[nodiscard]] int32_t app_default_file_name(const char* url, size_t url_length, char* buffer,
                                            size_t buffer_length, const char* extension);
// The task's folder, a backslash and its file name. 0; APP_PATH_TOO_LONG (buffer emptied) when
// they do not fit size bytes; INVALID_ARGUMENT for a null argument.
[[nodiscard]] int32_t app_task_full_path(const QvmTaskInfo* task, char* buffer, size_t size);
// Whether a text holds none of < > / \ | : " * ? TAB CR LF (the trail byte of a GBK double-byte
// character is part of its character). False for null.
bool app_name_is_clean(const char* text);
// Replaces the characters app_name_is_clean refuses by '_' in the name and in the extension (may
// be null), appends the extension (two bytes or more, with its full stop) unless the name ends
// in it ignoring case, and makes an empty name "UNKNOWN_FILE_NAME". name is a buffer of name_size
// bytes.
void app_sanitize_file_name(char* name, size_t name_size, char* extension);
// The full path of one file of a BT task: the task's folder, the file's sub-folder (its '/'
// written as '\') and its name, both converted from UTF-8 to GBK. 0; APP_PATH_TOO_LONG (buffer
// emptied) when it does not fit; APP_PATH_UNSAFE for a sub-folder with an empty, "." or ".."
// element or a name that is not one clean element; INVALID_ARGUMENT for a null argument.
[[nodiscard]] int32_t app_bt_sub_file_path(const QvmTaskInfo* task, const TorrentSeedFileInfo* file,
                                           char* buffer, size_t size);
// "2010-03-05 08:04:09" of a local time in seconds since 1970. 0; INVALID_ARGUMENT for a null
// buffer, APP_DATE_UNSHOWN for a time the calendar cannot show (the buffer then empty).
[[nodiscard]] int32_t app_format_date_time(uint32_t seconds, char* buffer, size_t size);

// The word of a task state: 等待 运行 暂停 完成 失败 删除; null for other values.
const char* app_task_state_word(uint32_t state);
// "2.5M      25.0%": the downloaded size with one decimal, six blanks, and the share in per-mille
// written as whole percent and tenth (0 for a size of 0).
void app_format_progress(uint64_t size, uint64_t downloaded, char* buffer, size_t size_of_buffer);
// A time in seconds as every text the user reads shows it: the hours, then the minutes and the
// seconds of two digits each ("0:00:59", "1:17:05", "27:00:00"); 未知 from 100 hours on.
void app_format_clock(uint64_t seconds, char* buffer, size_t size);
// A speed in bytes a second as every text the user reads shows it: in K below 1024 K, else in M,
// with one decimal below 100 of the unit and whole from 100 on, cut, not rounded ("0.0K/s",
// "19.8K/s", "461K/s", "1023K/s", "1.0M/s", "4095M/s").
void app_format_speed(uint32_t bytes_per_second, char* buffer, size_t size);
// The time from start to end by app_format_clock; 未知 when end lies before start.
void app_format_duration(uint64_t start, uint64_t end, char* buffer, size_t size);
// The detail dialog's time left: the average speed since the start (downloaded / (now - start),
// 0 when now is not after start) gives the seconds left, 3600000 at speed 0, written by
// app_format_duration.
void app_format_time_left(uint32_t start_time, uint32_t now, uint64_t size, uint64_t downloaded,
                          char* buffer, size_t size_of_buffer);
// A row's time left at the current speed by app_format_clock, or 未知 without a speed or a size.
void app_format_row_time_left(uint32_t speed, uint64_t size, uint64_t downloaded, char* buffer,
                              size_t size_of_buffer);
// The message of a failed task creation: the text of a known code with the code in brackets
// ("任务已存在!(102409)"), for any other the words of its cause ("创建任务失败:链接无效(1234)").
void app_create_error_text(int32_t code, char* buffer, size_t size);
// The words of a failure's cause as the toolkit draws them (GBK): with the code after them in
// brackets ("文件不存在(9244)": boxes, the detail dialog), or alone ("文件不存在": a failed row,
// where the place is narrow). Bounded by size; empty when it does not fit.
void app_cause_text(int32_t code, bool with_code, char* buffer, size_t size);
