// Loading pages and pictures: the cache, downloads through the view's transport, their
// completions on the transport's thread, and the arrivals on the UI thread.
#include "toolkit/page/page_fetch.h"

#include "toolkit/page/page_cache.h"
#include "toolkit/page/page_gzip.h"
#include "toolkit/page/page_model.h"
#include "toolkit/page/page_view.h"
#include "toolkit/toolkit_pool.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/ui_message.h"

#include "base/file/file.h"
#include "base/status.h"
#include "base/text/format.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "base/xml/xml_reader.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace {

constexpr XmlHandlers kPageHandlers = {
    page_on_element_start,  // element_start: blocks, items and properties
    page_on_element_end,    // element_end: nothing
    page_on_attribute,      // attribute: an item's looks
    page_on_text,           // text: labels, addresses, picture fetches
};

// Numbers the part files of the downloads in flight (UI thread), so that two downloads of one
// address never write the same file.
uint32_t g_part_serial = 0;

bool copy_into(char* out, size_t capacity, const char* text)
{
    size_t n = text ? std::strlen(text) : 0;
    if (n >= capacity)
        return false;
    std::memcpy(out, text ? text : "", n);
    out[n] = '\0';
    return true;
}

// ---- Posting ------------------------------------------------------------------------------------

// Hands the record to a message for the view (any thread); the message frees it whatever happens.
// The view is never read here: its serial was noted on the UI thread and the host checks it.
void post_record(PageView* view, uint32_t view_serial, int32_t id, void* record)
{
    UiMessage* msg = ui_msg_create(nullptr, id, reinterpret_cast<uintptr_t>(record), ui_payload_free);
    if (!msg) {
        KV_TRACE(TRACE_PAGE, "no memory to post message %x: dropped", static_cast<uint32_t>(id));
        (void)ui_pool_free(record);
        return;
    }
    msg->target = &view->widget;
    msg->target_serial = view_serial;
    (void)ui_post_msg(msg);  // a refused post frees the record through the completion
}

void post_error(PageView* view, uint32_t view_serial, int32_t received, int32_t error, int32_t type)
{
    auto* e = tk_pool_new<PageFetchError>();
    if (!e) {
        KV_TRACE(TRACE_PAGE, "no memory to post a download error");
        return;
    }
    *e = PageFetchError{received, error, type};
    post_record(view, view_serial, PAGE_MSG_ERROR, e);
}

// ---- Completions (the transport's thread) -------------------------------------------------------

// Puts the downloaded part file into the cache file as its coding says; the part file is gone
// afterwards. Whether the cache file now holds the whole reply.
bool settle_part(PageFetch* f, const PageHttpReply* reply)
{
    const char* coding = reply->content_encoding;
    bool ok = false;
    if (coding[0] == '\0' || strcasecmp(coding, "identity") == 0) {
        (void)vz_delete_file(f->file);
        int32_t rc = vz_rename_file(f->part, f->file);
        ok = rc == 0;
        if (!ok)
            KV_TRACE(TRACE_PAGE, "cannot move %s to %s: %s (%d)", f->part, f->file, status_name(rc), rc);
    } else if (strcasecmp(coding, "gzip") == 0 || strcasecmp(coding, "deflate") == 0) {
        char temp[VZ_PATH_SIZE];
        int32_t n = string_format(temp, sizeof temp, "%s.temp", f->part);
        bool gzip = strcasecmp(coding, "gzip") == 0;
        if (size_t(n) + 1 < sizeof temp &&
            (gzip ? gunzip_file(f->part, temp) : inflate_file(f->part, temp)) == 0) {
            (void)vz_delete_file(f->file);
            int32_t rc = vz_rename_file(temp, f->file);
            ok = rc == 0;
            if (!ok)
                KV_TRACE(TRACE_PAGE, "cannot move %s to %s: %s (%d)", temp, f->file, status_name(rc), rc);
            (void)vz_delete_file(temp);
        } else {
            KV_TRACE(TRACE_PAGE, "%s: the %s reply cannot be unpacked", f->url, coding);
        }
    } else {
        KV_TRACE(TRACE_PAGE, "%s: unknown content coding %s", f->url, coding);
    }
    (void)vz_delete_file(f->part);
    if (ok)
        page_cache_trim(PAGE_CACHE_TOTAL_MAX, f->file);
    return ok;
}

