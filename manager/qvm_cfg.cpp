#include "manager/qvm_cfg.h"

#include "base/file/file.h"
#include "base/file/path.h"
#include "base/containers/byte_buffer.h"
#include "base/hash/crc16.h"
#include "base/memory/pool.h"
#include "base/memory/slab.h"
#include "base/settings/settings.h"
#include "base/text/format.h"
#include "base/text/string.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "manager/manager_status.h"
#include "manager/names/own_files.h"
#include "manager/qvm_keys.h"

#include <cstring>

namespace {

constexpr size_t kChunk = 127;                      // bytes read at a time
constexpr size_t kTextMax = SETTINGS_TEXT_SIZE - 1;  // key and value bytes kept
constexpr size_t kLineMax = 2 * kTextMax + 2;        // "key=value\n" at its longest
constexpr size_t kRawMax = 1024;                     // bytes of a line its checks look at
constexpr const char* kCopyEnding = ".bak";          // the last written copy: qvm.cfg.bak
constexpr const char* kAsideEnding = ".old";         // a damaged file as it was: qvm.cfg.old
constexpr uint16_t kCopyVersion = 1;
constexpr size_t kCopyHeadSize = 8;                  // {u16 version, u16 CRC, u32 length}
constexpr uint64_t kCopyMax = 1u << 20;              // larger copies are not read

// The copy's head, little-endian: the text that follows is the file as last written.
struct CopyHead {
    uint16_t version;  // kCopyVersion
    uint16_t crc;      // CRC-16/X.25 of the text
    uint32_t length;   // bytes of text after the head
};
static_assert(sizeof(CopyHead) == kCopyHeadSize, "the copy's head is 8 bytes");

// What the load made of the file's lines.
struct LoadReport {
    uint32_t damaged;      // lines left out: bytes no editor writes, a value not of its key's type, a cut
    uint32_t hand_edited;  // lines that differ from the last written copy and read well
    uint32_t restored;     // settings taken from the copy
    bool set_aside;        // the file as read is kept as qvm.cfg.old
};

struct CfgState {
    bool listed;              // the list exists (between the first load and close)
    bool persist;             // writes allowed: set by a successful load, cleared by close
    bool has_copy;            // the copy read whole and its check held
    char path[VZ_PATH_SIZE];  // qvm.cfg's phone path
    SettingsList list;        // items from the UI side's pool, one by one
    SettingsList copy;        // the items of qvm.cfg.bak as the load found it
    LoadReport report;
};

CfgState g_cfg;

// One line of the file being read. Only the bytes that can reach an item are kept: the first 63
// of the key and the first 63 of the value; the rest of a longer part is passed over. The line's
// first kRawMax bytes are kept as they are for its checks.
struct LineReader {
    char key[SETTINGS_TEXT_SIZE];
    char value[SETTINGS_TEXT_SIZE];
    size_t key_len;
    size_t value_len;
    bool has_equals;  // the line's first '=' has been seen: what follows is the value
    uint8_t raw[kRawMax];
    size_t raw_len;   // bytes of the line so far (counted past kRawMax, kept up to it)
    SettingsList* into;  // where its items go
    bool checked;        // the file itself: lines are checked against the copy and the rules
};

void line_reset(LineReader* line)
{
    line->key_len = 0;
    line->value_len = 0;
    line->has_equals = false;
    line->raw_len = 0;
}

// ---- What a line may hold ----------------------------------------------------------------------
// The program writes every line from an item: "key=value\n" with bytes a key or value can hold.
// A line that differs from the last written copy is a hand edit when it reads as one could have
// typed it, and damage when it holds what no editor writes: a control byte, a byte above 0x7F
// that begins no GBK or UTF-8 character (a flipped bit of an ASCII byte gives one), a line with
// text but no '=', or a value that is not of its key's type. A hand edit that leaves all of that
// whole cannot be told from damage that does: it is accepted.

enum class ValueKind : uint8_t { integer, flag };

struct TypedKey {
    const char* key;
    ValueKind kind;
};

// The system's keys with a number or a flag for a value (the others hold text).
constexpr TypedKey kTypedKeys[] = {
    {QVM_KEY_MAX_RUNNING_TASKS, ValueKind::integer},
    {QVM_KEY_DOWNLOAD_LIMIT, ValueKind::integer},
    {QVM_KEY_UPLOAD_LIMIT, ValueKind::integer},
    {QVM_KEY_PIECE_SIZE, ValueKind::integer},
    {"system.prompt_tone_mode", ValueKind::integer},
    {QVM_KEY_ENCODING_MODE, ValueKind::integer},
    {QVM_KEY_MAX_TASK_CONNECTION, ValueKind::integer},
    {"system.iap_id", ValueKind::integer},
    {QVM_KEY_UI_IAP_ID, ValueKind::integer},
    {"system.vod_cache_size", ValueKind::integer},
    {"download_task.max_cache_num", ValueKind::integer},
    {"ui.floating_window", ValueKind::integer},
    {"ui.floating_wnd.left", ValueKind::integer},
    {"ui.floating_wnd.top", ValueKind::integer},
    {"ui.offline_listview_time_out", ValueKind::integer},
    {"ui.offline_server_host_port", ValueKind::integer},
    {"member.main_server_port", ValueKind::integer},
    {"member.portal_server_port", ValueKind::integer},
    {"member.vip_main_server_port", ValueKind::integer},
    {"member.vip_portal_server_port", ValueKind::integer},
    {QVM_KEY_TASK_AUTO_START, ValueKind::flag},
    {"ui.failed_auto_restart", ValueKind::flag},
    {"ui.member.remember_pwd", ValueKind::flag},
    {"ui.member.auto_login", ValueKind::flag},
};

// A decimal 32-bit integer with an optional sign, or nothing.
bool integer_text(const char* text)
{
    size_t at = text[0] == '-' || text[0] == '+' ? 1 : 0;
    int64_t value = 0;
    size_t digits = 0;
    for (; text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
        value = value * 10 + (text[at] - '0');
        if (value > int64_t{INT32_MAX} + 1)
            return false;
    }
    return text[at] == '\0' && (digits > 0 || at == 0) && (text[0] == '-' || value <= INT32_MAX);
}

bool value_fits(const SettingsItem* item)
{
    for (const TypedKey& typed : kTypedKeys) {
        if (std::strcmp(typed.key, item->key) != 0)
            continue;
        if (typed.kind == ValueKind::flag)
            return item->value[0] == '\0' || ((item->value[0] == '0' || item->value[0] == '1') && item->value[1] == '\0');
        return integer_text(item->value);
    }
    return true;
}

// Length of the UTF-8 character at bytes (n of them), 0 when none begins there.
size_t utf8_length(const uint8_t* bytes, size_t n)
{
    size_t want = bytes[0] >= 0xF0 && bytes[0] <= 0xF4 ? 4 : bytes[0] >= 0xE0 ? 3 : bytes[0] >= 0xC2 ? 2 : 0;
    if (want == 0 || want > n)
        return 0;
    for (size_t i = 1; i < want; ++i)
        if ((bytes[i] & 0xC0) != 0x80)
            return 0;
    return want;
}

// The bytes an editor writes: no control byte but tab and CR, no DEL, bytes above 0x7F only as
// GBK pairs (both bytes above 0x80) or UTF-8 characters.
bool bytes_typed(const uint8_t* bytes, size_t n)
{
    for (size_t i = 0; i < n;) {
        uint8_t c = bytes[i];
        if (c < 0x80) {
            if ((c < 0x20 && c != '\t' && c != '\r') || c == 0x7F)
                return false;
            ++i;
        } else if (size_t u = utf8_length(bytes + i, n - i); u != 0) {
            i += u;
        } else if (c > 0x80 && c < 0xFF && i + 1 < n && bytes[i + 1] > 0x80 && bytes[i + 1] < 0xFF) {
            i += 2;
        } else {
            return false;
        }
    }
    return true;
}

bool blank_line(const uint8_t* bytes, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (bytes[i] != ' ' && bytes[i] != '\t' && bytes[i] != '\r')
            return false;
    return true;
}

// The copy holds this very item: the line is as the program wrote it.
bool copy_holds(const SettingsItem* item)
{
    for (ListNode* node = list_first(&g_cfg.copy.items); node != list_end(&g_cfg.copy.items); node = node->next) {
        const auto* kept = static_cast<const SettingsItem*>(node->data);
        if (std::strcmp(kept->key, item->key) == 0 && std::strcmp(kept->value, item->value) == 0)
            return true;
    }
    return false;
}

// A line feed ends the line: a line with a '=' becomes an item (both parts stripped). In the
// file itself a line that the copy does not hold is checked; one that fails is left out.
int32_t line_end(LineReader* line)
{
    int32_t rc = 0;
    line->key[line->key_len] = '\0';
    line->value[line->value_len] = '\0';
    SettingsItem item{};
    settings_item_fill(&item, line->key, line->value);
    size_t raw = line->raw_len < kRawMax ? line->raw_len : kRawMax;
    // A longer line is checked in its first bytes, less a character the edge may have split.
    while (line->raw_len > kRawMax && raw > 0 && line->raw[raw - 1] >= 0x80)
        --raw;
    bool trusted = !line->checked || (line->has_equals && copy_holds(&item));
    bool fits = trusted || (bytes_typed(line->raw, raw) &&
                            (line->has_equals ? value_fits(&item) : blank_line(line->raw, raw)));
    if (!fits) {
        ++g_cfg.report.damaged;
        KV_TRACE(TRACE_MANAGER, "%s: a damaged line left out (key %s)", g_cfg.path, item.key);
    } else if (line->has_equals) {
        if (!trusted && g_cfg.has_copy)
            ++g_cfg.report.hand_edited;
        rc = settings_list_add(line->into, line->key, line->value);
    }
    line_reset(line);
    return rc;
}

int32_t line_feed(LineReader* line, const char* bytes, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        char c = bytes[i];
        if (c == '\n') {
            if (int32_t rc = line_end(line); rc != 0)
                return rc;
            continue;
        }
        if (line->raw_len < kRawMax)
            line->raw[line->raw_len] = static_cast<uint8_t>(c);
        ++line->raw_len;
        if (!line->has_equals && c == '=') {
            line->has_equals = true;
        } else if (!line->has_equals) {
            if (line->key_len < kTextMax)
                line->key[line->key_len++] = c;
        } else if (line->value_len < kTextMax) {
            line->value[line->value_len++] = c;
        }
    }
    return 0;
}

