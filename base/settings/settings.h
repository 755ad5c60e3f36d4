// Settings store: the engine's tunable values as key=value texts in memory.
//
// Every engine module reads its values at its init, each with a built-in default; a read of a
// key the store does not hold answers the default and adds the key with it, so after start-up
// the store holds every value the engine uses. Keys are dotted names ("system.max_tasks"),
// integers are decimal texts, switches 0 or 1. Keys and values are cut to 63 bytes. The store is
// not saved: it starts empty at each settings_init (the engine's start), apart from the presets
// below, and settings_uninit empties it.
//
// Presets: values set with settings_preset_* before the engine starts are added to the store at
// each settings_init, ahead of every module's read, so they win over the modules' defaults
// (tests point server host names at loopback this way). They stay until settings_preset_clear.
//
// Every call takes the store's lock: the manager thread sets one value directly while the
// engine thread reads. A store that is not started keeps nothing: a read leaves the caller's
// default in place and a set is dropped (the next start would clear it anyway); both return 0.
#pragma once

#include "base/containers/list.h"
#include "base/memory/slab.h"
#include "base/settings/settings_status.h"

#include <cstddef>
#include <cstdint>

constexpr size_t SETTINGS_TEXT_SIZE = 64;  // key and value fields; at most 63 bytes of text

// One pair. Both fields are always terminated. Also the record of the manager's own settings
// file.
struct SettingsItem {
    char key[SETTINGS_TEXT_SIZE];
    char value[SETTINGS_TEXT_SIZE];
};
static_assert(sizeof(SettingsItem) == 128, "a settings item is two 64-byte fields");

// Clears the item, copies at most 63 bytes of key and of value and strips leading and trailing
// tabs, line feeds, carriage returns and spaces from both: how every new item is made.
void settings_item_fill(SettingsItem* item, const char* key, const char* value);

// ---- Item lists ------------------------------------------------------------------------------
// The list of key=value items behind a store, also the list of the manager's settings file. Keys
// compare exactly (case-sensitive); the first item of a key is the one found. Items come from
// item_slab when there is one, else one by one from the side's pool; list nodes from the side.
// No lock: the owner guards the list. Reads, sets and adds return SETTINGS_NULL_KEY /
// SETTINGS_NULL_VALUE for null arguments, else 0 or the error of taking an item or a list node.
struct SettingsList {
    MemSide* side;
    Slab* item_slab;  // may be null
    List items;       // SettingsItem*, in the order they were added
};

void settings_list_init(SettingsList* list, MemSide* side, Slab* item_slab);
// The first item with the key, null when none.
SettingsItem* settings_list_find(SettingsList* list, const char* key);
// Appends an item made with settings_item_fill, also when the key is there already.
[[nodiscard]] int32_t settings_list_add(SettingsList* list, const char* key, const char* value);
// buffer: at least 64 bytes; in the default, out the value (terminated). A missing key is
// appended with the default as its value, as settings_list_add makes it; the buffer then keeps
// the default as it was given.
[[nodiscard]] int32_t settings_list_get(SettingsList* list, const char* key, char* buffer);
// As settings_list_get on the default's decimal text; the text is converted like atoi.
[[nodiscard]] int32_t settings_list_get_int(SettingsList* list, const char* key, int32_t* value);
// As settings_list_get_int with the default taken as 1 when non-zero; the result is 0 or 1.
[[nodiscard]] int32_t settings_list_get_bool(SettingsList* list, const char* key, int32_t* value);
// The key's first item gets the value cut to 63 bytes as it is (not stripped); a missing key is
// appended as settings_list_add makes it.
[[nodiscard]] int32_t settings_list_set(SettingsList* list, const char* key, const char* value);
// Frees every item; the first error of giving one back.
int32_t settings_list_clear(SettingsList* list);

// ---- The engine's store ------------------------------------------------------------------------
// Starts an empty store (item slab of 128 made when absent), then adds the presets. 0 or the
// error of the slab or of adding a preset (the store is then left stopped and empty).
[[nodiscard]] int32_t settings_init();
// Empties the store and destroys its item slab. 0 or the error of a list or slab call.
int32_t settings_uninit();

// buffer: at least 64 bytes; in the default, out the value (at most 63 bytes, terminated).
// SETTINGS_NULL_KEY for a null key, SETTINGS_NULL_VALUE for a null buffer; the slab's or list's
// error when adding fails.
[[nodiscard]] int32_t settings_get_string(const char* key, char* buffer);
// As settings_get_string on the default's decimal text; the stored text is converted like atoi
// (not a number reads as 0). On failure *value is unchanged.
[[nodiscard]] int32_t settings_get_int(const char* key, int32_t* value);
// As settings_get_int with the default taken as 1 when non-zero; the result is 0 or 1.
[[nodiscard]] int32_t settings_get_bool(const char* key, int32_t* value);
// An existing key gets the value cut to 63 bytes as it is (not stripped); a new key is added as
// a read would add it (key and value stripped). SETTINGS_NULL_KEY / SETTINGS_NULL_VALUE for null
// arguments.
[[nodiscard]] int32_t settings_set_string(const char* key, const char* value);
[[nodiscard]] int32_t settings_set_int(const char* key, int32_t value);
[[nodiscard]] int32_t settings_set_bool(const char* key, int32_t value);

// Presets for the next and every later settings_init (up to 128 keys; OUT_OF_MEMORY beyond). A key
// given again replaces its preset value. SETTINGS_NULL_KEY / SETTINGS_NULL_VALUE for null
// arguments.
[[nodiscard]] int32_t settings_preset_string(const char* key, const char* value);
[[nodiscard]] int32_t settings_preset_int(const char* key, int32_t value);
// Forgets every preset.
void settings_preset_clear();

// The user-interface side's store: made at UI start-up and dropped at shut-down; nothing reads
// or writes it.
[[nodiscard]] int32_t ui_settings_init();
int32_t ui_settings_uninit();
