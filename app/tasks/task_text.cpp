// Names, paths and texts of tasks (see task_text.h).
#include "app/tasks/task_text.h"

#include "app/shell/app_path.h"
#include "app/app_status.h"
#include "app/text/app_text.h"
#include "app/window/ui_helpers.h"

#include "base/device/date_time.h"
#include "base/net/url.h"
#include "base/text/codepage.h"
#include "base/text/format.h"
#include "base/trace/cause_words.h"
#include "base/trace/trace.h"
#include "manager/manager_status.h"
#include "manager/qvm_api.h"

#include <cstring>
#include <string>
#include <string_view>

namespace {

// What a task creation error shows, by the manager's code.
struct CreateErrorText {
    // Matched exactly by app_create_error_text, which also prints it in brackets after the text.
    int32_t code;
    const char* text;
};
// A code without an entry here is shown by the words of its cause instead.
const CreateErrorText kCreateErrors[] = {
    {TASK_ALREADY_EXIST, kTextTaskExists}, {FILE_ALREADY_EXIST, kTextFileExists},
    {INVALID_FILE_PATH, kTextBadPath},     {INVALID_URL, kTextBadUrl},
    {INVALID_FILE_NAME, kTextBadName},     {FOLDER_NOT_WRITABLE, kTextFolderNotWritable},
};

// The state words, by state (QVM_TASK_WAITING to QVM_TASK_DELETED).
const char* const kStateWords[] = {kTextStateWaiting, kTextStateRunning, kTextStatePaused,
                                   kTextStateDone,    kTextStateFailed,  kTextStateDeleted};

// A lead byte of a GBK double-byte character.
bool is_lead(uint8_t c)
{
    return c >= 0x81 && c <= 0xFE;
}

// Appends text to out (size bytes, holding a terminated text); false when it does not fit.
bool append(char* out, size_t size, std::string_view text)
{
    // The text already in out must be terminated, so callers empty the buffer before the first
    // append.
    size_t used = std::strlen(out);
    // The 1 is the terminator: with size 8 and 5 bytes used, 2 more fit and 3 do not. A refusal
    // leaves out as it was.
    if (used + text.size() + 1 > size)
        return false;
    std::memcpy(out + used, text.data(), text.size());
    out[used + text.size()] = '\0';
    return true;
}

// One element of a torrent's sub-folder or its file name is usable below the task's folder.
bool element_is_safe(std::string_view element)
{
    // A separator would add a folder level, ".." would climb out of the task's folder, and a colon
    // can name a drive or a stream on Windows.
    return !element.empty() && element != "." && element != ".." &&
           element.find_first_of("/\\:") == std::string_view::npos;
}

// UTF-8 text as GBK, appended to out; the raw bytes when it does not convert (a seed read in
// another code page). false when it does not fit.
bool append_gbk(char* out, size_t size, const char* utf8, size_t length)
{
    // The converter reads a terminated text of exactly its length.
    char text[APP_FILE_NAME_MAX + 1] = {};
    // Up to 255 bytes are converted; from 256 on there is no room for the terminator, and the
    // bytes go in as they are.
    if (length >= sizeof text)
        return append(out, size, std::string_view(utf8, length));
    std::memcpy(text, utf8, length);
    char gbk[APP_FILE_NAME_MAX + 1] = {};
    // Goes in as the room of gbk and comes back as the number of bytes written, which sets the
    // length appended below.
    size_t n = sizeof gbk;
    if (utf8_to_gbk(text, length, gbk, &n) != 0)
        return append(out, size, std::string_view(utf8, length));
    return append(out, size, std::string_view(gbk, n));
}

}  // namespace

int32_t app_default_file_name(const char* url, size_t url_length, char* buffer, size_t buffer_length,
                              const char* extension)
{
    if (!buffer || buffer_length == 0)
        return INVALID_ARGUMENT;
    uint32_t length = uint32_t(buffer_length);
    // A null link counts as INVALID_URL and so gets the default name too.
    int32_t rc = url ? qvm_get_file_name_from_url(url, uint32_t(url_length), buffer, &length, nullptr)
                     : INVALID_URL;
    if (rc == 0)
        return 0;
    (void)string_format(buffer, buffer_length, "%s.%s", "default_file_name", extension ? extension : "");
    // The code is returned although the buffer now holds a usable name; a caller that only needs
    // some name may ignore it, as the batch loop of the URL dialog does.
    return rc;
}

int32_t app_task_full_path(const QvmTaskInfo* task, char* buffer, size_t size)
{
    if (!task || !buffer || size == 0)
        return INVALID_ARGUMENT;
    return app_path_join3(buffer, size, task->save_folder, "\\", task->file_name);
}

