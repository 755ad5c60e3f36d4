// HTTP/1.1 messages of the HTTP pipe and the one-shot HTTP service: the request text (direct and
// WAP-gateway forms), the collection of the response header over several receives and its
// parsing into an HttpResponse.
//
// Header names are matched without regard to case, values as written. Whether the connection
// goes through the WAP gateway is read from the connection layer at every build.
//
// No byte below 0x20 and no 0x7F from a path, host, referer, cookie line or extra header line
// reaches the request: such a request is refused (HTTP_ERR_UNSAFE_TEXT), so nothing from outside
// can start a header line or a request of its own.
#pragma once

#include "engine/net/http/http_status.h"

#include <cstddef>
#include <cstdint>

// Header buffers: an answer's header may fill 16 KiB (long cookies and security policies are
// common); one byte more ends the text. A longer header fails the answer (HTTP_ERR_PROTOCOL).
inline constexpr uint32_t HTTP_HEADER_LIMIT = 16384;
inline constexpr uint32_t HTTP_HEADER_BUFFER_SIZE = HTTP_HEADER_LIMIT + 1;
// Longest request path the builder takes (a redirect may name a path of 2 KiB).
inline constexpr size_t HTTP_PATH_LIMIT = 2048;
// "First byte not asked for" of an open range, and the range start that asks for no Range line.
inline constexpr uint64_t HTTP_OPEN_END = ~0ull;

// ---- Header buffers ----
// A slab of 16 buffers of HTTP_HEADER_BUFFER_SIZE bytes (a dry slab falls back to the page
// pool), made at the HTTP pipe module's start. Header and pending buffers come from it.

[[nodiscard]] int32_t http_buffer_pool_create();
void http_buffer_pool_destroy();
// 0 with a buffer, or the allocation error.
[[nodiscard]] int32_t http_buffer_alloc(char** out);
// Gives a buffer back and clears the pointer; a null buffer is harmless.
void http_buffer_free(char** buffer);

// ---- Request ----

// What one request carries. Texts are terminated; null and "" both mean "none".
struct HttpRequestFields {
    const char* path;           // from the first '/', at most HTTP_PATH_LIMIT bytes
    const char* referer;
    const char* host;
    uint32_t port;              // written after the host unless it is the scheme's default
    int32_t secure;             // https: the absolute form says "https://" and 443 is the default
    const char* user;           // Basic authorization when user and password are both non-empty
    const char* password;
    const char* cookie_line;    // "Cookie: ...\r\n", sent as stored
    uint64_t range_start;       // HTTP_OPEN_END: no Range line
    uint64_t range_end;         // first byte not asked for; 0 or HTTP_OPEN_END: open range
    int32_t one_shot;           // one-shot service request: the TE line (and gzip) follow
    const char* extra_lines;    // caller's header lines, each ending in CRLF
    int32_t post;
    const uint8_t* body;        // POST body
    uint32_t body_length;
    int32_t accept_gzip;        // one-shot only: offer gzip and deflate
    const char* if_range;       // a validator (an entity tag or a date) sent as If-Range with a
                                // Range line; null or empty: none
};

// Builds the request text, followed by the body for a POST, into *buffer (its size in
// *buffer_size): reused when large enough, else released (pointer and size cleared) and replaced
// by one of exactly the needed size (a first buffer at least 512 bytes) from the page pool.
// *out_length = text length + body length. 0; HTTP_ERR_URL_TOO_LONG for a path over
// HTTP_PATH_LIMIT bytes; HTTP_ERR_UNSAFE_TEXT for a control byte in a text, a cookie line that
// does not start with "Cookie:" or extra lines that are not whole header lines (or carry their
// own Content-Length); INVALID_ARGUMENT for a missing path, host or output; or the allocation or
// encoding error. A refused request leaves the buffer as it was.
[[nodiscard]] int32_t http_build_request(char** buffer, uint32_t* buffer_size,
                                         const HttpRequestFields* fields, uint32_t* out_length);
// Releases a request buffer from http_build_request and clears pointer and size.
void http_request_buffer_free(char** buffer, uint32_t* buffer_size);

// True when the text holds a byte below 0x20 or 0x7F.
bool http_has_control(const char* text, size_t length);
// True when the text is whole header lines ("name: value" and CRLF each) with no other control
// byte and no Content-Length among them (the builder writes that one). An empty text is.
bool http_lines_are_sendable(const char* text, size_t length);

// ---- Response ----

