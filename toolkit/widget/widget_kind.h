// What the widget kinds share when they set a new widget up: their tables of message handlers
// and of keys bound to messages, registered in one call, and the key codes they bind.
#pragma once

#include "toolkit/toolkit_pool.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/handler_registry.h"
#include "toolkit/widget/widget.h"

#include <cstdint>

// Key codes as the host delivers them.
inline constexpr int32_t KIND_KEY_ENTER = 14;
inline constexpr int32_t KIND_KEY_UP = 38;
inline constexpr int32_t KIND_KEY_DOWN = 40;

// A handler the kind registers for a message, with the widget itself as target.
struct KindHandler {
    int32_t id;
    UiHandler handler;
    int32_t always_call;  // 1 for what must run whatever newer handlers do (freeing records)
};

// A key (key-down 256 or 266, no modifier) the kind turns into a message to the widget.
struct KindBinding {
    int32_t key;
    int32_t message;
};

// The record of kind T whose head widget is; null for null or a widget of another type. The head
// is the record's first member: the two addresses are the same.
template <typename T>
T* widget_kind_of(Widget* widget, int32_t type)
{
    return widget && widget->type == type ? reinterpret_cast<T*>(widget) : nullptr;
}

// A zeroed record of kind T from the UI pool, its head set up by init (the kind's *_init, which
// takes the record and the remaining arguments); null when memory is short, rect is null or init
// fails (the record is then freed).
template <typename T, typename... Args>
T* widget_kind_create(int32_t (*init)(T*, int32_t, Widget*, const Rect*, Args...), int32_t id,
                      Widget* parent, const Rect* rect, Args... args)
{
    if (!rect)
        return nullptr;
    T* record = tk_pool_new<T>();
    if (record && init(record, id, parent, rect, args...) != TK_OK) {
        (void)ui_pool_free(record);
        return nullptr;
    }
    return record;
}

// Registers the handlers and binds the keys; failures are the registry's (traced there).
void widget_kind_register(Widget* widget, const KindHandler* handlers, int32_t handler_count,
                          const KindBinding* bindings = nullptr, int32_t binding_count = 0);
