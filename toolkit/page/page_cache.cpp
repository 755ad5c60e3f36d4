// Cache names, folders and freshness.
#include "toolkit/page/page_cache.h"

#include "base/device/date_time.h"
#include "base/file/file.h"
#include "base/file/path.h"
#include "base/hash/md5.h"
#include "base/status.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <dirent.h>
#include <initializer_list>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr const char kCacheFolder[] = "page\\";
constexpr const char kImageFolder[] = "image\\";
constexpr const char kPageExtension[] = ".xml";

// One picture extension: what is looked for in the address, and what the name gets.
struct ImageExtension {
    const char* found;
    const char* named;
};

// In the order they are looked for.
constexpr ImageExtension kImageExtensions[] = {
    {".png", ".png"}, {".jpg", ".jpg"}, {".bmp", ".bmp"}, {".gif", ".gif"}, {".xxx", ".XXX"},
};

// Lowers only the text's letters, so lower_word must already be in lower case. The text is bounded
// by length and needs no terminator.
bool contains_ignoring_case(const char* text, size_t length, const char* lower_word)
{
    size_t n = std::strlen(lower_word);
    // Compared as i + n because length - n would wrap around for a text shorter than the word.
    for (size_t i = 0; i + n <= length; ++i) {
        size_t k = 0;
        while (k < n && std::tolower(static_cast<unsigned char>(text[i + k])) == lower_word[k])
            ++k;
        if (k == n)
            return true;
    }
    return false;
}

// Joins the pieces into out (VZ_PATH_SIZE bytes); false when they do not fit with a terminator.
bool join(char out[VZ_PATH_SIZE], std::initializer_list<const char*> pieces)
{
    size_t at = 0;
    for (const char* piece : pieces) {
        size_t n = std::strlen(piece);
        // Keeps a byte for the terminator: with 5 bytes left, 4 characters fit and 5 do not. So at
        // stays below VZ_PATH_SIZE and the subtraction cannot wrap. After a refusal out has no
        // terminator and must not be read.
        if (n >= VZ_PATH_SIZE - at)
            return false;
        std::memcpy(out + at, piece, n);
        at += n;
    }
    out[at] = '\0';
    return true;
}

bool cache_set()
{
    if (vz_get_cache_dir()[0] != '\0')
        return true;
    KV_TRACE(TRACE_PAGE, "cache: the cache folder is not set");
    return false;
}

// The name is filled in before the path is tried, so it is valid even when false comes back. It
// takes at most 32 + 4 + 1 = 37 bytes, within PAGE_CACHE_NAME.
bool cache_path(const char* url, size_t length, bool image, char out[VZ_PATH_SIZE], char* name)
{
    char hash[PAGE_CACHE_HASH_CHARS + 1];
    page_cache_hash(url, length, hash);
    const char* extension = image ? page_image_extension(url, length) : kPageExtension;
    if (name) {
        std::memcpy(name, hash, PAGE_CACHE_HASH_CHARS);
        std::memcpy(name + PAGE_CACHE_HASH_CHARS, extension, std::strlen(extension) + 1);
    }
    bool ok = cache_set() &&
              join(out, {vz_get_cache_dir(), kCacheFolder, image ? kImageFolder : "", hash, extension});
    if (!ok)
        KV_TRACE(TRACE_PAGE, "cache: no path for %s", hash);
    return ok;
}

}  // namespace

void page_cache_hash(const char* url, size_t length, char out[PAGE_CACHE_HASH_CHARS + 1])
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    Md5Context md5;
    md5_init(&md5);
    md5_update(&md5, url, length);
    uint8_t digest[MD5_DIGEST_BYTES];
    md5_final(&md5, digest);
    // Two digits per byte, the high half first: 0xA7 gives "A7".
    for (size_t i = 0; i < MD5_DIGEST_BYTES; ++i) {
        out[2 * i] = kDigits[digest[i] >> 4];
        out[2 * i + 1] = kDigits[digest[i] & 15];
    }
    out[PAGE_CACHE_HASH_CHARS] = '\0';
}

// The order of the table decides, not the place in the address: "a.gif?b=.png" gives ".png".
const char* page_image_extension(const char* url, size_t length)
{
    if (url)
        for (const ImageExtension& e : kImageExtensions)
            if (contains_ignoring_case(url, length, e.found))
                return e.named;
    return "";
}

bool page_cache_folder(char out[VZ_PATH_SIZE])
{
    return cache_set() && join(out, {vz_get_cache_dir(), kCacheFolder});
}

bool page_image_folder(char out[VZ_PATH_SIZE])
{
    return cache_set() && join(out, {vz_get_cache_dir(), kCacheFolder, kImageFolder});
}

bool page_cache_ensure(const char* folder)
{
    int32_t rc = vz_ensure_dir(folder);
    if (rc != 0)
        KV_TRACE(TRACE_PAGE, "cache: cannot make %s: %s (%d)", folder, status_name(rc), rc);
    return rc == 0;
}

