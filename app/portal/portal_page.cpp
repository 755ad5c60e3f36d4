/*
 * Connects the page view to the portal: it picks the host, builds search addresses and home page
 * parameters, and turns the links of a page into download requests. Link records become a
 * RequestBatch, stacked on the view widget's user data and announced with a posted message. For
 * searches, one awaited address is kept in g_awaited; app_portal_await_search sets it, the arrival
 * handler clears it when that page comes, and the error handler consults it to decide whether a
 * failure deserves a message box.
 */
#include "app/portal/portal_page.h"

#include "app/app_status.h"
#include "app/shell/request.h"

#include "app/text/app_text.h"
#include "toolkit/toolkit_pool.h"
#include "toolkit/page/page_fetch.h"
#include "toolkit/ui/ui_message.h"

#include "manager/qvm_api.h"

#include "base/memory/pool.h"
#include "base/net/url.h"
#include "base/text/codepage.h"
#include "base/text/format.h"
#include "base/trace/cause_words.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// The search's path on the portal host.
constexpr char kSearchPath[] = "/wap_search?";

// A host setting is at most 63 bytes.
constexpr size_t kHostSize = 64;
// Longest korvane link taken from a record.
constexpr size_t kLinkMax = 511;

// The address of the user's search whose page has not come yet ("" when none).
char g_awaited[PAGE_URL_MAX + 1] = {};

// Accepts letters, digits, '.', '-' and '_', then optionally a colon followed by digits up to the
// end. So "portal:8080" passes, while "portal:", "portal:80a" and "a:1:2" fail. Null and empty are
// refused too.
bool host_usable(const char* host)
{
    if (!host || !*host)
        return false;
    int colons = 0;
    for (const char* c = host; *c; ++c) {
        if (*c == ':') {
            if (++colons > 1 || !c[1])
                return false;
            for (const char* d = c + 1; *d; ++d)
                if (!std::isdigit(static_cast<unsigned char>(*d)))
                    return false;
            break;
        }
        if (!std::isalnum(static_cast<unsigned char>(*c)) && *c != '.' && *c != '-' && *c != '_')
            return false;
    }
    return true;
}

// Orientation does not matter because the sides are sorted first: 320x240 gives shorter 240 and
// longer 320, hence "240x320". Both sides must be under their limits, so 240x432 already falls
// through to "360x640".
const char* size_text(Size screen)
{
    int32_t shorter = screen.width < screen.height ? screen.width : screen.height;
    int32_t longer = screen.width < screen.height ? screen.height : screen.width;
    if (shorter < 177 && longer < 209)
        return "176x208";
    if (shorter < 241 && longer < 401)
        return "240x320";
    return "360x640";
}

}  // namespace

size_t app_portal_host(char* out, size_t size)
{
    if (!out || size == 0)
        return 0;
    char host[kHostSize] = {};
    std::snprintf(host, sizeof host, "%s", APP_DEFAULT_PORTAL_HOST);
    if (qvm_get_config_str(APP_KEY_PORTAL_HOST, host) != 0 || !host_usable(host)) {
        if (host[0])
            KV_TRACE(TRACE_APP, "portal: the host setting is not usable; the default stays");
        std::snprintf(host, sizeof host, "%s", APP_DEFAULT_PORTAL_HOST);
    }
    std::snprintf(out, size, "%s", host);
    // This is the length as stored, so a host cut to fit a small buffer reports its cut length.
    return std::strlen(out);
}

