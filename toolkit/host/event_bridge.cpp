/*
 * Carries one message from arrival to completion, and remaps platform key codes.
 * host_deliver_event fills in a missing target through host_find_target, then alternates
 * host_route_event and dispatch until no follow-up id is left, and finishes the message. Target
 * and pen coordinates change together: a step that readdresses a pen message also rewrites the
 * point inside its event, so later steps read it relative to the new target.
 */
#include "toolkit/host/event_bridge.h"
#include "toolkit/host/host_port.h"

#include "toolkit/toolkit_status.h"
#include "toolkit/ui/handler_registry.h"
#include "toolkit/ui/key_codes.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/key_binding.h"
#include "toolkit/window/window.h"
#include "toolkit/window/window_manager.h"

namespace {

bool is_input(int32_t kind)
{
    return kind == UI_CLASS_PEN || kind == UI_CLASS_KEY;
}

// A pen message addressed to a window goes to the deepest enabled widget under its point.
void route_pen(UiMessage* msg, PenEvent* pen)
{
    Widget* target = msg->target;
    // A click that comes as a follow-up keeps the target and point the pass before left, with no
    // second hit test.
    if (msg->id == UI_MSG_LEFT_CLICK || msg->id == UI_MSG_RIGHT_CLICK || !pen)
        return;
    // Tested before the window check, so a window holding the capture keeps its messages even with
    // the pen over a child.
    if (target == ui_get_capture()) {
        if (msg->id == UI_MSG_PEN_MOVE)
            msg->id = UI_MSG_CAPTURED_MOVE;
        return;
    }
    if (!ui_widget_is_window(target))
        return;
    Widget* hit = ui_window_hit_test(target, pen->x, pen->y);
    // A disabled widget yields to its nearest enabled ancestor; when the climb runs out of
    // parents, target and point stay as they are.
    while (hit && !hit->enabled)
        hit = hit->parent;
    if (!hit)
        return;
    Point point{pen->x, pen->y};
    (void)ui_point_to_widget(hit, &point);
    pen->x = point.x;
    pen->y = point.y;
    ui_msg_set_target(msg, hit);
}

// Key messages: a window passes them to its focused widget; then the bindings from the target up
// through its parents may rewrite the message; a key-down nobody rewrote also comes as message
// 258 to a target that asks for characters.
void route_key(UiMessage* msg)
{
    Window* window = ui_window_of(msg->target);
    if (window && window->focused_widget)
        ui_msg_set_target(msg, window->focused_widget);
    // The nearest binding wins: the climb stops at the first widget whose binding answers TK_OK,
    // so its parents' bindings are not tried.
    for (Widget* w = msg->target; w; w = w->parent)
        if (key_bindings_fire(w, msg) == TK_OK)
            break;
    const KeyEvent* key = ui_msg_key(msg);
    if (msg->id != UI_MSG_KEY_DOWN || !key || !msg->target ||
        !ui_widget_has_style(msg->target, WIDGET_STYLE_CHAR))
        return;
    int32_t m = key->modifier;
    if (m == UI_KEY_LEFT_CTRL || m == UI_KEY_RIGHT_CTRL || m == UI_KEY_LEFT_ALT ||
        m == UI_KEY_RIGHT_ALT)
        return;
    if (UiMessage* chr = ui_msg_create(msg->target, UI_MSG_CHAR, uintptr_t(key->key), nullptr))
        (void)ui_post_msg(chr);
}

}  // namespace

Widget* host_find_target(UiMessage* msg)
{
    UiContext* context = ui_context();
    if (!msg || !context || msg->target)
        return msg ? msg->target : nullptr;
    WindowManager* wm = context->window_manager;
    int32_t kind = ui_msg_class(msg->id);
    if (kind == UI_CLASS_KEY) {
        if (Window* window = wm_key_target(wm))
            ui_msg_set_target(msg, &window->widget);
    } else if (kind == UI_CLASS_PEN && msg->id != UI_MSG_LEFT_CLICK &&
               msg->id != UI_MSG_RIGHT_CLICK) {
        PenEvent* pen = ui_msg_pen(msg);
        Widget* found = pen ? wm_window_at(wm, pen->x, pen->y) : nullptr;
        Widget* window = found ? ui_widget_top_window(found) : nullptr;
        // The enabled test is made on the top window, not on the widget found, so a disabled
        // window also keeps the message from a capture widget inside it.
        if (found && window && window->enabled) {
            Point point{pen->x, pen->y};
            (void)ui_point_from_screen(found, &point);
            pen->x = point.x;
            pen->y = point.y;
            ui_msg_set_target(msg, found);
        }
    }
    return msg->target;
}

