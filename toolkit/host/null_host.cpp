#include "toolkit/host/null_host.h"

#include "toolkit/dialog/input_dialog.h"
#include "toolkit/host/event_bridge.h"
#include "toolkit/host/host_loop.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/toolkit_pool.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/ui_message.h"
#include "toolkit/widget/widget.h"

#include "base/containers/list.h"
#include "base/memory/pool.h"
#include "base/thread/lock.h"

#include <cstdint>
#include <cstring>

struct NullHost {
    HostPort port;      // ops = kNullHostOps, backend = this record
    Size screen;
    VzLock* lock;       // guards queue, limit and closed: posts come from any thread
    List queue;         // UiMessage*, oldest first
    uint32_t limit;     // posts beyond this many waiting messages are refused; 0: none
    int32_t closed;     // 1: every post is refused
    HostDirty dirty;    // the invalidated screen areas (UI thread)
    int32_t quit_seen;  // a quit message was delivered (UI thread)
    uint64_t now_ms;    // the steerable clock (UI thread)
    HostTimerList timers;  // running window timers (UI thread)
    int32_t show_command;  // the last show command of the main host window (0: none)
    int32_t full_screen;   // the main host window's last full-screen state (-1: never set)
    List answers;          // NullHostAnswer copies for modal dialogs, oldest first (UI thread)
    int32_t text_input;    // text input on
    Rect text_area;        // where the text goes while it is on
    int32_t modal_depth;   // modal loops running
    int32_t attention;     // the main host window asks for attention (its last request)
};

namespace {

NullHost* of(HostPort* port)
{
    return static_cast<NullHost*>(port->backend);
}

void screen_size(HostPort* port, Size* size)
{
    *size = of(port)->screen;
}

int32_t post(HostPort* port, UiMessage* msg)
{
    NullHost* host = of(port);
    (void)vz_enter_lock(host->lock);
    bool taken = !host->closed && (host->limit == 0 || list_size(&host->queue) < host->limit) &&
                 list_push_back(&host->queue, msg) == 0;
    (void)vz_leave_lock(host->lock);
    return taken ? TK_OK : TK_NOT_DONE;
}

// A native window's host window: where it is and what of it was invalidated.
struct NullNative {
    Rect rect;
    int32_t shown;
    HostDirty dirty;
};

void invalidate(HostPort* port, void* handle, const Rect* area)
{
    HostDirty* dirty = handle ? &static_cast<NullNative*>(handle)->dirty : &of(port)->dirty;
    host_dirty_add(dirty, area);
}

void* create_window(HostPort*, const Rect* rect, int32_t shown)
{
    auto* native = tk_pool_new<NullNative>();
    if (native) {
        native->rect = *rect;
        native->shown = shown;
    }
    return native;
}

void destroy_window(HostPort*, void* handle)
{
    (void)ui_pool_free(handle);
}

void show_window(HostPort*, void* handle, int32_t shown)
{
    static_cast<NullNative*>(handle)->shown = shown;
}

void place_window(HostPort*, void* handle, const Rect* rect)
{
    static_cast<NullNative*>(handle)->rect = *rect;
}

void show_main(HostPort* port, int32_t command)
{
    of(port)->show_command = command;
}

void full_screen(HostPort* port, void* handle, int32_t on)
{
    if (!handle)
        of(port)->full_screen = on;
}

void quit(HostPort* port)
{
    of(port)->quit_seen = 1;
}

void kill_timer(HostPort* port, uint32_t id)
{
    host_timers_kill(&of(port)->timers, id);
}

void set_timer(HostPort* port, uint32_t id, uint32_t period_ms)
{
    NullHost* host = of(port);
    host_timers_set(&host->timers, id, period_ms, host->now_ms);
}

void text_input(HostPort* port, int32_t on, const Rect* area)
{
    NullHost* host = of(port);
    host->text_input = on ? 1 : 0;
    host->text_area = on && area ? *area : Rect{};
}

void free_answer(NullHostAnswer* answer)
{
    if (answer->text)
        (void)ui_pool_free(const_cast<char*>(answer->text));
    (void)ui_pool_free(answer);
}

// A key pressed on the key target.
void press(int32_t key)
{
    if (UiMessage* msg = ui_msg_create_key(nullptr, UI_MSG_HOST_KEY_DOWN, key, 0))
        (void)host_deliver_event(msg);  // delivery finishes the message whatever happens
}

int32_t pump(NullHost* host);

// The scripted user of a modal dialog: takes the next answer, lets the dialog stay open for its
// time (queued posts delivered, the clock advanced, timers fired), empties the field with
// Backspace, types the answer's text and presses the left soft key (OK) or the right one
// (Cancel).
int32_t run_modal(HostPort* port, const int32_t* done)
{
    NullHost* host = of(port);
    if (list_size(&host->answers) == 0)
        return TK_NOT_DONE;
    void* front = nullptr;
    list_pop_front(&host->answers, &front);
    auto* answer = static_cast<NullHostAnswer*>(front);
    ++host->modal_depth;
    (void)pump(host);
    if (answer->open_ms && !*done) {
        host->now_ms += answer->open_ms;
        (void)host_timers_fire(&host->timers, host->now_ms);
        (void)pump(host);
    }
    if (answer->text && !*done) {
        for (int32_t n = input_dialog_field_length(); n > 0 && !*done; --n)
            press(8);
        (void)input_dialog_type_text(answer->text);
    }
    if (!*done)
        press(answer->ok ? 13 : 3);
    (void)pump(host);
    --host->modal_depth;
    free_answer(answer);
    return *done ? TK_OK : TK_NOT_DONE;
}

void attention(HostPort* port, int32_t on)
{
    of(port)->attention = on ? 1 : 0;
}

const HostOps kNullHostOps = {
    screen_size,  // screen_size: the size given at creation
    post,         // post: onto the queue, unless closed or at the limit
    invalidate,   // invalidate: gathered into one dirty rectangle
    quit,         // quit: noted; the pump stops
    set_timer,    // set_timer: due on the steerable clock (null_host_advance)
    kill_timer,   // kill_timer: forgotten
    create_window,   // create_window: a record of where it is, whether shown, its dirty area
    destroy_window,  // destroy_window: the record freed
    show_window,     // show_window: noted
    place_window,    // place_window: noted
    show_main,       // show_main: the command noted
    full_screen,     // full_screen: the main host window's state noted
    run_modal,       // run_modal: the next scripted answer played (none: the dialog cannot run)
    text_input,      // text_input: noted with its area
    attention,       // attention: noted
};

UiMessage* take(NullHost* host)
{
    void* msg = nullptr;
    (void)vz_enter_lock(host->lock);
    (void)list_pop_front(&host->queue, &msg);
    (void)vz_leave_lock(host->lock);
    return static_cast<UiMessage*>(msg);
}

}  // namespace

