// Widget classes: what a widget kind is, as one const record in the kind's own file (its type,
// paint, notification slots, message handlers and key bindings), and the one way a widget of a
// kind is made from it.
//
// Life cycle: widget_kind_create takes a zeroed record of the kind from the UI pool, sets its
// head up as the class says (widget_kind_init), runs the kind's setup on its own fields and
// installs the class's notification slots last, so that they only ever run on a whole widget.
//
// The rule on failure is one: nothing is left behind. A class whose handler or binding is refused
// makes no widget (a widget without its destroy handler would leak its records, one without its
// bindings would not answer its keys): the head is undone before anything else learned of it and
// the record freed. A setup that fails leaves the widget whole for ui_widget_destroy, whose destroy
// handler frees what the setup had made, record included. UI thread only.
#pragma once

#include "toolkit/toolkit_pool.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/handler_registry.h"
#include "toolkit/widget/widget.h"

#include "base/memory/pool.h"

#include <cstdint>
#include <span>

// A handler the class registers for a message, with the widget itself as target.
struct KindHandler {
    int32_t id;
    UiHandler handler;
    int32_t always_call;  // 1 for what must run whatever newer handlers do (freeing records)
};

// A key the class turns into a message to the widget itself.
struct KindBinding {
    int32_t modifier;  // 0, or the UI_KEY_* modifier held with the key
    int32_t key;
    int32_t message;
};

// The key messages a class's bindings rewrite unless it names others: a key-down as posted (256)
// and as the host delivers it (266).
inline constexpr int32_t KIND_KEY_DOWNS[] = {UI_MSG_KEY_DOWN, UI_MSG_HOST_KEY_DOWN};

struct WidgetClass {
    const char* name;                       // what a trace of a refusal calls the kind
    int32_t type;                           // WIDGET_*: the head's type, what *_of checks
    WidgetPaint paint;                      // null: ui_widget_default_paint
    const WidgetCallbacks* callbacks;       // notification slots, installed after the setup;
                                            // null: none
    std::span<const KindHandler> handlers;  // registered first to last (the last runs first)
    std::span<const KindBinding> bindings;  // each bound for every message of key_messages
    std::span<const int32_t> key_messages;  // the key messages the bindings rewrite
};

// The record of kind T whose head widget is; null for null or a widget of another type. The head
// is the record's first member: the two addresses are the same.
template <typename T>
T* widget_kind_of(Widget* widget, int32_t type)
{
    return widget && widget->type == type ? reinterpret_cast<T*>(widget) : nullptr;
}

// Sets up the head of a zeroed record as the class says: ui_widget_init with the class's type,
// its paint, its handlers and bindings. TK_OK; else TK_NOT_DONE (the parent does not take it, or
// a registration is refused: traced with the class's name) and nothing of the widget remains
// (out of its parent, no handler, binding or live serial): the record is the caller's to free.
[[nodiscard]] int32_t widget_kind_init(Widget* head, const WidgetClass* cls, int32_t id,
                                       Widget* parent, const Rect* rect, int32_t shown,
                                       uint32_t style);

// A widget of the class in a zeroed record of kind T from the UI pool: the head by
// widget_kind_init, then setup(record, args...) for the kind's own fields (it sets what the
// destroy handler frees before anything that may fail, and fails with the widget left whole),
// then the class's notification slots. Null when rect is null, memory is short, the class
// is refused or the setup fails; nothing of it is then left.
template <typename T, typename... Params, typename... Args>
T* widget_kind_create(const WidgetClass* cls, int32_t (*setup)(T*, Params...), int32_t id,
                      Widget* parent, const Rect* rect, int32_t shown, uint32_t style, Args... args)
{
    if (!rect)
        return nullptr;
    T* record = tk_pool_new<T>();
    if (!record)
        return nullptr;
    Widget* head = reinterpret_cast<Widget*>(record);
    if (widget_kind_init(head, cls, id, parent, rect, shown, style) != TK_OK) {
        (void)ui_pool_free(record);
        return nullptr;
    }
    if (setup(record, args...) != TK_OK) {
        (void)ui_widget_destroy(head);
        return nullptr;
    }
    (void)ui_widget_set_callbacks(head, cls->callbacks);
    return record;
}
