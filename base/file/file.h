// The file layer: every file and folder access of the system. Paths are phone paths
// (base/file/path.h), normalised first; a relative path names a file below the program folder,
// while the folder calls take it from the device root "\" as the phone did. Every call returns
// 0, a Win32 error number for a failed system call (platform/vz_errno.h) or one of the layer's
// codes (base/file/file_status.h). Calls keep no shared state and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// An open file: the system's file descriptor.
using VzFile = int32_t;
inline constexpr VzFile VZ_INVALID_FILE = -1;
// Growth step of vz_enlarge_file.
inline constexpr uint64_t VZ_ENLARGE_STEP = 1048576;

// ---- Handle calls ----------------------------------------------------------------------------
// Sets the position from the start of the file.
[[nodiscard]] int32_t vz_seek_file(VzFile file, uint64_t offset);
// Size of the open file; *size is 0 on failure.
[[nodiscard]] int32_t vz_get_file_size(VzFile file, uint64_t* size);
int32_t vz_close_file(VzFile file);
// Reads up to n bytes at the position; fewer only at the end of the file.
[[nodiscard]] int32_t vz_read_file(VzFile file, void* buffer, size_t n, size_t* count);
// Writes n bytes at the position; a full disk gives VZ_WIN_DISK_FULL.
[[nodiscard]] int32_t vz_write_file(VzFile file, const void* data, size_t n, size_t* count);
// Reads up to n bytes at offset (0 bytes at or past the end); the position is not used.
[[nodiscard]] int32_t vz_pread_file(VzFile file, void* buffer, size_t n, uint64_t offset, size_t* count);
// Writes n bytes at offset and flushes the file's data (when flushing is on, see
// sim_file_sync_set); on failure *count is 0. The position is not used.
[[nodiscard]] int32_t vz_pwrite_file(VzFile file, const void* data, size_t n, uint64_t offset, size_t* count);
// Writes n bytes at offset without flushing them: they are on the disk once a later
// vz_flush_file of the file returned (a crash of the program alone loses nothing, a power cut
// may). The disk is asked to start on them at once (not waited for), so that the flush finds
// little left to write. On failure *count is 0. The position is not used.
[[nodiscard]] int32_t vz_pwrite_file_unsynced(VzFile file, const void* data, size_t n, uint64_t offset, size_t* count);
// Appends data to the caller's buffer of `capacity` bytes holding *fill bytes: when it does not
// fit, the buffer is written out first (fill 0); data longer than the whole buffer is written
// directly. The caller writes out what remains at the end.
[[nodiscard]] int32_t vz_write_file_buffered(VzFile file, char* buffer, size_t capacity, size_t* fill, const void* data, size_t n);
// Grows the file towards target by at most 1 MB, reserving the disk space (not flushed: the next
// vz_flush_file of the file does), and updates *current; callers repeat until *current reaches
// target. A full disk gives VZ_WIN_DISK_FULL. Nothing happens when *current already reaches target.
[[nodiscard]] int32_t vz_enlarge_file(VzFile file, uint64_t target, uint64_t* current);
// Cuts the file to `size` bytes (or grows it with zeros) and flushes the change.
[[nodiscard]] int32_t vz_truncate_file(VzFile file, uint64_t size);
// Flushes the file's data and size to the disk (when flushing is on, see sim_file_sync_set).
[[nodiscard]] int32_t vz_flush_file(VzFile file);

