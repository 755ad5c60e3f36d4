/*
 * Keeps what is known about one HTTP or HTTPS source of a download and checks the texts its
 * requests will carry. A record is made from a parsed URL, then filled by the caller's setters and
 * by what the pipe learns from responses; the pipe's request builder reads it back. Each text is
 * an owned, terminated pool copy that its setter frees before judging the new one, so a refused
 * text leaves none behind. Redirect resolution and file name guessing both work from the stored
 * URL and the latest redirect target. The slab and the two hidden domains are shared by all
 * records and set up by the module's init.
 */
#include "engine/net/http/http_resource.h"

#include "base/file/path.h"
#include "base/memory/pool.h"
#include "base/memory/slab.h"
#include "base/net/url.h"
#include "base/settings/settings.h"
#include "base/status.h"
#include "base/text/string.h"
#include "engine/net/http/http_message.h"

#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>

using std::string_view;

namespace {

constexpr uint32_t kResourceSlab = 10;

// While this is null, create and destroy use the engine pool instead. A record must go back to
// where it came from, so this may not change between null and set while resources are alive.
Slab* g_resource_slab = nullptr;
char g_hidden_domain[2][SETTINGS_TEXT_SIZE] = {};

// Defaults of the two domains whose pages are never named as referer.
constexpr char kHiddenDomain1[] = "korvane.com";
constexpr char kHiddenDomain2[] = "korvane.net";

bool has_control(string_view s)
{
    return http_has_control(s.data(), s.size());
}

// A terminated copy from the engine pool, or null with the error.
int32_t copy_text(string_view text, char** out)
{
    // The result goes to `out` only on success, so a field passed here after free_text stays null
    // when the allocation fails.
    void* p = nullptr;
    int32_t rc = pool_alloc(text.size() + 1, &p);
    if (rc != 0)
        return rc;
    memcpy(p, text.data(), text.size());
    static_cast<char*>(p)[text.size()] = '\0';
    *out = static_cast<char*>(p);
    return 0;
}

// Leaves the field null, so it can be called again on the same field and the setters can return
// early right after it.
void free_text(char** text)
{
    if (*text != nullptr)
        pool_free(*text);
    *text = nullptr;
}

bool host_is_hidden(const char* host)
{
    // An empty domain is skipped because it would be found in every host. A domain matches
    // anywhere in the host, not only at its end.
    for (const char* domain : g_hidden_domain)
        if (domain[0] != '\0' && string_istr(host, domain, 0) != nullptr)
            return true;
    return false;
}

// The referer as given, when it is one worth sending.
bool referer_is_usable(string_view referer)
{
    // The length is tested before parsing because a URL text must fit URL_TEXT_SIZE with its
    // terminator. The control byte test keeps a line break in the referer from starting a header
    // line of its own in the request.
    if (referer.empty() || referer.size() >= URL_TEXT_SIZE || has_control(referer))
        return false;
    UrlInfo info;
    if (url_parse(referer.data(), referer.size(), &info) != 0)
        return false;
    return !host_is_hidden(info.host);
}

string_view trim(string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

void set_cookie_host(HttpResource* r, const char* host)
{
    // Clearing first and copying at most size - 1 bytes leaves the last byte zero, so the host is
    // terminated even when it is cut.
    memset(r->cookie_host, 0, sizeof r->cookie_host);
    string_ncpy(r->cookie_host, host, sizeof r->cookie_host - 1);
}

// The file name of a URL as a terminated text in `name` (URL_FILE_NAME_SIZE bytes).
bool url_file_name_text(const UrlInfo* info, char* name)
{
    memset(name, 0, URL_FILE_NAME_SIZE);
    const char* p = url_file_name(info);
    // The name is a span inside the URL, not a terminated text. A length equal to
    // URL_FILE_NAME_SIZE is refused too, since the zero left by the memset must remain after the
    // copied bytes.
    if (p == nullptr || info->file_name_len <= 0 || static_cast<size_t>(info->file_name_len) >= URL_FILE_NAME_SIZE)
        return false;
    memcpy(name, p, static_cast<size_t>(info->file_name_len));
    return true;
}

// Turns a candidate into a local name in the caller's buffer; true with a valid one.
bool finish_name(char* name, const char* extension, char* buffer, size_t size)
{
    // The conversion works in place, so `name` is used up even when this returns false; a caller
    // that tries another source must fill it again. The caller's buffer is written only on
    // success.
    if (filename_from_url_path(name, extension) != 1 || vz_is_valid_file_name(name) != 1)
        return false;
    size_t len = strlen(name);
    if (len + 1 > size)
        return false;
    memcpy(buffer, name, len + 1);
    return true;
}

// The Content-Disposition name and its known extension, when it has one.
bool disposition_with_known_ext(const HttpResource* r, char* name, char* ext)
{
    if (r->file_name == nullptr || r->file_name[0] == '\0')
        return false;
    memset(name, 0, URL_FILE_NAME_SIZE);
    string_ncpy(name, r->file_name, URL_FILE_NAME_SIZE - 1);
    char lowered[URL_FILE_NAME_SIZE];
    // The extension search gets its own copy to work on, so `name` keeps the spelling the server
    // sent.
    memcpy(lowered, name, URL_FILE_NAME_SIZE);
    memset(ext, 0, URL_EXT_SIZE);
    return filename_find_known_ext(lowered, ext) == 1;
}

}  // namespace

int32_t http_resource_module_init()
{
    const char* keys[2] = {"http_data_pipe.referer_hidden_domain_1", "http_data_pipe.referer_hidden_domain_2"};
    const char* defaults[2] = {kHiddenDomain1, kHiddenDomain2};
    for (int i = 0; i < 2; ++i) {
        // The default goes into the same buffer the setting is then read into, so it has to be
        // written before the read.
        memset(g_hidden_domain[i], 0, sizeof g_hidden_domain[i]);
        string_ncpy(g_hidden_domain[i], defaults[i], sizeof g_hidden_domain[i] - 1);
        int32_t rc = settings_get_string(keys[i], g_hidden_domain[i]);
        if (rc != 0)
            return rc;
    }
    // A repeated init reads the domains again but keeps the existing slab, in which live resources
    // may lie.
    if (g_resource_slab != nullptr)
        return 0;
    return slab_create(sizeof(HttpResource), kResourceSlab, &g_resource_slab);
}

void http_resource_module_uninit()
{
    if (g_resource_slab != nullptr)
        slab_destroy(g_resource_slab);
    g_resource_slab = nullptr;
}

int32_t http_resource_create(const char* url, size_t length, const char* referer, size_t referer_length,
                             uint32_t origin, HttpResource** out)
{
    if (out == nullptr)
        return INVALID_ARGUMENT;
    *out = nullptr;
    if (url == nullptr || length == 0 || length >= URL_TEXT_SIZE)
        return HTTP_ERR_INVALID_URL;
    UrlInfo info;
    if (url_parse(url, length, &info) != 0 || (info.type != URL_TYPE_HTTP && info.type != URL_TYPE_HTTPS))
        return HTTP_ERR_INVALID_URL;

    void* p = nullptr;
    int32_t rc = g_resource_slab != nullptr ? slab_alloc(g_resource_slab, &p) : pool_alloc(sizeof(HttpResource), &p);
    if (rc != 0)
        return rc;
    HttpResource* r = static_cast<HttpResource*>(p);
    // All pointers must be null before anything below can fail: http_resource_destroy, called when
    // the referer copy fails, frees whatever is not null.
    memset(r, 0, sizeof *r);
    // The head is the record's first member, and the pipe code casts between Resource and
    // HttpResource on the strength of that.
    resource_init(&r->head, RESOURCE_KIND_HTTP);
    r->url = info;
    r->origin = origin;
    // Ranges and keep-alive are assumed until a response shows otherwise. The pipe clears these
    // flags here, in the resource, so later pipes on the same source start with what was learned.
    r->range_support = 1;
    r->keep_alive = 1;
    if (referer != nullptr) {
        string_view ref(referer, strnlen(referer, referer_length));
        // An unusable referer is dropped and the resource is still made; only a failed copy ends
        // the creation.
        if (referer_is_usable(ref) && (rc = copy_text(ref, &r->referer)) != 0) {
            http_resource_destroy(&r);
            return rc;
        }
    }
    *out = r;
    return 0;
}

void http_resource_destroy(HttpResource** resource)
{
    if (resource == nullptr || *resource == nullptr)
        return;
    HttpResource* r = *resource;
    free_text(&r->cookie_line);
    free_text(&r->extra_lines);
    free_text(&r->referer);
    free_text(&r->file_name);
    if (r->body != nullptr)
        pool_free(r->body);
    if (r->redirect != nullptr)
        pool_free(r->redirect);
    // Must make the same choice as http_resource_create, or the record would be returned to the
    // wrong allocator.
    if (g_resource_slab != nullptr)
        slab_free(g_resource_slab, r);
    else
        pool_free(r);
    *resource = nullptr;
}

bool http_error_is_refusal(uint32_t error)
{
    switch (error) {
    case HTTP_ERR_NOT_FOUND:
    case HTTP_ERR_PROXY_AUTH:
    case HTTP_ERR_BAD_REDIRECT:
    case HTTP_ERR_TOO_MANY_REDIRECTS:
        return true;
    default:
        // For example, 403 reaches this as 403 and is a refusal, while the pipe turns 503 into
        // HTTP_ERR_SERVER_BUSY (9262), which falls outside the range and is not.
        return error >= 400 && error < 600;  // a status the pipe passes on as it came
    }
}

int32_t http_resource_set_cookie(HttpResource* resource, const char* text, size_t length)
{
    free_text(&resource->cookie_line);
    if (text == nullptr)
        return 0;
    string_view line(text, strnlen(text, length));
    if (line.substr(0, 7) != "Cookie:")
        return 0;
    // The line end is taken off before the control byte test, which would otherwise refuse it, and
    // is put back below. So a line given with or without CRLF is stored with exactly one.
    string_view inner = line;
    if (inner.size() >= 2 && inner.substr(inner.size() - 2) == "\r\n")
        inner.remove_suffix(2);
    if (has_control(inner))
        return HTTP_ERR_UNSAFE_TEXT;
    std::string kept(inner);
    kept += "\r\n";
    int32_t rc = copy_text(kept, &resource->cookie_line);
    if (rc == 0)
        set_cookie_host(resource, resource->url.host);
    return rc;
}

// The pipe calls this after the redirect has been resolved, with a copy of the answering host
// taken beforehand, because resolving may overwrite the record that host was read from.
int32_t http_resource_take_set_cookie(HttpResource* resource, const char* span, size_t length, const char* host)
{
    free_text(&resource->cookie_line);
    if (span == nullptr || host == nullptr)
        return 0;
    string_view value(span, length);
    if (value.substr(0, 7) != "Cookie:")
        return 0;
    // "Cookie: id=7; Path=/" becomes " id=7; Path=/" here, is cut at the ';' and trimmed to
    // "id=7", and is stored as "Cookie: id=7\r\n". Without a ';' the whole value is taken.
    value.remove_prefix(7);
    // Only the pair: path, domain, expiry and flags are for the client, not for the server.
    value = trim(value.substr(0, value.find(';')));
    // "=7" and "id" are refused, while "id=" passes with an empty value.
    size_t eq = value.find('=');
    if (eq == 0 || eq == string_view::npos || has_control(value))
        return 0;
    std::string line = "Cookie: ";
    line += value;
    line += "\r\n";
    int32_t rc = copy_text(line, &resource->cookie_line);
    if (rc == 0)
        set_cookie_host(resource, host);
    return rc;
}

const char* http_resource_cookie_for(const HttpResource* resource, const char* host)
{
    // The whole host must match, in any letter case, so a subdomain does not get the line. The
    // pipe asks with the host it is about to contact, which keeps a caller's cookie from following
    // a redirect elsewhere.
    if (resource->cookie_line == nullptr || host == nullptr || strcasecmp(resource->cookie_host, host) != 0)
        return nullptr;
    return resource->cookie_line;
}

int32_t http_resource_set_extra_header(HttpResource* resource, const char* text, size_t length)
{
    free_text(&resource->extra_lines);
    if (text == nullptr || length == 0)
        return 0;
    string_view lines(text, strnlen(text, length));
    if (!http_lines_are_sendable(lines.data(), lines.size()))
        return HTTP_ERR_UNSAFE_TEXT;
    return copy_text(lines, &resource->extra_lines);
}

int32_t http_resource_set_post_data(HttpResource* resource, const uint8_t* bytes, size_t length)
{
    // The upper bound is there because body_length holds 32 bits; a longer body would be recorded
    // with a wrong length.
    if (bytes == nullptr || length == 0 || length > UINT32_MAX)
        return INVALID_ARGUMENT;
    void* p = nullptr;
    // The new block is obtained before the old body is freed, so a failed allocation leaves the
    // previous body, length and POST flag as they were.
    int32_t rc = pool_alloc(length, &p);
    if (rc != 0)
        return rc;
    if (resource->body != nullptr)
        pool_free(resource->body);
    memcpy(p, bytes, length);
    resource->body = static_cast<uint8_t*>(p);
    resource->body_length = static_cast<uint32_t>(length);
    resource->post = 1;
    return 0;
}

void http_resource_set_accept_gzip(HttpResource* resource, uint32_t on)
{
    resource->accept_gzip = on ? 1 : 0;
}

int32_t http_resource_set_file_name(HttpResource* resource, const char* text, size_t length)
{
    free_text(&resource->file_name);
    if (text == nullptr || length == 0)
        return 0;
    // A text that starts with a zero byte gives n = 0 and is stored as an empty, non-null name,
    // which is why readers of file_name test its first byte as well as the pointer.
    size_t n = strnlen(text, length);
    if (n <= HTTP_RESOURCE_FILE_NAME_LIMIT)
        return copy_text(string_view(text, n), &resource->file_name);
    // A server's long name loses bytes from its stem, not its extension: the extension tells
    // what the file is and which name the download takes.
    std::string name(text, n);
    // Shortens in place and returns the new length: 247 bytes are kept as they are above, 248 come
    // here.
    n = filename_shorten(name.data(), n, HTTP_RESOURCE_FILE_NAME_LIMIT);
    return copy_text(string_view(name.data(), n), &resource->file_name);
}

const UrlInfo* http_resource_url(const HttpResource* resource)
{
    return resource->url.host[0] != '\0' ? &resource->url : nullptr;
}

const UrlInfo* http_resource_redirect(const HttpResource* resource)
{
    // Null until the first redirect. Later redirects overwrite the same record, so a pointer kept
    // from here then shows the new target.
    return resource->redirect;
}

const char* http_resource_referer(const HttpResource* resource)
{
    return resource->referer;
}

const char* http_resource_cookie(const HttpResource* resource)
{
    return resource->cookie_line;
}

const char* http_resource_extra_header(const HttpResource* resource)
{
    return resource->extra_lines;
}

uint32_t http_resource_range_support(const HttpResource* resource)
{
    return resource->range_support;
}

uint32_t http_resource_accept_gzip(const HttpResource* resource)
{
    return resource->accept_gzip;
}

bool http_resource_guess_file_name(const HttpResource* resource, char* buffer, size_t size,
                                   bool allow_fallback)
{
    if (resource == nullptr || buffer == nullptr || size == 0)
        return false;
    char name[URL_FILE_NAME_SIZE];
    char ext[URL_EXT_SIZE];
    const UrlInfo* url = &resource->url;
    const UrlInfo* target = resource->redirect;

    // The branches choose one source, and a later one is not tried if finish_name rejects the
    // chosen name. For "/get?id=5" redirected to "/files/setup.zip", with zip a known extension
    // and no Content-Disposition name, the second branch picks "setup.zip".
    bool applicable = false;
    if (disposition_with_known_ext(resource, name, ext)) {
        applicable = true;
    } else if (url->has_query && target != nullptr && !target->has_query && target->known_extension &&
               url_file_name_text(target, name)) {
        memcpy(ext, target->extension, URL_EXT_SIZE);
        applicable = true;
    } else if (url->known_extension && url_file_name_text(url, name)) {
        memcpy(ext, url->extension, URL_EXT_SIZE);
        applicable = true;
    }
    if (applicable && finish_name(name, ext, buffer, size))
        return true;
    if (!allow_fallback)
        return false;

    if (resource->file_name != nullptr && resource->file_name[0] != '\0') {
        // `name` is filled afresh for each attempt because finish_name may have changed it.
        memset(name, 0, sizeof name);
        string_ncpy(name, resource->file_name, sizeof name - 1);
        if (finish_name(name, nullptr, buffer, size))
            return true;
    }
    if (url_file_name_text(url, name) && finish_name(name, nullptr, buffer, size))
        return true;
    std::string host_page = std::string(url->host) + ".html";
    // A host of 11 characters gives a name of 16, so the buffer needs 17 bytes with the
    // terminator.
    if (host_page.size() + 1 > size || vz_is_valid_file_name(host_page.c_str()) != 1)
        return false;
    memcpy(buffer, host_page.c_str(), host_page.size() + 1);
    return true;
}

int32_t http_resource_resolve_redirect(HttpResource* resource, const char* location, size_t length)
{
    if (location == nullptr || length == 0)
        return HTTP_ERR_BAD_REDIRECT;
    string_view text(location, strnlen(location, length));
    if (text.empty() || text.size() >= URL_TEXT_SIZE || has_control(text))
        return HTTP_ERR_BAD_REDIRECT;

    // The target is built in a local and stored only after every check and the allocation, so a
    // refused Location leaves the earlier redirect in force.
    UrlInfo target;
    // An ftp address met from plain http is accepted and stored; the pipe's handle_redirect then
    // passes it to the task.
    bool absolute = url_get_type(text.data(), text.size()) != URL_TYPE_UNKNOWN;
    if (absolute) {
        if (url_parse(text.data(), text.size(), &target) != 0)
            return HTTP_ERR_BAD_REDIRECT;
    } else if (text.substr(0, 2) == "//") {
        // Another host under the current scheme.
        std::string full = (resource->url.type == URL_TYPE_HTTPS ? "https:" : "http:") + std::string(text);
        // The added scheme can push a text that passed the first length test over the limit, so
        // the length is tested again.
        if (full.size() >= URL_TEXT_SIZE || url_parse(full.c_str(), full.size(), &target) != 0)
            return HTTP_ERR_BAD_REDIRECT;
    } else {
        size_t slash = text.find('/');
        if (text.find("://") != string_view::npos || slash == string_view::npos)
            return HTTP_ERR_BAD_REDIRECT;
        std::string path;
        if (slash == 0) {
            path = text;  // a path on the same host
        } else if (text.substr(0, slash).find(':') != string_view::npos) {
            path = text.substr(slash);  // "host:port/path"
        } else {
            // Relative: below the folder of a URL with a query, else below the root.
            const UrlInfo* base = &resource->url;
            if (base->has_query) {
                // The query is cut off first so that a '/' inside it is not taken for a folder.
                // With the path "/a/get.php?f=x/y" the folder is "/a/", and the Location "b/c.zip"
                // gives "/a/b/c.zip".
                string_view folder(base->path, strcspn(base->path, "?"));
                path = folder.substr(0, folder.rfind('/') + 1);
            } else {
                path = "/";
            }
            path += text;
        }
        // Copying the whole URL keeps its scheme, host and port; only the path is then replaced.
        target = resource->url;
        if (path.size() >= URL_TEXT_SIZE || url_set_path(&target, path.c_str(), path.size()) != 0)
            return HTTP_ERR_BAD_REDIRECT;
    }

    // A secure download stays secure: an https address (or an earlier redirect to one) is followed
    // only to https. Plain http, or ftp, whose login, commands and file travel in clear, is
    // refused.
    const UrlInfo* from = resource->redirect != nullptr ? resource->redirect : &resource->url;
    // Must come before the broader test below, which would also catch plain http and report it
    // under the other code.
    if (from->type == URL_TYPE_HTTPS && target.type == URL_TYPE_HTTP)
        return HTTP_ERR_REDIRECT_TO_HTTP;
    if (from->type == URL_TYPE_HTTPS && target.type != URL_TYPE_HTTPS)
        return HTTP_ERR_REDIRECT_INSECURE;

    if (resource->redirect == nullptr) {
        void* p = nullptr;
        int32_t rc = pool_alloc(sizeof(UrlInfo), &p);
        if (rc != 0)
            return rc;
        resource->redirect = static_cast<UrlInfo*>(p);
    }
    *resource->redirect = target;
    return 0;
}
