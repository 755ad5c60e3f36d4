/*
 * Builds HTTP/1.1 request text and turns received header bytes into the fields of an HttpResponse.
 * A request is checked first, then composed in a string, and last copied with its body into a
 * buffer the caller keeps for reuse. For a response the caller takes a header buffer, fills it
 * over one or more receives with a collecting step before further bytes, and parses it once the
 * blank line is there. Many parsed values are pointers into that buffer, so they hold only while
 * its bytes stay in place. Header buffers come from one file-wide slab while it exists, else from
 * the page pool.
 */
#include "engine/net/http/http_message.h"

#include "base/device/device_info.h"
#include "base/memory/pool.h"
#include "base/memory/slab.h"
#include "base/net/netconn.h"
#include "base/status.h"
#include "base/text/codec.h"
#include "base/text/format.h"

#include <cstring>
#include <strings.h>
#include <string>
#include <string_view>

using std::string_view;

namespace {

constexpr uint32_t kHeaderBuffers = 16;
constexpr uint32_t kFirstRequestBuffer = 512;
constexpr size_t kStatusLineLimit = 31;
// Nine digits reach at most 999,999,999, which fits the 32-bit status code.
constexpr size_t kStatusDigits = 9;
// Base64 turns 3 bytes into 4, so the encoded text is the tighter limit: 189 bytes of
// "user:password" become 252 characters and a terminator.
constexpr size_t kCredentialBuffer = 256;

// Allocation and release both choose their allocator by this pointer. It must not change while a
// buffer is out, or a buffer from the page pool would be handed to the slab.
Slab* g_header_slab = nullptr;

// The parameter is unsigned so that bytes from 0x80 up, negative where char is signed, do not
// compare as below 0x20. UTF-8 text therefore passes, while a tab counts as a control byte.
bool is_control(unsigned char c)
{
    return c < 0x20 || c == 0x7F;
}

bool has_control(string_view s)
{
    for (char c : s)
        if (is_control(static_cast<unsigned char>(c)))
            return true;
    return false;
}

string_view view_of(const char* text)
{
    // A string_view must not be made from a null pointer, so "none" becomes an empty view.
    return text != nullptr ? string_view(text) : string_view();
}

// Position of needle in hay, or npos.
size_t find_in(string_view hay, string_view needle, size_t from = 0)
{
    return hay.find(needle, from);
}

bool starts_with(string_view s, string_view prefix)
{
    // substr stops at the end of a shorter text, which then simply compares unequal.
    return s.substr(0, prefix.size()) == prefix;
}

bool is_trim_byte(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

string_view trim_left(string_view s)
{
    while (!s.empty() && is_trim_byte(s.front()))
        s.remove_prefix(1);
    return s;
}

string_view trim_both(string_view s)
{
    s = trim_left(s);
    while (!s.empty() && is_trim_byte(s.back()))
        s.remove_suffix(1);
    return s;
}

// All digits, at least one, no overflow of 64 bits.
bool parse_u64(string_view digits, uint64_t* out)
{
    // An empty text is a failure and not a zero. On each failure `*out` keeps its value.
    if (digits.empty())
        return false;
    uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests value * 10 + d <= 2^64 - 1 without computing the product. At value
        // 1844674407370955161 the digit 5 still passes and gives the largest 64-bit number; the
        // digit 6 lowers the limit to ...160 and is refused.
        if (value > (~0ull - d) / 10)
            return false;
        value = value * 10 + d;
    }
    *out = value;
    return true;
}

// A stored cookie line: "Cookie:" ... CRLF with no other control byte.
bool cookie_line_is_sendable(string_view line)
{
    if (!starts_with(line, "Cookie:") || line.size() < 9 || line.substr(line.size() - 2) != "\r\n")
        return false;
    // The closing CRLF is cut off before the test because it is made of control bytes itself. Any
    // other CR or LF would start a second header line.
    return !has_control(line.substr(0, line.size() - 2));
}

void append_host_port(std::string* out, const HttpRequestFields* f)
{
    out->append(f->host);
    uint32_t default_port = f->secure ? 443 : 80;
    // With `secure` set, port 443 adds nothing and 8443 gives "host:8443"; port 80 is then written
    // too, as it is the default of plain http only.
    if (f->port != default_port) {
        char port[16];
        string_format(port, sizeof port, ":%u", f->port);
        out->append(port);
    }
}

int32_t append_authorization(std::string* out, const HttpRequestFields* f)
{
    if (f->user == nullptr || f->user[0] == '\0' || f->password == nullptr || f->password[0] == '\0')
        return 0;
    char plain[kCredentialBuffer];
    char encoded[kCredentialBuffer];
    int32_t n = string_format(plain, sizeof plain, "%s:%s", f->user, f->password);
    // A count short of both texts and the colon means the pair was cut, and cut credentials must
    // not be sent.
    if (static_cast<size_t>(n) != strlen(f->user) + 1 + strlen(f->password))
        return BUFFER_OVERFLOW;
    int32_t rc = base64_encode_unwrapped(reinterpret_cast<const uint8_t*>(plain), static_cast<size_t>(n),
                                         encoded, sizeof encoded);
    if (rc != 0)
        return rc;
    out->append("Authorization:Basic ");
    out->append(encoded);
    out->append("\r\n");
    return 0;
}

void append_range(std::string* out, const HttpRequestFields* f)
{
    // Leaving here also skips If-Range, which has a meaning only together with a Range line.
    if (f->range_start == HTTP_OPEN_END)
        return;
    if (f->if_range != nullptr && f->if_range[0] != '\0') {
        // The part only if the file is still the one the validator names, else the whole file.
        out->append("If-Range: ");
        out->append(f->if_range);
        out->append("\r\n");
    }
    // The longest line is 56 characters: 13 for "Range: bytes=", two numbers of 20 digits, the
    // dash and CRLF.
    char line[64];
    // `range_end` is the first byte not wanted, while the header names the last one wanted, hence
    // the minus one: start 100 and end 200 give "bytes=100-199". An end of 0 is taken as open, so
    // the subtraction cannot wrap.
    if (f->range_end != 0 && f->range_end != HTTP_OPEN_END)
        string_format(line, sizeof line, "Range: bytes=%llu-%llu\r\n",
                      static_cast<unsigned long long>(f->range_start),
                      static_cast<unsigned long long>(f->range_end - 1));
    else
        string_format(line, sizeof line, "Range: bytes=%llu-\r\n", static_cast<unsigned long long>(f->range_start));
    out->append(line);
}

void append_one_shot_lines(std::string* out, const HttpRequestFields* f)
{
    if (f->accept_gzip)
        out->append("Accept-Encoding: gzip,deflate\r\n");
    char os[VZ_OS_STRING_SIZE] = {};
    int32_t width = 0;
    int32_t height = 0;
    (void)vz_get_os_string(os, sizeof os);  // VZ_OS_STRING_SIZE holds the whole text
    vz_get_screen_size(&width, &height);
    // The 48 spare bytes cover "TE: ", "&", "x", CRLF and two numbers of up to 11 characters, 30
    // in all.
    char line[VZ_OS_STRING_SIZE + 48];
    string_format(line, sizeof line, "TE: %s&%dx%d\r\n", os, width, height);
    out->append(line);
}

// The request text without the body.
int32_t compose_request(const HttpRequestFields* f, bool gateway, std::string* text)
{
    string_view extra = view_of(f->extra_lines);
    text->append(f->post ? "POST " : "GET ");
    if (gateway || f->post) {
        text->append(f->secure ? "https://" : "http://");
        append_host_port(text, f);
    }
    text->append(f->path);
    text->append(" HTTP/1.1\r\n");

    // Through the gateway the target host travels in X-Online-Host and no Host line is written
    // here.
    text->append(gateway ? "X-Online-Host: " : "Host: ");
    append_host_port(text, f);
    text->append("\r\n");

    if (!extra.empty()) {
        // The caller's lines replace ours, but a POST still says how long its body is.
        if (f->post) {
            char line[48];
            string_format(line, sizeof line, "Content-Length: %u\r\n", f->body_length);
            text->append(line);
        }
        text->append(extra);
        // The extra lines bring their own CRLF, so this one forms the blank line that ends the
        // header. Authorization, range, referer, cookie and connection lines are all left out on
        // this path.
        text->append("\r\n");
        return 0;
    }

    int32_t rc = append_authorization(text, f);
    if (rc != 0)
        return rc;
    // The range fields are read for a GET only; a POST ignores them.
    if (f->post) {
        char line[96];
        string_format(line, sizeof line, "Content-Length: %u\r\nContent-Type: application/octet-stream\r\n",
                      f->body_length);
        text->append(line);
    } else {
        append_range(text, f);
    }
    if (f->referer != nullptr && f->referer[0] != '\0') {
        text->append("Referer: ");
        text->append(f->referer);
        text->append("\r\n");
    }
    // The stored line carries its own CRLF, so none is added. An empty one adds nothing, and so
    // does not end the header early.
    if (f->cookie_line != nullptr)
        text->append(f->cookie_line);
    text->append(gateway ? "Connection: close\r\n" : "User-Agent: Mozilla/4.0\r\nConnection: Keep-Alive\r\nAccept: */*\r\n");
    if (f->one_shot)
        append_one_shot_lines(text, f);
    text->append("\r\n");
    return 0;
}

// Every outside text that goes into the request, checked before anything is built.
int32_t check_fields(const HttpRequestFields* f)
{
    // These tests come first because the views made below need non-null texts.
    if (f->path == nullptr || f->host == nullptr || f->host[0] == '\0')
        return INVALID_ARGUMENT;
    string_view path(f->path);
    if (path.size() > HTTP_PATH_LIMIT)
        return HTTP_ERR_URL_TOO_LONG;
    // User and password are not among these texts: they enter the request only in Base64 form.
    if (path.empty() || has_control(path) || has_control(f->host) || has_control(view_of(f->referer)) ||
        has_control(view_of(f->if_range)))
        return HTTP_ERR_UNSAFE_TEXT;
    if (f->cookie_line != nullptr && f->cookie_line[0] != '\0' && !cookie_line_is_sendable(f->cookie_line))
        return HTTP_ERR_UNSAFE_TEXT;
    string_view extra = view_of(f->extra_lines);
    if (!http_lines_are_sendable(extra.data(), extra.size()))
        return HTTP_ERR_UNSAFE_TEXT;
    // A POST without a body may have a null pointer, and a GET ignores the body fields.
    if (f->post && f->body_length != 0 && f->body == nullptr)
        return INVALID_ARGUMENT;
    return 0;
}

// The held bytes, or only the header part of them once its end is known.
string_view held_bytes(const HttpResponse* r)
{
    if (r->header_buffer == nullptr)
        return string_view();
    // Once the blank line is found, the view ends there, so body text that looks like a header
    // line is never matched.
    if (r->body_start != nullptr)
        return string_view(r->header_buffer, static_cast<size_t>(r->body_start - r->header_buffer));
    return string_view(r->header_buffer, r->held);
}

// Finds the header line named exactly `raw_name` (with its leading CRLF) and in it the value;
// sets *out and *out_len when both are there.
void find_raw_value(const HttpResponse* r, string_view raw_name, string_view value, const char** out,
                    uint32_t* out_len)
{
    string_view hay = held_bytes(r);
    // This search respects case, unlike the name lookup in http_parse_header_line, so callers try
    // several spellings where they need to. It starts from the top and meets the first line of
    // that name.
    size_t at = find_in(hay, raw_name);
    if (at == string_view::npos)
        return;
    // The value was cut from the same buffer by the caller, and searching for it behind the name
    // skips the blanks between. An empty value is found right there, which gives a non-null
    // pointer with length 0.
    size_t v = find_in(hay, value, at + raw_name.size());
    if (v == string_view::npos)
        return;
    *out = r->header_buffer + v;
    *out_len = static_cast<uint32_t>(value.size());
}

void apply_content_range(HttpResponse* r, string_view value)
{
    value = trim_both(value);
    size_t slash = value.rfind('/');
    uint64_t total = 0;
    if (slash != string_view::npos && parse_u64(value.substr(slash + 1), &total)) {
        r->total_size = total;
        r->has_total = 1;
    }
    // "bytes first-last/total": the first byte, which a 206 must agree on.
    string_view byte_range = value;
    if (starts_with(byte_range, "bytes")) {
        byte_range = trim_left(byte_range.substr(5));
        size_t dash = byte_range.find('-');
        uint64_t first = 0;
        if (dash != string_view::npos && parse_u64(byte_range.substr(0, dash), &first)) {
            r->range_first = first;
            r->has_range_first = 1;
        }
    }
}

void apply_content_disposition(HttpResponse* r, string_view value)
{
    value = trim_both(value);
    size_t at = value.find("filename=");
    if (at == string_view::npos)
        return;
    string_view name = value.substr(at + 9);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t'))
        name.remove_prefix(1);
    // A quoted name runs to the next quote and may hold a semicolon; without a closing quote the
    // rest of the value is taken. An unquoted one ends at the first semicolon: "filename=a.txt;
    // size=3" gives "a.txt".
    if (!name.empty() && name.front() == '"') {
        name.remove_prefix(1);
        size_t close = name.find('"');
        if (close != string_view::npos)
            name = name.substr(0, close);
    } else {
        name = trim_both(name.substr(0, name.find(';')));
    }
    // The name is not terminated in the buffer, so readers must use the length with it.
    r->file_name = name.data();
    r->file_name_length = static_cast<uint32_t>(name.size());
}

void apply_set_cookie(HttpResponse* r, string_view value)
{
    value = trim_both(value);
    if (value.empty())
        return;
    string_view hay = held_bytes(r);
    size_t at = find_in(hay, "\r\nSet-Cookie:");
    if (at == string_view::npos)
        return;
    // 13 is the length of CRLF and "Set-Cookie:".
    size_t v = find_in(hay, value, at + 13);
    if (v == string_view::npos)
        return;
    // From "Cookie:" inside "Set-Cookie:" to the end of the value: ready to be sent back.
    size_t start = at + 6;
    // With the CRLF at 100 and a 5-byte value at 114, the cookie starts at 106 ("Cookie:") and is
    // 114 + 5 - 106 = 13 bytes long. The line end is not included, though the `cookie_line` of a
    // request must have one.
    r->cookie = r->header_buffer + start;
    r->cookie_length = static_cast<uint32_t>(v + value.size() - start);
}

// The order must follow the HTTP_HEADER_ values, since the index of the matching name selects the
// case in http_apply_header. A value added there without a name here would leave a null entry for
// strlen.
const char* const kHeaderNames[HTTP_HEADER_COUNT] = {
    "Content-Type", "Transfer-Encoding", "Location", "location", "Content-Range", "Content-Length",
    "Accept-Ranges", "Content-Disposition", "Connection", "Last-Modified", "Set-Cookie", "Content-Encoding",
    "ETag",
};

}  // namespace

