// The program's own files: the names a download never takes. The task and tree stores, qvm.cfg,
// the usage records and the folder's lock are kept beside each other in the program folder, and
// each has companions named after it: ".bak", ".old", ".tmp" and the journal ".jnl" of the
// stores, the notes ".del" and ".ren" of the task store and their own ".tmp" and ".old". A file a
// download wrote under such a name would be read as the program's at the next start (a note of
// an interrupted deletion names files to delete), so a download's name in the folder of one of
// them is never that file's name nor one that begins with it and a dot: the name gets a "_"
// before it.
//
// The modules that own the files register their paths when they start and drop them when they
// stop. Paths are compared as the file layer maps them (base/file/path.h), so that "./", a
// relative path and the program folder's absolute phone path name one folder; the names in ASCII
// without regard to case, as the phone's file system takes them. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Underscores a free name may take before the name it was asked for.
constexpr uint32_t OWN_FILES_PREFIX_MAX = 4;

// Registers a file of the program (a phone path). INVALID_ARGUMENT when the path cannot be mapped.
// A path registered twice counts once.
[[nodiscard]] int32_t own_files_add(const char* path);
// Drops a registered file (nothing when it is not registered).
void own_files_remove(const char* path);
// Whether name in folder (a phone path; a relative one lies below the program folder) is one of
// the program's files or a companion of one: the file's name, or the file's name and a dot
// followed by anything.
bool own_files_taken(const char* folder, const char* name);
// Whether folder (a phone path) holds one of the program's files.
bool own_files_in_folder(const char* folder);
// The name a download of `name` (length bytes) takes in folder: the name itself when it is not
// the program's, else the name with one "_" before it, or two, up to OWN_FILES_PREFIX_MAX. Into
// out (size bytes, terminated) with *out_length; INVALID_FILE_NAME when no such name is free or
// it does not fit (the name then stays the caller's to refuse).
[[nodiscard]] int32_t own_files_free_name(const char* folder, const char* name, uint32_t length, char* out,
                                          size_t size, uint32_t* out_length);
