#include "manager/qvm_cfg.h"

#include "base/file/file.h"
#include "base/file/path.h"
#include "base/memory/pool.h"
#include "base/memory/slab.h"
#include "base/settings/settings.h"
#include "base/text/format.h"
#include "base/text/string.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "manager/manager_status.h"

#include <cstring>

namespace {

constexpr size_t kChunk = 127;                      // bytes read at a time
constexpr size_t kTextMax = SETTINGS_TEXT_SIZE - 1;  // key and value bytes kept
constexpr size_t kLineMax = 2 * kTextMax + 2;        // "key=value\n" at its longest

struct CfgState {
    bool listed;              // the list exists (between the first load and close)
    bool persist;             // writes allowed: set by a successful load, cleared by close
    char path[VZ_PATH_SIZE];  // qvm.cfg's phone path
    SettingsList list;        // items from the UI side's pool, one by one
};

CfgState g_cfg;

// One line of the file being read. Only the bytes that can reach an item are kept: the first 63
// of the key and the first 63 of the value; the rest of a longer part is passed over.
struct LineReader {
    char key[SETTINGS_TEXT_SIZE];
    char value[SETTINGS_TEXT_SIZE];
    size_t key_len;
    size_t value_len;
    bool has_equals;  // the line's first '=' has been seen: what follows is the value
};

void line_reset(LineReader* line)
{
    line->key_len = 0;
    line->value_len = 0;
    line->has_equals = false;
}

// A line feed ends the line: a line with a '=' becomes an item (both parts stripped).
int32_t line_end(LineReader* line)
{
    int32_t rc = 0;
    if (line->has_equals) {
        line->key[line->key_len] = '\0';
        line->value[line->value_len] = '\0';
        rc = settings_list_add(&g_cfg.list, line->key, line->value);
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
        } else if (!line->has_equals && c == '=') {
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

int32_t read_file(const char* path)
{
    VzFile file = VZ_INVALID_FILE;
    int32_t rc = vz_open_file(path, 0, &file);
    if (rc != 0)
        return rc;
    LineReader line{};
    char chunk[kChunk];
    while (true) {
        size_t count = 0;
        rc = vz_read_file(file, chunk, sizeof chunk, &count);
        if (rc != 0 || count == 0)
            break;  // at the end, a line without its line feed is dropped
        if ((rc = line_feed(&line, chunk, count)) != 0)
            break;
    }
    int32_t close_rc = vz_close_file(file);
    return rc != 0 ? rc : close_rc;
}

void drop_items()
{
    if (g_cfg.listed)
        settings_list_clear(&g_cfg.list);
}

// Manager thread, after a load: the calls that need the list.
bool ready()
{
    return g_cfg.listed;
}

}  // namespace

int32_t cfg_load(const char* system_folder)
{
    drop_items();
    settings_list_init(&g_cfg.list, mem_ui_side(), nullptr);
    g_cfg.listed = true;
    g_cfg.persist = false;
    if (system_folder == nullptr)
        return SETTINGS_NO_FILE_PATH;
    int32_t rc = make_path(system_folder, g_cfg.path);
    if (rc != 0) {
        KV_TRACE(TRACE_MANAGER, "qvm.cfg: no path in the folder %s", system_folder);
        return rc;
    }
    // A first start reads an empty file (made private, like every later write).
    if (vz_check_file_exist(g_cfg.path) == 0)
        rc = vz_replace_private_file(g_cfg.path, "", 0);
    if (rc == 0)
        rc = read_file(g_cfg.path);
    if (rc != 0) {
        KV_TRACE(TRACE_MANAGER, "%s: not loaded: %s (%d)", g_cfg.path, status_name(rc), rc);
        drop_items();
        return rc;
    }
    g_cfg.persist = true;
    return 0;
}

int32_t cfg_get_str(const char* key, char* buffer)
{
    if (!ready())
        return QVM_NOT_STARTED;
    return settings_list_get(&g_cfg.list, key, buffer);
}

bool cfg_find_str(const char* key, char* buffer)
{
    if (!ready() || key == nullptr || buffer == nullptr)
        return false;
    const SettingsItem* item = settings_list_find(&g_cfg.list, key);
    if (item == nullptr)
        return false;
    std::memcpy(buffer, item->value, sizeof item->value);
    return true;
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
    ui_pool_free(block);
    if (rc != 0)
        KV_TRACE(TRACE_MANAGER, "%s: %u items not written: %s (%d)", g_cfg.path, count, status_name(rc), rc);
    return rc;
}

int32_t cfg_close()
{
    int32_t rc = cfg_save();
    drop_items();
    g_cfg.listed = false;
    g_cfg.persist = false;
    return rc;
}
