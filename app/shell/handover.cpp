/*
 * Keeps link text from other programs in one UTF-8 buffer and turns it into download requests for
 * the portal page view. A copy-data record is checked, copied into UTF-16 units, converted and
 * appended to g_pending, and forwarding is then tried at once. Without a page view the text stays
 * put, so app_forward_pending_requests needs a further call once the view is set. Parsing uses up
 * the buffer whether or not it succeeds, and the requests pass to a batch linked in front of the
 * view's earlier one.
 */
#include "app/shell/handover.h"

#include "app/shell/app_state.h"
#include "app/app_status.h"

#include "toolkit/toolkit_pool.h"
#include "toolkit/ui/ui_message.h"

#include "base/memory/pool.h"
#include "base/text/codepage.h"
#include "base/trace/trace.h"

#include <cstring>

namespace {

// The pending text: UTF-8, NUL-terminated, from the UI-side pool, and its length.
struct PendingText {
    // Null exactly when nothing waits; length leaves out the terminator.
    char* text = nullptr;
    size_t length = 0;
};
PendingText g_pending;

constexpr char kClose[] = "\t\t\t";
constexpr char kLineEnd[] = "\r\n";
// Arrays rather than pointers, so that sizeof less the terminator gives the prefix length: 9 here,
// 8 for the cookie.
constexpr char kReferer[] = "Referer: ";
constexpr char kCookie[] = "Cookie: ";

void drop_text()
{
    (void)ui_pool_free_nonnull(g_pending.text);
    g_pending.text = nullptr;
    g_pending.length = 0;
}

// The first occurrence of pattern in [from, to), or null.
const char* find(const char* from, const char* to, const char* pattern)
{
    size_t n = std::strlen(pattern);
    for (const char* p = from; p + n <= to; ++p)
        if (std::memcmp(p, pattern, n) == 0)
            return p;
    return nullptr;
}

bool line_starts(const char* line, const char* end, const char* prefix)
{
    size_t n = std::strlen(prefix);
    // The length test comes first and keeps memcmp inside the line; matching is exact, letter case
    // included.
    return size_t(end - line) >= n && std::memcmp(line, prefix, n) == 0;
}

// One record [from, close): its request, or null (malformed: no line end; or memory short).
DownloadRequest* parse_record(const char* from, const char* close, bool* malformed)
{
    const char* url_end = find(from, close, kLineEnd);
    if (!url_end) {
        *malformed = true;
        return nullptr;
    }
    const char* referer = nullptr;
    const char* cookie = nullptr;
    size_t referer_length = 0, cookie_length = 0;
    // Header lines: each from just after a line end up to the next one, within the record.
    for (const char* line = url_end + 2; line < close;) {
        const char* end = find(line, close, kLineEnd);
        // An unterminated last line is ignored, not treated as malformed.
        if (!end)
            break;
        if (line_starts(line, end, kReferer)) {
            // Points into the pending text with no terminator of its own, hence the separate
            // length; a repeated header replaces the earlier one.
            referer = line + sizeof kReferer - 1;
            referer_length = size_t(end - referer);
        } else if (line_starts(line, end, kCookie)) {
            cookie = line + sizeof kCookie - 1;
            cookie_length = size_t(end - cookie);
        }
        line = end + 2;
    }
    auto* request = tk_pool_new<DownloadRequest>();
    if (!request)
        return nullptr;
    size_t out_length = 0;
    if (app_request_fill(from, size_t(url_end - from), referer, referer_length, cookie,
                         cookie_length, request, &out_length) != 0) {
        app_request_free(request);
        return nullptr;
    }
    return request;
}

}  // namespace

