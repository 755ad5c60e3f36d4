#include "base/file/path.h"

#include <climits>
#include <cstring>

#include "platform/vz_errno.h"
#include "base/file/file_status.h"
#include "base/memory/pool.h"
#include "base/text/codepage.h"
#include "platform/sim_device.h"

namespace {

bool is_lead_byte(unsigned char c)
{
    return c >= 0x81 && c <= 0xFE;
}

bool is_separator(char c)
{
    return c == '\\' || c == '/';
}

// Bytes of the character starting at text[i] within len bytes: 2 for a lead byte followed by a
// non-zero byte, else 1.
size_t char_size(const char* text, size_t i, size_t len)
{
    if (is_lead_byte(static_cast<unsigned char>(text[i])) && i + 1 < len && text[i + 1] != '\0')
        return 2;
    return 1;
}

// The program folder's phone path in GBK, ending in a backslash; false when it cannot be
// converted or does not fit VZ_PATH_SIZE bytes.
bool program_folder_gbk(char* out, size_t* len)
{
    std::string phone = sim_program_folder_phone();
    size_t n = VZ_PATH_SIZE;
    if (phone.empty() || utf8_to_gbk(phone.c_str(), phone.size(), out, &n) != 0)
        return false;
    *len = n;
    return true;
}

// The user-interface side's folder strings, from its pool; "" before vz_init_app_dirs.
char* g_app_dir = nullptr;
char* g_resource_dir = nullptr;
char* g_cache_dir = nullptr;

// A copy of text in a block of the user-interface pool.
char* ui_copy(const char* text, size_t len)
{
    void* block = nullptr;
    if (ui_pool_alloc(len + 1, &block) != VZ_OK)
        return nullptr;
    memcpy(block, text, len + 1);
    return static_cast<char*>(block);
}

}  // namespace

int32_t vz_normalize_path(const char* path, char* out, size_t out_len, size_t* len)
{
    if (!path || !out || !len)
        return INVALID_ARGUMENT;
    size_t path_len = strnlen(path, VZ_PATH_SIZE);
    if (path_len >= VZ_PATH_SIZE)
        return INVALID_ARGUMENT;

    // UTF-8 and Big5 paths become GBK; a path the converter refuses is used as it is.
    char work[VZ_PATH_SIZE] = {};
    const char* text = path;
    size_t text_len = path_len;
    size_t work_len = sizeof work;
    if (path_len > 0 && string_to_gbk(path, path_len, work, &work_len) == 0) {
        text = work;
        text_len = work_len;
    }

    // Runs of separators collapse into one backslash. A double-byte character is copied whole:
    // its trail byte may be 0x5C, which is not a separator. The output always keeps room for
    // the terminator.
    memset(out, 0, out_len);
    size_t n = 0;
    for (size_t i = 0; i < text_len;) {
        if (is_separator(text[i])) {
            if (n + 2 > out_len)
                return VZ_PATH_NO_ROOM;
            out[n++] = '\\';
            while (i < text_len && is_separator(text[i]))
                ++i;
            continue;
        }
        size_t size = char_size(text, i, text_len);
        // A lead byte with nothing after it is half a character: a separator appended later
        // would become its trail byte.
        if (size == 1 && is_lead_byte(static_cast<unsigned char>(text[i])))
            return INVALID_ARGUMENT;
        if (n + size + 1 > out_len)
            return VZ_PATH_NO_ROOM;
        memcpy(out + n, text + i, size);
        n += size;
        i += size;
    }
    *len = n;
    return VZ_OK;
}

int32_t vz_normalize_dir_path(const char* path, char* out, size_t out_len, size_t* len)
{
    size_t n = 0;
    int32_t rc = vz_normalize_path(path, out, out_len, &n);
    if (rc != VZ_OK)
        return rc;
    if (n == 0)
        return VZ_PATH_NO_ROOM;
    if (vz_path_last_sep(out, n) != static_cast<ptrdiff_t>(n - 1)) {
        if (n + 2 > out_len)
            return VZ_PATH_NO_ROOM;
        out[n++] = '\\';
        out[n] = '\0';
    }
    *len = n;
    return VZ_OK;
}

bool vz_is_valid_file_name(const char* name)
{
    if (!name)
        return false;
    static const char kForbidden[] = "<>/\\|:\"*?";
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    size_t len = strlen(name);
    for (size_t i = 0; i < len;) {
        size_t size = char_size(name, i, len);
        auto c = static_cast<unsigned char>(name[i]);
        if (size == 1 && (c < 0x20 || c == 0x7F || memchr(kForbidden, c, sizeof kForbidden - 1)))
            return false;
        i += size;
    }
    return true;
}

ptrdiff_t vz_path_last_sep(const char* text, size_t len)
{
    ptrdiff_t last = -1;
    for (size_t i = 0; i < len && text[i] != '\0';) {
        size_t size = char_size(text, i, len);
        if (size == 1 && text[i] == '\\')
            last = static_cast<ptrdiff_t>(i);
        i += size;
    }
    return last;
}

bool vz_path_is_absolute(const char* path)
{
    if (!path || path[0] == '\0')
        return false;
    return path[0] == '\\' || (path[1] == ':' && path[2] == '\\');
}

