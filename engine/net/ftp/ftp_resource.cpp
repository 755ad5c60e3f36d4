/*
 * Makes and frees the records that describe FTP sources, and derives file names and folders for
 * them. A URL is parsed once at creation; the folder and file name are then copied out of it into
 * separate texts, which can change while the parsed URL stays as it was. The slab pointer is
 * shared by creation and destruction and decides where memory comes from and returns to, so
 * resources should be destroyed before the module is stopped.
 */
#include "engine/net/ftp/ftp_resource.h"

#include "base/file/path.h"
#include "base/memory/pool.h"
#include "base/memory/slab.h"
#include "base/status.h"
#include "engine/net/ftp/ftp_reply.h"

#include <cstring>
#include <string_view>

using std::string_view;

namespace {

constexpr uint32_t kResourceSlab = 32;
// The folder, an added '/' and the terminator take at most 511 bytes, which fits URL_TEXT_SIZE.
constexpr size_t kRebuiltFolderMax = 509;

Slab* g_resource_slab = nullptr;

// Cuts the text to leave a terminator. The field is cleared first, so text must not point into it.
void set_text(char* field, string_view text)
{
    memset(field, 0, URL_TEXT_SIZE);
    memcpy(field, text.data(), text.size() < URL_TEXT_SIZE ? text.size() : URL_TEXT_SIZE - 1);
}

int32_t code_type_of(const char* text)
{
    size_t length = strlen(text);
    if (length == 0)
        return URL_CODE_ASCII;
    int32_t type = url_get_code_type(text, length);
    return type < 0 ? URL_CODE_ASCII : type;
}

}  // namespace

int32_t ftp_resource_module_init()
{
    // A repeated start keeps the existing slab, whose records may be in use.
    if (g_resource_slab != nullptr)
        return 0;
    return slab_create(sizeof(FtpResource), kResourceSlab, &g_resource_slab);
}

void ftp_resource_module_uninit()
{
    if (g_resource_slab != nullptr)
        slab_destroy(g_resource_slab);
    g_resource_slab = nullptr;
}

int32_t ftp_resource_create(const char* url, size_t length, uint32_t origin, FtpResource** out)
{
    if (out == nullptr)
        return INVALID_ARGUMENT;
    *out = nullptr;
    if (url == nullptr || length == 0 || length >= URL_TEXT_SIZE)
        return FTP_ERR_INVALID_URL;
    UrlInfo info;
    if (url_parse(url, length, &info) != 0 || info.type != URL_TYPE_FTP || info.file_name_offset < 0 ||
        info.file_name_len <= 0)
        return FTP_ERR_INVALID_URL;
    void* p = nullptr;
    int32_t rc = g_resource_slab != nullptr ? slab_alloc(g_resource_slab, &p) : pool_alloc(sizeof(FtpResource), &p);
    if (rc != 0)
        return rc;
    auto* r = static_cast<FtpResource*>(p);
    // Zeroing comes before resource_init so that the head's values survive. It also leaves the
    // size unknown and the REST, settled and rebuilt flags unset.
    memset(r, 0, sizeof *r);
    resource_init(&r->head, RESOURCE_KIND_FTP);
    r->url = info;
    set_text(r->folder, string_view(info.path, static_cast<size_t>(info.folder_len)));
    set_text(r->file_name, string_view(url_file_name(&info), static_cast<size_t>(info.file_name_len)));
    r->folder_code_type = info.folder_len > 0 ? info.folder_code_type : URL_CODE_ASCII;
    r->file_name_code_type = info.file_name_code_type;
    r->origin = origin;
    *out = r;
    return 0;
}

int32_t ftp_resource_destroy(Resource** resource)
{
    // The kind is checked before freeing because only an FtpResource has the slab's record size.
    // Its head is the first member, so the Resource pointer is also the address to free.
    if (resource == nullptr || *resource == nullptr || (*resource)->kind != RESOURCE_KIND_FTP)
        return FTP_ERR_NO_HOST;
    if (g_resource_slab != nullptr)
        slab_free(g_resource_slab, *resource);
    else
        pool_free(*resource);
    *resource = nullptr;
    return 0;
}

bool ftp_resource_supports_rest(const FtpResource* resource)
{
    return resource != nullptr && resource->rest_supported != 0;
}

bool ftp_resource_guess_file_name(const FtpResource* resource, char* buffer, size_t size,
                                  bool accept_any)
{
    if (resource == nullptr || buffer == nullptr || size == 0)
        return false;
    const UrlInfo* url = &resource->url;
    if (!accept_any && !url->known_extension)
        return false;
    char name[URL_FILE_NAME_SIZE];
    memset(name, 0, sizeof name);
    // The name comes from the parsed URL, not from resource->file_name, so a re-encoded form does
    // not affect the guess. The caller's buffer is written only once the decoded name is valid and
    // fits.
    const char* p = url_file_name(url);
    if (p == nullptr || url->file_name_len <= 0 || static_cast<size_t>(url->file_name_len) >= sizeof name)
        return false;
    memcpy(name, p, static_cast<size_t>(url->file_name_len));
    if (filename_from_url_path(name, url->known_extension ? url->extension : nullptr) != 1 ||
        !vz_is_valid_file_name(name))
        return false;
    size_t length = strlen(name);
    if (length + 1 > size)
        return false;
    memcpy(buffer, name, length + 1);
    return true;
}

bool ftp_resource_rebuild_path(FtpResource* resource, const char* text, size_t length)
{
    if (resource->path_rebuilt)
        return false;
    string_view reply(text, length);
    size_t colon = reply.find(':');
    if (colon == string_view::npos || colon == 0 || colon > kRebuiltFolderMax)
        return false;
    // A text "/home/u/pub: No such file" has its colon at 11, giving "/home/u/pub". Its last slash
    // is at 7, so 11 - 7 - 1 = 3 bytes follow and the folder becomes "/home/u/pub/".
    string_view folder = reply.substr(0, colon);
    if (ftp_has_control(folder.data(), folder.size()) || folder == string_view(resource->folder))
        return false;
    char rebuilt[URL_TEXT_SIZE] = {};
    memcpy(rebuilt, folder.data(), folder.size());
    size_t slash = folder.rfind('/');
    size_t after = slash == string_view::npos ? folder.size() : folder.size() - slash - 1;
    if (after > 1)
        rebuilt[folder.size()] = '/';
    // Set only after every check has passed, so an unusable answer does not spend the one rebuild.
    // After it, further answers cannot change the folder again.
    resource->path_rebuilt = 1;
    set_text(resource->folder, rebuilt);
    resource->folder_code_type = code_type_of(resource->folder);
    resource->file_name_code_type = code_type_of(resource->file_name);
    // What was learned about encodings belonged to the old path. The file name text is kept, but
    // its forms are cleared too, as it has not yet been accepted in the new folder.
    resource->folder_variant = URL_VARIANT_NONE;
    resource->file_name_variant = URL_VARIANT_NONE;
    resource->folder_settled = 0;
    resource->file_name_settled = 0;
    return true;
}
