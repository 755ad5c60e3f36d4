/*
 * Builds, publishes and tears down the one UiContext, reached through an atomic pointer. Creation
 * fills the record step by step and stores the pointer once it is complete; destruction removes
 * the windows while the pointer is still set, then clears it, then frees the parts. The calls in
 * between load the pointer anew and give a neutral answer when it is null. Text calls build their
 * style on the stack, and a rotation runs through the back buffer, the canvases, the application's
 * hook and the layout, in that order.
 */
#include "toolkit/ui/ui_context.h"

#include "toolkit/anim/animation.h"
#include "toolkit/host/host_timers.h"
#include "toolkit/menu/menu.h"
#include "toolkit/text/text_renderer.h"
#include "toolkit/window/window.h"

#include "toolkit/toolkit_pool.h"
#include "toolkit/toolkit_status.h"

#include "base/memory/pool.h"
#include "base/trace/trace.h"

#include <atomic>
#include <cstring>

namespace {

// Read by posting threads, written on the UI thread at start-up and shut-down.
std::atomic<UiContext*> g_context{nullptr};

// Staged teardown: whatever the record holds goes, in reverse order of building.
void tear_down(UiContext* context)
{
    // After a failed creation this gets a half-built record whose later fields are still null, so
    // the calls here have to accept null.
    anim_list_free(context->animations);
    // Freeing the current renderer uninstalls it.
    text_renderer_free(context->text_renderer);
    (void)gfx_image_free(context->screen);
    timer_table_free(context->timers);
    wm_destroy(context->window_manager);
    registry_destroy(context->registry);
    (void)ui_pool_free(context);
}

}  // namespace

UiContext* ui_context_create(HostPort* host, UiTextStart text)
{
    // This check and the store at the end are separate steps, so creation belongs to a single
    // thread.
    if (!host || !host->ops || g_context.load(std::memory_order_acquire))
        return nullptr;
    auto* context = tk_pool_new<UiContext>();
    if (!context)
        return nullptr;
    context->host = host;
    Size screen{};
    host->ops->screen_size(host, &screen);
    // The chain stops at the first step that fails, which leaves the fields after it null for
    // tear_down. With UI_TEXT_LATER the last step counts as done without a renderer.
    bool built = (context->registry = registry_create()) != nullptr &&
                 (context->window_manager = wm_init()) != nullptr &&
                 (context->timers = timer_table_create()) != nullptr &&
                 (context->screen = gfx_image_create(screen, 32, IMAGE_BLIT_SOURCE | IMAGE_DRAWABLE)) !=
                     nullptr &&
                 (text == UI_TEXT_LATER || (context->text_renderer = text_renderer_create()) != nullptr);
    if (!built) {
        KV_TRACE(TRACE_UI, "no user-interface context for a %dx%d screen", screen.width,
                 screen.height);
        tear_down(context);
        return nullptr;
    }
    // Passes null with UI_TEXT_LATER; ui_context_load_text installs the renderer afterwards.
    text_renderer_set_current(context->text_renderer);
    // The release pairs with the acquire in ui_context: a posting thread that sees the pointer
    // also sees the fields filled in above.
    g_context.store(context, std::memory_order_release);
    // The phone's host window covers the whole screen from the start.
    host->ops->full_screen(host, nullptr, 1);
    return context;
}

int32_t ui_context_load_text()
{
    UiContext* context = ui_context();
    if (!context)
        return TK_NOT_DONE;
    if (!context->text_renderer) {
        context->text_renderer = text_renderer_create();
        // The field stays null after a failure, so a later call tries again.
        if (!context->text_renderer) {
            KV_TRACE(TRACE_UI, "no text renderer: no face for Chinese text");
            return TK_FAILED;
        }
        text_renderer_set_current(context->text_renderer);
    }
    return TK_OK;
}

void ui_context_destroy()
{
    // The windows still listed go while the context is up: their destruction needs it.
    if (UiContext* up = g_context.load(std::memory_order_acquire))
        wm_destroy_windows(up->window_manager);
    // Takes the pointer and clears it in one step, so a second call finds null and does nothing.
    // From here on ui_context returns null, also to code that tear_down runs.
    UiContext* context = g_context.exchange(nullptr, std::memory_order_acq_rel);
    if (context)
        tear_down(context);
}

UiContext* ui_context()
{
    return g_context.load(std::memory_order_acquire);
}

Image* ui_get_screen_image()
{
    UiContext* context = ui_context();
    return context ? context->screen : nullptr;
}

int32_t ui_get_screen_size(Size* out)
{
    UiContext* context = ui_context();
    if (!context || !out)
        return TK_NOT_DONE;
    // The size comes from the back buffer, not the host, so during a rotation the old size is
    // reported until the buffer has been resized.
    return gfx_image_get_size(context->screen, out);
}

int32_t ui_set_orientation_hook(UiScreenHook hook)
{
    UiContext* context = ui_context();
    if (!context)
        return TK_NOT_DONE;
    // A null hook takes the earlier one away, as ui_screen_resized tests for null before calling.
    context->screen_hook = hook;
    return TK_OK;
}

