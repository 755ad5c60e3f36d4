// The simulated device: what the phone told the system about itself and its surroundings, kept in
// one place with setters so that tests (and a user's settings) can steer it. Every value has a
// default that works for a real run. All calls are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// ---- Clocks ----------------------------------------------------------------------------------
// The tick clock is milliseconds as an unsigned 32-bit count that wraps (after about 49.7 days);
// all arithmetic on it must be wrap-safe. By default it follows CLOCK_MONOTONIC; an offset moves
// it (tests start it just below the wrap), and manual mode freezes it so that only
// sim_clock_advance moves it.

// Current tick count in milliseconds.
uint32_t sim_clock_tick_ms();
// Wall clock: milliseconds since 1970-01-01 UTC (CLOCK_REALTIME plus the wall offset).
int64_t sim_clock_wall_ms();
// Real tick clock shifted by offset_ms (the sum is cut to 32 bits).
void sim_clock_set_offset(int64_t offset_ms);
// Manual tick clock: stands at tick until advanced.
void sim_clock_set_manual(uint32_t tick);
// Manual mode: moves the tick clock forward by ms (wrapping). Real mode: adds ms to the offset.
void sim_clock_advance(uint32_t ms);
// Shifts the wall clock by offset_ms.
void sim_clock_set_wall_offset(int64_t offset_ms);
// Back to the real clocks with no offsets.
void sim_clock_reset();
// Watchers of the tick clock: a loop that sleeps until its next timer is due registers a wake-up
// call, run (on the mover's thread) each time the clock is moved by a call above, so that a
// steered clock reaches a sleeping loop at once instead of at the end of a wait measured on the
// real clock. The call must only set an event. At most 8 watchers; false when the table is full.
// Once unwatch returns, the call is running nowhere and is never made again.
using SimClockWake = void (*)(void* arg);
bool sim_clock_watch(SimClockWake wake, void* arg);
void sim_clock_unwatch(SimClockWake wake, void* arg);

// ---- Heap ------------------------------------------------------------------------------------
// Failure injection for the system heap calls: after `allowed` more successful allocations,
// every further allocation is refused until the next call. -1 (the default) never refuses.
void sim_heap_fail_after(int32_t allowed);
// Asked by the heap allocation call once per allocation: true when this one must be refused.
bool sim_heap_should_fail();

// ---- Identity and screen ---------------------------------------------------------------------
// The phone's IMEI. By default each installation has its own: 15 random digits drawn once and
// kept in the file "imei.txt" of the program folder (kept in memory for the run when that folder
// is not writable). A configured value replaces it; a device may also have none.

// Configured IMEI (its first 15 characters); nullptr goes back to the per-installation value.
void sim_imei_set(const char* imei);
// The device has no IMEI.
void sim_imei_set_none();
// The IMEI text (at most 15 characters), or nullptr when the device has none. The text stays
// valid for the life of the process.
const char* sim_imei();
// Operating-system version; 5.2 by default.
void sim_os_version_set(int32_t major, int32_t minor);
void sim_os_version(int32_t* major, int32_t* minor);
// Screen size in pixels; 240x320 by default.
void sim_screen_size_set(int32_t width, int32_t height);
void sim_screen_size(int32_t* width, int32_t* height);

// ---- Name resolver table ---------------------------------------------------------------------
// Tests resolve host names through this table and never reach a real resolver: once a name is
// set, names missing from the table fail instead of going to the system.
enum : int32_t {
    SIM_RESOLVE_FOUND = 0,    // the table holds the name
    SIM_RESOLVE_UNKNOWN = 1,  // the table is in use and lacks the name: the lookup fails
    SIM_RESOLVE_SYSTEM = 2,   // no table: ask the system resolver
};
// Maps name (compared without regard to ASCII case) to an IPv4 address in network byte order.
void sim_resolver_set(const char* name, uint32_t addr);
// Empties the table and goes back to the system resolver.
void sim_resolver_reset();
int32_t sim_resolver_lookup(const char* name, uint32_t* addr);
// How often name was asked for and missing from the table in use, since the last reset (in
// loopback-only mode the socket layer asks twice per lookup: its check, then the lookup itself).
uint32_t sim_resolver_misses(const char* name);

