// Key bindings: a widget's list of rules that rewrite a key message into another message for
// another widget (Tab into "next focus" for the window, an arrow into "next item" for a panel).
// The host applies them from the key target up through its parents (toolkit/host/event_bridge.h).
#pragma once

#include "toolkit/ui/ui_message.h"
#include "toolkit/widget/widget.h"

#include <cstdint>

struct KeyBinding {
    int32_t key_message;  // 256, 257 or 266
    int32_t modifier;     // compared for equality with the KeyEvent's one modifier value
    int32_t key;          // key code after the host's remapping
    Widget* target;       // receives the rewritten message
    int32_t message;      // the new message id
};

// Appends a binding to the widget's list, replacing (and freeing) one with the same key message,
// modifier and key code. TK_NOT_DONE for a null widget or when memory is short.
[[nodiscard]] int32_t ui_widget_bind_key(Widget* widget, int32_t key_message, int32_t modifier, int32_t key,
                           Widget* target, int32_t message);
// Applies the first binding of the widget's list that matches the message (TK_OK): the message is
// addressed to the binding's target under its id; a pen id (512-529) swaps the KeyEvent for a
// zeroed PenEvent. TK_NOT_DONE when none matches (or the message is not a key message).
[[nodiscard]] int32_t key_bindings_fire(Widget* widget, UiMessage* msg);
