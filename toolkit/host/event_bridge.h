// Delivery of a message on the UI thread, the same for every host: a posted message when the
// host takes it from its queue, a sent one inside ui_send_msg, an input message as the host turns
// it into one.
//
//   1. A quit message is finished and the host's loop told to end.
//   2. A message whose target is no longer live is finished at once (no handler runs); so is a
//      pen or key message without target.
//   3. Routing: a pen message (other than the clicks 527 and 528) addressed to a window goes to
//      the deepest enabled widget under its point, converted into that widget's coordinates; one
//      addressed to the capture widget stays there, a move becoming 529. A key message addressed
//      to a window goes to the window's focused widget.
//   4. Dispatch (toolkit/ui/handler_registry.h); a pen message whose event got a follow-up id is
//      dispatched again under that id (how clicks arise).
//   5. The message is finished (ui_msg_finish): its completion runs, it is freed.
#pragma once

#include "toolkit/ui/ui_message.h"

#include <cstdint>

// Takes the message over and delivers it. TK_OK; TK_NOT_DONE for null or without a UiContext
// (the message is finished then too).
int32_t host_deliver_event(UiMessage* msg);
// Step 3 alone: the message's target after routing (null without one).
Widget* host_route_event(UiMessage* msg);
