/*
 * Turns a link's text into a filled DownloadRequest and releases such records singly, in chains or
 * in stacked batches. app_request_fill first gives the text to app_parse_portal_link, which cuts
 * it at '&' and passes the segments it recognises to helpers; when that yields no URL, the text
 * itself becomes the URL. Texts are stored through set_text as pool blocks the request owns, so
 * the five text pointers of a new record must be null before it is first passed in.
 */
#include "app/shell/request.h"

#include "base/status.h"
#include "base/trace/trace.h"

#include "base/memory/pool.h"
#include "base/net/url.h"
#include "base/text/codec.h"

#include <cctype>
#include <cstring>

namespace {

constexpr char kScheme[] = "korvane%3A%2F%2F";
constexpr size_t kSchemeLength = sizeof kScheme - 1;
constexpr char kKey[] = "choose_key=";
constexpr char kCid[] = "choose_cid=";
constexpr size_t kCidDigits = 40;
constexpr size_t kDecodeSize = 512;  // the decoding buffers

// A NUL-terminated copy of n bytes in the UI-side pool; null when memory is short.
char* copy_text(const char* text, size_t n)
{
    void* block = nullptr;
    if (ui_pool_alloc(n + 1, &block) != 0) {
        KV_TRACE(TRACE_APP, "download request: no memory for a text of %u bytes", unsigned(n));
        return nullptr;
    }
    std::memcpy(block, text, n);
    static_cast<char*>(block)[n] = '\0';
    return static_cast<char*>(block);
}

// Replaces a text field; false when memory is short.
bool set_text(char** field, const char* text, size_t n)
{
    // The copy is made before the old block is freed, so a failed allocation leaves the field as
    // it was, and text may point into the old value.
    char* copy = copy_text(text, n);
    if (!copy)
        return false;
    (void)ui_pool_free_nonnull(*field);
    *field = copy;
    return true;
}

bool starts_with(const char* text, size_t n, const char* prefix)
{
    size_t p = std::strlen(prefix);
    return n >= p && std::memcmp(text, prefix, p) == 0;
}

// The position of the scheme in the text, ignoring case; n when it is not there.
size_t find_scheme(const char* text, size_t n)
{
    // The bound keeps the comparison inside a text that need not be terminated: with 16 scheme
    // characters and n = 20, i runs from 0 to 4.
    for (size_t i = 0; i + kSchemeLength <= n; ++i) {
        size_t j = 0;
        while (j < kSchemeLength &&
               std::tolower(static_cast<unsigned char>(text[i + j])) ==
                   std::tolower(static_cast<unsigned char>(kScheme[j])))
            ++j;
        if (j == kSchemeLength)
            return i;
    }
    return n;
}

// The URL inside an encoded link segment; false when memory is short. *url_length stays as it
// was when the segment carries no URL.
bool take_link(const char* segment, size_t n, DownloadRequest* request, size_t* url_length)
{
    char decoded[kDecodeSize] = {};
    // The segment is decoded with its scheme, because app_request_take_link skips the ten decoded
    // scheme characters itself. True here means only that memory did not run out.
    if (n >= kDecodeSize || url_percent_decode(segment, n, decoded, sizeof decoded) < 0)
        return true;  // refused by the decoder: nothing decoded
    return app_request_take_link(decoded, request, url_length) == 0;
}

bool take_key(const char* segment, size_t n, DownloadRequest* request)
{
    const char* value = segment + sizeof kKey - 1;
    size_t length = n - (sizeof kKey - 1);
    char decoded[kDecodeSize] = {};
    // A value of 512 bytes or more is not decoded and a failed decode is cut to nothing; both
    // store an empty name, not null.
    if (length < kDecodeSize && url_percent_decode(value, length, decoded, sizeof decoded) < 0)
        decoded[0] = '\0';
    return set_text(&request->file_name, decoded, std::strlen(decoded));
}

bool take_cid(const char* segment, size_t n, DownloadRequest* request)
{
    const char* value = segment + sizeof kCid - 1;
    size_t length = n - (sizeof kCid - 1);
    if (length < kCidDigits)
        return true;
    // Only the first 40 characters are tested and stored, so whatever follows them in the segment
    // is dropped.
    for (size_t i = 0; i < kCidDigits; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(value[i])))
            return true;
    return set_text(&request->content_id, value, kCidDigits);
}

}  // namespace