NullHost* null_host_create(Size screen)
{
    auto* host = tk_pool_new<NullHost>();
    if (!host)
        return nullptr;
    host->lock = vz_create_lock();
    if (!host->lock) {
        (void)ui_pool_free(host);
        return nullptr;
    }
    host->port = HostPort{&kNullHostOps, host, nullptr};
    host->screen = screen;
    host->full_screen = -1;
    (void)ui_list_init(&host->queue);
    (void)ui_list_init(&host->answers);
    host_timers_init(&host->timers);
    return host;
}

void null_host_free(NullHost* host)
{
    if (!host)
        return;
    null_host_close(host);
    host_timers_clear(&host->timers);
    while (list_size(&host->answers) > 0) {
        void* answer = nullptr;
        list_pop_front(&host->answers, &answer);
        free_answer(static_cast<NullHostAnswer*>(answer));
    }
    (void)vz_destroy_lock(host->lock);
    (void)ui_pool_free(host);
}

HostPort* null_host_port(NullHost* host)
{
    return host ? &host->port : nullptr;
}

namespace {

int32_t pump(NullHost* host)
{
    return null_host_pump(host);
}

}  // namespace

int32_t null_host_pump(NullHost* host)
{
    int32_t delivered = 0;
    host->quit_seen = 0;
    while (!host->quit_seen) {
        UiMessage* msg = take(host);
        if (!msg)
            break;
        (void)host_deliver_event(msg);
        ++delivered;
    }
    return delivered;
}

uint32_t null_host_queued(NullHost* host)
{
    (void)vz_enter_lock(host->lock);
    uint32_t count = list_size(&host->queue);
    (void)vz_leave_lock(host->lock);
    return count;
}

void null_host_set_limit(NullHost* host, uint32_t limit)
{
    (void)vz_enter_lock(host->lock);
    host->limit = limit;
    (void)vz_leave_lock(host->lock);
}

