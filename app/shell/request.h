// Download requests: a download the user does not type in reaches the new-task dialog as a
// DownloadRequest (one per link another program hands over, one per file of a portal page's
// download form). Requests that arrive together form a chain, held by a RequestBatch; the
// waiting batches hang on the portal page view (AppShell::page_view) as its user data,
// newest on top. Records and texts come from the UI-side pool; every text is a NUL-terminated
// block owned by its request.
#pragma once

#include <cstddef>
#include <cstdint>

struct DownloadRequest {
    char* content_id;       // 40 hexadecimal digits naming the file by content, or null
    char* url;              // the link (http, https, ftp, ed2k, or decoded from a korvane link)
    char* file_name;        // proposed file name, or null
    char* referer;          // to send with the HTTP request, or null
    char* cookie;           // to send with the HTTP request, or null
    DownloadRequest* next;  // the next request of the same batch
};

struct RequestBatch {
    DownloadRequest* first;  // the first request still waiting
    RequestBatch* previous;  // the batch waiting before this one came
    uint32_t forwarded;      // 1: handed over by another program; 0: from the portal page
};

// Frees the five texts that are present and clears them; the record and next stay. Null is
// accepted.
void app_request_clear(DownloadRequest* request);
void app_request_free(DownloadRequest* request);
void app_request_free_chain(DownloadRequest* first);
// Frees a batch, its requests and every batch below it.
void app_request_free_batches(RequestBatch* top);

// A portal link: its query holds "korvane%3A%2F%2F" (found ignoring case) followed by a base64
// text of two marker characters, the URL and two marker characters, then "choose_key=" with a
// percent-encoded file name and "choose_cid=" with 40 hexadecimal digits, '&' between them.
// Only the parameters from the link on are read; the segment must begin with the scheme exactly
// as written above. With a link: the request is cleared and filled, *out_length is the URL's
// length, 0. Without one: the request is untouched, *out_length 0, 0. A decoded link too short to
// hold its four marker characters gives no URL; a segment of 512 bytes or more decodes to
// nothing; a content id that is not 40 hexadecimal digits is left out. INVALID_ARGUMENT for a null
// argument, OUT_OF_MEMORY when memory runs out (the request is then cleared).
[[nodiscard]] int32_t app_parse_portal_link(const char* text, size_t length,
                                            DownloadRequest* request, size_t* out_length);
// The request of a link handed over by another program: a portal link as above, else the text
// itself (its first length bytes) as the URL, with the referer and the cookie when their lengths
// are not 0. 0 with *out_length the URL's length; INVALID_ARGUMENT for a null request,
// OUT_OF_MEMORY when memory runs out (the request is then cleared).
[[nodiscard]] int32_t app_request_fill(const char* text, size_t length, const char* referer,
                                       size_t referer_length, const char* cookie,
                                       size_t cookie_length, DownloadRequest* request,
                                       size_t* out_length);

// A decoded korvane link: "korvane://" (any ten characters) and the base64 of two marker
// characters, the URL and two marker characters. With a URL: request->url replaced by it and
// *url_length its length; without one (too short, or not decodable within 512 bytes) nothing
// changes. 0; INVALID_ARGUMENT for a null argument, OUT_OF_MEMORY when memory runs out.
[[nodiscard]] int32_t app_request_take_link(const char* link, DownloadRequest* request, size_t* url_length);
// Replaces a text field of a request by a pool copy of text. 0; INVALID_ARGUMENT for null,
// OUT_OF_MEMORY when memory runs out.
[[nodiscard]] int32_t app_request_set_text(char** field, const char* text);
