// Failures injected into the file layer for store tests, through its hook table.
//
// Every call that changes a file (positioned and plain writes, growing, cutting, moving over)
// counts as one step. With fail_at = n the n-th step fails as a full disk would (VZ_WIN_DISK_FULL);
// a failing positioned write may first put up to `torn_bytes` of its bytes on the disk, as a write
// that a crash cut short; a disk writes whole 512-byte sectors, so the part written ends at a
// sector boundary. Steps before and after it do their work. Tests run a store operation once per n
// until it passes without meeting the failure, and check the files after each run.
#pragma once

#include "base/file/file.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct FileFaults {
    int fail_at = 0;          // step that fails; 0: none
    size_t torn_bytes = 0;    // bytes a failing positioned write still writes
    bool fail_after = false;  // every step from fail_at on fails (a disk that stays full)
    int steps = 0;            // steps seen so far
    bool failed = false;      // the failure happened
    std::string log;          // one letter per step: w write, p positioned write, e grow, t cut, r move
};

// Installs the hooks over `faults` (kept by pointer) until file_faults_remove.
void file_faults_install(FileFaults* faults);
void file_faults_remove();

// A positioned read done by the system itself, past the hook table (what a hook passes on): the
// file layer's answer for n bytes at offset.
int32_t file_faults_read(VzFile file, void* buffer, size_t n, uint64_t offset, size_t* count);

// Counts the file layer's positioned reads (every file, every thread) while installed: what a
// step costs in store reads. Its own hook table; not with FileFaults at the same time.
class ScopedReadCount {
public:
    ScopedReadCount();
    ~ScopedReadCount();
    ScopedReadCount(const ScopedReadCount&) = delete;
    ScopedReadCount& operator=(const ScopedReadCount&) = delete;
    // Reads since the object was made or last taken; the count starts again at 0.
    uint64_t take();
};

// Installs for the scope of an object.
class ScopedFileFaults {
public:
    explicit ScopedFileFaults(FileFaults* f) { file_faults_install(f); }
    ~ScopedFileFaults() { file_faults_remove(); }
    ScopedFileFaults(const ScopedFileFaults&) = delete;
    ScopedFileFaults& operator=(const ScopedFileFaults&) = delete;
};
