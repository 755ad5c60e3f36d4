#include "manager/names/url_name.h"

#include "base/file/path.h"
#include "base/net/url.h"
#include "base/text/codec.h"
#include "manager/manager_status.h"

#include <cstring>
#include <string_view>

namespace {

using std::string_view;

constexpr string_view kWrapScheme = "korvane://";
constexpr string_view kEd2kFileLink = "ed2k://|file|";
constexpr string_view kSchemeEnd = "://";
// A korvane:// link wraps its URL between two bytes in front and two behind.
constexpr size_t kWrapHead = 2;
constexpr size_t kWrapTail = 2;
// The unknown name of the sanitiser, also given for names that mean a folder.
constexpr const char kUnknownName[] = "UNKNOWN_FILE_NAME";

thread_local char t_result[URL_NAME_RESULT_SIZE];

// The link to take the name from: the first n bytes of url, or the URL a korvane:// link wraps.
// Written into work (URL_NAME_LINK_MAX + 1 bytes) and returned as a view of it; false when the
// wrapped part is not base64 that fits.
bool unwrap(const char* url, size_t n, char* work, string_view* link)
{
    if (string_view(url, n).substr(0, kWrapScheme.size()) != kWrapScheme) {
        std::memcpy(work, url, n);
        work[n] = '\0';
        *link = string_view(work, n);
        return true;
    }
    char body[URL_NAME_LINK_MAX + 1];
    size_t body_length = n - kWrapScheme.size();
    std::memcpy(body, url + kWrapScheme.size(), body_length);
    body[body_length] = '\0';
    uint8_t decoded[URL_NAME_LINK_MAX + 1];
    size_t count = 0;
    if (base64_decode(body, decoded, sizeof decoded, &count) != 0)
        return false;
    if (count <= kWrapHead + kWrapTail) {
        *link = string_view();
        return true;
    }
    size_t inner = count - kWrapHead - kWrapTail;
    std::memcpy(work, decoded + kWrapHead, inner);
    work[inner] = '\0';
    // A NUL inside the wrapped bytes ends the URL there.
    *link = string_view(work, strnlen(work, inner));
    return true;
}

// The name part of an ed2k file link: the field after "ed2k://|file|" up to the next '|'.
bool ed2k_name(string_view link, string_view* name)
{
    if (link.substr(0, kEd2kFileLink.size()) != kEd2kFileLink)
        return false;
    string_view rest = link.substr(kEd2kFileLink.size());
    size_t bar = rest.find('|');
    if (bar == string_view::npos)
        return false;
    *name = rest.substr(0, bar);
    return true;
}

// The name part of a URL after its "://": the last path segment of two characters or more,
// else the host without user information and port.
string_view url_name(string_view rest)
{
    rest = rest.substr(0, rest.find('?'));
    size_t slash = rest.rfind('/');
    if (slash != string_view::npos && rest.size() - slash - 1 >= 2)
        return rest.substr(slash + 1);
    string_view host = rest.substr(0, rest.find('/'));
    size_t at = host.find('@');
    if (at != string_view::npos)
        host.remove_prefix(at + 1);
    return host.substr(0, host.rfind(':'));
}

bool names_a_folder(const char* name)
{
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// qvm_get_file_name_from_url: the name into the caller's buffer when a length cell is given,
// then the size, which a URL cannot tell.
int32_t name_from_url(const char* url, uint32_t url_length, char* buffer, uint32_t* length, uint64_t* size)
{
    if (length != nullptr) {
        char name[URL_NAME_RESULT_SIZE];
        if (!url_derive_file_name(url, url_length, name) || name[0] == '\0')
            return INVALID_FILE_NAME;
        uint32_t n = static_cast<uint32_t>(std::strlen(name));
        if (n >= *length || buffer == nullptr) {
            *length = n;
            return NOT_ENOUGH_BUFFER;
        }
        std::memset(buffer, 0, *length);
        std::memcpy(buffer, name, n);
        *length = n;
    }
    if (size != nullptr) {
        *size = 0;
        return VZ_INVALID_FILE_SIZE;
    }
    return 0;
}

}  // namespace

const MgrNameOps kUrlNameService = {
    name_from_url,  // file_name_from_url: caller's thread, also before the manager's start
};

bool url_derive_file_name(const char* url, uint32_t length, char* out)
{
    out[0] = '\0';
    if (url == nullptr || length == 0 || length > URL_NAME_LINK_MAX)
        return false;
    char work[URL_NAME_LINK_MAX + 1];
    string_view link;
    if (!unwrap(url, strnlen(url, length), work, &link))
        return false;
    size_t scheme_end = link.find(kSchemeEnd);
    if (scheme_end == string_view::npos)
        return false;
    string_view name;
    if (link.substr(0, 7) == kEd2kFileLink.substr(0, 7)) {
        if (!ed2k_name(link, &name))
            return false;
    } else {
        name = url_name(link.substr(scheme_end + kSchemeEnd.size()));
    }
    size_t n = name.size() < URL_FILE_NAME_SIZE - 1 ? name.size() : URL_FILE_NAME_SIZE - 1;
    std::memcpy(out, name.data(), n);
    std::memset(out + n, 0, URL_NAME_RESULT_SIZE - n);
    if (filename_from_url_path(out, nullptr) != 1 || vz_is_valid_file_name(out) != 1)
        (void)filename_sanitize(out, URL_FILE_NAME_SIZE, nullptr);
    if (names_a_folder(out))
        std::memcpy(out, kUnknownName, sizeof kUnknownName);
    return true;
}

const char* url_get_file_name(const char* url, uint32_t length)
{
    return url_derive_file_name(url, length, t_result) ? t_result : nullptr;
}
