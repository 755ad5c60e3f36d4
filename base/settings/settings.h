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

// Starts an empty store (item slab of 128 made when absent), then adds the presets. 0 or the
// error of the slab or of adding a preset (the store is then left stopped and empty).
int32_t settings_init();
// Empties the store and destroys its item slab. 0 or the error of a list or slab call.
int32_t settings_uninit();

// buffer: at least 64 bytes; in the default, out the value (at most 63 bytes, terminated).
// 14340 for a null key, 14341 for a null buffer; the slab's or list's error when adding fails.
int32_t settings_get_string(const char* key, char* buffer);
// As settings_get_string on the default's decimal text; the stored text is converted like atoi
// (not a number reads as 0). On failure *value is unchanged.
int32_t settings_get_int(const char* key, int32_t* value);
// As settings_get_int with the default taken as 1 when non-zero; the result is 0 or 1.
int32_t settings_get_bool(const char* key, int32_t* value);
// An existing key gets the value cut to 63 bytes as it is (not stripped); a new key is added as
// a read would add it (key and value stripped). 14340 / 14341 for null arguments.
int32_t settings_set_string(const char* key, const char* value);
int32_t settings_set_int(const char* key, int32_t value);
int32_t settings_set_bool(const char* key, int32_t value);

// Presets for the next and every later settings_init (up to 128 keys; 1025 beyond). A key given
// again replaces its preset value. 14340 / 14341 for null arguments.
int32_t settings_preset_string(const char* key, const char* value);
int32_t settings_preset_int(const char* key, int32_t value);
// Forgets every preset.
void settings_preset_clear();

// The user-interface side's store: made at UI start-up and dropped at shut-down; nothing reads
// or writes it.
int32_t ui_settings_init();
int32_t ui_settings_uninit();
