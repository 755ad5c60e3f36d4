#include "toolkit/host/sdl_host.h"

#include "toolkit/dialog/input_dialog.h"
#include "toolkit/host/event_bridge.h"
#include "toolkit/host/host_loop.h"
#include "toolkit/host/sdl_host_record.h"
#include "toolkit/host/x_errors.h"
#include "toolkit/image/png_writer.h"
#include "toolkit/toolkit_pool.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/window/window.h"
#include "toolkit/window/window_manager.h"

#include "base/containers/list.h"
#include "base/memory/pool.h"
#include "base/text/format.h"
#include "base/thread/event.h"
#include "base/thread/lock.h"
#include "base/trace/trace.h"

#include <SDL.h>
#include <SDL_shape.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <sys/stat.h>

namespace {

SdlHost* of(HostPort* port)
{
    return static_cast<SdlHost*>(port->backend);
}

uint64_t sdl_ticks(void*)
{
    return SDL_GetTicks64();
}

uint64_t now_ms(SdlHost* host)
{
    return host->clock(host->clock_user);
}

// ---- Host operations ----------------------------------------------------------------------------

void screen_size(HostPort* port, Size* size)
{
    *size = of(port)->screen;
}

int32_t post(HostPort* port, UiMessage* msg)
{
    SdlHost* host = of(port);
    SDL_Event event{};
    event.type = host->post_event;
    event.user.data1 = msg;
    // Under the lock: once the host closed, nothing can join the queue behind its last sweep.
    (void)vz_enter_lock(host->lock);
    bool taken = host->accepting && SDL_PushEvent(&event) == 1;
    // Now that the event is in the queue; under the lock, as the host closes the event only
    // after it stopped accepting.
    if (taken && SDL_ThreadID() != host->ui_thread)
        (void)vz_set_event_handle(host->wake);
    (void)vz_leave_lock(host->lock);
    return taken ? TK_OK : TK_NOT_DONE;
}

void invalidate(HostPort* port, void* handle, const Rect* area)
{
    HostDirty* dirty = handle ? &static_cast<SdlNative*>(handle)->dirty : &of(port)->dirty;
    host_dirty_add(dirty, area);
}

void* create_window(HostPort* port, const Rect* rect, int32_t shown)
{
    SdlHost* host = of(port);
    auto* native = tk_pool_new<SdlNative>();
    if (!native)
        return nullptr;
    Uint32 flags = SDL_WINDOW_BORDERLESS | SDL_WINDOW_ALWAYS_ON_TOP | SDL_WINDOW_SKIP_TASKBAR |
                   SDL_WINDOW_UTILITY | (shown ? SDL_WINDOW_SHOWN : SDL_WINDOW_HIDDEN);
    int z = host->zoom;
    native->place = Point{rect->left * z, rect->top * z};
    // A shaped window where the video driver can shape one, so that the pixels of a window's key
    // colour need not show (apply_shape); an ordinary one elsewhere (the dummy and offscreen
    // drivers). SDL keeps a shaped window out of sight until its first shape.
    native->window = SDL_CreateShapedWindow("", unsigned(native->place.x), unsigned(native->place.y),
                                            unsigned((rect->right - rect->left) * z),
                                            unsigned((rect->bottom - rect->top) * z), flags);
    if (!native->window)
        native->window = SDL_CreateWindow("", native->place.x, native->place.y, (rect->right - rect->left) * z,
                                          (rect->bottom - rect->top) * z, flags);
    if (!native->window || list_push_back(&host->natives, native) != 0) {
        KV_TRACE(TRACE_UI, "no native host window: %s", SDL_GetError());
        if (native->window)
            SDL_DestroyWindow(native->window);
        (void)ui_pool_free(native);
        return nullptr;
    }
    return native;
}

void destroy_window(HostPort* port, void* handle)
{
    SdlHost* host = of(port);
    for (ListNode* n = list_first(&host->natives); n != list_end(&host->natives); n = n->next)
        if (n->data == handle) {
            (void)list_erase(&host->natives, n);
            break;
        }
    SDL_DestroyWindow(static_cast<SdlNative*>(handle)->window);
    (void)ui_pool_free(handle);
}

void show_window(HostPort*, void* handle, int32_t shown)
{
    SDL_Window* window = static_cast<SdlNative*>(handle)->window;
    if (shown)
        SDL_ShowWindow(window);
    else
        SDL_HideWindow(window);
}

void place_window(HostPort* port, void* handle, const Rect* rect)
{
    auto* native = static_cast<SdlNative*>(handle);
    SDL_Window* window = native->window;
    int z = of(port)->zoom;
    native->place = Point{rect->left * z, rect->top * z};
    SDL_SetWindowPosition(window, rect->left * z, rect->top * z);
    // A shaped window takes a new size out of sight until it is shaped again.
    int w = 0, h = 0;
    SDL_GetWindowSize(window, &w, &h);
    if (w != (rect->right - rect->left) * z || h != (rect->bottom - rect->top) * z) {
        SDL_SetWindowSize(window, (rect->right - rect->left) * z, (rect->bottom - rect->top) * z);
        native->shape_hash = 0;
    }
}

void quit(HostPort* port)
{
    of(port)->quit = 1;
}

void kill_timer(HostPort* port, uint32_t id)
{
    host_timers_kill(&of(port)->timers, id);
}

void set_timer(HostPort* port, uint32_t id, uint32_t period_ms)
{
    SdlHost* host = of(port);
    host_timers_set(&host->timers, id, period_ms, now_ms(host));
}

// Minimised, the window goes where the window manager keeps such windows; on a display without
// one nothing would act on the request, and the window stayed in sight under the floating window
// that stands for it then: it is hidden instead. Brought back, it shows, comes to the front and
// takes the keyboard: a tap on the floating window had given that window the focus, which went
// nowhere when it hid, and no key reached the program until something else gave it back.
void show_main(HostPort* port, int32_t command)
{
    SDL_Window* window = of(port)->window;
    if (command == HOST_SHOW_MINIMIZE) {
        if (host_x_window_manager_runs(window))
            SDL_MinimizeWindow(window);
        else
            SDL_HideWindow(window);
    } else {
        SDL_ShowWindow(window);
        SDL_RestoreWindow(window);
        SDL_RaiseWindow(window);
        if (SDL_SetWindowInputFocus(window) != 0)
            KV_TRACE(TRACE_UI, "the main window cannot take the keyboard: %s", SDL_GetError());
    }
}

// The simulated phone screen is the whole window already: there are no system bars to hide, so
// the state is only kept.
void full_screen(HostPort* port, void* handle, int32_t on)
{
    if (!handle)
        of(port)->full_screen = on;
}

bool turn(SdlHost* host, int32_t max_wait_ms);

// The loop inside the current message: turns until the dialog is done or a quit is seen (which
// stays seen, so the main loop ends as well).
int32_t run_modal(HostPort* port, const int32_t* done)
{
    SdlHost* host = of(port);
    while (!*done && turn(host, -1)) {
    }
    return *done ? TK_OK : TK_NOT_DONE;
}

// SDL's text input (and with it the input method) only while a dialog wants text.
void text_input(HostPort* port, int32_t on, const Rect* area)
{
    if (!on) {
        SDL_StopTextInput();
        return;
    }
    if (area) {
        int z = of(port)->zoom;
        SDL_Rect r{area->left * z, area->top * z, (area->right - area->left) * z,
                   (area->bottom - area->top) * z};
        SDL_SetTextInputRect(&r);
    }
    SDL_StartTextInput();
}

// The urgency hint on X (SDL's flash would set it only while the window lacks the focus, and a
// phone's vibration is felt whatever is in front); elsewhere SDL's flash until focused.
void attention(HostPort* port, int32_t on)
{
    SdlHost* host = of(port);
    if (!on && !host->urgent)
        return;
    host->urgent = on != 0;
    if (!host_x_set_urgency(host->window, host->urgent))
        (void)SDL_FlashWindow(host->window, host->urgent ? SDL_FLASH_UNTIL_FOCUSED : SDL_FLASH_CANCEL);
    KV_TRACE(TRACE_UI, "attention %s", host->urgent ? "asked for (urgency hint)" : "given: hint cleared");
}

const HostOps kSdlHostOps = {
    screen_size,  // screen_size: the simulated screen
    post,         // post: an SDL user event carrying the message, until the host closes
    invalidate,   // invalidate: gathered into one dirty rectangle, painted when the queue drains
    quit,         // quit: the loop ends at its next turn
    set_timer,    // set_timer: due on the host's clock, run inside the loop
    kill_timer,   // kill_timer: forgotten, so no expiry of it is left
    create_window,   // create_window: a borderless always-on-top SDL window of its own
    destroy_window,  // destroy_window: that SDL window destroyed
    show_window,     // show_window: SDL_ShowWindow / SDL_HideWindow
    place_window,    // place_window: SDL position and size (zoomed)
    show_main,       // show_main: SDL minimise, or restore and raise
    full_screen,     // full_screen: the state kept (the window is the whole simulated screen)
    run_modal,       // run_modal: turns of the loop until done or a quit
    text_input,      // text_input: SDL_StartTextInput / SDL_StopTextInput, the input method's rect
    attention,       // attention: the X window's urgency hint (SDL's flash elsewhere)
};

// The main window's activation and minimising reach the window-state hook; losing the keyboard
// focus counts only when none of the program's windows (the native ones included) has it.
void window_state(SdlHost* host, const SDL_WindowEvent& event)
{
    if (event.windowID != SDL_GetWindowID(host->window))
        return;
    switch (event.event) {
    case SDL_WINDOWEVENT_FOCUS_GAINED:
    case SDL_WINDOWEVENT_RESTORED:
        // An activated host window takes the whole screen again.
        full_screen(&host->port, nullptr, 1);
        ui_window_state_changed(HOST_STATE_ACTIVE);
        break;
    case SDL_WINDOWEVENT_MINIMIZED:
        ui_window_state_changed(HOST_STATE_BACKGROUND);
        break;
    case SDL_WINDOWEVENT_FOCUS_LOST:
        if (!SDL_GetKeyboardFocus())
            ui_window_state_changed(HOST_STATE_BACKGROUND);
        break;
    default:
        break;
    }
}

// A hand-over waiting in the queue: its word and a pool copy of its bytes.
struct SdlCopyData {
    uintptr_t word;
    uint32_t size;
    uint8_t bytes[1];  // size bytes
};

void handle(SdlHost* host, const SDL_Event& event)
{
    if (event.type == host->post_event) {
        (void)host_deliver_event(static_cast<UiMessage*>(event.user.data1));
        return;
    }
    if (event.type == host->post_event + 1) {
        auto* copy = static_cast<SdlCopyData*>(event.user.data1);
        HostCopyData block{copy->word, copy->size, copy->bytes};
        // The sender is not waiting for the answer: nothing carries it back.
        (void)host_copy_data(&host->port, nullptr, 0, &block);
        (void)ui_pool_free(copy);
        return;
    }
    // The user acts on the window: an attention asked for has been given.
    if (host->urgent && (event.type == SDL_KEYDOWN || event.type == SDL_MOUSEBUTTONDOWN ||
                         (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_FOCUS_GAINED)))
        attention(&host->port, 0);
    switch (event.type) {
    case SDL_QUIT:
        host->quit = 1;
        break;
    case SDL_WINDOWEVENT:
        if (event.window.event == SDL_WINDOWEVENT_CLOSE) {
            host->quit = 1;
        } else if (event.window.event == SDL_WINDOWEVENT_EXPOSED) {
            Rect all{0, 0, host->screen.width, host->screen.height};
            invalidate(&host->port, nullptr, &all);
        } else {
            window_state(host, event.window);
        }
        break;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        sdl_host_on_key(host, event.key);
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        sdl_host_on_button(host, event.button);
        break;
    case SDL_TEXTINPUT:
        // Typed text (also what an input method composed) goes to the running dialog.
        (void)input_dialog_type_text(event.text.text);
        break;
    case SDL_TEXTEDITING:
        input_dialog_compose(event.edit.text);
        break;
    case SDL_MOUSEMOTION:
        if (event.motion.state != 0)
            sdl_host_deliver_pen(host, event.motion.windowID, UI_MSG_PEN_MOVE, event.motion.x,
                                 event.motion.y);
        break;
    default:
        break;
    }
}

// The longest single wait for an event without an X connection to wait on (the dummy driver):
// SDL's own wait then looks at its queue at least this often.
constexpr int64_t kLongestWaitMs = 100;

// How long the loop may wait for an event: up to max_wait_ms (negative: no limit) and no later
// than the next timer; -1 for no limit at all. A clock other than SDL's (a test's steered clock)
// moves without telling the loop: it is looked at every kLongestWaitMs. So is the queue once
// after a wake-up for an event another thread was still queueing (on_event_queued).
int64_t wait_limit(SdlHost* host, int32_t max_wait_ms)
{
    int64_t limit = host_timers_wait(&host->timers, now_ms(host));
    if (limit < 0 || (max_wait_ms >= 0 && max_wait_ms < limit))
        limit = max_wait_ms;
    // Something waits to be painted (the first frame: as soon as there is a context): no wait.
    if (ui_context() && (host->dirty.any || !host->first_painted))
        limit = 0;
    bool look_again = host->clock != sdl_ticks || host->recheck;
    host->recheck = false;
    if (look_again && (limit < 0 || limit > kLongestWaitMs))
        limit = kLongestWaitMs;
    return limit;
}

// Every event queued by SDL_PushEvent passes here, on the pushing thread, just before SDL puts
// it in the queue: one from another thread (a scripted event, SDL's own device events) sets the
// wake event. The loop's own posts and hand-overs set it again once the event is in the queue
// (post, sdl_host_post_copy_data); for the others a wake-up that finds the queue empty makes the
// loop look again within kLongestWaitMs.
int on_event_queued(void* user, SDL_Event*)
{
    auto* host = static_cast<SdlHost*>(user);
    if (SDL_ThreadID() != host->ui_thread)
        (void)vz_set_event_handle(host->wake);
    return 1;
}

// Waits for an event or until limit_ms (-1: no limit) has passed; true with *event taken.
// On X11 the loop sleeps in poll() on the X connection and the wake event: SDL's own wait is
// woken by a push from another thread only through a client message to a window it picks, which
// a post could miss until the next input event (a quit for ever), and without it SDL would have
// to look at its queue every so often. Events already read from the connection (a paint's round
// trip reads them into Xlib's queue) are pumped into SDL's queue before the wait.
bool wait_event(SdlHost* host, int64_t limit_ms, SDL_Event* event)
{
    if (host->x_fd < 0) {
        if (limit_ms < 0 || limit_ms > kLongestWaitMs)
            limit_ms = kLongestWaitMs;
        return SDL_WaitEventTimeout(event, int(limit_ms)) != 0;
    }
    SDL_PumpEvents();
    if (SDL_PollEvent(event))
        return true;
    if (limit_ms != 0) {
        pollfd fds[2] = {{host->x_fd, POLLIN, 0}, {vz_event_fd(host->wake), POLLIN, 0}};
        int timeout = limit_ms < 0 || limit_ms > INT32_MAX ? -1 : int(limit_ms);
        bool woken = poll(fds, 2, timeout) > 0 && (fds[1].revents & POLLIN);
        if (woken)
            (void)vz_try_event(host->wake);
        SDL_PumpEvents();
        if (SDL_PollEvent(event))
            return true;
        host->recheck = woken;
        return false;
    }
    return SDL_PollEvent(event) != 0;
}

// Under the "ui" trace, a turn that handled events or presented a frame ends with the line "idle
// frame N" when the screen is at rest: nothing waits in the queue (input, posts) and no
// animation or passing notice will change the screen by itself (ui_at_rest). What the windows
// show then is what the events made of them, so a script that sent input grabs the screen once
// this line follows its input. The X server holds the frame by then: SDL's window-surface
// update waits for the server before it returns.
void trace_rest(SdlHost* host, bool worked)
{
    if (!worked || !trace_enabled(TRACE_UI) || !ui_at_rest() ||
        SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) > 0)
        return;
    KV_TRACE(TRACE_UI, "idle frame %u", ++host->rest_frames);
}

