// The search portal's rules: the search address of a query and a category, the home page of a
// screen class, the greeting of the hour, and the page view's links turned into a batch of
// download requests for the new-task dialog.
//
// The portal's host is a setting (APP_KEY_PORTAL_HOST, "host" or "host:port"); the default names
// a host under the reserved top-level domain ".invalid", which never resolves, so that without a
// configured portal the page view shows its failure page in bounded time. UI thread only.
#pragma once

#include "app/app_common.h"

#include "toolkit/gfx/rect.h"
#include "toolkit/page/page_model.h"
#include "toolkit/page/page_view.h"

#include <cstddef>
#include <cstdint>

inline constexpr char APP_KEY_PORTAL_HOST[] = "ui.search_portal_host";
inline constexpr char APP_DEFAULT_PORTAL_HOST[] = "search.korvane.invalid";
// The part of the search address up to the query's end stays within APP_SEARCH_QUERY_END bytes,
// and the whole address within the page view's PAGE_URL_MAX (the parameters after the query,
// "&c=N&x=1&sr=WxH", are 19 bytes); the buffer has room for both.
inline constexpr size_t APP_SEARCH_QUERY_END = 508;
inline constexpr size_t APP_SEARCH_URL_SIZE = APP_SEARCH_QUERY_END + 32;

// The categories a search is made in (the digit each sends: "c").
inline constexpr int32_t APP_SEARCH_CATEGORIES = 4;

// The portal host from the settings (the default when it is missing or holds other characters
// than letters, digits, '.', '-', '_' and one ':' with a port) into out. Its length.
size_t app_portal_host(char* out, size_t size);
// "http://<host>/wap_search?search=<query>&c=<digit>&x=1&sr=<WxH>" into out (APP_SEARCH_URL_SIZE
// bytes): the query (GBK) converted to UTF-8 (kept as it is when it does not convert) and
// percent-encoded as a component (a '&', '=' or '?' typed by the user stays inside the query),
// cut at a whole escape so that the address up to the query's end stays within
// APP_SEARCH_QUERY_END bytes and the whole address within PAGE_URL_MAX; the
// size by the screen's shorter and longer side (176x208, 240x320 or 360x640). 0;
// INVALID_ARGUMENT for a null argument, a buffer under APP_SEARCH_URL_SIZE or a digit outside
// 1..4; APP_ADDRESS_UNFIT (traced) when the host leaves no room for the query.
[[nodiscard]] int32_t app_portal_search_url(const char* host, const char* gbk_query, int32_t digit, Size screen,
                                            char* out, size_t size);
// The home page of a screen class: the file in the resource folder, the address of the live page
// ("http://<host>/wap_index?sr=WxH&x=1") and the page view's drag threshold.
struct PortalHome {
    const char* file;
    const char* query;
    int32_t drag_threshold;
};
PortalHome app_portal_home(int32_t screen_class);
// The greeting (GBK) of a local hour; short: the forms of the 176x208 screen.
const char* app_portal_greeting(int32_t hour, bool short_form);

// The page view's link callback: the records become one RequestBatch (the first record last)
// put on the page view as its user data, and APP_MSG_BATCH_WAITING is posted to it. 0 when a
// batch was handed over; 1 for no records, when no record carries a URL or a content id, or when
// memory runs out.
[[nodiscard]] int32_t app_portal_links_to_batch(PageView* view, const DownloadLinkRecord* records, int32_t count);
void app_portal_on_links(PageView* view, DownloadLinkRecord* records, int32_t count, int32_t kind);

// Whether an address is a search's ("http://<host>/wap_search?...").
bool app_portal_is_search_url(const char* url);
// The search the user made whose page has not come yet: its address (a search's, at most
// PAGE_URL_MAX bytes; another or null ends the wait), noted before the page view is asked for it.
// A search made while the data connection is down shows the failure page at once, and the page
// view loads it again when the connection comes up (a reload, which never shows the loading
// text); the wait is what still marks that load as the user's search. It ends when a page or the
// time-out of that address arrives.
void app_portal_await_search(const char* url);
// Whether url is the address of the search awaited.
bool app_portal_search_awaited(const char* url);
// The page view's PAGE_MSG_DOWNLOADED and PAGE_MSG_TIMEOUT (param: the PageFetch): a page of the
// awaited search's address, or its time-out, ends the wait. Leaves the message to the view.
int32_t app_portal_on_page_arrived(Widget* target, int32_t id, uintptr_t param, int32_t* handled);
// The page view's PAGE_MSG_ERROR (param: the PageFetchError): a search whose page could not be
// fetched at all (no such host, refused, a lost connection) says why in a box that stays until it
// is answered ("搜索失败,找不到服务器(...)!"), at the failure's answer; the page view shows its
// failure page below it. A search is the current page's while it shows the loading text, or while
// the user's search of its address is awaited (loaded again once the connection came up, or the
// same search made again on its own page). A time-out keeps the page's own "超时…", a server's
// error page and a picture that fails say nothing.
int32_t app_portal_on_page_error(Widget* target, int32_t id, uintptr_t param, int32_t* handled);
