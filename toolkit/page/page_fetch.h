// Fetching for the page view: a page is read from a local file, from the page cache while the
// cached copy is fresh (toolkit/page/page_cache.h), or downloaded into the cache; the pictures a
// page names are cached and downloaded the same way. Replies in the gzip or deflate coding are
// unpacked (toolkit/page/page_gzip.h) before they enter the cache.
//
// Transport: the toolkit does not download by itself. The application installs a PageTransport
// on the view (page_set_transport); the program's transport is the manager's HTTP service
// (app/portal/page_http.h). A download's completion runs on the transport's thread: it touches only the
// files and its PageFetch and hands the result to the view as a posted UI message, which is
// applied on the UI thread. Without a transport every download fails to start.
//
// Data flow of a download: page_load / page_reload / page_fetch_image (UI thread) -> a PageFetch
// (the view's serial, the document's serial and address, the cache file) -> the transport writes
// the reply into "<cache file>.<n>.part" -> the completion (transport thread): a failure (an
// error, nothing received, an HTTP status other than 2xx, an unknown coding, a bad compressed
// stream) deletes the part file; success unpacks or renames it into the cache file -> posted
// message to the view (PAGE_MSG_*) -> UI thread: the page parsed into every history entry of that
// address that shows the loading text (and into the current page of that address after a reload),
// the picture installed when its document is still in the history.
//
// Safety: the cache holds only complete, checked replies: an error body, a cut download or a
// corrupt compressed reply never becomes a fresh cache file. Page addresses are kept whole (at
// most PAGE_URL_MAX bytes; a longer one is refused, never cut). A picture that arrives after its
// document left the history is dropped without touching it.
#pragma once

#include "base/file/path.h"

#include <cstdint>

struct PageView;
struct PageBlock;
struct PageElement;
struct PageDocument;

// ---- Transport ----------------------------------------------------------------------------------

// What a completed download reports besides its error and length.
struct PageHttpReply {
    uint32_t status_code;          // 0 when no response header came
    char content_encoding[36];     // "" when the reply had none
};

// Runs once per started download, on the transport's thread: error 0 for a whole reply, -1 for a
// time-out, another value for any other failure; received is the body's length; reply is null
// when no response header came and valid during the call only.
using PageHttpDone = void (*)(void* user, int32_t error, uint32_t received, const PageHttpReply* reply);

// A download into a file: folder (a phone path ending in a backslash) and file name.
struct PageHttpRequest {
    const char* url;
    uint32_t url_length;
    const char* folder;
    uint32_t folder_length;
    const char* file_name;
    uint32_t file_name_length;
    PageHttpDone done;
    void* user;
    uint32_t timeout_s;            // PAGE_FETCH_TIMEOUT_S
    uint32_t accept_compressed;    // 1: the request offers the gzip and deflate codings
    uint32_t max_bytes;            // PAGE_REPLY_MAX: a longer reply fails the download
};

struct PageTransport {
    // Starts the download: 0 when started (done then runs exactly once, later, on the transport's
    // thread), or an error (done never runs). The request is read during the call only.
    int32_t (*get)(const PageHttpRequest* request);
};

// ---- Messages to the view -----------------------------------------------------------------------
inline constexpr int32_t PAGE_MSG_DOWNLOADED = 0x1170310;  // param: PageFetch of a page
inline constexpr int32_t PAGE_MSG_IMAGE = 0x1170311;       // param: PageFetch of a picture
inline constexpr int32_t PAGE_MSG_ERROR = 0x1170312;       // param: PageFetchError
inline constexpr int32_t PAGE_MSG_ACTIVATE = 0x1170313;    // Enter: activate the focused item
inline constexpr int32_t PAGE_MSG_TIMEOUT = 0x1170314;     // param: PageFetch of a page

inline constexpr uint32_t PAGE_FETCH_TIMEOUT_S = 60;
// Replies (pages and pictures) longer than this are not downloaded whole nor cached.
inline constexpr uint32_t PAGE_REPLY_MAX = 1024 * 1024;
inline constexpr uint32_t PAGE_URL_MAX = 511;   // bytes of an address, terminator not counted