// The path of qvm.cfg in the folder; SETTINGS_NO_FILE_PATH when it is empty or would be cut.
int32_t make_path(const char* folder, char* out)
{
    size_t want = string_len(folder) + 1 + string_len(CFG_FILE_NAME);
    int32_t n = string_format(out, VZ_PATH_SIZE, "%s/%s", folder, CFG_FILE_NAME);
    if (n <= 0 || static_cast<size_t>(n) != want)
        return SETTINGS_NO_FILE_PATH;
    return 0;
}

// Feeds the file's lines to the reader; at the end, a last line without its line feed is not
// read (in the file itself it is a cut: damage).
int32_t read_file(const char* path, LineReader* line)
{
    VzFile file = VZ_INVALID_FILE;
    int32_t rc = vz_open_file(path, 0, &file);
    if (rc != 0)
        return rc;
    char chunk[kChunk];
    while (true) {
        size_t count = 0;
        rc = vz_read_file(file, chunk, sizeof chunk, &count);
        if (rc != 0 || count == 0)
            break;
        if ((rc = line_feed(line, chunk, count)) != 0)
            break;
    }
    int32_t close_rc = vz_close_file(file);
    if (rc == 0 && line->checked && line->raw_len > 0) {
        ++g_cfg.report.damaged;
        KV_TRACE(TRACE_MANAGER, "%s: cut inside its last line (%llu bytes without a line feed)", path,
                 static_cast<unsigned long long>(line->raw_len));
    }
    return rc != 0 ? rc : close_rc;
}

