// qvm_http_get for the page view.
#include "app/portal/page_http.h"

#include "manager/http/http_service.h"
#include "manager/qvm_api.h"
#include "toolkit/toolkit_pool.h"

#include "base/status.h"
#include "base/trace/trace.h"

#include <cstring>

namespace {

// What a download's completion needs to reach the page view's (UI pool, freed by the completion).
struct PendingPageFetch {
    PageHttpDone done;
    void* user;
};

// Manager thread.
void on_done(void* user_data, int32_t result, uint8_t*, uint32_t length, const QvmHttpHeaderInfo* info)
{
    // The record is copied to the stack and given back to the pool before the callback runs, so
    // nothing is left to free after done returns.
    auto* pending = static_cast<PendingPageFetch*>(user_data);
    PendingPageFetch p = *pending;
    (void)ui_pool_free(pending);
    PageHttpReply reply{};
    if (info) {
        reply.status_code = info->status_code;
        static_assert(sizeof reply.content_encoding == sizeof info->content_encoding);
        std::memcpy(reply.content_encoding, info->content_encoding, sizeof reply.content_encoding);
        // The last byte is forced to zero so the coding stays a terminated string even when the
        // source fills its whole array.
        reply.content_encoding[sizeof reply.content_encoding - 1] = '\0';
    }
    // Without header info the page view still gets the result and the length, with a null reply in
    // place of a zeroed one.
    p.done(p.user, result, length, info ? &reply : nullptr);
}

// Text of QVM_HTTP_PATH_FIELD bytes or more is refused, not cut. No terminator is written here:
// the zeroed request supplies it, and the limit leaves room for at least one.
bool fill(char* field, uint32_t* length, const char* text, uint32_t n)
{
    if (n >= QVM_HTTP_PATH_FIELD)
        return false;
    std::memcpy(field, text, n);
    *length = n;
    return true;
}

int32_t get(const PageHttpRequest* r)
{
    if (!r || !r->done)
        return INVALID_ARGUMENT;
    QvmHttpRequest q{};
    if (!fill(q.folder, &q.folder_length, r->folder, r->folder_length) ||
        !fill(q.file_name, &q.file_name_length, r->file_name, r->file_name_length))
        return INVALID_ARGUMENT;
    // The record is made only after both path fields fit, so the early returns above have nothing
    // to free.
    auto* pending = tk_pool_new<PendingPageFetch>();
    if (!pending)
        return OUT_OF_MEMORY;
    *pending = PendingPageFetch{r->done, r->user};
    q.url = r->url;
    q.url_length = r->url_length;
    q.save_to_file = 1;
    q.callback = on_done;
    q.user_data = pending;
    q.timeout_s = r->timeout_s;
    q.accept_compressed = r->accept_compressed;
    q.max_file_bytes = r->max_bytes;
    int32_t rc = qvm_http_get(&q);
    // A request that was refused frees its record here; after a zero return the record belongs to
    // on_done and must not be touched.
    if (rc != 0)
        (void)ui_pool_free(pending);
    return rc;
}

constexpr PageTransport kTransport = {
    get,  // get: one qvm_http_get into the cache folder
};

}  // namespace

const PageTransport* app_page_transport()
{
    return &kTransport;
}