bool app_name_is_clean(const char* text)
{
    if (!text)
        return false;
    for (size_t i = 0; text[i]; ++i) {
        auto c = uint8_t(text[i]);
        // A trail byte may be 0x5C or 0x7C, the codes of the backslash and the bar; skipping it
        // with its lead keeps such a character from being refused. The look at the next byte stops
        // the loop from stepping over the terminator when a lead byte stands last.
        if (is_lead(c) && text[i + 1]) {
            ++i;
            continue;
        }
        // c is never 0 here; strchr would find that as the end of its own list.
        if (std::strchr("<>/\\|:\"*?\t\r\n", c))
            return false;
    }
    return true;
}

void app_sanitize_file_name(char* name, size_t name_size, char* extension)
{
    filename_sanitize(name, name_size, extension);
}

int32_t app_bt_sub_file_path(const QvmTaskInfo* task, const TorrentSeedFileInfo* file, char* buffer, size_t size)
{
    if (!task || !file || !file->name || !buffer || size == 0)
        return INVALID_ARGUMENT;
    buffer[0] = '\0';
    std::string_view name(file->name, file->name_length);
    // Checked before anything is written, so the buffer is still empty on this return.
    if (!element_is_safe(name)) {
        KV_TRACE(TRACE_APP, "a torrent file name that is no clean name: %s", std::string(name).c_str());
        return APP_PATH_UNSAFE;
    }
    // A file without a sub-folder lies directly in the task's folder, and the loop below does not
    // run.
    std::string_view folder = file->folder ? std::string_view(file->folder, file->folder_length) : std::string_view{};
    // The sub-folder's elements, between separators of either kind.
    while (!folder.empty() && (folder.front() == '/' || folder.front() == '\\'))
        folder.remove_prefix(1);
    // With both ends trimmed, "/a/b/" gives a and b. Separators doubled inside, as in "a//b",
    // still give an empty element and are refused.
    while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\'))
        folder.remove_suffix(1);
    // save_folder goes in unconverted, unlike the names that come from the torrent.
    bool fits = append(buffer, size, task->save_folder) && append(buffer, size, "\\");
    while (fits && !folder.empty()) {
        size_t end = folder.find_first_of("/\\");
        std::string_view element = folder.substr(0, end);
        // The check has to run before the conversion: in UTF-8 a separator byte is never part of a
        // longer character, while a GBK trail byte can equal a backslash.
        if (!element_is_safe(element)) {
            KV_TRACE(TRACE_APP, "a torrent sub-folder with an unsafe element: %s",
                     std::string(file->folder, file->folder_length).c_str());
            // The folder and earlier elements may already stand in the buffer.
            buffer[0] = '\0';
            return APP_PATH_UNSAFE;
        }
        fits = append_gbk(buffer, size, element.data(), element.size()) && append(buffer, size, "\\");
        // At the last element end is npos, and end + 1 would wrap to 0 and take the same element
        // again.
        folder = end == std::string_view::npos ? std::string_view{} : folder.substr(end + 1);
    }
    if (fits)
        fits = append_gbk(buffer, size, name.data(), name.size());
    if (!fits) {
        KV_TRACE(TRACE_APP, "the path of %s in %s does not fit %llu bytes", std::string(name).c_str(),
                 task->save_folder, static_cast<unsigned long long>(size));
        buffer[0] = '\0';
        return APP_PATH_TOO_LONG;
    }
    return 0;
}

int32_t app_format_date_time(uint32_t seconds, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return INVALID_ARGUMENT;
    buffer[0] = '\0';
    DateTime date{};
    if (int32_t rc = vz_time_to_date(seconds, &date); rc != 0) {
        KV_TRACE(TRACE_APP, "time %u has no date: %d", seconds, rc);
        return APP_DATE_UNSHOWN;
    }
    // Supplies the leading zero of a one-digit value. Months count from 0, so a month of 2 is
    // written "03".
    auto two = [](int32_t v) { return v < 10 ? "0" : ""; };
    (void)string_format(buffer, size, "%d-%s%d-%s%d %s%d:%s%d:%s%d", date.year, two(date.month + 1), date.month + 1,
                        two(date.day), date.day, two(date.hour), date.hour, two(date.minute), date.minute,
                        two(date.second), date.second);
    return 0;
}

const char* app_task_state_word(uint32_t state)
{
    // state is unsigned, so the upper bound is enough: 0 to 5 have words, 6 and above give null.
    return state < sizeof kStateWords / sizeof kStateWords[0] ? kStateWords[state] : nullptr;
}

void app_format_progress(uint64_t size, uint64_t downloaded, char* buffer, size_t size_of_buffer)
{
    if (!buffer || size_of_buffer == 0)
        return;
    char done[24] = {};
    (void)app_format_size(downloaded, APP_UNIT_B, done, sizeof done, 1);
    // Multiplying first keeps the tenth: 256 of 1024 bytes gives 250, written 25.0. The product
    // fits 64 bits up to about 18 * 10^15 bytes. The test of size avoids a division by zero.
    uint64_t mille = size ? downloaded * 1000 / size : 0;
    (void)string_format(buffer, size_of_buffer, "%s      %d.%d%s", done, int32_t(mille / 10), int32_t(mille % 10), "%");
}