Widget* host_route_event(UiMessage* msg)
{
    // The serial is tested on each pass, as a handler that asked for a follow-up may also have
    // destroyed the target.
    if (!msg || !msg->target || !ui_serial_is_live(msg->target_serial))
        return nullptr;
    int32_t kind = ui_msg_class(msg->id);
    if (kind == UI_CLASS_PEN) {
        route_pen(msg, ui_msg_pen(msg));
    } else if (kind == UI_CLASS_KEY) {
        route_key(msg);
    }
    return msg->target;
}

int32_t host_deliver_event(UiMessage* msg)
{
    UiContext* context = ui_context();
    if (!msg || !context) {
        ui_msg_finish(msg, 0);
        return TK_NOT_DONE;
    }
    int32_t kind = ui_msg_class(msg->id);
    if (kind == UI_CLASS_QUIT) {
        ui_msg_finish(msg, 0);
        context->host->ops->quit(context->host);
        return TK_OK;
    }
    // Input without a target goes where the window manager says: the key target, the window or
    // capture widget under the pen.
    if (is_input(kind) && !msg->target)
        (void)host_find_target(msg);
    // A target destroyed since the message was addressed is never read: the message only
    // finishes, which still frees its parameter block.
    bool gone = msg->target && !ui_serial_is_live(msg->target_serial);
    // Messages of other classes without target do enter the loop, but host_route_event returns
    // null at once and they are only finished.
    if (!gone && !(is_input(kind) && !msg->target)) {
        for (;;) {
            if (!host_route_event(msg))
                break;
            (void)ui_dispatch_msg(context->registry, msg);
            PenEvent* pen = ui_msg_pen(msg);
            if (!pen || pen->follow_up == 0)
                break;
            msg->id = pen->follow_up;
            // Cleared before the next pass; left set, it would have the same id dispatched again
            // and again.
            pen->follow_up = 0;
        }
    }
    ui_msg_finish(msg, msg->result);
    return TK_OK;
}

HostKey host_translate_key(int32_t platform_message, int32_t virtual_key)
{
    constexpr int32_t KEY_ENTER = 13;
    constexpr int32_t SOFT_LEFT = 112;
    constexpr int32_t SOFT_RIGHT = 113;
    // A code not remapped below passes unchanged: (260, 65) gives {266, 65}. A soft key's release,
    // (257, 112), first gets id 257, then ends as {266, 13}.
    HostKey out{0, virtual_key};
    if (platform_message == 256 || platform_message == 260)
        out.id = UI_MSG_HOST_KEY_DOWN;
    else if (platform_message == 257 || platform_message == 261)
        out.id = UI_MSG_KEY_UP;
    else
        return HostKey{0, 0};
    // Tests the incoming virtual_key, not out.key, since 13 means Enter coming in but the left
    // soft key going out.
    if (virtual_key == KEY_ENTER)
        out.key = TK_KEY_ENTER;
    else if (virtual_key == SOFT_LEFT || virtual_key == SOFT_RIGHT) {
        out.key = virtual_key == SOFT_LEFT ? TK_KEY_LEFT_SOFT : TK_KEY_RIGHT_SOFT;
        out.id = UI_MSG_HOST_KEY_DOWN;
    }
    return out;
}

bool host_key_reported(int32_t platform_message, int32_t virtual_key, bool repeat)
{
    constexpr int32_t SOFT_LEFT = 112;
    constexpr int32_t SOFT_RIGHT = 113;
    constexpr int32_t FIRST_ARROW = 37;
    constexpr int32_t LAST_ARROW = 40;
    bool release = platform_message == 257 || platform_message == 261;
    // Releases are settled first, whatever repeat says: (257, 112) is dropped, (257, 65) reported.
    // Of repeated key-downs, (256, 40) is reported and (256, 65) dropped.
    if (release)
        return virtual_key != SOFT_LEFT && virtual_key != SOFT_RIGHT;
    return !repeat || (virtual_key >= FIRST_ARROW && virtual_key <= LAST_ARROW);
}

void host_port_set_copy_data(HostPort* port, HostCopyDataCallback callback)
{
    if (port)
        port->copy_data = callback;
}

intptr_t host_copy_data(HostPort* port, void* window, uintptr_t sender, const HostCopyData* data)
{
    // A null window is passed on, as it stands for the main one; null data stops here, before the
    // handler.
    if (!port || !port->copy_data || !data)
        return 0;
    return port->copy_data(window, sender, data);
}
