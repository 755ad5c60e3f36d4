// The page view: the widget (type 279) in which the search portal's pages are shown. It keeps a
// short history of loaded pages, draws the current one beside a vertical page scroll bar, scrolls
// by key and by pen drag, moves a focus among the page's links and controls, activates the
// focused item with Enter or a tap, follows links, and hands the download requests a page makes
// to the application's link callback. Pages and pictures come through toolkit/page/page_fetch.h;
// the model is toolkit/page/page_model.h.
//
// Data flow: page_follow_link / page_open_file -> a history entry (an empty PageDocument) ->
// page_load: the cache, or a download through the view's transport (the loading text meanwhile)
// -> the arrival message (UI thread) -> the cache file parsed into the document (XML reader,
// page_model.h handlers), focus, layout, the failure page when nothing was built -> paint: the
// blocks that meet the dirty area, in visible order. Picture fetches started by the parse arrive
// later as messages and re-flow the page.
//
// History: at most PAGE_HISTORY_MAX documents, oldest first; the index (1-based) names the
// current one. Following a link after going back discards the later entries. The decoded pictures
// of the whole history count against one budget (picture_budget pixels, 64 MiB of 4-byte pixels
// by default): a picture that would pass it first lets the pictures of other pages go, oldest page
// first (never the current page's), and those pages ask for theirs again (mostly from the cache)
// when the user goes back to them.
//
// UI thread only; the view is destroyed with its parent, and its destroy message frees the
// documents. Records come from the UI pool.
#pragma once

#include "toolkit/page/page_fetch.h"
#include "toolkit/page/page_model.h"
#include "toolkit/widget/page_scroll_bar.h"
#include "toolkit/widget/widget.h"

#include <cstdint>

inline constexpr int32_t PAGE_HISTORY_MAX = 6;
// The pixels the history's decoded pictures may take together: 64 MiB at 4 bytes a pixel.
inline constexpr int64_t PAGE_HISTORY_PICTURE_PIXELS = 16 * 1024 * 1024;
inline constexpr int32_t PAGE_DRAG_THRESHOLD = 6;
inline constexpr int32_t PAGE_NO_PRESS = 0xffffff;
// The scroll bar's widget id inside the view.
inline constexpr int32_t PAGE_SCROLL_BAR_ID = 0x1170300;
// Pixels kept between a focused item and the edge of the view when it is scrolled into sight.
inline constexpr int32_t PAGE_FOCUS_MARGIN = 3;

// Texts of the pages the view makes itself (GBK).
extern const char* const PAGE_TEXT_LOADING;   // "页面加载中…"
extern const char* const PAGE_TEXT_TIMEOUT;   // "超时…"
extern const char* const PAGE_TEXT_FAILED;    // "加载页面失败"
extern const char* const PAGE_TEXT_BACK;      // "后退"
extern const char* const PAGE_TEXT_REFRESH;   // "刷新"
inline constexpr const char* PAGE_LINK_BACK = "backward()";
inline constexpr const char* PAGE_LINK_REFRESH = "refresh()";
inline constexpr uint32_t PAGE_LINK_COLOUR = 0xff13519d;
inline constexpr int32_t PAGE_NOTICE_FONT_SIZE = 20;

// Called with the records of a submit (PAGE_ACT_SUBMIT) or a download link (PAGE_ACT_DLINK); the
// array is freed after the call, the strings stay the items'.
using PageLinkCallback = void (*)(PageView* view, DownloadLinkRecord* records, int32_t count, int32_t kind);

struct PageView {
    Widget widget;                     // the head; widget.type is WIDGET_PAGE_VIEW
    PageScrollBar* scroll_bar;         // child PAGE_SCROLL_BAR_ID, not focusable
    PageDocument* history[PAGE_HISTORY_MAX + 1];  // oldest first (one more while pushing)
    int32_t history_count;
    PageDocument* current;             // null before the first load
    Image* checked_image;              // given to check boxes made afterwards (not owned)
    Image* unchecked_image;
    PageLinkCallback link_callback;
    int32_t history_index;             // 1-based position of current; 0 when empty
    int32_t bar_width;                 // pixels
    int32_t dragging;                  // 1 while a pen drag is under way
    int32_t press_x;                   // pen reference point (view coordinates), or PAGE_NO_PRESS
    int32_t press_y;
    int32_t default_font_size;         // PAGE_DEFAULT_FONT_SIZE
    int32_t drag_threshold;            // PAGE_DRAG_THRESHOLD
    const PageTransport* transport;    // how pages and pictures are downloaded; null: no downloads
    PageDocument* building;            // the document a parse fills when it is not the current one
    int64_t picture_budget;            // PAGE_HISTORY_PICTURE_PIXELS (page_set_picture_budget)
};

