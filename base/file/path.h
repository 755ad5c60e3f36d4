// Phone paths. Inside the system a path is what the phone used: GBK text with backslash
// separators, at most 255 bytes, absolute when it starts with a backslash (or "X:\"), otherwise
// relative to the program folder. At the very bottom a path is mapped through the simulated
// device's mount table to a UTF-8 name on the Linux disk.
//
// Every scan for a separator or a forbidden character is GBK-aware: after a lead byte
// (0x81-0xFE) the next byte belongs to the character, even when it is '\' or '|'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Work buffer of a phone path, terminator included.
inline constexpr size_t VZ_PATH_SIZE = 256;

// Normalises a path into out: converted to GBK when the text is UTF-8 or Big5, every run of
// slashes and backslashes made one backslash, terminated. INVALID_ARGUMENT for a null argument, a
// path of 256 bytes or more, or a text ending in half a double-byte character; VZ_PATH_NO_ROOM when
// the result and its terminator do not fit out_len bytes.
[[nodiscard]] int32_t vz_normalize_path(const char* path, char* out, size_t out_len, size_t* len);
// As vz_normalize_path, then a backslash appended unless the result ends in one; VZ_PATH_NO_ROOM
// for an empty result or when there is no room for the backslash and the terminator.
[[nodiscard]] int32_t vz_normalize_dir_path(const char* path, char* out, size_t out_len,
                                            size_t* len);
// True when the name holds none of < > / \ | : " * ? and no control byte (below 0x20, or 0x7F)
// outside a double-byte character, and is neither "." nor ".." (which name folders); false for a
// null name or when one of them occurs.
bool vz_is_valid_file_name(const char* name);
// Position of the last backslash in the first len bytes of a GBK text, or -1.
ptrdiff_t vz_path_last_sep(const char* text, size_t len);
// True when the path starts with a backslash or with "X:\".
bool vz_path_is_absolute(const char* path);

// What a relative path is taken relative to.
enum : int32_t {
    VZ_PATH_FROM_PROGRAM = 0,  // the program folder (file calls)
    VZ_PATH_FROM_ROOT = 1,     // the device root "\" (folder calls, as on the phone)
};
// Makes a normalised path absolute: an absolute path is kept ("X:\" loses its drive letter),
// a relative one is appended to the program folder (a leading ".\" dropped) or to "\".
// VZ_WIN_FILENAME_EXCED_RANGE when the result would not fit VZ_PATH_SIZE bytes; out holds
// VZ_PATH_SIZE bytes.
[[nodiscard]] int32_t vz_path_resolve(const char* path, int32_t base, char* out);
// Maps an absolute phone path to its Linux path through the mount table: GBK converted to
// UTF-8 (VZ_WIN_NO_UNICODE_TRANSLATION when it cannot be), backslashes made slashes, "." components
// dropped. VZ_WIN_INVALID_NAME for a ".." component, VZ_WIN_FILENAME_EXCED_RANGE when a name or the
// whole path is longer than Linux allows, VZ_WIN_PATH_NOT_FOUND when no mount covers the path. A
// trailing backslash stays as a trailing slash. phone_utf8, when given, receives the phone path
// itself in UTF-8; mount_len, the length of the mount's folder at the start of the Linux path.
[[nodiscard]] int32_t vz_path_to_linux(const char* absolute_path, std::string* linux_path,
                                       std::string* phone_utf8 = nullptr, size_t* mount_len = nullptr);
// Normalises, resolves and maps in one step (the file calls' path handling).
[[nodiscard]] int32_t vz_path_map(const char* path, int32_t base, std::string* linux_path);
// The phone path of storage card `index` ("\Storage Card", GBK, no trailing backslash), in the
// order the device lists its cards; false past the end or when it does not fit.
bool vz_storage_card_path(int32_t index, char out[VZ_PATH_SIZE]);

// Program folders of the user-interface side: the program folder's phone path in GBK with a
// trailing backslash, that folder followed by "resource\" (the installed resources, read only)
// and followed by "cache\" (what the program keeps for itself and may lose: the page cache; the
// program maps it to the user's cache folder, sim_cache_folder_set), kept in the user-interface
// pool. 0; 1 when the folder cannot be converted or does not fit; OUT_OF_MEMORY when the pool
// refuses. vz_uninit_app_dirs frees them; until vz_init_app_dirs they read "".
[[nodiscard]] int32_t vz_init_app_dirs();
void vz_uninit_app_dirs();
const char* vz_get_app_dir();
const char* vz_get_resource_dir();
const char* vz_get_cache_dir();
