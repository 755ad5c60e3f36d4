#include "toolkit/dialog/folder_listing.h"

#include "toolkit/toolkit_pool.h"

#include "base/memory/pool.h"
#include "base/text/codepage.h"
#include "base/trace/trace.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

bool folder_listing_wanted(const char* name, const char* ext)
{
    size_t n = std::strlen(name);
    size_t e = std::strlen(ext);
    return e == 0 || (n > e && strcasecmp(name + n - e, ext) == 0);
}

namespace {

// What a folder entry is (following symbolic links): FOLDER_ENTRY_FOLDER, FOLDER_ENTRY_FILE, or
// FOLDER_ENTRY_UP for anything not listed.
uint8_t classify(int dir_fd, const char* name, const char* extension)
{
    if (name[0] == '.')
        return FOLDER_ENTRY_UP;  // hidden, "." and ".." alike
    struct stat st {};
    if (fstatat(dir_fd, name, &st, 0) != 0)
        return FOLDER_ENTRY_UP;
    if (S_ISDIR(st.st_mode))
        return FOLDER_ENTRY_FOLDER;
    if (S_ISREG(st.st_mode) && folder_listing_wanted(name, extension))
        return FOLDER_ENTRY_FILE;
    return FOLDER_ENTRY_UP;
}

// Whether the GBK text converts back to exactly the UTF-8 name.
bool gives_back(const char* gbk, size_t gbk_len, const char* name)
{
    char back[NAME_MAX * 2 + 2];
    size_t room = sizeof back;
    return gbk_to_utf8(gbk, gbk_len, back, &room) == 0 && std::strcmp(back, name) == 0;
}

// Folders first, then files; by name with ASCII case ignored, then byte order (names: the
// block the entries point into).
bool entry_before(const char* names, const FolderEntry& a, const FolderEntry& b)
{
    if (a.kind != b.kind)
        return a.kind < b.kind;
    int by_case = strcasecmp(names + a.name, names + b.name);
    return by_case != 0 ? by_case < 0 : std::strcmp(names + a.name, names + b.name) < 0;
}

}  // namespace

bool folder_listing_read(FolderListing* listing, const char* folder, bool up, const char* extension)
{
    DIR* dir = opendir(folder);
    if (!dir) {
        KV_TRACE(TRACE_UI, "file dialog: cannot read folder %s", folder);
        return false;
    }
    // Two passes: the sizes first, then the rows (a folder that grows meanwhile is cut to what
    // the first pass measured).
    size_t rows = 1;
    size_t bytes = 8;  // "..", its shown text and their terminators
    while (const dirent* e = readdir(dir)) {
        size_t n = std::strlen(e->d_name);
        ++rows;
        bytes += 2 * n + 4;  // GBK is never longer than UTF-8; a folder's backslash
    }
    rewinddir(dir);
    auto* entries = static_cast<FolderEntry*>(tk_pool_take(rows * sizeof(FolderEntry)));
    auto* names = static_cast<char*>(tk_pool_take(bytes));
    if (!entries || !names) {
        KV_TRACE(TRACE_UI, "file dialog: no memory for %llu rows of %s", static_cast<unsigned long long>(rows), folder);
        if (entries)
            (void)ui_pool_free(entries);
        if (names)
            (void)ui_pool_free(names);
        closedir(dir);
        return false;
    }
    size_t used = 0;
    int32_t count = 0;
    auto put = [&](const char* text, size_t n) {
        std::memcpy(names + used, text, n);
        names[used + n] = '\0';
        used += n + 1;
    };
    if (up) {
        entries[count++] = FolderEntry{uint32_t(used), uint32_t(used), FOLDER_ENTRY_UP};
        put("..", 2);
    }
    int dir_fd = dirfd(dir);
    while (const dirent* e = readdir(dir)) {
        size_t n = std::strlen(e->d_name);
        if (size_t(count) >= rows || used + 2 * n + 4 > bytes)
            break;
        uint8_t kind = classify(dir_fd, e->d_name, extension);
        if (kind == FOLDER_ENTRY_UP)
            continue;
        // The shown text: GBK that gives the very name back, or the entry is left out (a name
        // that is not UTF-8 would come back as another name).
        char* shown = names + used + n + 1;
        size_t room = n + 1;
        if (utf8_to_gbk(e->d_name, n, shown, &room) != 0 || !gives_back(shown, room, e->d_name))
            continue;
        FolderEntry entry{uint32_t(used), uint32_t(used + n + 1), kind};
        put(e->d_name, n);
        used += room;
        if (kind == FOLDER_ENTRY_FOLDER)
            names[used++] = '\\';
        names[used++] = '\0';
        entries[count++] = entry;
    }
    closedir(dir);
    std::sort(entries + (up ? 1 : 0), entries + count,
              [names](const FolderEntry& a, const FolderEntry& b) { return entry_before(names, a, b); });
    folder_listing_free(listing);
    *listing = FolderListing{entries, count, names};
    return true;
}

void folder_listing_free(FolderListing* listing)
{
    if (listing->entries)
        (void)ui_pool_free(listing->entries);
    if (listing->names)
        (void)ui_pool_free(listing->names);
    *listing = FolderListing{};
}