bool page_cached_page_path(const char* url, size_t length, char out[VZ_PATH_SIZE], char* name)
{
    return cache_path(url, length, false, out, name);
}

bool page_cached_image_path(const char* url, size_t length, char out[VZ_PATH_SIZE], char* name)
{
    return cache_path(url, length, true, out, name);
}

bool page_cache_is_fresh(const char* path)
{
    uint32_t written = 0;
    uint32_t now = 0;
    if (vz_get_file_info(path, nullptr, &written) != 0 || vz_get_time(&now) != 0)
        return false;
    // With now at 100000, a file written at 13601 is 86399 seconds old and fresh, one written at
    // 13600 is stale. A file dated a little after now wraps to a huge difference and is stale as
    // well.
    return now - written < PAGE_CACHE_SECONDS;
}

bool page_cache_take_fresh(const char* path)
{
    if (page_cache_is_fresh(path))
        return true;
    // A file whose age could not be read is deleted here too. A failed delete is only traced, as
    // settle_part removes the old file again before it moves the new one in.
    if (vz_check_file_exist(path)) {
        int32_t rc = vz_delete_file(path);
        if (rc != 0)
            KV_TRACE(TRACE_PAGE, "cache: cannot delete the stale %s: %s (%d)", path, status_name(rc), rc);
    }
    return false;
}

namespace {

// A stored file of the cache: its phone path, size and last write.
struct CachedFile {
    std::string path;
    uint64_t size;
    int64_t written;
};

// The stored files of one cache folder (phone path with its backslash); part and unpacking files
// of downloads under way are left out.
void list_stored(const char* folder, std::vector<CachedFile>* out)
{
    std::string linux_folder;
    if (vz_path_to_linux(folder, &linux_folder) != 0)
        return;
    DIR* dir = opendir(linux_folder.c_str());
    if (!dir)
        return;
    while (const dirent* e = readdir(dir)) {
        size_t n = std::strlen(e->d_name);
        auto ends = [&](const char* tail) {
            size_t k = std::strlen(tail);
            return n >= k && std::strcmp(e->d_name + n - k, tail) == 0;
        };
        // A download may still be writing these, and settle_part moves them into place by name, so
        // trimming must neither count nor delete them.
        if (ends(".part") || ends(".temp"))
            continue;
        struct stat st {};
        std::string linux_path = linux_folder + "/" + e->d_name;
        // Leaves out "." and "..", links (lstat does not follow them) and the picture folder
        // inside the page folder, which gets a listing of its own.
        if (lstat(linux_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        // Built on the phone folder, not the Linux one, because vz_delete_file and the comparison
        // with keep take phone paths. Nanoseconds let files written within one second still sort
        // by age.
        out->push_back(CachedFile{std::string(folder) + e->d_name, uint64_t(st.st_size),
                                   int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
    }
    closedir(dir);
}

}  // namespace

void page_cache_trim(uint64_t max_total, const char* keep)
{
    char pages[VZ_PATH_SIZE];
    char pictures[VZ_PATH_SIZE];
    if (!page_cache_folder(pages) || !page_image_folder(pictures))
        return;
    std::vector<CachedFile> files;
    list_stored(pages, &files);
    list_stored(pictures, &files);
    uint64_t total = 0;
    for (const CachedFile& f : files)
        total += f.size;
    std::sort(files.begin(), files.end(),
              [](const CachedFile& a, const CachedFile& b) { return a.written < b.written; });
    // With files of 6, 5 and 8 MB from old to new and a limit of 16, the total of 19 falls to 13
    // after the first delete and the loop ends.
    for (const CachedFile& f : files) {
        if (total <= max_total)
            break;
        // The kept file still counts in total, so others may go on its account. It must stay
        // because the UI thread reads it only after the download's thread has trimmed.
        if (keep && f.path == keep)
            continue;
        int32_t rc = vz_delete_file(f.path.c_str());
        if (rc != 0) {
            KV_TRACE(TRACE_PAGE, "cache: cannot delete %s: %s (%d)", f.path.c_str(), status_name(rc), rc);
            // total stays as it is, so a newer file goes in place of one that cannot be deleted.
            continue;
        }
        total -= f.size;
    }
}

int32_t page_cache_clear()
{
    char folder[VZ_PATH_SIZE];
    if (!page_cache_folder(folder))
        return INVALID_ARGUMENT;
    if (!vz_check_file_exist(folder))
        return 0;
    // Takes the pictures along, as their folder lies below this one. page_load and fetch_picture
    // make the folders again before they download.
    int32_t rc = vz_delete_dir_tree(folder);
    if (rc != 0)
        KV_TRACE(TRACE_PAGE, "cache: cannot delete %s: %s (%d)", folder, status_name(rc), rc);
    return rc;
}