int32_t vz_path_resolve(const char* path, int32_t base, char* out)
{
    if (!path || !out)
        return INVALID_ARGUMENT;
    memset(out, 0, VZ_PATH_SIZE);
    if (vz_path_is_absolute(path)) {
        // "X:\..." names the same tree as "\...": the phone has a single root.
        const char* rest = path[0] == '\\' ? path : path + 2;
        size_t n = strnlen(rest, VZ_PATH_SIZE);
        if (n >= VZ_PATH_SIZE)
            return VZ_WIN_FILENAME_EXCED_RANGE;
        memcpy(out, rest, n);
        return VZ_OK;
    }
    size_t prefix_len = 1;
    if (base == VZ_PATH_FROM_PROGRAM) {
        if (!program_folder_gbk(out, &prefix_len))
            return VZ_WIN_NO_UNICODE_TRANSLATION;
    } else {
        out[0] = '\\';
    }
    if (path[0] == '.' && path[1] == '\\')
        path += 2;
    // A path that does not fit is refused: a shortened path would name another file.
    size_t n = strnlen(path, VZ_PATH_SIZE);
    if (prefix_len + n >= VZ_PATH_SIZE) {
        memset(out, 0, VZ_PATH_SIZE);
        return VZ_WIN_FILENAME_EXCED_RANGE;
    }
    memcpy(out + prefix_len, path, n);
    return VZ_OK;
}

int32_t vz_path_to_linux(const char* absolute_path, std::string* linux_path, std::string* phone_utf8, size_t* mount_len)
{
    if (!absolute_path || !linux_path || absolute_path[0] != '\\')
        return INVALID_ARGUMENT;
    size_t gbk_len = strlen(absolute_path);
    size_t need = 0;
    if (gbk_to_utf8(absolute_path, gbk_len, nullptr, &need) != 0)
        return VZ_WIN_NO_UNICODE_TRANSLATION;
    std::string utf8(need + 1, '\0');
    size_t got = utf8.size();
    if (gbk_to_utf8(absolute_path, gbk_len, utf8.data(), &got) != 0)
        return VZ_WIN_NO_UNICODE_TRANSLATION;
    utf8.resize(got);

    std::string dir;
    size_t prefix = 0;
    if (!sim_mount_lookup(utf8.c_str(), &dir, &prefix))
        return VZ_WIN_PATH_NOT_FOUND;

    // Below the mount, one component at a time. UTF-8 never holds 0x5C inside a character.
    std::string out = dir;
    size_t i = prefix;
    while (i < utf8.size()) {
        ++i;  // the backslash before the component
        size_t end = utf8.find('\\', i);
        if (end == std::string::npos)
            end = utf8.size();
        size_t n = end - i;
        if (n == 0) {
            if (end == utf8.size() && out.back() != '/')
                out.push_back('/');  // the folder form keeps its trailing separator
        } else if (n == 1 && utf8[i] == '.') {
            // "." names the folder itself
        } else if (n == 2 && utf8[i] == '.' && utf8[i + 1] == '.') {
            // ".." would climb out of the mount (or out of the device root altogether).
            return VZ_WIN_INVALID_NAME;
        } else {
            if (n > NAME_MAX)
                return VZ_WIN_FILENAME_EXCED_RANGE;
            if (out.back() != '/')
                out.push_back('/');
            out.append(utf8, i, n);
        }
        i = end;
    }
    if (out.size() >= PATH_MAX)
        return VZ_WIN_FILENAME_EXCED_RANGE;
    *linux_path = std::move(out);
    if (phone_utf8)
        *phone_utf8 = std::move(utf8);
    if (mount_len)
        *mount_len = dir.size();
    return VZ_OK;
}

int32_t vz_path_map(const char* path, int32_t base, std::string* linux_path)
{
    char normal[VZ_PATH_SIZE];
    size_t len = 0;
    int32_t rc = vz_normalize_path(path, normal, sizeof normal, &len);
    if (rc != VZ_OK)
        return rc;
    char absolute[VZ_PATH_SIZE];
    rc = vz_path_resolve(normal, base, absolute);
    if (rc != VZ_OK)
        return rc;
    return vz_path_to_linux(absolute, linux_path);
}

int32_t vz_init_app_dirs()
{
    char dir[VZ_PATH_SIZE] = {};
    size_t len = 0;
    static const char kResource[] = "resource\\";
    static const char kCache[] = "cache\\";
    if (!program_folder_gbk(dir, &len) || len + sizeof kResource > VZ_PATH_SIZE)
        return 1;
    char resource[VZ_PATH_SIZE] = {};
    memcpy(resource, dir, len);
    memcpy(resource + len, kResource, sizeof kResource);
    char cache[VZ_PATH_SIZE] = {};
    memcpy(cache, dir, len);
    memcpy(cache + len, kCache, sizeof kCache);
    vz_uninit_app_dirs();
    g_app_dir = ui_copy(dir, len);
    g_resource_dir = ui_copy(resource, len + sizeof kResource - 1);
    g_cache_dir = ui_copy(cache, len + sizeof kCache - 1);
    if (!g_app_dir || !g_resource_dir || !g_cache_dir) {
        vz_uninit_app_dirs();
        return OUT_OF_MEMORY;
    }
    return VZ_OK;
}

void vz_uninit_app_dirs()
{
    ui_pool_free_nonnull(g_app_dir);
    ui_pool_free_nonnull(g_resource_dir);
    ui_pool_free_nonnull(g_cache_dir);
    g_app_dir = nullptr;
    g_resource_dir = nullptr;
    g_cache_dir = nullptr;
}

const char* vz_get_app_dir()
{
    return g_app_dir ? g_app_dir : "";
}

const char* vz_get_resource_dir()
{
    return g_resource_dir ? g_resource_dir : "";
}

const char* vz_get_cache_dir()
{
    return g_cache_dir ? g_cache_dir : "";
}

bool vz_storage_card_path(int32_t index, char out[VZ_PATH_SIZE])
{
    std::string name = sim_storage_card_name(index);
    if (name.empty())
        return false;
    out[0] = '\\';
    size_t n = VZ_PATH_SIZE - 1;
    return utf8_to_gbk(name.c_str(), name.size(), out + 1, &n) == 0;
}
