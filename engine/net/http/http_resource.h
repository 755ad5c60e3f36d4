// HttpResource: one HTTP or HTTPS source of a download (the origin URL, a mirror, a CDN URL).
// It holds the parsed URL, the redirect target, the cookie line, referer, extra header lines
// and POST body its requests carry, and what responses taught about it. Engine thread only.
//
// Cookies: one cookie line, kept for the host it belongs to (the URL's host for a caller's line,
// the answering host for a Set-Cookie of a redirect) and sent only to that host. A Set-Cookie is
// kept as "name=value" alone; its attributes are not sent back.
#pragma once

#include "base/net/url.h"
#include "engine/net/http/http_status.h"
#include "engine/net/resource.h"

#include <cstddef>
#include <cstdint>

// Longest file name kept from a response.
inline constexpr size_t HTTP_RESOURCE_FILE_NAME_LIMIT = 247;

struct HttpResource {
    Resource head;                   // kind RESOURCE_KIND_HTTP
    UrlInfo url;                     // the source
    UrlInfo* redirect;               // the redirect target, allocated at the first redirect
    char* cookie_line;               // "Cookie: ...\r\n", or null
    char cookie_host[URL_HOST_SIZE]; // the host the cookie line belongs to
    char* referer;                   // or null
    char* file_name;                 // Content-Disposition name of the last good response, or null
    char* extra_lines;               // caller's header lines ending in CRLF, or null
    uint8_t* body;                   // POST body, or null
    uint32_t body_length;
    uint32_t post;                   // set together with the body
    uint64_t size_seen;              // file size reported by the last response, 0 while unknown
    uint32_t redirected_connections; // connections made to the redirect target
    uint32_t origin;                 // 1 for the task's origin resource
    uint32_t chunked_seen;           // a response used chunked transfer coding
    uint32_t range_support;          // 1 until a response shows ranges are not honoured
    uint32_t keep_alive;             // 1 until a response says "close"
    uint32_t accept_gzip;            // one-shot requests offer gzip and deflate
};

// Resources come from a slab of 10 made at the HTTP pipe module's start. The referer rule's
// two domain suffixes are read there too (settings http_data_pipe.referer_hidden_domain_1 and _2).
[[nodiscard]] int32_t http_resource_module_init();
void http_resource_module_uninit();

// 0 with a new resource, or HTTP_ERR_INVALID_URL: the URL must be 1 to 511 bytes and parse as
// http or https. The referer is kept only when it holds no control byte and parses as a URL
// whose host contains neither hidden domain. The allocation error when the slab and pool refuse.
[[nodiscard]] int32_t http_resource_create(const char* url, size_t length, const char* referer,
                                           size_t referer_length, uint32_t origin,
                                           HttpResource** out);
// Frees the texts, the redirect target and the record; clears the caller's pointer.
void http_resource_destroy(HttpResource** resource);

// True for an HTTP pipe's error that is the server's own answer refusing the file: 400 or 404
// (after every path form), 407, a redirect without a usable target or one too many, or another
// error status (4xx, 5xx) passed on as its number. Failures of the network, of one answer's body
// and a busy server (502, 503) are not.
bool http_error_is_refusal(uint32_t error);

// The caller's cookie line (kept for the URL's host): the old line is dropped; the new one is
// kept only when it begins "Cookie:" (CRLF appended when it does not end in a line feed).
// HTTP_ERR_UNSAFE_TEXT, keeping nothing, for a control byte inside it.
[[nodiscard]] int32_t http_resource_set_cookie(HttpResource* resource, const char* text,
                                               size_t length);
// A redirect's Set-Cookie ("Cookie:" followed by the Set-Cookie value, as the response holds
// it) from `host`: kept as "Cookie: name=value\r\n" for that host. A value without a name, or
// with a control byte, drops the old line and keeps nothing.
// 0 also when nothing is kept; the allocation error.
[[nodiscard]] int32_t http_resource_take_set_cookie(HttpResource* resource, const char* span,
                                                    size_t length, const char* host);
// The cookie line to send to `host`, or null.
const char* http_resource_cookie_for(const HttpResource* resource, const char* host);
// The caller's extra header lines (whole lines ending in CRLF, no control byte otherwise, no
// Content-Length): HTTP_ERR_UNSAFE_TEXT, keeping nothing, for others. An empty text drops them.
[[nodiscard]] int32_t http_resource_set_extra_header(HttpResource* resource, const char* text,
                                                     size_t length);
// INVALID_ARGUMENT for an empty body; sets the POST flag.
[[nodiscard]] int32_t http_resource_set_post_data(HttpResource* resource, const uint8_t* bytes,
                                                  size_t length);
void http_resource_set_accept_gzip(HttpResource* resource, uint32_t on);
// Keeps at most HTTP_RESOURCE_FILE_NAME_LIMIT bytes, a longer name shortened with its extension
// kept (filename_shorten). 0 or the allocation error.
[[nodiscard]] int32_t http_resource_set_file_name(HttpResource* resource, const char* text,
                                                  size_t length);

// Accessors.
const UrlInfo* http_resource_url(const HttpResource* resource);  // null when it has no host
const UrlInfo* http_resource_redirect(const HttpResource* resource);
const char* http_resource_referer(const HttpResource* resource);
const char* http_resource_cookie(const HttpResource* resource);
const char* http_resource_extra_header(const HttpResource* resource);
uint32_t http_resource_range_support(const HttpResource* resource);
uint32_t http_resource_accept_gzip(const HttpResource* resource);

// A local file name for the download (buffer of `size` bytes, URL_FILE_NAME_SIZE suffices): 1
// with a valid name, else 0. The first applicable source only: the Content-Disposition name with
// a known extension; else, for a URL with a query, the redirect target's file name when it has
// no query and a known extension; else the URL's file name with a known extension. Without one
// and with fallback allowed: the Content-Disposition name, the URL's file name, or the host
// followed by ".html".
[[nodiscard]] bool http_resource_guess_file_name(const HttpResource* resource, char* buffer,
                                                 size_t size, bool allow_fallback);

// Makes the Location value the redirect target. 0, HTTP_ERR_BAD_REDIRECT, or from an https URL (or
// https target) HTTP_ERR_REDIRECT_TO_HTTP for plain http and HTTP_ERR_REDIRECT_INSECURE for any
// other scheme but https (ftp among them); the target stays as it was then. A text beginning
// with a scheme is parsed as a URL. Otherwise it must not hold "://" and must hold a '/': one
// beginning with '/' is a new path ("//" a new host under the current scheme); one whose text
// before the first '/' holds a ':' ("host:port/path") gives the path from that '/'; any other is
// relative, appended to the URL's folder when the URL has a query, else to "/". The new path
// replaces the path of a copy of the URL.
[[nodiscard]] int32_t http_resource_resolve_redirect(HttpResource* resource, const char* location,
                                                     size_t length);