// The path of a companion of qvm.cfg (its name with the ending); false when it does not fit.
bool companion(const char* ending, char* out)
{
    size_t want = string_len(g_cfg.path) + string_len(ending);
    return static_cast<size_t>(string_format(out, VZ_PATH_SIZE, "%s%s", g_cfg.path, ending)) == want;
}

// Reads qvm.cfg.bak into the copy list when it is there whole: its head's version, length and
// CRC must hold. A copy that does not is no copy (the file is then checked by its rules alone).
void read_copy()
{
    char path[VZ_PATH_SIZE];
    uint64_t size = 0;
    if (!companion(kCopyEnding, path) || !vz_check_file_exist(path) || vz_get_file_info(path, &size, nullptr) != 0 ||
        size < kCopyHeadSize || size > kCopyMax)
        return;
    void* block = nullptr;
    if (ui_pool_alloc(static_cast<size_t>(size), &block) != 0)
        return;
    auto* bytes = static_cast<uint8_t*>(block);
    VzFile file = VZ_INVALID_FILE;
    size_t got = 0;
    int32_t rc = vz_open_file(path, 0, &file);
    if (rc == 0) {
        rc = vz_pread_file(file, bytes, static_cast<size_t>(size), 0, &got);
        (void)vz_close_file(file);
    }
    const uint8_t* cursor = bytes;
    auto left = static_cast<int32_t>(got);
    CopyHead head{};
    if (rc == 0 && got == size && buffer_get_u16(&cursor, &left, &head.version) == 0 &&
        buffer_get_u16(&cursor, &left, &head.crc) == 0 && buffer_get_u32(&cursor, &left, &head.length) == 0 &&
        head.version == kCopyVersion && head.length == static_cast<uint32_t>(left) &&
        crc16_final(crc16_update(CRC16_INITIAL, cursor, head.length)) == head.crc) {
        LineReader line{};
        line.into = &g_cfg.copy;
        line.checked = false;
        g_cfg.has_copy = line_feed(&line, reinterpret_cast<const char*>(cursor), head.length) == 0;
        if (!g_cfg.has_copy)
            (void)settings_list_clear(&g_cfg.copy);
    } else {
        KV_TRACE(TRACE_MANAGER, "%s: not a whole copy, not used (%s)", path, status_name(rc));
    }
    ui_pool_free(block);
}

