#include "toolkit/widget/widget_kind.h"

#include "toolkit/ui/ui_context.h"
#include "toolkit/ui/ui_message.h"
#include "toolkit/widget/widget_walk.h"
#include "toolkit/window/key_binding.h"

#include "base/trace/trace.h"

namespace {

// Registers the class's handlers and binds its keys; false at the first refusal (traced).
// Without a UiContext there is no registry and no message to handle, as for the head's own.
bool register_class(Widget* head, const WidgetClass* cls)
{
    if (!ui_context())
        return true;
    for (const KindHandler& h : cls->handlers)
        if (ui_register_handler(head, h.id, head, h.handler, h.always_call) != TK_OK) {
            KV_TRACE(TRACE_UI, "%s %u (id %d): the handler of message %d refused", cls->name,
                     head->serial, head->id, h.id);
            return false;
        }
    for (int32_t key_message : cls->key_messages)
        for (const KindBinding& b : cls->bindings)
            if (ui_widget_bind_key(head, key_message, b.modifier, b.key, head, b.message) !=
                TK_OK) {
                KV_TRACE(TRACE_UI, "%s %u (id %d): the binding of key %d refused", cls->name,
                         head->serial, head->id, b.key);
                return false;
            }
    return true;
}

}  // namespace

int32_t widget_kind_init(Widget* head, const WidgetClass* cls, int32_t id, Widget* parent,
                         const Rect* rect, int32_t shown, uint32_t style)
{
    if (!head || !cls)
        return TK_NOT_DONE;
    if (int32_t rc = ui_widget_init(head, id, parent, rect, shown, style, cls->type); rc != TK_OK)
        return rc;
    if (!register_class(head, cls)) {
        widget_unmake(head);
        return TK_NOT_DONE;
    }
    if (cls->paint)
        head->paint = cls->paint;
    return TK_OK;
}
