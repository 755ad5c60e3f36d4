// The page cache: portal pages and their pictures kept as files below the program's cache folder
// (vz_get_cache_dir: the user's cache folder, never the installed resources), named after the
// MD5 digest of their address, and used again while they are less than a day old.
//
//   <cache>page\<MD5>.xml            a page
//   <cache>page\image\<MD5><ext>     a picture; ext chosen from the address (below)
//
// <MD5> is the 32 upper-case hexadecimal digits of the digest of the address's bytes. A cache
// file is fresh while the current time (vz_get_time, the simulated device's wall clock) minus its
// last-write time, as an unsigned difference, is below PAGE_CACHE_SECONDS.
//
// Safety: an address only ever chooses a hash and one extension from a fixed list, so no page
// can steer a path; every path is built with its length checked and refused when it would not
// fit a phone path (VZ_PATH_SIZE).
//
// Any thread (the cache folders are read from the cache folder set at start-up).
#pragma once

#include "base/file/path.h"

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t PAGE_CACHE_SECONDS = 86400;
// Characters of a cache name's hash, without terminator.
inline constexpr size_t PAGE_CACHE_HASH_CHARS = 32;

// The 32 upper-case hexadecimal digits of MD5(url[0..length)) and a terminator.
void page_cache_hash(const char* url, size_t length, char out[PAGE_CACHE_HASH_CHARS + 1]);
// The extension of a cached picture: the first of ".png", ".jpg", ".bmp", ".gif", ".xxx" found
// anywhere in the address ignoring case, as ".png", ".jpg", ".bmp", ".gif" or ".XXX"; "" when
// none is.
[[nodiscard]] const char* page_image_extension(const char* url, size_t length);

// The page cache folder "<cache>page\" and the picture folder below it, with their
// trailing backslash, into out (VZ_PATH_SIZE bytes). false when the cache folder is not set
// (vz_init_app_dirs) or the path would not fit.
bool page_cache_folder(char out[VZ_PATH_SIZE]);
bool page_image_folder(char out[VZ_PATH_SIZE]);
// Creates the folder (and its parents) when missing; false when it cannot be made.
bool page_cache_ensure(const char* folder);
// The cache file of a page or a picture address: folder and name into out (VZ_PATH_SIZE bytes),
// the name alone into name (at most PAGE_CACHE_NAME bytes with terminator) when given. false when
// the cache folder is not set or the path would not fit.
inline constexpr size_t PAGE_CACHE_NAME = 48;
bool page_cached_page_path(const char* url, size_t length, char out[VZ_PATH_SIZE], char* name);
bool page_cached_image_path(const char* url, size_t length, char out[VZ_PATH_SIZE], char* name);

// Whether the file exists and was written less than PAGE_CACHE_SECONDS ago.
bool page_cache_is_fresh(const char* path);
// Whether the file exists; when it exists but is stale, it is deleted first (and false given).
bool page_cache_take_fresh(const char* path);

// Keeps the cache's files (pages and pictures; part files of downloads under way are not counted)
// within max_total bytes: the oldest by last write go first, never the file keep (the one just
// stored; null: none). Files that cannot be listed or deleted are traced and skipped.
inline constexpr uint64_t PAGE_CACHE_TOTAL_MAX = 16u * 1024 * 1024;
void page_cache_trim(uint64_t max_total, const char* keep);

// Deletes "<cache>page" with everything in it when it exists. 0, or the file layer's
// error.
[[nodiscard]] int32_t page_cache_clear();
