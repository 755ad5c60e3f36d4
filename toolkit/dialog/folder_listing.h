// What the file browser lists of one folder: ".." (unless the folder is the browser's root), its
// folders and the files with the wanted extension, read with opendir and fstatat (symbolic links
// followed). Hidden entries, other kinds of file and names whose GBK does not give the same UTF-8
// name back are left out; folders come before files, each by name with ASCII case ignored, then
// by byte order. Each entry keeps its Linux name (UTF-8) and the text shown (GBK, a folder's with
// a trailing backslash) in one pool block of names. UI thread (the UI pool).
#pragma once

#include <cstdint>

enum : uint8_t {
    FOLDER_ENTRY_UP = 0,  // ".."
    FOLDER_ENTRY_FOLDER = 1,
    FOLDER_ENTRY_FILE = 2,
};

// One row: offsets into the names block of the Linux name and of the text shown, and what it is.
struct FolderEntry {
    uint32_t name;
    uint32_t shown;
    uint8_t kind;  // FOLDER_ENTRY_*
};

struct FolderListing {
    FolderEntry* entries;  // pool
    int32_t count;
    char* names;  // pool
};

// Reads folder into the listing (".." first when up), replacing what it held. False (the listing
// as it was) when the folder cannot be read or memory is short (traced).
[[nodiscard]] bool folder_listing_read(FolderListing* listing, const char* folder, bool up,
                                       const char* extension);
// Frees the entries and names and empties the listing.
void folder_listing_free(FolderListing* listing);
// Whether name ends with extension, ASCII case ignored; an empty extension takes every name.
bool folder_listing_wanted(const char* name, const char* extension);