// ---- Folders, storage cards and the mount table ------------------------------------------------
// Inside the system a path is a phone path: absolute from "\" with backslash separators. The file
// layer maps it to Linux through the mount table, longest prefix first (whole components, ASCII
// letters without regard to case): the program folder's phone path -> the program folder on
// Linux, each storage card "\<name>" -> its Linux folder, "\" -> the device root. Phone paths
// given to and returned by these calls are UTF-8.
//
// Defaults: the program folder is "\Program Files\korvane\" on the phone and, on Linux, the
// environment variable KORVANE_HOME when set, else the folder of the executable. The device root
// is the user's home folder. One storage card, "Storage Card", maps to the user's download folder
// (`xdg-user-dir DOWNLOAD`, else ~/Downloads), asked for when a path first lies on that card (the
// question runs a program; paths elsewhere, as the start's first ones, never wait for it).

// Linux folder of the program (no trailing slash); nullptr restores the default.
void sim_program_folder_set(const char* linux_dir);
std::string sim_program_folder();
// The user's own folder for the program's files (its settings, stores and device identity), for
// a program told no other: KORVANE_HOME when set, else $XDG_DATA_HOME/korvane (an absolute
// XDG_DATA_HOME only), else .local/share/korvane in the home folder. Not created.
std::string sim_user_program_folder();
// The user's own folder for what the program keeps and may lose (the page cache):
// $XDG_CACHE_HOME/korvane (an absolute XDG_CACHE_HOME only), else .cache/korvane in the home
// folder. Not created.
std::string sim_user_cache_folder();
// Phone path of the program folder, ending in a backslash; nullptr restores the default.
void sim_program_folder_phone_set(const char* phone_path);
std::string sim_program_folder_phone();
// Linux folder of the program folder's "resource" folder (no trailing slash): by default the one
// inside the program folder; set, the phone path "<program folder>resource\" maps there, so that
// the program's own files and its installed, read-only resources may lie apart. nullptr restores
// the default.
void sim_resource_folder_set(const char* linux_dir);
std::string sim_resource_folder();
// Linux folder of the program folder's "cache" folder (no trailing slash), as for the resource
// folder: by default the one inside the program folder; set, the phone path "<program
// folder>cache\" maps there. The program sets the user's cache folder ($XDG_CACHE_HOME/korvane),
// so that nothing is ever written into the installed resources. nullptr restores the default.
void sim_cache_folder_set(const char* linux_dir);
std::string sim_cache_folder();
// Linux folder of the device root "\"; nullptr restores the default.
void sim_device_root_set(const char* linux_dir);
std::string sim_device_root();
// Storage cards, in the order the phone lists them.
void sim_storage_cards_clear();
void sim_storage_card_add(const char* name, const char* linux_dir);
// Back to the default card list: the user's download folder as "Storage Card", then each
// removable medium mounted for the user (sim_removable_mounts of /proc/self/mounts).
void sim_storage_cards_reset();
// The removable media of a mount table's text (as /proc/self/mounts gives it, octal escapes
// such as \040 for a space): mounts at /media/<user>/<name>, /run/media/<user>/<name> or
// /media/<name> (not another user's folder), each as (name, Linux folder) in table order. Names
// holding a backslash, and a name met before (ASCII case ignored), are left out.
std::vector<std::pair<std::string, std::string>> sim_removable_mounts(const std::string& table,
                                                                      const std::string& user);
int32_t sim_storage_card_count();
// Name of card `index` (without backslashes); empty past the end.
std::string sim_storage_card_name(int32_t index);
// Finds the mount of an absolute phone path: true with the mount's Linux folder and the length
// of the phone prefix it covers (the rest of the path starts with a backslash or is empty).
bool sim_mount_lookup(const char* phone_path, std::string* linux_dir, size_t* prefix_len);
// Every folder setting, the card list and the free-space overrides back to their defaults.
void sim_folders_reset();

// ---- Free space and flushing -------------------------------------------------------------------
// Free-space override for the volume holding a phone folder: paths inside it (longest prefix)
// report `bytes` free instead of asking the file system, and a volume of total_bytes when that
// is not 0 (else the file system's size).
void sim_free_space_set(const char* phone_folder, uint64_t bytes, uint64_t total_bytes = 0);
void sim_free_space_reset();
bool sim_free_space_lookup(const char* phone_path, uint64_t* bytes);
bool sim_total_space_lookup(const char* phone_path, uint64_t* bytes);
// Whether the file layer flushes file data to the disk where the system flushes (fdatasync).
// On by default; tests turn it off because a flush after every positioned write is slow.
void sim_file_sync_set(bool enabled);
bool sim_file_sync_enabled();
