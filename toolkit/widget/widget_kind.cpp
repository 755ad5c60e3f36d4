#include "toolkit/widget/widget_kind.h"

#include "toolkit/ui/ui_message.h"
#include "toolkit/window/key_binding.h"

#include <initializer_list>

void widget_kind_register(Widget* widget, const KindHandler* handlers, int32_t handler_count,
                          const KindBinding* bindings, int32_t binding_count)
{
    for (int32_t i = 0; i < handler_count; ++i)
        (void)ui_register_handler(widget, handlers[i].id, widget, handlers[i].handler,
                                  handlers[i].always_call);
    for (int32_t message : {UI_MSG_KEY_DOWN, UI_MSG_HOST_KEY_DOWN})
        for (int32_t i = 0; i < binding_count; ++i)
            (void)ui_widget_bind_key(widget, message, 0, bindings[i].key, widget,
                                     bindings[i].message);
}