// One response header and what it says. Pointers point into the header buffer and are valid
// until the response is reset.
struct HttpResponse {
    char* header_buffer;               // from the header buffer slab, or null
    uint32_t capacity;                 // HTTP_HEADER_BUFFER_SIZE once a buffer is taken
    uint32_t held;                     // bytes in the buffer
    uint32_t status;                   // status code
    uint32_t not_html;                 // 1 unless Content-Type begins with "text/html"
    uint32_t chunked;                  // 1 when Transfer-Encoding begins with "chunked"
    const char* location;              // value of Location
    uint32_t reserved;                 // 0
    uint64_t total_size;               // the number after the last '/' of Content-Range
    uint64_t content_length;           // Content-Length
    uint32_t range_support;            // 1 unless Accept-Ranges is there and not "bytes..."
    const char* file_name;             // Content-Disposition "filename=" value
    uint32_t keep_alive;               // 1 unless Connection begins with "close"
    const char* last_modified;         // value of Last-Modified
    const char* cookie;                // "Cookie:" and the Set-Cookie value, inside that line
    const char* content_encoding;      // value of Content-Encoding
    const char* body_start;            // first byte after the blank line
    uint32_t body_held;                // body bytes that arrived with the header
    uint32_t has_total;                // the Content-Range total was read
    uint32_t has_length;               // Content-Length was read
    uint32_t location_length;
    uint32_t file_name_length;         // the whole value (the resource shortens a long one)
    uint32_t last_modified_length;
    uint32_t cookie_length;
    uint32_t content_encoding_length;
    uint32_t wap_content;              // 1 when Content-Type contains "vnd.wap."
    uint64_t range_first;              // first byte of Content-Range
    uint32_t has_range_first;          // range_first was read
    const char* etag;                  // value of ETag
    uint32_t etag_length;
};

// Header names read, in table order (the index is the handler's).
enum : int32_t {
    HTTP_HEADER_CONTENT_TYPE = 0,
    HTTP_HEADER_TRANSFER_ENCODING = 1,
    HTTP_HEADER_LOCATION = 2,
    HTTP_HEADER_LOCATION_LOWER = 3,
    HTTP_HEADER_CONTENT_RANGE = 4,
    HTTP_HEADER_CONTENT_LENGTH = 5,
    HTTP_HEADER_ACCEPT_RANGES = 6,
    HTTP_HEADER_CONTENT_DISPOSITION = 7,
    HTTP_HEADER_CONNECTION = 8,
    HTTP_HEADER_LAST_MODIFIED = 9,
    HTTP_HEADER_SET_COOKIE = 10,
    HTTP_HEADER_CONTENT_ENCODING = 11,
    HTTP_HEADER_ETAG = 12,
    HTTP_HEADER_COUNT = 13,
};

// Gives the header buffer back to its slab and clears every field; range support, keep alive
// and not HTML become 1.
void http_response_reset(HttpResponse* response);
// Takes a header buffer for a response that has none. 0 or the allocation error.
[[nodiscard]] int32_t http_response_take_buffer(HttpResponse* response);
// Prepares the buffer before more header bytes are received: everything before "HTTP/" is
// dropped (the buffer is emptied when it holds none, keeping only a tail that may begin it), then
// every complete "Set-Cookie:" line is removed to keep room.
void http_collect_header(HttpResponse* response);
// 0 when the header is complete and parsed; HTTP_ERR_HEADER_INCOMPLETE while it is not;
// HTTP_ERR_BAD_STATUS_LINE or HTTP_ERR_BAD_STATUS_CODE for a bad status line. Lines that do
// not parse are skipped.
[[nodiscard]] int32_t http_parse_response_header(HttpResponse* response);
// The status line (without its line feed): it must hold "HTTP", a blank, and a blank or CR after
// at least one more character (HTTP_ERR_BAD_STATUS_LINE); the code is the number after the
// first blank (0: HTTP_ERR_BAD_STATUS_CODE). Only its first 31 characters are looked at.
[[nodiscard]] int32_t http_parse_status_line(HttpResponse* response, const char* line,
                                             size_t length);
// One header line (without its line end) inside the header buffer: split at its first ':'
// (HTTP_ERR_BAD_HEADER_LINE when there is none, or it is first or last) and handed to the
// handler of its name, if it has one. 0.
[[nodiscard]] int32_t http_parse_header_line(HttpResponse* response, const char* line,
                                             size_t length);
// Applies the value (inside the header buffer, untrimmed) of header `index`.
void http_apply_header(HttpResponse* response, int32_t index, const char* value, size_t length);
// 0 with the offset of the next line feed in text[0, length) that is not followed by a blank or
// tab (continuation lines belong to their header line); -1 when there is none.
[[nodiscard]] int32_t http_find_line_end(const char* text, size_t length, size_t* offset);