// Whether the download ended with a whole reply worth keeping; traces why not.
bool reply_usable(const PageFetch* f, int32_t error, uint32_t received, const PageHttpReply* reply)
{
    if (error != 0) {
        KV_TRACE(TRACE_PAGE, "%s: download failed: %s (%d)", f->file, error == -1 ? "timed out" : status_name(error),
                 error);
        return false;
    }
    if (received == 0 || !reply || reply->status_code < 200 || reply->status_code > 299) {
        KV_TRACE(TRACE_PAGE, "%s: %u bytes with status %u: not kept", f->file, received, reply ? reply->status_code : 0);
        return false;
    }
    return true;
}

void page_done(void* user, int32_t error, uint32_t received, const PageHttpReply* reply)
{
    auto* f = static_cast<PageFetch*>(user);
    bool usable = reply_usable(f, error, received, reply);
    if (!usable)
        post_error(f->view, f->view_serial, int32_t(received), error, f->type);
    f->ok = usable && settle_part(f, reply) ? 1 : 0;
    if (!usable)
        (void)vz_delete_file(f->part);
    post_record(f->view, f->view_serial, error == -1 ? PAGE_MSG_TIMEOUT : PAGE_MSG_DOWNLOADED, f);
}

void image_done(void* user, int32_t error, uint32_t received, const PageHttpReply* reply)
{
    auto* f = static_cast<PageFetch*>(user);
    if (reply_usable(f, error, received, reply) && settle_part(f, reply)) {
        f->ok = 1;
        post_record(f->view, f->view_serial, PAGE_MSG_IMAGE, f);
        return;
    }
    (void)vz_delete_file(f->part);
    post_error(f->view, f->view_serial, int32_t(received), error, f->type);
    (void)ui_pool_free(f);
}

// ---- Starting (UI thread) -----------------------------------------------------------------------

PageFetch* new_fetch(PageView* view, const PageDocument* d, void* target, int32_t type, const char* file)
{
    auto* f = tk_pool_new<PageFetch>();
    if (!f) {
        KV_TRACE(TRACE_PAGE, "no memory for a fetch");
        return nullptr;
    }
    *f = PageFetch{view, view->widget.serial, d->serial, target, type, 0, {}, {}, {}};
    if (!copy_into(f->url, sizeof f->url, d->url) || !copy_into(f->file, sizeof f->file, file)) {
        KV_TRACE(TRACE_PAGE, "address or path too long: no fetch");
        (void)ui_pool_free(f);
        return nullptr;
    }
    return f;
}

// Starts the download of url into the fetch's part file in folder. 0, or the error (the fetch is
// then freed).
int32_t start_download(PageView* view, PageFetch* f, const char* url, const char* folder, PageHttpDone done)
{
    char part_name[PAGE_CACHE_NAME + 16];
    const char* name = f->file + std::strlen(folder);
    int32_t n = string_format(part_name, sizeof part_name, "%s.%u.part", name, ++g_part_serial);
    int32_t m = string_format(f->part, sizeof f->part, "%s%s", folder, part_name);
    int32_t rc = INVALID_ARGUMENT;
    if (size_t(n) + 1 >= sizeof part_name || size_t(m) + 1 >= sizeof f->part) {
        KV_TRACE(TRACE_PAGE, "%s: part file name too long", f->file);
    } else if (!view->transport || !view->transport->get) {
        KV_TRACE(TRACE_PAGE, "%s: no transport to download with", url);
        rc = TK_PAGE_NO_TRANSPORT;
    } else {
        PageHttpRequest request{url,  uint32_t(std::strlen(url)), folder, uint32_t(std::strlen(folder)),
                                part_name, uint32_t(n), done, f, PAGE_FETCH_TIMEOUT_S, 1, PAGE_REPLY_MAX};
        rc = view->transport->get(&request);
        if (rc == 0)
            return 0;
        KV_TRACE(TRACE_PAGE, "%s: download not started: %s (%d)", url, status_name(rc), rc);
    }
    (void)ui_pool_free(f);
    return rc;
}