// SDL's video start looks for an input method over the session bus. Without a session bus (no
// address in the environment and no $XDG_RUNTIME_DIR/bus) libdbus would start one: it forks the
// program to run dbus-launch, which took a third of the window's making on a busy machine, and
// where dbus-launch is installed a bus daemon is left behind. No input method listens on a bus
// made then, so the video starts with the bus ruled out ("disabled:"): SDL does not try it again,
// and the address goes again at once, before the programs this one starts could see it. Whether
// the address was set (to be taken back after the video's start).
bool rule_out_bus_start()
{
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        return false;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    char bus[512];
    struct stat info {};
    if (runtime && runtime[0] &&
        size_t(string_format(bus, sizeof bus, "%s/bus", runtime)) < sizeof bus - 1 &&
        stat(bus, &info) == 0)
        return false;
    return setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1) == 0;
}

}  // namespace

SdlHost* sdl_host_create(Size screen, int32_t zoom, const char* title)
{
    if (screen.width <= 0 || screen.height <= 0)
        return nullptr;
    // Before the video starts: SDL's X handler then hands errors on to ours, which never exits.
    host_catch_x_errors();
    bool bus_ruled_out = rule_out_bus_start();
    int video = SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
    if (bus_ruled_out)
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (video != 0) {
        KV_TRACE(TRACE_UI, "no SDL video: %s", SDL_GetError());
        return nullptr;
    }
    auto* host = tk_pool_new<SdlHost>();
    if (!host) {
        SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
        return nullptr;
    }
    host->port = HostPort{&kSdlHostOps, host, nullptr};
    host->screen = screen;
    host->zoom = zoom < 1 ? 1 : zoom;
    host->clock = sdl_ticks;
    host->accepting = 1;
    host_timers_init(&host->timers);
    (void)ui_list_init(&host->natives);
    host->post_event = SDL_RegisterEvents(2);
    host->lock = vz_create_lock();
    host->wake = VZ_NO_EVENT;
    host->x_fd = -1;
    host->ui_thread = SDL_ThreadID();
    host->recheck = false;
    host->first_painted = false;
    host->presented = false;
    // The window surface is SDL's own framebuffer (shared memory with the X server), not a
    // texture of a GL renderer: the program paints into a 32-bit buffer and only copies it, and
    // the renderer brought a software GL with a thread per core, its memory, and a first frame
    // that waited for the GL to start.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    // Text input waits until a dialog asks for it (SDL starts with it on).
    SDL_StopTextInput();
    // At the screen's top-left corner, as the phone's full-screen window; hidden until its first
    // frame is presented (present).
    host->window = SDL_CreateWindow(title ? title : "", 0, 0, screen.width * host->zoom,
                                    screen.height * host->zoom, SDL_WINDOW_HIDDEN);
    if (host->post_event == uint32_t(-1) || !host->lock || !host->window ||
        vz_create_event(&host->wake) != 0) {
        KV_TRACE(TRACE_UI, "no host window: %s", SDL_GetError());
        host->accepting = 0;
        sdl_host_free(host);
        return nullptr;
    }
    host->x_fd = host_x_connection_fd(host->window);
    SDL_AddEventWatch(on_event_queued, host);
    return host;
}