// ---- Header buffers ----

int32_t http_buffer_pool_create()
{
    // A repeated call keeps the existing slab, because buffers may be out from it.
    if (g_header_slab != nullptr)
        return 0;
    return slab_create(HTTP_HEADER_BUFFER_SIZE, kHeaderBuffers, &g_header_slab);
}

void http_buffer_pool_destroy()
{
    if (g_header_slab != nullptr)
        slab_destroy(g_header_slab);
    g_header_slab = nullptr;
}

int32_t http_buffer_alloc(char** out)
{
    void* p = nullptr;
    int32_t rc = g_header_slab != nullptr ? slab_alloc(g_header_slab, &p) : pool_alloc(HTTP_HEADER_BUFFER_SIZE, &p);
    *out = rc == 0 ? static_cast<char*>(p) : nullptr;
    return rc;
}

void http_buffer_free(char** buffer)
{
    if (*buffer == nullptr)
        return;
    if (g_header_slab != nullptr)
        slab_free(g_header_slab, *buffer);
    else
        pool_free(*buffer);
    *buffer = nullptr;
}

// ---- Request ----

bool http_has_control(const char* text, size_t length)
{
    return text != nullptr && has_control(string_view(text, length));
}

bool http_lines_are_sendable(const char* text, size_t length)
{
    // Each turn of the loop checks one line and removes it with its CRLF. Text left without a CRLF
    // is refused, and so is an empty line, which has no colon and would end the header early.
    string_view lines = text != nullptr ? string_view(text, length) : string_view();
    while (!lines.empty()) {
        size_t end = lines.find("\r\n");
        if (end == string_view::npos)
            return false;
        string_view line = lines.substr(0, end);
        size_t colon = line.find(':');
        if (colon == string_view::npos || colon == 0 || has_control(line))
            return false;
        // 14 is the length of "Content-Length". A second length that differed from the builder's
        // would leave the end of the body in doubt.
        if (colon == 14 && strncasecmp(line.data(), "Content-Length", 14) == 0)
            return false;
        lines.remove_prefix(end + 2);
    }
    return true;
}