// The cache folder made, the page's cache path into out; false when there is none.
bool prepare_page_path(const char* url, char out[VZ_PATH_SIZE])
{
    char folder[VZ_PATH_SIZE];
    return page_cache_folder(folder) && page_cache_ensure(folder) && page_cached_page_path(url, std::strlen(url), out, nullptr);
}

int32_t start_page(PageView* view, PageDocument* d)
{
    char folder[VZ_PATH_SIZE];
    if (!page_cache_folder(folder))
        return INVALID_ARGUMENT;
    PageFetch* f = new_fetch(view, d, nullptr, 0, d->cache_file);
    return f ? start_download(view, f, d->url, folder, page_done) : OUT_OF_MEMORY;
}

// Parses a page file into the history entry at index, replaced by an empty copy first (the
// parse's picture fetches belong to that copy), and finishes it.
void parse_into(PageView* view, int32_t index, const char* path)
{
    PageDocument* d = page_history_replace(view, index);
    if (!d)
        return;
    uint64_t size = 0;
    if (path && vz_get_file_info(path, &size, nullptr) == 0) {
        if (size > PAGE_FILE_MAX) {
            KV_TRACE(TRACE_PAGE, "%s: %llu bytes: not read", path, static_cast<unsigned long long>(size));
        } else if (XmlReader* reader = xml_reader_create()) {
            PageDocument* building = view->building;
            view->building = d;
            (void)xml_parse_file(reader, path, view, &kPageHandlers);
            view->building = building;
            (void)xml_reader_free(reader);
        }
    }
    page_finish_document(view, d);
}

bool too_long(const char* url)
{
    if (std::strlen(url) <= PAGE_URL_MAX)
        return false;
    KV_TRACE(TRACE_PAGE, "address of %u bytes refused", static_cast<uint32_t>(std::strlen(url)));
    return true;
}

int32_t fetch_picture(PageView* view, PageDocument* d, void* target, const char* url, int32_t type);

}  // namespace

int32_t page_load(PageView* view, const char* url)
{
    PageDocument* d = view ? view->current : nullptr;
    if (!d || !url || too_long(url))
        return 1;
    page_set_string(&d->url, url);
    char path[VZ_PATH_SIZE];
    if (!prepare_page_path(url, path)) {
        page_parse_into_current(view, nullptr);
        return 1;
    }
    page_set_string(&d->cache_file, path);
    if (page_cache_take_fresh(path)) {
        page_parse_into_current(view, path);
        return 0;
    }
    int32_t rc = start_page(view, d);
    if (rc != 0)
        page_parse_into_current(view, nullptr);  // the failure page: back and refresh
    else if (PageDocument* shown = page_show_notice(view, view->history_index - 1, PAGE_TEXT_LOADING))
        shown->loading = 1;
    return rc;
}

int32_t page_reload(PageView* view)
{
    PageDocument* d = view ? view->current : nullptr;
    if (!d || !d->url || !d->cache_file)
        return 1;
    char path[VZ_PATH_SIZE];
    if (!prepare_page_path(d->url, path))
        return 1;
    if (vz_check_file_exist(path))
        (void)vz_delete_file(path);
    page_set_string(&d->cache_file, path);
    int32_t rc = start_page(view, d);
    if (rc != 0)
        post_error(view, view->widget.serial, rc, rc < 0 ? -1 : 0, 0);
    return rc;
}