int32_t ui_set_window_state_hook(UiWindowStateHook hook)
{
    UiContext* context = ui_context();
    if (!context)
        return TK_NOT_DONE;
    context->state_hook = hook;
    return TK_OK;
}

void ui_window_state_changed(int32_t state)
{
    UiContext* context = ui_context();
    if (context && context->state_hook)
        context->state_hook(state);
}

// A count and not a flag, because notices can overlap: with two showing, the first to go leaves 1
// and the screen is still not at rest.
void ui_passing_notice_shown()
{
    if (UiContext* context = ui_context())
        ++context->passing_notices;
}

void ui_passing_notice_gone()
{
    UiContext* context = ui_context();
    // Stops at 0. A negative count would keep ui_at_rest false, since that compares with exactly
    // 0.
    if (context && context->passing_notices > 0)
        --context->passing_notices;
}

bool ui_at_rest()
{
    UiContext* context = ui_context();
    return !context || (context->passing_notices == 0 && !ui_anim_any_running());
}

FontDesc ui_default_font()
{
    FontDesc desc{};
    desc.size = desc.height = 12;
    desc.key = "song";
    return desc;
}

namespace {

// A style over desc (the default font when null) for one call: no pool block is taken.
struct CallStyle {
    // The order of these members matters: handle points at desc and style points at handle, and
    // members are initialised in the order they are declared.
    FontDesc desc;
    FontHandle handle;
    TextStyle style;

    CallStyle(const FontDesc* given, uint32_t colour, int32_t alignment)
        : desc(given ? *given : ui_default_font()),
          handle{&desc},
          style{&handle, colour, 0xFFFFFFFFu, 0, alignment, 3, 0}
    {
    }
    // A copy would keep pointers into the object it was copied from, and they would dangle once
    // that one is gone.
    CallStyle(const CallStyle&) = delete;
    CallStyle& operator=(const CallStyle&) = delete;
};

}  // namespace

int32_t ui_measure_text_default(const FontDesc* desc, const char* text, Size* out)
{
    if (!text || !ui_context())
        return TK_NOT_DONE;
    CallStyle call(desc, 0, TEXT_ALIGN_LEFT);
    return font_measure_text(&call.style, text, 1, out);
}

int32_t ui_draw_text_default(const FontDesc* desc, Image* image, const Rect* rect, const char* text,
                             uint32_t colour, int32_t alignment)
{
    if (!text || !ui_context())
        return TK_NOT_DONE;
    CallStyle call(desc, colour, alignment);
    TextStyle& style = call.style;
    // A length above INT32_MAX is cut to that value below, since a plain cast could turn it
    // negative.
    size_t length = std::strlen(text);
    return gfx_draw_text(image, &style, text, length > INT32_MAX ? INT32_MAX : int32_t(length),
                         rect);
}

void* ui_get_relayout_arg()
{
    UiContext* context = ui_context();
    return context ? context->relayout_argument : nullptr;
}

namespace {

// A new canvas over the resized back buffer for the window, its tree and its modal windows.
void remake_canvases(Window* window)
{
    // Follows the chain of modal children. A native window is passed over, but the walk still goes
    // on to its modal child.
    for (; window; window = window->modal_child) {
        if (window->native)
            continue;
        (void)ui_window_make_canvas(window);
        (void)ui_widget_rebuild_canvas(&window->widget);
        ui_menu_remake_canvases(window->menu);
    }
}

}  // namespace

int32_t ui_screen_resized(Size size)
{
    UiContext* context = ui_context();
    Size old{};
    if (!context || gfx_image_get_size(context->screen, &old) != TK_OK)
        return TK_NOT_DONE;
    // From 240x320, a report of 320x240 passes, while 240x320 again or 480x640 is refused. A
    // square needs its own test: 240x240 reported again would satisfy the swap although nothing
    // turned.
    if (size.width != old.height || size.height != old.width || size.width == size.height)
        return TK_NOT_DONE;
    // Resizing comes before the other steps, so when it fails no canvas has been remade, no hook
    // called and no window laid out.
    if (gfx_image_resize(context->screen, &size) != TK_OK) {
        KV_TRACE(TRACE_UI, "the back buffer cannot take the rotated size %dx%d", size.width,
                 size.height);
        return TK_NOT_DONE;
    }
    // Every ordinary window's canvas was a view of the old pixels.
    WindowManager* wm = context->window_manager;
    for (int32_t i = 0; Window* window = wm_window_at_index(wm, i); ++i)
        remake_canvases(window);
    // Runs before the relayout, so rectangle callbacks find whatever the hook changed for the new
    // size. The pointer is to this call's parameter, so the hook must copy the size to keep it.
    if (context->screen_hook)
        context->screen_hook(&size);
    wm_relayout_all(wm, context->relayout_argument, size);
    Rect all{0, 0, size.width, size.height};
    context->host->ops->invalidate(context->host, nullptr, &all);
    return TK_OK;
}