bool listed_key(SettingsList* list, const char* key)
{
    return settings_list_find(list, key) != nullptr;
}

// The file holds the copy's first lines and nothing else, with lines of the copy missing.
bool copy_prefix()
{
    ListNode* kept = list_first(&g_cfg.copy.items);
    for (ListNode* node = list_first(&g_cfg.list.items); node != list_end(&g_cfg.list.items); node = node->next) {
        if (kept == list_end(&g_cfg.copy.items))
            return false;
        const auto* a = static_cast<const SettingsItem*>(node->data);
        const auto* b = static_cast<const SettingsItem*>(kept->data);
        if (std::strcmp(a->key, b->key) != 0 || std::strcmp(a->value, b->value) != 0)
            return false;
        kept = kept->next;
    }
    return kept != list_end(&g_cfg.copy.items);
}

// A key the copy does not know that differs in one byte from a key of the copy the file lost: a
// flipped byte, not a key typed by hand.
bool garbled_key()
{
    for (ListNode* node = list_first(&g_cfg.list.items); node != list_end(&g_cfg.list.items); node = node->next) {
        const auto* item = static_cast<const SettingsItem*>(node->data);
        if (listed_key(&g_cfg.copy, item->key))
            continue;
        size_t n = strnlen(item->key, kTextMax);
        for (ListNode* kept = list_first(&g_cfg.copy.items); kept != list_end(&g_cfg.copy.items); kept = kept->next) {
            const char* lost = static_cast<const SettingsItem*>(kept->data)->key;
            if (listed_key(&g_cfg.list, lost) || strnlen(lost, kTextMax) != n)
                continue;
            size_t differ = 0;
            for (size_t i = 0; i < n; ++i)
                differ += item->key[i] != lost[i] ? 1 : 0;
            if (differ == 1)
                return true;
        }
    }
    return false;
}