int32_t page_open_file(PageView* view, const char* name, const char* url)
{
    if (!view || !name)
        return 1;
    const char* resource = vz_get_resource_dir();
    if (!view->current && page_history_push(view, url) != 0)
        return 1;
    char path[VZ_PATH_SIZE];
    int32_t n = string_format(path, sizeof path, "%s%s", resource, name);
    if (resource[0] == '\0' || size_t(n) + 1 >= sizeof path || !vz_check_file_exist(path)) {
        KV_TRACE(TRACE_PAGE, "local page %s not found", name);
        page_set_string(&view->current->cache_file, nullptr);
        return 1;
    }
    page_set_string(&view->current->cache_file, path);
    page_parse_into_current(view, path);
    return 0;
}

int32_t page_fetch_image(PageView* view, void* target, const char* url, int32_t type)
{
    PageDocument* d = page_building_document(view);
    if (!d || !target || !url || too_long(url))
        return 1;
    if (!page_document_add_source(d, target, type, url))
        KV_TRACE(TRACE_PAGE, "picture %s: no memory to note it (not fetched again after a drop)", url);
    return fetch_picture(view, d, target, url, type);
}

void page_fetch_dropped_pictures(PageView* view, PageDocument* d)
{
    if (!view || !d || !d->pictures_dropped)
        return;
    d->pictures_dropped = 0;
    KV_TRACE(TRACE_PAGE, "%s: its %d pictures asked for again", d->url ? d->url : "(local page)", d->source_count);
    for (int32_t i = 0; i < d->source_count; ++i) {
        const PagePictureSource& source = d->sources[i];
        (void)fetch_picture(view, d, source.target, source.url, source.type);
    }
}

namespace {

// A picture for target of d: a fresh cached copy is posted at once, else it is downloaded.
int32_t fetch_picture(PageView* view, PageDocument* d, void* target, const char* url, int32_t type)
{
    char folder[VZ_PATH_SIZE];
    char path[VZ_PATH_SIZE];
    if (!page_image_folder(folder) || !page_cache_ensure(folder) ||
        !page_cached_image_path(url, std::strlen(url), path, nullptr))
        return 1;
    PageFetch* f = new_fetch(view, d, target, type, path);
    if (!f)
        return 1;
    if (page_cache_take_fresh(path)) {
        f->ok = 1;
        post_record(view, view->widget.serial, PAGE_MSG_IMAGE, f);
        return 0;
    }
    return start_download(view, f, url, folder, image_done);
}

}  // namespace

int32_t page_clear_cache(PageView*)
{
    return page_cache_clear();
}

// ---- Arrivals (UI thread) -----------------------------------------------------------------------

void page_parse_into_current(PageView* view, const char* path)
{
    if (view && view->current)
        parse_into(view, view->history_index - 1, path);
}

// The page goes to every history entry of its address that waits for it (also those the user has
// left meanwhile), and to the current page of that address when it was reloaded. A failed
// download replaces only a loading text, never a page on show.
void page_on_downloaded(PageView* view, PageFetch* f)
{
    bool taken = false;
    for (int32_t i = 0; i < view->history_count; ++i) {
        PageDocument* d = view->history[i];
        if (!d->url || std::strcmp(d->url, f->url) != 0)
            continue;
        if (!d->loading && !(f->ok && d == view->current))
            continue;
        page_set_string(&d->cache_file, f->file);
        parse_into(view, i, f->ok ? f->file : nullptr);
        taken = true;
    }
    if (!taken)
        KV_TRACE(TRACE_PAGE, "%s: no page waits for it (kept in the cache only)", f->url);
}

void page_on_timeout(PageView* view, PageFetch* f)
{
    for (int32_t i = 0; i < view->history_count; ++i) {
        PageDocument* d = view->history[i];
        if (d->loading && d->url && std::strcmp(d->url, f->url) == 0)
            (void)page_show_notice(view, i, PAGE_TEXT_TIMEOUT);
    }
}