void sdl_host_close(SdlHost* host)
{
    if (!host || !host->lock)
        return;
    (void)vz_enter_lock(host->lock);
    host->accepting = 0;
    (void)vz_leave_lock(host->lock);
    // Nothing can join the queue now: what is left is finished, its blocks freed.
    if (host->post_event == uint32_t(-1))
        return;
    SDL_Event events[64];
    int got = 0;
    while ((got = SDL_PeepEvents(events, 64, SDL_GETEVENT, host->post_event,
                                 host->post_event + 1)) > 0)
        for (int i = 0; i < got; ++i) {
            if (events[i].type == host->post_event)
                ui_msg_finish(static_cast<UiMessage*>(events[i].user.data1), 0);
            else
                (void)ui_pool_free(events[i].user.data1);
        }
}

void sdl_host_free(SdlHost* host)
{
    if (!host)
        return;
    sdl_host_close(host);
    host_timers_clear(&host->timers);
    // Native windows still open (their toolkit windows are gone with the context).
    while (list_size(&host->natives) > 0)
        destroy_window(&host->port, list_first(&host->natives)->data);
    if (host->window)
        SDL_DestroyWindow(host->window);
    if (host->lock)
        (void)vz_destroy_lock(host->lock);
    if (host->wake != VZ_NO_EVENT) {
        SDL_DelEventWatch(on_event_queued, host);
        (void)vz_close_event(&host->wake);
    }
    (void)ui_pool_free(host);
    SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
}

