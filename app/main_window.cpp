/*
 * Builds the full-screen main window and its child page view, and handles what happens to both
 * until the program quits. The build puts each pointer in the shared widget table, and the destroy
 * handlers clear a slot again only while it still holds the widget being destroyed. Links handed
 * over hang as a chain of batches on the page view's user data, where the forwarded message reads
 * them and the view's destroy handler frees them.
 */
#include "app/main_window.h"

#include "app/app_start.h"
#include "app/app_state.h"
#include "app/handover.h"
#include "app/layout.h"
#include "app/request.h"
#include "app/ui_thread.h"

#include "toolkit/toolkit_status.h"
#include "toolkit/ui/handler_registry.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/window/key_binding.h"
#include "toolkit/window/window.h"

#include "base/trace/trace.h"

namespace {

// The page view's batches go with it.
int32_t on_page_view_destroy(Widget* view, int32_t, uintptr_t, int32_t*)
{
    // The view owns the chain; its user data is nulled right after the free, so a later
    // on_forwarded finds nothing instead of freed batches.
    app_request_free_batches(static_cast<RequestBatch*>(ui_widget_get_user_data(view)));
    (void)ui_widget_set_user_data(view, nullptr);
    WidgetTable* table = app_get_widget_table();
    if (table->page_view == view)
        table->page_view = nullptr;
    return 0;
}

int32_t on_main_destroy(Widget* window, int32_t, uintptr_t, int32_t*)
{
    WidgetTable* table = app_get_widget_table();
    // The handler is given a Widget while the slot holds a Window, so the window's embedded widget
    // is compared, after the null test.
    if (table->main_window && &table->main_window->widget == window)
        table->main_window = nullptr;
    return 0;
}

// Handed-over links waiting on the page view: each request of the top batch is traced in order
// ("app"); the new-task dialog takes them from here once it exists.
int32_t on_forwarded(Widget* view, int32_t, uintptr_t, int32_t*)
{
    auto* batch = static_cast<RequestBatch*>(ui_widget_get_user_data(view));
    if (!batch)
        return 0;
    // Reading takes nothing off the view: a second message traces the same top batch again if it
    // is still there. Referer and cookie are only noted as present, their text stays out of the
    // trace.
    for (const DownloadRequest* r = batch->first; r; r = r->next)
        KV_TRACE(TRACE_APP, "handed over: %s%s%s", r->url ? r->url : "",
                 r->referer ? " (with referer)" : "", r->cookie ? " (with cookie)" : "");
    return 0;
}

int32_t on_rotate(Widget*, int32_t, uintptr_t, int32_t*)
{
    (void)app_rotate_screen();
    return 0;
}

}  // namespace

void app_paint_main_background(Widget*, Image* canvas, const Rect*)
{
    // Looked up at each paint, so a replaced image shows at the next one; with none loaded nothing
    // is drawn.
    Image* background = app_get_widget_table()->page_background;
    if (background)
        (void)gfx_blit(canvas, background, nullptr, nullptr, 255, 6);
}

int32_t app_on_main_close(Widget* window, int32_t, uintptr_t, int32_t* handled)
{
    // Unbinding comes first, while the window still exists; after the destroy call the window
    // pointer is not used again.
    app_unbind_result_messages();
    (void)ui_window_destroy(ui_window_of(window));
    *handled = 1;
    (void)ui_post_quit();
    return 0;
}

int32_t app_build_main_window()
{
    WidgetTable* table = app_get_widget_table();
    Size screen{};
    if (ui_get_screen_size(&screen) != TK_OK)
        return TK_NOT_DONE;
    Rect all{0, 0, screen.width, screen.height};
    Window* window = ui_window_create(1, &all, 1, 0);
    if (!window)
        return TK_NOT_DONE;
    table->main_window = window;
    // Messages for the window arrive at this embedded widget; the rotation key is bound to send
    // APP_MSG_ROTATE back to it, which on_rotate answers.
    Widget* head = &window->widget;
    (void)ui_widget_set_rect_callback(head, layout_rect_parent);
    (void)ui_widget_set_paint_callback(head, app_paint_main_background);
    (void)ui_widget_set_focusable(head, 0);
    (void)ui_register_handler(head, UI_MSG_CLOSE, nullptr, app_on_main_close, 0);
    (void)ui_register_handler(head, UI_MSG_DESTROY, nullptr, on_main_destroy, 0);
    (void)ui_register_handler(head, APP_MSG_ROTATE, nullptr, on_rotate, 0);
    (void)ui_widget_bind_key(head, UI_MSG_HOST_KEY_DOWN, 0, APP_KEY_ROTATE, head, APP_MSG_ROTATE);
    // The view starts empty; its place comes from layout_rect_page_view, so the relayout must
    // follow the setting of both rectangle callbacks.
    Rect none{0, 0, 0, 0};
    Widget* view = ui_widget_create(2, head, &none, 0, 0, WIDGET_PANEL);
    if (!view)
        return TK_NOT_DONE;
    table->page_view = view;
    (void)ui_widget_set_rect_callback(view, layout_rect_page_view);
    // The portal's pages draw here once it exists; until then the view shows nothing.
    (void)ui_widget_set_paint_callback(view, nullptr);
    (void)ui_register_handler(view, UI_MSG_DESTROY, nullptr, on_page_view_destroy, 0);
    (void)ui_register_handler(view, APP_MSG_FORWARDED, nullptr, on_forwarded, 0);
    (void)ui_window_relayout(window, ui_get_relayout_arg(), &all);
    return 0;
}
