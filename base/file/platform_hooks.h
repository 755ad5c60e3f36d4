// Replacement functions for the basic file and heap calls. A host (in practice a test that
// injects failures) fills some slots; each basic call then forwards its own arguments to its
// filled slot and returns that slot's result instead of doing its work. The slots are in the
// system's order; two are unused. Slots added later follow the heap slots.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/file/file.h"

struct PlatformHooks {
    int32_t (*open)(const char* path, int32_t mode, VzFile* file);                      // vz_open_file
    int32_t (*enlarge)(VzFile file, uint64_t target, uint64_t* current);                // vz_enlarge_file
    int32_t (*close)(VzFile file);                                                      // vz_close_file
    int32_t (*read)(VzFile file, void* buffer, size_t n, size_t* count);                // vz_read_file
    int32_t (*write)(VzFile file, const void* data, size_t n, size_t* count);           // vz_write_file
    int32_t (*pread)(VzFile file, void* buffer, size_t n, uint64_t offset, size_t* count);       // vz_pread_file
    int32_t (*pwrite)(VzFile file, const void* data, size_t n, uint64_t offset, size_t* count);  // vz_pwrite_file
    void* unused7;                                                                      // no call
    int32_t (*seek)(VzFile file, uint64_t offset);                                      // vz_seek_file
    int32_t (*size)(VzFile file, uint64_t* size);                                       // vz_get_file_size
    int32_t (*free_disk)(const char* path, uint32_t* free_kb);                          // vz_query_free_disk
    void* unused11;                                                                     // no call
    int32_t (*heap_alloc)(size_t n, void** block);  // the engine side's heap allocation (set with heap_free)
    int32_t (*heap_free)(void* block);              // the engine side's heap release (set with heap_alloc)
    int32_t (*truncate)(VzFile file, uint64_t size);                                    // vz_truncate_file
    int32_t (*rename_over)(const char* old_path, const char* new_path);                 // vz_rename_over_file
    int32_t (*pwrite_unsynced)(VzFile file, const void* data, size_t n, uint64_t offset, size_t* count);  // vz_pwrite_file_unsynced
    int32_t (*flush)(VzFile file);                                                       // vz_flush_file (also when flushing is off)
};

// Installs a table (kept by pointer: it must outlive its use), or removes it with null. The heap
// slots take effect only while the engine-side pool is not built.
void platform_hooks_set(const PlatformHooks* hooks);
// The installed table, or null.
const PlatformHooks* platform_hooks_get();