HostPort* sdl_host_port(SdlHost* host)
{
    return host ? &host->port : nullptr;
}

SDL_Window* sdl_host_window(SdlHost* host)
{
    return host ? host->window : nullptr;
}

namespace {

bool turn(SdlHost* host, int32_t max_wait_ms)
{
    SDL_Event event;
    bool worked = wait_event(host, wait_limit(host, max_wait_ms), &event);
    if (worked)
        handle(host, event);
    while (!host->quit && SDL_PollEvent(&event)) {
        handle(host, event);
        worked = true;
    }
    // The first frame comes before any timer: one due already (the start took its period) would
    // otherwise do its work, which may be long, before anything is on the screen.
    if (!host->first_painted && sdl_host_paint(host))
        worked = true;
    if (!host->quit)
        (void)host_timers_fire(&host->timers, now_ms(host));
    if (sdl_host_paint(host))
        worked = true;
    trace_rest(host, worked);
    return !host->quit;
}

}  // namespace

bool sdl_host_turn(SdlHost* host, int32_t max_wait_ms)
{
    return host && turn(host, max_wait_ms);
}

void sdl_host_run(SdlHost* host)
{
    if (!host)
        return;
    host->quit = 0;
    while (sdl_host_turn(host, -1)) {
    }
}

void sdl_host_set_clock(SdlHost* host, SdlHostClock clock, void* user)
{
    if (!host)
        return;
    host->clock = clock ? clock : sdl_ticks;
    host->clock_user = user;
}