int32_t app_portal_search_url(const char* host, const char* gbk_query, int32_t digit, Size screen, char* out,
                              size_t size)
{
    if (!host || !gbk_query || !out || size < APP_SEARCH_URL_SIZE || digit < 1 || digit > APP_SEARCH_CATEGORIES)
        return INVALID_ARGUMENT;
    // Clearing first means that a query that cannot be encoded leaves an empty string, since the
    // address is written only after the encoding.
    std::memset(out, 0, size);
    // The query in UTF-8 (as it is when it does not convert).
    char utf8[1024] = {};
    size_t n = sizeof utf8 - 1;
    size_t length = std::strlen(gbk_query);
    // n goes in as the room for the text and comes back as its length; the raw fallback sets it
    // again, cutting the query at 1023 bytes.
    if (gbk_to_utf8(gbk_query, length, utf8, &n) != 0 || n >= sizeof utf8) {
        n = length < sizeof utf8 - 1 ? length : sizeof utf8 - 1;
        std::memcpy(utf8, gbk_query, n);
    }
    utf8[n] = '\0';
    // Percent-encoding can turn one byte into three, so three times the source buffer holds the
    // longest result.
    char encoded[3 * sizeof utf8] = {};
    if (url_encode_component(utf8, encoded, sizeof encoded) < 0) {
        KV_TRACE(TRACE_APP, "portal: the query of %lu bytes cannot be encoded", static_cast<unsigned long>(length));
        return APP_ADDRESS_UNFIT;
    }
    char tail[32] = {};
    int tail_length = std::snprintf(tail, sizeof tail, "&c=%d&x=1&sr=%s", digit, size_text(screen));
    int head = std::snprintf(out, APP_SEARCH_URL_SIZE, "http://%s%ssearch=", host, kSearchPath);
    // The query ends within APP_SEARCH_QUERY_END bytes, and early enough that the parameters
    // after it still fit the longest address the page view takes.
    size_t end = APP_SEARCH_QUERY_END;
    if (tail_length < 0 || size_t(tail_length) >= PAGE_URL_MAX)
        return APP_ADDRESS_UNFIT;
    if (end > PAGE_URL_MAX - size_t(tail_length))
        end = PAGE_URL_MAX - size_t(tail_length);
    // Past this check at least one byte of room remains, and the subtraction below cannot wrap.
    if (head < 0 || size_t(head) >= end) {
        std::memset(out, 0, size);
        KV_TRACE(TRACE_APP, "portal: the host %s leaves no room for the query", host);
        return APP_ADDRESS_UNFIT;
    }
    // The query cut at a whole escape.
    size_t room = end - size_t(head);
    size_t take = std::strlen(encoded);
    if (take > room) {
        take = room;
        // An escape is three characters, so a cut can leave one or two of them. With "%E4%BD",
        // room for 4 ends in a lone '%' and room for 5 ends in "%B"; both are taken back to "%E4".
        // Room for 6 keeps everything.
        if (take >= 1 && encoded[take - 1] == '%')
            take -= 1;
        else if (take >= 2 && encoded[take - 2] == '%')
            take -= 2;
    }
    std::memcpy(out + head, encoded, take);
    size_t used = size_t(head) + take;
    // The extra byte copies the tail's terminator, which ends the whole address.
    std::memcpy(out + used, tail, size_t(tail_length) + 1);
    return 0;
}

// Classes 4 to 6 and unknown classes share the largest page and differ only in the last value, 15
// against 20.
PortalHome app_portal_home(int32_t screen_class)
{
    switch (screen_class) {
    case 1: return {"pelbim_home_176_208.xml", "sr=176x208&x=1", 5};
    case 2:
    case 3: return {"pelbim_home_240_320.xml", "sr=240x320&x=1", 8};
    case 4:
    case 5:
    case 6: return {"pelbim_home_360_640.xml", "sr=360x640&x=1", 15};
    default: return {"pelbim_home_360_640.xml", "sr=360x640&x=1", 20};
    }
}

// Hours outside 6 to 19 get the evening text, including 0 to 5. The short form is what follows the
// first comma, so each greeting text must contain one.
const char* app_portal_greeting(int32_t hour, bool short_form)
{
    const char* text = kTextEvening;
    if (hour >= 6 && hour <= 11)
        text = kTextMorning;
    else if (hour == 12 || hour == 13)
        text = kTextNoon;
    else if (hour >= 14 && hour <= 19)
        text = kTextAfternoon;
    return short_form ? std::strchr(text, ',') + 1 : text;
}