int32_t http_build_request(char** buffer, uint32_t* buffer_size, const HttpRequestFields* fields,
                           uint32_t* out_length)
{
    if (buffer == nullptr || buffer_size == nullptr || fields == nullptr || out_length == nullptr)
        return INVALID_ARGUMENT;
    int32_t rc = check_fields(fields);
    if (rc != 0)
        return rc;
    bool gateway = (netconn_get_net_type() & NETCONN_WAP_BIT) != 0;
    // Composing in a string first gives the exact size before the caller's buffer is touched, so
    // an error up to here leaves that buffer intact.
    std::string text;
    rc = compose_request(fields, gateway, &text);
    if (rc != 0)
        return rc;

    uint32_t body_length = fields->post ? fields->body_length : 0;
    // Added in 64 bits so that a large body cannot wrap the sum; the extra byte is for the
    // terminator, which `*out_length` does not count.
    uint64_t needed = static_cast<uint64_t>(text.size()) + body_length + 1;
    if (needed > UINT32_MAX)
        return INVALID_ARGUMENT;
    if (*buffer == nullptr || *buffer_size < needed) {
        // Read before the release below, which clears the pointer. A first request of 300 bytes
        // gets 512; a later one of 700 replaces that buffer with exactly 700.
        bool first = *buffer == nullptr;
        // The old text is not kept, as all of it is written anew. The fields must not point into
        // this buffer, since the body is copied only after the release. If the allocation then
        // fails, the caller holds a null buffer of size 0.
        http_request_buffer_free(buffer, buffer_size);
        uint32_t size = static_cast<uint32_t>(needed);
        if (first && size < kFirstRequestBuffer)
            size = kFirstRequestBuffer;
        void* p = nullptr;
        rc = pool_alloc(size, &p);
        if (rc != 0)
            return rc;
        *buffer = static_cast<char*>(p);
        *buffer_size = size;
    }
    memcpy(*buffer, text.data(), text.size());
    if (body_length != 0)
        memcpy(*buffer + text.size(), fields->body, body_length);
    (*buffer)[text.size() + body_length] = '\0';
    *out_length = static_cast<uint32_t>(text.size() + body_length);
    return 0;
}

