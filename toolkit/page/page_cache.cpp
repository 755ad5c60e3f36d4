// Cache names, folders and freshness.
#include "toolkit/page/page_cache.h"

#include "base/device/date_time.h"
#include "base/file/file.h"
#include "base/hash/md5.h"
#include "base/status.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"

#include <cctype>
#include <cstring>
#include <initializer_list>

namespace {

constexpr const char kCacheFolder[] = "temporary\\";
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

bool contains_ignoring_case(const char* text, size_t length, const char* lower_word)
{
    size_t n = std::strlen(lower_word);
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
        if (n >= VZ_PATH_SIZE - at)
            return false;
        std::memcpy(out + at, piece, n);
        at += n;
    }
    out[at] = '\0';
    return true;
}

bool resource_set()
{
    if (vz_get_resource_dir()[0] != '\0')
        return true;
    KV_TRACE(TRACE_PAGE, "cache: the resource folder is not set");
    return false;
}

bool cache_path(const char* url, size_t length, bool image, char out[VZ_PATH_SIZE], char* name)
{
    char hash[PAGE_CACHE_HASH_CHARS + 1];
    page_cache_hash(url, length, hash);
    const char* extension = image ? page_image_extension(url, length) : kPageExtension;
    if (name) {
        std::memcpy(name, hash, PAGE_CACHE_HASH_CHARS);
        std::memcpy(name + PAGE_CACHE_HASH_CHARS, extension, std::strlen(extension) + 1);
    }
    bool ok = resource_set() &&
              join(out, {vz_get_resource_dir(), kCacheFolder, image ? kImageFolder : "", hash, extension});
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
    for (size_t i = 0; i < MD5_DIGEST_BYTES; ++i) {
        out[2 * i] = kDigits[digest[i] >> 4];
        out[2 * i + 1] = kDigits[digest[i] & 15];
    }
    out[PAGE_CACHE_HASH_CHARS] = '\0';
}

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
    return resource_set() && join(out, {vz_get_resource_dir(), kCacheFolder});
}

bool page_image_folder(char out[VZ_PATH_SIZE])
{
    return resource_set() && join(out, {vz_get_resource_dir(), kCacheFolder, kImageFolder});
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
    return now - written < PAGE_CACHE_SECONDS;
}

bool page_cache_take_fresh(const char* path)
{
    if (page_cache_is_fresh(path))
        return true;
    if (vz_check_file_exist(path)) {
        int32_t rc = vz_delete_file(path);
        if (rc != 0)
            KV_TRACE(TRACE_PAGE, "cache: cannot delete the stale %s: %s (%d)", path, status_name(rc), rc);
    }
    return false;
}

int32_t page_cache_clear()
{
    char folder[VZ_PATH_SIZE];
    if (!page_cache_folder(folder))
        return INVALID_ARGUMENT;
    if (!vz_check_file_exist(folder))
        return 0;
    int32_t rc = vz_delete_dir_tree(folder);
    if (rc != 0)
        KV_TRACE(TRACE_PAGE, "cache: cannot delete %s: %s (%d)", folder, status_name(rc), rc);
    return rc;
}
