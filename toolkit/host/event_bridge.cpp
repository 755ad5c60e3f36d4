#include "toolkit/host/event_bridge.h"

#include "toolkit/toolkit_status.h"
#include "toolkit/ui/handler_registry.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

namespace {

bool is_input(int32_t kind)
{
    return kind == UI_CLASS_PEN || kind == UI_CLASS_KEY;
}

// A pen message addressed to a window goes to the deepest enabled widget under its point.
void route_pen(UiMessage* msg, PenEvent* pen)
{
    Widget* target = msg->target;
    if (msg->id == UI_MSG_LEFT_CLICK || msg->id == UI_MSG_RIGHT_CLICK || !pen)
        return;
    if (target == ui_get_capture()) {
        if (msg->id == UI_MSG_PEN_MOVE)
            msg->id = UI_MSG_CAPTURED_MOVE;
        return;
    }
    if (!ui_widget_is_window(target))
        return;
    Widget* hit = ui_window_hit_test(target, pen->x, pen->y);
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

}  // namespace

Widget* host_route_event(UiMessage* msg)
{
    if (!msg || !msg->target || !ui_serial_is_live(msg->target_serial))
        return nullptr;
    int32_t kind = ui_msg_class(msg->id);
    if (kind == UI_CLASS_PEN) {
        route_pen(msg, ui_msg_pen(msg));
    } else if (kind == UI_CLASS_KEY) {
        Window* window = ui_window_of(msg->target);
        if (window && window->focused_widget)
            ui_msg_set_target(msg, window->focused_widget);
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
    // A target destroyed since the message was addressed is never read: the message only
    // finishes, which still frees its parameter block.
    bool gone = msg->target && !ui_serial_is_live(msg->target_serial);
    if (!gone && !(is_input(kind) && !msg->target)) {
        for (;;) {
            (void)host_route_event(msg);
            (void)ui_dispatch_msg(context->registry, msg);
            PenEvent* pen = ui_msg_pen(msg);
            if (!pen || pen->follow_up == 0)
                break;
            msg->id = pen->follow_up;
            pen->follow_up = 0;
        }
    }
    ui_msg_finish(msg, msg->result);
    return TK_OK;
}