void http_request_buffer_free(char** buffer, uint32_t* buffer_size)
{
    if (*buffer != nullptr)
        pool_free(*buffer);
    *buffer = nullptr;
    *buffer_size = 0;
}

// ---- Response ----

void http_response_reset(HttpResponse* response)
{
    // Must come before the fields are cleared, or the buffer would be lost. The pointer is read
    // here, so a new HttpResponse has to be zeroed before its first reset.
    http_buffer_free(&response->header_buffer);
    *response = HttpResponse{};
    // These three are the answers for a header that is absent; http_apply_header changes them only
    // when the line is there.
    response->range_support = 1;
    response->keep_alive = 1;
    response->not_html = 1;
}

int32_t http_response_take_buffer(HttpResponse* response)
{
    // A buffer already held stays with its bytes, so the call may be repeated between receives.
    if (response->header_buffer != nullptr)
        return 0;
    int32_t rc = http_buffer_alloc(&response->header_buffer);
    if (rc != 0)
        return rc;
    response->capacity = HTTP_HEADER_BUFFER_SIZE;
    response->held = 0;
    return 0;
}

void http_collect_header(HttpResponse* response)
{
    char* buf = response->header_buffer;
    if (buf == nullptr)
        return;
    string_view held(buf, response->held);
    size_t at = held.find("HTTP/");
    if (at == string_view::npos) {
        // Keep a tail that may be the start of "HTTP/" cut by the receive.
        size_t keep = 0;
        // Tries the longest tail first, from 4 bytes, one less than "HTTP/". For "junkHT" the
        // lengths 4 and 3 fail and 2 matches, so "HT" moves to the front and `held` becomes 2.
        for (size_t n = 4; n > 0; --n) {
            if (held.size() >= n && held.substr(held.size() - n) == string_view("HTTP/").substr(0, n)) {
                keep = n;
                break;
            }
        }
        memmove(buf, buf + held.size() - keep, keep);
        response->held = static_cast<uint32_t>(keep);
        return;
    }
    memmove(buf, buf + at, held.size() - at);
    size_t size = held.size() - at;

    // Drop every complete Set-Cookie line (the status line never is one).
    size_t pos = 0;
    while (pos < size) {
        const char* nl = static_cast<const char*>(memchr(buf + pos, '\n', size - pos));
        // A line without its line feed stays, since the rest of it is still to be received.
        if (nl == nullptr)
            break;
        size_t next = static_cast<size_t>(nl - buf) + 1;
        // The loop runs over all held bytes, so this belongs before the header is complete, while
        // no body is in the buffer. A cookie line removed here never reaches the parser.
        if (pos > 0 && size - pos >= 11 && memcmp(buf + pos, "Set-Cookie:", 11) == 0) {
            memmove(buf + pos, buf + next, size - next);
            size -= next - pos;
            // `pos` stays where it is because the next line has just moved there; advancing would
            // skip it.
            continue;
        }
        pos = next;
    }
    response->held = static_cast<uint32_t>(size);
}

