/*
 * Keeps key=value texts in two separate stores, one for each memory side, on top of item lists
 * that do the finding, adding and replacing. The engine store's reads and sets check their
 * arguments, take the store's lock and reach the list only while the store is started. Integers
 * and switches travel as decimal text, so the list itself holds nothing but text. Presets sit in a
 * static array outside the stores and are replayed into the engine's store at each start.
 */
#include "base/settings/settings.h"

#include "base/containers/list.h"
#include "base/containers/node_slabs.h"
#include "base/text/format.h"
#include "base/text/number.h"
#include "base/text/string.h"
#include "base/thread/lock.h"

#include <cstring>

namespace {

constexpr uint32_t kItemSlabCount = 128;
constexpr uint32_t kPresetCapacity = 128;
constexpr size_t kTextMax = SETTINGS_TEXT_SIZE - 1;

// started tells whether list may be used: store_init sets it once the list is set up, and
// store_uninit clears it once the items are freed.
struct SettingsStore {
    MemSide* (*side)();  // where the items and list nodes come from
    VzLock lock;         // taken by every call
    bool started;        // between init and uninit
    Slab* item_slab;     // 128 items; a dry slab falls back to the side's pool
    SettingsList list;   // the items, in the order the keys were added
};

// The two stores share their code and differ only in the function that supplies memory, which is
// called at init and uninit, not when these globals are set up.
SettingsStore g_engine_store = {mem_engine_side, VZ_LOCK_INITIALIZER, false, nullptr, {}};
SettingsStore g_ui_store = {mem_ui_side, VZ_LOCK_INITIALIZER, false, nullptr, {}};

// Presets, guarded by the engine store's lock.
SettingsItem g_presets[kPresetCapacity];
// Only entries below this count are in use. Their keys differ from one another, because
// settings_preset_string overwrites a key it finds.
uint32_t g_preset_count = 0;

// Copies at most 63 bytes of src and terminates the copy; dst holds 64 bytes.
void copy_text(char* dst, const char* src)
{
    size_t n = strnlen(src, kTextMax);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// SETTINGS_NULL_KEY for a null key, SETTINGS_NULL_VALUE for a null value or value buffer.
int32_t check_args(const char* key, const void* value)
{
    if (key == nullptr)
        return SETTINGS_NULL_KEY;
    return value == nullptr ? SETTINGS_NULL_VALUE : 0;
}

// The caller holds the store's lock. Serves both settings_set_string and the preset replay in
// store_init.
int32_t set_locked(SettingsStore* store, const char* key, const char* value)
{
    if (!store->started)
        return 0;
    return settings_list_set(&store->list, key, value);
}

// Items go back before the slab they may have come from is destroyed. The slab call runs for a
// stopped store too, which lets store_init undo a start that failed before the list was set up. A
// list error wins over a slab error.
int32_t store_uninit(SettingsStore* store)
{
    vz_lock(&store->lock);
    int32_t rc = 0;
    if (store->started) {
        rc = settings_list_clear(&store->list);
        store->started = false;
    }
    int32_t slab_rc = node_slab_uninit(store->side(), &store->item_slab);
    vz_unlock(&store->lock);
    return rc != 0 ? rc : slab_rc;
}

int32_t store_init(SettingsStore* store, const SettingsItem* presets, uint32_t preset_count)
{
    vz_lock(&store->lock);
    // On a second init without an uninit between, the old items are given back first; setting up
    // the list again over them would lose them.
    if (store->started)
        settings_list_clear(&store->list);
    MemSide* side = store->side();
    int32_t rc = node_slab_init(side, &store->item_slab, sizeof(SettingsItem), kItemSlabCount);
    if (rc == 0) {
        settings_list_init(&store->list, side, store->item_slab);
        // Must come before the presets: set_locked drops values while this is false, and would
        // still return 0.
        store->started = true;
        for (uint32_t i = 0; i < preset_count && rc == 0; ++i)
            rc = set_locked(store, presets[i].key, presets[i].value);
    }
    vz_unlock(&store->lock);
    // A failed start is undone as a whole, so no store stays up with half its presets. The caller
    // gets the first error, not the result of the undo.
    if (rc != 0)
        store_uninit(store);
    return rc;
}

}  // namespace

// Cuts before it strips, so leading blanks count towards the 63 bytes: a 70-byte key with two
// leading spaces keeps at most 61 bytes of its text.
void settings_item_fill(SettingsItem* item, const char* key, const char* value)
{
    std::memset(item, 0, sizeof(*item));
    copy_text(item->key, key);
    string_trim_left(item->key);
    string_trim_right(item->key);
    copy_text(item->value, value);
    string_trim_left(item->value);
    string_trim_right(item->value);
}

void settings_list_init(SettingsList* list, MemSide* side, Slab* item_slab)
{
    list->side = side;
    list->item_slab = item_slab;
    list_init_on(&list->items, side);
}

// Searches from the oldest item on. The key is compared as given, neither cut nor stripped, so
// pass it in the form settings_item_fill stores.
SettingsItem* settings_list_find(SettingsList* list, const char* key)
{
    for (ListNode* n = list_first(&list->items); n != list_end(&list->items); n = n->next) {
        auto* item = static_cast<SettingsItem*>(n->data);
        if (string_cmp(item->key, key) == 0)
            return item;
    }
    return nullptr;
}

int32_t settings_list_add(SettingsList* list, const char* key, const char* value)
{
    void* object = nullptr;
    int32_t rc = slab_or_pool_alloc(list->side, list->item_slab, sizeof(SettingsItem), &object);
    if (rc != 0)
        return rc;
    auto* item = static_cast<SettingsItem*>(object);
    settings_item_fill(item, key, value);
    rc = list_push_back(&list->items, item);
    // The list did not take the item, so it is given back here; the push's error is the one
    // returned.
    if (rc != 0)
        slab_or_pool_free(list->side, list->item_slab, item);
    return rc;
}

// On a miss the buffer is an input, its text becoming the new item's value, so it must hold a
// terminated default before the call.
int32_t settings_list_get(SettingsList* list, const char* key, char* buffer)
{
    if (int32_t rc = check_args(key, buffer); rc != 0)
        return rc;
    SettingsItem* item = settings_list_find(list, key);
    if (item == nullptr)
        return settings_list_add(list, key, buffer);
    copy_text(buffer, item->value);
    return 0;
}

// With a default of 5 and no such key, "5" is stored and converted back to 5; with "12" stored,
// the result is 12.
int32_t settings_list_get_int(SettingsList* list, const char* key, int32_t* value)
{
    if (int32_t rc = check_args(key, value); rc != 0)
        return rc;
    char text[SETTINGS_TEXT_SIZE];
    string_format(text, sizeof(text), "%d", *value);
    int32_t rc = settings_list_get(list, key, text);
    if (rc == 0)
        *value = string_to_int(text);
    return rc;
}

// Normalizes on both ways: a default of 7 is stored as "1", and a stored "2" reads as 1.
int32_t settings_list_get_bool(SettingsList* list, const char* key, int32_t* value)
{
    if (int32_t rc = check_args(key, value); rc != 0)
        return rc;
    int32_t v = *value != 0 ? 1 : 0;
    int32_t rc = settings_list_get_int(list, key, &v);
    if (rc == 0)
        *value = v != 0 ? 1 : 0;
    return rc;
}

int32_t settings_list_set(SettingsList* list, const char* key, const char* value)
{
    if (int32_t rc = check_args(key, value); rc != 0)
        return rc;
    SettingsItem* item = settings_list_find(list, key);
    if (item == nullptr)
        return settings_list_add(list, key, value);
    // Overwriting in place takes no memory and keeps the item's position in the list.
    copy_text(item->value, value);
    return 0;
}

int32_t settings_list_clear(SettingsList* list)
{
    int32_t first_error = 0;
    void* data = nullptr;
    // Goes on after a failed free, so the list ends up empty whatever is returned.
    while (list_size(&list->items) > 0) {
        list_pop_front(&list->items, &data);
        int32_t rc = slab_or_pool_free(list->side, list->item_slab, data);
        if (first_error == 0)
            first_error = rc;
    }
    return first_error;
}

int32_t settings_init()
{
    // The engine store's lock also guards the presets; it is re-entrant.
    vz_lock(&g_engine_store.lock);
    // The preset count is read before store_init takes the lock itself. Holding the lock out here
    // keeps the presets unchanged from that read until the start is complete or undone.
    int32_t rc = store_init(&g_engine_store, g_presets, g_preset_count);
    vz_unlock(&g_engine_store.lock);
    return rc;
}

int32_t settings_uninit()
{
    return store_uninit(&g_engine_store);
}

// Null arguments are reported even by a stopped store. The lock covers both the search and the add
// that may follow; otherwise two threads missing the same key could each append it.
int32_t settings_get_string(const char* key, char* buffer)
{
    if (int32_t rc = check_args(key, buffer); rc != 0)
        return rc;
    SettingsStore* store = &g_engine_store;
    vz_lock(&store->lock);
    int32_t rc = store->started ? settings_list_get(&store->list, key, buffer) : 0;
    vz_unlock(&store->lock);
    return rc;
}

int32_t settings_get_int(const char* key, int32_t* value)
{
    if (int32_t rc = check_args(key, value); rc != 0)
        return rc;
    SettingsStore* store = &g_engine_store;
    vz_lock(&store->lock);
    int32_t rc = store->started ? settings_list_get_int(&store->list, key, value) : 0;
    vz_unlock(&store->lock);
    return rc;
}

int32_t settings_get_bool(const char* key, int32_t* value)
{
    if (int32_t rc = check_args(key, value); rc != 0)
        return rc;
    SettingsStore* store = &g_engine_store;
    vz_lock(&store->lock);
    int32_t rc = store->started ? settings_list_get_bool(&store->list, key, value) : 0;
    vz_unlock(&store->lock);
    return rc;
}

int32_t settings_set_string(const char* key, const char* value)
{
    if (int32_t rc = check_args(key, value); rc != 0)
        return rc;
    vz_lock(&g_engine_store.lock);
    int32_t rc = set_locked(&g_engine_store, key, value);
    vz_unlock(&g_engine_store.lock);
    return rc;
}

// The longest text, "-2147483648", needs 12 bytes with its terminator, so the value is never cut.
int32_t settings_set_int(const char* key, int32_t value)
{
    char text[SETTINGS_TEXT_SIZE];
    string_format(text, sizeof(text), "%d", value);
    return settings_set_string(key, text);
}

int32_t settings_set_bool(const char* key, int32_t value)
{
    return settings_set_int(key, value != 0 ? 1 : 0);
}

int32_t settings_preset_string(const char* key, const char* value)
{
    if (int32_t rc = check_args(key, value); rc != 0)
        return rc;
    SettingsItem item;
    // Made before the search so that stored forms are compared: " a " replaces the preset "a"
    // instead of taking a second entry.
    settings_item_fill(&item, key, value);
    vz_lock(&g_engine_store.lock);
    int32_t rc = 0;
    uint32_t i = 0;
    while (i < g_preset_count && string_cmp(g_presets[i].key, item.key) != 0)
        ++i;
    // A full array still takes a new value for a key it holds; only a 129th key is refused.
    if (i < g_preset_count)
        g_presets[i] = item;
    else if (g_preset_count < kPresetCapacity)
        g_presets[g_preset_count++] = item;
    else
        rc = OUT_OF_MEMORY;
    vz_unlock(&g_engine_store.lock);
    return rc;
}

int32_t settings_preset_int(const char* key, int32_t value)
{
    char text[SETTINGS_TEXT_SIZE];
    string_format(text, sizeof(text), "%d", value);
    return settings_preset_string(key, text);
}

void settings_preset_clear()
{
    vz_lock(&g_engine_store.lock);
    // The old entries stay in the array but are no longer read. A running store keeps the presets
    // it was started with.
    g_preset_count = 0;
    vz_unlock(&g_engine_store.lock);
}

int32_t ui_settings_init()
{
    // With a count of 0 the null array is never read.
    return store_init(&g_ui_store, nullptr, 0);
}

int32_t ui_settings_uninit()
{
    return store_uninit(&g_ui_store);
}