int32_t app_store_forwarded_text(const uint16_t* text, size_t count)
{
    size_t n = 0;
    // With no output buffer this pass only measures the UTF-8 form into n.
    if (!text || count == 0 || ucs2_to_utf8(text, count, nullptr, &n) != 0) {
        KV_TRACE(TRACE_APP, "hand-over of %llu UTF-16 values refused: not a text", static_cast<unsigned long long>(count));
        return APP_TEXT_INVALID;
    }
    if (g_pending.length + n > APP_PENDING_TEXT_MAX) {
        KV_TRACE(TRACE_APP, "hand-over of %llu bytes refused: %llu bytes wait already",
                 static_cast<unsigned long long>(n),
                 static_cast<unsigned long long>(g_pending.length));
        return APP_TEXT_INVALID;
    }
    // A text that came before the interface could take the waiting one is joined to it.
    void* block = nullptr;
    int32_t rc = ui_pool_alloc(g_pending.length + n + 1, &block);
    if (rc != 0)
        return rc;
    auto* joined = static_cast<char*>(block);
    if (g_pending.length)
        std::memcpy(joined, g_pending.text, g_pending.length);
    size_t written = n + 1;  // the converter keeps room for a terminator
    // Accepting at most n bytes leaves room for the terminator: with 10 bytes waiting and n = 4
    // the block has 15 bytes, and the terminator lands at index 14 at most.
    if (ucs2_to_utf8(text, count, joined + g_pending.length, &written) != 0 || written > n) {
        (void)ui_pool_free(block);
        return APP_TEXT_INVALID;
    }
    size_t length = g_pending.length + written;
    // The old text goes only now, once its bytes are in joined; every failure above leaves it
    // intact.
    drop_text();
    g_pending.text = joined;
    g_pending.text[length] = '\0';
    g_pending.length = length;
    return 0;
}

DownloadRequest* app_take_forwarded_requests()
{
    if (!g_pending.text)
        return nullptr;
    const char* at = g_pending.text;
    const char* end = g_pending.text + g_pending.length;
    DownloadRequest* chain = nullptr;
    // For "A\r\n\t\t\tB\r\n\t\t\t" the closes are found at 3 and 9, at moves from 0 to 6 to 12,
    // and the chain is B, then A.
    while (const char* close = find(at, end, kClose)) {
        bool malformed = false;
        DownloadRequest* request = parse_record(at, close, &malformed);
        if (!request) {
            KV_TRACE(TRACE_APP, "hand-over dropped: %s in record %llu",
                     malformed ? "no line end" : "no memory",
                     static_cast<unsigned long long>(at - g_pending.text));
            app_request_free_chain(chain);
            drop_text();
            return nullptr;
        }
        // In front: the chain ends up in reverse order of the records.
        request->next = chain;
        chain = request;
        at = close + 3;
    }
    drop_text();
    return chain;
}

int32_t app_forward_pending_requests()
{
    // Checked before the take, because taking destroys the text and the requests would have
    // nowhere to go.
    Widget* view = app_shell()->page_view;
    if (!view)
        return 0;
    DownloadRequest* chain = app_take_forwarded_requests();
    if (!chain)
        return 0;
    auto* batch = tk_pool_new<RequestBatch>();
    if (!batch) {
        app_request_free_chain(chain);
        return 1;
    }
    *batch = RequestBatch{chain, static_cast<RequestBatch*>(ui_widget_get_user_data(view)), 1};
    (void)ui_widget_set_user_data(view, batch);
    // The message carries no batch: the view's user data already holds it, so the requests stay
    // reachable even if no message can be created.
    if (UiMessage* msg = ui_msg_create(view, APP_MSG_BATCH_WAITING, 0, nullptr))
        (void)ui_post_msg(msg);
    return 0;
}

int32_t app_take_copy_data(const AppCopyData* record)
{
    if (!record || !record->data || record->size == 0)
        return APP_TEXT_INVALID;
    if (record->size % 2 != 0) {
        KV_TRACE(TRACE_APP, "hand-over of %u bytes refused: odd length", record->size);
        return APP_TEXT_INVALID;
    }
    // The data may lie at any address: copied out value by value.
    size_t count = record->size / 2;
    void* block = nullptr;
    int32_t rc = ui_pool_alloc(count * sizeof(uint16_t), &block);
    if (rc != 0)
        return rc;
    auto* units = static_cast<uint16_t*>(block);
    const auto* bytes = static_cast<const uint8_t*>(record->data);
    // Low byte first whatever the host's byte order: 41 00 gives 0x0041.
    for (size_t i = 0; i < count; ++i)
        units[i] = uint16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    rc = app_store_forwarded_text(units, count);
    (void)ui_pool_free(block);
    // rc tells only whether the text was stored; the result of forwarding is not passed on.
    if (rc == 0)
        (void)app_forward_pending_requests();
    return rc;
}

int32_t app_on_copy_data(const AppCopyData* record)
{
    (void)app_take_copy_data(record);
    return 0;
}

bool app_forwarded_text_pending()
{
    return g_pending.text != nullptr;
}

void app_drop_forwarded_text()
{
    drop_text();
}