int32_t http_find_line_end(const char* text, size_t length, size_t* offset)
{
    for (size_t i = 0; i < length; ++i) {
        if (text[i] != '\n')
            continue;
        // A line feed at the very end of the text has no next byte and counts as a line end, so a
        // caller must pass text that is not cut before a possible continuation.
        if (i + 1 < length && (text[i + 1] == ' ' || text[i + 1] == '\t'))
            continue;
        *offset = i;
        return 0;
    }
    return -1;
}

int32_t http_parse_status_line(HttpResponse* response, const char* line, size_t length)
{
    string_view s(line, length < kStatusLineLimit ? length : kStatusLineLimit);
    size_t blank = s.find(' ');
    if (s.find("HTTP") == string_view::npos || blank == string_view::npos || blank + 2 > s.size())
        return HTTP_ERR_BAD_STATUS_LINE;
    // Starts one character after the code's first, so two blanks in a row do not pass as an empty
    // code. In "HTTP/1.1 200 OK" the first blank is at 8, this finds the one at 12, and the loop
    // reads 200.
    size_t end = s.find_first_of(" \r", blank + 2);
    if (end == string_view::npos)
        return HTTP_ERR_BAD_STATUS_LINE;
    uint32_t code = 0;
    for (size_t i = blank + 1; i < s.size() && i < blank + 1 + kStatusDigits; ++i) {
        if (s[i] < '0' || s[i] > '9')
            break;
        code = code * 10 + static_cast<uint32_t>(s[i] - '0');
    }
    // Also reached when the first character after the blank is not a digit.
    if (code == 0)
        return HTTP_ERR_BAD_STATUS_CODE;
    response->status = code;
    return 0;
}

