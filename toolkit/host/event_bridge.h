// Delivery of a message on the UI thread, the same for every host: a posted message when the
// host takes it from its queue, a sent one inside ui_send_msg, an input message as the host turns
// it into one.
//
//   1. A quit message is finished and the host's loop told to end.
//   2. A pen or key message without target gets one from the window manager: the key target
//      window, or the capture widget or window under the pen (its point converted from screen
//      coordinates); a disabled window takes none. A message whose target is no longer live is
//      finished at once (no handler runs); so is a pen or key message left without target.
//   3. Routing: a pen message (other than the clicks 527 and 528) addressed to a window goes to
//      the deepest enabled widget under its point, converted into that widget's coordinates; one
//      addressed to the capture widget stays there, a move becoming 529. A key message addressed
//      to a window goes to the window's focused widget; the key bindings from there up through
//      the parents may rewrite it (toolkit/window/key_binding.h); an unbound key-down also
//      reaches a target of style WIDGET_STYLE_CHAR as a posted 258 (unless left or right Ctrl or
//      Alt is its modifier).
//   4. Dispatch (toolkit/ui/handler_registry.h); a pen message whose event got a follow-up id is
//      dispatched again under that id (how clicks arise).
//   5. The message is finished (ui_msg_finish): its completion runs, it is freed.
#pragma once

#include "toolkit/ui/ui_message.h"

#include <cstdint>

// Takes the message over and delivers it. TK_OK; TK_NOT_DONE for null or without a UiContext
// (the message is finished then too).
[[nodiscard]] int32_t host_deliver_event(UiMessage* msg);
// Step 2 alone: the target chosen for an input message without one (null when none).
Widget* host_find_target(UiMessage* msg);
// Step 3 alone: the message's target after routing (null without one).
Widget* host_route_event(UiMessage* msg);

// Key messages of the platform as the system knows them: key-down (256 and the system key-down
// 260) becomes 266, key-up (257, 261) 257; Enter (13) arrives as 14, the left soft key (112) as
// 13 and the right soft key (113) as 3, both soft keys always as 266. Other messages: 0.
struct HostKey {
    int32_t id;   // 266, 257, or 0 when the platform message is not a key message
    int32_t key;  // the remapped key code
};
HostKey host_translate_key(int32_t platform_message, int32_t virtual_key);
// Whether a platform key message reaches the toolkit at all: a soft key's release does not, so
// that each press of a soft key acts once (its key-down closes a menu or a dialog; a release
// turned into a second 266 would then act on the window underneath). Nor does a key-down that
// repeats a held key (repeat), unless the key is an arrow, whose repeats move through a list: a
// held menu key repeated opened the menu and closed it again, so that the item's key typed after
// it went to the page and the next return key sent the program to the background; a held digit
// chose its item twice (a sub-menu opened and closed).
bool host_key_reported(int32_t platform_message, int32_t virtual_key, bool repeat);
