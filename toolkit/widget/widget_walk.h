// What the widget files share: notifying a kind's slot, and walking children in a way that
// survives call-outs that destroy some of them.
#pragma once

#include "toolkit/widget/widget.h"

#include <cstdint>

// Calls the slot of the widget's callbacks table when there is one.
template <typename Slot, typename... Args>
void widget_notify(Widget* widget, Slot WidgetCallbacks::*slot, Args... args)
{
    Slot fn = widget->callbacks ? widget->callbacks->*slot : nullptr;
    if (fn)
        fn(widget, args...);
}

// Whether a widget noted earlier by its serial still exists. Without a UiContext nothing is
// tracked (serial 0) and the widget is taken to exist.
bool widget_alive(uint32_t serial);

// The children of a widget as they were when the snapshot was taken, each with its serial, so
// that a walk which calls out (notifications, messages) can skip children destroyed meanwhile.
struct ChildSnapshot {
    struct Entry {
        Widget* widget;
        uint32_t serial;
    };
    Entry local[16];  // enough for most widgets
    Entry* entries;   // local, or a pool block for more children
    int32_t count;
};

// False when the pool cannot hold the list (the walk is then skipped, traced).
bool child_snapshot_take(ChildSnapshot* snapshot, Widget* parent);
void child_snapshot_release(ChildSnapshot* snapshot);
// Child i, or null when it has been destroyed since the snapshot.
Widget* child_snapshot_get(const ChildSnapshot* snapshot, int32_t i);

// Calls fn(child, args...) for each child that still exists when its turn comes.
template <typename Fn, typename... Args>
void widget_for_each_child(Widget* parent, Fn fn, Args... args)
{
    ChildSnapshot snapshot;
    if (!child_snapshot_take(&snapshot, parent))
        return;
    for (int32_t i = 0; i < snapshot.count; ++i)
        if (Widget* child = child_snapshot_get(&snapshot, i))
            fn(child, args...);
    child_snapshot_release(&snapshot);
}

// Sends a message without parameter block to the widget (nothing without a UiContext).
void widget_send(Widget* widget, int32_t id, uintptr_t param);
// Sends message 5 with the widget's present size.
void widget_send_size(Widget* widget);

// Undoes a successful ui_widget_init of a widget that nothing else knows yet (a class whose
// registration was refused): handlers, bindings, its place in its parent, canvas and live serial
// go, no message is sent; the record is the caller's to free.
void widget_unmake(Widget* widget);

// Destroys the widget's subtree as ui_widget_destroy does, without the window steps (a window
// being destroyed by ui_window_destroy, or one whose construction failed).
int32_t widget_destroy_tree(Widget* widget);