void app_format_clock(uint64_t seconds, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return;
    // 359999 seconds still reads 99:59:59 and 360000 is the first unknown. The limit also keeps
    // the hours within the 32-bit cast below.
    if (seconds / 3600 >= 100) {
        (void)string_format(buffer, size, "%s", kTextUnknown);
        return;
    }
    // 4625 seconds are 77 minutes and 5 seconds, hence 17 minutes past hour 1: "1:17:05".
    auto m = uint32_t(seconds / 60 % 60), s = uint32_t(seconds % 60);
    (void)string_format(buffer, size, "%u:%s%u:%s%u", uint32_t(seconds / 3600), m < 10 ? "0" : "", m,
                        s < 10 ? "0" : "", s);
}

void app_format_speed(uint32_t bytes_per_second, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return;
    // Tenths of the unit, cut: K below 1024 K, M from there on.
    bool mega = bytes_per_second >= 1024u * 1024u;
    // Widened to 64 bits, as ten times a speed above some 429 million would overflow 32. 20300
    // bytes a second give 203000 / 1024 = 198 tenths, "19.8K/s".
    uint64_t tenths = uint64_t{bytes_per_second} * 10 / (mega ? 1024u * 1024u : 1024u);
    const char* unit = mega ? "M/s" : "K/s";
    // 999 tenths read 99.9; from 1000 on the decimal is dropped.
    if (tenths < 1000)
        (void)string_format(buffer, size, "%u.%u%s", uint32_t(tenths / 10), uint32_t(tenths % 10), unit);
    else
        (void)string_format(buffer, size, "%u%s", uint32_t(tenths / 10), unit);
}

void app_format_duration(uint64_t start, uint64_t end, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return;
    // Without this test the unsigned difference would wrap to a huge time. Equal times pass and
    // read 0:00:00.
    if (end < start) {
        (void)string_format(buffer, size, "%s", kTextUnknown);
        return;
    }
    app_format_clock(end - start, buffer, size);
}

void app_format_time_left(uint32_t start_time, uint32_t now, uint64_t size, uint64_t downloaded, char* buffer,
                          size_t size_of_buffer)
{
    // The comparison guards both the division and the unsigned difference. The average is cut to
    // whole bytes, so fewer bytes than seconds also count as speed 0.
    uint64_t speed = now > start_time ? downloaded / (now - start_time) : 0;
    uint64_t rest = size > downloaded ? size - downloaded : 0;
    // 6000 of 12000 bytes in 60 seconds make 100 a second and leave 60 seconds, "0:01:00". The
    // 3600000 for speed 0 is 1000 hours, past the limit of app_format_clock, so it shows as
    // unknown.
    uint64_t left = speed ? rest / speed : 3600000;
    app_format_duration(0, left, buffer, size_of_buffer);
}

void app_format_row_time_left(uint32_t speed, uint64_t size, uint64_t downloaded, char* buffer,
                              size_t size_of_buffer)
{
    if (!buffer || size_of_buffer == 0)
        return;
    if (speed == 0 || size == 0) {
        (void)string_format(buffer, size_of_buffer, "%s", kTextUnknown);
        return;
    }
    // speed is not 0 here. A download at or past its size reads 0:00:00, as does a rest smaller
    // than one second's bytes.
    app_format_clock((size > downloaded ? size - downloaded : 0) / speed, buffer, size_of_buffer);
}

void app_create_error_text(int32_t code, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return;
    for (const CreateErrorText& row : kCreateErrors) {
        if (row.code == code) {
            (void)string_format(buffer, size, "%s(%d)", row.text, code);
            return;
        }
    }
    // kTextCreateFailed is itself the format that takes this cause, so a changed text must keep
    // its one string placeholder.
    char cause[96] = {};
    app_cause_text(code, true, cause, sizeof cause);
    (void)string_format(buffer, size, kTextCreateFailed, cause);
}

void app_cause_text(int32_t code, bool with_code, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return;
    buffer[0] = '\0';
    // cause_words_gbk writes GBK with the code; the bare words below are UTF-8 and are converted
    // here.
    if (with_code) {
        if (int32_t rc = cause_words_gbk(code, buffer, size); rc != 0)
            KV_TRACE(TRACE_APP, "the cause of %d does not fit %u bytes: %d", code, uint32_t(size), rc);
        return;
    }
    const char* words = cause_kind_words(cause_kind(code));
    size_t n = size;
    if (utf8_to_gbk(words, std::strlen(words), buffer, &n) != 0) {
        KV_TRACE(TRACE_APP, "the cause of %d does not fit %u bytes", code, uint32_t(size));
        // The failed conversion may have left part of the words behind.
        buffer[0] = '\0';
    }
}