// After the file's lines: what the copy says of them. A file that is the copy's first lines was
// cut at a line's end (an empty or missing file too); a key one byte away from a key of the copy
// the file lost was garbled. Settings missing otherwise are lines deleted, or a file replaced, by
// hand. When there is damage, every key of the copy that the file lost comes back from it.
int32_t compare_with_copy()
{
    if (!g_cfg.has_copy)
        return 0;
    uint32_t missing = 0;
    for (ListNode* node = list_first(&g_cfg.copy.items); node != list_end(&g_cfg.copy.items); node = node->next)
        missing += listed_key(&g_cfg.list, static_cast<const SettingsItem*>(node->data)->key) ? 0 : 1;
    if (missing == 0)
        return 0;
    if (g_cfg.report.damaged == 0) {
        bool cut = g_cfg.report.hand_edited == 0 && copy_prefix();
        if (!cut && !garbled_key())
            return 0;
        ++g_cfg.report.damaged;
        KV_TRACE(TRACE_MANAGER, "%s: %u setting(s) of the last write missing (%s)", g_cfg.path, missing,
                 cut ? "cut at a line's end" : "a key garbled");
    }
    for (ListNode* node = list_first(&g_cfg.copy.items); node != list_end(&g_cfg.copy.items); node = node->next) {
        const auto* kept = static_cast<const SettingsItem*>(node->data);
        if (listed_key(&g_cfg.list, kept->key))
            continue;
        if (int32_t rc = settings_list_add(&g_cfg.list, kept->key, kept->value); rc != 0)
            return rc;
        ++g_cfg.report.restored;
    }
    return 0;
}

// Keeps the file as it was read as qvm.cfg.old (an older one makes room), once per load.
void set_aside()
{
    if (g_cfg.report.set_aside)
        return;
    char aside[VZ_PATH_SIZE];
    int32_t rc = companion(kAsideEnding, aside) ? 0 : int32_t{SETTINGS_NO_FILE_PATH};
    if (rc == 0 && vz_check_file_exist(aside))
        rc = vz_delete_file(aside);
    if (rc == 0)
        rc = vz_copy_file(g_cfg.path, aside);
    g_cfg.report.set_aside = rc == 0;
    KV_TRACE(TRACE_MANAGER, "%s: %u damaged line(s) left out, %u setting(s) taken from the last written copy; "
             "the file as it was kept as %s: %s", g_cfg.path, g_cfg.report.damaged, g_cfg.report.restored,
             kAsideEnding, status_name(rc));
}

// Writes qvm.cfg.bak: the head, then the text just written to qvm.cfg.
void write_copy(const char* text, size_t n)
{
    char path[VZ_PATH_SIZE] = {};
    void* block = nullptr;
    int32_t rc = companion(kCopyEnding, path) ? 0 : int32_t{SETTINGS_NO_FILE_PATH};
    if (rc == 0)
        rc = ui_pool_alloc(kCopyHeadSize + n, &block);
    if (rc == 0) {
        auto* cursor = static_cast<uint8_t*>(block);
        auto left = static_cast<int32_t>(kCopyHeadSize + n);
        uint16_t crc = crc16_final(crc16_update(CRC16_INITIAL, reinterpret_cast<const uint8_t*>(text), n));
        rc = buffer_set_u16(&cursor, &left, kCopyVersion);
        if (rc == 0)
            rc = buffer_set_u16(&cursor, &left, crc);
        if (rc == 0)
            rc = buffer_set_u32(&cursor, &left, static_cast<uint32_t>(n));
        if (rc == 0)
            rc = buffer_set_bytes(&cursor, &left, text, n);
        if (rc == 0)
            rc = vz_replace_private_file(path, block, kCopyHeadSize + n);
        ui_pool_free(block);
    }
    // The copy only vouches for lines: without it they are checked by their rules alone.
    if (rc != 0)
        KV_TRACE(TRACE_MANAGER, "%s: the copy not written: %s (%d)", path, status_name(rc), rc);
}