void null_host_close(NullHost* host)
{
    (void)vz_enter_lock(host->lock);
    host->closed = 1;
    (void)vz_leave_lock(host->lock);
    // Nothing can join the queue now: what is left is finished, its blocks freed.
    while (UiMessage* msg = take(host))
        ui_msg_finish(msg, 0);
}

bool null_host_quit_seen(NullHost* host)
{
    return host->quit_seen != 0;
}

Rect null_host_take_dirty(NullHost* host)
{
    return host_dirty_take(&host->dirty);
}

int32_t null_host_pen(NullHost* host, Window* window, int32_t id, int32_t x, int32_t y,
                      int32_t modifier)
{
    if (!host)
        return TK_NOT_DONE;
    if (!window) {
        // Screen coordinates: the window manager chooses the target.
        UiMessage* msg = ui_msg_create_pen(nullptr, id, modifier, x, y);
        return msg ? host_deliver_event(msg) : TK_NOT_DONE;
    }
    // The capture widget takes every pen event while it is enabled in an enabled window; a
    // disabled window takes none.
    Widget* target = &window->widget;
    Point point{x, y};
    Widget* capture = ui_get_capture();
    Widget* capture_window = capture ? ui_widget_top_window(capture) : nullptr;
    if (capture && capture->enabled && capture_window && capture_window->enabled) {
        target = capture;
        point = Point{x + window->widget.x, y + window->widget.y};
        (void)ui_point_from_screen(capture, &point);
    } else if (!window->widget.enabled) {
        target = nullptr;
    }
    UiMessage* msg = ui_msg_create_pen(target, id, modifier, point.x, point.y);
    return msg ? host_deliver_event(msg) : TK_NOT_DONE;
}

int32_t null_host_key(NullHost* host, Window* window, int32_t id, int32_t key, int32_t modifier)
{
    if (!host)
        return TK_NOT_DONE;
    UiMessage* msg = ui_msg_create_key(window ? &window->widget : nullptr, id, key, modifier);
    return msg ? host_deliver_event(msg) : TK_NOT_DONE;
}

int32_t null_host_advance(NullHost* host, uint32_t ms)
{
    if (!host)
        return 0;
    host->now_ms += ms;
    return host_timers_fire(&host->timers, host->now_ms);
}

bool null_host_timer_running(NullHost* host, uint32_t id)
{
    return host && host_timers_running(&host->timers, id);
}

int32_t null_host_rotate(NullHost* host)
{
    if (!host)
        return TK_NOT_DONE;
    Size rotated{host->screen.height, host->screen.width};
    host->screen = rotated;
    return ui_screen_resized(rotated);
}

NullHostWindow null_host_window_state(void* handle)
{
    if (!handle)
        return NullHostWindow{};
    auto* native = static_cast<NullNative*>(handle);
    return NullHostWindow{native->rect, native->shown, host_dirty_take(&native->dirty)};
}

int32_t null_host_show_command(NullHost* host)
{
    return host ? host->show_command : 0;
}

int32_t null_host_attention(NullHost* host)
{
    return host ? host->attention : 0;
}

int32_t null_host_full_screen(NullHost* host)
{
    return host ? host->full_screen : -1;
}

int32_t null_host_push_answer(NullHost* host, const NullHostAnswer* answer)
{
    if (!host || !answer)
        return TK_NOT_DONE;
    auto* copy = tk_pool_new<NullHostAnswer>();
    if (!copy)
        return OUT_OF_MEMORY;
    *copy = *answer;
    copy->text = nullptr;
    if (answer->text) {
        size_t n = std::strlen(answer->text);
        auto* text = static_cast<char*>(tk_pool_take(n + 1));
        if (!text) {
            (void)ui_pool_free(copy);
            return OUT_OF_MEMORY;
        }
        std::memcpy(text, answer->text, n + 1);
        copy->text = text;
    }
    if (list_push_back(&host->answers, copy) != 0) {
        free_answer(copy);
        return OUT_OF_MEMORY;
    }
    return TK_OK;
}

int32_t null_host_answers_left(NullHost* host)
{
    return host ? int32_t(list_size(&host->answers)) : 0;
}

bool null_host_text_input(NullHost* host, Rect* area)
{
    if (!host || !host->text_input)
        return false;
    if (area)
        *area = host->text_area;
    return true;
}

intptr_t null_host_copy_data(NullHost* host, uintptr_t word, const void* data, uint32_t size)
{
    if (!host)
        return 0;
    HostCopyData block{word, size, data};
    return host_copy_data(&host->port, nullptr, 0, &block);
}