// Returns 0 once a batch hangs on the view, which then holds it, and 1 when nothing was queued.
// The records are only read. Running out of memory drops the whole batch, not just the record at
// hand.
int32_t app_portal_links_to_batch(PageView* view, const DownloadLinkRecord* records, int32_t count)
{
    if (!view || !records || count < 1)
        return 1;
    auto* batch = tk_pool_new<RequestBatch>();
    if (!batch)
        return 1;
    *batch = RequestBatch{nullptr, nullptr, 0};
    for (int32_t i = 0; i < count; ++i) {
        const DownloadLinkRecord& r = records[i];
        auto* request = tk_pool_new<DownloadRequest>();
        if (!request) {
            app_request_free_batches(batch);
            return 1;
        }
        *request = DownloadRequest{};
        // The first failed copy clears ok and skips the remaining ones, so a single check below
        // handles them all.
        bool ok = true;
        if (r.cid && *r.cid)
            ok = app_request_set_text(&request->content_id, r.cid) == 0;
        if (ok && r.filename && *r.filename)
            ok = app_request_set_text(&request->file_name, r.filename) == 0;
        if (ok && r.href && *r.href)
            ok = app_request_set_text(&request->referer, r.href) == 0;
        size_t url_length = 0;
        size_t link = r.url ? std::strlen(r.url) : 0;
        // An empty link or one over kLinkMax is passed over without an error; the record can still
        // count through its content id.
        if (ok && link >= 1 && link <= kLinkMax)
            ok = app_request_take_link(r.url, request, &url_length) == 0;
        if (!ok) {
            // The request joins the batch only at the end of the loop body, so until then it must
            // be freed separately.
            app_request_free(request);
            app_request_free_batches(batch);
            KV_TRACE(TRACE_APP, "portal: no memory for the links");
            return 1;
        }
        // A record naming no file is skipped, wherever it stands.
        if (!request->url && !request->content_id) {
            app_request_free(request);
            continue;
        }
        // Each request goes in front, so the chain runs backwards: records A, B, C end up as C, B,
        // A.
        request->next = batch->first;
        batch->first = request;
    }
    if (!batch->first) {
        app_request_free_batches(batch);
        return 1;
    }
    // A batch still waiting stays below the new one.
    batch->previous = static_cast<RequestBatch*>(ui_widget_get_user_data(&view->widget));
    (void)ui_widget_set_user_data(&view->widget, batch);
    UiMessage* msg = ui_msg_create(&view->widget, APP_MSG_BATCH_WAITING, 0, nullptr);
    // A failed post is only traced and the result stays 0, because the batch is already attached
    // to the view.
    if (!msg || ui_post_msg(msg) != 0)
        KV_TRACE(TRACE_APP, "portal: the new-task dialog cannot be told of the batch");
    return 0;
}

void app_portal_on_links(PageView* view, DownloadLinkRecord* records, int32_t count, int32_t)
{
    (void)app_portal_links_to_batch(view, records, count);
}

// The host is skipped, not compared: the first '/' after the scheme must begin the search path.
// The comparison is case-sensitive.
bool app_portal_is_search_url(const char* url)
{
    constexpr char kScheme[] = "http://";
    if (!url || std::strncmp(url, kScheme, sizeof kScheme - 1) != 0)
        return false;
    const char* path = std::strchr(url + sizeof kScheme - 1, '/');
    return path && std::strncmp(path, kSearchPath, sizeof kSearchPath - 1) == 0;
}

// Only one search is awaited at a time. Each call forgets the previous address first, so an
// address that is not a search, or null, simply ends the waiting.
void app_portal_await_search(const char* url)
{
    g_awaited[0] = '\0';
    if (!app_portal_is_search_url(url))
        return;
    if (std::strlen(url) > PAGE_URL_MAX) {
        KV_TRACE(TRACE_APP, "portal: a search address of %lu bytes is not awaited",
                 static_cast<unsigned long>(std::strlen(url)));
        return;
    }
    std::memcpy(g_awaited, url, std::strlen(url) + 1);
}

bool app_portal_search_awaited(const char* url)
{
    return url && g_awaited[0] != '\0' && std::strcmp(url, g_awaited) == 0;
}

int32_t app_portal_on_page_arrived(Widget*, int32_t, uintptr_t param, int32_t*)
{
    const auto* fetch = reinterpret_cast<const PageFetch*>(param);
    // The address must match byte for byte, so a late page from an earlier search does not end the
    // wait for the newer one.
    if (fetch && fetch->type == 0 && app_portal_search_awaited(fetch->url))
        g_awaited[0] = '\0';
    return 0;
}

// The awaited address is left as it is after a failure; only its page's arrival or the next
// app_portal_await_search clears it.
int32_t app_portal_on_page_error(Widget* target, int32_t, uintptr_t param, int32_t*)
{
    const auto* error = reinterpret_cast<const PageFetchError*>(param);
    const PageView* view = page_view_of(target);
    const PageDocument* d = view ? view->current : nullptr;
    // Only the search's own page while it is awaited: its error comes just before the page view
    // shows the failure page (or, for a page loaded again, keeps the one on show).
    if (!error || error->type != 0 || error->error == 0 || !d || !app_portal_is_search_url(d->url) ||
        !(d->loading || app_portal_search_awaited(d->url)))
        return 0;
    KV_TRACE(TRACE_APP, "portal: the search %s failed: %s (%d)", d->url, status_name(error->error), error->error);
    char cause[64] = {};
    // Without words for the cause no box is shown, and the trace above is the only record.
    if (cause_kind(error->error) == CAUSE_UNKNOWN || cause_words_gbk(error->error, cause, sizeof cause) != 0)
        return 0;
    char text[128] = {};
    (void)string_format(text, sizeof text, kTextSearchFailed, cause);
    app_message(text);
    return 0;
}