void drop_items()
{
    if (g_cfg.listed) {
        (void)settings_list_clear(&g_cfg.list);
        (void)settings_list_clear(&g_cfg.copy);
    }
    g_cfg.has_copy = false;
}

// Manager thread, after a load: the calls that need the list.
bool ready()
{
    return g_cfg.listed;
}

// The key's value in the list (64 bytes, terminated): false when it is not there.
bool find_value(SettingsList* list, const char* key, char* buffer)
{
    if (!ready() || key == nullptr || buffer == nullptr)
        return false;
    const SettingsItem* item = settings_list_find(list, key);
    if (item == nullptr)
        return false;
    std::memcpy(buffer, item->value, sizeof item->value);
    return true;
}

}  // namespace

int32_t cfg_load(const char* system_folder)
{
    drop_items();
    settings_list_init(&g_cfg.list, mem_ui_side(), nullptr);
    settings_list_init(&g_cfg.copy, mem_ui_side(), nullptr);
    g_cfg.listed = true;
    g_cfg.persist = false;
    g_cfg.report = LoadReport{};
    if (system_folder == nullptr)
        return SETTINGS_NO_FILE_PATH;
    int32_t rc = make_path(system_folder, g_cfg.path);
    if (rc != 0) {
        KV_TRACE(TRACE_MANAGER, "qvm.cfg: no path in the folder %s", system_folder);
        return rc;
    }
    if (int32_t owned = own_files_add(g_cfg.path); owned != 0)
        KV_TRACE(TRACE_MANAGER, "%s: not kept from downloads' names: %s", g_cfg.path, status_name(owned));
    read_copy();
    // A first start reads an empty file (made private, like every later write).
    if (vz_check_file_exist(g_cfg.path) == 0)
        rc = vz_replace_private_file(g_cfg.path, "", 0);
    if (rc == 0) {
        LineReader line{};
        line.into = &g_cfg.list;
        line.checked = true;
        rc = read_file(g_cfg.path, &line);
    }
    if (rc == 0)
        rc = compare_with_copy();
    if (rc != 0) {
        KV_TRACE(TRACE_MANAGER, "%s: not loaded: %s (%d)", g_cfg.path, status_name(rc), rc);
        drop_items();
        return rc;
    }
    g_cfg.persist = true;
    if (g_cfg.report.damaged != 0) {
        // The damaged file goes aside and what was read of it is written at once.
        set_aside();
        int32_t saved = cfg_save();
        if (saved != 0 && saved != SETTINGS_EMPTY)
            KV_TRACE(TRACE_MANAGER, "%s: not rewritten after its damage: %s", g_cfg.path, status_name(saved));
    } else if (g_cfg.report.hand_edited != 0) {
        KV_TRACE(TRACE_MANAGER, "%s: %u line(s) changed by hand since the last write, taken as they are", g_cfg.path,
                 g_cfg.report.hand_edited);
    }
    return 0;
}

uint32_t cfg_damaged_lines()
{
    return ready() ? g_cfg.report.damaged : 0;
}

bool cfg_last_written_str(const char* key, char* buffer)
{
    return find_value(&g_cfg.copy, key, buffer);
}

void cfg_report_damage(const char* key)
{
    if (!ready())
        return;
    ++g_cfg.report.damaged;
    KV_TRACE(TRACE_MANAGER, "%s: the value of %s is damage", g_cfg.path, key);
    set_aside();
}

int32_t cfg_get_str(const char* key, char* buffer)
{
    if (!ready())
        return QVM_NOT_STARTED;
    return settings_list_get(&g_cfg.list, key, buffer);
}

bool cfg_find_str(const char* key, char* buffer)
{
    return find_value(&g_cfg.list, key, buffer);
}

