// UI messages: everything that happens to a widget reaches it as a UiMessage (input, timer
// expiries, notifications widgets send each other, results other threads hand to the user
// interface). A message names its target widget and an id; the handlers registered for that
// pair run newest first (toolkit/ui/handler_registry.h).
//
// A message is either sent (routed, dispatched and finished before ui_send_msg returns; UI
// thread only) or posted (queued by the host and handled later on the UI thread; any thread).
// Posting is the only way another thread reaches the user interface.
//
// Ownership: whoever holds a message owns it until it is finished (ui_msg_finish), which runs
// its completion and frees it. The host finishes every message it was handed, also one whose
// target was destroyed meanwhile (no handler runs then) and one it refuses. A parameter block
// should therefore carry a completion that frees it (ui_payload_free, which the creators below
// install): it is then freed exactly once whatever happens to the message, and handlers never
// free it themselves.
//
// Liveness: a message keeps its target's serial next to the pointer; the dispatcher and the
// host test the serial against the set of live widgets and never read a target that may be
// gone.
//
// Records come from the UI pool, which any thread may use.
#pragma once

#include "toolkit/gfx/rect.h"

#include "base/thread/event.h"

#include <cstdint>

struct Widget;

// ---- Message ids --------------------------------------------------------------------------------
inline constexpr int32_t UI_MSG_DESTROY = 2;          // sent to each widget of a subtree being destroyed
inline constexpr int32_t UI_MSG_SIZE = 5;             // sent after a size change; param: Size record
inline constexpr int32_t UI_MSG_ACTIVATE = 6;         // windows: 1 activated, 0 deactivated
inline constexpr int32_t UI_MSG_FOCUS_GAINED = 7;     // sent by the focus change
inline constexpr int32_t UI_MSG_FOCUS_LOST = 8;       // sent by the focus change
inline constexpr int32_t UI_MSG_SELECTED = 9;         // param: the new selected flag
inline constexpr int32_t UI_MSG_PAINT = 15;           // param: Rect (window coordinates)
inline constexpr int32_t UI_MSG_CLOSE = 16;           // a window hides itself
inline constexpr int32_t UI_MSG_QUIT = 18;            // no target: ends the message loop
inline constexpr int32_t UI_MSG_SHOWN = 24;           // windows: param the new shown flag
inline constexpr int32_t UI_MSG_KEY_DOWN = 256;       // param: KeyEvent (bindings use it like 266)
inline constexpr int32_t UI_MSG_KEY_UP = 257;         // param: KeyEvent
inline constexpr int32_t UI_MSG_CHAR = 258;           // param: the key code itself
inline constexpr int32_t UI_MSG_HOST_KEY_DOWN = 266;  // param: KeyEvent; also both soft keys
inline constexpr int32_t UI_MSG_CREATED = 272;        // posted to every new widget
inline constexpr int32_t UI_MSG_TIMER = 275;          // param: the caller's timer id
inline constexpr int32_t UI_MSG_PEN_MOVE = 512;       // param: PenEvent (all pen messages)
inline constexpr int32_t UI_MSG_LEFT_DOWN = 513;
inline constexpr int32_t UI_MSG_LEFT_UP = 514;
inline constexpr int32_t UI_MSG_LEFT_DOUBLE = 515;
inline constexpr int32_t UI_MSG_RIGHT_DOWN = 516;
inline constexpr int32_t UI_MSG_RIGHT_UP = 517;
inline constexpr int32_t UI_MSG_RIGHT_DOUBLE = 518;
inline constexpr int32_t UI_MSG_MIDDLE_DOWN = 519;
inline constexpr int32_t UI_MSG_MIDDLE_UP = 520;
inline constexpr int32_t UI_MSG_MIDDLE_DOUBLE = 521;
inline constexpr int32_t UI_MSG_LEFT_CLICK = 527;     // a left up dispatched again (follow-up)
inline constexpr int32_t UI_MSG_RIGHT_CLICK = 528;    // a right up dispatched again
inline constexpr int32_t UI_MSG_CAPTURED_MOVE = 529;  // a pen move whose target holds the capture
inline constexpr int32_t UI_MSG_CAPTURE_LOST = 533;   // sent when the capture is released
inline constexpr int32_t UI_MSG_EDIT_OPENING = 537;   // an edit box is about to open its dialog
inline constexpr int32_t UI_MSG_EDIT_CLOSED = 544;    // param: 1 text changed, 0 not
inline constexpr int32_t UI_MSG_MOVE_LEFT = 912;      // key bindings' moves; param: the KeyEvent
inline constexpr int32_t UI_MSG_MOVE_RIGHT = 913;
inline constexpr int32_t UI_MSG_MOVE_UP = 914;
inline constexpr int32_t UI_MSG_MOVE_DOWN = 915;
inline constexpr int32_t UI_MSG_NEXT_FOCUS = 916;
inline constexpr int32_t UI_MSG_PREVIOUS_FOCUS = 917;
inline constexpr int32_t UI_MSG_POPUP_MENU = 1024;    // 1 opened, 0 closed
inline constexpr int32_t UI_MSG_CLOSE_MENU = 1025;    // param: the KeyEvent

// Message classes (ui_msg_class). Pen and key messages are the only ones the host retargets and
// the only ones that need an enabled target.
enum UiMsgClass : int32_t {
    UI_CLASS_PEN = 0,    // 512-529
    UI_CLASS_KEY = 1,    // 256-266
    UI_CLASS_TIMER = 2,  // 275
    UI_CLASS_PAINT = 3,  // 15
    UI_CLASS_QUIT = 4,   // 18
    UI_CLASS_OTHER = 5,
};