// ---- Path calls ------------------------------------------------------------------------------
// Opens for reading and writing, creating the file when missing. A file created with mode
// VZ_OPEN_PRIVATE is readable and writable by the user only (0600) wherever it lies (a store that
// may hold credentials, placed outside the program folder); otherwise the program's own files in
// its folder are 0600 and every other file follows the user's umask.
inline constexpr int32_t VZ_OPEN_PRIVATE = 0x100;  // apart from the device layer's mode bits (bit 0: create)
[[nodiscard]] int32_t vz_open_file(const char* path, int32_t mode, VzFile* file);
// Renames a file or folder; never replaces an existing target (VZ_WIN_ALREADY_EXISTS). A
// relative new path follows the old one: below the program folder when the old path is
// relative, else below "\".
[[nodiscard]] int32_t vz_rename_file(const char* old_path, const char* new_path);
// Copies a file; fails with VZ_WIN_FILE_EXISTS when the target exists. Paths resolve as for
// vz_rename_file.
[[nodiscard]] int32_t vz_copy_file(const char* source, const char* target);
[[nodiscard]] int32_t vz_delete_file(const char* path);
// Replaces the whole content of a file so that a crash leaves either the old content or the
// new one, never a mix: the data go to a temporary file beside it (the name with ".tmp"
// appended, or a short hidden name when that would be too long for the folder), which is
// flushed and renamed over the file; then the folder is flushed. Only for files that are always
// rewritten whole (state files): every other move keeps vz_rename_file, which never replaces.
// The data are written with vz_pwrite_file (and its hook); the flushes follow
// sim_file_sync_set. On failure the old file is untouched and no temporary file is left.
[[nodiscard]] int32_t vz_replace_file(const char* path, const void* data, size_t n);
// Moves a finished file over another in one step, then flushes the folder: a crash leaves the
// target either as it was or as the moved file, never missing. The caller has flushed the moved
// file (vz_flush_file). Only for the companion files of stores that are built beside their
// target under another name; every other move keeps vz_rename_file. A missing target is
// created. Paths resolve as for vz_rename_file.
[[nodiscard]] int32_t vz_rename_over_file(const char* old_path, const char* new_path);
// As vz_replace_file for a file that holds credentials: whatever folder it lies in, the new file
// is readable and writable by the user only (mode 0600).
[[nodiscard]] int32_t vz_replace_private_file(const char* path, const void* data, size_t n);
// True when the file or folder exists; false when not or when the path is bad.
bool vz_check_file_exist(const char* path);
// 0 when a file can be made in the folder (an absolute path or one below "\\"): it exists and the
// program may write there; else VZ_WIN_PATH_NOT_FOUND (missing, or not a folder),
// VZ_WIN_ACCESS_DENIED (no permission, an immutable folder), VZ_WIN_WRITE_PROTECT (a read-only
// file system) or the path's code. Nothing is written to find out.
[[nodiscard]] int32_t vz_check_folder_writable(const char* path);
// 0 when the folder exists, else creates it with every missing parent.
[[nodiscard]] int32_t vz_ensure_dir(const char* path);
// Creates the folder and its missing parents; an existing folder counts as success.
[[nodiscard]] int32_t vz_mkdir(const char* path);
// Removes an empty folder.
[[nodiscard]] int32_t vz_rmdir(const char* path);
// Deletes the folder with everything in it; symbolic links are removed, never followed. A mount
// point (the device root, the program folder, a storage card) is refused with VZ_WIN_ACCESS_DENIED.
[[nodiscard]] int32_t vz_delete_dir_tree(const char* path);
// Size and last-write time (seconds since 1970) of a file; either output may be null. A missing
// file gives VZ_WIN_FILE_NOT_FOUND and is not created; a folder gives VZ_WIN_ACCESS_DENIED.
[[nodiscard]] int32_t vz_get_file_info(const char* path, uint64_t* size, uint32_t* time);
// Free kilobytes available to the program on the volume holding the path's folder (the program
// folder for a relative path), at most 0xFFFFFFFF.
[[nodiscard]] int32_t vz_query_free_disk(const char* path, uint32_t* free_kb);

// ---- The system forms under the path calls -----------------------------------------------------
// They take normalised phone paths; `base` (VZ_PATH_FROM_PROGRAM or VZ_PATH_FROM_ROOT) says what
// a relative path is taken relative to.
[[nodiscard]] int32_t vz_os_open_file(const char* path, VzFile* file);
[[nodiscard]] int32_t vz_os_open_private_file(const char* path, VzFile* file);
[[nodiscard]] int32_t vz_os_rename_file(const char* old_path, const char* new_path);
[[nodiscard]] int32_t vz_os_copy_file(const char* source, const char* target);
[[nodiscard]] int32_t vz_os_delete_file(const char* path);
[[nodiscard]] int32_t vz_os_replace_file(const char* path, const void* data, size_t n);
[[nodiscard]] int32_t vz_os_rename_over_file(const char* old_path, const char* new_path);
[[nodiscard]] int32_t vz_os_replace_private_file(const char* path, const void* data, size_t n);
// True when the path exists.
bool vz_file_exist(const char* path, int32_t base);
// Creates one folder; an existing one counts as success.
[[nodiscard]] int32_t vz_os_mkdir(const char* path);
// Creates the folder before the path's last backslash, and its parents when they are missing;
// VZ_FILE_NO_PARENT when the path has no backslash.
[[nodiscard]] int32_t vz_os_mkdir_parents(char* path);
// Creates the folder, and its parents when they are missing.
[[nodiscard]] int32_t vz_os_mkdir_recursive(const char* path);
[[nodiscard]] int32_t vz_os_rmdir(const char* path);
[[nodiscard]] int32_t vz_os_get_file_info(const char* path, uint64_t* size, uint32_t* time);
[[nodiscard]] int32_t vz_get_free_disk(const char* path, uint32_t* free_kb);
