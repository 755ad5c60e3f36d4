// One program per folder: the folder's lock, an exclusive flock on the file "qvm.lock" in the
// folder itself, held by the process that uses the folder's stores and settings: the user
// interface from its start and the manager from qvm_init to qvm_uninit. Whatever else differs
// between two starts (their runtime folders, their users' environments), the second one on a
// folder finds it held.
//
// A process may take a folder's lock more than once (the program and its manager): it is held
// until as many releases, or the process's end (the system lets go of it then, also after a
// crash). The holder may leave a note in the lock file (how to reach it: the path of its
// hand-over socket); another process reads it. Folders are phone paths, compared as the file
// layer maps them. Any thread.
#pragma once

#include <cstdint>
#include <string>

inline constexpr char VZ_FOLDER_LOCK_NAME[] = "qvm.lock";

// Takes the folder's lock: 0 when this process holds it now (the count raised when it held it
// already); VZ_FOLDER_LOCKED when another process holds it; the file layer's error when the
// lock file cannot be had (a folder that cannot be mapped, made or opened).
[[nodiscard]] int32_t vz_folder_lock(const char* folder);
// One release of the folder's lock; the last lets go of it (its note is emptied first).
void vz_folder_unlock(const char* folder);
// The holder's note (replacing what the file held): 0, or the error; INVALID_ARGUMENT when this
// process does not hold the lock.
[[nodiscard]] int32_t vz_folder_lock_write_note(const char* folder, const std::string& note);
// The note the folder's lock file holds (empty when none): 0, or the error.
[[nodiscard]] int32_t vz_folder_lock_read_note(const char* folder, std::string* note);
// The lock file's phone path (folder, a backslash, VZ_FOLDER_LOCK_NAME): false when it does not
// fit out (size bytes).
bool vz_folder_lock_path(const char* folder, char* out, size_t size);