void app_request_clear(DownloadRequest* request)
{
    if (!request)
        return;
    char** fields[] = {&request->content_id, &request->url, &request->file_name,
                       &request->referer, &request->cookie};
    for (char** field : fields) {
        (void)ui_pool_free_nonnull(*field);
        *field = nullptr;
    }
}

void app_request_free(DownloadRequest* request)
{
    app_request_clear(request);
    (void)ui_pool_free(request);
}

void app_request_free_chain(DownloadRequest* first)
{
    while (first) {
        DownloadRequest* next = first->next;
        app_request_free(first);
        first = next;
    }
}

void app_request_free_batches(RequestBatch* top)
{
    while (top) {
        RequestBatch* below = top->previous;
        app_request_free_chain(top->first);
        (void)ui_pool_free(top);
        top = below;
    }
}

int32_t app_parse_portal_link(const char* text, size_t length, DownloadRequest* request,
                              size_t* out_length)
{
    if (!text || !request || !out_length)
        return INVALID_ARGUMENT;
    *out_length = 0;
    size_t at = find_scheme(text, length);
    if (at == length)
        return 0;
    // Clearing waits until a scheme is found. The search ignores case but the segment test below
    // does not, so a scheme in another case clears the request while its segment yields no URL.
    app_request_clear(request);
    size_t url_length = 0;
    while (at < length) {
        const char* end = static_cast<const char*>(std::memchr(text + at, '&', length - at));
        // n leaves out the '&' and the step of n + 1 passes it: from at = 20 with '&' at 60, n is
        // 40 and the next segment starts at 61. After the last segment at is length + 1, which
        // ends the loop.
        size_t n = (end ? size_t(end - text) : length) - at;
        const char* segment = text + at;
        bool ok = true;
        if (starts_with(segment, n, kScheme))
            ok = take_link(segment, n, request, &url_length);
        else if (starts_with(segment, n, kKey))
            ok = take_key(segment, n, request);
        else if (starts_with(segment, n, kCid))
            ok = take_cid(segment, n, request);
        if (!ok) {
            app_request_clear(request);
            return OUT_OF_MEMORY;
        }
        at += n + 1;
    }
    *out_length = url_length;
    return 0;
}

int32_t app_request_fill(const char* text, size_t length, const char* referer,
                         size_t referer_length, const char* cookie, size_t cookie_length,
                         DownloadRequest* request, size_t* out_length)
{
    if (!request || !out_length || !text)
        return INVALID_ARGUMENT;
    int32_t rc = app_parse_portal_link(text, length, request, out_length);
    if (rc != 0 || *out_length != 0)
        return rc;
    // The parse may have stored a name or content id without finding a URL; they must not stay
    // beside the raw text.
    app_request_clear(request);
    bool ok = set_text(&request->url, text, length) &&
              (referer_length == 0 || set_text(&request->referer, referer, referer_length)) &&
              (cookie_length == 0 || set_text(&request->cookie, cookie, cookie_length));
    if (!ok) {
        app_request_clear(request);
        return OUT_OF_MEMORY;
    }
    *out_length = length;
    return 0;
}

int32_t app_request_take_link(const char* link, DownloadRequest* request, size_t* url_length)
{
    if (!link || !request || !url_length)
        return INVALID_ARGUMENT;
    // "korvane://" then the base64 text.
    if (std::strlen(link) < 10)
        return 0;
    uint8_t text[kDecodeSize] = {};
    size_t count = 0;
    // With count = 30 the URL is the 26 bytes from byte 2 on. Testing count < 4 first keeps the
    // unsigned count - 4 from wrapping; exactly 4 stores an empty URL of length 0, which
    // app_request_fill takes as no URL.
    if (base64_decode(link + 10, text, sizeof text, &count) != 0 || count < 4)
        return 0;  // no room for the two marker characters at each end
    if (!set_text(&request->url, reinterpret_cast<const char*>(text) + 2, count - 4))
        return OUT_OF_MEMORY;
    *url_length = count - 4;
    return 0;
}

int32_t app_request_set_text(char** field, const char* text)
{
    if (!field || !text)
        return INVALID_ARGUMENT;
    return set_text(field, text, std::strlen(text)) ? 0 : OUT_OF_MEMORY;
}