// The view whose head this is; null for null or a widget of another kind.
[[nodiscard]] PageView* page_view_of(Widget* widget);
// A view at rect in parent: the scroll bar at (width - bar - 3, 0) .. (width - 3, height), bar =
// bar_width or, for 0, width / 20 kept within 8..16; no document, no pictures, no callback, no
// transport. Null when memory is short.
[[nodiscard]] PageView* page_view_create(int32_t id, Widget* parent, const Rect* rect, uint32_t style, int32_t shown,
                           int32_t bar_width);

// Plain setters (a null view is ignored).
void page_set_checked_image(PageView* view, Image* image);
void page_set_unchecked_image(PageView* view, Image* image);
void page_set_link_callback(PageView* view, PageLinkCallback callback);
void page_set_font_size(PageView* view, int32_t size);
void page_set_drag_threshold(PageView* view, int32_t pixels);
void page_set_transport(PageView* view, const PageTransport* transport);
// The pixels the history's pictures may take together (tests give a small one); at least 1.
void page_set_picture_budget(PageView* view, int64_t pixels);

// "backward()" goes back; "refresh()" or the current document's own address reloads it; any other
// text is pushed as a new entry and loaded. -1 for null text; else what the call made returned.
[[nodiscard]] int32_t page_follow_link(PageView* view, const char* text);
// 0 when moved; 1 when there is no earlier (later) entry or no document.
[[nodiscard]] int32_t page_history_back(PageView* view);
[[nodiscard]] int32_t page_history_forward(PageView* view);
// A new empty document for url after the current entry (later entries are dropped; beyond
// PAGE_HISTORY_MAX entries the oldest goes), made current. TK_OK, or TK_NOT_DONE when memory is
// short.
[[nodiscard]] int32_t page_history_push(PageView* view, const char* url);
// Replaces the current document by an empty one with the same address and cache file.
[[nodiscard]] int32_t page_history_replace_current(PageView* view);
// The same for the history entry at index (0-based); the new document, or null when memory is
// short or there is no such entry.
[[nodiscard]] PageDocument* page_history_replace(PageView* view, int32_t index);
// Whether a history document has the address.
bool page_history_has_url(const PageView* view, const char* url);
// Whether a document with the serial is in the history; it is written to *out when given.
bool page_history_find(const PageView* view, uint32_t serial, PageDocument** out);

// Scrolls the current document so that its top is y (kept within the page); repaints.
void page_scroll_to(PageView* view, int32_t y);
// The scroll offset of the current document (0 without one).
[[nodiscard]] int32_t page_scroll_offset(const PageView* view);
// The content width: the view's width minus the scroll bar's.
[[nodiscard]] int32_t page_content_width(const PageView* view);
// Sets the document's scroll offset, kept within 0 and height - view height, and its viewport;
// for the current document the scroll bar follows (range max(view height, height)).
void page_apply_offset(PageView* view, PageDocument* document, int32_t offset);
// Sets the scroll bar to total (at least the view's height), page = the view's height, position.
void page_update_scroll_bar(PageView* view, int32_t total, int32_t position);

// Activates the current document's focused item (what Enter and a tap do): brought into view
// first, then followed, toggled, handed to the link callback or re-flowed as page_element_activate
// answers.
void page_view_activate(PageView* view);

// After a parse: a document without any block gets the failure page (a text and the links back
// and refresh), focused on the back link; the document is focused and laid out either way.
void page_finish_document(PageView* view, PageDocument* document);
// Replaces the history entry at index (0-based) by a document with one block holding a text of
// the notice size; the new document, or null.
[[nodiscard]] PageDocument* page_show_notice(PageView* view, int32_t index, const char* gbk_text);