void http_apply_header(HttpResponse* r, int32_t index, const char* value_text, size_t length)
{
    string_view value(value_text, length);
    switch (index) {
    case HTTP_HEADER_CONTENT_TYPE: {
        string_view v = trim_left(value);
        // A prefix is enough, so "text/html; charset=utf-8" counts as HTML.
        r->not_html = starts_with(v, "text/html") ? 0 : 1;
        if (v.find("vnd.wap.") != string_view::npos)
            r->wap_content = 1;
        break;
    }
    case HTTP_HEADER_TRANSFER_ENCODING:
        if (starts_with(trim_left(value), "chunked"))
            r->chunked = 1;
        break;
    case HTTP_HEADER_LOCATION:
    case HTTP_HEADER_LOCATION_LOWER:
        // Names match in any case, so "location" meets the first entry: both spellings are
        // searched, or a lower-case Location could never be followed.
        find_raw_value(r, "\r\nLocation:", trim_both(value), &r->location, &r->location_length);
        if (r->location == nullptr)
            find_raw_value(r, "\r\nlocation:", trim_both(value), &r->location, &r->location_length);
        break;
    case HTTP_HEADER_CONTENT_RANGE:
        apply_content_range(r, value);
        break;
    case HTTP_HEADER_CONTENT_LENGTH: {
        uint64_t n = 0;
        // A number that does not parse, or exceeds 64 bits, leaves `has_length` at 0, as if the
        // header were absent.
        if (parse_u64(trim_both(value), &n)) {
            r->content_length = n;
            r->has_length = 1;
        }
        break;
    }
    case HTTP_HEADER_ACCEPT_RANGES:
        r->range_support = starts_with(trim_left(value), "bytes") ? 1 : 0;
        break;
    case HTTP_HEADER_CONTENT_DISPOSITION:
        apply_content_disposition(r, value);
        break;
    case HTTP_HEADER_CONNECTION:
        if (starts_with(trim_left(value), "close"))
            r->keep_alive = 0;
        break;
    case HTTP_HEADER_LAST_MODIFIED:
        find_raw_value(r, "\r\nLast-Modified:", trim_both(value), &r->last_modified, &r->last_modified_length);
        break;
    case HTTP_HEADER_SET_COOKIE:
        apply_set_cookie(r, value);
        break;
    case HTTP_HEADER_CONTENT_ENCODING:
        find_raw_value(r, "\r\nContent-Encoding:", trim_both(value), &r->content_encoding,
                       &r->content_encoding_length);
        break;
    case HTTP_HEADER_ETAG:
        // Names match in any case: the value is found after either spelling.
        for (const char* spelling : {"\r\nETag:", "\r\nEtag:", "\r\netag:", "\r\nETAG:"}) {
            // Stops at the first spelling that is found, and keeps that tag if another ETag line
            // follows.
            if (r->etag == nullptr)
                find_raw_value(r, spelling, trim_both(value), &r->etag, &r->etag_length);
        }
        break;
    default:
        break;
    }
}