// The user data of every download and the parameter of every arrival message (UI pool, freed
// with the message).
struct PageFetch {
    PageView* view;
    uint32_t view_serial;          // the view's serial when the fetch started
    uint32_t document_serial;      // the document that was current then
    void* target;                  // pictures: the PageElement or PageBlock that receives it
    int32_t type;                  // pictures: PAGE_IMAGE_*; 0 for a page
    int32_t ok;                    // 1 when the cache file holds the reply
    char url[PAGE_URL_MAX + 1];    // pages: the page's address; pictures: their document's
    char file[VZ_PATH_SIZE];       // the cache file
    char part[VZ_PATH_SIZE];       // the file the download writes
};

// The parameter of PAGE_MSG_ERROR: the received length and the error (a failed start: the error
// and its sign word, 0 or -1), and what failed: 0 for a page, a picture's PAGE_IMAGE_* type.
struct PageFetchError {
    int32_t received;
    int32_t error;
    int32_t type;
};
static_assert(sizeof(PageFetchError) == 12);

// ---- Calls (UI thread) --------------------------------------------------------------------------

// Shows the page at url in the current document: from the cache while fresh (0; a stale file is
// deleted), else downloaded (the loading text meanwhile; the start's result, and the failure page
// when it cannot start). 1 without a current document or for an address longer than PAGE_URL_MAX.
[[nodiscard]] int32_t page_load(PageView* view, const char* url);
// Downloads the current document's address again, deleting its cache file first. The start's
// result (a failed start posts PAGE_MSG_ERROR); 1 without a current document or address.
[[nodiscard]] int32_t page_reload(PageView* view);
// Shows the page file name (relative to the resource folder); without a document one is pushed
// for url first. 0 when the file was read, 1 when it does not exist.
[[nodiscard]] int32_t page_open_file(PageView* view, const char* name, const char* url);
// Fetches a picture for target (an item or a block of the current document): a fresh cached copy
// is posted at once as PAGE_MSG_IMAGE, else it is downloaded. The start's result (0 for a cached
// copy); 1 without a document, for an address too long, or when memory is short.
[[nodiscard]] int32_t page_fetch_image(PageView* view, void* target, const char* url, int32_t type);
// Asks again for the pictures of a document whose pictures the history's budget let go (nothing
// for one that has them): what it goes back to shows its pictures again, mostly from the cache.
void page_fetch_dropped_pictures(PageView* view, PageDocument* document);
// Deletes the page cache folder ("page" of the cache folder) with everything in it.
[[nodiscard]] int32_t page_clear_cache(PageView* view);

// The arrival handlers (UI thread), registered by the view for PAGE_MSG_DOWNLOADED,
// PAGE_MSG_IMAGE and PAGE_MSG_TIMEOUT. A page (or the failure page, or the time-out text) goes to
// the entries of its address that wait for it; a picture to the document that asked for it.
void page_on_downloaded(PageView* view, PageFetch* fetch);
// A page's pictures are decoded within a budget checked from each file's header: a picture of
// more than PAGE_PICTURE_MAX_PIXELS, or one that would take the page's pictures past
// PAGE_PICTURES_MAX_PIXELS, is not decoded and stays missing, like an unreadable one. A picture
// that would take the whole history past the view's picture_budget lets other pages' pictures go
// first (oldest page first, never the current page's); when that is not enough it stays missing.
inline constexpr int64_t PAGE_PICTURE_MAX_PIXELS = 4 * 1024 * 1024;
inline constexpr int64_t PAGE_PICTURES_MAX_PIXELS = 16 * 1024 * 1024;
void page_on_image(PageView* view, PageFetch* fetch);
void page_on_timeout(PageView* view, PageFetch* fetch);

// Parses a page file into the view's current document and finishes it (focus, layout, the failure
// page when nothing was built). Files larger than PAGE_FILE_MAX are not read.
inline constexpr uint64_t PAGE_FILE_MAX = 8u * 1024 * 1024;
void page_parse_into_current(PageView* view, const char* path);