int32_t cfg_get_int(const char* key, int32_t* value)
{
    if (!ready())
        return QVM_NOT_STARTED;
    return settings_list_get_int(&g_cfg.list, key, value);
}

int32_t cfg_int_or(const char* key, int32_t fallback, bool zero_is_default)
{
    int32_t value = fallback;
    if (cfg_get_int(key, &value) != 0)
        return fallback;
    return zero_is_default && value == 0 ? fallback : value;
}

int32_t cfg_get_bool(const char* key, int32_t* flag)
{
    if (!ready())
        return QVM_NOT_STARTED;
    return settings_list_get_bool(&g_cfg.list, key, flag);
}

int32_t cfg_set_str(const char* key, const char* value)
{
    if (!ready())
        return QVM_NOT_STARTED;
    // What the file holds is what is in force: a set whose write fails is taken back, so that
    // the answer (the write's error) and the setting after a restart agree.
    const SettingsItem* item = key != nullptr ? settings_list_find(&g_cfg.list, key) : nullptr;
    bool existed = item != nullptr;
    SettingsItem before{};
    if (existed)
        before = *item;
    uint32_t count = list_size(&g_cfg.list.items);
    int32_t rc = settings_list_set(&g_cfg.list, key, value);
    if (rc != 0)
        return rc;
    rc = cfg_save();
    if (rc == 0 || !g_cfg.persist)
        return rc;
    if (existed) {
        std::memcpy(settings_list_find(&g_cfg.list, key), &before, sizeof before);
    } else if (list_size(&g_cfg.list.items) > count) {
        // The key was appended: it goes again.
        ListNode* last = list_last(&g_cfg.list.items);
        void* added = last->data;
        (void)list_erase(&g_cfg.list.items, last);
        (void)slab_or_pool_free(g_cfg.list.side, g_cfg.list.item_slab, added);
    }
    KV_TRACE(TRACE_MANAGER, "%s: %s not set, the file could not be written: %s", g_cfg.path, key, status_name(rc));
    return rc;
}

int32_t cfg_set_int(const char* key, int32_t value)
{
    char text[SETTINGS_TEXT_SIZE];
    string_format(text, sizeof text, "%d", value);
    return cfg_set_str(key, text);
}

int32_t cfg_set_bool(const char* key, int32_t flag)
{
    return cfg_set_int(key, flag != 0 ? 1 : 0);
}

int32_t cfg_save()
{
    if (!ready() || !g_cfg.persist)
        return 0;
    uint32_t count = list_size(&g_cfg.list.items);
    if (count == 0)
        return SETTINGS_EMPTY;
    void* block = nullptr;
    int32_t rc = ui_pool_alloc(count * kLineMax, &block);
    if (rc != 0)
        return rc;
    // Field by field: "%s=%s\n" for every item, in list order.
    auto* text = static_cast<char*>(block);
    size_t n = 0;
    for (ListNode* node = list_first(&g_cfg.list.items); node != list_end(&g_cfg.list.items); node = node->next) {
        const auto* item = static_cast<const SettingsItem*>(node->data);
        size_t key_len = strnlen(item->key, kTextMax);
        size_t value_len = strnlen(item->value, kTextMax);
        std::memcpy(text + n, item->key, key_len);
        n += key_len;
        text[n++] = '=';
        std::memcpy(text + n, item->value, value_len);
        n += value_len;
        text[n++] = '\n';
    }
    rc = vz_replace_private_file(g_cfg.path, text, n);
    // The copy follows the file: a stop between the two leaves lines the copy does not hold,
    // which read as a hand edit.
    if (rc == 0)
        write_copy(text, n);
    ui_pool_free(block);
    if (rc != 0)
        KV_TRACE(TRACE_MANAGER, "%s: %u items not written: %s (%d)", g_cfg.path, count, status_name(rc), rc);
    return rc;
}

int32_t cfg_close()
{
    int32_t rc = cfg_save();
    drop_items();
    own_files_remove(g_cfg.path);
    g_cfg.listed = false;
    g_cfg.persist = false;
    return rc;
}