namespace {

int64_t pixels_of(const Image* image)
{
    Size size{};
    return image && gfx_image_get_size(image, &size) == TK_OK ? int64_t(size.width) * size.height : 0;
}

// The pixels of the pictures the whole history holds.
int64_t history_pixels(const PageView* view)
{
    int64_t total = 0;
    for (int32_t i = 0; i < view->history_count; ++i)
        total += view->history[i]->picture_pixels;
    return total;
}

// Lets the pictures of other pages go, oldest page first (never the current page's nor keep's),
// until the history holds at most budget - needed pixels; whether it does.
bool make_history_room(PageView* view, const PageDocument* keep, int64_t needed)
{
    int64_t total = history_pixels(view);
    // Nothing goes for a picture that would not fit even then.
    int64_t kept = keep->picture_pixels + (view->current && view->current != keep ? view->current->picture_pixels : 0);
    if (kept + needed > view->picture_budget)
        return false;
    for (int32_t i = 0; i < view->history_count && total + needed > view->picture_budget; ++i) {
        PageDocument* old = view->history[i];
        if (old == keep || old == view->current || old->picture_pixels == 0)
            continue;
        int64_t freed = page_document_drop_pictures(old);
        total -= freed;
        KV_TRACE(TRACE_PAGE, "%s: its pictures (%d pixels) let go for the history's budget", old->url ? old->url : "?",
                 int32_t(freed));
    }
    return total + needed <= view->picture_budget;
}

// Where a picture of the fetch goes, or null for an unknown type.
Image** picture_slot(const PageFetch* f)
{
    auto* e = static_cast<PageElement*>(f->target);
    auto* b = static_cast<PageBlock*>(f->target);
    switch (f->type) {
    case PAGE_IMAGE_MAIN:
        return &e->image;
    case PAGE_IMAGE_BACKGROUND:
        return &b->background;
    case PAGE_IMAGE_SELECTED:
        return &e->selected_image;
    case PAGE_IMAGE_SELECTED_BACKGROUND:
        return &b->selected_background;
    default:
        return nullptr;
    }
}

}  // namespace

void page_on_image(PageView* view, PageFetch* f)
{
    PageDocument* d = nullptr;
    if (!page_history_find(view, f->document_serial, &d) || !d->url || std::strcmp(d->url, f->url) != 0) {
        KV_TRACE(TRACE_PAGE, "picture %s: its page left the history: dropped", f->file);
        return;
    }
    Image** slot = picture_slot(f);
    if (!slot)
        return;
    // A picture that replaces one (asked for again) gives its pixels back first.
    int64_t replaced = pixels_of(*slot);
    int64_t budget = std::min(PAGE_PICTURE_MAX_PIXELS, PAGE_PICTURES_MAX_PIXELS - d->picture_pixels + replaced);
    Image* image = budget > 0 ? gfx_image_load_within(f->file, IMAGE_BLIT_SOURCE, budget) : nullptr;
    if (!image) {
        KV_TRACE(TRACE_PAGE, "picture %s cannot be read within %d pixels", f->file, int32_t(budget));
        return;
    }
    // Within the whole history's budget: older pages' pictures make room for it, else it stays
    // missing (decoded a moment only).
    int64_t grows = pixels_of(image) - replaced;
    if (history_pixels(view) + grows > view->picture_budget && !make_history_room(view, d, grows)) {
        KV_TRACE(TRACE_PAGE, "picture %s: %d pixels pass the history's budget", f->file, int32_t(pixels_of(image)));
        (void)gfx_image_free(image);
        return;
    }
    d->picture_pixels += grows;
    if (f->type == PAGE_IMAGE_MAIN) {
        page_element_set_image(static_cast<PageElement*>(f->target), image, view, d);
        return;
    }
    (void)gfx_image_free(*slot);
    *slot = image;
    // A background shows at once where its block is in view.
    auto* b = static_cast<PageBlock*>(f->target);
    if (f->type == PAGE_IMAGE_BACKGROUND && d == view->current && b->shown) {
        Rect r = b->rect;
        (void)rect_offset(&r, 0, -d->viewport.top);
        (void)ui_widget_invalidate_rect(&view->widget, &r);
    }
}
