// SDL's keyboard and mouse events as the toolkit's key and pen messages.
#include "toolkit/host/sdl_host_record.h"

#include "toolkit/host/event_bridge.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/ui/ui_message.h"
#include "toolkit/window/window.h"
#include "toolkit/window/window_manager.h"

#include "base/trace/trace.h"

namespace {

// The system's key code of an SDL key; 0 for keys the system does not know.
int32_t virtual_key(SDL_Keycode key)
{
    if (key >= SDLK_a && key <= SDLK_z)
        return 65 + int32_t(key - SDLK_a);
    if (key >= SDLK_0 && key <= SDLK_9)
        return 48 + int32_t(key - SDLK_0);
    if (key >= SDLK_KP_1 && key <= SDLK_KP_9)
        return 49 + int32_t(key - SDLK_KP_1);
    struct {
        SDL_Keycode key;
        int32_t code;
    } const table[] = {
        {SDLK_KP_0, 48},      {SDLK_RETURN, 13},  {SDLK_KP_ENTER, 13}, {SDLK_BACKSPACE, 8},
        {SDLK_TAB, 9},        {SDLK_SPACE, 32},   {SDLK_LEFT, 37},     {SDLK_UP, 38},
        {SDLK_RIGHT, 39},     {SDLK_DOWN, 40},    {SDLK_F1, 112},      {SDLK_F2, 113},
        {SDLK_ESCAPE, 113},   {SDLK_F4, 115},     {SDLK_F11, 122},     {SDLK_HASH, 35},
        {SDLK_ASTERISK, 42},  {SDLK_KP_MULTIPLY, 42},
    };
    for (const auto& entry : table)
        if (entry.key == key)
            return entry.code;
    return 0;
}

int32_t key_modifier(uint16_t mod)
{
    struct {
        uint16_t bit;
        int32_t value;
    } const order[] = {
        {KMOD_LCTRL, UI_KEY_LEFT_CTRL},   {KMOD_RCTRL, UI_KEY_RIGHT_CTRL},
        {KMOD_LSHIFT, UI_KEY_LEFT_SHIFT}, {KMOD_RSHIFT, UI_KEY_RIGHT_SHIFT},
        {KMOD_LALT, UI_KEY_LEFT_ALT},     {KMOD_RALT, UI_KEY_RIGHT_ALT},
    };
    for (const auto& entry : order)
        if (mod & entry.bit)
            return entry.value;
    return 0;
}

// The phone's '#' and '*' on a desktop keyboard: Shift with 3 and with 8, where the common
// layouts print them (SDL names the key without Shift). The release gives the code of the press,
// also when Shift was let go first.
int32_t shifted_key(SdlHost* host, const SDL_KeyboardEvent& key)
{
    SDL_Scancode scan = key.keysym.scancode;
    if (scan < 0 || scan >= SDL_NUM_SCANCODES)
        return 0;
    bool shift = (key.keysym.mod & KMOD_SHIFT) != 0;
    if (key.type == SDL_KEYDOWN)
        host->shifted[scan] = shift && (key.keysym.sym == SDLK_3 || key.keysym.sym == SDLK_8);
    if (!host->shifted[scan])
        return 0;
    if (key.type == SDL_KEYUP)
        host->shifted[scan] = false;
    return key.keysym.sym == SDLK_3 ? 35 : 42;
}

}  // namespace

void sdl_host_on_key(SdlHost* host, const SDL_KeyboardEvent& key)
{
    int32_t code = shifted_key(host, key);
    // The Shift that made '#' or '*' is part of the key, not a modifier of it.
    uint16_t mod = code == 0 ? key.keysym.mod : uint16_t(key.keysym.mod & ~KMOD_SHIFT);
    if (code == 0)
        code = virtual_key(key.keysym.sym);
    if (code == 0) {
        KV_TRACE(TRACE_UI, "key %s %d not used", key.type == SDL_KEYDOWN ? "down" : "up",
                 int32_t(key.keysym.sym));
        return;
    }
    bool alt = (key.keysym.mod & KMOD_ALT) != 0;
    int32_t platform = key.type == SDL_KEYDOWN ? (alt ? 260 : 256) : (alt ? 261 : 257);
    if (!host_key_reported(platform, code, key.repeat != 0))
        return;
    HostKey translated = host_translate_key(platform, code);
    if (UiMessage* msg = ui_msg_create_key(nullptr, translated.id, translated.key, key_modifier(mod)))
        (void)host_deliver_event(msg);
}

namespace {

int32_t pen_modifier()
{
    SDL_Keymod mod = SDL_GetModState();
    int32_t value = 0;
    if (mod & KMOD_CTRL)
        value |= UI_PEN_CTRL;
    if (mod & KMOD_SHIFT)
        value |= UI_PEN_SHIFT;
    return value;
}

// The toolkit window of a native window's SDL window; null for the main window.
Widget* native_target(SdlHost* host, Uint32 window_id)
{
    UiContext* context = ui_context();
    if (!context || window_id == SDL_GetWindowID(host->window))
        return nullptr;
    for (ListNode* n = list_first(&host->natives); n != list_end(&host->natives); n = n->next) {
        auto* native = static_cast<SdlNative*>(n->data);
        if (SDL_GetWindowID(native->window) == window_id) {
            Window* window = wm_find_native(context->window_manager, native);
            return window ? &window->widget : nullptr;
        }
    }
    return nullptr;
}

}  // namespace

void sdl_host_deliver_pen(SdlHost* host, Uint32 window_id, int32_t id, int32_t x, int32_t y)
{
    Widget* target = native_target(host, window_id);
    if (UiMessage* msg = ui_msg_create_pen(target, id, pen_modifier(), x / host->zoom,
                                           y / host->zoom))
        (void)host_deliver_event(msg);
}

void sdl_host_on_button(SdlHost* host, const SDL_MouseButtonEvent& button)
{
    bool down = button.type == SDL_MOUSEBUTTONDOWN;
    int32_t id = 0;
    if (button.button == SDL_BUTTON_LEFT) {
        id = down ? UI_MSG_LEFT_DOWN : UI_MSG_LEFT_UP;
        (void)SDL_CaptureMouse(down ? SDL_TRUE : SDL_FALSE);
    } else if (button.button == SDL_BUTTON_RIGHT) {
        id = down ? UI_MSG_RIGHT_DOWN : UI_MSG_RIGHT_UP;
    } else if (button.button == SDL_BUTTON_MIDDLE) {
        id = down ? UI_MSG_MIDDLE_DOWN : UI_MSG_MIDDLE_UP;
    }
    if (id)
        sdl_host_deliver_pen(host, button.windowID, id, button.x, button.y);
}