// Modifiers of a PenEvent.
inline constexpr int32_t UI_PEN_CTRL = 512;
inline constexpr int32_t UI_PEN_SHIFT = 1024;
inline constexpr int32_t UI_PEN_CTRL_SHIFT = 1536;
// Modifiers of a KeyEvent (one value, not bits).
inline constexpr int32_t UI_KEY_CTRL = 512;
inline constexpr int32_t UI_KEY_LEFT_CTRL = 32;
inline constexpr int32_t UI_KEY_RIGHT_CTRL = 16;
inline constexpr int32_t UI_KEY_SHIFT = 1024;
inline constexpr int32_t UI_KEY_LEFT_SHIFT = 2;
inline constexpr int32_t UI_KEY_RIGHT_SHIFT = 1;
inline constexpr int32_t UI_KEY_ALT = 2048;
inline constexpr int32_t UI_KEY_LEFT_ALT = 8;
inline constexpr int32_t UI_KEY_RIGHT_ALT = 4;

// ---- Records ------------------------------------------------------------------------------------

// Called as completion(param, result) when a message with a non-zero param is finished.
using UiCompletion = void (*)(uintptr_t param, int32_t result);

struct UiMessage {
    Widget* target;          // the addressed widget; null for quit, and for pen and key messages
                             // whose target the host chooses
    uint32_t target_serial;  // the target's serial when it was addressed (0 without target)
    int32_t id;              // UI_MSG_* or an id of the widget kinds and the application
    uintptr_t param;         // an integer, or a pointer to a parameter block
    int32_t result;          // what the last handler that ran returned
    VzEvent* sender_event;   // optional holder of a waiting sender's event: dispatch signals it,
                             // finishing frees it; the system's own messages leave it null
    UiCompletion completion; // optional; run by finishing when param is non-zero
};

// Parameter block of pen messages (512-529).
struct PenEvent {
    int32_t modifier;   // UI_PEN_CTRL, UI_PEN_SHIFT, UI_PEN_CTRL_SHIFT or 0
    int32_t x;          // in the receiving widget's coordinates
    int32_t y;
    int32_t follow_up;  // 0, or the id under which the host dispatches the event again (527, 528)
};

// Parameter block of key messages (256, 257, 266).
struct KeyEvent {
    int32_t key;       // key code after the host's remapping
    int32_t modifier;  // one UI_KEY_* value, or 0
};

// ---- Making and finishing -----------------------------------------------------------------------
// Creators return null when memory is short; those that allocate a parameter block install
// ui_payload_free as the completion and free the block again when the message cannot be made.
// They read the target's serial, so the target must be alive when the message is made.

UiMessage* ui_msg_create(Widget* target, int32_t id, uintptr_t param, UiCompletion completion);
UiMessage* ui_msg_create_pen(Widget* target, int32_t id, int32_t modifier, int32_t x, int32_t y);
UiMessage* ui_msg_create_key(Widget* target, int32_t id, int32_t key, int32_t modifier);
// A Size record {a, b} (message 5 carries {width, height}).
UiMessage* ui_msg_create_pair(int32_t id, Widget* target, Size pair);
// A copy of the Rect (message 15).
UiMessage* ui_msg_create_paint(Widget* target, const Rect* rect);
// A block of four pointer-sized words {a, b, c, 0} without a message; 0 when memory is short.
uintptr_t ui_payload_triple(uintptr_t a, uintptr_t b, uintptr_t c);
// Completion that frees the parameter block (the result is not used).
void ui_payload_free(uintptr_t param, int32_t result);

// Addresses the message to widget (or to nobody with null), keeping its serial.
void ui_msg_set_target(UiMessage* msg, Widget* widget);
// The PenEvent of a pen message (512-529), the KeyEvent of a key message (256, 257, 266), else
// null.
PenEvent* ui_msg_pen(const UiMessage* msg);
KeyEvent* ui_msg_key(const UiMessage* msg);
[[nodiscard]] int32_t ui_msg_class(int32_t id);

// Runs the completion when both it and param are set, frees the sender's event holder when
// there is one, and frees the message. Null is ignored.
void ui_msg_finish(UiMessage* msg, int32_t result);
// Runs the completion at once with (param, arg) and detaches param and completion. TK_OK, or
// TK_NOT_DONE for a null message.
[[nodiscard]] int32_t ui_msg_run_completion(UiMessage* msg, int32_t arg);
// Attaches param and completion to a message that has neither; TK_NOT_DONE otherwise.
[[nodiscard]] int32_t ui_msg_set_completion(UiMessage* msg, uintptr_t param, UiCompletion completion);

// ---- Sending and posting ------------------------------------------------------------------------

// UI thread: routes, dispatches and finishes the message before it returns (TK_OK).
// TK_NOT_DONE when there is no UiContext or host, or the message is null or has no target; such
// a message is finished at once (its completion runs) so that nothing leaks.
[[nodiscard]] int32_t ui_send_msg(UiMessage* msg);
// Any thread: hands the message to the host's queue (TK_OK); the UI thread handles it later.
// TK_NOT_DONE when the message is null, when there is no UiContext or host, or when the host
// refuses it (its queue is full or closed); a refused message is finished at once, so its
// completion frees its parameter block.
[[nodiscard]] int32_t ui_post_msg(UiMessage* msg);
// Sends when the target's top window was made by the calling thread, posts otherwise (also
// without target).
[[nodiscard]] int32_t ui_deliver_msg(UiMessage* msg);
// Posts message 18 without target: the message loop ends when it gets to it.
[[nodiscard]] int32_t ui_post_quit();