int32_t sdl_host_rotate(SdlHost* host)
{
    if (!host)
        return TK_NOT_DONE;
    Size rotated{host->screen.height, host->screen.width};
    host->screen = rotated;
    SDL_SetWindowSize(host->window, rotated.width * host->zoom, rotated.height * host->zoom);
    return ui_screen_resized(rotated);
}

int32_t sdl_host_screenshot(SdlHost* host, const char* path)
{
    Image* screen = ui_get_screen_image();
    if (!host || !screen || !path)
        return TK_FAILED;
    // What is waiting to be painted is painted (and shown) first: the picture is the screen's.
    (void)sdl_host_paint(host);
    return gfx_save_png(screen->surface, path);
}

int32_t sdl_host_post_copy_data(SdlHost* host, uintptr_t word, const void* data, uint32_t size)
{
    if (!host || (size && !data))
        return TK_NOT_DONE;
    auto* copy = static_cast<SdlCopyData*>(tk_pool_take(offsetof(SdlCopyData, bytes) + size + 1));
    if (!copy)
        return OUT_OF_MEMORY;
    copy->word = word;
    copy->size = size;
    if (size)
        std::memcpy(copy->bytes, data, size);
    copy->bytes[size] = 0;
    SDL_Event event{};
    event.type = host->post_event + 1;
    event.user.data1 = copy;
    (void)vz_enter_lock(host->lock);
    bool taken = host->accepting && SDL_PushEvent(&event) == 1;
    // Now that the event is in the queue; under the lock, as the host closes the event only
    // after it stopped accepting.
    if (taken && SDL_ThreadID() != host->ui_thread)
        (void)vz_set_event_handle(host->wake);
    (void)vz_leave_lock(host->lock);
    if (!taken) {
        (void)ui_pool_free(copy);
        return TK_NOT_DONE;
    }
    return TK_OK;
}