int32_t http_parse_header_line(HttpResponse* response, const char* line, size_t length)
{
    string_view s(line, length);
    size_t colon = s.find(':');
    if (colon == string_view::npos || colon == 0 || colon + 1 >= s.size())
        return HTTP_ERR_BAD_HEADER_LINE;
    string_view name = s.substr(0, colon);
    for (int32_t i = 0; i < HTTP_HEADER_COUNT; ++i) {
        // The lengths are compared first because strncasecmp looks only at the given count:
        // "Content" alone would otherwise match "Content-Type".
        if (name.size() == strlen(kHeaderNames[i]) && strncasecmp(name.data(), kHeaderNames[i], name.size()) == 0) {
            // The value is passed as a pointer into the header buffer, blanks included; the
            // handlers trim it.
            http_apply_header(response, i, line + colon + 1, length - colon - 1);
            break;
        }
    }
    return 0;
}

int32_t http_parse_response_header(HttpResponse* response)
{
    if (response->header_buffer == nullptr)
        return HTTP_ERR_HEADER_INCOMPLETE;
    string_view held(response->header_buffer, response->held);
    size_t start = held.find("HTTP/");
    if (start == string_view::npos)
        return HTTP_ERR_HEADER_INCOMPLETE;
    // The returns for an incomplete header change nothing in the response, so the call can be
    // repeated after each receive. The CRLF form of the blank line is looked for first, the bare
    // line feed form only if it is absent.
    size_t end = held.find("\r\n\r\n", start);
    size_t body = 0;
    size_t lines_end = 0;  // after the line feed of the last header line
    if (end != string_view::npos) {
        // With the match at 100, the body starts at 104 and the header lines end at 102: the last
        // line keeps its own CRLF, and the blank line stays out.
        body = end + 4;
        lines_end = end + 2;
    } else {
        end = held.find("\n\n", start);
        if (end == string_view::npos)
            return HTTP_ERR_HEADER_INCOMPLETE;
        body = end + 2;
        lines_end = end + 1;
    }
    // Set before the lines are parsed, because held_bytes uses it to keep the value searches out
    // of the body.
    response->body_start = response->header_buffer + body;
    response->body_held = static_cast<uint32_t>(held.size() - body);

    const char* text = response->header_buffer + start;
    size_t text_len = lines_end - start;
    // Cannot be null: the range ends just after a line feed.
    const char* nl = static_cast<const char*>(memchr(text, '\n', text_len));
    size_t status_len = static_cast<size_t>(nl - text);
    int32_t rc = http_parse_status_line(response, text, status_len);
    if (rc != 0)
        return rc;

    size_t pos = status_len + 1;
    while (pos < text_len) {
        size_t off = 0;
        if (http_find_line_end(text + pos, text_len - pos, &off) != 0)
            break;
        size_t len = off;
        if (len > 0 && text[pos + len - 1] == '\r')
            --len;
        if (len < HTTP_HEADER_BUFFER_SIZE)
            (void)http_parse_header_line(response, text + pos, len);  // a bad line is skipped
        // Advances by `off` and not `len`, which may have lost the CR; the one more steps over the
        // line feed.
        pos += off + 1;
    }
    return 0;
}
